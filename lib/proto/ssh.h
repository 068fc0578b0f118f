// The "scp" and "sftp" schemes: an SSH session over the connection's first socket (libssh2, non-
// blocking), host-key verification, user authentication, then SFTP file operations (downloads,
// uploads, listings, quote commands) or SCP copies. One state machine runs all of it; the engine
// drives it through the handler slots below.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
struct Pollset;

// Slots both schemes share.
[[nodiscard]] TELKcode Telk_ssh_setup_connection(Transfer* t, Connection* conn);
[[nodiscard]] TELKcode Telk_ssh_connect(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ssh_multi_statemach(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ssh_do(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ssh_pollset(Transfer* t, Connection* conn, Pollset* ps);
void Telk_ssh_attach(Transfer* t, Connection* conn);

[[nodiscard]] TELKcode Telk_scp_done(Transfer* t, TELKcode status, bool premature);
[[nodiscard]] TELKcode Telk_scp_disconnect(Transfer* t, Connection* conn, bool dead_connection);
[[nodiscard]] TELKcode Telk_sftp_done(Transfer* t, TELKcode status, bool premature);
[[nodiscard]] TELKcode Telk_sftp_disconnect(Transfer* t, Connection* conn, bool dead_connection);

} // namespace telk

// The "scp" and "sftp" schemes: an SSH session over the connection's first socket (libssh2, non-
// blocking), host-key verification, user authentication, then SFTP file operations (downloads,
// uploads, listings, quote commands) or SCP copies. One state machine runs all of it; the engine
// drives it through the two descriptors' slots, and the session lives in the connection's protocol
// state.
#pragma once

namespace telk {

struct ProtocolHandler;

extern ProtocolHandler const Telk_scp_handler;
extern ProtocolHandler const Telk_sftp_handler;

} // namespace telk

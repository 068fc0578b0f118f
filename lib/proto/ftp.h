// The "ftp" and "ftps" schemes: the control connection (login, directory walk, commands, quote lists)
// driven by the ping-pong engine, and the data connection on the connection's second socket index,
// passive (EPSV/PASV) or active (EPRT/PORT through a "TCP-ACCEPT" filter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
struct Pollset;
struct ProtocolHandler;

extern ProtocolHandler const Telk_ftp_handler;
extern ProtocolHandler const Telk_ftps_handler;

[[nodiscard]] TELKcode Telk_ftp_setup_connection(Transfer* t, Connection* conn);
[[nodiscard]] TELKcode Telk_ftp_do(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ftp_done(Transfer* t, TELKcode status, bool premature);
[[nodiscard]] TELKcode Telk_ftp_do_more(Transfer* t, int* control);
[[nodiscard]] TELKcode Telk_ftp_connect(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ftp_multi_statemach(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ftp_doing(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_ftp_pollset(Transfer* t, Connection* conn, Pollset* ps);
[[nodiscard]] TELKcode Telk_ftp_pollset_do_more(Transfer* t, Connection* conn, Pollset* ps);
[[nodiscard]] TELKcode Telk_ftp_pollset_performing(Transfer* t, Connection* conn, Pollset* ps);
[[nodiscard]] TELKcode Telk_ftp_disconnect(Transfer* t, Connection* conn, bool dead_connection);

// Reply parsers, on the text after the three-digit code (they are what a hostile server controls).
// The port of a 229 reply: "(" then a separator repeated three times, the port, the separator again.
// TELKE_FTP_WEIRD_PASV_REPLY when it is not there or the port is above 65535.
[[nodiscard]] TELKcode Telk_ftp_parse_epsv(char const* text, unsigned* port);
// The first run of six comma-separated numbers of at most 255 in a 227 reply, anywhere in the text.
// TELKE_FTP_WEIRD_227_FORMAT when there is none.
[[nodiscard]] TELKcode Telk_ftp_parse_pasv(char const* text, unsigned char ip[4], unsigned* port);
// The directory in a 257 reply: the text between the first double quote and the closing one, a
// doubled quote standing for one. False when there is no quote, no closing quote or nothing inside;
// *out is then null. The result is owned by the caller (tfree).
[[nodiscard]] TELKcode Telk_ftp_parse_pwd(char const* text, char** out);
// The size a 150 reply announces ("... (1234 bytes)"), -1 when none.
int64_t Telk_ftp_size_of_150(char const* text);

} // namespace telk

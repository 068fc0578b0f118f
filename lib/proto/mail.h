// What the mail protocols (SMTP, POP3) share: carrying SASL messages in their command lines, reading
// the "AUTH=" login options, and the TLS upgrade after STARTTLS/STLS.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct PingPong;
struct SaslState;
class BufRef;

// "AUTH mech" or "AUTH mech ir", the initial response masked in verbose output.
[[nodiscard]] TELKcode Telk_mail_send_auth(Transfer* t, PingPong* pp, char const* mech, char const* ir);
// One SASL response line, masked in verbose output.
[[nodiscard]] TELKcode Telk_mail_send_response(Transfer* t, PingPong* pp, char const* response);
// The challenge text of the last response line: after its first skip bytes and the blanks and TABs
// that follow, without trailing blanks, TABs, CR and LF; empty when the line is not longer than skip.
[[nodiscard]] TELKcode Telk_mail_challenge(PingPong const* pp, size_t skip, BufRef* out);
// The URL login options "AUTH=value;AUTH=value...". Each value goes to the SASL state; with apop
// non-null a value that is a prefix of "+APOP" (an empty one too) sets *apop instead. Any other key, or
// a value SASL does not know, is TELKE_URL_MALFORMAT.
[[nodiscard]] TELKcode Telk_mail_login_options(char const* options, SaslState* sasl, bool* apop);
// Puts TLS on the first socket (when it has none yet) and completes the handshake.
[[nodiscard]] TELKcode Telk_mail_upgrade_tls(Transfer* t);

} // namespace telk

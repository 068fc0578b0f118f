// NTLM over HTTP: the challenge-response exchange of one side (server or proxy) bound to one
// connection (its NTLMSTATE_* progress and context live in the Connection). The messages themselves
// come from util/ntlm.h.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
class DynBuf;

// Reads the text after "NTLM" of a challenge header. A type-2 message moves the state to TYPE2
// (TELKE_BAD_CONTENT_ENCODING for a malformed one); any challenge after the type-3 message means the
// credentials were refused (TELKE_LOGIN_DENIED); an empty one otherwise starts a new exchange.
[[nodiscard]] TELKcode Telk_http_ntlm_input(Transfer* t, Connection* conn, bool proxy, char const* text);

// Appends the next message line of the exchange ("[Proxy-]Authorization: NTLM ...\r\n") to out, or
// nothing once the exchange is finished. *done tells whether the side needs no further round;
// *produced whether a line was written.
[[nodiscard]] TELKcode Telk_http_ntlm_output(Transfer* t, Connection* conn, bool proxy, char const* user,
                                             char const* password, DynBuf* out, bool* done, bool* produced);

} // namespace telk

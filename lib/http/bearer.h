// Bearer tokens (RFC 6750) as the server's Authorization line.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
class DynBuf;

// Appends "Authorization: Bearer <token>\r\n" to out and sets *produced. TELKE_BAD_FUNCTION_ARGUMENT
// for a token with CR or LF, which would end the header line early.
[[nodiscard]] TELKcode Telk_bearer_output(Transfer* t, char const* token, DynBuf* out, bool* produced);

} // namespace telk

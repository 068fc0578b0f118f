#include "http/bearer.h"

#include "easy/trace.h"
#include "http/http_request.h"
#include "util/dynbuf.h"

namespace telk {

TELKcode Telk_bearer_output(Transfer* t, char const* token, DynBuf* out, bool* produced)
{
    *produced = false;
    if (Telk_http_has_crlf(token)) {
        Telk_failf(t, "Bearer token contains CR or LF, refused");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    TELK_TRY(out->add_strings({"Authorization: Bearer ", token, "\r\n"}));
    *produced = true;
    return TELKE_OK;
}

} // namespace telk

#include "http/http_seams.h"

#include "easy/trace.h"
#include "util/dynbuf.h"

namespace telk {

TELKcode Telk_http_seam_header_collector(Transfer*)
{
    return TELKE_OK;
}

char const* Telk_http_seam_builtin_encodings()
{
    // No content decoder is installed yet: announcing codings would get bodies we cannot decode.
    return "";
}

TELKcode Telk_http_seam_mime_setup(Transfer* t, DynBuf*, int64_t*)
{
    Telk_failf(t, "MIME and form posts are not available");
    return TELKE_NOT_BUILT_IN;
}

TELKcode Telk_http_seam_cookie_store(Transfer*, char const*, char const*, bool, DynBuf*, size_t*, size_t*,
                                     bool*)
{
    return TELKE_OK;
}

TELKcode Telk_http_seam_websocket_lines(Transfer*, DynBuf*)
{
    return TELKE_OK;
}

TELKcode Telk_http_seam_alt_used(Transfer*, DynBuf*)
{
    return TELKE_OK;
}

} // namespace telk

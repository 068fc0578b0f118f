#include "http/cookie.h"

namespace telk {

TELKcode Telk_cookie_append_request(Transfer*, char const*, char const*, bool, DynBuf*, size_t*, size_t*,
                                    bool*)
{
    return TELKE_OK;
}

} // namespace telk

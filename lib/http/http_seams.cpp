/*
 * Reports success and leaves both buffers as they are.
 */
#include "http/http_seams.h"

namespace telk {

TELKcode Telk_http_seam_output_auth(Transfer*, char const*, char const*, DynBuf*, DynBuf*)
{
    return TELKE_OK;
}

} // namespace telk

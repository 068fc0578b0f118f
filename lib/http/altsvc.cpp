#include "http/altsvc.h"

namespace telk {

TELKcode Telk_altsvc_connect_to(Transfer*, Connection*)
{
    return TELKE_OK;
}

TELKcode Telk_altsvc_used_line(Transfer*, DynBuf*)
{
    return TELKE_OK;
}

} // namespace telk

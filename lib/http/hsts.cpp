#include "http/hsts.h"

namespace telk {

TELKcode Telk_hsts_upgrade(Transfer*, ::Telk_url const*)
{
    return TELKE_OK;
}

} // namespace telk

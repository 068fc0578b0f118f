#include "engine/progress.h"

namespace telk {

void Telk_pgrs_record_time(Transfer*, ProgressTimer)
{
    // The progress meter is not built yet.
}

TELKcode Telk_pgrs_set_download_counter(Transfer*, int64_t)
{
    // The progress meter is not built yet.
    return TELKE_OK;
}

} // namespace telk

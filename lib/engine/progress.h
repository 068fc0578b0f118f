// The progress meter's entry points that the client I/O pipeline reports to.
#pragma once

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;

// The times a transfer records.
enum class ProgressTimer : uint8_t {
    StartOp = 1,
    StartSingle = 2,
    PostQueue = 3,
    NameLookup = 4,
    Connect = 5,
    AppConnect = 6,
    PreTransfer = 7,
    StartTransfer = 8,
    PostTransfer = 9,
    StartAccept = 10,
    Redirect = 11,
};

// Records the time of timer for t. The progress meter is not built yet: nothing to record.
void Telk_pgrs_record_time(Transfer* t, ProgressTimer timer);
// The new download byte count of t. Not built yet: nothing to do, always TELKE_OK.
[[nodiscard]] TELKcode Telk_pgrs_set_download_counter(Transfer* t, int64_t n);

} // namespace telk

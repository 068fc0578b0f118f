// The transfer state machine: the end of a request (multi_done) and the time-out check that every
// running state makes. The step itself is Telk_multi_run_transfer (engine/multi.h).
#pragma once

#include "util/forward.h"
#include "util/timeval.h"

#include <telk/telk.h>

namespace telk {

// Ends the current request of t with status: runs the handler's done, finishes progress and the
// writers, and hands the connection back to the pool or closes it. Runs once per request; later calls
// return TELKE_OK.
[[nodiscard]] TELKcode Telk_multi_done(Transfer* t, TELKcode status, bool premature);

// True when t ran out of time at *now: reports why, sets *result to TELKE_OPERATION_TIMEDOUT and
// ends the request. *stream_error is set when the connection cannot be used further.
bool Telk_multi_check_timeout(Transfer* t, TimePoint* now, bool* stream_error, TELKcode* result);

} // namespace telk

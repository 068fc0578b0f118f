// The progress meter: byte counters, speeds and phase times of a transfer, the application's progress
// callbacks or the built-in text meter, the low-speed check and the send and receive rate limits.
//
// The values telk_easy_getinfo reports live in the transfer's ProgressRecord (counters, sizes, average
// speeds, phase times in microseconds); the bookkeeping behind them (start points, the speed samples,
// the rate-limit windows) lives in its ProgressState.
#pragma once

#include "util/forward.h"
#include "util/timeval.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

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

// The byte count at the start of a rate-limit window.
struct RateLimitWindow {
    TimePoint start;
    int64_t start_size;
};

// Samples of the current speed: one per second, the last six seconds.
inline constexpr unsigned PROGRESS_SPEED_SAMPLES = 6;

struct ProgressState {
    RateLimitWindow dl_limit;
    RateLimitWindow ul_limit;
    bool header_shown;                       // the built-in meter printed its header for this transfer
    bool started_transfer;                   // the start-of-transfer time was recorded for this request
    int64_t current_speed;                   // bytes per second over the last few seconds
    int64_t last_shown;                      // the seconds of the last update that began a new second
    int64_t speeder[PROGRESS_SPEED_SAMPLES]; // bytes moved in both directions
    TimePoint speeder_time[PROGRESS_SPEED_SAMPLES];
    unsigned speeder_count;
    TimePoint t_start;
    TimePoint t_startqueue; // (t_startop and t_startsingle are in the ProgressRecord)
    TimePoint t_acceptdata;
    TimePoint keeps_speed; // when the speed fell below the low-speed limit; valid while below_limit
    bool below_limit;
};

// Records the time of timer for t, from Telk_now().
void Telk_pgrs_record_time(Transfer* t, ProgressTimer timer);
// Starts the counting of a new transfer: counters, speed samples and rate-limit windows from zero.
void Telk_pgrs_start_now(Transfer* t);
// Forgets both expected sizes.
void Telk_pgrs_reset_sizes(Transfer* t);
// Expected sizes; a negative size means unknown.
void Telk_pgrs_set_download_size(Transfer* t, int64_t size);
void Telk_pgrs_set_upload_size(Transfer* t, int64_t size);
// The byte counts so far. They only store the count: TELKE_OK always.
[[nodiscard]] TELKcode Telk_pgrs_set_download_counter(Transfer* t, int64_t n);
[[nodiscard]] TELKcode Telk_pgrs_set_upload_counter(Transfer* t, int64_t n);
// Bytes sent as TLS early data.
void Telk_pgrs_set_earlydata(Transfer* t, int64_t n);

// Recomputes the speeds and times, then calls the application's progress callback, or shows the
// built-in meter once a second unless the meter is hidden. TELKE_ABORTED_BY_CALLBACK ("Callback
// aborted") when the callback asked to stop.
[[nodiscard]] TELKcode Telk_pgrs_update(Transfer* t);
// The final update of a transfer; the built-in meter ends its line.
[[nodiscard]] TELKcode Telk_pgrs_done(Transfer* t);

// Starts new rate-limit windows for the limited directions whose window is at least 3000 ms old.
void Telk_pgrs_ratelimit_reset(Transfer* t, TimePoint now);
// How many milliseconds to wait so that the bytes moved since the window's start stay within limit
// bytes per second; 0 without a limit or when nothing moved.
int64_t Telk_pgrs_limit_wait(RateLimitWindow const& window, int64_t cur_size, int64_t limit, TimePoint now);
// The waits for t's receive and send limits (TELKOPT_MAX_RECV_SPEED_LARGE, _SEND_).
int64_t Telk_pgrs_recv_wait(Transfer const* t, TimePoint now);
int64_t Telk_pgrs_send_wait(Transfer const* t, TimePoint now);

// The low-speed check (TELKOPT_LOW_SPEED_LIMIT and _TIME): TELKE_OPERATION_TIMEDOUT once the speed
// has stayed below the limit for the whole time. Re-arms its one-second timer while a limit is set.
[[nodiscard]] TELKcode Telk_pgrs_speedcheck(Transfer* t, TimePoint now);
// Forgets that the speed was below the limit (receiving was paused).
void Telk_pgrs_reset_speedcheck(Transfer* t);

// The five-character cells of the built-in meter, exposed for their tests: a byte count or speed, and
// a time in seconds (0 or negative is unknown). Return buf.
inline constexpr size_t PROGRESS_CELL_MAX = 16;
char* Telk_pgrs_size_cell(char* buf, int64_t bytes);
char* Telk_pgrs_time_cell(char* buf, int64_t seconds);

} // namespace telk

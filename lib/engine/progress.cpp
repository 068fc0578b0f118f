#include "engine/progress.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/timers.h"
#include "util/mprintf.h"
#include "util/result.h"

#include <climits>
#include <cstdio>

namespace telk {

namespace {

bool receiving_paused(Transfer const* t)
{
    return (t->req.keepon & KEEP_RECV_PAUSE) != 0;
}

// The resume offset of the current request (the option until requests keep their own).
int64_t resume_offset(Transfer const* t)
{
    return t->set.set_resume_from;
}

int64_t elapsed_us_at_least_one(TimePoint now, TimePoint since)
{
    int64_t us = Telk_timediff_us(now, since);
    return us < 1 ? 1 : us;
}

// Both directions' counts together; expected sizes near the limit must not overflow.
int64_t add_sizes(int64_t a, int64_t b)
{
    // The sum stops at INT64_MAX instead of wrapping. b must not be negative, or the subtraction
    // itself would overflow.
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// Bytes per second from a count and the microseconds it took.
int64_t average_speed(int64_t bytes, int64_t us)
{
    if (us <= 0)
        us = 1;
    // The exact form is used while bytes * 1000000 fits: 3000 bytes in 1500000 us give 2000.
    // Larger counts are divided by whole seconds, and below one second the result saturates rather
    // than dividing by zero.
    if (bytes <= INT64_MAX / 1000000)
        return bytes * 1000000 / us;
    int64_t seconds = us / 1000000;
    return seconds ? bytes / seconds : INT64_MAX;
}

// Updates the speeds and times; true when a new second began.
bool progress_calc(Transfer* t, TimePoint now)
{
    ProgressRecord& p = t->progress;
    ProgressState& s = t->meter;
    p.t_total = Telk_timediff_us(now, s.t_start);
    p.dlspeed = average_speed(p.downloaded, p.t_total);
    p.ulspeed = average_speed(p.uploaded, p.t_total);

    // The averages above are renewed on every call, the ring only when the second changes.
    // Otherwise frequent updates would fill it with samples from a fraction of a second.
    if (now.seconds == s.last_shown)
        return false;
    s.last_shown = now.seconds;

    // Once the ring is full, the incremented count modulo its size is the index of the oldest
    // sample. The seventh sample goes to index 0 and makes the count 7, so check becomes 1, the
    // second sample, about five seconds older if a sample came each second. Until then index 0 is
    // the oldest.
    unsigned now_index = s.speeder_count % PROGRESS_SPEED_SAMPLES;
    s.speeder[now_index] = add_sizes(p.downloaded, p.uploaded);
    s.speeder_time[now_index] = now;
    ++s.speeder_count;
    if (s.speeder_count > 1) {
        // The oldest sample still in the ring.
        unsigned check =
            s.speeder_count >= PROGRESS_SPEED_SAMPLES ? s.speeder_count % PROGRESS_SPEED_SAMPLES : 0;
        int64_t span_ms = Telk_timediff_ms(now, s.speeder_time[check]);
        if (span_ms < 1)
            span_ms = 1;
        int64_t amount = s.speeder[now_index] - s.speeder[check];
        // Beyond these bounds amount * 1000 would overflow. The double is clamped before the cast,
        // since converting a value outside the int64 range is undefined.
        if (amount > INT64_MAX / 1000 || amount < INT64_MIN / 1000) {
            // 2^63 is the first double beyond the int64 range.
            double speed = double(amount) / (double(span_ms) / 1000.0);
            constexpr double kLimit = 9223372036854775808.0;
            s.current_speed = speed >= kLimit ? INT64_MAX : speed <= -kLimit ? INT64_MIN : int64_t(speed);
        } else
            s.current_speed = amount * 1000 / span_ms;
    } else {
        s.current_speed = add_sizes(p.dlspeed, p.ulspeed);
    }
    return true;
}

int64_t percent(int64_t current, int64_t total)
{
    if (total <= 0)
        return 0;
    // Dividing total first avoids a large product at little loss: 5000 of 20000 is 5000 / 200 =
    // 25. For small sizes total / 100 would be too coarse, and 0 below 100.
    if (total > 10000)
        return current / (total / 100);
    // More bytes than announced can arrive; the product must not overflow then.
    if (current > INT64_MAX / 100)
        return current / total * 100;
    return current * 100 / total;
}

// Seconds a direction takes in total at its average speed; 0 when its size or speed is unknown.
int64_t estimate_seconds(int64_t total, bool known, int64_t speed)
{
    return known && speed > 0 ? total / speed : 0;
}

void show_meter(Transfer* t)
{
    ProgressRecord const& p = t->progress;
    ProgressState& s = t->meter;
    FILE* err = t->set.err;
    if (!err)
        return;
    if (!s.header_shown) {
        if (int64_t offset = resume_offset(t))
            telk_mfprintf(err, "** Resuming transfer from byte position %lld\n",
                          static_cast<long long>(offset));
        telk_mfprintf(err,
                      "  %% Total    %% Received %% Xferd  Average Speed   Time    Time     Time  Current\n"
                      "                                 Dload  Upload   Total   Spent    Left  Speed\n");
        s.header_shown = true;
    }
    int64_t dl_total = p.size_dl_known ? p.size_dl : 0;
    int64_t ul_total = p.size_ul_known ? p.size_ul : 0;
    int64_t total_size = add_sizes(dl_total, ul_total);
    int64_t spent = p.t_total / 1000000;
    int64_t dl_est = estimate_seconds(p.size_dl, p.size_dl_known, p.dlspeed);
    int64_t ul_est = estimate_seconds(p.size_ul, p.size_ul_known, p.ulspeed);
    // The two estimates are taken as overlapping, so the longer one counts: 10 s down and 4 s up
    // with 3 s spent leave 7 s.
    int64_t total_est = dl_est > ul_est ? dl_est : ul_est;
    int64_t left = total_est > spent ? total_est - spent : 0;

    char total_cell[PROGRESS_CELL_MAX], dl_cell[PROGRESS_CELL_MAX], ul_cell[PROGRESS_CELL_MAX];
    char dl_speed[PROGRESS_CELL_MAX], ul_speed[PROGRESS_CELL_MAX], cur_speed[PROGRESS_CELL_MAX];
    char time_total[PROGRESS_CELL_MAX], time_spent[PROGRESS_CELL_MAX], time_left[PROGRESS_CELL_MAX];
    // The leading \r returns to the start of the line, so each update overwrites the last one. No
    // newline follows, hence the fflush that makes the text appear at once.
    telk_mfprintf(
        err, "\r%3lld %s  %3lld %s  %3lld %s  %s  %s %s %s %s %s",
        static_cast<long long>(percent(add_sizes(p.downloaded, p.uploaded), total_size)),
        Telk_pgrs_size_cell(total_cell, total_size), static_cast<long long>(percent(p.downloaded, dl_total)),
        Telk_pgrs_size_cell(dl_cell, p.downloaded), static_cast<long long>(percent(p.uploaded, ul_total)),
        Telk_pgrs_size_cell(ul_cell, p.uploaded), Telk_pgrs_size_cell(dl_speed, p.dlspeed),
        Telk_pgrs_size_cell(ul_speed, p.ulspeed), Telk_pgrs_time_cell(time_total, total_est),
        Telk_pgrs_time_cell(time_spent, spent), Telk_pgrs_time_cell(time_left, left),
        Telk_pgrs_size_cell(cur_speed, s.current_speed));
    fflush(err);
}

// Calls the application's progress callback inside the in-callback mark. *shown_meter tells whether the
// built-in meter should run as well.
TELKcode call_progress_callback(Transfer* t, bool new_second, bool* show)
{
    // At least one of the two callbacks must be set, which the caller checks; fxferinfo wins when
    // both are.
    ProgressRecord const& p = t->progress;
    UserSettings const& set = t->set;
    int rc;
    {
        MultiCallbackScope scope(t->multi);
        if (set.fxferinfo)
            rc = set.fxferinfo(set.progress_client, p.size_dl_known ? p.size_dl : 0, p.downloaded,
                               p.size_ul_known ? p.size_ul : 0, p.uploaded);
        else
            rc = set.fprogress(set.progress_client, double(p.size_dl_known ? p.size_dl : 0),
                               double(p.downloaded), double(p.size_ul_known ? p.size_ul : 0),
                               double(p.uploaded));
    }
    // Has to come before the general non-zero test, which treats other values as an abort. A
    // result of 0 leaves *show as the caller set it.
    if (rc == TELK_PROGRESSFUNC_CONTINUE) {
        *show = new_second;
        return TELKE_OK;
    }
    if (rc != 0) {
        Telk_failf(t, "Callback aborted");
        return TELKE_ABORTED_BY_CALLBACK;
    }
    return TELKE_OK;
}

} // namespace

// Start events store a time point, while the events that pick a slot add the time since
// t_startsingle to it. Adding rather than assigning lets the slots accumulate over several
// requests: a lookup after 300 us and, following a new StartSingle, one after 200 us give 500.
void Telk_pgrs_record_time(Transfer* t, ProgressTimer timer)
{
    TimePoint now = Telk_now();
    ProgressRecord& p = t->progress;
    ProgressState& s = t->meter;
    int64_t* slot = nullptr;
    switch (timer) {
    case ProgressTimer::StartOp:
        p.t_startop = now;
        s.t_startqueue = now;
        p.t_queue = 0;
        return;
    case ProgressTimer::StartSingle:
        p.t_startsingle = now;
        s.started_transfer = false;
        return;
    // Added up because Redirect restarts t_startqueue, so the wait of a followed request joins the
    // earlier ones.
    case ProgressTimer::PostQueue: p.t_queue += Telk_timediff_us(now, s.t_startqueue); return;
    case ProgressTimer::StartAccept: s.t_acceptdata = now; return;
    case ProgressTimer::Redirect:
        p.t_redirect = Telk_timediff_us(now, s.t_start);
        s.t_startqueue = now;
        return;
    case ProgressTimer::NameLookup: slot = &p.t_nslookup; break;
    case ProgressTimer::Connect: slot = &p.t_connect; break;
    case ProgressTimer::AppConnect: slot = &p.t_appconnect; break;
    case ProgressTimer::PreTransfer: slot = &p.t_pretransfer; break;
    case ProgressTimer::PostTransfer: slot = &p.t_posttransfer; break;
    case ProgressTimer::StartTransfer:
        // Only the first byte of a request counts; later calls come from the same response.
        if (s.started_transfer)
            return;
        s.started_transfer = true;
        slot = &p.t_starttransfer;
        break;
    }
    if (slot)
        *slot += elapsed_us_at_least_one(now, p.t_startsingle);
}

void Telk_pgrs_start_now(Transfer* t)
{
    TimePoint now = Telk_now();
    ProgressState& s = t->meter;
    s.speeder_count = 0;
    s.dl_limit = RateLimitWindow{now, 0};
    s.ul_limit = RateLimitWindow{now, 0};
    t->progress.downloaded = 0;
    t->progress.uploaded = 0;
    s.started_transfer = false;
    // Sizes set before this call are forgotten, so they have to be set after it. Only the flags
    // are cleared; the meter and the callbacks check those before using the values.
    t->progress.size_dl_known = false;
    t->progress.size_ul_known = false;
    s.t_start = now;
    Telk_pgrs_ratelimit_reset(t, now);
}

void Telk_pgrs_reset_sizes(Transfer* t)
{
    Telk_pgrs_set_download_size(t, -1);
    Telk_pgrs_set_upload_size(t, -1);
}

void Telk_pgrs_set_download_size(Transfer* t, int64_t size)
{
    t->progress.size_dl = size < 0 ? 0 : size;
    t->progress.size_dl_known = size >= 0;
}

void Telk_pgrs_set_upload_size(Transfer* t, int64_t size)
{
    t->progress.size_ul = size < 0 ? 0 : size;
    t->progress.size_ul_known = size >= 0;
}

TELKcode Telk_pgrs_set_download_counter(Transfer* t, int64_t n)
{
    t->progress.downloaded = n;
    return TELKE_OK;
}

TELKcode Telk_pgrs_set_upload_counter(Transfer* t, int64_t n)
{
    t->progress.uploaded = n;
    return TELKE_OK;
}

void Telk_pgrs_set_earlydata(Transfer* t, int64_t n)
{
    t->progress.earlydata_sent = n;
}

TELKcode Telk_pgrs_update(Transfer* t)
{
    // Calculated before the hide_progress test, because the low-speed check needs a current speed
    // even when nothing is shown.
    bool new_second = progress_calc(t, Telk_now());
    if (t->state.hide_progress)
        return TELKE_OK;
    bool show = new_second;
    if (t->set.fxferinfo || t->set.fprogress) {
        show = false;
        TELK_TRY(call_progress_callback(t, new_second, &show));
    }
    if (show)
        show_meter(t);
    return TELKE_OK;
}

TELKcode Telk_pgrs_done(Transfer* t)
{
    // Forcing a new second makes the last state visible whatever time it is.
    t->meter.last_shown = INT64_MIN;
    TELK_TRY(Telk_pgrs_update(t));
    if (!t->state.hide_progress && !t->set.bits2.progress_set && t->set.err)
        telk_mfprintf(t->set.err, "\n");
    t->meter.speeder_count = 0;
    return TELKE_OK;
}

void Telk_pgrs_ratelimit_reset(Transfer* t, TimePoint now)
{
    ProgressState& s = t->meter;
    // The new window counts from the current counter, so bytes and time of the old one no longer
    // matter. A younger window stays, which gives the limit a span to average over.
    if (t->set.max_recv_speed > 0 && Telk_timediff_ms(now, s.dl_limit.start) >= 3000)
        s.dl_limit = RateLimitWindow{now, t->progress.downloaded};
    if (t->set.max_send_speed > 0 && Telk_timediff_ms(now, s.ul_limit.start) >= 3000)
        s.ul_limit = RateLimitWindow{now, t->progress.uploaded};
}

int64_t Telk_pgrs_limit_wait(RateLimitWindow const& window, int64_t cur_size, int64_t limit, TimePoint now)
{
    int64_t moved = cur_size - window.start_size;
    if (limit <= 0 || moved <= 0)
        return 0;
    // This is the time the bytes should have taken: 5000 bytes at a limit of 1000 need 5000 ms, so
    // after 2000 ms the wait is 3000. When moved * 1000 would overflow, whole seconds are computed
    // first and the result saturates.
    int64_t minimum;
    if (moved <= INT64_MAX / 1000)
        minimum = moved * 1000 / limit;
    else
        minimum = moved / limit > INT64_MAX / 1000 ? INT64_MAX : moved / limit * 1000;
    int64_t elapsed = Telk_timediff_ceil_ms(now, window.start);
    return minimum > elapsed ? minimum - elapsed : 0;
}

int64_t Telk_pgrs_recv_wait(Transfer const* t, TimePoint now)
{
    return Telk_pgrs_limit_wait(t->meter.dl_limit, t->progress.downloaded, t->set.max_recv_speed, now);
}

int64_t Telk_pgrs_send_wait(Transfer const* t, TimePoint now)
{
    return Telk_pgrs_limit_wait(t->meter.ul_limit, t->progress.uploaded, t->set.max_send_speed, now);
}

TELKcode Telk_pgrs_speedcheck(Transfer* t, TimePoint now)
{
    if (receiving_paused(t))
        return TELKE_OK;
    ProgressState& s = t->meter;
    if (t->set.low_speed_time && s.current_speed >= 0) {
        if (s.current_speed < t->set.low_speed_limit) {
            if (!s.below_limit) {
                s.below_limit = true;
                s.keeps_speed = now;
            } else if (Telk_timediff_ms(now, s.keeps_speed) >= Telk_seconds_to_ms(t->set.low_speed_time)) {
                Telk_failf(t, "Operation too slow. Less than %ld bytes/sec transferred the last %ld seconds",
                           t->set.low_speed_limit, t->set.low_speed_time);
                return TELKE_OPERATION_TIMEDOUT;
            }
        } else {
            s.below_limit = false;
        }
    }
    if (t->set.low_speed_limit)
        Telk_expire(t, 1000, TIMEOUT_SPEEDCHECK);
    return TELKE_OK;
}

void Telk_pgrs_reset_speedcheck(Transfer* t)
{
    t->meter.below_limit = false;
}

char* Telk_pgrs_size_cell(char* buf, int64_t bytes)
{
    // The bounds keep the text to five characters: 99999 prints as it is, 100000 as 97k, 10240000
    // as 9.7M. The single decimal is cut, not rounded: 802816 * 10 / 1048576 is 7. The largest
    // int64 value is 8191P, so the last form fits too.
    constexpr int64_t K = 1024, M = K * 1024, G = M * 1024, T = G * 1024, P = T * 1024;
    long long n = bytes;
    if (bytes < 100000)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%5lld", n);
    else if (bytes < 10240000)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%4lldk", n / K);
    else if (bytes < 100 * M)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%2lld.%0lldM", n / M, (n % M) * 10 / M);
    else if (bytes < 10000 * M)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%4lldM", n / M);
    else if (bytes < 100 * G)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%2lld.%0lldG", n / G, (n % G) * 10 / G);
    else if (bytes < 10000 * G)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%4lldG", n / G);
    else if (bytes < 10000 * T)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%4lldT", n / T);
    else
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%4lldP", n / P);
    return buf;
}

char* Telk_pgrs_time_cell(char* buf, int64_t seconds)
{
    // The forms are made for eight characters: 359999 s is 99:59:59, 360000 s becomes 4d 04h, and
    // from 1000 days on only the days remain.
    long long s = seconds;
    if (seconds <= 0)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "--:--:--");
    else if (seconds < 100 * 3600)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%2lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else if (seconds / 86400 < 1000)
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%3lldd %02lldh", s / 86400, s / 3600 % 24);
    else
        Telk_msnprintf(buf, PROGRESS_CELL_MAX, "%7lldd", s / 86400);
    return buf;
}

} // namespace telk

/*
 * Reads the time through one atomic function pointer and does saturating arithmetic on time
 * points. Telk_now() calls the clock that Telk_set_clock() stored, which is the platform clock at
 * start. The differences share scaled_saturating(): it scales the seconds to the wanted unit and
 * adds a sub-second part that its caller has already converted. Adding milliseconds carries by
 * hand, so that the microseconds stay normalised.
 */
#include "util/timeval.h"

#include <atomic>
#include <sys/time.h>

namespace telk {

namespace {

int system_gettimeofday(struct timeval* tv)
{
    return gettimeofday(tv, nullptr);
}

// Constant-initialised, so Telk_now() works even from static initialisers of other files.
constinit std::atomic<ClockFunction> installed_clock{Telk_platform_now};

} // namespace

TimePoint Telk_clock_read(ClockGettimeFunction gettime, GettimeofdayFunction gettimeofday_fn)
{
    struct timespec ts {};
    // The raw clock is not slewed by NTP, so intervals measured with it are not stretched or shrunk.
    if (gettime(CLOCK_MONOTONIC_RAW, &ts) == 0 || gettime(CLOCK_MONOTONIC, &ts) == 0)
        return TimePoint{int64_t(ts.tv_sec), int32_t(ts.tv_nsec / 1000)};
    // Zeroed because the result of the call below is not looked at.
    struct timeval tv {};
    gettimeofday_fn(&tv);
    return TimePoint{int64_t(tv.tv_sec), int32_t(tv.tv_usec)};
}

TimePoint Telk_platform_now()
{
    return Telk_clock_read(clock_gettime, system_gettimeofday);
}

TimePoint Telk_now()
{
    return installed_clock.load(std::memory_order_acquire)();
}

void Telk_set_clock(ClockFunction clock)
{
    installed_clock.store(clock ? clock : Telk_platform_now, std::memory_order_release);
}

namespace {

// seconds * scale + sub, or the nearest end of the 64-bit range when that does not fit.
int64_t scaled_saturating(TimePoint newer, TimePoint older, int64_t scale, int64_t sub)
{
    int64_t seconds = 0;
    int64_t r = 0;
    if (__builtin_sub_overflow(newer.seconds, older.seconds, &seconds))
        return newer.seconds < older.seconds ? INT64_MIN : INT64_MAX;
    if (__builtin_mul_overflow(seconds, scale, &r) || __builtin_add_overflow(r, sub, &r))
        return seconds < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

} // namespace

int64_t Telk_timediff_us(TimePoint newer, TimePoint older)
{
    return scaled_saturating(newer, older, 1000000, newer.microseconds - older.microseconds);
}

int64_t Telk_timediff_ms(TimePoint newer, TimePoint older)
{
    return scaled_saturating(newer, older, 1000, (newer.microseconds - older.microseconds) / 1000);
}

int64_t Telk_timediff_ceil_ms(TimePoint newer, TimePoint older)
{
    // A difference of 1 us gives (1 + 999) / 1000 = 1 ms, and so does one of 1000 us (1999 /
    // 1000).
    return scaled_saturating(newer, older, 1000, (newer.microseconds - older.microseconds + 999) / 1000);
}

TimePoint Telk_time_add_ms(TimePoint base, int64_t ms)
{
    TimePoint t = base;
    // ms % 1000 has the sign of ms, so the sum lies in -999000..1998999 and one carry is enough.
    // 5.9 s plus 250 ms: 1150000 us becomes 150000 with carry 1, hence 6.15 s.
    int64_t us = int64_t(t.microseconds) + (ms % 1000) * 1000;
    int64_t carry = 0;
    if (us >= 1000000) {
        us -= 1000000;
        carry = 1;
    } else if (us < 0) {
        us += 1000000;
        carry = -1;
    }
    if (__builtin_add_overflow(t.seconds, ms / 1000, &t.seconds) ||
        __builtin_add_overflow(t.seconds, carry, &t.seconds))
        return ms < 0 ? TimePoint{INT64_MIN, 0} : TimePoint{INT64_MAX, 999999};
    t.microseconds = int32_t(us);
    return t;
}

int64_t Telk_seconds_to_ms(int64_t seconds)
{
    int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, 1000, &ms))
        return seconds < 0 ? INT64_MIN : INT64_MAX;
    return ms;
}

} // namespace telk

// TimePoint: a reading of the monotonic clock, and differences between two readings.
//
// Every part of the library that needs the current time calls Telk_now(). It reads the clock through one
// replaceable function pointer, so tests can install a clock of their own (Telk_set_clock) and drive
// timers, progress and timeouts step by step without sleeping. The real clock is the platform's raw
// monotonic clock, else the monotonic clock, else the wall clock (gettimeofday).
#pragma once

#include <cstdint>
#include <ctime>

struct timeval;

namespace telk {

// microseconds is always 0..999999.
struct TimePoint {
    int64_t seconds;
    int32_t microseconds;
};

inline bool operator==(TimePoint a, TimePoint b)
{
    return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// -1, 0 or 1 as a is earlier than, equal to or later than b. Never overflows, unlike the differences.
inline int time_compare(TimePoint a, TimePoint b)
{
    if (a.seconds != b.seconds)
        return a.seconds < b.seconds ? -1 : 1;
    if (a.microseconds != b.microseconds)
        return a.microseconds < b.microseconds ? -1 : 1;
    return 0;
}

using ClockFunction = TimePoint (*)();

// The current time from the installed clock.
TimePoint Telk_now();
// Installs clock as the source of Telk_now(); null puts back the platform clock. Meant for tests, which
// install a clock before starting the code under test and reset it afterwards; the pointer is read
// atomically, so a resolver thread reading the time meanwhile sees one clock or the other.
void Telk_set_clock(ClockFunction clock);
// The platform clock itself, whatever is installed.
TimePoint Telk_platform_now();

// The platform clock's fallback chain with its two sources passed in, so the fallback can be tested:
// gettime is tried with CLOCK_MONOTONIC_RAW, then CLOCK_MONOTONIC; when both fail, gettimeofday is read.
// Nanoseconds are truncated to microseconds.
using ClockGettimeFunction = int (*)(clockid_t id, struct timespec* ts);
using GettimeofdayFunction = int (*)(struct timeval* tv);
TimePoint Telk_clock_read(ClockGettimeFunction gettime, GettimeofdayFunction gettimeofday_fn);

// newer - older in microseconds.
int64_t Telk_timediff_us(TimePoint newer, TimePoint older);
// newer - older in milliseconds; the microsecond part of the difference is truncated toward zero.
int64_t Telk_timediff_ms(TimePoint newer, TimePoint older);
// newer - older in milliseconds, with a positive sub-millisecond remainder rounded up (so a timeout
// computed from it never fires early).
int64_t Telk_timediff_ceil_ms(TimePoint newer, TimePoint older);

// base + ms. Time arithmetic saturates: a sum beyond the 64-bit range of seconds is the latest (or
// earliest) time point, and the differences above give the nearest end of the 64-bit range, so a
// timeout of any size never wraps into one that has already passed.
TimePoint Telk_time_add_ms(TimePoint base, int64_t ms);
// seconds in milliseconds, saturated the same way.
int64_t Telk_seconds_to_ms(int64_t seconds);

} // namespace telk

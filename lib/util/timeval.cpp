/*
 * Reads the time through one atomic function pointer, which starts out as the platform clock, and
 * subtracts readings. Telk_platform_now feeds the system's clock functions to Telk_clock_read,
 * which tries them in turn.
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

// Initialised at compile time, so Telk_now works even during the start-up of other static objects.
constinit std::atomic<ClockFunction> installed_clock{Telk_platform_now};

} // namespace

TimePoint Telk_clock_read(ClockGettimeFunction gettime, GettimeofdayFunction gettimeofday_fn)
{
    struct timespec ts {};
    // The raw clock is not slewed by NTP, so intervals measured with it are not stretched or shrunk.
    if (gettime(CLOCK_MONOTONIC_RAW, &ts) == 0 || gettime(CLOCK_MONOTONIC, &ts) == 0)
        return TimePoint{int64_t(ts.tv_sec), int32_t(ts.tv_nsec / 1000)};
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
    // Acquire pairs with the release store in Telk_set_clock: a thread that sees a new clock also
    // sees what was written before it was installed.
    return installed_clock.load(std::memory_order_acquire)();
}

void Telk_set_clock(ClockFunction clock)
{
    installed_clock.store(clock ? clock : Telk_platform_now, std::memory_order_release);
}

int64_t Telk_timediff_us(TimePoint newer, TimePoint older)
{
    // The microsecond part may be negative: 5 s 100000 us minus 3 s 900000 us is 2000000 - 800000
    // = 1200000.
    return (newer.seconds - older.seconds) * 1000000 + (newer.microseconds - older.microseconds);
}

int64_t Telk_timediff_ms(TimePoint newer, TimePoint older)
{
    return (newer.seconds - older.seconds) * 1000 + (newer.microseconds - older.microseconds) / 1000;
}

int64_t Telk_timediff_ceil_ms(TimePoint newer, TimePoint older)
{
    // Adding 999 before dividing rounds up: 1 us apart gives 1, equal readings give 0.
    return (newer.seconds - older.seconds) * 1000 + (newer.microseconds - older.microseconds + 999) / 1000;
}

} // namespace telk

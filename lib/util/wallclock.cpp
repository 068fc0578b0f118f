/*
 * Answers the calendar time from an atomically replaceable function, and from the platform's
 * time() while none is installed.
 */
#include "util/wallclock.h"

#include <atomic>

namespace telk {

namespace {
std::atomic<WallClockFunction> wall_source{nullptr};
} // namespace

time_t Telk_wall_time()
{
    WallClockFunction f = wall_source.load(std::memory_order_acquire);
    return f ? f() : time(nullptr);
}

void Telk_set_wall_clock(WallClockFunction source)
{
    wall_source.store(source, std::memory_order_release);
}

} // namespace telk

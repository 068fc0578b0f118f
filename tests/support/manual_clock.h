// A clock the test moves by hand, installed as the source of Telk_now() for the lifetime of a
// ManualClock. It starts far from zero, so a zero TimePoint never looks like a real reading.
#pragma once

#include "util/timeval.h"

#include <cstdint>

namespace telk_test {

inline telk::TimePoint manual_time{1000, 0};
inline telk::TimePoint read_manual_clock()
{
    return manual_time;
}
inline void advance_us(int64_t us)
{
    int64_t total = manual_time.microseconds + us;
    manual_time.seconds += total / 1000000;
    manual_time.microseconds = int32_t(total % 1000000);
}
inline void advance_ms(int64_t ms)
{
    advance_us(ms * 1000);
}

struct ManualClock {
    ManualClock()
    {
        manual_time = telk::TimePoint{1000, 0};
        telk::Telk_set_clock(read_manual_clock);
    }
    ~ManualClock() { telk::Telk_set_clock(nullptr); }
    ManualClock(ManualClock const&) = delete;
    ManualClock& operator=(ManualClock const&) = delete;
};

} // namespace telk_test

// Shared pieces of the engine tests: a clock the test moves by hand, and handles released at scope end.
#pragma once

#include <telk/telk.h>

#include <gtest/gtest.h>

#include "easy/transfer.h"
#include "engine/multi.h"
#include "util/timeval.h"

namespace engine_test {

// The fake clock starts far from zero, so a zero TimePoint never looks like a real reading.
inline telk::TimePoint fake_now{1000, 0};
inline telk::TimePoint read_fake_clock()
{
    return fake_now;
}
inline void advance_ms(int64_t ms)
{
    int64_t us = fake_now.microseconds + (ms % 1000) * 1000;
    fake_now.seconds += ms / 1000 + us / 1000000;
    fake_now.microseconds = int32_t(us % 1000000);
}
inline void advance_us(int64_t us)
{
    int64_t total = fake_now.microseconds + us;
    fake_now.seconds += total / 1000000;
    fake_now.microseconds = int32_t(total % 1000000);
}

class FakeClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_now = telk::TimePoint{1000, 0};
        telk::Telk_set_clock(read_fake_clock);
    }
    void TearDown() override { telk::Telk_set_clock(nullptr); }
};

struct MultiGuard {
    TELKM* handle = telk_multi_init();
    ~MultiGuard()
    {
        if (handle)
            telk_multi_cleanup(handle);
    }
    telk::MultiHandle* m() const { return telk::Telk_multi_of(handle); }
};

struct EasyGuard {
    TELK* handle = telk_easy_init();
    ~EasyGuard()
    {
        if (handle)
            telk_easy_cleanup(handle);
    }
    telk::Transfer* t() const { return telk::Telk_transfer_of(handle); }
};

} // namespace engine_test

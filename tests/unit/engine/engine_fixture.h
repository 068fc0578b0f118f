// Shared pieces of the engine tests: a fixture on the manual clock, and handles released at scope end.
#pragma once

#include "easy/transfer.h"
#include "engine/multi.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

namespace engine_test {

using telk_test::advance_ms;
using telk_test::advance_us;

class FakeClockTest : public ::testing::Test {
private:
    telk_test::ManualClock clock_;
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

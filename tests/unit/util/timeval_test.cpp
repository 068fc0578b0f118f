// TimePoint: the difference functions' rounding, the replaceable clock and the platform clock's fallback.
#include "util/timeval.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/time.h>

using telk::TimePoint;

TEST(TimePoint, Differences)
{
    struct Case {
        TimePoint newer, older;
        int64_t us, ms, ceil_ms;
    } const cases[] = {
        {{1, 999999}, {1, 0}, 999999, 999, 1000},
        {{1, 1000}, {1, 0}, 1000, 1, 1}, // whole milliseconds are not rounded up
        {{1, 1001}, {1, 0}, 1001, 1, 2},
        {{5, 0}, {5, 0}, 0, 0, 0},
        {{3, 500000}, {1, 0}, 2500000, 2500, 2500},
        // Each field's difference is rounded on its own, so a negative microsecond difference can add
        // one millisecond: 1 us reads as 1 ms, and an exact 1500 ms ceils to 1501. Both err late, which
        // is the safe side for timeouts.
        {{2, 0}, {1, 999999}, 1, 1, 1},
        {{3, 0}, {1, 500000}, 1500000, 1500, 1501},
        {{1, 0}, {1, 1500}, -1500, -1, 0}, // truncation toward zero
        {{0, 0}, {10, 0}, -10000000, -10000, -10000},
        // 64-bit seconds: far beyond the 32-bit range.
        {{int64_t(1) << 40, 0},
         {0, 0},
         (int64_t(1) << 40) * 1000000,
         (int64_t(1) << 40) * 1000,
         (int64_t(1) << 40) * 1000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.newer.seconds << "." << c.newer.microseconds << " - "
                                        << c.older.seconds << "." << c.older.microseconds);
        EXPECT_EQ(telk::Telk_timediff_us(c.newer, c.older), c.us);
        EXPECT_EQ(telk::Telk_timediff_ms(c.newer, c.older), c.ms);
        EXPECT_EQ(telk::Telk_timediff_ceil_ms(c.newer, c.older), c.ceil_ms);
    }
}

// Sums and differences beyond the 64-bit range stop at its ends instead of wrapping (which would
// also be undefined behaviour).
TEST(TimePoint, ArithmeticSaturates)
{
    TimePoint const now{1000, 500000};
    TimePoint const latest{INT64_MAX, 999999};
    EXPECT_EQ(telk::Telk_time_add_ms(now, INT64_MAX), (TimePoint{1000 + INT64_MAX / 1000 + 1, 307000}));
    EXPECT_EQ(telk::Telk_time_add_ms(TimePoint{INT64_MAX - 5, 0}, INT64_MAX), latest);
    EXPECT_EQ(telk::Telk_time_add_ms(latest, 1), latest) << "the carry overflows";
    EXPECT_EQ(telk::Telk_time_add_ms(now, 1500), (TimePoint{1002, 0}));
    EXPECT_EQ(telk::Telk_time_add_ms(now, -600), (TimePoint{999, 900000}));
    EXPECT_EQ(telk::Telk_time_add_ms(TimePoint{INT64_MIN + 5, 0}, INT64_MIN), (TimePoint{INT64_MIN, 0}));
    EXPECT_EQ(telk::Telk_timediff_us(latest, now), INT64_MAX);
    EXPECT_EQ(telk::Telk_timediff_ms(latest, now), INT64_MAX);
    EXPECT_EQ(telk::Telk_timediff_ceil_ms(latest, now), INT64_MAX);
    EXPECT_EQ(telk::Telk_timediff_ms(now, latest), INT64_MIN);
    EXPECT_EQ(telk::Telk_timediff_us(TimePoint{INT64_MIN, 0}, latest), INT64_MIN);
    EXPECT_EQ(telk::Telk_timediff_ms(TimePoint{INT64_MAX / 1000, 0}, TimePoint{0, 0}),
              INT64_MAX / 1000 * 1000);
    EXPECT_EQ(telk::Telk_seconds_to_ms(9223372036854776), INT64_MAX);
    EXPECT_EQ(telk::Telk_seconds_to_ms(9223372036854775), 9223372036854775000);
    EXPECT_EQ(telk::Telk_seconds_to_ms(INT64_MIN), INT64_MIN);
}

TEST(TimePoint, Compare)
{
    EXPECT_EQ(telk::time_compare({1, 5}, {1, 5}), 0);
    EXPECT_EQ(telk::time_compare({1, 5}, {1, 6}), -1);
    EXPECT_EQ(telk::time_compare({2, 0}, {1, 999999}), 1);
    EXPECT_EQ(telk::time_compare({INT64_MIN, 0}, {INT64_MAX, 0}), -1); // no overflow at the extremes
}

namespace {

TimePoint fake_now;
TimePoint fake_clock()
{
    return fake_now;
}

} // namespace

TEST(TimePoint, ClockIsReplaceable)
{
    fake_now = {42, 7};
    telk::Telk_set_clock(fake_clock);
    EXPECT_EQ(telk::Telk_now(), (TimePoint{42, 7}));
    fake_now = {43, 0};
    EXPECT_EQ(telk::Telk_now(), (TimePoint{43, 0}));
    telk::Telk_set_clock(nullptr);

    // Back on the platform clock: monotonic readings with microseconds in range.
    TimePoint a = telk::Telk_now();
    TimePoint b = telk::Telk_now();
    EXPECT_GE(telk::Telk_timediff_us(b, a), 0);
    for (TimePoint t : {a, b, telk::Telk_platform_now()}) {
        EXPECT_GE(t.microseconds, 0);
        EXPECT_LE(t.microseconds, 999999);
    }
}

namespace {

// A clock_gettime that succeeds only for the clocks in `working`, recording what it was asked.
int working_mask = 0;
int asked_mask = 0;
int bit(clockid_t id)
{
    return id == CLOCK_MONOTONIC_RAW ? 1 : id == CLOCK_MONOTONIC ? 2 : 4;
}
int fake_gettime(clockid_t id, struct timespec* ts)
{
    asked_mask |= bit(id);
    if (!(working_mask & bit(id))) {
        errno = EINVAL;
        return -1;
    }
    ts->tv_sec = id == CLOCK_MONOTONIC_RAW ? 100 : 200;
    ts->tv_nsec = 123456789;
    return 0;
}
int fake_gettimeofday(struct timeval* tv)
{
    tv->tv_sec = int64_t(5000000000); // past 2038
    tv->tv_usec = 654321;
    return 0;
}

} // namespace

TEST(TimePoint, ClockFallsBackRawMonotonicWallClock)
{
    struct Case {
        int working;
        int asked;
        TimePoint expect;
    } const cases[] = {
        {1 | 2, 1, {100, 123456}}, // nanoseconds truncated, not rounded
        {2, 1 | 2, {200, 123456}},
        {0, 1 | 2, {5000000000, 654321}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.working);
        working_mask = c.working;
        asked_mask = 0;
        EXPECT_EQ(telk::Telk_clock_read(fake_gettime, fake_gettimeofday), c.expect);
        EXPECT_EQ(asked_mask, c.asked);
    }
}

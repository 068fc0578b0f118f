// The progress meter: phase times, the callbacks and their abort, the built-in meter's text, the
// low-speed check and the rate-limit waits, all against the fake clock.
#include "engine/progress.h"
#include "engine/timers.h"
#include "engine_fixture.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

using engine_test::advance_ms;
using engine_test::advance_us;
using engine_test::EasyGuard;
using engine_test::MultiGuard;
using telk::ProgressTimer;

namespace {

// A FILE* whose contents the test reads back.
class CapturedStream {
public:
    // open_memstream keeps the addresses of data_ and size_ and writes through them, so both must
    // stay at a fixed place for as long as the stream is open.
    CapturedStream() : file_(open_memstream(&data_, &size_)) {}
    ~CapturedStream()
    {
        // Closing comes before freeing: fclose still flushes into the buffer, and the buffer
        // belongs to the caller afterwards, so free has to release it.
        fclose(file_);
        free(data_);
    }
    FILE* file() const { return file_; }
    std::string text()
    {
        // data_ and size_ are brought up to date only by a flush or a close. Without the fflush
        // the string could miss what was written last. The stream stays open, so text() can be
        // called again later and returns everything written since the start.
        fflush(file_);
        return std::string(data_, size_);
    }

private:
    // data_ and size_ are declared before file_ because members are initialized in declaration
    // order. Declared after it, their initializers would run once the stream is open and overwrite
    // what open_memstream had stored there.
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

// Shared setup for the meter tests: an easy handle whose meter output goes to err and whose error
// text goes to errbuf. The handle is not yet in multi; a test that wants it there adds it itself.
class Progress : public engine_test::FakeClockTest {
protected:
    void SetUp() override
    {
        // The base class is set up first and the start time is taken last, so the meter's starting
        // point is read after the fixture's clock is ready. Tests that change limits later call
        // Telk_pgrs_start_now again.
        FakeClockTest::SetUp();
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_STDERR, err.file()), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        telk::Telk_pgrs_start_now(t());
    }
    telk::Transfer* t() { return easy.t(); }
    int64_t info_us(TELKINFO info)
    {
        // Starting from -1 makes a failed getinfo show up as a wrong time in the comparison as
        // well, since the times expected here are positive.
        telk_off_t v = -1;
        EXPECT_EQ(telk_easy_getinfo(easy.handle, info, &v), TELKE_OK);
        return v;
    }

    MultiGuard multi;
    EasyGuard easy;
    CapturedStream err;
    // Starts empty so that a test can check that no error text has been written so far.
    char errbuf[TELK_ERROR_SIZE] = "";
};

// Walks one transfer through its phases by hand. The queue time counts from StartOp, while the
// later phases count from StartSingle: Connect comes 1750 us after StartOp but 1500 us after
// StartSingle, and 1500 is expected.
TEST_F(Progress, PhaseTimesInMicroseconds)
{
    telk::Telk_pgrs_record_time(t(), ProgressTimer::StartOp);
    advance_us(250);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::PostQueue);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::StartSingle);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::NameLookup); // no time passed: still at least 1
    advance_us(1500);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::Connect);
    advance_us(500);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::AppConnect);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::PreTransfer);
    advance_ms(1);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::StartTransfer);
    advance_ms(1);
    // The clock now stands 4000 us after StartSingle, but the start-transfer time has to remain
    // 3000. PostTransfer, recorded at the same moment, does report 4000.
    telk::Telk_pgrs_record_time(t(), ProgressTimer::StartTransfer); // only the first byte counts
    telk::Telk_pgrs_record_time(t(), ProgressTimer::PostTransfer);

    EXPECT_EQ(info_us(TELKINFO_QUEUE_TIME_T), 250);
    EXPECT_EQ(info_us(TELKINFO_NAMELOOKUP_TIME_T), 1);
    EXPECT_EQ(info_us(TELKINFO_CONNECT_TIME_T), 1500);
    EXPECT_EQ(info_us(TELKINFO_APPCONNECT_TIME_T), 2000);
    EXPECT_EQ(info_us(TELKINFO_PRETRANSFER_TIME_T), 2000);
    EXPECT_EQ(info_us(TELKINFO_STARTTRANSFER_TIME_T), 3000);
    EXPECT_EQ(info_us(TELKINFO_POSTTRANSFER_TIME_T), 4000);

    // A redirect is measured from the start of the whole transfer; the next request's times add up.
    advance_ms(10);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::Redirect);
    // 250 us in the queue, 4000 us for the first request and the 10 ms just added make 14250 us.
    // Counted from StartSingle it would be 14000.
    EXPECT_EQ(info_us(TELKINFO_REDIRECT_TIME_T), 14250);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::StartSingle);
    advance_us(700);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::Connect);
    telk::Telk_pgrs_record_time(t(), ProgressTimer::StartTransfer);
    // The second request adds its 700 us to the first one's figures: 1500 + 700 = 2200 for the
    // connect and 3000 + 700 = 3700 for the first byte.
    EXPECT_EQ(info_us(TELKINFO_CONNECT_TIME_T), 2200);
    EXPECT_EQ(info_us(TELKINFO_STARTTRANSFER_TIME_T), 3700) << "a new request may record its first byte";

    advance_ms(5);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    // The total runs over both requests and the gap between them: 14250 + 700 + 5000 = 19950 us.
    // The update comes first so that the total reflects the current clock.
    EXPECT_EQ(info_us(TELKINFO_TOTAL_TIME_T), 19950);
}

// With the meter hidden, updates must still fill in the speeds while printing nothing, not even
// when the transfer is done. After 2 s, 3000 bytes down and 500 up give averages of 1500 and 250
// bytes per second.
TEST_F(Progress, HiddenMeterStillComputesSpeeds)
{
    // NOPROGRESS is on by default.
    ASSERT_TRUE(t()->state.hide_progress);
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 3000), TELKE_OK);
    ASSERT_EQ(telk::Telk_pgrs_set_upload_counter(t(), 500), TELKE_OK);
    advance_ms(2000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    EXPECT_EQ(t()->progress.dlspeed, 1500);
    EXPECT_EQ(t()->progress.ulspeed, 250);
    EXPECT_EQ(telk::Telk_pgrs_done(t()), TELKE_OK);
    EXPECT_EQ(err.text(), "");

    // The current speed follows the last seconds, not the average.
    for (int second = 0; second < 8; ++second) {
        advance_ms(1000);
        ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 3000 + (second + 1) * 100), TELKE_OK);
        EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
        if (second > 0) {
            EXPECT_EQ(t()->meter.current_speed, 100) << "second " << second;
        }
    }
}

// What a progress callback saw on its last call, and the result it is to return. The byte fields
// start at -1, so a reported 0 can be told from a callback that didn't write them.
struct CallbackLog {
    int calls = 0;
    int result = 0;
    bool in_callback = false;
    telk_off_t dltotal = -1, dlnow = -1, ultotal = -1, ulnow = -1;
    TELKM* multi = nullptr;
};

int xferinfo(void* clientp, telk_off_t dltotal, telk_off_t dlnow, telk_off_t ultotal, telk_off_t ulnow)
{
    auto* log = static_cast<CallbackLog*>(clientp);
    ++log->calls;
    log->dltotal = dltotal;
    log->dlnow = dlnow;
    log->ultotal = ultotal;
    log->ulnow = ulnow;
    long ms;
    // Calls back into the multi API on purpose: while a callback runs, the multi must answer with
    // the recursion error. The answer is kept in the log for the test to check. It means something
    // only where log.multi has been set.
    log->in_callback = telk_multi_timeout(log->multi, &ms) == TELKM_RECURSIVE_API_CALL;
    return log->result;
}

int old_progress(void* clientp, double dltotal, double dlnow, double, double)
{
    auto* log = static_cast<CallbackLog*>(clientp);
    ++log->calls;
    log->dltotal = telk_off_t(dltotal);
    log->dlnow = telk_off_t(dlnow);
    return log->result;
}

// A callback result of 0 lets the transfer go on, and a nonzero one makes the update fail with the
// abort code and its message. The test tries 1 with the newer callback and 7 with the older one.
TEST_F(Progress, CallbackAbortsWith42)
{
    CallbackLog log;
    log.multi = multi.handle;
    ASSERT_EQ(telk_multi_add_handle(multi.handle, easy.handle), TELKM_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_NOPROGRESS, 0L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_XFERINFOFUNCTION, xferinfo), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_XFERINFODATA, &log), TELKE_OK);
    telk::Telk_pgrs_set_download_size(t(), 4000);
    telk::Telk_pgrs_set_upload_size(t(), -1);
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 123), TELKE_OK);

    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(log.in_callback);
    // The mark that a callback is running has to be taken back once it returns, or later API calls
    // on this multi would still be refused as recursive.
    EXPECT_FALSE(multi.m()->in_callback);
    EXPECT_EQ(log.dltotal, 4000);
    EXPECT_EQ(log.dlnow, 123);
    EXPECT_EQ(log.ultotal, 0) << "an unknown size is reported as 0";

    log.result = 1;
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(errbuf, "Callback aborted");
    EXPECT_EQ(err.text(), "") << "a callback replaces the built-in meter";

    // The older callback gets the same values as doubles.
    CallbackLog old;
    old.result = 7;
    // Clears the newer callback so that the older one is the one left to be called. The sizes and
    // counters set above stay in place, hence the same 4000 and 123 below.
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_XFERINFOFUNCTION, nullptr), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_PROGRESSFUNCTION, old_progress), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_PROGRESSDATA, &old), TELKE_OK);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(old.dltotal, 4000);
    EXPECT_EQ(old.dlnow, 123);
}

// The continue result is not an abort: it asks for the built-in meter in addition to the callback.
// The callback runs on both updates, but the second comes only 200 ms after the first, so the
// output holds one header and one line.
TEST_F(Progress, ContinueShowsTheMeterOncePerSecond)
{
    CallbackLog log;
    log.result = TELK_PROGRESSFUNC_CONTINUE;
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_NOPROGRESS, 0L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_XFERINFOFUNCTION, xferinfo), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_XFERINFODATA, &log), TELKE_OK);
    telk::Telk_pgrs_set_download_size(t(), 2000);
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 1000), TELKE_OK);
    advance_ms(1000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    advance_ms(200);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK); // same second: callback only
    EXPECT_EQ(log.calls, 2);
    std::string const header =
        "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n"
        "                                 Dload  Upload   Total   Spent    Left  Speed\n";
    // 1000 of 2000 bytes in one second is 50 % at 1000 bytes per second. The estimate is therefore
    // 2 s in total, with 1 s spent and 1 s left.
    std::string const line =
        "\r 50  2000   50  1000    0     0   1000      0  0:00:02  0:00:01  0:00:01  1000";
    EXPECT_EQ(err.text(), header + line);
}

// Follows the meter over two lines, one from an update and one from the final Telk_pgrs_done,
// which also ends the output with a newline. The resume notice and the header are printed once,
// ahead of the first line.
TEST_F(Progress, BuiltInMeterText)
{
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_NOPROGRESS, 0L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_RESUME_FROM_LARGE, telk_off_t(500)), TELKE_OK);
    // Sizes unknown: no percentages and no time estimates.
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 150000), TELKE_OK);
    advance_ms(2000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    advance_ms(1000);
    ASSERT_EQ(telk::Telk_pgrs_set_upload_counter(t(), 3000), TELKE_OK);
    EXPECT_EQ(telk::Telk_pgrs_done(t()), TELKE_OK);
    std::string const header =
        "** Resuming transfer from byte position 500\n"
        "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n"
        "                                 Dload  Upload   Total   Spent    Left  Speed\n";
    // 150000 bytes are 146.48 times 1024 and shown cut down as 146k. Over 2 s they make 75000
    // bytes per second, which still fits the five-character cell without a unit.
    std::string const first =
        "\r  0     0    0  146k    0     0  75000      0 --:--:--  0:00:02 --:--:-- 75000";
    // The second sample spans one second in which 3000 bytes moved.
    std::string const last =
        "\r  0     0    0  146k    0  3000  50000   1000 --:--:--  0:00:03 --:--:--  3000";
    EXPECT_EQ(err.text(), header + first + last + "\n");
}

// Both directions carry the largest 64-bit count, so their sum, a percentage computed as bytes
// times 100 and a speed scaled up from microseconds would all overflow if done plainly. The
// figures must stop at the maximum instead of turning negative.
TEST_F(Progress, HugeCountsDoNotOverflow)
{
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_NOPROGRESS, 0L), TELKE_OK);
    telk::Telk_pgrs_set_download_size(t(), INT64_MAX);
    telk::Telk_pgrs_set_upload_size(t(), INT64_MAX);
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), INT64_MAX), TELKE_OK);
    ASSERT_EQ(telk::Telk_pgrs_set_upload_counter(t(), INT64_MAX), TELKE_OK);
    advance_ms(1000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    EXPECT_EQ(t()->progress.dlspeed, INT64_MAX);
    // INT64_MAX is just under 8192 times 2^50, which is cut down to 8191P. The total column shows
    // the same value although it covers both directions. The time columns are left out of the
    // comparison.
    EXPECT_NE(err.text().find("\r100 8191P  100 8191P  100 8191P  8191P  8191P"), std::string::npos)
        << err.text();
}

TEST(ProgressCells, SizesAndTimes)
{
    // The size cases sit on either side of each change of format. A size cell is five characters
    // wide and its value is cut, not rounded: 10240000 / 1048576 is 9.77 and shows as 9.7M. The
    // decimal appears for small M and G values but not for T and P, so 10000 * G shows as 9T.
    constexpr int64_t K = 1024, M = K * K, G = M * K, T = G * K;
    struct Case {
        int64_t bytes;
        char const* cell;
    } const sizes[] = {
        {0, "    0"},         {99999, "99999"},       {100000, "  97k"},    {10239999, "9999k"},
        {10240000, " 9.7M"},  {100 * M - 1, "99.9M"}, {100 * M, " 100M"},   {10000 * M - 1, "9999M"},
        {10000 * M, " 9.7G"}, {100 * G, " 100G"},     {10000 * G, "   9T"}, {10000 * T - 1, "9999T"},
        {10000 * T, "   9P"}, {INT64_MAX, "8191P"},
    };
    char buf[telk::PROGRESS_CELL_MAX];
    for (Case const& c : sizes)
        EXPECT_STREQ(telk::Telk_pgrs_size_cell(buf, c.bytes), c.cell) << c.bytes;

    // A time cell is eight characters wide. Zero and negative times show dashes. From 100 hours
    // on, days and hours take over: 360000 s is 4 days and 4 hours. From 1000 days on, the hours
    // are dropped to keep the width.
    struct TimeCase {
        int64_t seconds;
        char const* cell;
    } const times[] = {
        {0, "--:--:--"},
        {-5, "--:--:--"},
        {59, " 0:00:59"},
        {3661, " 1:01:01"},
        {99 * 3600 + 3599, "99:59:59"},
        {100 * 3600, "  4d 04h"},
        {999 * 86400 + 23 * 3600, "999d 23h"},
        {1000 * 86400, "   1000d"},
    };
    for (TimeCase const& c : times)
        EXPECT_STREQ(telk::Telk_pgrs_time_cell(buf, c.seconds), c.cell) << c.seconds;
}

// With a limit of 1000 bytes per second for 3 s, the check may fail only after three unbroken
// seconds below the limit. A fast second in between has to start the count afresh.
TEST_F(Progress, LowSpeedFailsAfterItsTimeAndNotBefore)
{
    ASSERT_EQ(telk_multi_add_handle(multi.handle, easy.handle), TELKM_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_LOW_SPEED_LIMIT, 1000L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_LOW_SPEED_TIME, 3L), TELKE_OK);
    telk::Telk_pgrs_start_now(t());

    // One second of transfer. The argument is the running total, not the bytes of this second, so
    // passing the same number again means a stall. The update must come before the check, which
    // judges the speed that the update worked out.
    auto tick = [&](int64_t total_bytes) {
        advance_ms(1000);
        EXPECT_EQ(telk::Telk_pgrs_set_download_counter(t(), total_bytes), TELKE_OK);
        EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
        return telk::Telk_pgrs_speedcheck(t(), telk::Telk_now());
    };
    EXPECT_EQ(tick(0), TELKE_OK); // slow from here
    EXPECT_TRUE(telk::Telk_expire_armed(t(), telk::TIMEOUT_SPEEDCHECK));
    EXPECT_EQ(tick(0), TELKE_OK);
    EXPECT_EQ(tick(100000), TELKE_OK) << "a fast second ends the slow period";
    EXPECT_FALSE(t()->meter.below_limit);
    // Stalled again: the slow period starts once the fast second has left the speed samples.
    int ticks = 0;
    // The number of ticks depends on how long the fast second stays among the samples, so the loop
    // waits for the flag rather than a fixed count. The cap of 10 ends it if the flag is not set,
    // and the assertion after it then reports that.
    while (!t()->meter.below_limit && ticks++ < 10)
        EXPECT_EQ(tick(100000), TELKE_OK);
    ASSERT_TRUE(t()->meter.below_limit);
    EXPECT_EQ(tick(100000), TELKE_OK);
    EXPECT_EQ(tick(100000), TELKE_OK);
    // The slow period began on the tick that set below_limit. Two more ticks make 2000 ms, this
    // step brings it to 2999, and the last millisecond below reaches 3000 and fails.
    advance_ms(999);
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OK) << "2999 ms is not yet 3 s";
    EXPECT_STREQ(errbuf, "");
    advance_ms(1);
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OPERATION_TIMEDOUT);
    EXPECT_STREQ(errbuf, "Operation too slow. Less than 1000 bytes/sec transferred the last 3 seconds");
}

// A low-speed time too large for milliseconds means "never", not a wrapped short time.
TEST_F(Progress, LowSpeedTimesBeyondTheMillisecondRangeNeverFire)
{
    ASSERT_EQ(telk_multi_add_handle(multi.handle, easy.handle), TELKM_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_LOW_SPEED_LIMIT, 1000L), TELKE_OK);
    // The first value is the smallest whose product with 1000 no longer fits: 9223372036854776000
    // is 193 above INT64_MAX. A wrapped product would be negative, -1000 for LONG_MAX, and any
    // elapsed time would exceed it.
    for (long seconds : {9223372036854776L, LONG_MAX}) {
        SCOPED_TRACE(seconds);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_LOW_SPEED_TIME, seconds), TELKE_OK);
        telk::Telk_pgrs_reset_speedcheck(t());
        for (int i = 0; i < 5; ++i) {
            advance_ms(1000);
            EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
            EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OK);
        }
        // Shows that the transfer was indeed judged slow, so the passing checks above are due to
        // the huge time and not to a speed above the limit.
        EXPECT_TRUE(t()->meter.below_limit);
    }
}

// With a limit of 1 s, ten seconds without data would be far too slow, but a paused receiver is
// not to be blamed for that. The first check, before the pause, already finds the transfer slow,
// so the pause has to hold back a running period.
TEST_F(Progress, LowSpeedWaitsWhileReceivingIsPaused)
{
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_LOW_SPEED_LIMIT, 1000L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_LOW_SPEED_TIME, 1L), TELKE_OK);
    advance_ms(1000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OK);
    t()->req.keepon |= telk::KEEP_RECV_PAUSE;
    advance_ms(10000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OK);
    // Unpausing resets the slow period.
    t()->req.keepon &= ~telk::KEEP_RECV_PAUSE;
    telk::Telk_pgrs_reset_speedcheck(t());
    // This check opens a new slow period at the present moment, which is why the failure comes
    // 1000 ms later.
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OK);
    advance_ms(1000);
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OPERATION_TIMEDOUT);
}

// Ten seconds without a byte would be slow under any positive limit. With none set, the check must
// pass and leave no speed-check timer armed.
TEST_F(Progress, NoLowSpeedTimerWithoutALimit)
{
    ASSERT_EQ(telk_multi_add_handle(multi.handle, easy.handle), TELKM_OK);
    advance_ms(10000);
    EXPECT_EQ(telk::Telk_pgrs_update(t()), TELKE_OK);
    EXPECT_EQ(telk::Telk_pgrs_speedcheck(t(), telk::Telk_now()), TELKE_OK);
    EXPECT_FALSE(telk::Telk_expire_armed(t(), telk::TIMEOUT_SPEEDCHECK));
}

// The wait is the time the window's bytes should have taken at the limit, minus the time already
// passed, and not below 0. For the row starting at 1000, 2000 bytes at 1000 per second need 2000
// ms; 500 ms have passed, so 1500 remain.
TEST(ProgressRateLimit, WaitForGivenByteCounts)
{
    telk::TimePoint start{500, 0};
    struct Case {
        int64_t start_size, cur_size, limit, elapsed_us, wait_ms;
    } const cases[] = {
        {0, 3000, 1000, 1000000, 2000}, // 3 s worth of bytes after 1 s
        {0, 3000, 1000, 3000000, 0},
        {0, 3000, 1000, 5000000, 0},
        {0, 3000, 0, 0, 0},       // no limit
        {3000, 3000, 1000, 0, 0}, // nothing moved in this window
        {1000, 3000, 1000, 500000, 1500},
        {0, 1500, 1000, 1000500, 499},          // the elapsed part is rounded up
        {0, INT64_MAX, INT64_MAX / 2, 0, 2000}, // no overflow in bytes * 1000
        {0, INT64_MAX, 1, 0, INT64_MAX},        // nor in the wait itself
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cur_size << " bytes, limit " << c.limit);
        // Splits the elapsed time into whole seconds and the remaining microseconds. For 1000500
        // us that is 1 s and 500 us, which counts as 1001 ms, so 1500 bytes at 1000 per second
        // leave 499 ms to wait.
        telk::TimePoint now{start.seconds + c.elapsed_us / 1000000, int32_t(c.elapsed_us % 1000000)};
        EXPECT_EQ(
            telk::Telk_pgrs_limit_wait(telk::RateLimitWindow{start, c.start_size}, c.cur_size, c.limit, now),
            c.wait_ms);
    }
}

// Each direction's wait comes from its own limit and byte count only.
TEST_F(Progress, RateLimitWaitsOfBothDirections)
{
    struct Case {
        telk_off_t recv_limit, recv_bytes, send_limit, send_bytes;
        int64_t elapsed_ms, recv_wait, send_wait;
    } const cases[] = {
        {1000, 3000, 0, 0, 1000, 2000, 0},
        {0, 0, 1000, 3000, 1000, 0, 2000},
        {1000, 3000, 500, 3000, 1000, 2000, 5000},
        {2000, 1000, 1000, 1000, 0, 500, 1000},
        {1000, 3000, 1000, 0, 1000, 2000, 0},  // a limit without bytes sent waits for nothing
        {1000, 1000, 1000, 1000, 1000, 0, 0},  // exactly on pace
        {1000, 500, 1000, 3000, 4000, 0, 0},   // slower than both limits
        {1000, 0, 0, 5000, 0, 0, 0},           // uploaded bytes do not count against the receive limit
        {0, 5000, 1000, 0, 0, 0, 0},           // nor received ones against the send limit
        {100000, 250000, 1, 1, 1500, 1000, 0}, // a byte at 1 byte/s is paid for after a second
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "recv " << c.recv_bytes << "/" << c.recv_limit << ", send " << c.send_bytes << "/"
                     << c.send_limit << ", " << c.elapsed_ms << " ms");
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_RECV_SPEED_LARGE, c.recv_limit), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_SEND_SPEED_LARGE, c.send_limit), TELKE_OK);
        // Each row needs fresh windows, as the handle is shared by all of them. The expected waits
        // count the full byte totals, so a window left over from the row before, with its own
        // start size and time, would give other results.
        telk::Telk_pgrs_start_now(t());
        ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), c.recv_bytes), TELKE_OK);
        ASSERT_EQ(telk::Telk_pgrs_set_upload_counter(t(), c.send_bytes), TELKE_OK);
        advance_ms(c.elapsed_ms);
        EXPECT_EQ(telk::Telk_pgrs_recv_wait(t(), telk::Telk_now()), c.recv_wait);
        EXPECT_EQ(telk::Telk_pgrs_send_wait(t(), telk::Telk_now()), c.send_wait);
    }
}

// A rate window is kept until it is three seconds old and then starts again at the current byte
// count and time. A reset before that age must change nothing, or the wait still owed for the 3000
// bytes would be lost.
TEST_F(Progress, RateLimitWindowMovesAfterThreeSeconds)
{
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_RECV_SPEED_LARGE, telk_off_t(1000)), TELKE_OK);
    telk::Telk_pgrs_start_now(t());
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 3000), TELKE_OK);
    advance_ms(1000);
    EXPECT_EQ(telk::Telk_pgrs_recv_wait(t(), telk::Telk_now()), 2000);
    EXPECT_EQ(telk::Telk_pgrs_send_wait(t(), telk::Telk_now()), 0);
    telk::Telk_pgrs_ratelimit_reset(t(), telk::Telk_now());
    EXPECT_EQ(telk::Telk_pgrs_recv_wait(t(), telk::Telk_now()), 2000) << "the window is only 1 s old";
    advance_ms(2000);
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 4000), TELKE_OK);
    telk::Telk_pgrs_ratelimit_reset(t(), telk::Telk_now());
    EXPECT_EQ(t()->meter.dl_limit.start_size, 4000);
    ASSERT_EQ(telk::Telk_pgrs_set_download_counter(t(), 4500), TELKE_OK);
    // Only the 500 bytes since the move count, and no time has passed in the new window, so the
    // wait is 500 ms. The old window would have given 4500 - 3000 = 1500.
    EXPECT_EQ(telk::Telk_pgrs_recv_wait(t(), telk::Telk_now()), 500);
}

} // namespace

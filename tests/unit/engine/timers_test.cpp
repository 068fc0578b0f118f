// Per-transfer timers, the deadline tree across transfers, telk_multi_timeout and the timer callback.
#include "engine/timers.h"
#include "engine_fixture.h"
#include "support/alloc_hooks.h"

#include <climits>
#include <gtest/gtest.h>
#include <vector>

using engine_test::advance_ms;
using engine_test::EasyGuard;
using engine_test::MultiGuard;
using telk::TimeoutId;

namespace {

// Fixture for timer tests on a fake clock. The tests move time by hand with advance_ms and
// advance_us, so a timeout can be compared with an exact number of milliseconds right after
// arming.
class Timers : public engine_test::FakeClockTest {
protected:
    // Takes every transfer due now; returns them in the order they came out.
    std::vector<telk::Transfer*> take_due()
    {
        // The loop ends only because each take drops the deadlines that have passed: a transfer
        // that kept one would come out again without end. A transfer may appear twice only if it
        // is still due after being taken.
        std::vector<telk::Transfer*> out;
        while (telk::Transfer* t = telk::Telk_multi_take_due(multi.m(), telk::Telk_now()))
            out.push_back(t);
        return out;
    }
    long timeout()
    {
        // Starts at -2, which is neither 0 (due now) nor -1 (no timer armed), so a call that
        // leaves ms unset can't pass for either.
        long ms = -2;
        EXPECT_EQ(telk_multi_timeout(multi.handle, &ms), TELKM_OK);
        return ms;
    }
    // Adds e and drops the run-now timer that adding arms.
    void add_quiet(EasyGuard& e)
    {
        // In a helper, a failed ASSERT returns from the helper only; the calling test goes on.
        ASSERT_EQ(telk_multi_add_handle(multi.handle, e.handle), TELKM_OK);
        // Left armed, the run-now timer would make every timeout() read 0 and the first take_due()
        // return this transfer.
        telk::Telk_expire_done(e.t(), telk::TIMEOUT_RUN_NOW);
    }
    // Lists the ids in the order the transfer's own list holds them, without sorting, so that
    // comparing the result checks the order as well as the set. Each node's payload must be a
    // TimeoutEntry for the cast to hold.
    std::vector<TimeoutId> armed_ids(telk::Transfer* t)
    {
        std::vector<TimeoutId> ids;
        for (telk::ListNode* n = t->timers.list.head(); n; n = n->next())
            ids.push_back(static_cast<telk::TimeoutEntry*>(n->payload())->id);
        return ids;
    }

    MultiGuard multi;
};

TEST_F(Timers, OneDeadlinePerIdSortedByDeadline)
{
    EasyGuard e;
    add_quiet(e);
    telk::Transfer* t = e.t();
    EXPECT_EQ(timeout(), -1);

    telk::Telk_expire(t, 5000, telk::TIMEOUT_TRANSFER);
    EXPECT_EQ(timeout(), 5000);
    telk::Telk_expire(t, 1000, telk::TIMEOUT_CONNECT);
    EXPECT_EQ(timeout(), 1000);
    // Equal deadlines keep their arming order.
    telk::Telk_expire(t, 1000, telk::TIMEOUT_RESOLVE);
    telk::Telk_expire(t, 0, telk::TIMEOUT_RUN_NOW);
    telk::Telk_expire(t, 0, telk::TIMEOUT_RUN_NOW);
    // Five arming calls leave four entries, because the second run-now replaces the first.
    EXPECT_EQ(telk::Telk_expire_count(t), 4u);
    EXPECT_EQ(armed_ids(t), (std::vector<TimeoutId>{telk::TIMEOUT_RUN_NOW, telk::TIMEOUT_CONNECT,
                                                    telk::TIMEOUT_RESOLVE, telk::TIMEOUT_TRANSFER}));
    EXPECT_EQ(timeout(), 0);

    // Re-arming an id moves it: the transfer timer now comes before the connect timer.
    telk::Telk_expire(t, 500, telk::TIMEOUT_TRANSFER);
    EXPECT_EQ(armed_ids(t), (std::vector<TimeoutId>{telk::TIMEOUT_RUN_NOW, telk::TIMEOUT_TRANSFER,
                                                    telk::TIMEOUT_CONNECT, telk::TIMEOUT_RESOLVE}));

    // Taking the due transfer drops only the passed deadline and re-keys the tree by the next one.
    EXPECT_EQ(take_due(), std::vector<telk::Transfer*>{t});
    EXPECT_FALSE(telk::Telk_expire_armed(t, telk::TIMEOUT_RUN_NOW));
    EXPECT_EQ(timeout(), 500);
    // The transfer timer was armed for 500 ms, so at 499 ms nothing may come out yet and 1 ms
    // remains.
    advance_ms(499);
    EXPECT_TRUE(take_due().empty());
    EXPECT_EQ(timeout(), 1);
    advance_ms(1);
    EXPECT_EQ(take_due(), std::vector<telk::Transfer*>{t});
    EXPECT_EQ(armed_ids(t), (std::vector<TimeoutId>{telk::TIMEOUT_CONNECT, telk::TIMEOUT_RESOLVE}));
    // 500 ms to go; the seconds and microseconds are rounded apart, which errs one millisecond late.
    EXPECT_EQ(timeout(), 501);
    // Both passed deadlines go in one take.
    advance_ms(600);
    // The clock is now 499 + 1 + 600 = 1100 ms past the arming, beyond both deadlines at 1000 ms,
    // yet the transfer comes out once, not once per deadline.
    EXPECT_EQ(take_due(), std::vector<telk::Transfer*>{t});
    EXPECT_TRUE(armed_ids(t).empty());
    EXPECT_EQ(timeout(), -1);
}

TEST_F(Timers, SubMillisecondRemaindersRoundUp)
{
    EasyGuard e;
    add_quiet(e);
    telk::Telk_expire(e.t(), 10, telk::TIMEOUT_CONNECT);
    engine_test::advance_us(9500);
    // 500 microseconds are left of the 10 ms. Rounded down they would read as 0, and a caller
    // would keep calling in a busy loop until the deadline really came.
    EXPECT_EQ(timeout(), 1);
    engine_test::advance_us(500);
    EXPECT_EQ(timeout(), 0);
    engine_test::advance_us(1000000);
    EXPECT_EQ(timeout(), 0) << "an overdue deadline reads as 0, never negative";
}

TEST_F(Timers, TheLargestDelayIsFarAwayAndStaysThere)
{
    EasyGuard e;
    add_quiet(e);
    // Added to the clock without a limit, this delay would overflow, and a deadline wrapped into
    // the past would count as due at once. The empty take_due() below rules that out.
    telk::Telk_expire(e.t(), INT64_MAX, telk::TIMEOUT_TRANSFER);
    EXPECT_EQ(timeout(), LONG_MAX);
    advance_ms(1000);
    EXPECT_TRUE(take_due().empty());
    // One second has gone by; the margin of 2000 ms allows for that and for some slack in the
    // limit.
    EXPECT_GT(timeout(), LONG_MAX - 2000);
    telk::Telk_expire(e.t(), 10, telk::TIMEOUT_CONNECT);
    EXPECT_EQ(timeout(), 10);
}

TEST_F(Timers, DoneAndClearFollowTheEarliestDeadline)
{
    EasyGuard e;
    add_quiet(e);
    telk::Transfer* t = e.t();
    telk::Telk_expire(t, 100, telk::TIMEOUT_CONNECT);
    telk::Telk_expire(t, 300, telk::TIMEOUT_TRANSFER);
    // Dropping the earliest deadline must bring the next one, at 300 ms, to the front.
    telk::Telk_expire_done(t, telk::TIMEOUT_CONNECT);
    EXPECT_EQ(timeout(), 300);
    telk::Telk_expire_done(t, telk::TIMEOUT_CONNECT); // not armed: no change
    EXPECT_EQ(timeout(), 300);
    telk::Telk_expire_done(t, telk::TIMEOUT_TRANSFER);
    EXPECT_EQ(timeout(), -1);
    // Clearing reports whether anything was armed: false here, true further down with two timers
    // set.
    EXPECT_FALSE(telk::Telk_expire_clear(t));

    telk::Telk_expire(t, 200, telk::TIMEOUT_CONNECT);
    telk::Telk_expire(t, 100, telk::TIMEOUT_SPEEDCHECK);
    EXPECT_TRUE(telk::Telk_expire_clear(t));
    EXPECT_EQ(telk::Telk_expire_count(t), 0u);
    EXPECT_EQ(timeout(), -1);
    // Past both cleared deadlines, at 100 and 200 ms, so an entry left behind in the tree would
    // show up now.
    advance_ms(1000);
    EXPECT_TRUE(take_due().empty());

    // Re-armed after a clear, the transfer is back in the tree.
    telk::Telk_expire(t, 50, telk::TIMEOUT_CONNECT);
    EXPECT_EQ(timeout(), 50);
}

TEST_F(Timers, TransfersWithEqualDeadlinesComeOutInArmingOrder)
{
    EasyGuard a, b, c;
    add_quiet(a);
    add_quiet(b);
    add_quiet(c);
    telk::Telk_expire(b.t(), 100, telk::TIMEOUT_CONNECT);
    telk::Telk_expire(a.t(), 100, telk::TIMEOUT_CONNECT);
    telk::Telk_expire(c.t(), 100, telk::TIMEOUT_TRANSFER);
    // c now has two deadlines and is due first through the one at 50 ms. Once that is taken, c
    // goes back in at 100 ms, behind b and a, which were armed for that time before it.
    telk::Telk_expire(c.t(), 50, telk::TIMEOUT_CONNECT);
    advance_ms(50);
    EXPECT_EQ(take_due(), std::vector<telk::Transfer*>{c.t()});
    advance_ms(50);
    // b precedes a although a was added first: arming order decides, not the order of adding.
    EXPECT_EQ(take_due(), (std::vector<telk::Transfer*>{b.t(), a.t(), c.t()}));
    EXPECT_EQ(timeout(), -1);

    // Removing a transfer takes its deadline out of the tree.
    telk::Telk_expire(a.t(), 10, telk::TIMEOUT_CONNECT);
    telk::Telk_expire(b.t(), 20, telk::TIMEOUT_CONNECT);
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, a.handle), TELKM_OK);
    EXPECT_EQ(timeout(), 20);
    telk::Telk_expire(a.t(), 1, telk::TIMEOUT_CONNECT); // in no multi handle: ignored
    EXPECT_EQ(telk::Telk_expire_count(a.t()), 0u);
}

TEST_F(Timers, TimeoutChecksItsHandle)
{
    long ms = 7;
    EXPECT_EQ(telk_multi_timeout(nullptr, &ms), TELKM_BAD_HANDLE);
    // Set by hand to stand in for a call from inside a callback. The check is an EXPECT, so the
    // flag is put back even if it fails.
    multi.m()->in_callback = true;
    EXPECT_EQ(telk_multi_timeout(multi.handle, &ms), TELKM_RECURSIVE_API_CALL);
    multi.m()->in_callback = false;
}

struct TimerLog {
    std::vector<long> values;
    // What log_timer returns to the library: 0 accepts the call, -1 makes it fail.
    int result = 0;
    bool saw_in_callback = false;
    TELKM* multi = nullptr;
};

int log_timer(TELKM* multi, long ms, void* userp)
{
    auto* log = static_cast<TimerLog*>(userp);
    log->values.push_back(ms);
    long dummy;
    // Calls back into the library on purpose; the refusal shows that the handle marks itself as in
    // a callback while this runs. Each call overwrites the flag, so it tells of the latest one.
    log->saw_in_callback = telk_multi_timeout(multi, &dummy) == TELKM_RECURSIVE_API_CALL;
    return log->result;
}

TEST_F(Timers, CallbackHearsOnlyChanges)
{
    TimerLog log;
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_TIMERFUNCTION, log_timer), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_TIMERDATA, &log), TELKM_OK);
    EasyGuard e;
    ASSERT_EQ(telk_multi_add_handle(multi.handle, e.handle), TELKM_OK);
    EXPECT_EQ(log.values, std::vector<long>{0}) << "adding arms run-now";
    EXPECT_TRUE(log.saw_in_callback);

    telk::Transfer* t = e.t();
    // The run-now timer is still armed, so the earliest deadline stays at 0 and the callback has
    // nothing new to hear.
    telk::Telk_expire(t, 5000, telk::TIMEOUT_TRANSFER);
    EXPECT_EQ(telk::Telk_multi_update_timer(multi.m()), TELKM_OK);
    EXPECT_EQ(log.values.size(), 1u) << "the earliest deadline did not move";

    (void)take_due();
    advance_ms(1000);
    // With run-now taken, 5000 - 1000 = 4000 ms remain and are reported; the second update finds
    // the same deadline and stays silent.
    EXPECT_EQ(telk::Telk_multi_update_timer(multi.m()), TELKM_OK);
    EXPECT_EQ(telk::Telk_multi_update_timer(multi.m()), TELKM_OK);
    EXPECT_EQ(log.values, (std::vector<long>{0, 4000}));

    telk::Telk_expire_done(t, telk::TIMEOUT_TRANSFER);
    EXPECT_EQ(telk::Telk_multi_update_timer(multi.m()), TELKM_OK);
    EXPECT_EQ(telk::Telk_multi_update_timer(multi.m()), TELKM_OK);
    EXPECT_EQ(log.values, (std::vector<long>{0, 4000, -1})) << "-1 exactly once";

    // Removing a transfer with timers reports the change too.
    telk::Telk_expire(t, 10, telk::TIMEOUT_CONNECT);
    EXPECT_EQ(telk::Telk_multi_update_timer(multi.m()), TELKM_OK);
    // No update call follows: the removal itself must report the -1.
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, e.handle), TELKM_OK);
    EXPECT_EQ(log.values, (std::vector<long>{0, 4000, -1, 10, -1}));
}

TEST_F(Timers, FailingCallbackKillsTheHandle)
{
    TimerLog log;
    log.result = -1;
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_TIMERFUNCTION, log_timer), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_TIMERDATA, &log), TELKM_OK);
    EasyGuard e;
    // Adding arms run-now, which calls the callback; its failure makes the add fail as well.
    EXPECT_EQ(telk_multi_add_handle(multi.handle, e.handle), TELKM_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(multi.m()->dead);
    // The refused transfer belongs to no multi handle, which lets the same one be added again
    // below.
    EXPECT_EQ(e.t()->multi, nullptr);
    EXPECT_EQ(multi.m()->timetree, nullptr) << "the refused transfer left no node behind";
    EXPECT_EQ(timeout(), 0) << "a dead handle wants to be called at once";

    // Nothing is running, so the next add revives the handle.
    log.result = 0;
    EXPECT_EQ(telk_multi_add_handle(multi.handle, e.handle), TELKM_OK);
    EXPECT_FALSE(multi.m()->dead);
}

TEST_F(Timers, ArmingNeverAllocates)
{
    EasyGuard e;
    add_quiet(e);
    uint64_t used = telk_test::sweep_allocation_failures([&] {
        // Each round re-arms the same seven ids 1 ms later, for example id 2 at 20, 21 and 22 ms,
        // so new entries and moved ones are both covered.
        for (int round = 0; round < 3; ++round)
            for (unsigned id : {0u, 1u, 2u, 8u, 9u, 10u, 15u})
                telk::Telk_expire(e.t(), int64_t(id) * 10 + round, TimeoutId(id));
        // 21 calls must leave seven entries. The clear after it returns the transfer to no timers,
        // the state the body started from.
        bool ok = telk::Telk_expire_count(e.t()) == 7;
        (void)telk::Telk_expire_clear(e.t());
        return ok;
    });
    EXPECT_EQ(used, 0u);
}

} // namespace

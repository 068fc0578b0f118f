// Multi handle life cycle: add, remove and clean-up in every order, options, completion messages, the
// handle list, the transfer buffers and the in-callback mark.
#include "easy/transfer.h"
#include "engine/multi.h"
#include "support/alloc_hooks.h"
#include "util/alloc.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk::MultiState;

// Gives the internal object behind a public easy handle, so the tests can check queue links,
// states and counters directly.
telk::Transfer* tr(TELK* easy)
{
    return telk::Telk_transfer_of(easy);
}
telk::MultiHandle* mh(TELKM* multi)
{
    return telk::Telk_multi_of(multi);
}

// Drives a transfer to MSGSENT the way the state machine does at the end of a transfer.
void complete(TELK* easy, TELKcode result)
{
    // Both calls are needed. Together they leave the transfer in MsgSent, linked into the msgsent
    // queue and counted out of num_alive, and tests below rely on all three. The transfer must
    // already be added to a multi handle.
    telk::Telk_multi_set_state(tr(easy), MultiState::Completed);
    telk::Telk_multi_post_completion(tr(easy), result);
}

// Copies the handle list into a vector and frees the list. A multi handle with nothing to list
// still returns an array, holding just the terminator, so a null result counts as a failure even
// when the expected vector is empty.
std::vector<TELK*> handles_of(TELKM* multi)
{
    std::vector<TELK*> out;
    TELK** list = telk_multi_get_handles(multi);
    EXPECT_NE(list, nullptr);
    // EXPECT_NE records the failure but carries on, so this return keeps the loop from reading
    // through a null pointer.
    if (!list)
        return out;
    // The array carries no count; a null pointer marks its end.
    for (TELK** p = list; *p; ++p)
        out.push_back(*p);
    // The array belongs to the caller and goes back through telk_free. The easy handles it points
    // to are not released with it.
    telk_free(list);
    return out;
}

// One multi handle and three easy handles, released in the order the test leaves them.
struct MultiFixture : ::testing::Test {
    void SetUp() override
    {
        multi = telk_multi_init();
        // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown. That is
        // why the members start as null: TearDown may meet handles that were not created.
        ASSERT_NE(multi, nullptr);
        for (TELK*& e : easy) {
            e = telk_easy_init();
            ASSERT_NE(e, nullptr);
        }
    }
    void TearDown() override
    {
        // Easy handles are destroyed first, often while still added, so their clean-up has to
        // unlink them from a multi handle that still exists. The multi handle must then clean up
        // without error.
        for (TELK* e : easy)
            telk_easy_cleanup(e);
        // A test that cleans up the multi handle itself sets the pointer to null, so it is not
        // destroyed a second time here.
        if (multi) {
            EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
        }
    }
    TELKM* multi = nullptr;
    TELK* easy[3] = {};
};

using MultiHandle = MultiFixture;

TEST(MultiInit, CreatesStampedHandleWithDefaults)
{
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    telk::MultiHandle* m = mh(multi);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->magic, 0x000BAB1Eu);
    EXPECT_EQ(m->max_concurrent_streams, 100);
    EXPECT_EQ(m->last_timeout_ms, -1);
    EXPECT_TRUE(m->multiplex);
    // The multi handle owns an internal admin transfer, checked just below. A count of 0 shows
    // that this transfer is left out of num_easy.
    EXPECT_EQ(m->num_easy, 0u);
    ASSERT_NE(m->admin, nullptr);
    EXPECT_TRUE(m->admin->state.internal);
    EXPECT_EQ(m->admin->multi, m);

    // The wakeup descriptor must never block the loop nor leak into exec'd children.
    ASSERT_GE(m->wakeup_pair[0], 0);
    // One descriptor fills both slots, so clean-up has a single descriptor to close, not two.
    EXPECT_EQ(m->wakeup_pair[1], m->wakeup_pair[0]);
    EXPECT_TRUE(fcntl(m->wakeup_pair[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(m->wakeup_pair[0], F_GETFD) & FD_CLOEXEC);
    // The number is copied out because clean-up frees the structure that holds it. Afterwards
    // F_GETFD on a closed descriptor gives -1, which proves that it was closed.
    int fd = m->wakeup_pair[0];
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the wakeup descriptor stays open after clean-up";
}

TEST(MultiInit, AllocationFailureSweep)
{
    for (telk::MultiSizes const& sizes : {telk::MULTI_SIZES_DEFAULT, telk::MULTI_SIZES_PRIVATE}) {
        // The body returns false when an injected failure stops the creation and true once it
        // succeeds. A failed creation must give null rather than a half-built handle, so there is
        // nothing to release on that path.
        uint64_t used = telk_test::sweep_allocation_failures([&] {
            telk::MultiHandle* m = telk::Telk_multi_handle_create(sizes);
            if (!m)
                return false;
            EXPECT_EQ(telk_multi_cleanup(telk::Telk_handle_of(m)), TELKM_OK);
            return true;
        });
        EXPECT_GT(used, 0u);
    }
}

TEST(MultiInit, AddAndSetoptAllocationFailureSweep)
{
    telk_test::sweep_allocation_failures([] {
        TELKM* multi = telk_multi_init();
        if (!multi)
            return false;
        TELK* easy = telk_easy_init();
        if (!easy) {
            // The multi handle already exists when the easy handle cannot be made, so it has to be
            // released on this path too.
            EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
            return false;
        }
        // An add that runs out of memory must leave both handles usable. The option call and the
        // two clean-ups below therefore run whatever the add returned, and each multi call must
        // still succeed.
        TELKMcode add = telk_multi_add_handle(multi, easy);
        EXPECT_TRUE(add == TELKM_OK || add == TELKM_OUT_OF_MEMORY);
        EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_MAXCONNECTS, 5L), TELKM_OK);
        telk_easy_cleanup(easy);
        EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
        // The add's result decides whether this round counts as complete. Out of memory is an
        // accepted outcome, but it reports false to the sweep.
        return add == TELKM_OK;
    });
}

TEST_F(MultiHandle, AddLinksTransferInInit)
{
    telk::MultiHandle* m = mh(multi);
    telk::Transfer* t = tr(easy[0]);
    // The old text here and the errno value set below stand for leftovers of an earlier transfer.
    // Adding the handle has to clear both, or they would look like results of the new one.
    char errors[TELK_ERROR_SIZE] = "old error";
    ASSERT_EQ(telk_easy_setopt(easy[0], TELKOPT_ERRORBUFFER, errors), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy[0], TELKOPT_TIMEOUT_MS, 1234L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy[0], TELKOPT_NOSIGNAL, 1L), TELKE_OK);
    t->info.os_errno = 32;

    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    EXPECT_EQ(t->multi, m);
    EXPECT_EQ(t->mstate, MultiState::Init);
    // list() tells which list the node is linked into, so this proves membership of the process
    // queue without walking it.
    EXPECT_EQ(t->multi_queue.list(), &m->process);
    // Ids are handed out per multi handle, starting at 0; the second add below gets 1.
    EXPECT_EQ(t->mid, 0);
    EXPECT_EQ(t->last_connection_id, -1);
    EXPECT_EQ(m->num_easy, 1u);
    EXPECT_EQ(m->num_alive, 1u);
    EXPECT_EQ(errors[0], '\0');
    EXPECT_EQ(t->info.os_errno, 0);
    // The admin handle shuts connections down with the latest transfer's limits.
    EXPECT_EQ(m->admin->set.timeout, 1234);
    EXPECT_TRUE(m->admin->set.bits1.no_signal);

    ASSERT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    EXPECT_EQ(tr(easy[1])->mid, 1);
}

TEST_F(MultiHandle, AddRefusals)
{
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    // Adding again is refused with the same code whether the target is the handle's own multi
    // handle or, as below, a different one. What matters is that the transfer already belongs to
    // some multi handle.
    EXPECT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_ADDED_ALREADY);

    TELKM* other = telk_multi_init();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(telk_multi_add_handle(other, easy[0]), TELKM_ADDED_ALREADY);

    // Bad handles, including a handle of the other kind in each place.
    EXPECT_EQ(telk_multi_add_handle(nullptr, easy[1]), TELKM_BAD_HANDLE);
    EXPECT_EQ(telk_multi_add_handle(reinterpret_cast<TELKM*>(easy[1]), easy[1]), TELKM_BAD_HANDLE);
    EXPECT_EQ(telk_multi_add_handle(multi, nullptr), TELKM_BAD_EASY_HANDLE);
    EXPECT_EQ(telk_multi_add_handle(multi, reinterpret_cast<TELK*>(other)), TELKM_BAD_EASY_HANDLE);
    // Refused adds must leave the counters alone: 1 for the single successful add, and 0 for the
    // other multi handle, which never accepted anything.
    EXPECT_EQ(mh(multi)->num_easy, 1u);
    EXPECT_EQ(mh(other)->num_easy, 0u);
    EXPECT_EQ(telk_multi_cleanup(other), TELKM_OK);
}

TEST_F(MultiHandle, DeadHandleRefusesWorkWhileTransfersAlive)
{
    telk::MultiHandle* m = mh(multi);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    // The flag is set by hand. With easy[0] still alive, the next add must be refused and must
    // leave easy[1] without a multi handle.
    m->dead = true;
    EXPECT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_ABORTED_BY_CALLBACK);
    EXPECT_EQ(tr(easy[1])->multi, nullptr);

    // Completion brings num_alive from 1 to 0 although easy[0] stays added. The refusal thus
    // depends on live transfers, not on added ones, and the next successful add clears the dead
    // flag.
    complete(easy[0], TELKE_OK);
    EXPECT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    EXPECT_FALSE(m->dead);
}

TEST_F(MultiHandle, MidRestartsAtZeroInsteadOfGoingNegative)
{
    // Starts the counter at the largest id. The first add takes INT64_MAX, and a plain increment
    // would then overflow a signed integer, so the second add must get 0. Negative ids have to
    // stay out of use because -1 is the id of a transfer without a multi handle.
    mh(multi)->next_easy_mid = INT64_MAX;
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    EXPECT_EQ(tr(easy[0])->mid, INT64_MAX);
    EXPECT_EQ(tr(easy[1])->mid, 0);
}

TEST_F(MultiHandle, AddReplacesPrivateMulti)
{
    telk::Transfer* t = tr(easy[0]);
    t->private_multi = telk::Telk_multi_handle_create(telk::MULTI_SIZES_PRIVATE);
    ASSERT_NE(t->private_multi, nullptr);
    // Measured after the private multi handle exists. Adding may allocate as well, so the test
    // asks for a net drop, which shows that the private handle was really freed and not just
    // unlinked.
    int64_t live = telk_test::outstanding();
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    EXPECT_EQ(t->private_multi, nullptr);
    EXPECT_LT(telk_test::outstanding(), live);
}

TEST_F(MultiHandle, RemoveRules)
{
    TELKM* other = telk_multi_init();
    ASSERT_NE(other, nullptr);
    // Removing a handle that belongs to no multi handle succeeds. Belonging to a different one is
    // an error, as the next check shows.
    EXPECT_EQ(telk_multi_remove_handle(multi, easy[0]), TELKM_OK) << "never added";
    ASSERT_EQ(telk_multi_add_handle(other, easy[0]), TELKM_OK);
    EXPECT_EQ(telk_multi_remove_handle(multi, easy[0]), TELKM_BAD_EASY_HANDLE) << "added elsewhere";
    EXPECT_EQ(telk_multi_remove_handle(nullptr, easy[0]), TELKM_BAD_HANDLE);
    EXPECT_EQ(telk_multi_remove_handle(other, nullptr), TELKM_BAD_EASY_HANDLE);
    EXPECT_EQ(telk_multi_remove_handle(other, reinterpret_cast<TELK*>(multi)), TELKM_BAD_EASY_HANDLE);

    telk::Transfer* t = tr(easy[0]);
    // Removal resets the transfer even though it never ran: the id returns to -1, the state
    // becomes Completed and the queue node is unlinked. Both counters of the multi handle drop to
    // 0.
    ASSERT_EQ(telk_multi_remove_handle(other, easy[0]), TELKM_OK);
    EXPECT_EQ(t->multi, nullptr);
    EXPECT_EQ(t->mid, -1);
    EXPECT_EQ(t->mstate, MultiState::Completed);
    EXPECT_EQ(t->multi_queue.list(), nullptr);
    EXPECT_EQ(mh(other)->num_easy, 0u);
    EXPECT_EQ(mh(other)->num_alive, 0u);
    // Removing twice is harmless, and the handle can go to another multi handle afterwards.
    EXPECT_EQ(telk_multi_remove_handle(other, easy[0]), TELKM_OK);
    EXPECT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    EXPECT_EQ(telk_multi_cleanup(other), TELKM_OK);
}

TEST_F(MultiHandle, RemoveCountsAliveOnlyForUnfinishedTransfers)
{
    telk::MultiHandle* m = mh(multi);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    complete(easy[0], TELKE_OK);
    EXPECT_EQ(m->num_alive, 1u);
    // The completed one was already counted out: removing it must not count the other out as well.
    ASSERT_EQ(telk_multi_remove_handle(multi, easy[0]), TELKM_OK);
    EXPECT_EQ(m->num_alive, 1u);
    // This transfer never completed, so its removal has to take it out of num_alive itself,
    // bringing the count from 1 to 0.
    ASSERT_EQ(telk_multi_remove_handle(multi, easy[1]), TELKM_OK);
    EXPECT_EQ(m->num_alive, 0u);
    EXPECT_EQ(m->num_easy, 0u);
}

TEST_F(MultiHandle, CallsFromInsideACallbackAreRefused)
{
    telk::MultiHandle* m = mh(multi);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    // Queues a message before the callback mark is set, so that the refused read below has
    // something it could wrongly consume.
    complete(easy[0], TELKE_OK);
    {
        // Marks the multi handle as inside a callback until the end of this block. While the mark
        // is set, the public calls below must refuse and change nothing.
        telk::MultiCallbackScope scope(m);
        EXPECT_EQ(telk_multi_remove_handle(multi, easy[0]), TELKM_RECURSIVE_API_CALL);
        EXPECT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_RECURSIVE_API_CALL);
        EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_MAXCONNECTS, 1L), TELKM_RECURSIVE_API_CALL);
        EXPECT_EQ(telk_multi_cleanup(multi), TELKM_RECURSIVE_API_CALL);
        int queued = -1;
        // This call returns a message pointer and has no error code to give, so a refusal looks
        // like an empty queue: null, with a count of 0. The queued message must stay, and it is
        // read after the scope ends.
        EXPECT_EQ(telk_multi_info_read(multi, &queued), nullptr);
        EXPECT_EQ(queued, 0);
        EXPECT_EQ(telk::Telk_easy_check_reentry(tr(easy[0])), TELKE_RECURSIVE_API_CALL);
        {
            // A nested callback site leaves the outer mark in place.
            telk::MultiCallbackScope inner(m);
        }
        EXPECT_TRUE(m->in_callback);
    }
    // Leaving the outer scope clears the mark, and the calls refused above work again.
    EXPECT_FALSE(m->in_callback);
    EXPECT_EQ(telk::Telk_easy_check_reentry(tr(easy[0])), TELKE_OK);
    EXPECT_NE(telk_multi_info_read(multi, nullptr), nullptr) << "the message survived the refused read";
    EXPECT_EQ(telk_multi_remove_handle(multi, easy[0]), TELKM_OK);
    EXPECT_EQ(m->num_easy, 0u);

    // The private multi handle of a transfer being performed counts as well.
    telk::Transfer* t = tr(easy[1]);
    t->private_multi = telk::Telk_multi_handle_create(telk::MULTI_SIZES_PRIVATE);
    ASSERT_NE(t->private_multi, nullptr);
    // easy[1] is not added to a public multi handle, so the re-entry check can find this mark only
    // through private_multi. Enter and leave are called directly here and have to be paired.
    telk::Telk_multi_enter_callback(t->private_multi);
    EXPECT_EQ(telk::Telk_easy_check_reentry(t), TELKE_RECURSIVE_API_CALL);
    telk::Telk_multi_leave_callback(t->private_multi);
    EXPECT_EQ(telk::Telk_easy_check_reentry(t), TELKE_OK);
}

TEST_F(MultiHandle, CleanupWithHandlesInEveryQueue)
{
    telk::MultiHandle* m = mh(multi);
    for (TELK* e : easy)
        ASSERT_EQ(telk_multi_add_handle(multi, e), TELKM_OK);
    complete(easy[0], TELKE_OK); // msgsent, with an unread message
    // Two waiting for a connection: clean-up moves one back to process, the other stays in pending.
    for (TELK* e : {easy[1], easy[2]}) {
        // A waiting transfer needs both steps: the Pending state and a node in the pending list.
        // The test performs them by hand, without a real connection limit.
        telk::Telk_multi_set_state(tr(e), MultiState::Pending);
        m->pending.append(tr(e), tr(e)->multi_queue);
    }
    ASSERT_EQ(telk_multi_cleanup(multi), TELKM_OK);
    // Tells TearDown that the multi handle is already gone.
    multi = nullptr;
    // The easy handles outlive the multi handle. Each must be detached from it, with both of its
    // list nodes unlinked: the one for the queue and the one for the completion message. easy[0]
    // still had an unread message at clean-up.
    for (TELK* e : easy) {
        EXPECT_EQ(tr(e)->multi, nullptr);
        EXPECT_EQ(tr(e)->multi_queue.list(), nullptr);
        EXPECT_EQ(tr(e)->msg.list.list(), nullptr);
    }
    // Every handle works with a new multi handle (under ASan this catches links into the freed one).
    TELKM* again = telk_multi_init();
    ASSERT_NE(again, nullptr);
    for (TELK* e : easy)
        EXPECT_EQ(telk_multi_add_handle(again, e), TELKM_OK);
    // Completes the same transfer a second time, so its message node has to be linkable again
    // after the earlier clean-up dropped it unread.
    complete(easy[0], TELKE_OK);
    EXPECT_EQ(telk_multi_cleanup(again), TELKM_OK);
}

TEST_F(MultiHandle, EasyCleanupRemovesFromMulti)
{
    telk::MultiHandle* m = mh(multi);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    // Puts the two handles in different places: easy[0] stays in process, while easy[1] sits in
    // msgsent with an unread message. Destroying them must empty both queues and withdraw the
    // message.
    complete(easy[1], TELKE_OK);
    telk_easy_cleanup(easy[0]);
    telk_easy_cleanup(easy[1]);
    // TearDown destroys whatever is still in the array, so destroyed handles are replaced by null.
    easy[0] = easy[1] = nullptr;
    EXPECT_EQ(m->num_easy, 0u);
    EXPECT_EQ(m->process.size(), 0u);
    EXPECT_EQ(m->msgsent.size(), 0u);
    EXPECT_EQ(telk_multi_info_read(multi, nullptr), nullptr) << "a message of a destroyed handle";

    // A private multi handle goes with its easy handle.
    int64_t before = telk_test::outstanding();
    TELK* easy2 = telk_easy_init();
    ASSERT_NE(easy2, nullptr);
    tr(easy2)->private_multi = telk::Telk_multi_handle_create(telk::MULTI_SIZES_PRIVATE);
    ASSERT_NE(tr(easy2)->private_multi, nullptr);
    telk_easy_cleanup(easy2);
    // An exact match with the count taken before easy2 existed shows that the private multi handle
    // and the easy handle were both freed completely.
    EXPECT_EQ(telk_test::outstanding(), before);
}

TEST_F(MultiHandle, SetoptRules)
{
    telk::MultiHandle* m = mh(multi);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_MAXCONNECTS, 7L), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_MAX_HOST_CONNECTIONS, 3L), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_MAX_TOTAL_CONNECTIONS, 9L), TELKM_OK);
    EXPECT_EQ(m->maxconnects, 7);
    EXPECT_EQ(m->max_host_connections, 3);
    EXPECT_EQ(m->max_total_connections, 9);

    // Values below 1 fall back to the default of 100, so 0 and -5 both store 100. From 1 upwards,
    // the samples are stored unchanged.
    struct Streams {
        long value, stored;
    } const streams[] = {{0, 100}, {-5, 100}, {1, 1}, {250, 250}};
    for (Streams const& c : streams) {
        EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_MAX_CONCURRENT_STREAMS, c.value), TELKM_OK);
        EXPECT_EQ(m->max_concurrent_streams, c.stored) << c.value;
    }

    // Multiplexing follows the bit with value 2 and nothing else: 2 and 3 contain it and turn it
    // on, while 0 and 1 do not. The rows alternate, so each call has to change the setting left by
    // the one before, apart from the first, which turns off the default.
    struct Pipe {
        long value;
        bool multiplex;
    } const pipes[] = {{0, false}, {2, true}, {1, false}, {3, true}};
    for (Pipe const& c : pipes) {
        EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_PIPELINING, c.value), TELKM_OK);
        EXPECT_EQ(m->multiplex, c.multiplex) << c.value;
    }

    int data = 0;
    auto socket_cb = [](TELK*, telk_socket_t, int, void*, void*) { return 0; };
    auto timer_cb = [](TELKM*, long, void*) { return 0; };
    auto push_cb = [](TELK*, TELK*, size_t, struct telk_pushheaders*, void*) { return 0; };
    // The unary plus converts a captureless lambda to a plain function pointer, the form that the
    // multi handle stores. Without it, the closure object itself would be the argument.
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_SOCKETFUNCTION, +socket_cb), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_SOCKETDATA, &data), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_TIMERFUNCTION, +timer_cb), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_TIMERDATA, &data), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_PUSHFUNCTION, +push_cb), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_PUSHDATA, &data), TELKM_OK);
    EXPECT_EQ(m->socket_cb, +socket_cb);
    EXPECT_EQ(m->timer_cb, +timer_cb);
    EXPECT_EQ(m->push_cb, +push_cb);
    EXPECT_EQ(m->socket_userp, &data);
    EXPECT_EQ(m->timer_userp, &data);
    EXPECT_EQ(m->push_userp, &data);

    // Old pipelining options are accepted and change nothing.
    int const ignored[] = {8, 10011, 10012, 30009, 30010};
    for (int id : ignored)
        EXPECT_EQ(telk_multi_setopt(multi, TELKMoption(id), 0L), TELKM_OK) << id;
    // Accepting the old ids must not turn into accepting ranges: 8 is ignored but 9 is unknown,
    // and 30010 is ignored but 30011 is unknown. Zero and negative ids are refused too.
    int const unknown[] = {0, 1, 9, 17, 10001, 20002, 30011, 40000, -1};
    for (int id : unknown)
        EXPECT_EQ(telk_multi_setopt(multi, TELKMoption(id), 0L), TELKM_UNKNOWN_OPTION) << id;
    // Still the 7 stored at the top of the test, so neither the ignored nor the unknown options,
    // all called with 0, reached this field.
    EXPECT_EQ(m->maxconnects, 7);
    EXPECT_EQ(telk_multi_setopt(nullptr, TELKMOPT_MAXCONNECTS, 1L), TELKM_BAD_HANDLE);
}

TEST_F(MultiHandle, InfoReadReturnsEachCompletionOnce)
{
    telk::MultiHandle* m = mh(multi);
    for (TELK* e : easy)
        ASSERT_EQ(telk_multi_add_handle(multi, e), TELKM_OK);
    // Starts at -1 so that the 0 expected below proves that the call writes the count even when it
    // returns null.
    int queued = -1;
    EXPECT_EQ(telk_multi_info_read(multi, &queued), nullptr);
    EXPECT_EQ(queued, 0);

    // Completion runs against the order of adding, easy[1] before easy[0]. The reads below must
    // follow completion order, so easy[1] comes out first.
    complete(easy[1], TELKE_COULDNT_CONNECT);
    complete(easy[0], TELKE_OK);
    EXPECT_EQ(m->num_alive, 1u);
    EXPECT_EQ(tr(easy[0])->mstate, MultiState::MsgSent);
    EXPECT_EQ(tr(easy[0])->multi_queue.list(), &m->msgsent);

    TELKMsg* msg = telk_multi_info_read(multi, &queued);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->msg, TELKMSG_DONE);
    EXPECT_EQ(msg->easy_handle, easy[1]);
    EXPECT_EQ(msg->result, TELKE_COULDNT_CONNECT);
    // The count covers messages still waiting after this read, not the one just returned: two were
    // queued, so it is 1 here and 0 after the next read.
    EXPECT_EQ(queued, 1);
    msg = telk_multi_info_read(multi, &queued);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->easy_handle, easy[0]);
    EXPECT_EQ(msg->result, TELKE_OK);
    EXPECT_EQ(queued, 0);
    queued = -1;
    EXPECT_EQ(telk_multi_info_read(multi, &queued), nullptr);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(telk_multi_info_read(nullptr, &queued), nullptr);

    // A transfer removed before its message is read never shows up.
    complete(easy[2], TELKE_OK);
    // Removal has to take the unread message out of the queue as well, since it names a handle
    // that no longer belongs here.
    ASSERT_EQ(telk_multi_remove_handle(multi, easy[2]), TELKM_OK);
    EXPECT_EQ(telk_multi_info_read(multi, &queued), nullptr);
    EXPECT_EQ(m->num_alive, 0u);
}

TEST_F(MultiHandle, InternalCompletionCallbackReplacesTheMessage)
{
    // The callback is a plain function pointer and cannot capture, so results leave it through
    // statics. They keep their values if the test is repeated in one process, hence the explicit
    // reset of seen below.
    static TELKcode seen;
    static telk::Transfer* seen_transfer;
    seen = TELKE_OK;
    telk::Transfer* t = tr(easy[0]);
    t->internal_done = [](telk::Transfer* done, TELKcode result) {
        seen_transfer = done;
        seen = result;
    };
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    complete(easy[0], TELKE_OPERATION_TIMEDOUT);
    EXPECT_EQ(seen, TELKE_OPERATION_TIMEDOUT);
    EXPECT_EQ(seen_transfer, t);
    // The transfer still ends in MsgSent as usual. What differs is that the callback receives the
    // result and nothing is queued for telk_multi_info_read.
    EXPECT_EQ(t->mstate, MultiState::MsgSent);
    EXPECT_EQ(telk_multi_info_read(multi, nullptr), nullptr);
}

TEST_F(MultiHandle, GetHandlesListsOnlyProcess)
{
    // A new multi handle already has its admin transfer, yet the list is empty, so internal
    // transfers are not shown.
    EXPECT_EQ(handles_of(multi), std::vector<TELK*>{});
    EXPECT_EQ(telk_multi_get_handles(nullptr), nullptr);
    for (TELK* e : easy)
        ASSERT_EQ(telk_multi_add_handle(multi, e), TELKM_OK);
    EXPECT_EQ(handles_of(multi), (std::vector<TELK*>{easy[0], easy[1], easy[2]}));
    // easy[1] moves to msgsent and drops out of the list although it is still added. The others
    // keep the order in which they were added.
    complete(easy[1], TELKE_OK);
    EXPECT_EQ(handles_of(multi), (std::vector<TELK*>{easy[0], easy[2]}));
    for (TELK* h : handles_of(multi))
        EXPECT_NE(tr(h), mh(multi)->admin);
}

TEST_F(MultiHandle, GetHandlesAllocationFailure)
{
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    telk_test::sweep_allocation_failures([&] {
        TELK** list = telk_multi_get_handles(multi);
        if (!list)
            return false;
        // One handle needs two slots, the pointer and the terminator. When the allocation fails,
        // the caller gets null and never a shortened list.
        EXPECT_EQ(list[0], easy[0]);
        EXPECT_EQ(list[1], nullptr);
        telk_free(list);
        return true;
    });
}

TEST_F(MultiHandle, FindTransferSearchesEveryQueue)
{
    telk::MultiHandle* m = mh(multi);
    for (TELK* e : easy)
        ASSERT_EQ(telk_multi_add_handle(multi, e), TELKM_OK);
    complete(easy[1], TELKE_OK);
    telk::Telk_multi_set_state(tr(easy[2]), MultiState::Pending);
    m->pending.append(tr(easy[2]), tr(easy[2])->multi_queue);
    // The three ids lead to three different queues: easy[0] in process, easy[1] in msgsent and
    // easy[2] in pending. A lookup that walked just one queue would miss two of them.
    for (TELK* e : easy)
        EXPECT_EQ(telk::Telk_multi_find_transfer(m, tr(e)->mid), tr(e));
    // -1 is the id a transfer has while it belongs to no multi handle, so a lookup must not match
    // it. 99 was never handed out.
    EXPECT_EQ(telk::Telk_multi_find_transfer(m, -1), nullptr);
    EXPECT_EQ(telk::Telk_multi_find_transfer(m, 99), nullptr);

    // The waiting transfer goes back to CONNECT in process once a connection may be free.
    telk::Telk_multi_process_pending(m);
    EXPECT_EQ(tr(easy[2])->mstate, MultiState::Connect);
    EXPECT_EQ(tr(easy[2])->multi_queue.list(), &m->process);
    EXPECT_EQ(m->pending.size(), 0u);
}

// The two lent buffers behave alike; each row names one.
struct BufferKind {
    char const* name;
    TELKcode (*borrow)(telk::Transfer*, char**, size_t*);
    void (*release)(telk::Transfer*, char*);
    // Pointers to members let one test body reach either size setting through set.*kind.size and
    // either buffer through m->*kind.buffer.
    uint32_t telk::UserSettings::*size;
    telk::XferBuffer telk::MultiHandle::*buffer;
};
// TransferBufferMessages picks these rows by index to pair them with their messages, so their
// order matters.
BufferKind const kBufferKinds[] = {
    {"xfer_buf", telk::Telk_multi_xfer_buf_borrow, telk::Telk_multi_xfer_buf_release,
     &telk::UserSettings::buffer_size, &telk::MultiHandle::xfer_buf},
    {"xfer_ulbuf", telk::Telk_multi_xfer_ulbuf_borrow, telk::Telk_multi_xfer_ulbuf_release,
     &telk::UserSettings::upload_buffer_size, &telk::MultiHandle::xfer_ulbuf},
};

TEST_F(MultiHandle, TransferBuffersAreLentOnce)
{
    telk::MultiHandle* m = mh(multi);
    telk::Transfer* t = tr(easy[0]);
    telk::Transfer* u = tr(easy[1]);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    for (BufferKind const& kind : kBufferKinds) {
        SCOPED_TRACE(kind.name);
        t->set.*kind.size = 1000;
        u->set.*kind.size = 1000;
        char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(kind.borrow(t, &buf, &len), TELKE_OK);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(len, 1000u);
        buf[999] = 'x'; // the whole size is usable (ASan checks)

        char* second = nullptr;
        size_t second_len = 0;
        // The multi handle has one block of each kind, shared by its transfers. While t holds it,
        // u is told to try again and gets a null pointer.
        EXPECT_EQ(kind.borrow(u, &second, &second_len), TELKE_AGAIN);
        EXPECT_EQ(second, nullptr);
        kind.release(t, buf);

        // Released, the same block is lent again; a larger size replaces it.
        ASSERT_EQ(kind.borrow(u, &second, &second_len), TELKE_OK);
        EXPECT_EQ(second, buf);
        kind.release(u, second);
        // The need grows from 1000 to 4000, more than the kept block holds, so this borrow has to
        // replace it. The recorded size must follow, because later borrows are compared with it.
        u->set.*kind.size = 4000;
        ASSERT_EQ(kind.borrow(u, &second, &second_len), TELKE_OK);
        EXPECT_EQ(second_len, 4000u);
        EXPECT_EQ((m->*kind.buffer).size, 4000u);
        second[3999] = 'x';
        kind.release(u, second);
        // A smaller need keeps the larger block but lends only what was asked.
        ASSERT_EQ(kind.borrow(t, &buf, &len), TELKE_OK);
        EXPECT_EQ(buf, second);
        EXPECT_EQ(len, 1000u);
        kind.release(t, buf);

        t->set.*kind.size = 0;
        // buf still holds the address from the previous borrow, so the null check below proves
        // that a failed borrow clears the caller's pointer.
        EXPECT_EQ(kind.borrow(t, &buf, &len), TELKE_FAILED_INIT);
        EXPECT_EQ(buf, nullptr);
        t->set.*kind.size = 1000;
        EXPECT_EQ(kind.borrow(tr(easy[2]), &buf, &len), TELKE_FAILED_INIT) << "no multi handle";
    }

    // Once no transfer is alive the buffers are given back.
    int64_t live = telk_test::outstanding();
    // Taking num_alive from 2 to 1 must keep the buffers, as the other transfer may still need
    // them. The second completion brings it to 0 and frees both blocks.
    complete(easy[0], TELKE_OK);
    EXPECT_NE(m->xfer_buf.data, nullptr) << "another transfer is still alive";
    complete(easy[1], TELKE_OK);
    EXPECT_EQ(m->xfer_buf.data, nullptr);
    EXPECT_EQ(m->xfer_ulbuf.data, nullptr);
    EXPECT_LT(telk_test::outstanding(), live);
}

TEST_F(MultiHandle, TransferBufferAllocationFailure)
{
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    telk::Transfer* t = tr(easy[0]);
    telk::MultiHandle* m = mh(multi);
    for (BufferKind const& kind : kBufferKinds) {
        SCOPED_TRACE(kind.name);
        t->set.*kind.size = 2048;
        telk_test::sweep_allocation_failures([&] {
            char* buf = nullptr;
            size_t len = 0;
            TELKcode rc = kind.borrow(t, &buf, &len);
            if (rc != TELKE_OK) {
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
                EXPECT_EQ(buf, nullptr);
                EXPECT_EQ((m->*kind.buffer).data, nullptr);
                // A failed borrow lends nothing: the next one is not refused as "already borrowed".
                return false;
            }
            kind.release(t, buf);
            telk::XferBuffer& b = m->*kind.buffer;
            // Drops the kept block so that the next borrow has to allocate. Pointer and size are
            // reset together: a size of 2048 beside a null pointer would claim room that does not
            // exist.
            telk::tfree_and_null(b.data);
            b.size = 0;
            return true;
        });
    }
}

// The first error of a transfer as kept in its error buffer; the buffer is then armed for the next one.
struct ErrorCapture {
    // Hands the address of text to the library, so the object must stay where it is while in use.
    // A copy would hold its own array, while messages kept arriving in the original.
    explicit ErrorCapture(TELK* easy) : t(tr(easy))
    {
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, text), TELKE_OK);
    }
    std::string take()
    {
        std::string out = text;
        text[0] = '\0';
        // Emptying the text is not enough. This flag marks the buffer as already holding an error,
        // and it must be cleared before a later error can be stored.
        t->state.errorbuf = false;
        return out;
    }
    telk::Transfer* t;
    char text[TELK_ERROR_SIZE] = "";
};

TEST_F(MultiHandle, TransferBufferMessages)
{
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[1]), TELKM_OK);
    ErrorCapture first(easy[0]);
    ErrorCapture second(easy[1]);
    ErrorCapture lone(easy[2]);
    struct Row {
        BufferKind const& kind;
        char const* zero;
        char const* borrowed;
    } const rows[] = {
        {kBufferKinds[0], "transfer buffer size is 0", "attempt to borrow xfer_buf when already borrowed"},
        {kBufferKinds[1], "transfer upload buffer size is 0",
         "attempt to borrow xfer_ulbuf when already borrowed"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.kind.name);
        char* buf = nullptr;
        size_t len = 0;
        tr(easy[0])->set.*row.kind.size = 0;
        EXPECT_EQ(row.kind.borrow(tr(easy[0]), &buf, &len), TELKE_FAILED_INIT);
        // take() also re-arms the buffer, which matters here because easy[0] has to report a
        // second error, the failed allocation, later in the same round.
        EXPECT_EQ(first.take(), row.zero);
        EXPECT_EQ(row.kind.borrow(tr(easy[2]), &buf, &len), TELKE_FAILED_INIT);
        EXPECT_EQ(lone.take(), "transfer has no multi handle");

        tr(easy[0])->set.*row.kind.size = 512;
        ASSERT_EQ(row.kind.borrow(tr(easy[0]), &buf, &len), TELKE_OK);
        char* other = nullptr;
        EXPECT_EQ(row.kind.borrow(tr(easy[1]), &other, &len), TELKE_AGAIN);
        // The message goes to the transfer whose borrow was refused, easy[1], and not to easy[0],
        // which holds the block.
        EXPECT_EQ(second.take(), row.borrowed);
        row.kind.release(tr(easy[0]), buf);

        telk::MultiHandle* m = mh(multi);
        telk::XferBuffer& b = m->*row.kind.buffer;
        // Without this the kept 512-byte block would be lent again, no allocation would take place
        // and the injected failure would have nothing to hit.
        telk::tfree_and_null(b.data);
        b.size = 0;
        telk_test::fail_allocation(0);
        EXPECT_EQ(row.kind.borrow(tr(easy[0]), &buf, &len), TELKE_OUT_OF_MEMORY);
        // The hook is reset right after the borrow, so the injected failure is limited to that
        // call.
        telk_test::fail_allocation(-1);
        EXPECT_EQ(first.take(), std::string("could not allocate ") + row.kind.name + " of 512 bytes");
    }
}

// A debug callback runs marked as inside a callback of the transfer's multi handle: the handle may not
// be removed from under the code that called it.
TEST_F(MultiHandle, DebugCallbackCannotRemoveItsTransfer)
{
    // Carries the multi handle into the callback and the outcome back through the user pointer.
    // remove starts as TELKM_OK, so the refusal seen later can come only from a call made inside
    // the callback.
    struct Seen {
        TELKM* multi;
        TELKMcode remove = TELKM_OK;
        int calls = 0;
    } seen{multi};
    telk_debug_callback debug = [](TELK* handle, telk_infotype, char*, size_t, void* user) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->remove = telk_multi_remove_handle(s->multi, handle);
        return 0;
    };
    ASSERT_EQ(telk_easy_setopt(easy[0], TELKOPT_VERBOSE, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy[0], TELKOPT_DEBUGFUNCTION, debug), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy[0], TELKOPT_DEBUGDATA, &seen), TELKE_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy[0]), TELKM_OK);
    char* buf = nullptr;
    size_t len = 0;
    // A size of 0 makes the borrow fail with an error message. With VERBOSE on, that message
    // reaches the debug callback, which gives a callback without any network traffic.
    tr(easy[0])->set.buffer_size = 0;
    EXPECT_EQ(telk::Telk_multi_xfer_buf_borrow(tr(easy[0]), &buf, &len), TELKE_FAILED_INIT);
    // The number of debug calls is not fixed, but at least one is required; otherwise the checks
    // that follow would be looking at untouched defaults.
    ASSERT_GE(seen.calls, 1);
    EXPECT_EQ(seen.remove, TELKM_RECURSIVE_API_CALL);
    EXPECT_FALSE(mh(multi)->in_callback) << "the mark outlived the callback";
    EXPECT_EQ(tr(easy[0])->multi, mh(multi));
}

TEST(MultiState, NumbersAndNames)
{
    // Samples spread over the enumeration pin its numbering: inserting or moving a state shifts
    // the values after it and fails here.
    EXPECT_EQ(int(MultiState::Connect), 3);
    EXPECT_EQ(int(MultiState::Do), 9);
    EXPECT_EQ(int(MultiState::Performing), 13);
    EXPECT_EQ(int(MultiState::MsgSent), 17);
    // The names cannot be derived from the enumerators by one rule: DoingMore becomes DOING_MORE,
    // but ProtoConnecting becomes PROTOCONNECTING without an underscore.
    EXPECT_STREQ(telk::Telk_multi_state_name(MultiState::Init), "INIT");
    EXPECT_STREQ(telk::Telk_multi_state_name(MultiState::DoingMore), "DOING_MORE");
    EXPECT_STREQ(telk::Telk_multi_state_name(MultiState::ProtoConnecting), "PROTOCONNECTING");
    EXPECT_STREQ(telk::Telk_multi_state_name(MultiState::MsgSent), "MSGSENT");
}

} // namespace

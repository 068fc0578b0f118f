// The blocking perform, pause and the TLS session calls of the easy interface.
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/timers.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

namespace {

// Drives the blocking calls on real handles, using URL schemes that are expected to end as
// unsupported. Except for the allocation sweep, each test owns an Easy, which creates a handle,
// directs its error text into errbuf and cleans the handle up on leaving scope. t() opens the
// transfer record behind the handle, so a test can check or set state that the public calls do not
// show. Tests that add the handle to a multi handle take it out again before that multi handle is
// cleaned up.
struct Easy {
    TELK* handle = telk_easy_init();
    // The handle keeps a pointer to this array. The destructor body runs before members are
    // destroyed, so the array is still there during clean-up.
    char errbuf[TELK_ERROR_SIZE] = {};
    Easy() { telk_easy_setopt(handle, TELKOPT_ERRORBUFFER, errbuf); }
    ~Easy() { telk_easy_cleanup(handle); }
    telk::Transfer* t() const { return telk::Telk_transfer_of(handle); }
};

TEST(EasyPerform, HttpEndsAsUnsupportedUntilItsTransfersExist)
{
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "http://example.invalid/"), TELKE_OK);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(e.errbuf, "Protocol \"http\" not supported");
    EXPECT_EQ(e.t()->multi, nullptr) << "the handle leaves its private multi handle";
    EXPECT_NE(e.t()->private_multi, nullptr) << "and keeps it for the next perform";
}

TEST(EasyPerform, ReusesItsPrivateMultiHandle)
{
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "nosuch://host/"), TELKE_OK);
    // Set before the first perform, so that the limit can be seen in the private multi handle
    // below.
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_MAXCONNECTS, 3L), TELKE_OK);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    // Kept to compare addresses after the second perform: the same pointer means the multi handle
    // was reused, not rebuilt.
    telk::MultiHandle* first = e.t()->private_multi;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->maxconnects, 3);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(e.t()->private_multi, first);
    EXPECT_STREQ(e.errbuf, "Protocol \"nosuch\" not supported") << "each perform reports its own first error";
}

TEST(EasyPerform, MissingUrlAndBadHandles)
{
    Easy e;
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_URL_MALFORMAT);
    EXPECT_STREQ(e.errbuf, "No URL set");
    EXPECT_EQ(telk_easy_perform(nullptr), TELKE_BAD_FUNCTION_ARGUMENT);
}

TEST(EasyPerform, RefusedWhileInAMultiHandle)
{
    Easy e;
    TELKM* multi = telk_multi_init();
    ASSERT_EQ(telk_multi_add_handle(multi, e.handle), TELKM_OK);
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_FAILED_INIT);
    EXPECT_STREQ(e.errbuf, "easy handle already used in multi handle");
    EXPECT_EQ(telk_multi_remove_handle(multi, e.handle), TELKM_OK);
    telk_multi_cleanup(multi);
}

TEST(EasyPerform, RefusedFromInsideItsOwnCallback)
{
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "nosuch://host/"), TELKE_OK);
    // The first perform leaves the private multi handle behind; without it the next line would
    // have no record to mark.
    ASSERT_EQ(telk_easy_perform(e.handle), TELKE_UNSUPPORTED_PROTOCOL);
    e.t()->private_multi->in_callback = true;
    EXPECT_EQ(telk_easy_perform(e.handle), TELKE_RECURSIVE_API_CALL);
    // Cleared so that the clean-up in ~Easy does not run with the handle still marked as inside a
    // callback.
    e.t()->private_multi->in_callback = false;
}

TEST(EasyPerform, SurvivesEveryAllocationFailure)
{
    // The callback returns true just when perform gets as far as the unsupported-protocol result.
    // A failure in init, setopt or perform gives false, and a handle that was created is cleaned
    // up on either path.
    telk_test::sweep_allocation_failures([] {
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        TELKcode rc = telk_easy_setopt(h, TELKOPT_URL, "http://example.invalid/");
        if (rc == TELKE_OK) {
            rc = telk_easy_perform(h);
            EXPECT_TRUE(rc == TELKE_OUT_OF_MEMORY || rc == TELKE_UNSUPPORTED_PROTOCOL) << rc;
        }
        telk_easy_cleanup(h);
        return rc == TELKE_UNSUPPORTED_PROTOCOL;
    });
}

TEST(EasyPause, NeedsAConnection)
{
    Easy e;
    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_ALL), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_easy_pause(nullptr, TELKPAUSE_CONT), TELKE_BAD_FUNCTION_ARGUMENT);
}

TEST(EasyPause, SetsThePauseBitsAndSchedulesOnlyWhatMayRun)
{
    Easy e;
    TELKM* multi = telk_multi_init();
    ASSERT_EQ(telk_multi_add_handle(multi, e.handle), TELKM_OK);
    // An empty connection on the stack is enough to get past the check that pause makes for one.
    telk::Connection conn{};
    e.t()->conn = &conn;
    // Clears timers left from adding the handle, so that a run-now timer seen below can come only
    // from a pause call.
    telk::Telk_expire_clear(e.t());

    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_ALL), TELKE_OK);
    EXPECT_EQ(e.t()->req.keepon & (telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_PAUSE),
              telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_PAUSE);
    EXPECT_FALSE(telk::Telk_expire_armed(e.t(), telk::TIMEOUT_RUN_NOW)) << "pausing both does not schedule";
    EXPECT_EQ(e.t()->select_bits, 0u);

    // The argument is the whole new state, not an addition: after ALL, passing SEND drops the
    // receive pause and keeps the send pause. Receiving may run again, so the run-now timer is
    // armed and only the readable bit is set.
    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_SEND), TELKE_OK);
    EXPECT_EQ(e.t()->req.keepon & (telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_PAUSE), telk::KEEP_SEND_PAUSE);
    EXPECT_TRUE(telk::Telk_expire_armed(e.t(), telk::TIMEOUT_RUN_NOW));
    EXPECT_EQ(e.t()->select_bits, telk::SELECT_READABLE);

    // A pause made from inside a callback leaves the multi handle marked as inside one.
    telk::Telk_multi_of(multi)->in_callback = true;
    EXPECT_EQ(telk_easy_pause(e.handle, TELKPAUSE_CONT), TELKE_OK);
    EXPECT_TRUE(telk::Telk_multi_of(multi)->in_callback);
    EXPECT_EQ(e.t()->select_bits, telk::SELECT_READABLE | telk::SELECT_WRITABLE);
    telk::Telk_multi_of(multi)->in_callback = false;

    // conn is destroyed before e, so the pointer must be gone before the handle is removed and
    // cleaned up.
    e.t()->conn = nullptr;
    EXPECT_EQ(telk_multi_remove_handle(multi, e.handle), TELKM_OK);
    telk_multi_cleanup(multi);
}

TEST(EasySessions, ImportAndExportAreNotBuiltIn)
{
    Easy e;
    EXPECT_EQ(telk_easy_ssls_import(e.handle, nullptr, nullptr, 0, nullptr, 0), TELKE_NOT_BUILT_IN);
    EXPECT_EQ(telk_easy_ssls_export(e.handle, nullptr, nullptr), TELKE_NOT_BUILT_IN);
}

} // namespace

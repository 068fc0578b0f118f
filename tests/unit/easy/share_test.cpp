// The share handle: its option codes, attaching easy handles, the lock callbacks, the shared DNS cache
// and the clean-up rules.
#include "easy/share.h"
#include "easy/transfer.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <telk/telk.h>
#include <utility>
#include <vector>

namespace {

// Checks how a share handle guards what several easy handles use in common. The ShareTest fixture
// creates the share and installs on_lock and on_unlock, which append the id and the calling handle
// to a LockLog reached through the user pointer. Tests then attach easy handles, call the internal
// lock functions and read the share's record for its count of attached handles, its shared ids and
// its DNS cache. Easy handles must be off the share before TearDown, which expects the share's
// clean-up to succeed.
struct LockLog {
    std::vector<std::pair<telk_lock_data, TELK*>> locks;
    std::vector<std::pair<telk_lock_data, TELK*>> unlocks;
    // Locks minus unlocks: it returns to 0 only if each lock call was matched by an unlock.
    int held = 0;
};

// Only records the call and takes no real mutex, which is enough because the tests run on one
// thread.
void on_lock(TELK* h, telk_lock_data id, telk_lock_access, void* userp)
{
    auto* log = static_cast<LockLog*>(userp);
    log->locks.emplace_back(id, h);
    ++log->held;
}
void on_unlock(TELK* h, telk_lock_data id, void* userp)
{
    auto* log = static_cast<LockLog*>(userp);
    log->unlocks.emplace_back(id, h);
    --log->held;
}

class ShareTest : public ::testing::Test {
protected:
    // The callbacks go in while no easy handle is attached, since the share refuses option changes
    // after that. A failed ASSERT here skips the test body but not TearDown, which is why TearDown
    // checks sh for null.
    void SetUp() override
    {
        sh = telk_share_init();
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_LOCKFUNC, on_lock), TELKSHE_OK);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_UNLOCKFUNC, on_unlock), TELKSHE_OK);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_USERDATA, &log), TELKSHE_OK);
    }
    void TearDown() override
    {
        if (sh) {
            EXPECT_EQ(telk_share_cleanup(sh), TELKSHE_OK);
        }
        // Checked after the share's clean-up, so the lock taken by the clean-up itself must be
        // balanced too.
        EXPECT_EQ(log.held, 0);
    }
    telk::ShareHandle* record() const { return telk::Telk_share_of(sh); }

    TELKSH* sh = nullptr;
    LockLog log;
};

TEST_F(ShareTest, OptionCodes)
{
    // Ids outside the data ids are refused, whether as the enumeration or as a long.
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, 0L), TELKSHE_BAD_OPTION);
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, 8L), TELKSHE_BAD_OPTION);
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_SHARE), TELKSHE_BAD_OPTION);
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_UNSHARE, 8L), TELKSHE_BAD_OPTION);
    EXPECT_EQ(telk_share_setopt(sh, TELKSHoption(6), 0L), TELKSHE_BAD_OPTION);
    EXPECT_EQ(telk_share_setopt(sh, TELKSHoption(0), 0L), TELKSHE_BAD_OPTION);
    // A null share is reported as an invalid handle, even though the id 5 itself is valid.
    EXPECT_EQ(telk_share_setopt(nullptr, TELKSHOPT_SHARE, 5L), TELKSHE_INVALID);
    EXPECT_EQ(telk_share_cleanup(nullptr), TELKSHE_INVALID);

    for (telk_lock_data id : {TELK_LOCK_DATA_COOKIE, TELK_LOCK_DATA_DNS, TELK_LOCK_DATA_SSL_SESSION,
                              TELK_LOCK_DATA_CONNECT, TELK_LOCK_DATA_PSL, TELK_LOCK_DATA_HSTS}) {
        SCOPED_TRACE(int(id));
        EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, id), TELKSHE_OK);
        EXPECT_TRUE(telk::Telk_share_has(record(), id));
    }
    // The loop has shared the connection id by now, so the connection pool inside the record must
    // be ready for use.
    EXPECT_TRUE(record()->cpool.initialised);
    // Unsharing the public suffix list is refused, yet it is no longer shared.
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_UNSHARE, TELK_LOCK_DATA_PSL), TELKSHE_BAD_OPTION);
    EXPECT_FALSE(telk::Telk_share_has(record(), TELK_LOCK_DATA_PSL));
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_UNSHARE, TELK_LOCK_DATA_CONNECT), TELKSHE_OK);
    EXPECT_FALSE(telk::Telk_share_has(record(), TELK_LOCK_DATA_CONNECT));
    // The share-level id stays set while data ids come and go, because attaching and clean-up lock
    // under it.
    EXPECT_TRUE(telk::Telk_share_has(record(), TELK_LOCK_DATA_SHARE));
    // Changing options on a share with no handles attached calls no lock callback.
    EXPECT_TRUE(log.locks.empty());
}

TEST_F(ShareTest, AttachedHandlesKeepTheShareAsItIs)
{
    // Must come before the handles attach, because sharing a further id is refused from then on.
    ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_DNS), TELKSHE_OK);
    TELK* a = telk_easy_init();
    TELK* b = telk_easy_init();
    ASSERT_EQ(telk_easy_setopt(a, TELKOPT_SHARE, sh), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(b, TELKOPT_SHARE, sh), TELKE_OK);
    // dirty counts attached easy handles: 2 here, 1 after a leaves and 0 after b is reset.
    EXPECT_EQ(record()->dirty, 2u);
    // Attaching happens under the share-level lock, naming the easy handle.
    ASSERT_EQ(log.locks.size(), 2u);
    EXPECT_EQ(log.locks[0], std::make_pair(TELK_LOCK_DATA_SHARE, a));
    EXPECT_EQ(log.unlocks.size(), 2u);

    // Both look names up in the share's cache, under the DNS lock.
    telk::Transfer* ta = telk::Telk_transfer_of(a);
    EXPECT_EQ(ta->dns.hostcache, &record()->dnscache);
    EXPECT_EQ(ta->dns.hostcache_kind, telk::DnsCacheKind::Share);
    EXPECT_EQ(telk::Telk_share_lock(ta, TELK_LOCK_DATA_DNS, TELK_LOCK_ACCESS_SINGLE), TELKSHE_OK);
    // The two attach entries come first in the log, so the DNS lock is its last entry.
    EXPECT_EQ(log.locks.back(), std::make_pair(TELK_LOCK_DATA_DNS, a));
    EXPECT_EQ(telk::Telk_share_unlock(ta, TELK_LOCK_DATA_DNS), TELKSHE_OK);
    // Ids not shared call nothing; a transfer without a share gets 3.
    size_t before = log.locks.size();
    // Cookies are not shared here, so the call succeeds without reaching on_lock, and no unlock
    // has to follow.
    EXPECT_EQ(telk::Telk_share_lock(ta, TELK_LOCK_DATA_COOKIE, TELK_LOCK_ACCESS_SINGLE), TELKSHE_OK);
    EXPECT_EQ(log.locks.size(), before);
    TELK* loner = telk_easy_init();
    EXPECT_EQ(
        telk::Telk_share_lock(telk::Telk_transfer_of(loner), TELK_LOCK_DATA_DNS, TELK_LOCK_ACCESS_SINGLE),
        TELKSHE_INVALID);
    telk_easy_cleanup(loner);

    // While handles are attached nothing changes.
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_CONNECT), TELKSHE_IN_USE);
    // Swapping a callback between a lock and its unlock would break their pairing, so this is
    // refused as well.
    EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_LOCKFUNC, nullptr), TELKSHE_IN_USE);
    EXPECT_FALSE(telk::Telk_share_has(record(), TELK_LOCK_DATA_CONNECT));
    // Emptied so that the entries made by the refused clean-up stand at index 0.
    log.locks.clear();
    log.unlocks.clear();
    // Even a refused clean-up takes the share-level lock and releases it again. No easy handle is
    // involved, so the callback gets null, and the share stays usable for the steps below.
    EXPECT_EQ(telk_share_cleanup(sh), TELKSHE_IN_USE);
    ASSERT_EQ(log.locks.size(), 1u);
    ASSERT_EQ(log.unlocks.size(), 1u);
    EXPECT_EQ(log.locks[0], std::make_pair(TELK_LOCK_DATA_SHARE, static_cast<TELK*>(nullptr)));

    // Leaving: by setting another value, and by clean-up; a value without the stamp attaches nothing.
    int not_a_share = 0;
    // The option reports success although nothing is attached; the old share is still left, which
    // brings the count from 2 to 1.
    ASSERT_EQ(telk_easy_setopt(a, TELKOPT_SHARE, &not_a_share), TELKE_OK);
    EXPECT_EQ(ta->share, nullptr);
    EXPECT_EQ(ta->dns.hostcache, nullptr);
    EXPECT_EQ(record()->dirty, 1u);
    telk_easy_reset(b); // the share is a setting like any other: a reset leaves it
    EXPECT_EQ(record()->dirty, 0u);
    EXPECT_EQ(telk::Telk_transfer_of(b)->share, nullptr);
    // The reset has already detached b, so its clean-up must not lower the count a second time.
    telk_easy_cleanup(b);
    EXPECT_EQ(record()->dirty, 0u);
    telk_easy_cleanup(a);
}

TEST_F(ShareTest, TransferInAMultiHandleFallsBackToItsCache)
{
    ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_DNS), TELKSHE_OK);
    TELKM* m = telk_multi_init();
    TELK* a = telk_easy_init();
    ASSERT_EQ(telk_easy_setopt(a, TELKOPT_SHARE, sh), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(a, TELKOPT_URL, "http://127.0.0.1:1/"), TELKE_OK);
    // Added after the share is attached: the share's DNS cache must stay in place and not give way
    // to the multi handle's own.
    ASSERT_EQ(telk_multi_add_handle(m, a), TELKM_OK);
    telk::Transfer* ta = telk::Telk_transfer_of(a);
    EXPECT_EQ(ta->dns.hostcache, &record()->dnscache);
    // Detaching inside a multi handle switches to that handle's cache, whereas a handle outside
    // one is left with a null cache pointer.
    ASSERT_EQ(telk_easy_setopt(a, TELKOPT_SHARE, nullptr), TELKE_OK);
    EXPECT_EQ(ta->dns.hostcache_kind, telk::DnsCacheKind::Multi);
    EXPECT_NE(ta->dns.hostcache, nullptr);
    EXPECT_EQ(telk_multi_remove_handle(m, a), TELKM_OK);
    telk_easy_cleanup(a);
    EXPECT_EQ(telk_multi_cleanup(m), TELKM_OK);
}

TEST(ShareAlloc, InitAndSharingSurviveAllocationFailures)
{
    telk_test::sweep_allocation_failures([] {
        TELKSH* sh = telk_share_init();
        if (!sh)
            return false;
        // Expected to succeed in each run that gets a share, so init is the only step here that
        // may fail.
        EXPECT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_CONNECT), TELKSHE_OK);
        EXPECT_EQ(telk_share_cleanup(sh), TELKSHE_OK);
        return true;
    });
}

} // namespace

// Easy handle life cycle under the counting allocation hooks.
#include "easy/transfer.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

// Checks that an easy handle starts with its ids at -1, that a duplicate stays usable after its
// source is gone, that a reset gives back memory held for collected headers, and that failed
// allocations surface as a null handle. The tests drive the public telk_easy_* calls and use
// Telk_transfer_of to look at the Transfer behind a handle.
TEST(EasyHandle, InitSetsIdsAndStamp)
{
    TELK* easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, -1);
    EXPECT_EQ(t->mid, -1);
    EXPECT_EQ(t->last_connection_id, -1);
    long last_socket = 0;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_LASTSOCKET, &last_socket), TELKE_OK);
    EXPECT_EQ(last_socket, -1);
    EXPECT_TRUE(t->state.hide_progress);
    EXPECT_EQ(t->header_buf.limit(), telk::MAX_HEADER_BUFFER);
    telk_easy_cleanup(easy);
}

TEST(EasyHandle, DuplicateIsIndependent)
{
    TELK* easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    TELK* copy = telk_easy_duphandle(easy);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, easy);
    telk_easy_cleanup(easy);
    // The copy outlives its source.
    telk::Transfer* t = telk::Telk_transfer_of(copy);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, -1);
    telk_easy_reset(copy);
    EXPECT_NE(telk::Telk_transfer_of(copy), nullptr);
    telk_easy_cleanup(copy);
}

TEST(EasyHandle, ResetReleasesCollectedHeaders)
{
    TELK* easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    ASSERT_EQ(t->header_buf.add_string("HTTP/1.1 200 OK\r\n"), TELKE_OK);
    // Counted while the header line is still held: a length of 0 alone would also fit a buffer
    // that was emptied but kept its memory.
    int64_t live = telk_test::outstanding();
    telk_easy_reset(easy);
    EXPECT_EQ(t->header_buf.length(), 0u);
    EXPECT_LT(telk_test::outstanding(), live);
    telk_easy_cleanup(easy);
}

TEST(EasyHandle, AllocationFailureSweep)
{
    uint64_t used = telk_test::sweep_allocation_failures([] {
        TELK* easy = telk_easy_init();
        if (!easy)
            return false;
        telk_easy_cleanup(easy);
        return true;
    });
    EXPECT_GT(used, 0u);

    // Made outside the sweep, so that only the duplicate's own allocations are made to fail.
    TELK* source = telk_easy_init();
    ASSERT_NE(source, nullptr);
    telk_test::sweep_allocation_failures([source] {
        TELK* copy = telk_easy_duphandle(source);
        if (!copy)
            return false;
        telk_easy_cleanup(copy);
        return true;
    });
    telk_easy_cleanup(source);
}

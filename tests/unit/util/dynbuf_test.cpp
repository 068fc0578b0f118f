// DynBuf: growth rule, hard limit, tail/set_length and the empty-on-failure guarantee.
#include "support/alloc_hooks.h"
#include "util/alloc.h"
#include "util/dynbuf.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

void expect_empty_unallocated(telk::DynBuf const& b)
{
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.allocated(), 0u);
    EXPECT_STREQ(b.c_str(), "");
}

} // namespace

TEST(DynBuf, LimitCountsTheTerminatingNul)
{
    telk::DynBuf b(10);
    ASSERT_EQ(b.add("123456789", 9), TELKE_OK);
    EXPECT_EQ(b.allocated(), 10u); // a limit below 32 allocates exactly the limit
    EXPECT_STREQ(b.c_str(), "123456789");
    EXPECT_EQ(b.add("x", 1), TELKE_TOO_LARGE);
    expect_empty_unallocated(b);
    // The buffer is usable again after the failure.
    ASSERT_EQ(b.add_string("ok"), TELKE_OK);
    EXPECT_STREQ(b.c_str(), "ok");
}

TEST(DynBuf, TooLargeNeverWrapsAround)
{
    telk::DynBuf b(100);
    ASSERT_EQ(b.add("abc", 3), TELKE_OK);
    // length + n + 1 overflows size_t: must still be "too large", not a tiny allocation.
    EXPECT_EQ(b.add("abc", SIZE_MAX - 1), TELKE_TOO_LARGE);
    expect_empty_unallocated(b);
    telk::DynBuf zero(0);
    EXPECT_EQ(zero.add("", 0), TELKE_TOO_LARGE);
}

TEST(DynBuf, GrowthRule)
{
    struct Case {
        size_t limit;
        size_t first, second;  // bytes appended
        size_t alloc1, alloc2; // allocation after each append
    } const cases[] = {
        {1000, 5, 40, 32, 64},   // minimum first allocation, then doubling
        {1000, 31, 0, 32, 32},   // exactly 32 needed
        {1000, 32, 1, 33, 66},   // first allocation is what is needed above 32
        {1000, 5, 200, 32, 256}, // several doublings
        {100, 5, 60, 32, 100},   // doubling is capped at the limit
        {100, 99, 0, 100, 100},  // limit - 1 bytes fit
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " adds " << c.first << "+" << c.second);
        std::string a(c.first, 'a'), z(c.second, 'z');
        telk::DynBuf b(c.limit);
        ASSERT_EQ(b.add(a.data(), a.size()), TELKE_OK);
        EXPECT_EQ(b.allocated(), c.alloc1);
        ASSERT_EQ(b.add(z.data(), z.size()), TELKE_OK);
        EXPECT_EQ(b.allocated(), c.alloc2);
        EXPECT_EQ(std::string(b.data(), b.length()), a + z);
        EXPECT_EQ(b.data()[b.length()], '\0');
    }
}

TEST(DynBuf, TailAndSetLength)
{
    telk::DynBuf b(100);
    ASSERT_EQ(b.add_string("hello world"), TELKE_OK);
    EXPECT_EQ(b.tail(12), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(b.tail(11), TELKE_OK);
    EXPECT_STREQ(b.c_str(), "hello world");
    EXPECT_EQ(b.tail(5), TELKE_OK);
    EXPECT_STREQ(b.c_str(), "world");
    EXPECT_EQ(b.length(), 5u);

    EXPECT_EQ(b.set_length(6), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_STREQ(b.c_str(), "world");
    EXPECT_EQ(b.set_length(2), TELKE_OK);
    EXPECT_STREQ(b.c_str(), "wo");
    EXPECT_EQ(b.length(), 2u);

    char const* storage = b.data();
    EXPECT_EQ(b.tail(0), TELKE_OK);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.data(), storage); // storage is kept
    EXPECT_EQ(b.allocated(), 32u);
    EXPECT_STREQ(b.c_str(), "");

    // On a buffer that never allocated.
    telk::DynBuf none(100);
    EXPECT_EQ(none.set_length(0), TELKE_OK);
    EXPECT_EQ(none.tail(0), TELKE_OK);
    EXPECT_EQ(none.tail(1), TELKE_BAD_FUNCTION_ARGUMENT);
    expect_empty_unallocated(none);
}

TEST(DynBuf, ResetKeepsStorageTakeHandsItOver)
{
    telk::DynBuf b(100);
    ASSERT_EQ(b.add_string("abc"), TELKE_OK);
    b.reset();
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.allocated(), 32u);
    EXPECT_STREQ(b.c_str(), "");
    ASSERT_EQ(b.add_string("xyz"), TELKE_OK);

    size_t len = 0;
    char* taken = b.take(&len);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(taken, "xyz");
    expect_empty_unallocated(b);
    telk::tfree(taken);

    EXPECT_EQ(b.take(&len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(DynBuf, AllocationFailureEmptiesTheBuffer)
{
    std::string big(100, 'b');
    // 32, then 128, 256 and 512 bytes: one allocation and three reallocations.
    uint64_t allocs = telk_test::sweep_allocation_failures([&] {
        telk::DynBuf b(1000);
        for (char const* piece : {"hello", big.c_str(), big.c_str(), big.c_str()}) {
            TELKcode rc = b.add_string(piece);
            if (rc != TELKE_OK) {
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
                expect_empty_unallocated(b);
                return false;
            }
        }
        EXPECT_EQ(b.length(), 305u);
        return true;
    });
    EXPECT_EQ(allocs, 4u);
}

// BufRef: release is called exactly once, with the right pointer, and copy failures change nothing.
#include "support/alloc_hooks.h"
#include "util/bufref.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

void* released[8];
int release_calls = 0;

void record_release(void* p)
{
    released[release_calls++ % 8] = p;
}

class BufRefTest : public testing::Test {
protected:
    void SetUp() override { release_calls = 0; }
};

} // namespace

TEST_F(BufRefTest, SetAndFreeReleaseOnce)
{
    static char first[] = "first";
    static char second[] = "second";
    {
        telk::BufRef ref;
        EXPECT_EQ(ref.pointer(), nullptr);
        EXPECT_EQ(ref.length(), 0u);

        ref.set(first, 5, record_release);
        EXPECT_EQ(ref.pointer(), reinterpret_cast<unsigned char*>(first));
        EXPECT_EQ(ref.length(), 5u);
        EXPECT_EQ(release_calls, 0);

        // Replacing releases the previous pointer with its own release function.
        ref.set(second, 6, nullptr);
        ASSERT_EQ(release_calls, 1);
        EXPECT_EQ(released[0], first);

        // No release function: nothing is called.
        ref.free();
        EXPECT_EQ(release_calls, 1);
        EXPECT_EQ(ref.pointer(), nullptr);
        EXPECT_EQ(ref.length(), 0u);

        ref.set(second, 6, record_release);
        ref.free();
        ASSERT_EQ(release_calls, 2);
        EXPECT_EQ(released[1], second);
        ref.free(); // already cleared: no second call
        EXPECT_EQ(release_calls, 2);

        ref.set(first, 5, record_release);
        ref.init(); // forgets without releasing
        EXPECT_EQ(release_calls, 2);
        ref.set(first, 5, record_release);
    } // the destructor releases the last one
    ASSERT_EQ(release_calls, 3);
    EXPECT_EQ(released[2], first);
}

TEST_F(BufRefTest, CopyIsTerminatedAndReleasesThePrevious)
{
    static char outside[] = "outside";
    telk::BufRef ref;
    ref.set(outside, 7, record_release);
    ASSERT_EQ(ref.copy("abc\0def", 7), TELKE_OK);
    EXPECT_EQ(release_calls, 1);
    EXPECT_EQ(released[0], outside);
    ASSERT_NE(ref.pointer(), nullptr);
    EXPECT_EQ(ref.length(), 7u);
    EXPECT_EQ(std::memcmp(ref.pointer(), "abc\0def", 8), 0); // NUL after the copy
    ASSERT_EQ(ref.copy("", 0), TELKE_OK);                    // releases the first copy through telk_free
    EXPECT_EQ(ref.length(), 0u);
    EXPECT_EQ(ref.pointer()[0], '\0');
}

TEST_F(BufRefTest, CopyFailureKeepsTheOldReference)
{
    static char outside[] = "outside";
    telk_test::sweep_allocation_failures([&] {
        telk::BufRef ref;
        ref.set(outside, 7, record_release);
        release_calls = 0;
        TELKcode rc = ref.copy("data", 4);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(release_calls, 0);
            EXPECT_EQ(ref.pointer(), reinterpret_cast<unsigned char*>(outside));
            EXPECT_EQ(ref.length(), 7u);
            ref.init();
            return false;
        }
        EXPECT_EQ(release_calls, 1);
        EXPECT_EQ(std::memcmp(ref.pointer(), "data", 5), 0);
        return true;
    });
}

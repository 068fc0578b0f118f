// IdHashTable: bucket placement for negative and extreme keys, destructor calls, visit and failed sets.
#include "support/alloc_hooks.h"
#include "util/idhash.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int64_t, void*>> destroyed;

void record(int64_t key, void* value)
{
    destroyed.emplace_back(key, value);
}

struct Visit {
    std::vector<int64_t> keys;
    size_t stop_after = SIZE_MAX;
};

bool collect(int64_t key, void*, void* user)
{
    auto* v = static_cast<Visit*>(user);
    v->keys.push_back(key);
    return v->keys.size() < v->stop_after;
}

int a, b, c, d;

class IdHashTableTest : public testing::Test {
protected:
    void SetUp() override { destroyed.clear(); }
    telk::IdHashTable table;
};

} // namespace

TEST_F(IdHashTableTest, NegativeAndExtremeKeysUseTheirMagnitude)
{
    struct Case {
        int64_t key;
        size_t slots;
        size_t bucket;
    } const cases[] = {
        {7, 5, 2},
        {-7, 5, 2},
        {0, 5, 0},
        {INT64_MAX, 10, 7}, // 9223372036854775807
        {INT64_MIN, 10, 8}, // |key| = 9223372036854775808, defined in unsigned arithmetic
        {INT64_MIN, 3, 2},  // 2^63 mod 3
        {-1, size_t(1) << 40, 1},
    };
    for (Case const& cs : cases) {
        SCOPED_TRACE(cs.key);
        EXPECT_EQ(telk::IdHashTable::bucket_index(cs.key, cs.slots), cs.bucket);
    }

    // Placement is visible in visit order: with 5 slots, -7 and 2 share bucket 2, -7 and 7 too, 1 sits
    // in bucket 1; each bucket is walked from its newest element.
    table.init(5, record);
    ASSERT_TRUE(table.set(2, &a));
    ASSERT_TRUE(table.set(-7, &b));
    ASSERT_TRUE(table.set(1, &c));
    ASSERT_TRUE(table.set(7, &d));
    ASSERT_TRUE(table.set(INT64_MIN, &a)); // bucket 3
    Visit v;
    EXPECT_TRUE(table.visit(collect, &v));
    EXPECT_EQ(v.keys, (std::vector<int64_t>{1, 7, -7, 2, INT64_MIN}));
    // Keys of equal magnitude are still distinct.
    EXPECT_EQ(table.get(-7), &b);
    EXPECT_EQ(table.get(7), &d);
    EXPECT_EQ(table.get(INT64_MIN), &a);
    EXPECT_EQ(table.get(-2), nullptr);
    EXPECT_EQ(table.count(), 5u);

    Visit first_two;
    first_two.stop_after = 2;
    EXPECT_FALSE(table.visit(collect, &first_two));
    EXPECT_EQ(first_two.keys, (std::vector<int64_t>{1, 7}));
}

TEST_F(IdHashTableTest, SetReplaceRemoveClear)
{
    table.init(3, record);
    EXPECT_EQ(table.get(1), nullptr);
    EXPECT_FALSE(table.remove(1)); // before the bucket array exists
    ASSERT_TRUE(table.set(1, &a));
    ASSERT_TRUE(table.set(4, &b)); // same bucket as 1
    ASSERT_TRUE(table.set(1, &c));
    EXPECT_EQ(destroyed, (std::vector<std::pair<int64_t, void*>>{{1, &a}}));
    EXPECT_EQ(table.count(), 2u);
    ASSERT_TRUE(table.set(1, &c)); // the same value again destroys nothing
    EXPECT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(table.get(1), &c);

    EXPECT_TRUE(table.remove(1));
    EXPECT_EQ(destroyed.back(), (std::pair<int64_t, void*>{1, &c}));
    EXPECT_FALSE(table.remove(1));
    EXPECT_EQ(table.get(4), &b);
    EXPECT_EQ(table.count(), 1u);

    ASSERT_TRUE(table.set(-5, &d));
    table.clear();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(destroyed.size(), 4u);
    EXPECT_EQ(table.get(4), nullptr);
    ASSERT_TRUE(table.set(4, &a)); // a cleared table is still usable

    table.destroy();
    EXPECT_EQ(destroyed.size(), 5u);
    EXPECT_FALSE(table.set(4, &a)); // needs init again
    table.init(2, nullptr);
    ASSERT_TRUE(table.set(4, &a));
    EXPECT_EQ(table.get(4), &a);
}

TEST_F(IdHashTableTest, ReleasedElementsServeLaterKeysUntilDestroyed)
{
    table.init(5, record);
    ASSERT_TRUE(table.set(1, &a));
    ASSERT_TRUE(table.set(2, &b));
    EXPECT_TRUE(table.remove(1));
    table.clear();
    int64_t held = telk_test::outstanding();
    uint64_t before = telk_test::allocations();
    ASSERT_TRUE(table.set(7, &c)); // keys of other buckets take the two released elements
    ASSERT_TRUE(table.set(-8, &d));
    EXPECT_EQ(telk_test::allocations(), before);
    EXPECT_EQ(table.get(7), &c);
    EXPECT_EQ(table.get(-8), &d);
    EXPECT_EQ(table.get(1), nullptr);
    EXPECT_EQ(table.count(), 2u);
    ASSERT_TRUE(table.set(3, &a)); // a third key needs a new element
    EXPECT_EQ(telk_test::allocations(), before + 1);
    table.destroy();
    EXPECT_EQ(telk_test::outstanding(), held - 3) << "the bucket array and all three elements are freed";
    EXPECT_EQ(destroyed.size(), 5u);
}

TEST_F(IdHashTableTest, FailedSetChangesNothing)
{
    uint64_t allocs = telk_test::sweep_allocation_failures([&] {
        destroyed.clear();
        telk::IdHashTable t;
        t.init(4, record);
        if (!t.set(10, &a)) { // bucket array, then the element
            EXPECT_EQ(t.count(), 0u);
            EXPECT_EQ(t.get(10), nullptr);
            return false;
        }
        if (!t.set(-10, &b)) {
            EXPECT_EQ(t.count(), 1u);
            EXPECT_EQ(t.get(-10), nullptr);
            EXPECT_EQ(t.get(10), &a);
            EXPECT_TRUE(destroyed.empty());
            return false;
        }
        EXPECT_TRUE(t.set(10, &c)); // replacing allocates nothing
        return true;
    });
    EXPECT_EQ(allocs, 3u);
}

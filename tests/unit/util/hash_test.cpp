// HashTable: values leave the table through exactly one destructor call, chains of colliding keys keep
// every element reachable, and a failed add changes nothing.
#include "support/alloc_hooks.h"
#include "util/hash.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Records every destructor call: which value, and through which destructor.
std::vector<std::string> destroyed;

void table_destructor(void* value)
{
    destroyed.push_back("table:" + std::string(static_cast<char*>(value)));
}

void element_destructor(void* key, size_t key_len, void* value)
{
    destroyed.push_back("element:" + std::string(static_cast<char*>(key), key_len) + "=" +
                        static_cast<char*>(value));
}

char v1[] = "v1", v2[] = "v2", v3[] = "v3", v4[] = "v4";

class HashTableTest : public testing::Test {
protected:
    void SetUp() override { destroyed.clear(); }
    void* add(char const* key, void* value) { return table.add(key, std::strlen(key), value); }
    void* get(char const* key) const { return table.get(key, std::strlen(key)); }
    int remove(char const* key) { return table.remove(key, std::strlen(key)); }

    telk::HashTable table;
};

} // namespace

TEST(HashString, IsDjb2XorModSlots)
{
    // Reference values computed independently (Python, 32-bit unsigned arithmetic).
    struct Case {
        char const* key;
        size_t len;
        size_t h;
        size_t mod7;
    } const cases[] = {
        {"", 0, 5381, 5},
        {"a", 1, 177604, 0},
        {"example.com:443", 16, 3082899627u, 3}, // with the NUL, as cache keys count it
        {"\xff\xfe\0z", 4, 2083719454u, 5},      // bytes are unsigned
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(telk::hash_string(c.key, c.len, size_t(1) << 32), c.h);
        EXPECT_EQ(telk::hash_string(c.key, c.len, 7), c.mod7);
        EXPECT_EQ(telk::hash_string(c.key, c.len, 1), 0u);
    }
    EXPECT_TRUE(telk::compare_bytes("ab\0c", 4, "ab\0c", 4));
    EXPECT_FALSE(telk::compare_bytes("ab\0c", 4, "ab\0d", 4));
    EXPECT_FALSE(telk::compare_bytes("ab", 2, "ab\0", 3)); // a prefix is not equal
    EXPECT_TRUE(telk::compare_bytes(nullptr, 0, "", 0));
}

TEST_F(HashTableTest, AddGetRemove)
{
    table.init(7, nullptr, nullptr, table_destructor);
    EXPECT_EQ(get("a"), nullptr); // before the bucket array exists
    EXPECT_EQ(remove("a"), 1);
    EXPECT_EQ(add("a", v1), v1);
    EXPECT_EQ(table.add("a", 2, v2), v2); // "a" with its NUL is another key
    EXPECT_EQ(table.add("", 0, v3), v3);
    EXPECT_EQ(table.count(), 3u);
    EXPECT_EQ(get("a"), v1);
    EXPECT_EQ(table.get("a", 2), v2);
    EXPECT_EQ(table.get("", 0), v3);
    EXPECT_EQ(get("b"), nullptr);

    EXPECT_EQ(remove("a"), 0);
    EXPECT_EQ(destroyed, std::vector<std::string>{"table:v1"});
    EXPECT_EQ(remove("a"), 1);
    EXPECT_EQ(get("a"), nullptr);
    EXPECT_EQ(table.get("a", 2), v2);
    EXPECT_EQ(table.count(), 2u);

    table.destroy(); // bucket order: "a\0" is in slot 0, "" in slot 5
    EXPECT_EQ(destroyed, (std::vector<std::string>{"table:v1", "table:v2", "table:v3"}));
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.slots(), 0u);
    // A destroyed table refuses to store anything until it is initialised again.
    EXPECT_EQ(add("a", v1), nullptr);
    EXPECT_EQ(get("a"), nullptr);
    table.init(3, nullptr, nullptr, nullptr);
    EXPECT_EQ(add("a", v1), v1);
    EXPECT_EQ(get("a"), v1);
}

TEST_F(HashTableTest, ReplacingDestroysTheOldValueOnce)
{
    table.init(7, nullptr, nullptr, table_destructor);
    ASSERT_EQ(add("k", v1), v1);
    ASSERT_EQ(add("k", v2), v2);
    EXPECT_EQ(destroyed, std::vector<std::string>{"table:v1"});
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(get("k"), v2);

    // The element destructor takes over from the table's, and goes with the value it came with.
    ASSERT_EQ(table.add_with_destructor("k", 1, v3, element_destructor), v3);
    ASSERT_EQ(add("k", v4), v4);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"table:v1", "table:v2", "element:k=v3"}));

    // Storing the value already held must not destroy it.
    ASSERT_EQ(add("k", v4), v4);
    EXPECT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(get("k"), v4);
    EXPECT_EQ(table.count(), 1u);

    ASSERT_EQ(table.add_with_destructor("k", 1, v4, element_destructor), v4);
    EXPECT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(remove("k"), 0); // remove goes through the element destructor too
    EXPECT_EQ(destroyed.back(), "element:k=v4");
    EXPECT_EQ(destroyed.size(), 4u);
}

TEST_F(HashTableTest, CollidingKeysStayApart)
{
    // key0, key8 and key11 share a bucket of an 8-slot table; the 1-slot table chains everything.
    for (size_t slots : {size_t(1), size_t(8)}) {
        SCOPED_TRACE(slots);
        destroyed.clear();
        if (slots == 8) {
            ASSERT_EQ(telk::hash_string("key0", 4, 8), telk::hash_string("key8", 4, 8));
            ASSERT_EQ(telk::hash_string("key0", 4, 8), telk::hash_string("key11", 5, 8));
        }
        table.init(slots, nullptr, nullptr, table_destructor);
        ASSERT_EQ(add("key0", v1), v1);
        ASSERT_EQ(add("key8", v2), v2);
        ASSERT_EQ(add("key11", v3), v3);
        EXPECT_EQ(get("key0"), v1);
        EXPECT_EQ(get("key8"), v2);
        EXPECT_EQ(get("key11"), v3);
        EXPECT_EQ(get("key1"), nullptr);

        ASSERT_EQ(add("key8", v4), v4); // replace in the middle of the chain
        EXPECT_EQ(table.count(), 3u);
        EXPECT_EQ(remove("key8"), 0); // unlink the middle of the chain
        EXPECT_EQ(destroyed, (std::vector<std::string>{"table:v2", "table:v4"}));
        EXPECT_EQ(get("key0"), v1);
        EXPECT_EQ(get("key8"), nullptr);
        EXPECT_EQ(get("key11"), v3);
        EXPECT_EQ(remove("key11"), 0); // the chain head
        EXPECT_EQ(get("key0"), v1);
        EXPECT_EQ(table.count(), 1u);
        table.destroy();
        EXPECT_EQ(destroyed.back(), "table:v1");
    }
}

namespace {

// Buckets by the first key byte, so the layout is known.
size_t first_byte_hash(void const* key, size_t, size_t slots)
{
    return static_cast<unsigned char const*>(key)[0] % slots;
}

bool is_odd(void*, void* value)
{
    return static_cast<char*>(value)[1] % 2 == 1;
}

} // namespace

TEST_F(HashTableTest, IteratesBucketsInOrderAndClearsMatching)
{
    table.init(4, first_byte_hash, nullptr, table_destructor);
    // '1' = 49 -> slot 1, '2' -> 2, '5' -> 1, '6' -> 2, '3' -> 3
    ASSERT_NE(add("1", v1), nullptr);
    ASSERT_NE(add("2", v2), nullptr);
    ASSERT_NE(add("5", v3), nullptr);
    ASSERT_NE(add("6", v4), nullptr);
    std::vector<std::string> order;
    telk::HashIterator it = table.iterate();
    while (telk::HashElement* e = it.next())
        order.push_back(std::string(reinterpret_cast<char*>(e->key()), e->key_len) + "=" +
                        static_cast<char*>(e->value));
    // Bucket 1 then bucket 2, each from its head, where the newest element sits.
    EXPECT_EQ(order, (std::vector<std::string>{"5=v3", "1=v1", "6=v4", "2=v2"}));
    EXPECT_EQ(it.next(), nullptr);

    table.clear_matching(nullptr, is_odd);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"table:v3", "table:v1"}));
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(get("2"), v2);
    EXPECT_EQ(get("6"), v4);
    table.clear();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(destroyed.size(), 4u);
    EXPECT_EQ(table.iterate().next(), nullptr);
    // A cleared table keeps its buckets and slots.
    EXPECT_EQ(add("3", v1), v1);
    EXPECT_EQ(get("3"), v1);
}

TEST_F(HashTableTest, FailedAddChangesNothing)
{
    uint64_t allocs = telk_test::sweep_allocation_failures([&] {
        destroyed.clear();
        telk::HashTable t;
        t.init(5, nullptr, nullptr, table_destructor);
        if (!t.add("first", 5, v1)) { // bucket array, then the element
            EXPECT_EQ(t.count(), 0u);
            EXPECT_EQ(t.get("first", 5), nullptr);
            EXPECT_TRUE(destroyed.empty()); // the caller still owns the value
            return false;
        }
        if (!t.add("second", 6, v2)) {
            EXPECT_EQ(t.count(), 1u);
            EXPECT_EQ(t.get("second", 6), nullptr);
            EXPECT_EQ(t.get("first", 5), v1);
            EXPECT_TRUE(destroyed.empty());
            return false;
        }
        // Replacing allocates nothing.
        EXPECT_EQ(t.add("first", 5, v3), v3);
        EXPECT_EQ(t.count(), 2u);
        return true;
    });
    EXPECT_EQ(allocs, 3u);
}

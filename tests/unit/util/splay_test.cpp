// SplayTree: equal keys share a tree position and leave in insertion order, take_first leaves what is
// not yet due, remove reports each of its outcomes, and a randomized run against a sorted reference
// catches rotation faults.
#include "util/splay.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <utility>
#include <vector>

using telk::SplayNode;
using telk::TimePoint;

namespace {

// In-order walk of the tree, checking the order of keys, the equal-key lists and their marker keys.
// Returns the tree nodes in key order; *total counts the listed nodes too.
void walk(SplayNode* n, std::vector<SplayNode*>& out, size_t& total)
{
    if (!n)
        return;
    walk(n->smaller, out, total);
    EXPECT_FALSE(n->key == telk::SPLAY_LISTED_KEY);
    if (!out.empty()) {
        EXPECT_LT(telk::time_compare(out.back()->key, n->key), 0) << "tree out of order";
    }
    out.push_back(n);
    ++total;
    for (SplayNode* s = n->same_next; s != n; s = s->same_next) {
        EXPECT_EQ(s->same_next->same_prev, s);
        EXPECT_TRUE(s->key == telk::SPLAY_LISTED_KEY);
        ++total;
        if (total > 100000) {
            ADD_FAILURE() << "equal-key list does not close";
            return;
        }
    }
    walk(n->larger, out, total);
}

std::vector<SplayNode*> tree_nodes(SplayNode* root, size_t* total = nullptr)
{
    std::vector<SplayNode*> out;
    size_t count = 0;
    walk(root, out, count);
    if (total)
        *total = count;
    return out;
}

struct Timer {
    int id;
    SplayNode node{};
};

int id_of(SplayNode* n)
{
    return n ? static_cast<Timer*>(telk::Telk_splay_payload(n))->id : -1;
}

SplayNode* insert(SplayNode* root, Timer& t, TimePoint key)
{
    telk::Telk_splay_set_payload(&t.node, &t);
    return telk::Telk_splay_insert(key, root, &t.node);
}

} // namespace

TEST(SplayTree, EqualKeysShareOneNodeAndLeaveInInsertionOrder)
{
    Timer t[5] = {{0}, {1}, {2}, {3}, {4}};
    SplayNode* root = nullptr;
    root = insert(root, t[3], {5, 0});
    root = insert(root, t[0], {2, 500});
    root = insert(root, t[1], {2, 500});
    root = insert(root, t[2], {2, 500});
    root = insert(root, t[4], {1, 0});
    size_t total = 0;
    std::vector<SplayNode*> in_tree = tree_nodes(root, &total);
    EXPECT_EQ(in_tree.size(), 3u);
    EXPECT_EQ(total, 5u);
    EXPECT_TRUE(t[1].node.key == telk::SPLAY_LISTED_KEY);
    EXPECT_TRUE(t[2].node.key == telk::SPLAY_LISTED_KEY);
    EXPECT_TRUE(t[0].node.key == (TimePoint{2, 500}));

    SplayNode* removed = nullptr;
    root = telk::Telk_splay_take_first({2, 500}, root, &removed);
    EXPECT_EQ(id_of(removed), 4);
    std::vector<int> due;
    for (;;) {
        root = telk::Telk_splay_take_first({2, 500}, root, &removed);
        if (!removed)
            break;
        due.push_back(id_of(removed));
        EXPECT_TRUE(removed->key == (TimePoint{2, 500})); // companions inherit the real key
    }
    EXPECT_EQ(due, (std::vector<int>{0, 1, 2}));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(id_of(root), 3);
    root = telk::Telk_splay_take_first({5, 0}, root, &removed);
    EXPECT_EQ(id_of(removed), 3);
    EXPECT_EQ(root, nullptr);
    root = telk::Telk_splay_take_first({9, 0}, root, &removed);
    EXPECT_EQ(removed, nullptr);
}

TEST(SplayTree, TakeFirstBeforeEveryKeyRemovesNothing)
{
    Timer t[4] = {{0}, {1}, {2}, {3}};
    SplayNode* root = nullptr;
    root = insert(root, t[0], {10, 0});
    root = insert(root, t[1], {3, 7});
    root = insert(root, t[2], {3, 7});
    root = insert(root, t[3], {20, 0});
    SplayNode* removed = &t[0].node;
    root = telk::Telk_splay_take_first({3, 6}, root, &removed);
    EXPECT_EQ(removed, nullptr);
    size_t total = 0;
    EXPECT_EQ(tree_nodes(root, &total).size(), 3u);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(id_of(root), 1); // the earliest node now sits at the root

    // Keys before zero (a test clock may hand them out) are still found first.
    Timer early{9};
    root = insert(root, early, {-5, 0});
    root = telk::Telk_splay_take_first({-5, 0}, root, &removed);
    EXPECT_EQ(id_of(removed), 9);
    EXPECT_EQ(tree_nodes(root, &total).size(), 3u);
    EXPECT_EQ(total, 4u);
}

TEST(SplayTree, RemoveReportsEachOutcome)
{
    SplayNode sentinel{};
    SplayNode* new_root = &sentinel; // must be overwritten even for an empty tree
    Timer t[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
    SplayNode* root = nullptr;

    EXPECT_EQ(telk::Telk_splay_remove(root, &t[0].node, &new_root), telk::SPLAY_EMPTY_TREE);
    EXPECT_EQ(new_root, nullptr);

    root = insert(root, t[0], {4, 0});
    root = insert(root, t[1], {4, 0}); // listed behind t[0]
    root = insert(root, t[2], {4, 0}); // listed behind t[1]
    root = insert(root, t[3], {1, 0});
    root = insert(root, t[4], {8, 0});

    // A node never inserted, even one whose key matches a tree key, is not in the tree; the tree stays
    // whole from the returned root.
    Timer stranger{7};
    stranger.node.key = {4, 0};
    EXPECT_EQ(telk::Telk_splay_remove(root, &stranger.node, &new_root), telk::SPLAY_NOT_IN_TREE);
    root = new_root;
    size_t total = 0;
    EXPECT_EQ(tree_nodes(root, &total).size(), 3u);
    EXPECT_EQ(total, 5u);

    // A listed node leaves its list; the tree is untouched.
    EXPECT_EQ(telk::Telk_splay_remove(root, &t[1].node, &new_root), telk::SPLAY_REMOVED);
    EXPECT_EQ(new_root, root);
    EXPECT_EQ(tree_nodes(root, &total).size(), 3u);
    EXPECT_EQ(total, 4u);
    // Removed again, it is a listed node alone in no list.
    EXPECT_EQ(telk::Telk_splay_remove(root, &t[1].node, &new_root), telk::SPLAY_NOT_LISTED);
    EXPECT_EQ(new_root, root);

    // A tree node with a companion hands its place over.
    EXPECT_EQ(telk::Telk_splay_remove(root, &t[0].node, &new_root), telk::SPLAY_REMOVED);
    root = new_root;
    std::vector<SplayNode*> nodes = tree_nodes(root, &total);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(nodes[1], &t[2].node);
    EXPECT_TRUE(t[2].node.key == (TimePoint{4, 0}));
    // Removed again: no longer in the tree.
    EXPECT_EQ(telk::Telk_splay_remove(root, &t[0].node, &new_root), telk::SPLAY_NOT_IN_TREE);
    root = new_root;

    // Tree nodes without companions: one with a smaller subtree, then leaves.
    for (int id : {4, 2, 3}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(telk::Telk_splay_remove(root, &t[id].node, &new_root), telk::SPLAY_REMOVED);
        root = new_root;
        for (SplayNode* n : tree_nodes(root))
            EXPECT_NE(n, &t[id].node);
    }
    EXPECT_EQ(root, nullptr);
}

// Random inserts (from a small key range, so equal keys are common), removes and take_firsts, checked
// after every step against a set ordered by (key, insertion sequence).
TEST(SplayTree, RandomOperationsMatchASortedReference)
{
    constexpr int kTimers = 64;
    std::vector<Timer> timers(kTimers);
    for (int i = 0; i < kTimers; ++i)
        timers[i].id = i;
    using Entry = std::pair<std::pair<int64_t, int32_t>, uint64_t>; // (key, sequence)
    std::set<std::pair<Entry, int>> reference;                      // with the timer id
    std::vector<Entry> entry_of(kTimers);
    std::vector<bool> queued(kTimers, false);
    uint64_t sequence = 0;

    std::mt19937 rng(20240531);
    auto random_key = [&] { return TimePoint{int64_t(rng() % 6), int32_t(rng() % 3) * 250000}; };
    SplayNode* root = nullptr;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        unsigned op = rng() % 10;
        int id = int(rng() % kTimers);
        Timer& t = timers[id];
        if (op < 4) {
            if (queued[id]) {
                SplayNode* new_root = nullptr;
                ASSERT_EQ(telk::Telk_splay_remove(root, &t.node, &new_root), telk::SPLAY_REMOVED);
                root = new_root;
                reference.erase({entry_of[id], id});
            }
            TimePoint key = random_key();
            root = insert(root, t, key);
            entry_of[id] = {{key.seconds, key.microseconds}, sequence++};
            reference.insert({entry_of[id], id});
            queued[id] = true;
        } else if (op < 7) {
            SplayNode* new_root = nullptr;
            int rc = telk::Telk_splay_remove(root, &t.node, &new_root);
            root = new_root;
            if (queued[id]) {
                ASSERT_EQ(rc, telk::SPLAY_REMOVED);
                reference.erase({entry_of[id], id});
                queued[id] = false;
            } else {
                ASSERT_NE(rc, telk::SPLAY_REMOVED);
            }
        } else {
            TimePoint now = random_key();
            SplayNode* removed = nullptr;
            root = telk::Telk_splay_take_first(now, root, &removed);
            auto first = reference.begin();
            bool due = first != reference.end() &&
                       first->first.first <= std::make_pair(now.seconds, now.microseconds);
            if (!due) {
                ASSERT_EQ(removed, nullptr);
            } else {
                ASSERT_EQ(id_of(removed), first->second);
                queued[first->second] = false;
                reference.erase(first);
            }
        }
        size_t total = 0;
        std::vector<SplayNode*> nodes = tree_nodes(root, &total);
        ASSERT_EQ(total, reference.size());
        if (testing::Test::HasFailure())
            return;
    }
}

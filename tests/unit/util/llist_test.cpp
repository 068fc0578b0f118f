// LinkedList: links stay consistent through insertion anywhere, unlinking anywhere and moves between
// lists, and the destructor sees each payload once, after the node is unlinked.
#include "util/llist.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct Item {
    int id;
    telk::ListNode node;
};

// Walks the list both ways, checking every link and the size, and returns the ids head to tail.
std::vector<int> ids(telk::LinkedList const& list)
{
    std::vector<int> out;
    telk::ListNode const* prev = nullptr;
    for (telk::ListNode* n = list.head(); n; n = n->next()) {
        EXPECT_EQ(n->list(), &list);
        EXPECT_EQ(n->prev(), prev);
        out.push_back(static_cast<Item*>(n->payload())->id);
        prev = n;
    }
    EXPECT_EQ(list.tail(), prev);
    EXPECT_EQ(list.size(), out.size());
    return out;
}

struct Seen {
    std::vector<int> ids;
    std::vector<bool> was_linked;
};

void record(void* user, void* payload)
{
    auto* seen = static_cast<Seen*>(user);
    auto* item = static_cast<Item*>(payload);
    seen->ids.push_back(item->id);
    seen->was_linked.push_back(item->node.list() != nullptr);
}

void expect_clear(telk::ListNode const& n)
{
    EXPECT_EQ(n.list(), nullptr);
    EXPECT_EQ(n.payload(), nullptr);
    EXPECT_EQ(n.next(), nullptr);
    EXPECT_EQ(n.prev(), nullptr);
}

} // namespace

TEST(LinkedList, InsertAndUnlinkKeepLinksConsistent)
{
    Item it[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    telk::LinkedList list;
    EXPECT_EQ(list.head(), nullptr);
    list.append(&it[1], it[1].node);                    // empty list
    list.insert_after(nullptr, &it[0], it[0].node);     // new head
    list.append(&it[3], it[3].node);                    // after the tail
    list.insert_after(&it[1].node, &it[2], it[2].node); // in the middle
    list.insert_after(&it[3].node, &it[4], it[4].node); // after the tail explicitly
    EXPECT_EQ(ids(list), (std::vector<int>{0, 1, 2, 3, 4}));

    EXPECT_EQ(telk::LinkedList::unlink(it[0].node), &it[0]); // head
    expect_clear(it[0].node);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(telk::LinkedList::unlink(it[4].node), &it[4]); // tail
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(telk::LinkedList::unlink(it[2].node), &it[2]); // middle
    expect_clear(it[2].node);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(telk::LinkedList::unlink(it[2].node), nullptr); // in no list: nothing happens
    EXPECT_EQ(ids(list), (std::vector<int>{1, 3}));
    telk::LinkedList::unlink(it[3].node);
    telk::LinkedList::unlink(it[1].node);
    EXPECT_EQ(ids(list), std::vector<int>{});
    EXPECT_EQ(list.head(), nullptr);

    // The emptied list works like a new one.
    list.insert_after(nullptr, &it[2], it[2].node);
    EXPECT_EQ(ids(list), std::vector<int>{2});
    telk::LinkedList::unlink(it[2].node);
}

TEST(LinkedList, RemoveCallsDestructorAfterUnlinking)
{
    Item it[3] = {{0, {}}, {1, {}}, {2, {}}};
    telk::LinkedList list(record);
    for (Item& i : it)
        list.append(&i, i.node);
    Seen seen;
    telk::LinkedList::remove(it[1].node, &seen);
    EXPECT_EQ(seen.ids, std::vector<int>{1});
    EXPECT_EQ(seen.was_linked, std::vector<bool>{false});
    EXPECT_EQ(ids(list), (std::vector<int>{0, 2}));

    // unlink never calls the destructor; remove of a node in no list does nothing.
    telk::LinkedList::unlink(it[0].node);
    telk::LinkedList::remove(it[1].node, &seen);
    EXPECT_EQ(seen.ids, std::vector<int>{1});
    telk::LinkedList::unlink(it[2].node);
}

TEST(LinkedList, DestroyRemovesFromTheTail)
{
    Item it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    telk::LinkedList list(record);
    for (Item& i : it)
        list.append(&i, i.node);
    Seen seen;
    list.destroy(&seen);
    EXPECT_EQ(seen.ids, (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(seen.was_linked, std::vector<bool>(4, false));
    EXPECT_EQ(ids(list), std::vector<int>{});
    for (Item& i : it)
        expect_clear(i.node);
}

TEST(LinkedList, InsertingALinkedNodeMovesIt)
{
    Item it[3] = {{0, {}}, {1, {}}, {2, {}}};
    telk::LinkedList from(record);
    telk::LinkedList to;
    for (Item& i : it)
        from.append(&i, i.node);
    Seen seen;
    to.append(&it[1], it[1].node);
    EXPECT_EQ(ids(from), (std::vector<int>{0, 2}));
    EXPECT_EQ(ids(to), std::vector<int>{1});
    // Moving within the same list reorders it.
    from.insert_after(nullptr, &it[2], it[2].node);
    EXPECT_EQ(ids(from), (std::vector<int>{2, 0}));
    EXPECT_TRUE(seen.ids.empty()); // moving never calls a destructor
    from.destroy(&seen);
    EXPECT_EQ(seen.ids, (std::vector<int>{0, 2}));
    telk::LinkedList::unlink(it[1].node);
}

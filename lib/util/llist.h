// LinkedList: an intrusive doubly linked list.
//
// The ListNode lives inside the element it carries, so linking, unlinking and moving an element between
// lists never allocates and cannot fail. A node is in at most one list at a time. The list's destructor,
// when set, is called for each node taken out through remove() or destroy(), after the node has been
// unlinked, so it may release the element that holds the node.
#pragma once

#include <cstddef>

namespace telk {

class LinkedList;

// Called with the user pointer given to remove()/destroy() and the node's payload.
using ListDestructor = void (*)(void* user, void* payload);

class ListNode {
public:
    ListNode() noexcept = default;
    ListNode(ListNode const&) = delete;
    ListNode& operator=(ListNode const&) = delete;

    // The list this node is linked into, or null.
    LinkedList* list() const { return list_; }
    void* payload() const { return payload_; }
    ListNode* next() const { return next_; }
    ListNode* prev() const { return prev_; }

private:
    friend class LinkedList;
    LinkedList* list_ = nullptr;
    void* payload_ = nullptr;
    ListNode* next_ = nullptr;
    ListNode* prev_ = nullptr;
};

class LinkedList {
public:
    LinkedList() noexcept = default;
    explicit LinkedList(ListDestructor destructor) noexcept : destructor_(destructor) {}
    LinkedList(LinkedList const&) = delete;
    LinkedList& operator=(LinkedList const&) = delete;

    // Sets the list up empty. Nodes still linked are forgotten, not unlinked: call it on an empty list.
    void init(ListDestructor destructor);

    // Links node right after `after` (a node of this list), or at the head when `after` is null, and
    // makes it carry payload. A node still linked into a list (this one or another) is unlinked from it
    // first, without the destructor, so one call moves an element between lists.
    void insert_after(ListNode* after, void* payload, ListNode& node);
    void append(void* payload, ListNode& node) { insert_after(tail_, payload, node); }
    // Prepends: the node becomes the head.
    void prepend(void* payload, ListNode& node) { insert_after(nullptr, payload, node); }

    // Unlinks the node from its list, then calls that list's destructor with (user, payload) if set.
    // A node that is in no list is left alone.
    static void remove(ListNode& node, void* user);
    // Unlinks the node from its list without calling the destructor and returns its payload; all the
    // node's fields are cleared. Null for a node in no list.
    static void* unlink(ListNode& node);
    // Removes every node, from the tail to the head, calling the destructor for each.
    void destroy(void* user);

    ListNode* head() const { return head_; }
    ListNode* tail() const { return tail_; }
    size_t size() const { return size_; }
    ListDestructor destructor() const { return destructor_; }

private:
    ListNode* head_ = nullptr;
    ListNode* tail_ = nullptr;
    ListDestructor destructor_ = nullptr;
    size_t size_ = 0;
};

} // namespace telk

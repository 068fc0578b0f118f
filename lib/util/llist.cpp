/*
 * Links caller-owned nodes into doubly linked lists by rewriting pointers, with no allocation.
 * insert_after and unlink do all the pointer work; remove adds the destructor call and destroy
 * repeats remove. Each node records its list, which is why unlink and remove can be static.
 */
#include "util/llist.h"

namespace telk {

void LinkedList::init(ListDestructor destructor)
{
    head_ = nullptr;
    tail_ = nullptr;
    destructor_ = destructor;
    size_ = 0;
}

void LinkedList::insert_after(ListNode* after, void* payload, ListNode& node)
{
    // Done before size_ is tested: moving a list's sole node within that list then takes the
    // empty-list branch.
    if (node.list_)
        unlink(node);
    node.list_ = this;
    node.payload_ = payload;
    if (size_ == 0) {
        node.prev_ = nullptr;
        node.next_ = nullptr;
        head_ = &node;
        tail_ = &node;
    } else if (!after) {
        node.prev_ = nullptr;
        node.next_ = head_;
        head_->prev_ = &node;
        head_ = &node;
    } else {
        node.prev_ = after;
        node.next_ = after->next_;
        if (after->next_)
            after->next_->prev_ = &node;
        else
            tail_ = &node;
        after->next_ = &node;
    }
    ++size_;
}

void* LinkedList::unlink(ListNode& node)
{
    LinkedList* list = node.list_;
    if (!list)
        return nullptr;
    void* payload = node.payload_;
    if (node.prev_)
        node.prev_->next_ = node.next_;
    else
        list->head_ = node.next_;
    if (node.next_)
        node.next_->prev_ = node.prev_;
    else
        list->tail_ = node.prev_;
    --list->size_;
    node.list_ = nullptr;
    node.payload_ = nullptr;
    node.next_ = nullptr;
    node.prev_ = nullptr;
    return payload;
}

void LinkedList::remove(ListNode& node, void* user)
{
    // Saved now because unlink clears node.list_.
    LinkedList* list = node.list_;
    if (!list)
        return;
    void* payload = unlink(node);
    if (list->destructor_)
        list->destructor_(user, payload);
}

void LinkedList::destroy(void* user)
{
    // tail_ is read afresh each round, as the destructor may have released the node.
    while (tail_)
        remove(*tail_, user);
}

} // namespace telk

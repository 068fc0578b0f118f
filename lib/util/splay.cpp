#include "util/splay.h"

#include <cstdint>

namespace telk {

namespace {

// Earlier than every clock reading, so splaying for it brings the earliest node to the root even when a
// replaced clock hands out times before zero.
constexpr TimePoint kEarliest{INT64_MIN, INT32_MIN};

void make_single(SplayNode* node)
{
    node->same_next = node;
    node->same_prev = node;
}

void unlink_same(SplayNode* node)
{
    node->same_prev->same_next = node->same_next;
    node->same_next->same_prev = node->same_prev;
    make_single(node);
}

// Puts the first equal-key companion of the tree node `node` in its place and unlinks node.
SplayNode* promote_companion(SplayNode* node)
{
    SplayNode* next = node->same_next;
    next->key = node->key;
    next->smaller = node->smaller;
    next->larger = node->larger;
    unlink_same(node);
    return next;
}

void detach(SplayNode* node)
{
    node->smaller = nullptr;
    node->larger = nullptr;
}

} // namespace

SplayNode* Telk_splay(TimePoint key, SplayNode* t)
{
    if (!t)
        return t;
    // header.larger collects the left assembly tree, header.smaller the right one.
    SplayNode header{};
    SplayNode* left = &header;
    SplayNode* right = &header;
    for (;;) {
        int d = time_compare(key, t->key);
        if (d < 0) {
            if (!t->smaller)
                break;
            if (time_compare(key, t->smaller->key) < 0) {
                SplayNode* y = t->smaller; // rotate right
                t->smaller = y->larger;
                y->larger = t;
                t = y;
                if (!t->smaller)
                    break;
            }
            right->smaller = t; // link right
            right = t;
            t = t->smaller;
        } else if (d > 0) {
            if (!t->larger)
                break;
            if (time_compare(key, t->larger->key) > 0) {
                SplayNode* y = t->larger; // rotate left
                t->larger = y->smaller;
                y->smaller = t;
                t = y;
                if (!t->larger)
                    break;
            }
            left->larger = t; // link left
            left = t;
            t = t->larger;
        } else {
            break;
        }
    }
    left->larger = t->smaller;
    right->smaller = t->larger;
    t->smaller = header.larger;
    t->larger = header.smaller;
    return t;
}

SplayNode* Telk_splay_insert(TimePoint key, SplayNode* t, SplayNode* node)
{
    if (t) {
        t = Telk_splay(key, t);
        if (time_compare(key, t->key) == 0) {
            // Join the end of the equal-key list, which is just before the tree node in circular order.
            node->key = SPLAY_LISTED_KEY;
            detach(node);
            node->same_next = t;
            node->same_prev = t->same_prev;
            t->same_prev->same_next = node;
            t->same_prev = node;
            return t;
        }
        if (time_compare(key, t->key) < 0) {
            node->smaller = t->smaller;
            node->larger = t;
            t->smaller = nullptr;
        } else {
            node->larger = t->larger;
            node->smaller = t;
            t->larger = nullptr;
        }
    } else {
        detach(node);
    }
    node->key = key;
    make_single(node);
    return node;
}

SplayNode* Telk_splay_take_first(TimePoint now, SplayNode* t, SplayNode** removed)
{
    *removed = nullptr;
    if (!t)
        return t;
    t = Telk_splay(kEarliest, t);
    if (time_compare(now, t->key) < 0)
        return t;
    SplayNode* root = t->same_next != t ? promote_companion(t) : t->larger;
    detach(t);
    *removed = t;
    return root;
}

int Telk_splay_remove(SplayNode* t, SplayNode* node, SplayNode** new_root)
{
    *new_root = t;
    if (!t)
        return SPLAY_EMPTY_TREE;
    if (node->key == SPLAY_LISTED_KEY) {
        if (node->same_next == node)
            return SPLAY_NOT_LISTED;
        unlink_same(node);
        return SPLAY_REMOVED;
    }
    t = Telk_splay(node->key, t);
    *new_root = t;
    if (t != node)
        return SPLAY_NOT_IN_TREE;
    if (node->same_next != node) {
        *new_root = promote_companion(node);
    } else if (!node->smaller) {
        *new_root = node->larger;
    } else {
        SplayNode* x = Telk_splay(node->key, node->smaller);
        x->larger = node->larger;
        *new_root = x;
    }
    detach(node);
    return SPLAY_REMOVED;
}

} // namespace telk

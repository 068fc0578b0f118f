// SplayTree: a top-down splay tree of nodes keyed by TimePoint, for finding the earliest timeout.
//
// Nodes are embedded in their owners, so the tree never allocates. Nodes with equal keys share one tree
// position: the first one is in the tree, the later ones hang in its circular equal-key list with the
// key SPLAY_LISTED_KEY, and take_first hands them out one per call in insertion order.
//
// A tree is the pointer to its root node (null when empty); every operation returns the new root.
#pragma once

#include "util/timeval.h"

namespace telk {

struct SplayNode {
    SplayNode* smaller;
    SplayNode* larger;
    SplayNode* same_next; // circular list of nodes with an equal key
    SplayNode* same_prev;
    TimePoint key;
    void* payload;
};

using SplayTree = SplayNode*;

// The key of a node that hangs in another node's equal-key list and is not itself in the tree.
inline constexpr TimePoint SPLAY_LISTED_KEY{-1, -1};

// Results of Telk_splay_remove.
inline constexpr int SPLAY_REMOVED = 0;
inline constexpr int SPLAY_EMPTY_TREE = 1;
inline constexpr int SPLAY_NOT_IN_TREE = 2;
inline constexpr int SPLAY_NOT_LISTED = 3;

// Splays the tree for key: the node with that key, or the closest one, becomes the root.
[[nodiscard]] SplayNode* Telk_splay(TimePoint key, SplayNode* root);
// Adds node with key. With an equal key already in the tree the node joins the end of that node's
// equal-key list instead. The node must not be in the tree already.
[[nodiscard]] SplayNode* Telk_splay_insert(TimePoint key, SplayNode* root, SplayNode* node);
// Takes out the earliest node when its key is not later than now, else sets *removed to null. Of nodes
// with equal keys, the one inserted first comes out first. Callers loop until *removed is null to
// expire everything due.
[[nodiscard]] SplayNode* Telk_splay_take_first(TimePoint now, SplayNode* root, SplayNode** removed);
// Takes node out of the tree, or out of the equal-key list it hangs in. Returns SPLAY_REMOVED,
// SPLAY_EMPTY_TREE, SPLAY_NOT_IN_TREE or SPLAY_NOT_LISTED; *new_root is the tree's root whatever the
// result, and must replace the caller's root pointer (the search may have splayed the tree).
int Telk_splay_remove(SplayNode* root, SplayNode* node, SplayNode** new_root);

inline void Telk_splay_set_payload(SplayNode* node, void* payload)
{
    node->payload = payload;
}
inline void* Telk_splay_payload(SplayNode const* node)
{
    return node->payload;
}

} // namespace telk

// What the client writer and reader stacks share: their reset and start around a request, their
// clean-up, and the in-callback mark around application callbacks.
#pragma once

#include "engine/multi.h"
#include "util/alloc.h"
#include "util/forward.h"
#include "util/result.h"

#include <cstddef>
#include <telk/telk.h>
#include <type_traits>

namespace telk {

// Before a request is (re)sent: frees every writer, and every reader unless the upload must be rewound
// (then the readers stay and Telk_client_start rewinds them); the download byte count returns to 0.
void Telk_client_reset(Transfer* t);
// When a request starts: rewinds the readers if Telk_client_reset kept them for that, then frees them
// so the request installs its own.
[[nodiscard]] TELKcode Telk_client_start(Transfer* t);
// The end of a transfer: frees every reader and writer and resets the download byte count.
void Telk_client_cleanup(Transfer* t);

// Marks the multi handle running t as inside an application callback for the scope's lifetime.
class ClientCallbackScope {
public:
    explicit ClientCallbackScope(Transfer* t) noexcept;

private:
    MultiCallbackScope scope_;
};

// Storage of freed writer and reader nodes, kept for the next request of the same transfer: the stacks
// are rebuilt for every request, and taking their nodes from here keeps requests on a kept-alive
// connection from allocating them anew. Holds at most STACK_NODE_CACHE_SLOTS blocks.
inline constexpr size_t STACK_NODE_CACHE_SLOTS = 8;
struct StackNodeCache {
    void* block[STACK_NODE_CACHE_SLOTS];
    size_t size[STACK_NODE_CACHE_SLOTS];

    StackNodeCache() : block{}, size{} {}
    ~StackNodeCache() { clear(); }
    StackNodeCache(StackNodeCache const&) = delete;
    StackNodeCache& operator=(StackNodeCache const&) = delete;

    // A zero-filled block of n bytes: a kept one of that size, else a new one.
    void* take(size_t n);
    // Keeps mem (n bytes, from take) for later, or releases it when every slot is in use.
    void give(void* mem, size_t n);
    void clear();
};

// Writers and readers are nodes of the same shape: `type` (a descriptor with `context_size`), `next`,
// `context` and `phase`, in one zero-filled allocation of context_size bytes.
template <class Node, class Type> size_t Telk_stack_node_size(Type const* type)
{
    return type->context_size < sizeof(Node) ? sizeof(Node) : type->context_size;
}

template <class Node, class Type, class Phase>
Node* Telk_stack_node_alloc(StackNodeCache& cache, Type const* type, Phase phase)
{
    void* mem = cache.take(Telk_stack_node_size<Node>(type));
    if (!mem)
        return nullptr;
    Node* node = static_cast<Node*>(mem);
    node->type = type;
    node->context = mem;
    node->phase = phase;
    return node;
}

// Gives a node's storage back (its type's close has run).
template <class Node> void Telk_stack_node_release(StackNodeCache& cache, Node* node)
{
    cache.give(node->context, Telk_stack_node_size<Node>(node->type));
}

// The node cache of t.
StackNodeCache& Telk_stack_node_cache(Transfer* t);

// Inserts node before the first node whose phase is greater than or equal to its own.
// Allocates a node and runs its type's init; a failing init releases the node again.
template <class Node, class Type, class Phase>
Result<Node*> Telk_stack_node_create(Transfer* t, Type const* type, Phase phase)
{
    Node* node = Telk_stack_node_alloc<Node>(Telk_stack_node_cache(t), type, phase);
    if (!node)
        return TELKE_OUT_OF_MEMORY;
    if (TELKcode rc = type->init(t, node); rc != TELKE_OK) {
        Telk_stack_node_release(Telk_stack_node_cache(t), node);
        return rc;
    }
    return node;
}

template <class Node> void Telk_stack_insert(Node** head, Node* node)
{
    Node** at = head;
    while (*at && (*at)->phase < node->phase)
        at = &(*at)->next;
    node->next = *at;
    *at = node;
}

// The private record of a node. Records begin with the node fields (`base`) and hold only trivial
// members, so the zero-filled allocation is a valid record; what needs construction (buffers, queues)
// lives in allocations of its own.
template <class Ctx, class Node> Ctx& Telk_stack_ctx(Node* node)
{
    static_assert(std::is_standard_layout_v<Ctx> && std::is_trivially_destructible_v<Ctx>);
    static_assert(offsetof(Ctx, base) == 0);
    return *static_cast<Ctx*>(node->context);
}

} // namespace telk

#include "engine/client.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"

#include <cstring>

namespace telk {

namespace {

// The multi handle that runs t: the one it was added to, else the one its blocking perform made.
MultiHandle* running_multi(Transfer* t)
{
    return t->multi ? t->multi : t->private_multi;
}

} // namespace

void* StackNodeCache::take(size_t n)
{
    // Only a block of exactly this size is taken, so every kept block is known by its true size.
    for (size_t i = 0; i < STACK_NODE_CACHE_SLOTS; ++i) {
        if (block[i] && size[i] == n) {
            void* mem = block[i];
            block[i] = nullptr;
            memset(mem, 0, n);
            return mem;
        }
    }
    return tcalloc(1, n);
}

void StackNodeCache::give(void* mem, size_t n)
{
    for (size_t i = 0; i < STACK_NODE_CACHE_SLOTS; ++i) {
        if (!block[i]) {
            block[i] = mem;
            size[i] = n;
            return;
        }
    }
    tfree(mem);
}

void StackNodeCache::clear()
{
    for (size_t i = 0; i < STACK_NODE_CACHE_SLOTS; ++i)
        tfree_and_null(block[i]);
}

StackNodeCache& Telk_stack_node_cache(Transfer* t)
{
    return t->stack_nodes;
}

ClientCallbackScope::ClientCallbackScope(Transfer* t) noexcept : scope_(running_multi(t)) {}

void Telk_client_reset(Transfer* t)
{
    if (t->req.rewind_read) {
        Telk_trace_feature(t, &Telk_trace_read, "client_reset, will rewind reader");
    } else {
        Telk_trace_feature(t, &Telk_trace_read, "client_reset, clear readers");
        Telk_readers_free_all(t);
    }
    Telk_writers_free_all(t);
    t->req.bytecount = 0;
}

TELKcode Telk_client_start(Transfer* t)
{
    if (!t->req.rewind_read)
        return TELKE_OK;
    Telk_trace_feature(t, &Telk_trace_read, "client start, rewind readers");
    TELK_TRY(Telk_readers_rewind(t));
    t->req.rewind_read = false;
    Telk_readers_free_all(t);
    return TELKE_OK;
}

void Telk_client_cleanup(Transfer* t)
{
    Telk_readers_free_all(t);
    Telk_writers_free_all(t);
    t->req.bytecount = 0;
    t->stack_nodes.clear();
}

} // namespace telk

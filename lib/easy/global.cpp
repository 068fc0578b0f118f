#include "easy/global.h"

#include "resolve/asyn.h"
#include "util/alloc.h"
#include "util/rand.h"
#include "vtls/vtls.h"

#include <atomic>
#include <libssh2.h>
#include <sched.h>

namespace telk {

namespace {

std::atomic<int> global_init_lock{0};
int init_count = 0; // guarded by global_init_lock

} // namespace

// The sequentially consistent exchange and store are the full barriers the lock needs.
void Telk_global_lock()
{
    for (;;) {
        // The exchange returns the previous value, so 0 means this thread turned the lock from 0
        // to 1 and owns it.
        if (global_init_lock.exchange(1, std::memory_order_seq_cst) == 0)
            break;
        // Waiting only reads, which spares the other processors the repeated writes of an
        // exchange; the lock is tried again once it looks free.
        while (global_init_lock.load(std::memory_order_relaxed) == 1)
            sched_yield();
    }
}

void Telk_global_unlock()
{
    global_init_lock.store(0, std::memory_order_seq_cst);
}

int Telk_global_init_count()
{
    return init_count;
}

void Telk_global_count_again()
{
    ++init_count;
}

bool Telk_global_release_count()
{
    // A surplus clean-up finds 0 and changes nothing, so the count cannot go negative. From 2 it
    // drops to 1 and returns false; from 1 it drops to 0 and returns true.
    return init_count > 0 && --init_count == 0;
}

TELKcode Telk_global_init_locked(bool default_hooks)
{
    if (init_count++ != 0)
        return TELKE_OK;
    if (default_hooks)
        Telk_set_default_alloc_hooks();
    // Each step must succeed; a step that did is not undone when a later one fails.
    if (Telk_ssl_global_init() != TELKE_OK || Telk_resolver_global_init() != TELKE_OK ||
        libssh2_init(0) != 0) {
        --init_count;
        return TELKE_FAILED_INIT;
    }
    Telk_random_set_source(Telk_ssl_random);
    return TELKE_OK;
}

} // namespace telk

extern "C" {

TELK_EXPORT TELKcode telk_global_init(long /*flags*/)
{
    telk::Telk_global_lock();
    TELKcode rc = telk::Telk_global_init_locked(true);
    telk::Telk_global_unlock();
    return rc;
}

TELK_EXPORT TELKcode telk_global_init_mem(long /*flags*/, telk_malloc_callback m, telk_free_callback f,
                                          telk_realloc_callback r, telk_strdup_callback s,
                                          telk_calloc_callback c)
{
    // The five hooks come as a set, because a block from one allocator must not reach another's
    // free. Testing before the lock is taken keeps this return free of an unlock.
    if (!m || !f || !r || !s || !c)
        return TELKE_FAILED_INIT;
    telk::Telk_global_lock();
    TELKcode rc;
    if (telk::Telk_global_init_count() != 0) {
        // Already initialised: only count, the hooks in force stay.
        telk::Telk_global_count_again();
        rc = TELKE_OK;
    } else {
        telk::Telk_set_alloc_hooks(m, f, r, s, c);
        // false keeps the hooks just installed from being replaced by the default ones.
        rc = telk::Telk_global_init_locked(false);
    }
    telk::Telk_global_unlock();
    return rc;
}

TELK_EXPORT void telk_global_cleanup(void)
{
    telk::Telk_global_lock();
    if (telk::Telk_global_release_count()) {
        telk::Telk_random_set_source(nullptr);
        telk::Telk_ssl_global_cleanup();
        telk::Telk_resolver_global_cleanup();
        libssh2_exit();
    }
    telk::Telk_global_unlock();
}

TELK_EXPORT TELKsslset telk_global_sslset(int id, const char* name, const telk_ssl_backend*** avail)
{
    telk::Telk_global_lock();
    TELKsslset rc = telk::Telk_ssl_select(id, name, avail);
    telk::Telk_global_unlock();
    return rc;
}

TELK_EXPORT void telk_free(void* p)
{
    telk::tfree(p);
}

} // extern "C"

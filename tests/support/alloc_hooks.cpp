/*
 * Wraps the C allocation functions to count calls, track live blocks and force one failure. Each
 * allocating hook first draws a number from a shared counter and returns null if it is the armed
 * one. Freeing draws no number.
 */
#include "support/alloc_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace telk_test {

namespace {

std::atomic<uint64_t> count{0};
std::atomic<int64_t> live{0};
std::atomic<int64_t> fail_at{-1}; // absolute allocation number that fails, or -1
std::atomic<bool> delivered{false};

// True when this allocation is the one to fail.
bool take_ticket()
{
    // Each call draws a unique number, even across threads, so an armed target matches at most
    // once; false tells the hook to fail.
    uint64_t n = count.fetch_add(1);
    int64_t target = fail_at.load();
    if (target >= 0 && uint64_t(target) == n) {
        delivered = true;
        return false;
    }
    return true;
}

} // namespace

void* counting_malloc(size_t n)
{
    if (!take_ticket())
        return nullptr;
    void* p = std::malloc(n);
    if (p)
        ++live;
    return p;
}

void counting_free(void* p)
{
    if (p) {
        --live;
        std::free(p);
    }
}

void* counting_realloc(void* p, size_t n)
{
    if (!take_ticket())
        return nullptr;
    void* q = std::realloc(p, n);
    // Only a null p creates a new block; resizing leaves the live count unchanged.
    if (q && !p)
        ++live;
    return q;
}

char* counting_strdup(char const* s)
{
    if (!take_ticket())
        return nullptr;
    char* p = ::strdup(s);
    if (p)
        ++live;
    return p;
}

void* counting_calloc(size_t c, size_t size)
{
    if (!take_ticket())
        return nullptr;
    void* p = std::calloc(c, size);
    if (p)
        ++live;
    return p;
}

uint64_t allocations()
{
    return count.load();
}

int64_t outstanding()
{
    return live.load();
}

void fail_allocation(int64_t n)
{
    delivered = false;
    // With 10 allocations counted, n = 2 arms number 12, so 10 and 11 go through first.
    fail_at = n < 0 ? -1 : int64_t(count.load()) + n;
}

bool failure_delivered()
{
    return delivered.load();
}

} // namespace telk_test

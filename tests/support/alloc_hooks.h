// Counting allocation hooks that can make the N-th allocation fail.
//
// telk_test_main installs them through telk_global_init_mem before any test runs, so every allocation
// the library makes in a test program passes through them. By default they only count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telk_test {

// Hooks to hand to telk_global_init_mem.
void* counting_malloc(size_t n);
void counting_free(void* p);
void* counting_realloc(void* p, size_t n);
char* counting_strdup(char const* s);
void* counting_calloc(size_t count, size_t size);

// Allocations made through the hooks so far, and those not yet released.
uint64_t allocations();
int64_t outstanding();

// Makes the allocation numbered n (0 = the next one) and only that one fail; -1 switches failing off.
void fail_allocation(int64_t n);
// True when the armed failure has been delivered.
bool failure_delivered();

// Runs body with the k-th allocation failing, for k = 0, 1, 2 ... until body reports success (returns
// true) with no failure delivered. After each run the outstanding count must be back where it started,
// which is checked with gtest assertions. Returns the number of allocations a successful run makes.
// body must release everything it created before returning, whatever happened.
template <class Body> uint64_t sweep_allocation_failures(Body&& body);

} // namespace telk_test

#include "support/alloc_sweep.inl"

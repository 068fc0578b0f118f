// Template body of sweep_allocation_failures (included from alloc_hooks.h).
#include <gtest/gtest.h>

namespace telk_test {

template <class Body> uint64_t sweep_allocation_failures(Body&& body)
{
    for (int64_t k = 0; k < 100000; ++k) {
        int64_t before = outstanding();
        uint64_t start = allocations();
        fail_allocation(k);
        bool ok = body();
        bool delivered = failure_delivered();
        fail_allocation(-1);
        EXPECT_EQ(outstanding(), before) << "leak after failing allocation " << k;
        if (!delivered) {
            EXPECT_TRUE(ok) << "no allocation failed, yet the body reported failure";
            return allocations() - start;
        }
        if (::testing::Test::HasFailure())
            return 0;
    }
    ADD_FAILURE() << "the body never completed";
    return 0;
}

} // namespace telk_test

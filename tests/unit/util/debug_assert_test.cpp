// The invariant checks: in the builds made for testing a broken one names itself and aborts; in the
// others it is compiled out and its condition never evaluated.
#include "util/debug_assert.h"
#include "util/result.h"

#include <gtest/gtest.h>

namespace {

#ifdef TELK_DEBUG_ASSERTS

TEST(DebugAssert, BrokenInvariantNamesItselfAndAborts)
{
    int evaluated = 0;
    TELK_DEBUG_ASSERT(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);
    EXPECT_DEATH(TELK_DEBUG_ASSERT(evaluated == 3),
                 "debug_assert_test.cpp:[0-9]+: invariant broken: evaluated == 3");
}

// A Result built from TELKE_OK would carry no value: the caller's fault is stopped, not turned into
// some error.
TEST(DebugAssert, ResultRefusesSuccessAsAFailure)
{
    EXPECT_DEATH((void)telk::Result<int>(TELKE_OK), "invariant broken: code != TELKE_OK");
    telk::Result<int> failed(TELKE_OUT_OF_MEMORY);
    EXPECT_EQ(failed.code(), TELKE_OUT_OF_MEMORY);
}

#else

TEST(DebugAssert, CompiledOutWithoutEvaluating)
{
    int evaluated = 0;
    TELK_DEBUG_ASSERT(++evaluated == 5);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(telk::Result<int>(TELKE_OK).code(), TELKE_FAILED_INIT);
}

#endif

} // namespace

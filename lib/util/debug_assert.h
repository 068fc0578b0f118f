// TELK_DEBUG_ASSERT(cond): an invariant of the library's own records, such as a connection's count of
// attached transfers or the one multi queue a transfer is in. The builds made for testing (Debug and
// Sanitize, which define TELK_DEBUG_ASSERTS) check it and, when it does not hold, name the place and
// the condition on standard error and abort, so the test that broke it fails at the fault. Other builds
// compile it out without evaluating cond. Never for anything from outside the library: bad input gets
// an error code.
#pragma once

#ifdef TELK_DEBUG_ASSERTS

namespace telk {
[[noreturn]] void Telk_debug_assert_failed(char const* file, int line, char const* condition);
} // namespace telk

#define TELK_DEBUG_ASSERT(cond)                                                                              \
    ((cond) ? static_cast<void>(0) : ::telk::Telk_debug_assert_failed(__FILE__, __LINE__, #cond))

#else

#define TELK_DEBUG_ASSERT(cond) static_cast<void>(sizeof(!(cond)))

#endif

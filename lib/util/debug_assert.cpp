#include "util/debug_assert.h"

#ifdef TELK_DEBUG_ASSERTS

#include "util/mprintf.h"

#include <cstdlib>
#include <unistd.h>

namespace telk {

void Telk_debug_assert_failed(char const* file, int line, char const* condition)
{
    // No allocation on the way out: the message is formatted on the stack.
    char text[512];
    int n = Telk_msnprintf(text, sizeof text, "%s:%d: invariant broken: %s\n", file, line, condition);
    if (n > 0)
        (void)!write(STDERR_FILENO, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
    std::abort();
}

} // namespace telk

#endif

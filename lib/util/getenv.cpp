// telk_getenv: a copy of an environment variable's value.
#include "util/alloc.h"

#include <cstdlib>
#include <telk/telk.h>

extern "C" {

// An empty value counts as unset: callers only ever want a usable value (a proxy, a home directory).
TELK_EXPORT char* telk_getenv(const char* variable)
{
    if (!variable)
        return nullptr;
    char const* value = std::getenv(variable);
    if (!value || !*value)
        return nullptr;
    return telk::tstrdup(value);
}

} // extern "C"

/*
 * Wraps std::rename, turning null paths and errors alike into 1.
 */
#include "util/rename.h"

#include <cstdio>

namespace telk {

int file_rename(char const* from, char const* to)
{
    if (!from || !to)
        return 1;
    return std::rename(from, to) == 0 ? 0 : 1;
}

} // namespace telk

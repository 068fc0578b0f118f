// Version information: the version line and the version record (telk_version, telk_version_info).
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// Joins parts with single spaces into out (size bytes with the NUL). A part goes in only while its
// length plus 2 is less than the room left; the first one that does not fit ends the join.
void Telk_version_join(char const* const* parts, size_t count, char* out, size_t size);

} // namespace telk

// Renaming files.
#pragma once

namespace telk {

// Renames from to to, replacing an existing to. 0 on success, 1 on any failure.
[[nodiscard]] int file_rename(char const* from, char const* to);

} // namespace telk

// The option store's entry points: setting one option, and the static table of option names.
#pragma once

#include "util/forward.h"

#include <cstdarg>
#include <span>
#include <telk/telk.h>

namespace telk {

// The id of the row that ends the option table (its name is null).
inline constexpr int OPTION_TABLE_TERMINATOR_ID = 328;
// Strings and blobs longer than this are refused (TELKE_BAD_FUNCTION_ARGUMENT).
inline constexpr size_t MAX_INPUT_LENGTH = 8000000;

// Every option row, aliases included, in alphabetical order; the terminator is not part of the span.
std::span<telk_easyoption const> Telk_option_rows();
// The first row whose name equals name ignoring ASCII case (aliases included), or null.
telk_easyoption const* Telk_option_by_name(char const* name);
// The first row carrying id that is not an alias, or null (always null for id 0).
telk_easyoption const* Telk_option_by_id(int id);
// The first row for null, else the row after prev; null once prev or its successor is the terminator.
telk_easyoption const* Telk_option_next(telk_easyoption const* prev);

// Sets one option from a variable argument list: a long below 10000, a pointer from 10000 to 29999 and
// from 40000 up, a 64-bit offset from 30000 to 39999.
[[nodiscard]] TELKcode Telk_vsetopt(Transfer* t, int option, va_list args);
// The same for callers holding the value already (tests, duphandle).
[[nodiscard]] TELKcode Telk_setopt(Transfer* t, int option, ...);

} // namespace telk

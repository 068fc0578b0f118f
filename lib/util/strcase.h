// ASCII-only case folding and string comparisons.
//
// Protocol keywords, header names and schemes are ASCII; folding them through the C locale would make
// a Turkish locale turn "i" into a dotless capital. Only a..z and A..Z are ever changed, and bytes
// 0x80..0xFF are neither folded nor classified.
#pragma once

#include <cstddef>

namespace telk {

char ascii_toupper(char c);
char ascii_tolower(char c);

// Copy at most n bytes from src to dest, folding each; the copy stops after a NUL has been copied.
void ascii_upper_copy(char* dest, char const* src, size_t n);
void ascii_lower_copy(char* dest, char const* src, size_t n);

// Equal ignoring ASCII case. Both null is equal, exactly one null is not.
bool ascii_equal_nocase(char const* a, char const* b);
// At most max bytes compared ignoring ASCII case; equal when max bytes matched or both strings end at
// the same place first. Both null is equal only for a non-zero max.
bool ascii_nequal_nocase(char const* a, char const* b, size_t max);

// Exact byte comparison; both null is equal, exactly one null is not.
bool safe_str_equal(char const* a, char const* b);
// 0 when a and b are equal byte for byte, non-zero otherwise. The time taken depends on the length of
// the shorter string only, not on where the first difference lies, so secrets can be compared with it.
int timing_safe_differs(char const* a, char const* b);

} // namespace telk

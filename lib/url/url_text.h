// ASCII-only character helpers of the URL code: never the locale, never a table lookup that could
// change with it.
#pragma once

#include "util/dynbuf.h"

#include <cstddef>
#include <cstdint>

namespace telk::urltext {

inline bool is_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
inline bool is_alnum(unsigned char c)
{
    return is_alpha(c) || is_digit(c);
}
inline bool is_xdigit(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_upper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}
inline char to_lower(char c)
{
    return is_upper(static_cast<unsigned char>(c)) ? char(c - 'A' + 'a') : c;
}
inline unsigned hex_value(unsigned char c)
{
    return is_digit(c) ? unsigned(c - '0') : unsigned(to_lower(char(c)) - 'a' + 10);
}
// RFC 3986 unreserved characters.
inline bool is_unreserved(unsigned char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Compares n bytes of a with the lowercase text b, ignoring ASCII case in a.
inline bool starts_with_nocase(char const* a, size_t alen, char const* b, size_t n)
{
    if (alen < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (to_lower(a[i]) != b[i])
            return false;
    }
    return true;
}

// Writes v in decimal with a terminating NUL (out holds at least 11 bytes); returns the length.
inline size_t write_decimal(uint32_t v, char* out)
{
    size_t n = Telk_decimal_text(out, v);
    out[n] = '\0';
    return n;
}

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

} // namespace telk::urltext

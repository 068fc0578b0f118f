/*
 * Folds ASCII case through two 256-entry lookup tables built at compile time, and compares strings
 * with or without that folding. The case-insensitive comparisons fold both sides to upper case
 * byte by byte, and the exported C functions are thin wrappers that turn their result into 1 or 0.
 * Both bounded and unbounded comparisons stop at a shared NUL.
 */
#include "util/strcase.h"

#include <array>
#include <telk/telk.h>

namespace telk {

namespace {

// Each byte starts out mapped to itself and one letter range is shifted by 32: with upper set, 'a'
// (97) becomes 'A' (65), while '1' and 0xE9 stay as they are.
constexpr std::array<unsigned char, 256> make_fold_table(bool upper)
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int c = i;
        if (upper && c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        else if (!upper && c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        t[size_t(i)] = static_cast<unsigned char>(c);
    }
    return t;
}

constinit std::array<unsigned char, 256> const kToUpper = make_fold_table(true);
constinit std::array<unsigned char, 256> const kToLower = make_fold_table(false);

void fold_copy(char* dest, char const* src, size_t n, std::array<unsigned char, 256> const& table)
{
    for (size_t i = 0; i < n; ++i) {
        // The cast to unsigned char matters where plain char is signed: byte 0xE9 would otherwise
        // be a negative index. The byte is stored before the NUL test so that the terminator is
        // copied too; if src has no NUL within n bytes, dest is left unterminated.
        dest[i] = static_cast<char>(table[static_cast<unsigned char>(src[i])]);
        if (!src[i])
            break;
    }
}

} // namespace

char ascii_toupper(char c)
{
    return static_cast<char>(kToUpper[static_cast<unsigned char>(c)]);
}

char ascii_tolower(char c)
{
    return static_cast<char>(kToLower[static_cast<unsigned char>(c)]);
}

void ascii_upper_copy(char* dest, char const* src, size_t n)
{
    fold_copy(dest, src, n, kToUpper);
}

void ascii_lower_copy(char* dest, char const* src, size_t n)
{
    fold_copy(dest, src, n, kToLower);
}

bool ascii_equal_nocase(char const* a, char const* b)
{
    if (!a || !b)
        return !a && !b;
    for (;; ++a, ++b) {
        if (ascii_toupper(*a) != ascii_toupper(*b))
            return false;
        // The bytes have just compared equal, so a NUL in a means that b ends here as well.
        if (!*a)
            return true;
    }
}

bool ascii_nequal_nocase(char const* a, char const* b, size_t max)
{
    if (!a || !b)
        return !a && !b && max != 0;
    // With two non-null strings and max 0 the loop does not run and the result is true, unlike the
    // case of two nulls above.
    for (size_t i = 0; i < max; ++i) {
        if (ascii_toupper(a[i]) != ascii_toupper(b[i]))
            return false;
        if (!a[i])
            return true; // both ended here
    }
    return true;
}

bool safe_str_equal(char const* a, char const* b)
{
    if (!a || !b)
        return !a && !b;
    for (;; ++a, ++b) {
        if (*a != *b)
            return false;
        if (!*a)
            return true;
    }
}

int timing_safe_differs(char const* a, char const* b)
{
    if (!a || !b)
        return (!a && !b) ? 0 : 1;
    // No early exit: every byte up to and including the shorter string's NUL is combined. When the
    // lengths differ, that NUL meets a non-NUL byte and the accumulator becomes non-zero.
    unsigned acc = 0;
    for (size_t i = 0;; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // OR keeps each difference once seen: a later equal pair adds 0 and cannot clear it.
        acc |= unsigned(x ^ y);
        if (!x || !y)
            break;
    }
    return acc != 0;
}

} // namespace telk

extern "C" {

TELK_EXPORT int telk_strequal(const char* s1, const char* s2)
{
    return telk::ascii_equal_nocase(s1, s2) ? 1 : 0;
}

TELK_EXPORT int telk_strnequal(const char* s1, const char* s2, size_t n)
{
    return telk::ascii_nequal_nocase(s1, s2, n) ? 1 : 0;
}

} // extern "C"

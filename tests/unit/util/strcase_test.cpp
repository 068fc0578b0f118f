// ASCII case folding and the comparison functions.
#include "util/strcase.h"

#include <cstring>
#include <gtest/gtest.h>
#include <telk/telk.h>

// Exercises ASCII case folding, the bounded folding copies, and the nocase, length-limited, exact
// and timing-safe comparisons. The comparison tests walk local tables of inputs and expected
// results, with SCOPED_TRACE naming the row that failed; a null pointer is printed as "(null)"
// because streaming a null char pointer is undefined. Bytes from 0x80 up have to come through
// unfolded, so \xE9 and \xC9 stay different. The tests share no state and can run in any order.
TEST(StrCase, FoldsOnlyAsciiLetters)
{
    // The counter is an int because a char cannot reach 256 and the loop would not end. Values 128
    // to 255 must come back unchanged.
    for (int i = 0; i < 256; ++i) {
        char c = static_cast<char>(i);
        char upper = (i >= 'a' && i <= 'z') ? static_cast<char>(i - 32) : c;
        char lower = (i >= 'A' && i <= 'Z') ? static_cast<char>(i + 32) : c;
        EXPECT_EQ(telk::ascii_toupper(c), upper) << i;
        EXPECT_EQ(telk::ascii_tolower(c), lower) << i;
    }
}

TEST(StrCase, FoldingCopyStopsAfterTheNul)
{
    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    // The source holds five bytes, but the copy ends with the NUL at index 2, so dest[3] and
    // dest[4] keep their 'x' fill.
    telk::ascii_upper_copy(dest, "ab\0cd", 5);
    EXPECT_EQ(std::memcmp(dest, "AB\0xx", 5), 0);

    std::memset(dest, 'x', sizeof dest);
    // Here n runs out before any NUL, so no terminator is written and dest[3] keeps its fill.
    telk::ascii_lower_copy(dest, "HeLLo\xC9", 3);
    EXPECT_EQ(std::memcmp(dest, "hel", 3), 0);
    EXPECT_EQ(dest[3], 'x') << "wrote past n";

    std::memset(dest, 'x', sizeof dest);
    telk::ascii_lower_copy(dest, "A\xC9", 8);
    EXPECT_EQ(std::memcmp(dest, "a\xC9\0x", 4), 0);
}

TEST(StrCase, StrEqual)
{
    // "[" and "{" (0x5B, 0x7B), like "@" and "`" (0x40, 0x60), differ by 32 just as letter pairs
    // do, but lie right outside the letter ranges; folding by that bit alone would call them
    // equal.
    struct Case {
        char const* a;
        char const* b;
        int equal;
    } const cases[] = {
        {nullptr, nullptr, 1}, {"a", nullptr, 0},   {nullptr, "a", 0},
        {"", "", 1},           {"HTTP", "http", 1}, {"Content-Type", "content-TYPE", 1},
        {"abc", "ab", 0},      {"ab", "abc", 0},    {"\xE9", "\xC9", 0},
        {"[", "{", 0},         {"@", "`", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)"));
        EXPECT_EQ(telk_strequal(c.a, c.b), c.equal);
    }
}

TEST(StrCase, StrNEqual)
{
    struct Case {
        char const* a;
        char const* b;
        // With max 0 any two non-null strings are equal, yet two nulls are not; from 1 up two
        // nulls match. "abc" and "abcd" agree for 3 bytes and differ at 4, where the NUL meets
        // 'd'.
        size_t max;
        int equal;
    } const cases[] = {
        {"abc", "ABD", 2, 1},     {"abc", "ABD", 3, 0},
        {"abc", "abc", 100, 1},   {"abc", "abcd", 3, 1},
        {"abc", "abcd", 4, 0},    {"abcd", "abc", 4, 0},
        {"", "", 0, 1},           {"a", "b", 0, 1},
        {"", "x", 1, 0},          {nullptr, nullptr, 0, 0},
        {nullptr, nullptr, 1, 1}, {nullptr, "a", 1, 0},
        {"a", nullptr, 1, 0},     {"\xE9t\xE9", "\xC9T\xC9", 3, 0},
        {"x\xE9", "X\xE9", 2, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)") << " max " << c.max);
        EXPECT_EQ(telk_strnequal(c.a, c.b, c.max), c.equal);
    }
}

TEST(StrCase, ExactAndTimingSafeComparisons)
{
    struct Case {
        char const* a;
        char const* b;
        bool equal;
    } const cases[] = {
        {nullptr, nullptr, true},
        {"", nullptr, false},
        {nullptr, "", false},
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "Secret", false},
        {"secret", "secre", false},
        {"secre", "secret", false},
        // Differences that would cancel if the accumulator only XORed bytes together.
        {"ab", "ba", false},
        {"\x01\x02", "\x02\x01", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)"));
        EXPECT_EQ(telk::safe_str_equal(c.a, c.b), c.equal);
        EXPECT_EQ(telk::timing_safe_differs(c.a, c.b) == 0, c.equal);
    }
    // The table only tells zero from nonzero; this pins the exact value for a single null.
    EXPECT_EQ(telk::timing_safe_differs("a", nullptr), 1);
}

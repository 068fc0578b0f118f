// Span and number parsers: results, spans and where the cursor is left.
#include "util/strparse.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string_view>

using telk::ParseResult;
using telk::TextSpan;

namespace {

std::string_view view(TextSpan const& s)
{
    return s.text ? std::string_view(s.text, s.len) : std::string_view();
}

} // namespace

TEST(StrParse, WordHonoursTheMaximum)
{
    char const* text = "abc more";
    char const* c = text;
    TextSpan s{text, 99};
    EXPECT_EQ(telk::parse_word(&c, &s, 3), telk::PARSE_OK);
    EXPECT_EQ(view(s), "abc");
    EXPECT_EQ(c, text + 3);

    c = text;
    // The word has 3 bytes and the limit is 2: the result is an error with the cursor unmoved and
    // the span cleared, not a word cut to "ab".
    EXPECT_EQ(telk::parse_word(&c, &s, 2), telk::PARSE_TOO_LONG);
    EXPECT_EQ(c, text);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.len, 0u);

    char const* blank = " abc";
    c = blank;
    // Leading blanks are not skipped, so the word has length zero and counts as too short.
    EXPECT_EQ(telk::parse_word(&c, &s, 10), telk::PARSE_TOO_SHORT);
    EXPECT_EQ(c, blank);

    char const* last = "abc";
    c = last;
    EXPECT_EQ(telk::parse_word(&c, &s, 3), telk::PARSE_OK);
    EXPECT_EQ(*c, '\0');
}

TEST(StrParse, UntilDelimiterAndNewline)
{
    // One cursor runs through the whole text, and each step starts where the last one left it.
    // Steps that must advance use ASSERT, since every later expectation would otherwise be checked
    // at the wrong place.
    char const* text = "key=value\r\nnext";
    char const* c = text;
    TextSpan s;
    // The delimiter ends the span but is not consumed; parse_byte has to take the '=' separately.
    ASSERT_EQ(telk::parse_until(&c, &s, 100, '='), telk::PARSE_OK);
    EXPECT_EQ(view(s), "key");
    ASSERT_EQ(telk::parse_byte(&c, '='), telk::PARSE_OK);
    EXPECT_EQ(telk::parse_byte(&c, '='), telk::PARSE_BYTE);
    // The limit of 5 is exactly the length of "value", so the bound is inclusive. The cursor stops
    // on the '\r'.
    ASSERT_EQ(telk::parse_until_newline(&c, &s, 5), telk::PARSE_OK);
    EXPECT_EQ(view(s), "value");
    EXPECT_EQ(telk::parse_space(&c), telk::PARSE_BYTE);
    // CR and LF count as one newline each, so the pair takes two calls and the third finds 'n'.
    ASSERT_EQ(telk::parse_newline(&c), telk::PARSE_OK);
    ASSERT_EQ(telk::parse_newline(&c), telk::PARSE_OK);
    EXPECT_EQ(telk::parse_newline(&c), telk::PARSE_NEWLINE);
    // "next" has 4 bytes, so a limit of 3 fails without moving the cursor, which lets the retry
    // with 4 succeed from the same place.
    EXPECT_EQ(telk::parse_until_newline(&c, &s, 3), telk::PARSE_TOO_LONG);
    EXPECT_EQ(view(s), "");
    ASSERT_EQ(telk::parse_until_newline(&c, &s, 4), telk::PARSE_OK);
    EXPECT_EQ(*c, '\0');
    // At the NUL nothing is left to take, and the NUL is never stepped over.
    EXPECT_EQ(telk::parse_until(&c, &s, 10, '='), telk::PARSE_TOO_SHORT);
    // Even when NUL is the byte asked for, it is refused, so a cursor cannot run past the end of
    // the string.
    EXPECT_EQ(telk::parse_byte(&c, '\0'), telk::PARSE_BYTE);
    EXPECT_EQ(telk::parse_newline(&c), telk::PARSE_NEWLINE);
    EXPECT_EQ(*c, '\0');
}

TEST(StrParse, Quoted)
{
    // The limit counts the content without its quotes, while consumed includes them: "abc" in
    // quotes fits a limit of 3 and consumes 5. When the text is over the limit and also lacks its
    // closing quote, the missing quote is what gets reported.
    struct Case {
        char const* text;
        size_t max;
        ParseResult rc;
        char const* span;
        size_t consumed;
    } const cases[] = {
        {"\"\"rest", 10, telk::PARSE_OK, "", 2},
        {"\"abc\" x", 3, telk::PARSE_OK, "abc", 5},
        {"\"abcd\"", 3, telk::PARSE_TOO_LONG, nullptr, 0},
        {"\"abc", 10, telk::PARSE_END_QUOTE, nullptr, 0},
        {"\"abcdef", 3, telk::PARSE_END_QUOTE, nullptr, 0},
        {"abc\"", 10, telk::PARSE_BEGIN_QUOTE, nullptr, 0},
        {"", 10, telk::PARSE_BEGIN_QUOTE, nullptr, 0},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.text);
        char const* c = k.text;
        // The span starts out non-null with length 7, so the null check on failing rows proves
        // that the parser cleared it.
        TextSpan s{k.text, 7};
        EXPECT_EQ(telk::parse_quoted(&c, &s, k.max), k.rc);
        EXPECT_EQ(c, k.text + k.consumed);
        if (k.span)
            EXPECT_EQ(view(s), k.span);
        else
            EXPECT_EQ(s.text, nullptr);
    }
}

TEST(StrParse, BlanksAndSets)
{
    char const* text = " \t \tab, cd";
    char const* c = text;
    telk::skip_blanks(&c);
    EXPECT_EQ(c, text + 4);
    TextSpan s;
    ASSERT_EQ(telk::parse_not_in(&c, &s, ",;"), telk::PARSE_OK);
    EXPECT_EQ(view(s), "ab");
    // The cursor already stands on a byte of the set, so nothing can be taken. The separator is
    // not skipped either, which is why the test steps over it by hand.
    EXPECT_EQ(telk::parse_not_in(&c, &s, ",;"), telk::PARSE_TOO_SHORT);
    EXPECT_EQ(*c, ',');
    ++c;
    ASSERT_EQ(telk::parse_not_in(&c, &s, ","), telk::PARSE_OK);
    // Only the set ends the span; the leading blank is kept.
    EXPECT_EQ(view(s), " cd");
}

TEST(StrParse, SpanOperations)
{
    TextSpan s{" \t value \t", 10};
    telk::span_trim(&s);
    EXPECT_EQ(view(s), "value");
    EXPECT_TRUE(telk::span_equals(s, "value"));
    EXPECT_FALSE(telk::span_equals(s, "Value"));
    EXPECT_FALSE(telk::span_equals(s, "valu"));
    EXPECT_TRUE(telk::span_equals_nocase(s, "VaLuE"));
    EXPECT_FALSE(telk::span_equals_nocase(s, "values"));

    // Advancing 6 into 5 bytes fails and leaves the span whole. Advancing by exactly the remaining
    // length, as with the last 3 below, is allowed and leaves it empty.
    EXPECT_EQ(telk::span_advance(&s, 6), telk::PARSE_OVERFLOW);
    EXPECT_EQ(view(s), "value");
    EXPECT_EQ(telk::span_advance(&s, 2), telk::PARSE_OK);
    EXPECT_EQ(view(s), "lue");
    EXPECT_EQ(telk::span_advance(&s, 3), telk::PARSE_OK);
    EXPECT_EQ(s.len, 0u);

    // With nothing but blanks, trimming has to stop at length zero rather than run past either
    // end.
    TextSpan blank{"  \t ", 4};
    telk::span_trim(&blank);
    EXPECT_EQ(blank.len, 0u);
    EXPECT_TRUE(telk::span_equals(blank, ""));
    // This is the state a failed parse leaves behind; trimming and comparing must accept it as
    // empty text.
    TextSpan cleared{nullptr, 0};
    telk::span_trim(&cleared);
    EXPECT_TRUE(telk::span_equals_nocase(cleared, ""));
}

TEST(StrParse, NumberBoundaries)
{
    using Parser = ParseResult (*)(char const**, int64_t*, int64_t);
    // Rows sit on both sides of each limit: with max 10, "10" passes and "11" overflows. Failures
    // give value 0 and consume nothing. Parsing stops at the first byte that is no digit of the
    // base, so octal "178" yields 1*8+7 = 15 after 2 bytes, and hex "0x1f" yields 0 after 1
    // because no prefix is recognised. Leading zeros do not count towards overflow.
    struct Case {
        Parser parse;
        char const* text;
        int64_t max;
        ParseResult rc;
        int64_t value;
        size_t consumed;
    } const cases[] = {
        {telk::parse_number, "9223372036854775807", INT64_MAX, telk::PARSE_OK, INT64_MAX, 19},
        {telk::parse_number, "9223372036854775808", INT64_MAX, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "92233720368547758070", INT64_MAX, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "9223372036854775806", INT64_MAX - 1, telk::PARSE_OK, INT64_MAX - 1, 19},
        {telk::parse_number, "9223372036854775807", INT64_MAX - 1, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "00000000000000000000000012x", INT64_MAX, telk::PARSE_OK, 12, 26},
        {telk::parse_number, "255", 255, telk::PARSE_OK, 255, 3},
        {telk::parse_number, "256", 255, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "0", 0, telk::PARSE_OK, 0, 1},
        {telk::parse_number, "1", 0, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "5", 5, telk::PARSE_OK, 5, 1},
        {telk::parse_number, "6", 5, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "10", 9, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "10", 10, telk::PARSE_OK, 10, 2},
        {telk::parse_number, "11", 10, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_number, "-1", INT64_MAX, telk::PARSE_NO_DIGIT, 0, 0},
        {telk::parse_number, "+1", INT64_MAX, telk::PARSE_NO_DIGIT, 0, 0},
        {telk::parse_number, " 1", INT64_MAX, telk::PARSE_NO_DIGIT, 0, 0},
        {telk::parse_number, "", INT64_MAX, telk::PARSE_NO_DIGIT, 0, 0},
        {telk::parse_number, "12a", INT64_MAX, telk::PARSE_OK, 12, 2},
        {telk::parse_hex_number, "fF", INT64_MAX, telk::PARSE_OK, 255, 2},
        {telk::parse_hex_number, "7fffffffffffffff", INT64_MAX, telk::PARSE_OK, INT64_MAX, 16},
        {telk::parse_hex_number, "8000000000000000", INT64_MAX, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_hex_number, "0x1f", INT64_MAX, telk::PARSE_OK, 0, 1},
        {telk::parse_hex_number, "ff", 254, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_hex_number, "f", 15, telk::PARSE_OK, 15, 1},
        {telk::parse_hex_number, "10", 15, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_hex_number, "g1", INT64_MAX, telk::PARSE_NO_DIGIT, 0, 0},
        {telk::parse_octal_number, "178", INT64_MAX, telk::PARSE_OK, 15, 2},
        {telk::parse_octal_number, "777777777777777777777", INT64_MAX, telk::PARSE_OK, INT64_MAX, 21},
        {telk::parse_octal_number, "1000000000000000000000", INT64_MAX, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_octal_number, "7", 6, telk::PARSE_OVERFLOW, 0, 0},
        {telk::parse_octal_number, "8", INT64_MAX, telk::PARSE_NO_DIGIT, 0, 0},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(testing::Message() << k.text << " max " << k.max);
        char const* c = k.text;
        // No row expects -42, so a parser that left the value unwritten on failure would be
        // caught.
        int64_t v = -42;
        EXPECT_EQ(k.parse(&c, &v, k.max), k.rc);
        EXPECT_EQ(v, k.value);
        EXPECT_EQ(c, k.text + k.consumed);
    }
}

TEST(StrParse, NumberAfterBlanksKeepsTheBlanksSkipped)
{
    char const* text = " \t 42x";
    char const* c = text;
    int64_t v = 0;
    ASSERT_EQ(telk::parse_number_after_blanks(&c, &v), telk::PARSE_OK);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(*c, 'x');

    char const* bad = "  \t-5";
    c = bad;
    EXPECT_EQ(telk::parse_number_after_blanks(&c, &v), telk::PARSE_NO_DIGIT);
    // Unlike the plain number parsers, a failure here does not restore the cursor to the start: it
    // stays after the two spaces and the tab, on the '-'.
    EXPECT_EQ(c, bad + 3);

    char const* big = " 9223372036854775808";
    c = big;
    EXPECT_EQ(telk::parse_number_after_blanks(&c, &v), telk::PARSE_OVERFLOW);
    // Overflow behaves the same way: the one blank stays skipped and the digits are left unread.
    EXPECT_EQ(c, big + 1);
}

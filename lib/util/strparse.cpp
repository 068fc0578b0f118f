/*
 * Small parsers that work on a cursor into NUL-terminated text. On success they move the cursor
 * past what they took; on failure they leave it in place, so a caller can try another form from
 * the same spot. Spans point into the parsed text rather than copying it, so that text must
 * outlive them. The unquoted span parsers share take_while and the number parsers share
 * parse_in_base; the remaining functions shrink or compare a span already obtained.
 */
#include "util/strparse.h"

#include "util/strcase.h"

#include <cstring>

namespace telk {

namespace {

// The span parsers' common core: takes bytes while keep(byte) holds, at most max of them.
template <class Keep> ParseResult take_while(char const** c, TextSpan* s, size_t max, Keep keep)
{
    span_clear(s);
    // The span length is 32 bits wide: a longer run could not be described.
    if (max > UINT32_MAX)
        max = UINT32_MAX;
    char const* p = *c;
    size_t n = 0;
    while (p[n] && keep(p[n])) {
        // Tested once a further byte is known to belong to the run, so a run of exactly max bytes
        // is accepted: for words with max 3, "abc def" yields "abc" and "abcd" is too long.
        if (n == max)
            return PARSE_TOO_LONG;
        ++n;
    }
    // An empty run is an error, so a successful span has at least one byte.
    if (n == 0)
        return PARSE_TOO_SHORT;
    s->text = p;
    s->len = static_cast<uint32_t>(n);
    *c = p + n;
    return PARSE_OK;
}

bool is_blank(char b)
{
    return b == ' ' || b == '\t';
}

int digit_value(char b, int base)
{
    int d;
    if (b >= '0' && b <= '9')
        d = b - '0';
    else if (b >= 'a' && b <= 'f')
        d = b - 'a' + 10;
    else if (b >= 'A' && b <= 'F')
        d = b - 'A' + 10;
    else
        return -1;
    // A digit too large for the base counts as no digit and ends the number: octal "178" gives 15
    // and leaves the cursor on the '8'.
    return d < base ? d : -1;
}

ParseResult parse_in_base(char const** c, int64_t* v, int64_t max, int base)
{
    *v = 0;
    char const* p = *c;
    if (digit_value(*p, base) < 0)
        return PARSE_NO_DIGIT;
    int64_t num = 0;
    for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
        // With max 255 and base 10, after 25 a 5 passes since (255 - 5) / 10 = 25, but a 6 fails
        // since (255 - 6) / 10 = 24. This test needs max >= base: with max 5 and digit 7, (5 - 7)
        // / 10 truncates to 0, and 7 would slip through.
        if (max >= base) {
            // num * base + d > max, tested without computing it.
            if (num > (max - d) / base)
                return PARSE_OVERFLOW;
            num = num * base + d;
        } else {
            // max < base: num <= max < base, so num * base + d stays below base * base.
            num = num * base + d;
            if (num > max)
                return PARSE_OVERFLOW;
        }
    }
    *v = num;
    *c = p;
    return PARSE_OK;
}

} // namespace

ParseResult parse_until(char const** c, TextSpan* s, size_t max, char delimiter)
{
    return take_while(c, s, max, [delimiter](char b) { return b != delimiter; });
}

ParseResult parse_word(char const** c, TextSpan* s, size_t max)
{
    return parse_until(c, s, max, ' ');
}

ParseResult parse_until_newline(char const** c, TextSpan* s, size_t max)
{
    return take_while(c, s, max, [](char b) { return b != '\r' && b != '\n'; });
}

ParseResult parse_quoted(char const** c, TextSpan* s, size_t max)
{
    span_clear(s);
    char const* p = *c;
    if (*p != '"')
        return PARSE_BEGIN_QUOTE;
    ++p;
    char const* start = p;
    if (max > UINT32_MAX)
        max = UINT32_MAX;
    size_t n = 0;
    // The first '"' ends the string, as a backslash has no special meaning here. Unlike the other
    // span parsers this one accepts an empty result: "" succeeds with length 0.
    for (; p[n] != '"'; ++n) {
        if (!p[n])
            return PARSE_END_QUOTE;
        if (n == max)
            // Find out whether the string is closed at all: an unclosed one reports that first.
            return std::strchr(p + n, '"') ? PARSE_TOO_LONG : PARSE_END_QUOTE;
    }
    s->text = start;
    s->len = static_cast<uint32_t>(n);
    *c = start + n + 1;
    return PARSE_OK;
}

ParseResult parse_byte(char const** c, char byte)
{
    // Asking for NUL is refused because matching it would move the cursor beyond the end of the
    // text.
    if (**c != byte || byte == '\0')
        return PARSE_BYTE;
    ++*c;
    return PARSE_OK;
}

ParseResult parse_space(char const** c)
{
    return parse_byte(c, ' ');
}

ParseResult parse_newline(char const** c)
{
    // Takes one byte, so a CR LF pair needs two calls.
    if (**c != '\r' && **c != '\n')
        return PARSE_NEWLINE;
    ++*c;
    return PARSE_OK;
}

void skip_blanks(char const** c)
{
    while (is_blank(**c))
        ++*c;
}

ParseResult parse_not_in(char const** c, TextSpan* s, char const* set)
{
    // strchr would also find the set's own terminator, but take_while stops at a NUL before it
    // asks this test.
    return take_while(c, s, UINT32_MAX, [set](char b) { return std::strchr(set, b) == nullptr; });
}

ParseResult span_advance(TextSpan* s, size_t n)
{
    // Advancing by exactly len is allowed and leaves an empty span; going further changes nothing.
    if (s->len < n)
        return PARSE_OVERFLOW;
    s->text += n;
    s->len -= static_cast<uint32_t>(n);
    return PARSE_OK;
}

void span_trim(TextSpan* s)
{
    if (!s->text)
        return;
    // Checking len first lets an all-blank span shrink to 0, after which the loop below does not
    // read text[-1].
    while (s->len && is_blank(s->text[0])) {
        ++s->text;
        --s->len;
    }
    while (s->len && is_blank(s->text[s->len - 1]))
        --s->len;
}

bool span_equals(TextSpan const& s, char const* str)
{
    size_t n = std::strlen(str);
    // The n == 0 case keeps memcmp from being given a null text, which is undefined even for zero
    // bytes.
    return n == s.len && (n == 0 || std::memcmp(s.text, str, n) == 0);
}

bool span_equals_nocase(TextSpan const& s, char const* str)
{
    size_t n = std::strlen(str);
    if (n != s.len)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (ascii_toupper(s.text[i]) != ascii_toupper(str[i]))
            return false;
    }
    return true;
}

ParseResult parse_number(char const** c, int64_t* v, int64_t max)
{
    return parse_in_base(c, v, max, 10);
}

ParseResult parse_hex_number(char const** c, int64_t* v, int64_t max)
{
    return parse_in_base(c, v, max, 16);
}

ParseResult parse_octal_number(char const** c, int64_t* v, int64_t max)
{
    return parse_in_base(c, v, max, 8);
}

ParseResult parse_number_after_blanks(char const** c, int64_t* v)
{
    // The blanks stay skipped even when no number follows, so here a failure can still have moved
    // the cursor.
    skip_blanks(c);
    return parse_number(c, v, INT64_MAX);
}

} // namespace telk

// Cursor-driven parsing of spans and numbers out of NUL-terminated text, without copying.
//
// A cursor is the address of a pointer into the text. A successful parse moves it past what it took;
// a failed one leaves it where it was (parse_number_after_blanks keeps the blanks it skipped). Parsers
// that fill a span clear it first, so a failed parse always leaves a cleared span. No parser reads past
// the NUL, and none looks at the locale.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telk {

// A view into text owned by someone else; never NUL-terminated. A cleared span has no text.
struct TextSpan {
    char const* text;
    uint32_t len;
};

enum ParseResult : int {
    PARSE_OK = 0,
    PARSE_TOO_LONG = 1,    // more bytes than the caller's maximum
    PARSE_TOO_SHORT = 2,   // nothing to take
    PARSE_BEGIN_QUOTE = 3, // a quoted string did not start with a double quote
    PARSE_END_QUOTE = 4,   // a quoted string has no closing double quote
    PARSE_BYTE = 5,        // the expected byte is not there
    PARSE_NEWLINE = 6,     // no CR or LF where one was expected
    PARSE_OVERFLOW = 7,    // a number above its maximum, or a span shorter than the advance
    PARSE_NO_DIGIT = 8,    // no digit where a number was expected
};

inline void span_clear(TextSpan* s)
{
    s->text = nullptr;
    s->len = 0;
}

// In every parser with a maximum the span may be exactly max bytes long; one more is PARSE_TOO_LONG.

// Bytes up to (not including) the delimiter or the NUL.
[[nodiscard]] ParseResult parse_until(char const** c, TextSpan* s, size_t max, char delimiter);
// Bytes up to a space or the NUL.
[[nodiscard]] ParseResult parse_word(char const** c, TextSpan* s, size_t max);
// Bytes up to CR, LF or the NUL.
[[nodiscard]] ParseResult parse_until_newline(char const** c, TextSpan* s, size_t max);
// A double-quoted string: the span covers the bytes between the quotes and the cursor moves past the
// closing quote. There is no escaping inside; an empty quoted string is fine.
[[nodiscard]] ParseResult parse_quoted(char const** c, TextSpan* s, size_t max);
// Exactly that byte.
[[nodiscard]] ParseResult parse_byte(char const** c, char byte);
// Exactly one space.
[[nodiscard]] ParseResult parse_space(char const** c);
// Exactly one CR or one LF.
[[nodiscard]] ParseResult parse_newline(char const** c);
// Any run of spaces and tabs.
void skip_blanks(char const** c);
// The longest run of bytes none of which is in set (the NUL ends it); PARSE_TOO_SHORT when empty.
[[nodiscard]] ParseResult parse_not_in(char const** c, TextSpan* s, char const* set);

// Drops the first n bytes of s; PARSE_OVERFLOW (and s unchanged) when it holds fewer.
[[nodiscard]] ParseResult span_advance(TextSpan* s, size_t n);
// Removes leading and trailing spaces and tabs; an all-blank span becomes empty.
void span_trim(TextSpan* s);
// Same length and the same bytes.
bool span_equals(TextSpan const& s, char const* str);
// Same length and equal ignoring ASCII case.
bool span_equals_nocase(TextSpan const& s, char const* str);

// Unsigned numbers without sign, blanks or base prefix ("0x" parses as 0 and stops on the x). *v is
// set to 0 first and receives the value on success; the cursor then stands on the first byte that is
// not a digit. max must not be negative; a value above it is PARSE_OVERFLOW, detected before any
// intermediate value could wrap.
[[nodiscard]] ParseResult parse_number(char const** c, int64_t* v, int64_t max);
[[nodiscard]] ParseResult parse_hex_number(char const** c, int64_t* v, int64_t max);
[[nodiscard]] ParseResult parse_octal_number(char const** c, int64_t* v, int64_t max);
// Skips spaces and tabs (they stay skipped even when the number then fails) and parses a decimal
// number up to INT64_MAX.
[[nodiscard]] ParseResult parse_number_after_blanks(char const** c, int64_t* v);

} // namespace telk

#include "util/mprintf.h"

#include "util/alloc.h"
#include "util/dynbuf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace telk {

namespace {

// Every 64-bit integer modifier reads the same kind of argument on this platform, so one fetch class
// serves them all.
static_assert(sizeof(long) == 8 && sizeof(long long) == 8 && sizeof(size_t) == 8 && sizeof(intmax_t) == 8 &&
              sizeof(ptrdiff_t) == 8);

// Floating-point conversions go through the platform within these bounds. The precision is also
// reduced so that integer digits plus precision stay within FLOAT_MAX_WIDTH; the buffer has room for
// the sign, the decimal point and an exponent on top of that, so that no capped result loses its last
// digits (only a long double beyond about 1e325 in %Lf form can still be cut).
constexpr int FLOAT_MAX_WIDTH = 325;
// One below FLOAT_MAX_WIDTH, which leaves room for one integer digit: 1 + 324 = 325.
constexpr int FLOAT_MAX_PRECISION = 324;
constexpr size_t FLOAT_BUFFER = FLOAT_MAX_WIDTH + 16;

// How an argument is read with va_arg, not how it is printed: %d, %c and a star width all read
// Int. None marks an argument no conversion has claimed; it is zero, so the = {} in Parsed sets it
// throughout.
enum class ArgType : unsigned char { None, Int, Wide, Pointer, Double, LongDouble };

enum class Conv : unsigned char {
    Text, // a literal run of the format
    Signed,
    Unsigned,
    Octal,
    Hex,
    HexUpper,
    Char,
    String,
    Pointer,
    Count,
    Float,
};

// The length modifier. Char and Short arguments still arrive as int through C's default promotions
// and are narrowed when printed. For integers LongDouble acts like Wide.
enum class Size : unsigned char { Char, Short, Int, Wide, LongDouble };

constexpr unsigned FLAG_SPACE = 1u << 0;
constexpr unsigned FLAG_ALT = 1u << 1;
constexpr unsigned FLAG_PLUS = 1u << 2;
constexpr unsigned FLAG_LEFT = 1u << 3;
constexpr unsigned FLAG_ZERO = 1u << 4;
constexpr unsigned FLAG_QUOTE = 1u << 5;
constexpr unsigned FLAG_WIDTH_ARG = 1u << 6; // width taken from argument width_arg
constexpr unsigned FLAG_PREC = 1u << 7;      // a precision was written
constexpr unsigned FLAG_PREC_ARG = 1u << 8;  // precision taken from argument prec_arg

struct Segment {
    Conv conv;
    Size size;
    char letter; // the conversion letter, for floats
    unsigned flags;
    char const* text; // Text: the run
    size_t text_len;
    int width;
    int precision;
    int width_arg; // argument indexes, 0-based
    int prec_arg;
    int value_arg; // -1 for Text
};

// The live member is told by Parsed::types at the same index. An int is kept in wide,
// sign-extended.
union ArgValue {
    int64_t wide;
    void* pointer;
    double dnum;
    long double ldnum;
};

// arg_count is the highest argument number referred to, not the number of conversions:
// "%2$d%1$d%1$d" has three conversions and an arg_count of 2.
struct Parsed {
    Segment segments[PRINTF_MAX_SEGMENTS];
    int segment_count = 0;
    ArgType types[PRINTF_MAX_ARGS] = {};
    int arg_count = 0;
};

// Fixed by the first argument taken. Numbered and unnumbered arguments, stars included, cannot be
// mixed: "%1$*d" is rejected.
enum class Mode : unsigned char { Unknown, Positional, Sequential };

class Parser {
public:
    explicit Parser(Parsed& out) : out_(out) {}

    // False when the format must produce nothing.
    bool parse(char const* format)
    {
        char const* p = format;
        char const* run = p; // start of the pending text run
        // run trails p and marks text not yet stored. For "a%%b%d" the pair stores "a%", reaching
        // %d stores "b", and the conversion follows as the third segment.
        while (*p) {
            if (*p != '%') {
                ++p;
                continue;
            }
            if (p[1] == '%') {
                // "%%": the run ends with one '%', the next one starts after the pair.
                if (!add_text(run, p + 1))
                    return false;
                p += 2;
                run = p;
                continue;
            }
            char const* conv_start = p;
            Segment seg{};
            char const* end = nullptr;
            Outcome o = parse_conversion(p + 1, seg, &end);
            if (o == Outcome::Fail)
                return false;
            if (o == Outcome::Unknown) {
                // Left in the output as it was written, as part of the current run.
                p = end;
                continue;
            }
            // The pending text is stored first, which keeps the segments in output order.
            if (!add_text(run, conv_start) || !add_segment(seg))
                return false;
            p = end;
            run = p;
        }
        if (!add_text(run, p))
            return false;
        // Every argument up to the last one referred to needs a known type, or the ones after it cannot
        // be fetched.
        for (int i = 0; i < out_.arg_count; ++i) {
            // "%2$d" on its own stops here: arg_count is 2 but types[0] was not set.
            if (out_.types[i] == ArgType::None)
                return false;
        }
        return true;
    }

private:
    enum class Outcome { Ok, Unknown, Fail };

    bool add_segment(Segment const& seg)
    {
        // Too many segments reject the whole format rather than cut off its tail.
        if (out_.segment_count >= PRINTF_MAX_SEGMENTS)
            return false;
        out_.segments[out_.segment_count++] = seg;
        return true;
    }

    bool add_text(char const* begin, char const* end)
    {
        // Adjacent conversions such as "%d%d" leave an empty run, which must not use up a segment.
        if (begin == end)
            return true;
        Segment seg{};
        seg.conv = Conv::Text;
        seg.text = begin;
        seg.text_len = size_t(end - begin);
        seg.value_arg = -1;
        return add_segment(seg);
    }

    // Reads up to three digits' worth beyond the limit, saturating, so that huge numbers stay huge.
    static int read_number(char const*& p)
    {
        int64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            // Once n has reached the limit, further digits are consumed but not added. n stays
            // below about 2.2e10, well within int64_t.
            if (n < INT32_MAX)
                n = n * 10 + (*p - '0');
            ++p;
        }
        return n > INT32_MAX ? INT32_MAX : int(n);
    }

    // "N$" after a '%' or a '*': the argument number, or 0 when absent. -1 for a bad number.
    static int read_position(char const*& p)
    {
        // q looks ahead and p moves only when the '$' is there, so the digits of "%10d" stay
        // unread and later become the width.
        char const* q = p;
        if (*q < '1' || *q > '9')
            return 0;
        int n = read_number(q);
        if (*q != '$')
            return 0;
        p = q + 1;
        return n <= PRINTF_MAX_ARGS ? n : -1;
    }

    // Argument slot for a conversion or a star; position is 1-based or 0 for "the next one".
    bool take_arg(int position, ArgType type, int* index)
    {
        Mode wanted = position ? Mode::Positional : Mode::Sequential;
        if (mode_ == Mode::Unknown)
            mode_ = wanted;
        else if (mode_ != wanted)
            return false;
        int i;
        if (position) {
            i = position - 1;
        } else {
            if (next_arg_ >= PRINTF_MAX_ARGS)
                return false;
            i = next_arg_++;
        }
        // Sharing is fine when the types agree, as in "%1$d %1$x"; "%1$d %1$s" fails.
        if (out_.types[i] != ArgType::None && out_.types[i] != type)
            return false; // one argument read as two different types
        out_.types[i] = type;
        // Positions may come in any order, so the highest one is kept.
        if (i + 1 > out_.arg_count)
            out_.arg_count = i + 1;
        *index = i;
        return true;
    }

    // A star seen while scanning. It claims its argument only after the conversion letter is
    // known, so an unrecognised conversion uses up no argument and a width or precision written
    // later can cancel the star.
    struct PendingStar {
        bool used = false;
        int position = 0;
    };

    Outcome parse_conversion(char const* p, Segment& seg, char const** end)
    {
        int position = read_position(p);
        if (position < 0)
            return Outcome::Fail;
        PendingStar width_star, prec_star;
        seg.size = Size::Int;
        for (;;) {
            char c = *p++;
            switch (c) {
            case ' ': seg.flags |= FLAG_SPACE; continue;
            case '#': seg.flags |= FLAG_ALT; continue;
            case '+': seg.flags |= FLAG_PLUS; continue;
            case '-':
                seg.flags |= FLAG_LEFT;
                seg.flags &= ~FLAG_ZERO;
                continue;
            case '0':
                if (!(seg.flags & FLAG_LEFT))
                    seg.flags |= FLAG_ZERO;
                continue;
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                --p;
                seg.width = read_number(p);
                seg.flags &= ~FLAG_WIDTH_ARG;
                width_star.used = false;
                continue;
            case '*':
                width_star.used = true;
                width_star.position = read_position(p);
                if (width_star.position < 0)
                    return Outcome::Fail;
                continue;
            case '.':
                seg.flags |= FLAG_PREC;
                if (*p == '*') {
                    ++p;
                    prec_star.used = true;
                    prec_star.position = read_position(p);
                    if (prec_star.position < 0)
                        return Outcome::Fail;
                } else {
                    bool negative = *p == '-';
                    if (negative)
                        ++p;
                    int n = read_number(p);
                    seg.precision = negative ? -n : n;
                    prec_star.used = false;
                }
                continue;
            case 'h': seg.size = seg.size == Size::Short ? Size::Char : Size::Short; continue;
            case 'l':
            case 'q':
            case 'O':
            case 'z':
            case 'j':
            case 't': seg.size = Size::Wide; continue;
            case 'L': seg.size = Size::LongDouble; continue;
            case 'd':
            case 'i': seg.conv = Conv::Signed; break;
            case 'u': seg.conv = Conv::Unsigned; break;
            case 'o': seg.conv = Conv::Octal; break;
            case 'x': seg.conv = Conv::Hex; break;
            case 'X': seg.conv = Conv::HexUpper; break;
            case 'c': seg.conv = Conv::Char; break;
            case 'S':
                seg.flags |= FLAG_QUOTE;
                seg.conv = Conv::String;
                break;
            case 's':
                if (seg.flags & FLAG_ALT)
                    seg.flags |= FLAG_QUOTE;
                seg.conv = Conv::String;
                break;
            case 'p': seg.conv = Conv::Pointer; break;
            case 'n': seg.conv = Conv::Count; break;
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G': seg.conv = Conv::Float; break;
            case '\0': *end = p - 1; return Outcome::Unknown;
            default: *end = p; return Outcome::Unknown;
            }
            seg.letter = c;
            break;
        }
        *end = p;
        // Arguments are numbered in the order C reads them: width, precision, value.
        if (width_star.used) {
            if (!take_arg(width_star.position, ArgType::Int, &seg.width_arg))
                return Outcome::Fail;
            seg.flags |= FLAG_WIDTH_ARG;
        }
        if (prec_star.used) {
            if (!take_arg(prec_star.position, ArgType::Int, &seg.prec_arg))
                return Outcome::Fail;
            seg.flags |= FLAG_PREC_ARG;
        }
        ArgType type;
        switch (seg.conv) {
        case Conv::String:
        case Conv::Pointer:
        case Conv::Count: type = ArgType::Pointer; break;
        case Conv::Float: type = seg.size == Size::LongDouble ? ArgType::LongDouble : ArgType::Double; break;
        default:
            type = seg.size == Size::Wide || seg.size == Size::LongDouble ? ArgType::Wide : ArgType::Int;
            break;
        }
        if (!take_arg(position, type, &seg.value_arg))
            return Outcome::Fail;
        return Outcome::Ok;
    }

    Parsed& out_;
    Mode mode_ = Mode::Unknown;
    int next_arg_ = 0;
};

// Passes characters to the sink one at a time and counts those it accepts. The count is 64-bit so
// that very long output does not overflow it, and it is also the number %n stores. Each writer
// returns false as soon as the sink refuses a character, and callers must pass that on at once.
class Output {
public:
    Output(PrintfSink sink, void* ctx) : sink_(sink), ctx_(ctx) {}

    bool put(char c)
    {
        if (!sink_(ctx_, static_cast<unsigned char>(c)))
            return false;
        ++count_;
        return true;
    }
    bool write(char const* s, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            if (!put(s[i]))
                return false;
        }
        return true;
    }
    bool repeat(char c, int64_t n)
    {
        for (int64_t i = 0; i < n; ++i) {
            if (!put(c))
                return false;
        }
        return true;
    }
    int64_t count() const { return count_; }

private:
    PrintfSink sink_;
    void* ctx_;
    int64_t count_ = 0;
};

// Width and precision of one conversion after the star arguments are applied; precision -1 is "none".
struct Field {
    unsigned flags;
    int64_t width;
    int precision;
};

Field resolve_field(Segment const& seg, ArgValue const* args)
{
    Field f{seg.flags, seg.width, -1};
    if (seg.flags & FLAG_WIDTH_ARG) {
        // Held in 64 bits so that negating INT_MIN is defined: it becomes a width of 2147483648.
        int64_t w = int(args[seg.width_arg].wide);
        if (w < 0) {
            // A negative width from an argument is a '-' flag with the positive width.
            f.flags |= FLAG_LEFT;
            f.flags &= ~FLAG_ZERO;
            w = -w;
        }
        f.width = w;
    }
    if (seg.flags & FLAG_PREC)
        f.precision = (seg.flags & FLAG_PREC_ARG) ? int(args[seg.prec_arg].wide) : seg.precision;
    // Any negative precision counts as not written, which also lets the '0' flag take effect again
    // in write_integer.
    if (f.precision < 0)
        f.precision = -1;
    return f;
}

// len must be exactly what body writes, or the field gets the wrong width. Width 8 with len 5
// gives three spaces, in front by default and behind with FLAG_LEFT.
bool pad_then(Output& out, Field const& f, int64_t len, bool (*body)(Output&, void const*), void const* data)
{
    int64_t pad = f.width > len ? f.width - len : 0;
    if (!(f.flags & FLAG_LEFT) && !out.repeat(' ', pad))
        return false;
    if (!body(out, data))
        return false;
    return (f.flags & FLAG_LEFT) ? out.repeat(' ', pad) : true;
}

bool write_integer(Output& out, Segment const& seg, Field const& f, int64_t raw)
{
    bool is_signed = seg.conv == Conv::Signed;
    bool negative = false;
    uint64_t magnitude;
    switch (seg.size) {
    case Size::Char:
        raw = is_signed ? int64_t(static_cast<signed char>(raw)) : int64_t(static_cast<unsigned char>(raw));
        break;
    case Size::Short:
        raw = is_signed ? int64_t(static_cast<short>(raw)) : int64_t(static_cast<unsigned short>(raw));
        break;
    case Size::Int:
        raw = is_signed ? int64_t(static_cast<int>(raw)) : int64_t(static_cast<unsigned>(raw));
        break;
    case Size::Wide:
    case Size::LongDouble: break;
    }
    if (is_signed && raw < 0) {
        negative = true;
        magnitude = 0 - static_cast<uint64_t>(raw);
    } else {
        magnitude = static_cast<uint64_t>(raw);
    }
    unsigned base = 10;
    char const* digit_set = "0123456789abcdefghijklmnopqrstuvwxyz";
    switch (seg.conv) {
    case Conv::Octal: base = 8; break;
    case Conv::Hex: base = 16; break;
    case Conv::HexUpper:
        base = 16;
        digit_set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        break;
    default: break;
    }
    char digits[24];
    int ndigits = 0; // written from the end of digits
    for (uint64_t v = magnitude; v; v /= base)
        digits[sizeof digits - 1 - ndigits++] = digit_set[v % base];
    if (magnitude == 0 && f.precision != 0)
        digits[sizeof digits - 1 - ndigits++] = '0';

    char prefix[2];
    int prefix_len = 0;
    if (negative)
        prefix[prefix_len++] = '-';
    else if (is_signed && (f.flags & FLAG_PLUS))
        prefix[prefix_len++] = '+';
    else if (is_signed && (f.flags & FLAG_SPACE))
        prefix[prefix_len++] = ' ';
    if ((f.flags & FLAG_ALT) && magnitude != 0 && base == 16) {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = seg.conv == Conv::HexUpper ? 'X' : 'x';
    }
    int64_t zeros = f.precision > ndigits ? f.precision - ndigits : 0;
    // The alternate octal form begins with a zero, which a precision may already supply.
    if ((f.flags & FLAG_ALT) && base == 8 && zeros == 0 &&
        (ndigits == 0 || digits[sizeof digits - ndigits] != '0'))
        zeros = 1;
    if ((f.flags & FLAG_ZERO) && f.precision < 0 && f.width > prefix_len + zeros + ndigits)
        zeros = f.width - prefix_len - ndigits;
    int64_t len = prefix_len + zeros + ndigits;
    int64_t pad = f.width > len ? f.width - len : 0;
    if (!(f.flags & FLAG_LEFT) && !out.repeat(' ', pad))
        return false;
    if (!out.write(prefix, size_t(prefix_len)) || !out.repeat('0', zeros) ||
        !out.write(digits + sizeof digits - ndigits, size_t(ndigits)))
        return false;
    return (f.flags & FLAG_LEFT) ? out.repeat(' ', pad) : true;
}

// Carries the arguments of write_quoted through the untyped data pointer of pad_then. len leaves
// out the quotes.
struct QuotedText {
    char const* text;
    size_t len;
    bool quote;
};

bool write_quoted(Output& out, void const* data)
{
    auto const* q = static_cast<QuotedText const*>(data);
    if (q->quote && !out.put('"'))
        return false;
    if (!out.write(q->text, q->len))
        return false;
    return q->quote ? out.put('"') : true;
}

bool write_string(Output& out, Field const& f, char const* s)
{
    QuotedText q{s, 0, (f.flags & FLAG_QUOTE) != 0};
    if (!s) {
        // The marker appears whole or not at all: a precision below 5 gives empty text instead of
        // a piece of "(nil)". In that case requested quotes are still written.
        if (f.precision < 0 || f.precision >= 5) {
            q.text = "(nil)";
            q.len = 5;
            q.quote = false;
        } else {
            q.text = "";
        }
    } else {
        // Never read past the precision: the argument need not be NUL-terminated.
        q.len = f.precision < 0 ? std::strlen(s) : strnlen(s, size_t(f.precision));
    }
    // The quotes count towards the width but not the precision: "%5S" of ab is one space and then
    // ab in quotes.
    return pad_then(out, f, int64_t(q.len) + (q.quote ? 2 : 0), write_quoted, &q);
}

bool write_pointer(Output& out, Segment const& seg, Field const& f, void* p)
{
    if (!p) {
        QuotedText q{"(nil)", 5, false};
        return pad_then(out, f, 5, write_quoted, &q);
    }
    Segment hex = seg;
    hex.conv = Conv::Hex;
    hex.size = Size::Wide;
    // Of the flags only '-' is kept, and FLAG_ALT is added to get the "0x". Precision -1 drops any
    // written precision, so the address is not padded with zeros.
    Field hf{(f.flags & (FLAG_LEFT)) | FLAG_ALT, f.width, -1};
    return write_integer(out, hex, hf, int64_t(reinterpret_cast<uintptr_t>(p)));
}

bool write_char(Output& out, Field const& f, int64_t value)
{
    char c = static_cast<char>(value);
    // The explicit length of 1 lets a zero character be written like any other.
    QuotedText q{&c, 1, false};
    return pad_then(out, f, 1, write_quoted, &q);
}

template <class T> int integer_digits(T value)
{
    if (!std::isfinite(value))
        return 1;
    if (value < 0)
        value = -value;
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// Builds a small format from the resolved field and lets snprintf convert the value. Stars have
// become plain numbers by now, so the value is the one argument to pass.
bool write_float(Output& out, Segment const& seg, Field const& f, ArgValue const& value)
{
    bool is_long = seg.size == Size::LongDouble;
    // At most 16 bytes are used: '%', five flags, three width digits, ".324", 'L', the letter and
    // the NUL.
    char format[32];
    size_t n = 0;
    format[n++] = '%';
    if (f.flags & FLAG_LEFT)
        format[n++] = '-';
    if (f.flags & FLAG_PLUS)
        format[n++] = '+';
    if (f.flags & FLAG_SPACE)
        format[n++] = ' ';
    if (f.flags & FLAG_ALT)
        format[n++] = '#';
    if (f.flags & FLAG_ZERO)
        format[n++] = '0';
    int64_t width = f.width > FLOAT_MAX_WIDTH ? FLOAT_MAX_WIDTH : f.width;
    int precision = f.precision > FLOAT_MAX_PRECISION ? FLOAT_MAX_PRECISION : f.precision;
    if (precision >= 0) {
        // For 1e20 with precision 324, digits is 21; 345 exceeds 325, so the precision drops to
        // 304.
        int digits = is_long ? integer_digits(value.ldnum) : integer_digits(value.dnum);
        if (digits + precision > FLOAT_MAX_WIDTH)
            precision = digits >= FLOAT_MAX_WIDTH ? 0 : FLOAT_MAX_WIDTH - digits;
    }
    if (width > 0)
        n += size_t(std::snprintf(format + n, sizeof format - n, "%d", int(width)));
    if (precision >= 0)
        n += size_t(std::snprintf(format + n, sizeof format - n, ".%d", precision));
    if (is_long)
        format[n++] = 'L';
    format[n++] = seg.letter;
    format[n] = '\0';

    char text[FLOAT_BUFFER];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int len = is_long ? std::snprintf(text, sizeof text, format, value.ldnum)
                      : std::snprintf(text, sizeof text, format, value.dnum);
#pragma GCC diagnostic pop
    // A failed conversion prints nothing, but the segments after it are still written; false would
    // have ended the output.
    if (len < 0)
        return true;
    // snprintf returns the length it wanted, which can exceed what it stored.
    if (size_t(len) >= sizeof text)
        len = int(sizeof text - 1);
    return out.write(text, size_t(len));
}

// The length modifier decides how many bytes are written, so it must match the type the caller's
// pointer refers to: %hhn writes one byte, %n an int, %ln eight bytes. The count is narrowed to
// fit, and a null target is skipped.
void store_count(Segment const& seg, void* target, int64_t count)
{
    if (!target)
        return;
    switch (seg.size) {
    case Size::Char: *static_cast<signed char*>(target) = static_cast<signed char>(count); break;
    case Size::Short: *static_cast<short*>(target) = static_cast<short>(count); break;
    case Size::Int: *static_cast<int*>(target) = static_cast<int>(count); break;
    case Size::Wide:
    case Size::LongDouble: *static_cast<int64_t*>(target) = count; break;
    }
}

bool write_segment(Output& out, Segment const& seg, ArgValue const* args)
{
    // Must come before args is indexed, because a text segment has a value_arg of -1.
    if (seg.conv == Conv::Text)
        return out.write(seg.text, seg.text_len);
    Field f = resolve_field(seg, args);
    ArgValue const& v = args[seg.value_arg];
    switch (seg.conv) {
    case Conv::Text: break;
    case Conv::Signed:
    case Conv::Unsigned:
    case Conv::Octal:
    case Conv::Hex:
    case Conv::HexUpper: return write_integer(out, seg, f, v.wide);
    case Conv::Char: return write_char(out, f, v.wide);
    case Conv::String: return write_string(out, f, static_cast<char const*>(v.pointer));
    case Conv::Pointer: return write_pointer(out, seg, f, v.pointer);
    case Conv::Count: store_count(seg, v.pointer, out.count()); return true;
    case Conv::Float: return write_float(out, seg, f, v);
    }
    return true;
}

} // namespace

int Telk_printf_engine(PrintfSink sink, void* ctx, char const* format, va_list args)
{
    Parsed parsed;
    Parser parser(parsed);
    // Returns 0 without calling the sink; a valid format with empty output returns 0 as well.
    if (!format || !parser.parse(format))
        return 0;
    // Fetch everything first, in argument order, so that positional formats may use them in any order.
    ArgValue values[PRINTF_MAX_ARGS];
    // take_arg limits the indexes, so arg_count cannot exceed the array, and the parser has made
    // sure that each entry below it has a type.
    for (int i = 0; i < parsed.arg_count; ++i) {
        switch (parsed.types[i]) {
        case ArgType::None: break; // excluded by the parser
        case ArgType::Int: values[i].wide = va_arg(args, int); break;
        case ArgType::Wide: values[i].wide = va_arg(args, int64_t); break;
        case ArgType::Pointer: values[i].pointer = va_arg(args, void*); break;
        case ArgType::Double: values[i].dnum = va_arg(args, double); break;
        case ArgType::LongDouble: values[i].ldnum = va_arg(args, long double); break;
        }
    }
    Output out(sink, ctx);
    for (int i = 0; i < parsed.segment_count; ++i) {
        // Stops at the first refused character, so a %n placed after that point stores nothing.
        if (!write_segment(out, parsed.segments[i], values))
            break;
    }
    return out.count() > INT32_MAX ? INT32_MAX : int(out.count());
}

// ---- sinks ----

namespace {

struct BoundedSink {
    char* buffer;
    size_t size;
    size_t stored;
};

// May fill all size bytes, the last one included. A completely full buffer is how Telk_mvsnprintf
// learns that the final character has to give way to the NUL.
bool bounded_put(void* ctx, unsigned char c)
{
    auto* s = static_cast<BoundedSink*>(ctx);
    if (s->size == 0)
        return true; // counts only
    if (s->stored >= s->size)
        return false;
    s->buffer[s->stored++] = char(c);
    return true;
}

// ctx is the address of the caller's write pointer, which moves on with each character. It knows
// no limit, so the buffer must be large enough for the whole output and a NUL.
bool unbounded_put(void* ctx, unsigned char c)
{
    char** p = static_cast<char**>(ctx);
    *(*p)++ = char(c);
    return true;
}

// Takes the byte as unsigned, so a written 0xFF comes back as 255 and is not mistaken for EOF.
bool stream_put(void* ctx, unsigned char c)
{
    return std::fputc(c, static_cast<FILE*>(ctx)) != EOF;
}

// Formatted text for a DynBuf is gathered in a small block and appended a block at a time, not
// byte by byte.
struct DynBufSink {
    DynBuf* buf;
    // Keeps the first error from DynBuf::add; after it flush appends nothing more.
    TELKcode result;
    size_t staged;
    unsigned char stage[256];

    bool flush()
    {
        if (staged && result == TELKE_OK)
            result = buf->add(stage, staged);
        staged = 0;
        return result == TELKE_OK;
    }
};

bool dynbuf_put(void* ctx, unsigned char c)
{
    auto* s = static_cast<DynBufSink*>(ctx);
    // Flushes only when another character arrives at a full block, so up to 256 bytes remain
    // staged at the end and the owner has to flush once more.
    if (s->staged == sizeof s->stage && !s->flush())
        return false;
    s->stage[s->staged++] = c;
    return true;
}

} // namespace

// Returns the number of characters kept, where C's snprintf returns the length it wanted. With
// size 4 and the output "hello", four characters are stored, the fifth is refused, and the last
// 'l' is overwritten: the buffer holds "hel" and the result is 3. A size of 0 leaves the buffer
// alone and returns the full count.
int Telk_mvsnprintf(char* buffer, size_t size, char const* format, va_list args)
{
    BoundedSink sink{buffer, size, 0};
    int n = Telk_printf_engine(bounded_put, &sink, format, args);
    if (size == 0)
        return n;
    if (sink.stored == size) {
        buffer[size - 1] = '\0';
        return int(size - 1);
    }
    buffer[sink.stored] = '\0';
    return int(sink.stored);
}

int Telk_msnprintf(char* buffer, size_t size, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = Telk_mvsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

char* Telk_vaprintf(char const* format, va_list args)
{
    DynBuf buf(PRINTF_APRINTF_MAX);
    if (buf.add_vprintf(format, args) != TELKE_OK)
        return nullptr;
    // Empty output gets an allocated empty string, so null is left to mean failure.
    if (buf.length() == 0)
        return tstrdup("");
    return buf.take(nullptr);
}

char* Telk_aprintf(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    char* s = Telk_vaprintf(format, args);
    va_end(args);
    return s;
}

// Success is judged by the sink's stored result, not by the engine's count, which is ignored. A
// rejected format therefore appends nothing and returns TELKE_OK.
TELKcode DynBuf::add_vprintf(char const* format, va_list args)
{
    DynBufSink sink{this, TELKE_OK, 0, {}};
    Telk_printf_engine(dynbuf_put, &sink, format, args);
    // Appends the last partial block; without it the end of the text would be lost.
    if (sink.flush())
        return TELKE_OK;
    // DynBuf::add has already released the storage.
    return sink.result == TELKE_TOO_LARGE ? TELKE_TOO_LARGE : TELKE_OUT_OF_MEMORY;
}

TELKcode DynBuf::add_printf(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    TELKcode rc = add_vprintf(format, args);
    va_end(args);
    return rc;
}

} // namespace telk

extern "C" {

TELK_EXPORT int telk_mvsnprintf(char* buffer, size_t maxlength, char const* format, va_list args)
{
    return telk::Telk_mvsnprintf(buffer, maxlength, format, args);
}

TELK_EXPORT int telk_msnprintf(char* buffer, size_t maxlength, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = telk::Telk_mvsnprintf(buffer, maxlength, format, args);
    va_end(args);
    return n;
}

TELK_EXPORT int telk_mvsprintf(char* buffer, char const* format, va_list args)
{
    // The sink advances end, so it marks where the NUL belongs, even after a rejected format,
    // which gives an empty string.
    char* end = buffer;
    int n = telk::Telk_printf_engine(telk::unbounded_put, &end, format, args);
    *end = '\0';
    return n;
}

TELK_EXPORT int telk_msprintf(char* buffer, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = telk_mvsprintf(buffer, format, args);
    va_end(args);
    return n;
}

TELK_EXPORT int telk_mvfprintf(FILE* fd, char const* format, va_list args)
{
    // A write error shortens the count instead of giving a negative result as C's fprintf does.
    return telk::Telk_printf_engine(telk::stream_put, fd, format, args);
}

TELK_EXPORT int telk_mfprintf(FILE* fd, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = telk_mvfprintf(fd, format, args);
    va_end(args);
    return n;
}

TELK_EXPORT int telk_mvprintf(char const* format, va_list args)
{
    return telk_mvfprintf(stdout, format, args);
}

TELK_EXPORT int telk_mprintf(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    // Goes through the va_list form, since a function cannot pass its own "..." on directly.
    int n = telk_mvfprintf(stdout, format, args);
    va_end(args);
    return n;
}

TELK_EXPORT char* telk_mvaprintf(char const* format, va_list args)
{
    // The caller owns the returned string; null means that the text grew too large or memory ran
    // out.
    return telk::Telk_vaprintf(format, args);
}

TELK_EXPORT char* telk_maprintf(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    char* s = telk::Telk_vaprintf(format, args);
    va_end(args);
    return s;
}

} // extern "C"

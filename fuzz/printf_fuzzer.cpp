// The printf engine against the C library's for the conversions both define alike: flags, widths and
// precisions (also given as "*"), length modifiers and the integer, character and string conversions,
// in one format with text around it. Cut to a smaller buffer, the output must be the first part of
// the whole output and the count what was kept. Floating-point conversions only have to run.
//
// Input: a byte of flags (bits 0-4: "-", "+", " ", "#", "0"), a width byte and a precision byte (0-99
// a number, 100-199 none, 200 and up "*"), a byte choosing the length modifier and the conversion, a
// byte of the cut size, eight bytes of the argument, then the text (up to NUL) and the string argument.
#include "util/mprintf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The formats are made at run time on purpose.
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"

namespace {

struct Conversion {
    char const* length;
    char conv;
};
constexpr Conversion kConversions[] = {
    {"", 'd'},   {"", 'i'},  {"", 'u'},   {"", 'x'},   {"", 'X'},  {"", 'o'},  {"", 'c'},
    {"", 's'},   {"l", 'd'}, {"ll", 'd'}, {"ll", 'u'}, {"l", 'x'}, {"z", 'u'}, {"h", 'd'},
    {"hh", 'u'}, {"", '%'},  {"", 'f'},   {"", 'e'},   {"", 'g'},  {"", 'E'},
};

int format_both(char* mine, size_t mine_size, char* theirs, size_t theirs_size, char const* format,
                Conversion const& c, int width, int precision, uint64_t value, char const* text)
{
    // The arguments in order: the "*" width, the "*" precision, then the value.
    int r = 0;
    auto call = [&](auto... args) {
        r = telk::Telk_msnprintf(mine, mine_size, format, args...);
        if (theirs)
            std::snprintf(theirs, theirs_size, format, args...);
    };
    auto with_value = [&](auto... stars) {
        std::string len = c.length;
        switch (c.conv) {
        case 's': call(stars..., text); break;
        case '%': call(stars...); break;
        case 'f':
        case 'e':
        case 'g':
        case 'E': {
            double d = 0;
            std::memcpy(&d, &value, sizeof d);
            call(stars..., d);
            break;
        }
        default:
            if (len == "ll")
                call(stars..., static_cast<long long>(value));
            else if (len == "l")
                call(stars..., static_cast<long>(value));
            else if (len == "z")
                call(stars..., static_cast<size_t>(value));
            else
                call(stars..., static_cast<int>(value));
        }
    };
    if (width >= 0 && precision >= 0)
        with_value(width, precision);
    else if (width >= 0)
        with_value(width);
    else if (precision >= 0)
        with_value(precision);
    else
        with_value();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 13)
        return 0;
    unsigned flags = data[0];
    unsigned wbyte = data[1];
    unsigned pbyte = data[2];
    Conversion const& c = kConversions[data[3] % (sizeof kConversions / sizeof kConversions[0])];
    size_t cut = data[4];
    uint64_t value = 0;
    std::memcpy(&value, data + 5, 8);
    if (c.conv == 'c' && !(value & 0xff))
        value |= 1; // a NUL character would end the text early
    std::string rest(reinterpret_cast<char const*>(data + 13), size - 13);
    std::string text = rest.substr(0, rest.find('\0'));
    std::string arg = rest.find('\0') == std::string::npos ? "" : rest.substr(rest.find('\0') + 1);
    for (char& ch : text) {
        if (ch == '%')
            ch = '_'; // the one conversion is the fuzzed one
    }

    std::string format = text + "%";
    static constexpr char kFlags[] = "-+ #0";
    for (int i = 0; i < 5; ++i) {
        if (flags & (1u << i))
            format += kFlags[i];
    }
    int star_width = -1;
    int star_precision = -1;
    if (wbyte < 100)
        format += std::to_string(wbyte);
    else if (wbyte >= 200) {
        format += '*';
        star_width = int(wbyte) - 200;
    }
    if (pbyte < 100)
        format += "." + std::to_string(pbyte);
    else if (pbyte >= 200) {
        format += ".*";
        star_precision = int(pbyte) - 200;
    }
    format += c.length;
    format += c.conv;
    format += text;

    // Where the two engines are meant to differ: "#" puts quotes around a string, "%c" of a NUL, a
    // "%%" with flags, and the floating-point text, which the platform makes anyway.
    bool compare = !(c.conv == 's' && (flags & 8)) && c.conv != 'c' && c.conv != '%' && c.conv != 'f' &&
                   c.conv != 'e' && c.conv != 'g' && c.conv != 'E';
    static char mine[4096];
    static char theirs[4096];
    int n = format_both(mine, sizeof mine, compare ? theirs : nullptr, sizeof theirs, format.c_str(), c,
                        star_width, star_precision, value, arg.c_str());
    if (compare && std::strcmp(mine, theirs) != 0) {
        std::fprintf(stderr, "format '%s'\n  engine: '%s'\n  libc:   '%s'\n", format.c_str(), mine, theirs);
        std::abort();
    }
    if (size_t(n) != std::strlen(mine)) {
        std::fprintf(stderr, "format '%s' returned %d for %zu characters\n", format.c_str(), n,
                     std::strlen(mine));
        std::abort();
    }
    if (cut) {
        static char small[256];
        int k = format_both(small, cut, nullptr, 0, format.c_str(), c, star_width, star_precision, value,
                            arg.c_str());
        size_t want = std::min(std::strlen(mine), cut - 1);
        if (size_t(k) != want || std::strncmp(small, mine, want) != 0 || small[want] != '\0') {
            std::fprintf(stderr, "format '%s' cut to %zu: '%s' (%d), whole '%s'\n", format.c_str(), cut,
                         small, k, mine);
            std::abort();
        }
    }
    return 0;
}

/*
 * Turns bytes into Base64 text and back. Both public encoders run one routine that differs only in
 * alphabet and padding and maps three bytes to four characters. The decoder settles length and
 * padding first, so it can size its buffer exactly, and then rejects foreign characters as it
 * meets them. The out parameters are cleared on entry and receive a hook allocation, owned by the
 * caller, only on success.
 */
#include "util/base64.h"

#include "util/alloc.h"

#include <cstdint>
#include <cstring>

namespace telk {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TELKcode encode(char const* alphabet, bool pad, void const* bytes, size_t length, char** out,
                size_t* out_length)
{
    *out = nullptr;
    *out_length = 0;
    auto const* in = static_cast<unsigned char const*>(bytes);
    // A null pointer with length 0 still goes on to allocate an empty text, so *out is non-null
    // after every success.
    if (length == 0)
        length = in ? strlen(reinterpret_cast<char const*>(in)) : 0;
    if (length >= BASE64_INPUT_MAX)
        return TELKE_OUT_OF_MEMORY;
    // Each started group of three bytes takes four characters, plus one for the NUL: 4 bytes need
    // 2 * 4 + 1 = 9. Unpadded text may leave the end of the block unused.
    char* text = static_cast<char*>(tmalloc((length + 2) / 3 * 4 + 1));
    if (!text)
        return TELKE_OUT_OF_MEMORY;
    char* o = text;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 0x3F];
        *o++ = alphabet[(v >> 6) & 0x3F];
        *o++ = alphabet[v & 0x3F];
    }
    // One or two bytes are left over, and the missing low bits are taken as zero. The single byte
    // 0x4D gives v = 0x4D0000, so the values 19 and 16, hence "TQ==" with padding and "TQ"
    // without.
    if (size_t rest = length - i) {
        uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 0x3F];
        if (rest == 2)
            *o++ = alphabet[(v >> 6) & 0x3F];
        if (pad) {
            if (rest == 1)
                *o++ = '=';
            *o++ = '=';
        }
    }
    *o = '\0';
    *out = text;
    *out_length = size_t(o - text);
    return TELKE_OK;
}

// The 6-bit value of a standard-alphabet character, or -1 (also for "=").
int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

TELKcode base64_encode(void const* bytes, size_t length, char** out, size_t* out_length)
{
    return encode(kStandard, true, bytes, length, out, out_length);
}

TELKcode base64url_encode(void const* bytes, size_t length, char** out, size_t* out_length)
{
    return encode(kUrlSafe, false, bytes, length, out, out_length);
}

TELKcode base64_decode(char const* text, unsigned char** out, size_t* out_length)
{
    *out = nullptr;
    *out_length = 0;
    size_t length = text ? strlen(text) : 0;
    if (length == 0 || length % 4 != 0)
        return TELKE_BAD_CONTENT_ENCODING;
    size_t padding = 0;
    // Only the run at the very end is counted; an "=" further forward fails later, because sextet
    // has no value for it.
    while (padding < length && text[length - 1 - padding] == '=') {
        if (++padding > 2)
            return TELKE_BAD_CONTENT_ENCODING;
    }
    // At least 1, since length is at least 4 and padding at most 2.
    size_t size = length / 4 * 3 - padding;
    auto* buf = static_cast<unsigned char*>(tmalloc(size + 1));
    if (!buf)
        return TELKE_OUT_OF_MEMORY;
    auto const* in = reinterpret_cast<unsigned char const*>(text);
    unsigned char* o = buf;
    size_t groups = length / 4;
    for (size_t g = 0; g < groups; ++g) {
        // The padded last group carries 4 - padding characters of data.
        size_t chars = (g + 1 == groups) ? 4 - padding : 4;
        uint32_t v = 0;
        // Padding positions shift in zero bits, so the data bytes sit at the same place in every
        // group: "TQ==" gives v = 0x4D0000 and stores the one byte 0x4D.
        for (size_t k = 0; k < 4; ++k) {
            int s = 0;
            if (k < chars) {
                s = sextet(in[g * 4 + k]);
                if (s < 0) {
                    tfree(buf);
                    return TELKE_BAD_CONTENT_ENCODING;
                }
            }
            v = v << 6 | uint32_t(s);
        }
        *o++ = static_cast<unsigned char>(v >> 16);
        if (chars > 2)
            *o++ = static_cast<unsigned char>(v >> 8);
        if (chars > 3)
            *o++ = static_cast<unsigned char>(v);
    }
    *o = '\0';
    *out = buf;
    *out_length = size;
    return TELKE_OK;
}

} // namespace telk

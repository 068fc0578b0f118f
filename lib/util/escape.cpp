/*
 * Percent-encodes and decodes text, returning a newly allocated NUL-terminated string. The extern
 * "C" functions are thin entry points that ignore their handle: both escape calls go straight to
 * url_escape, while telk_unescape goes through telk_easy_unescape to url_decode with every byte
 * accepted. In all of them a length of 0 means that strlen measures the text, which must then be
 * NUL-terminated.
 */
#include "util/escape.h"

#include "util/alloc.h"
#include "util/dynbuf.h"

#include <climits>
#include <cstring>

namespace telk {

namespace {

bool is_unreserved(unsigned char b)
{
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

int hex_value(unsigned char b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

// The 0x20 bound takes in zero but not 0x7F. A mode outside the three listed refuses nothing.
bool refused(unsigned char b, DecodeMode mode)
{
    switch (mode) {
    case DECODE_ACCEPT_ALL: return false;
    case DECODE_REJECT_CONTROL: return b < 0x20;
    case DECODE_REJECT_ZERO: return b == 0;
    }
    return false;
}

} // namespace

char* url_escape(char const* text, int length)
{
    if (!text || length < 0)
        return nullptr;
    size_t n = length ? size_t(length) : std::strlen(text);
    // Without a single add, out.take would return null, which means failure here, so empty text
    // gets its own allocated string.
    if (n == 0)
        return tstrdup("");
    if (n > (SIZE_MAX - 1) / 3)
        return nullptr;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // At worst each byte becomes three, and the limit also counts the NUL, so add cannot run into
    // TELKE_TOO_LARGE.
    DynBuf out(3 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        TELKcode rc;
        if (is_unreserved(b)) {
            rc = out.add(&b, 1);
        } else {
            char const enc[3] = {'%', kDigits[b >> 4], kDigits[b & 0x0F]};
            rc = out.add(enc, sizeof enc);
        }
        if (rc != TELKE_OK)
            return nullptr; // the DynBuf has released what it held
    }
    return out.take(nullptr);
}

TELKcode url_decode(char const* text, size_t length, char** out, size_t* out_len, DecodeMode mode)
{
    *out = nullptr;
    size_t n = length ? length : std::strlen(text);
    if (n == SIZE_MAX)
        return TELKE_OUT_OF_MEMORY;
    // Decoding never lengthens the text, so n bytes and a NUL are enough.
    char* buf = static_cast<char*>(tmalloc(n + 1));
    if (!buf)
        return TELKE_OUT_OF_MEMORY;
    unsigned char const* in = reinterpret_cast<unsigned char const*>(text);
    size_t used = 0;
    for (size_t i = 0; i < n;) {
        unsigned char b = in[i];
        int hi, lo;
        // The n - i >= 3 test keeps both digit reads inside the text. "%41" gives (4 << 4) | 1 =
        // 0x41, "A"; "%2541" gives "%41", since output is not decoded again.
        if (b == '%' && n - i >= 3 && (hi = hex_value(in[i + 1])) >= 0 && (lo = hex_value(in[i + 2])) >= 0) {
            b = static_cast<unsigned char>((hi << 4) | lo);
            i += 3;
        } else {
            ++i;
        }
        // The test comes after decoding, so a literal byte and an escaped one are treated alike.
        if (refused(b, mode)) {
            tfree(buf);
            return TELKE_URL_MALFORMAT;
        }
        buf[used++] = static_cast<char>(b);
    }
    buf[used] = '\0';
    if (out_len)
        *out_len = used;
    *out = buf;
    return TELKE_OK;
}

} // namespace telk

extern "C" {

TELK_EXPORT char* telk_easy_escape(TELK* /*handle*/, const char* string, int length)
{
    return telk::url_escape(string, length);
}

TELK_EXPORT char* telk_escape(const char* string, int length)
{
    return telk::url_escape(string, length);
}

TELK_EXPORT char* telk_easy_unescape(TELK* /*handle*/, const char* string, int length, int* outlength)
{
    // A negative length has to stop here, because the cast to size_t below would turn it into a
    // huge count.
    if (!string || length < 0)
        return nullptr;
    char* decoded = nullptr;
    size_t n = 0;
    if (telk::url_decode(string, size_t(length), &decoded, &n, telk::DECODE_ACCEPT_ALL) != TELKE_OK)
        return nullptr;
    if (outlength) {
        // The length travels back as an int.
        if (n > size_t(INT_MAX)) {
            telk::tfree(decoded);
            return nullptr;
        }
        *outlength = int(n);
    }
    return decoded;
}

TELK_EXPORT char* telk_unescape(const char* string, int length)
{
    return telk_easy_unescape(nullptr, string, length, nullptr);
}

} // extern "C"

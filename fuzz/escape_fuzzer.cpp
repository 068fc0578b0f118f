// Percent-encoding and decoding: decoding what encoding made gives the bytes back, encoding leaves
// only unreserved characters and escapes, and decoding any text never reads or writes out of bounds.
//
// Input: the bytes to encode; the same bytes are also decoded as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string const input(reinterpret_cast<char const*>(data), size);
    char const* text = input.c_str(); // a length of 0 means "up to the NUL"
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    char* encoded = telk_easy_escape(easy, text, int(size));
    if (encoded) {
        size_t n = std::strlen(encoded);
        for (size_t i = 0; i < n; ++i) {
            auto c = static_cast<unsigned char>(encoded[i]);
            if (unreserved(c))
                continue;
            if (c != '%' || i + 2 >= n || !hex(encoded[i + 1]) || !hex(encoded[i + 2])) {
                std::fprintf(stderr, "encoding left '%c' at %zu of '%s'\n", c, i, encoded);
                std::abort();
            }
            i += 2;
        }
        int back_len = -1;
        char* back = telk_easy_unescape(easy, encoded, 0, &back_len);
        if (back && (size_t(back_len) != size || std::memcmp(back, text, size))) {
            std::fprintf(stderr, "decoding the encoding did not give the bytes back\n");
            std::abort();
        }
        telk_free(back);
        telk_free(encoded);
    }
    int len = -1;
    char* decoded = telk_easy_unescape(easy, text, int(size), &len);
    if (decoded && (len < 0 || size_t(len) > size)) {
        std::fprintf(stderr, "decoding made %d bytes of %zu\n", len, size);
        std::abort();
    }
    telk_free(decoded);
    telk_easy_cleanup(easy);
    return 0;
}

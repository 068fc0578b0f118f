// The multipart encoder's reader: a data part encoded with base64 or quoted-printable, read in pieces
// of varying size, must decode back to the same bytes, keep its lines within 76 characters, and match
// the size announced for it (base64).
//
// Input: one byte choosing the encoder (bit 0: quoted-printable) and the first piece size (bits 1-7,
// 5..132; later pieces cycle through a few sizes), then the content.
#include "mime/mime.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

[[noreturn]] void fail(char const* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Takes uppercase digits only: 'a' to 'f' give -1, so decode_qp rejects a lowercase escape.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string decode_qp(std::string const& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '=') {
            out += c;
            continue;
        }
        // Must be tested before the hex digits, because '\r' is not one and a valid soft break
        // would otherwise count as a bad escape.
        if (i + 2 < in.size() + 0 && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 2; // soft line break
            continue;
        }
        // An escape needs two characters after the '=', so "=4" at the end of the input fails.
        // "=3D" gives 3 * 16 + 13 = 61, which is '=' itself.
        if (i + 2 >= in.size() + 0 || hexval(in[i + 1]) < 0 || hexval(in[i + 2]) < 0)
            fail("bad quoted-printable escape");
        out += char(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
        i += 2;
    }
    return out;
}

std::string decode_base64(std::string const& in)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned long acc = 0;
    int bits = 0;
    for (char c : in) {
        // Padding is skipped wherever it stands; its place and count are not checked here.
        if (c == '\r' || c == '\n' || c == '=')
            continue;
        char const* p = std::strchr(alphabet, c);
        // strchr also finds the terminating NUL of the alphabet, so a NUL character needs its own
        // test.
        if (!p || !c)
            fail("bad base64 character");
        // acc is never cleared: old bits move up and the mask below drops them. "TWE=" has the
        // values 19, 22 and 4: after 12 bits, 1238 >> 4 gives 77 ('M'), after the third value 'a'
        // follows, and the 2 bits left over are ignored.
        acc = (acc << 6) | unsigned(p - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    bool qp = data[0] & 1;
    // Every size stays below the 512 bytes of buf.
    size_t sizes[] = {size_t(data[0] >> 1) + 5, 7, 300, 5};
    std::string content(reinterpret_cast<char const*>(data + 1), size - 1);

    telk_mime* mime = telk_mime_init(nullptr);
    if (!mime)
        return 0;
    telk_mimepart* part = telk_mime_addpart(mime);
    if (!part || telk_mime_data(part, content.data(), content.size()) != TELKE_OK ||
        telk_mime_encoder(part, qp ? "quoted-printable" : "base64") != TELKE_OK) {
        telk_mime_free(mime);
        return 0;
    }
    part->flags |= telk::MIME_BODY_ONLY;
    if (telk::Telk_mime_rewind(part) != TELK_SEEKFUNC_OK)
        fail("rewind");
    std::string encoded;
    char buf[512];
    for (size_t i = 0;; ++i) {
        size_t n = telk::Telk_mime_read(buf, 1, sizes[i % 4], part);
        // No bytes came with this code; the loop still advances i, so the next call asks with
        // another size.
        if (n == telk::MIME_STOP_FILLING)
            continue;
        if (n == telk::MIME_READ_ERROR)
            fail("read error");
        if (!n)
            break;
        if (n > sizes[i % 4])
            fail("more than asked");
        encoded.append(buf, n);
        // Bounds the number of reads in proportion to the input, so a reader that never reports
        // its end is caught.
        if (i > 10 * (size + 100))
            fail("no end");
    }
    size_t line = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
        // Only a full CRLF ends a line and is not counted; a lone '\r' or '\n' counts as a
        // character.
        if (encoded[i] == '\r' && i + 1 < encoded.size() && encoded[i + 1] == '\n') {
            line = 0;
            ++i;
        } else if (++line > 76) {
            fail("line longer than 76 characters");
        }
    }
    if ((qp ? decode_qp(encoded) : decode_base64(encoded)) != content)
        fail("round trip differs");
    if (!qp && telk::Telk_mime_size(part) != int64_t(encoded.size()))
        fail("announced size differs");
    telk_mime_free(mime);
    return 0;
}

// Percent-encoding and -decoding, and hex encoding.
#include "support/alloc_hooks.h"
#include "util/alloc.h"
#include "util/escape.h"
#include "util/hex.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

// The library's string as a std::string (released); "(null)" for none.
std::string take(char* s)
{
    // Copies up to the first NUL, so this helper suits only results without embedded zero bytes.
    // The copy must come before the release.
    std::string copy = s ? s : "(null)";
    telk_free(s);
    return copy;
}

// Passes the length explicitly, so zero bytes inside the input are encoded too. The result can be
// read as a C string because a zero byte comes out as "%00".
std::string escape(std::string const& in)
{
    char* out = telk_easy_escape(nullptr, in.data(), int(in.size()));
    EXPECT_NE(out, nullptr);
    std::string s = out ? out : "";
    telk_free(out);
    return s;
}

// Decoded text may contain zero bytes, so the result is built from the reported length and not
// from the terminator. If the call returns null, the test is marked as failed and outlen is left
// unwritten.
std::string unescape(std::string const& in, int* outlen = nullptr)
{
    int len = -1;
    char* out = telk_easy_unescape(nullptr, in.data(), int(in.size()), &len);
    EXPECT_NE(out, nullptr);
    if (!out)
        return {};
    std::string s(out, size_t(len));
    EXPECT_EQ(out[len], '\0');
    telk_free(out);
    if (outlen)
        *outlen = len;
    return s;
}

// The bytes that must pass through unescaped. Plain range checks keep the answer independent of
// the locale, and b is expected as 0 to 255, not as a possibly negative char.
bool unreserved(int b)
{
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

} // namespace

TEST(Escape, EncodesWithUppercaseHex)
{
    EXPECT_EQ(escape(" "), "%20");
    EXPECT_EQ(escape("a~b-c._"), "a~b-c._");
    EXPECT_EQ(escape("\xE9"), "%E9");
    // The explicit 3 is needed: built from the literal alone, the std::string would end at the
    // zero byte and hold just "a".
    EXPECT_EQ(escape(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(escape("/?#[]@!$&'()*+,;=%"), "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25");

    EXPECT_EQ(take(telk_escape("", 0)), "");
    EXPECT_EQ(take(telk_escape("a b", 0)), "a%20b");
    EXPECT_EQ(take(telk_escape("a b", 1)), "a");

    // A null string and a negative length are both refused with a null result, unlike the empty
    // string above, which gives an allocated "".
    EXPECT_EQ(telk_escape(nullptr, 3), nullptr);
    EXPECT_EQ(telk_escape("abc", -1), nullptr);
}

TEST(Escape, EveryByteRoundTrips)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::string encoded = escape(all);

    // What the encoder must produce, built independently byte by byte.
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        if (unreserved(b)) {
            expected.push_back(static_cast<char>(b));
        } else {
            // Room for the percent sign, two digits and the NUL. Byte 10 becomes "%0A": the format
            // pads to two digits.
            char enc[4];
            std::snprintf(enc, sizeof enc, "%%%02X", b);
            expected += enc;
        }
    }
    EXPECT_EQ(encoded, expected);

    // The count proves that the zero byte at the front did not cut the result short.
    int len = 0;
    EXPECT_EQ(unescape(encoded, &len), all);
    EXPECT_EQ(len, 256);

    // Lowercase hex digits decode the same way.
    std::string lower;
    // Here every byte is escaped, even the unreserved ones, so the decoder must also accept
    // escapes the encoder would not write.
    for (int b = 0; b < 256; ++b) {
        char enc[4];
        std::snprintf(enc, sizeof enc, "%%%02x", b);
        lower += enc;
    }
    EXPECT_EQ(unescape(lower), all);
}

TEST(Unescape, LeavesIncompleteEscapesAlone)
{
    EXPECT_EQ(unescape("%41"), "A");
    EXPECT_EQ(unescape("x%4"), "x%4");
    EXPECT_EQ(unescape("%"), "%");
    EXPECT_EQ(unescape("%zz%4g%g4"), "%zz%4g%g4");
    // The first percent sign is followed by "%4", which is not two hex digits, so it stays;
    // decoding then goes on at the next character and finds "%41".
    EXPECT_EQ(unescape("%%41"), "%A");
    EXPECT_EQ(unescape("%2541"), "%41"); // decoded once only
    int len = 0;
    EXPECT_EQ(unescape("%00", &len), std::string(1, '\0'));
    EXPECT_EQ(len, 1);

    // Length 0 means the string's own length; the escape must not read past an explicit length.
    EXPECT_EQ(take(telk_unescape("a%20b", 0)), "a b");
    EXPECT_EQ(take(telk_unescape("a%20b", 2)), "a%");

    EXPECT_EQ(telk_unescape(nullptr, 0), nullptr);
    EXPECT_EQ(telk_easy_unescape(nullptr, "abc", -1, nullptr), nullptr);
}

TEST(UrlDecode, ModesRefuseWhatTheySay)
{
    for (int b = 0; b < 256; ++b) {
        char enc[4];
        std::snprintf(enc, sizeof enc, "%%%02X", b);
        for (telk::DecodeMode mode :
             {telk::DECODE_ACCEPT_ALL, telk::DECODE_REJECT_CONTROL, telk::DECODE_REJECT_ZERO}) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " mode " << int(mode));
            // The control mode refuses 0x00 to 0x1F, zero included, but accepts 0x7F. The zero
            // mode refuses a single value.
            bool refuse = (mode == telk::DECODE_REJECT_CONTROL && b < 0x20) ||
                          (mode == telk::DECODE_REJECT_ZERO && b == 0);
            // A non-null start value, never dereferenced, shows that a refusal sets the pointer to
            // null. The 99 below shows that the length is left alone.
            char* out = reinterpret_cast<char*>(1);
            size_t len = 99;
            TELKcode rc = telk::url_decode(enc, 0, &out, &len, mode);
            if (refuse) {
                EXPECT_EQ(rc, TELKE_URL_MALFORMAT);
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(len, 99u);
            } else {
                ASSERT_EQ(rc, TELKE_OK);
                ASSERT_EQ(len, 1u);
                // Where char is signed, a byte such as 0xE9 would read as -23 and not match b
                // without the cast.
                EXPECT_EQ(static_cast<unsigned char>(out[0]), b);
                telk::tfree(out);
            }
        }
    }

    // Literal bytes are checked as well as decoded ones.
    char* out = nullptr;
    EXPECT_EQ(telk::url_decode("a\tb", 0, &out, nullptr, telk::DECODE_REJECT_CONTROL), TELKE_URL_MALFORMAT);
    EXPECT_EQ(telk::url_decode("a%0Ab", 0, &out, nullptr, telk::DECODE_REJECT_CONTROL), TELKE_URL_MALFORMAT);
    // Tab and line feed pass in this mode, whether literal or decoded. The null length pointer is
    // allowed.
    ASSERT_EQ(telk::url_decode("a\tb%0A", 0, &out, nullptr, telk::DECODE_REJECT_ZERO), TELKE_OK);
    EXPECT_STREQ(out, "a\tb\n");
    telk::tfree(out);
    // An explicit length can include a literal zero byte.
    EXPECT_EQ(telk::url_decode("a\0b", 3, &out, nullptr, telk::DECODE_REJECT_ZERO), TELKE_URL_MALFORMAT);
    EXPECT_EQ(out, nullptr);
}

TEST(Escape, AllocationFailureSweeps)
{
    telk_test::sweep_allocation_failures([] {
        char* out =
            telk_escape("a long enough string with spaces to need growth: \x01\x02\x03\x04\x05\x06", 0);
        if (!out)
            return false;
        // Eleven characters cover the first two encoded spaces: 1 + 3 + 4 + 3.
        bool ok = std::strncmp(out, "a%20long%20", 11) == 0;
        telk_free(out);
        return ok;
    });
    telk_test::sweep_allocation_failures([] {
        // Even an empty result is allocated, so null here means that memory ran out.
        char* out = telk_escape("", 0);
        if (!out)
            return false;
        telk_free(out);
        return true;
    });
    telk_test::sweep_allocation_failures([] {
        int len = 0;
        char* out = telk_easy_unescape(nullptr, "%41%42", 0, &len);
        if (!out)
            return false;
        telk_free(out);
        // Two escapes decode to two bytes, "AB".
        return len == 2;
    });
    telk_test::sweep_allocation_failures([] {
        char* out = nullptr;
        TELKcode rc = telk::url_decode("%41", 0, &out, nullptr, telk::DECODE_REJECT_ZERO);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(out, nullptr);
            return false;
        }
        telk::tfree(out);
        return true;
    });
}

TEST(Hex, EncodesWhatFits)
{
    // 0x0C checks that a leading zero digit is kept.
    unsigned char const bytes[] = {0xAB, 0x0C, 0xEF};
    // Only whole bytes are written, then a NUL, so (out_size - 1) / 2 bytes fit: 7 gives 3, while
    // 6 and 5 both give 2. A null source gives an empty string whatever the count.
    struct Case {
        unsigned char const* bytes;
        size_t count;
        size_t out_size;
        char const* text;
    } const cases[] = {
        {bytes, 3, 7, "ab0cef"}, {bytes, 3, 6, "ab0c"}, {bytes, 3, 5, "ab0c"}, {bytes, 3, 4, "ab"},
        {bytes, 3, 3, "ab"},     {bytes, 3, 2, ""},     {bytes, 3, 1, ""},     {bytes, 0, 7, ""},
        {nullptr, 3, 7, ""},     {bytes, 1, 64, "ab"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " bytes into " << c.out_size);
        char out[64];
        // The filler makes any write beyond out_size visible in the loop below. No case may give
        // an out_size above these 64 bytes.
        std::memset(out, 'x', sizeof out);
        telk::hex_encode(c.bytes, c.count, out, c.out_size);
        EXPECT_STREQ(out, c.text);
        for (size_t i = c.out_size; i < sizeof out; ++i)
            ASSERT_EQ(out[i], 'x') << "wrote past the buffer at " << i;
    }
    // With size 0 there is no room even for the NUL, so nothing may be written.
    char untouched = 'x';
    telk::hex_encode(bytes, 3, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

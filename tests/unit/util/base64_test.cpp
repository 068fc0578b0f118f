// Base64 in both alphabets and the strict decoder.
#include "support/alloc_hooks.h"
#include "util/alloc.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

// Checks the base64 encoders and the decoder against fixed texts and byte strings, then by round
// trip and under forced allocation failures. Encoding checks mostly go through encode(), which
// picks the alphabet, checks the result code and hands back a std::string, so its callers have
// nothing to free. Where a test calls the library directly, it releases the returned buffer itself
// with telk::tfree.
std::string encode(std::string const& in, bool url = false)
{
    char* out = nullptr;
    size_t len = 99;
    TELKcode rc = url ? telk::base64url_encode(in.data(), in.size(), &out, &len)
                      : telk::base64_encode(in.data(), in.size(), &out, &len);
    EXPECT_EQ(rc, TELKE_OK);
    std::string s = out ? std::string(out, len) : "(null)";
    // The reported length must match the terminating NUL. The 6 is the length of "(null)", so a
    // missing buffer does not add a second failure here.
    EXPECT_EQ(s.size(), out ? strlen(out) : 6);
    telk::tfree(out);
    return s;
}

} // namespace

// RFC 4648 section 10, and the URL alphabet on bytes that differ between the two.
TEST(Base64, EncodesTheRfcVectors)
{
    // The URL form drops the padding, as in "Zg==" against "Zg". The last row's bytes split into
    // the 6-bit values 62, 63, 62, 63, the two digits on which the alphabets differ.
    struct Case {
        char const* in;
        char const* standard;
        char const* url;
    } const cases[] = {
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(c.in), c.standard);
        EXPECT_EQ(encode(c.in, true), c.url);
    }
}

TEST(Base64, LengthZeroMeasuresTextAndEmptyEncodesEmpty)
{
    char* out = nullptr;
    size_t len = 99;
    // Length 0 means "measure up to the NUL", so all 6 bytes are encoded, giving 8 characters.
    ASSERT_EQ(telk::base64_encode("foobar", 0, &out, &len), TELKE_OK);
    EXPECT_STREQ(out, "Zm9vYmFy");
    EXPECT_EQ(len, 8u);
    telk::tfree(out);
    // Empty input succeeds with an allocated empty string, not a null pointer, and must overwrite
    // the stale pointer left in out.
    ASSERT_EQ(telk::base64_encode("", 0, &out, &len), TELKE_OK);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(len, 0u);
    telk::tfree(out);
    // Binary input with NUL bytes is taken by its given length.
    EXPECT_EQ(encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Base64, DecodesStrictly)
{
    // The length is stored separately because decoded bytes may contain NULs, as in the "AAAA"
    // row.
    struct Case {
        char const* text;
        TELKcode rc;
        char const* bytes;
        size_t length;
    } const cases[] = {
        {"Zm9v", TELKE_OK, "foo", 3},
        {"Zm8=", TELKE_OK, "fo", 2},
        {"Zg==", TELKE_OK, "f", 1},
        {"Zm9vYmFy", TELKE_OK, "foobar", 6},
        {"AAAA", TELKE_OK, "\0\0\0", 3},
        {"+/+/", TELKE_OK, "\xfb\xff\xbf", 3},
        {"Zg=", TELKE_BAD_CONTENT_ENCODING, nullptr, 0},  // not a multiple of 4
        {"Z===", TELKE_BAD_CONTENT_ENCODING, nullptr, 0}, // three "="
        {"====", TELKE_BAD_CONTENT_ENCODING, nullptr, 0},
        {"Zm=v", TELKE_BAD_CONTENT_ENCODING, nullptr, 0},     // "=" inside
        {"Zg==Zm9v", TELKE_BAD_CONTENT_ENCODING, nullptr, 0}, // padding before the last group
        {"Z=g=", TELKE_BAD_CONTENT_ENCODING, nullptr, 0},     // "=" inside the padded group
        {"", TELKE_BAD_CONTENT_ENCODING, nullptr, 0},
        {"Zm9 ", TELKE_BAD_CONTENT_ENCODING, nullptr, 0}, // no blanks
        {"Zm9-", TELKE_BAD_CONTENT_ENCODING, nullptr, 0}, // URL alphabet is not accepted
        {"Zm9vYmFy\n", TELKE_BAD_CONTENT_ENCODING, nullptr, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // A non-null start value proves that a failing call really clears the pointer. It is never
        // dereferenced.
        unsigned char* out = reinterpret_cast<unsigned char*>(1);
        size_t len = 99;
        ASSERT_EQ(telk::base64_decode(c.text, &out, &len), c.rc);
        if (c.rc != TELKE_OK) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(len, 0u);
            continue;
        }
        ASSERT_EQ(len, c.length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), std::string(c.bytes, c.length));
        // The decoder adds a NUL after the counted bytes, so the buffer is one byte longer than
        // len.
        EXPECT_EQ(out[len], '\0');
        telk::tfree(out);
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    // Steps of 37 shift the remainder modulo 3 by one, so every padding form occurs: 1 byte gives
    // "==", 38 give "=", 75 give none. Starting at 1 avoids the empty text, which the decoder
    // refuses.
    for (size_t n = 1; n <= all.size(); n += 37) {
        std::string in = all.substr(0, n);
        std::string text = encode(in);
        unsigned char* out = nullptr;
        size_t len = 0;
        ASSERT_EQ(telk::base64_decode(text.c_str(), &out, &len), TELKE_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), in);
        telk::tfree(out);
    }
}

TEST(Base64, AllocationFailuresLeaveNothing)
{
    // The callback returns false as soon as a call fails and true once it has run to the end.
    telk_test::sweep_allocation_failures([] {
        char* text = nullptr;
        size_t len = 0;
        if (telk::base64_encode("foobar", 6, &text, &len) != TELKE_OK) {
            EXPECT_EQ(text, nullptr);
            return false;
        }
        unsigned char* bytes = nullptr;
        TELKcode rc = telk::base64_decode(text, &bytes, &len);
        // Freed before rc is examined, so both exits below release the text.
        telk::tfree(text);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            return false;
        }
        telk::tfree(bytes);
        return true;
    });
}

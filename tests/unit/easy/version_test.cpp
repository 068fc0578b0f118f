// The version line and the version record, checked against what the linked libraries say themselves.
#include "easy/version.h"
#include "telk_config.h"

#include <brotli/decode.h>
#include <cstring>
#include <gtest/gtest.h>
#include <libpsl.h>
#include <libssh2.h>
#include <openssl/crypto.h>
#include <set>
#include <string>
#include <zlib.h>
#include <zstd.h>

namespace {

// Unpacks the decoder's packed version number: the top eight bits are the major version, the next
// twelve the minor and the lowest twelve the patch level. 0x1001000 gives 1, then 0x1001 & 0xFFF =
// 1, then 0, so "brotli/1.1.0".
std::string brotli_expected()
{
    uint32_t v = BrotliDecoderVersion();
    return "brotli/" + std::to_string(v >> 24) + "." + std::to_string((v >> 12) & 0xFFF) + "." +
           std::to_string(v & 0xFFF);
}

TEST(Version, LineNamesEveryComponent)
{
    // zstd and libpsl also report their versions as text: the decoded numbers must agree with it
    // (libpsl appends its IDN library after a space).
    std::string psl = psl_get_version();
    // Without a space find returns npos, and substr then keeps the whole text.
    psl = psl.substr(0, psl.find(' '));
    std::string want = std::string("libtelk/8.13.0 OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING) +
                       " zlib/" + zlibVersion() + " " + brotli_expected() + " zstd/" + ZSTD_versionString() +
                       " libpsl/" + psl + " libssh2/" + libssh2_version(0);
    ASSERT_LT(want.size(), 300u);
    EXPECT_EQ(telk_version(), want);
    // This compares the two returned pointers, not their text, so a second call has to hand out
    // the same storage.
    EXPECT_EQ(telk_version(), telk_version()) << "the line lives in static storage";
}

// A part goes in only if its length plus 2 is below the space left. In the first row "aaaa" leaves
// 16 of 20 and "bbbb" with its separator leaves 11; the twelve characters that follow need 14, so
// joining ends there.
TEST(Version, JoinStopsAtTheFirstPartThatDoesNotFit)
{
    struct Case {
        size_t size;
        std::vector<char const*> parts;
        char const* want;
    } const cases[] = {
        {20, {"aaaa", "bbbb", "cccccccccccc", "d"}, "aaaa bbbb"}, // "d" would fit but is not tried
        {20, {"aaaa", "bbbbbbbbbbbbbb"}, "aaaa"},                 // 14 + 2 is not below the 16 left
        {20, {"aaaa", "bbbbbbbbbbbbb"}, "aaaa bbbbbbbbbbbbb"},    // 13 + 2 < 16: 18 characters and the NUL
        {6, {"abcd"}, ""},                                        // 4 + 2 is not below 6
        {7, {"abcd", "e"}, "abcd"},
        {300, {}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.want);
        char out[300];
        // The filler makes a missing terminator visible: the text would run on into '#' characters
        // and no longer match.
        std::memset(out, '#', sizeof out);
        telk::Telk_version_join(c.parts.data(), c.parts.size(), out, c.size);
        EXPECT_STREQ(out, c.want);
        EXPECT_LT(std::strlen(out), c.size);
    }
}

TEST(Version, RecordFields)
{
    // The record does not depend on the version asked for: the oldest and the newest request get
    // the same address.
    telk_version_info_data* r = telk_version_info(TELKVERSION_FIRST);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(telk_version_info(TELKVERSION_NOW), r);
    EXPECT_EQ(int(r->generation), 11);
    EXPECT_STREQ(r->version_text, "8.13.0");
    // One byte for each part of "8.13.0": 0x08, 0x0D (13) and 0x00.
    EXPECT_EQ(r->version_number, 0x080D00u);
    EXPECT_STREQ(r->build_target, TELK_BUILD_TARGET);
    EXPECT_EQ(unsigned(r->feature_bits), 0x55B8429Du);
    // Building a std::string on one side makes the check compare characters; two bare char
    // pointers would be compared by address.
    EXPECT_EQ(r->tls_text, std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING));
    EXPECT_STREQ(r->zlib_text, zlibVersion());
    EXPECT_EQ(r->ssh_text, std::string("libssh2/") + libssh2_version(0));
    EXPECT_EQ(r->brotli_number, BrotliDecoderVersion());
    EXPECT_EQ(r->brotli_text, brotli_expected());
    EXPECT_EQ(r->zstd_number, ZSTD_versionNumber());
    EXPECT_EQ(r->zstd_text, std::string("zstd/") + ZSTD_versionString());
    EXPECT_EQ(r->default_ca_file, nullptr);
    EXPECT_EQ(r->default_ca_path, nullptr);
    EXPECT_EQ(r->tls_number, 0);
    EXPECT_EQ(r->async_resolver_number | r->iconv_number, 0);
    EXPECT_EQ(r->http2_number, 0u);
    EXPECT_TRUE(!r->async_resolver_text && !r->idn_text && !r->http2_text && !r->quic_text &&
                !r->alt_http_text && !r->sasl_text && !r->rtmp_text);

    ASSERT_NE(r->protocols, nullptr);
    std::string protocols;
    size_t count = 0;
    // The list ends at a null pointer. Each name is followed by a space, hence the trailing space
    // in the expected text.
    for (char const* const* p = r->protocols; *p; ++p, ++count)
        protocols += std::string(*p) + " ";
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(protocols,
              "dict file ftp ftps gopher gophers http https imap imaps mqtt pop3 pop3s rtsp scp sftp smb "
              "smbs smtp smtps telnet tftp ws wss ");
}

TEST(Version, FeatureNamesInTableOrder)
{
    // Asked for twice on purpose: names gathered again on the second call must not pile up behind
    // those of the first.
    telk_version_info(TELKVERSION_FIRST);
    telk_version_info_data* r = telk_version_info(TELKVERSION_FIRST);
    std::vector<std::string> names;
    for (char const* const* p = r->feature_names; *p; ++p)
        names.push_back(*p);
    // Sorted without regard to case, which is why "AsynchDNS" stands between "alt-svc" and
    // "brotli".
    std::vector<std::string> const want = {"alt-svc", "AsynchDNS",  "brotli",  "HSTS",        "HTTPS-proxy",
                                           "IPv6",    "Largefile",  "libz",    "NTLM",        "PSL",
                                           "SSL",     "threadsafe", "TLS-SRP", "UnixSockets", "zstd"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
        << "a name appears twice";
}

} // namespace

// Certificate name patterns against host names, and the ALPN offer's wire form.
#include "vtls/vtls.h"
#include "vtls/vtls_int.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using telk::Telk_cert_hostcheck;

bool matches(char const* pattern, char const* host)
{
    return Telk_cert_hostcheck(pattern, strlen(pattern), host, strlen(host));
}

TEST(CertHostcheck, PatternsAgainstHosts)
{
    struct Case {
        char const* pattern;
        char const* host;
        bool match;
    } cases[] = {
        {"example.test", "example.test", true},
        {"EXAMPLE.test", "example.TEST", true},
        {"example.test.", "example.test", true}, // one trailing dot on either side is ignored
        {"example.test", "example.test.", true},
        {"example.test", "example.test..", false},
        {"example.test", "www.example.test", false},
        {"", "example.test", false},
        {"example.test", "", false},
        // The wildcard stands for exactly one leftmost label.
        {"*.example.test", "www.example.test", true},
        {"*.example.test", "WWW.Example.Test.", true},
        {"*.example.test", "a.b.example.test", false},
        {"*.example.test", "example.test", false},
        {"*.example.test", ".example.test", false},
        // With fewer than two dots the pattern is taken as it stands.
        {"*.test", "www.test", false},
        {"*.test", "*.test", true},
        // Not as a part of a label, and never for addresses.
        {"w*.example.test", "www.example.test", false},
        {"*.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
        EXPECT_EQ(matches(c.pattern, c.host), c.match);
    }
}

TEST(CertHostcheck, EmbeddedLengthsCountNotTerminators)
{
    // A name is compared by its length: a longer host whose start equals the pattern does not match.
    EXPECT_FALSE(Telk_cert_hostcheck("example.test", 12, "example.testx", 13));
    EXPECT_TRUE(Telk_cert_hostcheck("example.testXYZ", 12, "example.test", 12));
}

TEST(Alpn, WireFormAndDisplayForm)
{
    telk::AlpnSpec spec = {{"h2", "http/1.1"}, 2};
    telk::AlpnProtoBuf buf;
    ASSERT_EQ(telk::Telk_alpn_to_proto_buf(&buf, &spec), TELKE_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), buf.len), std::string("\x02h2\x08http/1.1", 12));
    ASSERT_EQ(telk::Telk_alpn_to_proto_str(&buf, &spec), TELKE_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(buf.data), "h2,http/1.1");
    // Three names of nine bytes, the most an offer holds, fit both 32-byte forms.
    telk::AlpnSpec big = {{"aaaaaaaaa", "bbbbbbbbb", "ccccccccc"}, 3};
    EXPECT_EQ(telk::Telk_alpn_to_proto_buf(&buf, &big), TELKE_OK);
    EXPECT_EQ(buf.len, 30u);
    EXPECT_EQ(telk::Telk_alpn_to_proto_str(&buf, &big), TELKE_OK);
    EXPECT_EQ(buf.len, 29u);
}

} // namespace

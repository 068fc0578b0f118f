// HSTS against nginx: a Strict-Transport-Security header over HTTPS makes later http:// URLs of the
// host go to https://, max-age=0 ends that, and the cache file is written when the handle goes.
#include "tls_fixture.h"

#include <cstdlib>
#include <string>

namespace tls_test {
namespace {

TEST_F(TlsNginx, StrictTransportSecurityUpgradesLaterHttpUrls)
{
    char tmpl[] = "/tmp/telk-hsts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/hsts.txt";
    telk_easy_setopt(h_, TELKOPT_HSTS, file.c_str());
    std::string plain = "http://localhost:" + std::to_string(port_) + "/proto";
    // Before the header the URL stays http: plain HTTP to the TLS port gets nginx's 400 page.
    ASSERT_EQ(get(plain), TELKE_OK);
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 400);
    ASSERT_EQ(get(url("/hsts")), TELKE_OK);
    EXPECT_EQ(body_, "hsts\n");
    ASSERT_EQ(get(plain), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(body_.rfind("TLSv1.", 0), 0u) << body_;
    char* effective = nullptr;
    ASSERT_EQ(telk_easy_getinfo(h_, TELKINFO_EFFECTIVE_URL, &effective), TELKE_OK);
    EXPECT_EQ(std::string(effective), url("/proto"));
    telk_easy_cleanup(h_);
    h_ = nullptr;
    std::string saved = read_file(file);
    EXPECT_NE(saved.find("\n.localhost \""), std::string::npos) << saved;

    // A new handle reads the file; max-age=0 removes the entry again.
    h_ = new_handle();
    ASSERT_NE(h_, nullptr);
    telk_easy_setopt(h_, TELKOPT_HSTS, file.c_str());
    ASSERT_EQ(get(plain), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    ASSERT_EQ(get(url("/hsts-off")), TELKE_OK);
    // (A new connection: the pool would hand this http:// request the TLS connection it keeps.)
    telk_easy_setopt(h_, TELKOPT_FRESH_CONNECT, 1L);
    ASSERT_EQ(get(plain), TELKE_OK);
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 400);
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

} // namespace
} // namespace tls_test

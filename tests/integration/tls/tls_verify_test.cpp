// HTTPS downloads against nginx: certificate verification, its failures, pinned keys, OCSP stapling and
// the certificate information.
#include "tls_fixture.h"

#include <cstring>
#include <fstream>

namespace {

using namespace tls_test;

TEST_F(TlsNginx, VerifiedDownloadWithEachWayOfNamingTheCa)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string pem = read_file(cert("ca.pem"));
    telk_blob blob{pem.data(), pem.size(), TELK_BLOB_COPY};
    struct Case {
        char const* name;
        std::function<void(TELK*)> setup;
    } cases[] = {
        {"CAINFO", [&](TELK*) {}},
        {"CAPATH",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_CAINFO, static_cast<char*>(nullptr));
             telk_easy_setopt(h, TELKOPT_CAPATH, cert("capath").c_str());
         }},
        {"CAINFO_BLOB",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_CAINFO, cert("other-ca.pem").c_str()); // the blob wins
             telk_easy_setopt(h, TELKOPT_CAINFO_BLOB, &blob);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TELK* h = new_handle();
        std::swap(h, h_);
        c.setup(h_);
        EXPECT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, hello);
        EXPECT_EQ(info_long(TELKINFO_SSL_VERIFYRESULT), 0);
        EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
        std::swap(h, h_);
        telk_easy_cleanup(h);
    }
}

TEST_F(TlsNginx, EveryNameOfTheServerIsChecked)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "localhost."};
    if (has_ipv6())
        hosts.push_back("[::1]");
    for (std::string const& host : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(get(url("/hello.txt", MAIN, host.c_str())), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, hello);
    }
}

TEST_F(TlsNginx, VerificationFailuresAndTheirMessages)
{
    struct Case {
        char const* name;
        Listener listener;
        char const* host;
        char const* cafile;
        char const* message;
        bool verify_error; // SSL_VERIFYRESULT reports the failure
    } cases[] = {
        {"unknown CA", MAIN, "localhost", "other-ca.pem",
         "SSL certificate problem: unable to get local issuer certificate", true},
        {"wrong name", WRONG_NAME, "localhost", "ca.pem",
         "SSL: no alternative certificate subject name matches target hostname 'localhost'", false},
        {"expired", EXPIRED, "localhost", "ca.pem", "SSL certificate problem: certificate has expired", true},
        {"address not in a certificate without alternative names", CN_ONLY, "127.0.0.1", "ca.pem",
         "SSL: certificate subject name 'localhost' does not match target hostname '127.0.0.1'", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        telk_easy_setopt(h_, TELKOPT_CAINFO, cert(c.cafile).c_str());
        EXPECT_EQ(get(url("/", c.listener, c.host)), TELKE_PEER_FAILED_VERIFICATION);
        EXPECT_STREQ(errbuf_, c.message);
        EXPECT_TRUE(body_.empty());
        if (c.verify_error) {
            EXPECT_NE(info_long(TELKINFO_SSL_VERIFYRESULT), 0);
        }
    }
}

TEST_F(TlsNginx, TurningVerificationOffAcceptsWhatItWouldRefuse)
{
    std::string hello = read_file(docroot("hello.txt"));
    // Only the host check off: a valid chain for another name passes, an unknown CA still does not.
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYHOST, 0L);
    EXPECT_EQ(get(url("/hello.txt", WRONG_NAME)), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, hello);
    telk_easy_setopt(h_, TELKOPT_CAINFO, cert("other-ca.pem").c_str());
    EXPECT_EQ(get(url("/hello.txt")), TELKE_PEER_FAILED_VERIFICATION);
    // Both off: every failure case downloads, and the result still tells what was wrong.
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYPEER, 0L);
    for (Listener l : {MAIN, WRONG_NAME, EXPIRED}) {
        SCOPED_TRACE(int(l));
        EXPECT_EQ(get(url("/hello.txt", l)), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, hello);
        EXPECT_NE(info_long(TELKINFO_SSL_VERIFYRESULT), 0);
    }
}

TEST_F(TlsNginx, CommonNameServesOnlyWithoutAlternativeNames)
{
    EXPECT_EQ(get(url("/hello.txt", CN_ONLY)), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
}

TEST_F(TlsNginx, PinnedPublicKeys)
{
    std::string hash = read_file(cert("server-pub.sha256"));
    ASSERT_FALSE(hash.empty());
    std::string other = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    struct Case {
        std::string pin;
        TELKcode expected;
    } cases[] = {
        {"sha256//" + hash, TELKE_OK},
        {other + ";" + other + ";sha256//" + hash, TELKE_OK}, // the last of three
        {other, TELKE_SSL_PINNEDPUBKEYNOTMATCH},
        {"sha256//" + hash.substr(0, hash.size() - 2), TELKE_SSL_PINNEDPUBKEYNOTMATCH},
        {cert("server-pub.der"), TELKE_OK},
        {cert("server-pub.pem"), TELKE_OK},
        {cert("client-pub.pem"), TELKE_SSL_PINNEDPUBKEYNOTMATCH},
        {cert("no-such-file"), TELKE_SSL_PINNEDPUBKEYNOTMATCH},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pin);
        ASSERT_EQ(telk_easy_setopt(h_, TELKOPT_PINNEDPUBLICKEY, c.pin.c_str()), TELKE_OK);
        EXPECT_EQ(get(url("/hello.txt")), c.expected) << errbuf_;
        if (c.expected != TELKE_OK) {
            EXPECT_STREQ(errbuf_, "SSL: public key does not match pinned public key");
        }
    }
    // The pin is checked even when verification is off.
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYPEER, 0L);
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYHOST, 0L);
    telk_easy_setopt(h_, TELKOPT_PINNEDPUBLICKEY, other.c_str());
    EXPECT_EQ(get(url("/hello.txt", EXPIRED)), TELKE_SSL_PINNEDPUBKEYNOTMATCH);
}

TEST_F(TlsNginx, StapledCertificateStatus)
{
    ASSERT_EQ(telk_easy_setopt(h_, TELKOPT_SSL_VERIFYSTATUS, 1L), TELKE_OK);
    EXPECT_EQ(get(url("/hello.txt", OCSP)), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
    EXPECT_EQ(get(url("/hello.txt", MAIN)), TELKE_SSL_INVALIDCERTSTATUS);
    EXPECT_STREQ(errbuf_, "No OCSP response received");
}

TEST_F(TlsNginx, CertificateInformation)
{
    ASSERT_EQ(telk_easy_setopt(h_, TELKOPT_CERTINFO, 1L), TELKE_OK);
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    telk_certinfo* ci = nullptr;
    ASSERT_EQ(telk_easy_getinfo(h_, TELKINFO_CERTINFO, &ci), TELKE_OK);
    ASSERT_NE(ci, nullptr);
    ASSERT_EQ(ci->num_of_certs, 1); // nginx sends the leaf only
    std::map<std::string, std::string> fields;
    for (telk_slist* s = ci->certinfo[0]; s; s = s->next) {
        std::string line = s->data;
        size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    EXPECT_EQ(fields["Subject"], "CN = localhost");
    EXPECT_EQ(fields["Issuer"], "CN = Telk Test CA");
    EXPECT_EQ(fields["Version"], "2");
    EXPECT_EQ(fields["Serial Number"], "1000");
    EXPECT_EQ(fields["RSA Public Key"], "2048");
    EXPECT_NE(fields["X509v3 Subject Alternative Name"].find("DNS:localhost"), std::string::npos);
    EXPECT_EQ(fields["Cert"], read_file(cert("server.pem")));
    EXPECT_FALSE(fields["rsa(n)"].empty());
    EXPECT_FALSE(fields["Signature"].empty());
}

} // namespace

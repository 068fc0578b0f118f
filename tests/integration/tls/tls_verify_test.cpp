// HTTPS downloads against nginx: certificate verification, its failures, pinned keys, OCSP stapling and
// the certificate information.
#include "support/alloc_hooks.h"
#include "tls_fixture.h"

#include <cstring>
#include <fstream>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The certificate store of the first connection serves the next ones of the same multi handle while
// the cache timeout allows, and only for the same CA file.
TEST_F(TlsNginx, CertificateStoreSharedWithinAMultiHandle)
{
    struct Seen {
        TELK* h;
        std::vector<void*> stores;
    } seen{h_, {}};
    auto probe = [](char*, size_t size, size_t n, void* userp) -> size_t {
        auto* s = static_cast<Seen*>(userp);
        telk_tlssessioninfo* info = nullptr;
        if (telk_easy_getinfo(s->h, TELKINFO_TLS_SESSION, &info) == TELKE_OK && info && info->internals)
            s->stores.push_back(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(info->internals)));
        return size * n;
    };
    telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, +probe);
    telk_easy_setopt(h_, TELKOPT_WRITEDATA, &seen);
    telk_easy_setopt(h_, TELKOPT_FORBID_REUSE, 1L);
    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    std::string u = url("/hello.txt");
    telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
    auto once = [&] {
        size_t before = seen.stores.size();
        EXPECT_EQ(telk_test::drive_one(m, h_), TELKE_OK) << errbuf_;
        return seen.stores.size() == before + 1 ? seen.stores.back() : nullptr;
    };
    void* first = once();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(once(), first);
    // Another CA file has a store of its own, which replaces the first in the cache; with the cache off a
    // connection neither takes the cached store nor replaces it.
    telk_easy_setopt(h_, TELKOPT_CAINFO, cert("ca-and-signer.pem").c_str());
    void* other = once();
    EXPECT_NE(other, first);
    EXPECT_EQ(once(), other);
    telk_easy_setopt(h_, TELKOPT_CA_CACHE_TIMEOUT, 0L);
    EXPECT_NE(once(), other);
    telk_easy_setopt(h_, TELKOPT_CA_CACHE_TIMEOUT, 86400L);
    EXPECT_EQ(once(), other);
    telk_multi_cleanup(m);
}

} // namespace

namespace {

using namespace tls_test;

// Restarts the library with SSLKEYLOGFILE naming path (the variable is read at initialisation only).
void restart_with_keylog(char const* path)
{
    telk_global_cleanup();
    if (path)
        setenv("SSLKEYLOGFILE", path, 1);
    else
        unsetenv("SSLKEYLOGFILE");
    ASSERT_EQ(telk_global_init_mem(0, telk_test::counting_malloc, telk_test::counting_free,
                                   telk_test::counting_realloc, telk_test::counting_strdup,
                                   telk_test::counting_calloc),
              TELKE_OK);
}

TEST_F(TlsNginx, KeyLogFileIsPrivateAppendedAndNeverFollowsALink)
{
    std::string dir = dir_ + "/keylog-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string log = dir + "/keys.log";
    {
        std::ofstream(log) << "# kept\n";
        chmod(log.c_str(), 0600);
    }
    telk_easy_cleanup(h_);
    h_ = nullptr;
    restart_with_keylog(log.c_str());
    h_ = new_handle();
    EXPECT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    telk_easy_cleanup(h_);
    h_ = nullptr;
    restart_with_keylog(nullptr); // closes the file
    std::string text = read_file(log);
    EXPECT_EQ(text.rfind("# kept\n", 0), 0u); // appended to, not replaced
    EXPECT_NE(text.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << text;
    // A new file is readable by its owner only.
    std::string fresh = dir + "/fresh.log";
    restart_with_keylog(fresh.c_str());
    h_ = new_handle();
    EXPECT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    telk_easy_cleanup(h_);
    h_ = nullptr;
    restart_with_keylog(nullptr);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A symbolic link in its place is not followed: its target stays untouched.
    std::string target = dir + "/target";
    std::string link = dir + "/link.log";
    {
        std::ofstream(target) << "target\n";
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    restart_with_keylog(link.c_str());
    h_ = new_handle();
    EXPECT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    telk_easy_cleanup(h_);
    h_ = nullptr;
    restart_with_keylog(nullptr);
    EXPECT_EQ(read_file(target), "target\n");
}

} // namespace

namespace {

using namespace tls_test;

// An HTTPS proxy: TLS to the proxy with its own CA settings, the request in absolute form inside (nginx
// answers such a request itself, which is all a proxy needs to do for this test).
TEST_F(TlsNginx, HttpsProxyHasItsOwnTlsSettings)
{
    std::string proxy = "https://localhost:" + std::to_string(port_);
    std::string target = "http://localhost:" + std::to_string(port_) + "/hello.txt";
    telk_easy_setopt(h_, TELKOPT_PROXY, proxy.c_str());
    // The origin's CA file does not vouch for the proxy.
    telk_easy_setopt(h_, TELKOPT_CAINFO, cert("other-ca.pem").c_str());
    telk_easy_setopt(h_, TELKOPT_PROXY_CAINFO, cert("ca.pem").c_str());
    ASSERT_EQ(get(target), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
    EXPECT_EQ(info_long(TELKINFO_PROXY_SSL_VERIFYRESULT), 0);
    // A proxy certificate from an unknown CA is refused, and the proxy's verification can be turned
    // off on its own.
    telk_easy_setopt(h_, TELKOPT_PROXY_CAINFO, cert("other-ca.pem").c_str());
    EXPECT_EQ(get(target), TELKE_PEER_FAILED_VERIFICATION);
    EXPECT_NE(info_long(TELKINFO_PROXY_SSL_VERIFYRESULT), 0);
    telk_easy_setopt(h_, TELKOPT_PROXY_SSL_VERIFYPEER, 0L);
    EXPECT_EQ(get(target), TELKE_OK) << errbuf_;
}

} // namespace

namespace {

using namespace tls_test;

// What cannot be read into the certificate store is the store's failure (77 for CA certificates, 82
// for a CRL), not a generic TLS connect error.
TEST_F(TlsNginx, UnreadableTrustSettings)
{
    std::string text = "no certificate in here\n";
    telk_blob empty{text.data(), text.size(), TELK_BLOB_COPY};
    std::string missing = cert("no-such-ca.pem");
    std::string not_a_crl = cert("ca.pem");
    struct Case {
        char const* name;
        std::function<void(TELK*)> setup;
        TELKcode expected;
        std::string message;
    } cases[] = {
        {"missing CA file", [&](TELK* h) { telk_easy_setopt(h, TELKOPT_CAINFO, missing.c_str()); },
         TELKE_SSL_CACERT_BADFILE, "error setting certificate file: " + missing},
        {"CA blob without a certificate", [&](TELK* h) { telk_easy_setopt(h, TELKOPT_CAINFO_BLOB, &empty); },
         TELKE_SSL_CACERT_BADFILE, "error importing CA certificate blob"},
        {"missing CA directory",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_CAINFO, static_cast<char*>(nullptr));
             telk_easy_setopt(h, TELKOPT_CAPATH, missing.c_str());
         },
         TELKE_SSL_CACERT_BADFILE, "error setting certificate path: " + missing},
        {"CRL file without a CRL", [&](TELK* h) { telk_easy_setopt(h, TELKOPT_CRLFILE, not_a_crl.c_str()); },
         TELKE_SSL_CRL_BADFILE, "error loading CRL file: " + not_a_crl},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TELK* h = new_handle();
        std::swap(h, h_);
        c.setup(h_);
        EXPECT_EQ(get(url("/hello.txt")), c.expected);
        EXPECT_EQ(std::string(errbuf_), c.message);
        std::swap(h, h_);
        telk_easy_cleanup(h);
    }
}

} // namespace

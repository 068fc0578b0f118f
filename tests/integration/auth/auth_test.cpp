// HTTP authentication end to end: Basic against nginx auth_basic, Digest against lighttpd mod_auth,
// and every scheme against auth_server.py, which checks each answer with its own implementation
// (Python hashlib and hmac). TELK_TEST_AUTH_DIR names the fixture directory, with one port file per
// server. The user is telkuser, the password telkpass.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/transfer_io.h"
#include "util/wallclock.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

constexpr long TRANSFER_TIMEOUT_MS = 20000;

std::string dir_of(char const* server)
{
    char const* d = std::getenv("TELK_TEST_AUTH_DIR");
    return d ? std::string(d) + "/" + server : "";
}

int port_of(char const* server)
{
    std::string dir = dir_of(server);
    if (dir.empty())
        return 0;
    int port = std::atoi(telk_test::read_file(dir + "/port").c_str());
    return port > 0 && telk_test::reachable(port) ? port : 0;
}

// The request heads the library sent, from the debug callback.
int record_heads(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_HEADER_OUT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

struct Client {
    TELK* h = telk_easy_init();
    std::string body;
    std::string heads;
    char err[TELK_ERROR_SIZE] = {};
    telk_slist* list = nullptr;

    Client()
    {
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record_heads);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &heads);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_USERPWD, "telkuser:telkpass");
    }
    ~Client()
    {
        telk_easy_cleanup(h);
        telk_slist_free_all(list);
    }
    void header(char const* line)
    {
        list = telk_slist_append(list, line);
        telk_easy_setopt(h, TELKOPT_HTTPHEADER, list);
    }
    TELKcode perform(std::string const& url)
    {
        body.clear();
        heads.clear();
        err[0] = '\0';
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        return telk_easy_perform(h);
    }
    long info(TELKINFO what)
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h, what, &v), TELKE_OK);
        return v;
    }
    // How many request heads went out.
    size_t requests() const
    {
        size_t n = 0;
        for (size_t at = heads.find(" HTTP/1."); at != std::string::npos; at = heads.find(" HTTP/1.", at + 1))
            ++n;
        return n;
    }
};

std::string url(int port, std::string const& path, char const* host = "127.0.0.1")
{
    return "http://" + std::string(host) + ":" + std::to_string(port) + path;
}

class Auth : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted_ = port_of("scripted");
        if (!scripted_)
            GTEST_SKIP() << "scripted server not reachable (TELK_TEST_AUTH_DIR)";
    }
    int scripted_ = 0;
};

} // namespace

TEST(AuthRealServers, BasicAgainstNginx)
{
    int port = port_of("nginx");
    if (!port)
        GTEST_SKIP() << "nginx not running";
    // Basic alone goes out with the first request; a wrong password gets a second 401, which is the
    // answer (or error 22 under FAILONERROR).
    Client c;
    telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, long(TELKAUTH_BASIC));
    ASSERT_EQ(c.perform(url(port, "/basic/file.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(c.body, "basic secret\n");
    EXPECT_EQ(c.requests(), 1u);
    EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_USED), long(TELKAUTH_BASIC));

    // Offered several methods, the library waits for the challenge and picks Basic from it.
    Client any;
    telk_easy_setopt(any.h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANY));
    ASSERT_EQ(any.perform(url(port, "/basic/file.txt")), TELKE_OK) << any.err;
    EXPECT_EQ(any.body, "basic secret\n");
    EXPECT_EQ(any.requests(), 2u);
    EXPECT_EQ(any.heads.find("Authorization"), any.heads.rfind("Authorization")) << any.heads;
    EXPECT_EQ(any.info(TELKINFO_HTTPAUTH_AVAIL), long(TELKAUTH_BASIC));

    Client wrong;
    telk_easy_setopt(wrong.h, TELKOPT_USERPWD, "telkuser:nope");
    telk_easy_setopt(wrong.h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANY));
    ASSERT_EQ(wrong.perform(url(port, "/basic/file.txt")), TELKE_OK) << wrong.err;
    EXPECT_EQ(wrong.info(TELKINFO_RESPONSE_CODE), 401);
    EXPECT_EQ(wrong.requests(), 2u);
    telk_easy_setopt(wrong.h, TELKOPT_FAILONERROR, 1L);
    EXPECT_EQ(wrong.perform(url(port, "/basic/file.txt")), TELKE_HTTP_RETURNED_ERROR);
    EXPECT_STREQ(wrong.err, "The requested URL returned error: 401");

    // ANYSAFE leaves Basic out: the challenge cannot be answered.
    Client safe;
    telk_easy_setopt(safe.h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANYSAFE));
    ASSERT_EQ(safe.perform(url(port, "/basic/file.txt")), TELKE_OK) << safe.err;
    EXPECT_EQ(safe.info(TELKINFO_RESPONSE_CODE), 401);
    EXPECT_EQ(safe.requests(), 1u);
}

TEST(AuthRealServers, DigestAgainstLighttpd)
{
    int port = port_of("lighttpd");
    if (!port)
        GTEST_SKIP() << "lighttpd not running";
    // lighttpd offers SHA-256 first and MD5 second: the first Digest challenge is the one answered.
    Client c;
    telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, long(TELKAUTH_DIGEST));
    ASSERT_EQ(c.perform(url(port, "/digest/file.txt?x=1")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(c.body, "digest secret\n");
    EXPECT_EQ(c.requests(), 2u);
    EXPECT_NE(c.heads.find("algorithm=SHA-256"), std::string::npos) << c.heads;
    EXPECT_NE(c.heads.find("nc=00000001"), std::string::npos) << c.heads;
    EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_USED), long(TELKAUTH_DIGEST));

    // The next transfer on the handle answers the same nonce at once, counting on.
    ASSERT_EQ(c.perform(url(port, "/digest/file.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(c.requests(), 1u);
    EXPECT_NE(c.heads.find("nc=00000002"), std::string::npos) << c.heads;

    Client wrong;
    telk_easy_setopt(wrong.h, TELKOPT_USERPWD, "telkuser:nope");
    telk_easy_setopt(wrong.h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANY));
    telk_easy_setopt(wrong.h, TELKOPT_FAILONERROR, 1L);
    EXPECT_EQ(wrong.perform(url(port, "/digest/file.txt")), TELKE_HTTP_RETURNED_ERROR) << wrong.err;
    EXPECT_EQ(wrong.requests(), 2u);
}

// Every Digest variant, each answer verified by the server.
TEST_F(Auth, DigestVariants)
{
    struct Case {
        char const* variant;
        char const* body_start;
        long httpauth = long(TELKAUTH_ANY);
        long avail = long(TELKAUTH_DIGEST);
        size_t requests = 2;
    } const cases[] = {
        {"md5", "ok digest MD5 nc=00000001"},
        {"md5-sess", "ok digest MD5-sess nc=00000001"},
        {"sha256", "ok digest SHA-256 nc=00000001"},
        {"sha256-sess", "ok digest SHA-256-SESS nc=00000001"},
        {"sha512-256", "ok digest SHA-512-256 nc=00000001"},
        {"userhash", "ok digest SHA-256 nc=00000001"},
        {"noqop", "ok digest MD5 nc=-"},
        {"authint", "ok digest SHA-256 nc=00000001"},
        {"multi", "ok digest SHA-256 nc=00000001", long(TELKAUTH_ANY),
         long(TELKAUTH_BASIC | TELKAUTH_DIGEST)},
        {"onehdr", "ok digest SHA-256 nc=00000001", long(TELKAUTH_ANY),
         long(TELKAUTH_BASIC | TELKAUTH_DIGEST | TELKAUTH_NTLM)},
        {"stale", "ok digest MD5 nc=00000001", long(TELKAUTH_DIGEST), long(TELKAUTH_DIGEST), 3},
        {"ie", "ok digest MD5 nc=00000001", long(TELKAUTH_DIGEST_IE)},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.variant);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, k.httpauth);
        std::string path = std::string("/digest/") + k.variant + "?id=" + std::to_string(getpid()) + "&q=1";
        ASSERT_EQ(c.perform(url(scripted_, path)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << c.body;
        EXPECT_EQ(c.body.rfind(k.body_start, 0), 0u) << c.body;
        EXPECT_EQ(c.requests(), k.requests) << c.heads;
        EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_AVAIL), k.avail);
        EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_USED), long(TELKAUTH_DIGEST));
    }
}

// NTLM over one connection: the type-1 and type-3 messages, checked by the server (NTLMv2 with the
// target information, and NTLMv1), and a POST whose body goes only with the type-3 request.
TEST_F(Auth, NtlmHandshake)
{
    for (char const* variant : {"v1", "v2"}) {
        SCOPED_TRACE(variant);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_USERPWD, "DOM\\telkuser:telkpass");
        telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, long(TELKAUTH_NTLM));
        telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, "the body");
        ASSERT_EQ(c.perform(url(scripted_, std::string("/ntlm/") + variant)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << c.body;
        EXPECT_EQ(c.body, std::string("ok ntlm ") + variant + " user=telkuser body=the body");
        EXPECT_EQ(c.requests(), 2u) << c.heads;
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
        EXPECT_NE(c.heads.find("Content-Length: 0\r\n"), std::string::npos) << c.heads;
        EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_USED), long(TELKAUTH_NTLM));
    }
    // With the method left open, the challenge picks NTLM and the handshake takes three requests.
    Client any;
    telk_easy_setopt(any.h, TELKOPT_USERPWD, "DOM\\telkuser:telkpass");
    telk_easy_setopt(any.h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANY));
    ASSERT_EQ(any.perform(url(scripted_, "/ntlm/v2")), TELKE_OK) << any.err;
    EXPECT_EQ(any.body, "ok ntlm v2 user=telkuser body=");
    EXPECT_EQ(any.requests(), 3u);
    EXPECT_EQ(any.info(TELKINFO_NUM_CONNECTS), 1);
    // A server that closes the connection with its challenge cannot finish the exchange: the 401 is the
    // answer, rather than a new handshake on every new connection.
    Client closing;
    telk_easy_setopt(closing.h, TELKOPT_USERPWD, "DOM\\telkuser:telkpass");
    telk_easy_setopt(closing.h, TELKOPT_HTTPAUTH, long(TELKAUTH_NTLM));
    ASSERT_EQ(closing.perform(url(scripted_, "/ntlm/close")), TELKE_OK) << closing.err;
    EXPECT_EQ(closing.info(TELKINFO_RESPONSE_CODE), 401);
    EXPECT_EQ(closing.requests(), 1u);
    // A new challenge to the type-3 message refuses it, as an empty one does.
    Client again;
    telk_easy_setopt(again.h, TELKOPT_USERPWD, "DOM\\telkuser:telkpass");
    telk_easy_setopt(again.h, TELKOPT_HTTPAUTH, long(TELKAUTH_NTLM));
    ASSERT_EQ(again.perform(url(scripted_, "/ntlm/rechallenge")), TELKE_OK) << again.err;
    EXPECT_EQ(again.info(TELKINFO_RESPONSE_CODE), 401);
    EXPECT_EQ(again.requests(), 2u);
    // A wrong password is refused after the type-3 message.
    Client wrong;
    telk_easy_setopt(wrong.h, TELKOPT_USERPWD, "DOM\\telkuser:nope");
    telk_easy_setopt(wrong.h, TELKOPT_HTTPAUTH, long(TELKAUTH_NTLM));
    ASSERT_EQ(wrong.perform(url(scripted_, "/ntlm/v2")), TELKE_OK) << wrong.err;
    EXPECT_EQ(wrong.info(TELKINFO_RESPONSE_CODE), 401);
    EXPECT_EQ(wrong.requests(), 2u);
}

TEST_F(Auth, Bearer)
{
    Client c;
    telk_easy_setopt(c.h, TELKOPT_USERPWD, nullptr);
    telk_easy_setopt(c.h, TELKOPT_XOAUTH2_BEARER, "telk-token");
    telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, long(TELKAUTH_BEARER));
    ASSERT_EQ(c.perform(url(scripted_, "/bearer")), TELKE_OK) << c.err;
    EXPECT_EQ(c.body, "ok bearer");
    EXPECT_EQ(c.requests(), 1u);
    EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_USED), long(TELKAUTH_BEARER));
    // A token that would end its header line is refused before anything is sent.
    telk_easy_setopt(c.h, TELKOPT_XOAUTH2_BEARER, "tok\r\nX-Injected: 1");
    EXPECT_EQ(c.perform(url(scripted_, "/bearer")), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(c.requests(), 0u);
}

namespace {
time_t fixed_clock()
{
    return 1704067200; // 2024-01-01 00:00:00 UTC
}
} // namespace

TEST_F(Auth, SigV4RecomputedByTheServer)
{
    telk::Telk_set_wall_clock(fixed_clock);
    struct Case {
        char const* provider;
        char const* path;
        char const* postfields;
        std::vector<char const*> headers;
        char const* expect; // part of the server's answer
    } const cases[] = {
        {"aws:amz:us-east-1:s3",
         "/sigv4/bucket/key",
         nullptr,
         {},
         "scope=20240101/us-east-1/s3/aws4_request signed=host;x-amz-content-sha256;x-amz-date"},
        {"aws:amz:eu-west-1:service",
         "/sigv4/a%20b?b=2&a=1&c",
         "field=value",
         {"X-Foo: a", "x-foo:  b   c "},
         "signed=host;x-amz-date;x-foo"},
        {"aws:amz:eu-west-1:service",
         "/sigv4/x?a=%2fx",
         nullptr,
         {"X-Amz-Date: 20231231T235959Z"},
         "date=20231231T235959Z scope=20231231/eu-west-1/service/aws4_request"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.path);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_USERPWD, "AKID:telksecret");
        telk_easy_setopt(c.h, TELKOPT_AWS_SIGV4, k.provider);
        if (k.postfields)
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, k.postfields);
        for (char const* h : k.headers)
            c.header(h);
        TELKcode rc = c.perform(url(scripted_, k.path));
        EXPECT_EQ(rc, TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << c.body << "\n" << c.heads;
        EXPECT_NE(c.body.find(k.expect), std::string::npos) << c.body;
        EXPECT_EQ(c.info(TELKINFO_HTTPAUTH_USED), long(TELKAUTH_AWS_SIGV4));
    }
    telk::Telk_set_wall_clock(nullptr);
}

namespace {
int seek_source(void* userp, telk_off_t offset, int origin)
{
    auto* s = static_cast<telk_test::Source*>(userp);
    if (origin != SEEK_SET || offset < 0 || size_t(offset) > s->data.size())
        return TELK_SEEKFUNC_FAIL;
    s->pos = size_t(offset);
    return TELK_SEEKFUNC_OK;
}
} // namespace

// A 401 to an upload sends the whole body again with the credentials, whether the first body went out
// in full or the connection was closed instead.
TEST_F(Auth, UploadRepeatsTheBodyInFull)
{
    for (size_t size : {size_t(100), size_t(300000)}) {
        SCOPED_TRACE(size);
        telk_test::Source src;
        for (size_t i = 0; i < size; ++i)
            src.data.push_back(char('a' + i % 26));
        Client c;
        telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANY));
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, telk_test::feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_SEEKFUNCTION, seek_source);
        telk_easy_setopt(c.h, TELKOPT_SEEKDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(size));
        ASSERT_EQ(c.perform(url(scripted_, "/upload")), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << c.body;
        EXPECT_EQ(c.body.rfind("ok upload " + std::to_string(size) + " ", 0), 0u) << c.body;
        EXPECT_EQ(c.requests(), 2u);
    }
}

// Credentials given for the first host are not sent to a host a redirect leads to, unless
// UNRESTRICTED_AUTH allows it.
TEST_F(Auth, CredentialsStayWithTheFirstHost)
{
    for (long unrestricted : {0L, 1L}) {
        SCOPED_TRACE(unrestricted);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, long(TELKAUTH_BASIC));
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(c.h, TELKOPT_UNRESTRICTED_AUTH, unrestricted);
        ASSERT_EQ(c.perform(url(scripted_, "/redirect-other")), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), 1);
        EXPECT_EQ(c.body, unrestricted ? "auth=Basic dGVsa3VzZXI6dGVsa3Bhc3M=" : "auth=") << c.heads;
    }
}

// Credentials for an HTTP proxy the requests go through in absolute form: Basic at once, Digest after
// the 407, both sides together, and a proxy user name that would break its header line.
TEST_F(Auth, ProxyCredentials)
{
    std::string proxy = url(scripted_, "");
    struct Case {
        char const* target;
        long proxyauth;
        char const* proxyuserpwd;
        char const* userpwd;
        TELKcode rc;
        char const* body;
        size_t requests;
        long avail;
        long used;
    } const cases[] = {
        {"/proxy-basic", long(TELKAUTH_BASIC), "telkuser:telkpass", nullptr, TELKE_OK,
         "ok proxy /proxy-basic host-auth=", 1, 0, long(TELKAUTH_BASIC)},
        {"/proxy-digest", long(TELKAUTH_ANY), "telkuser:telkpass", nullptr, TELKE_OK,
         "ok proxy /proxy-digest host-auth=", 2, long(TELKAUTH_DIGEST), long(TELKAUTH_DIGEST)},
        {"/proxy-basic/both", long(TELKAUTH_BASIC), "telkuser:telkpass", "telkuser:telkpass", TELKE_OK,
         "ok proxy /proxy-basic/both host-auth=Basic dGVsa3VzZXI6dGVsa3Bhc3M=", 1, 0, long(TELKAUTH_BASIC)},
        {"/proxy-digest", long(TELKAUTH_DIGEST), "us%0D%0Aer:pw", nullptr, TELKE_BAD_FUNCTION_ARGUMENT, "", 1,
         long(TELKAUTH_DIGEST), 0},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.target);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_USERPWD, k.userpwd);
        telk_easy_setopt(c.h, TELKOPT_PROXY, proxy.c_str());
        telk_easy_setopt(c.h, TELKOPT_PROXYUSERPWD, k.proxyuserpwd);
        telk_easy_setopt(c.h, TELKOPT_PROXYAUTH, k.proxyauth);
        EXPECT_EQ(c.perform(std::string("http://origin.test") + k.target + "?id=proxy"), k.rc) << c.err;
        if (k.rc == TELKE_OK) {
            EXPECT_EQ(c.body, k.body) << c.heads;
        }
        EXPECT_EQ(c.requests(), k.requests) << c.heads;
        EXPECT_EQ(c.info(TELKINFO_PROXYAUTH_AVAIL), k.avail);
        EXPECT_EQ(c.info(TELKINFO_PROXYAUTH_USED), k.used);
    }
}

// Verbose output to the TELKOPT_STDERR stream shows the credential headers of every scheme masked.
TEST_F(Auth, VerboseOutputMasksCredentials)
{
    struct Case {
        char const* path;
        long httpauth;
        char const* userpwd;
        char const* secret; // a part of the credentials line that must not show
    } const cases[] = {
        {"/basic", long(TELKAUTH_BASIC), "telkuser:telkpass", "dGVsa3VzZXI6dGVsa3Bhc3M="},
        {"/digest/sha256?id=verbose", long(TELKAUTH_DIGEST), "telkuser:telkpass", "response="},
        {"/ntlm/v2", long(TELKAUTH_NTLM), "DOM\\telkuser:telkpass", "Authorization: NTLM"},
        {"/bearer", long(TELKAUTH_BEARER), nullptr, "telk-token"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.path);
        FILE* log = tmpfile();
        ASSERT_NE(log, nullptr);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_DEBUGFUNCTION, nullptr);
        telk_easy_setopt(c.h, TELKOPT_STDERR, log);
        telk_easy_setopt(c.h, TELKOPT_USERPWD, k.userpwd);
        telk_easy_setopt(c.h, TELKOPT_XOAUTH2_BEARER, "telk-token");
        telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, k.httpauth);
        ASSERT_EQ(c.perform(url(scripted_, k.path)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << c.body;
        std::string text(size_t(ftell(log)), '\0');
        rewind(log);
        ASSERT_EQ(fread(text.data(), 1, text.size(), log), text.size());
        fclose(log);
        EXPECT_NE(text.find("\r\nAuthorization: *****\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(k.secret), std::string::npos) << text;
        EXPECT_EQ(text.find("telkpass"), std::string::npos) << text;
    }
}

// Credentials that go into a header line as text are refused with 43 when they hold CR or LF, given
// as options or percent-encoded in the URL. Basic goes as Base64 and is safe.
TEST_F(Auth, LineBreaksInTextCredentialsAreRefused)
{
    struct Case {
        char const* path;
        char const* userpwd;
        long httpauth;
        char const* url_login; // put into the URL instead of USERPWD
        TELKcode rc;
    } const cases[] = {
        {"/digest/md5?id=crlf", "tel\r\nkuser:telkpass", long(TELKAUTH_DIGEST), nullptr,
         TELKE_BAD_FUNCTION_ARGUMENT},
        {"/sigv4/x", "AK\nID:telksecret", long(TELKAUTH_AWS_SIGV4), nullptr, TELKE_BAD_FUNCTION_ARGUMENT},
        {"/digest/md5?id=crlf", nullptr, long(TELKAUTH_DIGEST), "tel%0D%0Akuser:telkpass",
         TELKE_BAD_FUNCTION_ARGUMENT},
        {"/basic", "telkuser:telk\r\npass", long(TELKAUTH_BASIC), nullptr, TELKE_OK},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.path);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_USERPWD, k.userpwd);
        if (k.httpauth == long(TELKAUTH_AWS_SIGV4))
            telk_easy_setopt(c.h, TELKOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
        else
            telk_easy_setopt(c.h, TELKOPT_HTTPAUTH, k.httpauth);
        std::string u = url(scripted_, k.path);
        if (k.url_login)
            u.insert(7, std::string(k.url_login) + "@");
        EXPECT_EQ(c.perform(u), k.rc) << c.err;
        EXPECT_EQ(c.heads.find("\r\nkuser"), std::string::npos) << c.heads;
    }
}

// Allocation failures anywhere in a Digest and in an NTLM exchange end the transfer cleanly.
TEST_F(Auth, AllocationFailureSweeps)
{
    struct Case {
        char const* path;
        char const* userpwd;
    } const cases[] = {{"/digest/sha256?id=sweep", "telkuser:telkpass"},
                       {"/ntlm/v2", "DOM\\telkuser:telkpass"}};
    for (Case const& k : cases) {
        SCOPED_TRACE(k.path);
        std::string u = url(scripted_, k.path);
        telk_test::sweep_allocation_failures([&] {
            TELK* h = telk_easy_init();
            if (!h)
                return false;
            std::string body;
            telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
            telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
            telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS);
            bool ok = telk_easy_setopt(h, TELKOPT_URL, u.c_str()) == TELKE_OK &&
                      telk_easy_setopt(h, TELKOPT_USERPWD, k.userpwd) == TELKE_OK &&
                      telk_easy_setopt(h, TELKOPT_HTTPAUTH, long(TELKAUTH_ANY)) == TELKE_OK;
            TELKcode rc = ok ? telk_easy_perform(h) : TELKE_OUT_OF_MEMORY;
            long code = 0;
            telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
            telk_easy_cleanup(h);
            return rc == TELKE_OK && code == 200;
        });
    }
}

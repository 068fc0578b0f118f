// HTTP authentication without a server: challenge parsing and the pick among allowed methods, the
// Digest decoder and the RFC 7616 examples, the credentials the request builder puts into a head, and
// AWS SigV4 signing with a fixed clock.
#include "conn/connection.h"
#include "easy/transfer.h"
#include "http/auth.h"
#include "http/digest.h"
#include "http/http.h"
#include "support/alloc_hooks.h"
#include "util/dynbuf.h"
#include "util/wallclock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace telk {
namespace {

// One easy handle; build() runs the head builder without a connection.
struct Req {
    TELK* easy = telk_easy_init();
    Transfer* t = Telk_transfer_of(easy);
    telk_slist* headers = nullptr;
    char errbuf[TELK_ERROR_SIZE] = "";
    DynBuf out{HTTP_REQUEST_HEAD_MAX};

    explicit Req(char const* url = "http://example.test/")
    {
        telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf);
        telk_easy_setopt(easy, TELKOPT_URL, url);
    }
    ~Req()
    {
        telk_easy_cleanup(easy);
        telk_slist_free_all(headers);
    }
    void header(char const* line)
    {
        headers = telk_slist_append(headers, line);
        telk_easy_setopt(easy, TELKOPT_HTTPHEADER, headers);
    }
    // Starts a transfer's authentication state as a perform would, then builds the head.
    TELKcode build()
    {
        out.reset();
        Telk_http_auth_transfer_start(t);
        return Telk_http_build_request(t, &out);
    }
    std::string head() const { return out.c_str(); }
    // The value of the first head line starting with name (without the line end), or "(none)".
    std::string line(char const* name) const
    {
        std::string h = head();
        size_t at = h.find(std::string("\r\n") + name);
        if (at == std::string::npos)
            return "(none)";
        at += 2;
        return h.substr(at, h.find("\r\n", at) - at);
    }
    TELKcode input(char const* value, bool proxy = false)
    {
        return Telk_http_auth_input(t, proxy, value, strlen(value));
    }
};

constexpr uint32_t kAll = ~uint32_t(TELKAUTH_DIGEST_IE);

} // namespace

TEST(HttpAuth, ChallengesOfferMethodsAndThePickPrefersTheStrongest)
{
    struct Case {
        char const* headers[3];
        uint32_t want;
        uint32_t avail;
        uint32_t picked;
        bool bearer = false; // a bearer token is set (Bearer is picked only then)
    } const cases[] = {
        {{"Basic realm=x, Digest nonce=1"}, kAll, TELKAUTH_BASIC | TELKAUTH_DIGEST, TELKAUTH_DIGEST},
        {{"Basic realm=\"a\"", "Digest realm=\"r\", nonce=\"n\"", "NTLM"},
         kAll,
         TELKAUTH_BASIC | TELKAUTH_DIGEST | TELKAUTH_NTLM,
         TELKAUTH_DIGEST},
        {{"NTLM", "Basic realm=x"}, kAll, TELKAUTH_BASIC | TELKAUTH_NTLM, TELKAUTH_NTLM},
        {{"Bearer realm=x", "Basic realm=x"}, kAll, TELKAUTH_BASIC | TELKAUTH_BEARER, TELKAUTH_BEARER, true},
        {{"Bearer realm=x", "Basic realm=x"}, kAll, TELKAUTH_BASIC | TELKAUTH_BEARER, TELKAUTH_BASIC},
        {{"Basic realm=x"}, uint32_t(TELKAUTH_ANYSAFE), TELKAUTH_BASIC, AUTH_PICKED_NONE},
        {{"Basic realm=x, Digest nonce=1"},
         TELKAUTH_DIGEST,
         TELKAUTH_BASIC | TELKAUTH_DIGEST,
         TELKAUTH_DIGEST},
        // Names match whole words, in any case; a comma inside a quoted value starts nothing.
        {{"basicx realm=x, DIGEST nonce=1"}, kAll, TELKAUTH_DIGEST, TELKAUTH_DIGEST},
        {{"Negotiate, Bearer"}, kAll, TELKAUTH_BEARER, TELKAUTH_BEARER, true},
        {{"Negotiate, Bearer"}, kAll, TELKAUTH_BEARER, AUTH_PICKED_NONE},
        {{"Digest realm=\"a, Basic b\", nonce=1"}, kAll, TELKAUTH_DIGEST, TELKAUTH_DIGEST},
        {{"Unknown x=1"}, kAll, 0, AUTH_PICKED_NONE},
        {{"Basic realm=x"}, uint32_t(TELKAUTH_BASIC | TELKAUTH_ONLY), TELKAUTH_BASIC, TELKAUTH_BASIC},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.headers[0]);
        Req r;
        telk_easy_setopt(r.easy, TELKOPT_USERPWD, "user:pass");
        telk_easy_setopt(r.easy, TELKOPT_HTTPAUTH, long(c.want));
        if (c.bearer)
            telk_easy_setopt(r.easy, TELKOPT_XOAUTH2_BEARER, "tok");
        ASSERT_EQ(r.build(), TELKE_OK); // the request that got the 401
        AuthState& st = r.t->authhost;
        for (char const* h : c.headers) {
            if (h) {
                ASSERT_EQ(r.input(h), TELKE_OK);
            }
        }
        EXPECT_EQ(r.t->info.httpauthavail, c.avail);
        EXPECT_EQ(st.avail, c.avail);
        EXPECT_FALSE(r.t->http_resp.auth_problem);
        // The decision after the 401 picks one of them, or notes the problem.
        r.t->http_resp.status = 401;
        bool repeat = false;
        ASSERT_EQ(Telk_http_auth_act(r.t, &repeat), TELKE_OK);
        EXPECT_EQ(st.picked, c.picked);
        EXPECT_EQ(repeat, c.picked != AUTH_PICKED_NONE);
        EXPECT_EQ(r.t->http_resp.auth_problem, c.picked == AUTH_PICKED_NONE);
        EXPECT_EQ(st.avail, 0u);
    }
}

// A challenge to credentials already sent is a refusal: the problem is noted, not an error.
TEST(HttpAuth, RepeatedChallengesAreRefusals)
{
    for (uint32_t method : {uint32_t(TELKAUTH_BASIC), uint32_t(TELKAUTH_BEARER)}) {
        Req r;
        r.t->authhost.picked = method;
        ASSERT_EQ(r.input(method == TELKAUTH_BASIC ? "Basic realm=x" : "Bearer"), TELKE_OK);
        EXPECT_TRUE(r.t->http_resp.auth_problem);
        EXPECT_EQ(r.t->authhost.avail, 0u);
    }
    // A second Digest challenge to a nonce answered in this transfer, not stale: refused.
    Req r;
    ASSERT_EQ(r.input("Digest nonce=\"a\", qop=auth"), TELKE_OK);
    r.t->http_auth.digest_host.sent = true;
    r.t->authhost.avail = 0;
    ASSERT_EQ(r.input("Digest nonce=\"b\", qop=auth"), TELKE_OK);
    EXPECT_TRUE(r.t->http_resp.auth_problem);
    // The same with stale=true is a new nonce to answer.
    r.t->http_resp.auth_problem = false;
    r.t->http_auth.digest_host.sent = true;
    r.t->authhost.avail = 0;
    ASSERT_EQ(r.input("Digest nonce=\"c\", qop=auth, stale=true"), TELKE_OK);
    EXPECT_FALSE(r.t->http_resp.auth_problem);
    EXPECT_STREQ(r.t->http_auth.digest_host.nonce.get(), "c");
    // Stale once more for the nonce that answered the stale challenge: refused, not answered forever.
    r.t->http_auth.digest_host.sent = true;
    r.t->authhost.avail = 0;
    ASSERT_EQ(r.input("Digest nonce=\"d\", qop=auth, stale=true"), TELKE_OK);
    EXPECT_TRUE(r.t->http_resp.auth_problem);
}

TEST(Digest, DecodesChallenges)
{
    std::string const long_value(1023, 'v');
    std::string const too_long_value(1024, 'v');
    std::string const long_name(256, 'n');
    struct Case {
        std::string text;
        TELKcode rc;
        char const* nonce;
        char const* realm;
        DigestQop qop;
        DigestAlgorithm algorithm;
    } const cases[] = {
        {" realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", algorithm=SHA-256", TELKE_OK, "n", "r",
         DigestQop::Auth, DigestAlgorithm::Sha256},
        {" nonce=n,qop=auth-int,algorithm=sha-512-256-sess", TELKE_OK, "n", nullptr, DigestQop::AuthInt,
         DigestAlgorithm::Sha512_256Sess},
        {"\tnonce=\"a\\\"b\", realm=\"x\\\\y\"", TELKE_OK, "a\"b", "x\\y", DigestQop::None,
         DigestAlgorithm::Md5},
        {" nonce=\"" + long_value + "\"", TELKE_OK, long_value.c_str(), nullptr, DigestQop::None,
         DigestAlgorithm::Md5},
        // A pair that breaks a rule stops the parse: what came before it stays.
        {" realm=r, nonce=\"" + too_long_value + "\"", TELKE_BAD_CONTENT_ENCODING, nullptr, "r",
         DigestQop::None, DigestAlgorithm::Md5},
        {" nonce=n, " + long_name + "=x, realm=r", TELKE_OK, "n", nullptr, DigestQop::None,
         DigestAlgorithm::Md5},
        {" nonce=n, realm=\"a\r\nb\"", TELKE_OK, "n", nullptr, DigestQop::None, DigestAlgorithm::Md5},
        {" nonce=n, realm=\"a\\\rb\"", TELKE_OK, "n", nullptr, DigestQop::None, DigestAlgorithm::Md5},
        {" nonce=n, realm=a\"b", TELKE_OK, "n", nullptr, DigestQop::None, DigestAlgorithm::Md5},
        {" nonce=n, algorithm=MD4", TELKE_BAD_CONTENT_ENCODING, "n", nullptr, DigestQop::None,
         DigestAlgorithm::Md5},
        {" nonce=n, algorithm=MD5-sess", TELKE_BAD_CONTENT_ENCODING, "n", nullptr, DigestQop::None,
         DigestAlgorithm::Md5Sess},
        {" realm=r", TELKE_BAD_CONTENT_ENCODING, nullptr, "r", DigestQop::None, DigestAlgorithm::Md5},
        {"nonce=n", TELKE_BAD_CONTENT_ENCODING, nullptr, nullptr, DigestQop::None, DigestAlgorithm::Md5},
        {"", TELKE_BAD_CONTENT_ENCODING, nullptr, nullptr, DigestQop::None, DigestAlgorithm::Md5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        DigestState d{};
        EXPECT_EQ(Telk_digest_decode(&d, c.text.c_str()), c.rc);
        EXPECT_STREQ(d.nonce.get(), c.nonce);
        EXPECT_STREQ(d.realm.get(), c.realm);
        EXPECT_EQ(d.qop, c.qop);
        EXPECT_EQ(d.algorithm, c.algorithm);
    }
}

// RFC 7616 section 3.9.1: the same request answered with MD5 and with SHA-256; then the nonce count.
TEST(Digest, AnswersTheRfcExample)
{
    struct Case {
        char const* algorithm;
        char const* response;
    } const cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.algorithm);
        Req r;
        DigestState d{};
        std::string challenge =
            std::string(" realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") +
            c.algorithm +
            ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        ASSERT_EQ(Telk_digest_decode(&d, challenge.c_str()), TELKE_OK);
        ASSERT_EQ(d.cnonce.assign("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"), TELKE_OK);
        DynBuf out(100000);
        bool produced = false;
        ASSERT_EQ(Telk_digest_output(r.t, &d, false, "Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                     &out, &produced),
                  TELKE_OK);
        ASSERT_TRUE(produced);
        std::string line = out.c_str();
        EXPECT_EQ(
            line,
            std::string("Authorization: Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                        "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", nc=00000001, qop=auth, "
                        "response=\"") +
                c.response + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", algorithm=" +
                c.algorithm + "\r\n");
        out.reset();
        ASSERT_EQ(Telk_digest_output(r.t, &d, true, "Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                     &out, &produced),
                  TELKE_OK);
        EXPECT_EQ(std::string(out.c_str()).rfind("Proxy-Authorization: Digest ", 0), 0u);
        EXPECT_NE(std::string(out.c_str()).find("nc=00000002"), std::string::npos);
        // A user name that would end the line is refused.
        out.reset();
        EXPECT_EQ(Telk_digest_output(r.t, &d, false, "Mu\r\nX: y", "pw", "GET", "/", &out, &produced),
                  TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(out.length(), 0u);
    }
}

// What the first request carries: a single allowed method is used at once, several wait for a
// challenge; user Authorization headers take the place of the library's.
TEST(HttpAuth, FirstRequestCredentials)
{
    struct Case {
        long httpauth;
        char const* user_header;
        char const* line;
    } const cases[] = {
        {long(TELKAUTH_BASIC), nullptr, "Authorization: Basic dXNlcjpwYXNz"},
        {long(TELKAUTH_BASIC | TELKAUTH_DIGEST), nullptr, "(none)"},
        // ONLY makes a single method wait for the challenge as well.
        {long(TELKAUTH_BASIC | TELKAUTH_ONLY), nullptr, "(none)"},
        {long(TELKAUTH_DIGEST), nullptr, "(none)"},
        {long(TELKAUTH_NTLM), nullptr, "(none)"}, // NTLM needs a connection to bind to
        {long(TELKAUTH_BASIC), "Authorization: Mine", "Authorization: Mine"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.httpauth);
        Req r;
        telk_easy_setopt(r.easy, TELKOPT_USERPWD, "user:pass");
        telk_easy_setopt(r.easy, TELKOPT_HTTPAUTH, c.httpauth);
        if (c.user_header)
            r.header(c.user_header);
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        EXPECT_EQ(r.line("Authorization"), c.line) << r.head();
    }
    // Without credentials nothing is sent, whatever is allowed.
    Req none;
    telk_easy_setopt(none.easy, TELKOPT_HTTPAUTH, long(TELKAUTH_BASIC));
    ASSERT_EQ(none.build(), TELKE_OK);
    EXPECT_EQ(none.line("Authorization"), "(none)");
    // A bearer token alone, with a refused one.
    Req bearer;
    telk_easy_setopt(bearer.easy, TELKOPT_XOAUTH2_BEARER, "tok");
    telk_easy_setopt(bearer.easy, TELKOPT_HTTPAUTH, long(TELKAUTH_BEARER));
    ASSERT_EQ(bearer.build(), TELKE_OK);
    EXPECT_EQ(bearer.line("Authorization"), "Authorization: Bearer tok");
    EXPECT_EQ(bearer.t->info.httpauthpicked, uint32_t(TELKAUTH_BEARER));
}

// The CONNECT of a tunnel carries the proxy's credentials and nothing of the server's: the hook the
// tunnel code calls with for_tunnel.
TEST(HttpAuth, TunnelRequestsCarryProxyCredentialsOnly)
{
    Req r;
    telk_easy_setopt(r.easy, TELKOPT_USERPWD, "user:pass");
    telk_easy_setopt(r.easy, TELKOPT_PROXYAUTH, long(TELKAUTH_BASIC));
    Connection* conn = create<Connection>();
    ASSERT_NE(conn, nullptr);
    conn->bits.httpproxy = true;
    conn->bits.tunnel_proxy = true;
    conn->bits.proxy_user_passwd = true;
    conn->http_proxy.user = tstrdup("puser");
    conn->http_proxy.passwd = tstrdup("ppass");
    ASSERT_EQ(Telk_http_auth_transfer_start(r.t), TELKE_OK);
    DynBuf proxy_line(1000);
    ASSERT_EQ(Telk_http_auth_output(r.t, conn, "CONNECT", HttpRequestKind::Get, "example.test:443", true,
                                    nullptr, &proxy_line),
              TELKE_OK);
    EXPECT_STREQ(proxy_line.c_str(), "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n");
    EXPECT_EQ(r.t->info.proxyauthpicked, uint32_t(TELKAUTH_BASIC));
    // The requests inside the tunnel carry the server's credentials, and no proxy line.
    DynBuf host_line(1000);
    proxy_line.reset();
    r.t->http.credentials_allowed = true; // as the request builder decides for a first request
    ASSERT_EQ(
        Telk_http_auth_output(r.t, conn, "GET", HttpRequestKind::Get, "/", false, &host_line, &proxy_line),
        TELKE_OK);
    EXPECT_STREQ(host_line.c_str(), "Authorization: Basic dXNlcjpwYXNz\r\n");
    EXPECT_EQ(proxy_line.length(), 0u);
    Telk_conn_free(nullptr, conn);
}

namespace {
time_t new_year()
{
    return 1704067200; // 2024-01-01 00:00:00 UTC
}
} // namespace

TEST(SigV4, SignsTheS3Example)
{
    Telk_set_wall_clock(new_year);
    Req r("http://example.test/bucket/key");
    telk_easy_setopt(r.easy, TELKOPT_USERPWD, "AKID:secret");
    telk_easy_setopt(r.easy, TELKOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
    Telk_set_wall_clock(nullptr);
    // The signature was computed independently (Python hmac and hashlib) from the canonical request
    // "GET /bucket/key, no query, host, x-amz-content-sha256 and x-amz-date" of the empty payload.
    EXPECT_EQ(r.line("Authorization"),
              "Authorization: AWS4-HMAC-SHA256 Credential=AKID/20240101/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=eb4fd9ea297e09c3cfecbc42da4feec4ccd648c3b690d36f3a4c3551018462a5");
    EXPECT_EQ(r.line("X-Amz-Date"), "X-Amz-Date: 20240101T000000Z");
    EXPECT_EQ(r.line("x-amz-content-sha256"),
              "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(r.t->info.httpauthpicked, uint32_t(TELKAUTH_AWS_SIGV4));
}

TEST(SigV4, ProviderHostAndQueryRules)
{
    std::string pairs63, pairs64;
    for (int i = 0; i < 64; ++i)
        (i < 63 ? pairs63 : pairs64) += (i ? "&p" : "p") + std::to_string(i) + "=v";
    pairs64 = pairs63 + pairs64;
    struct Case {
        char const* provider;
        std::string url;
        char const* user_header;
        TELKcode rc;
        char const* part; // expected inside the Authorization line, or the error message
    } const cases[] = {
        {"goog", "http://storage.region.example/o", nullptr, TELKE_OK,
         "GOOG4-HMAC-SHA256 Credential=AKID/20240101/region/storage/goog4_request"},
        {"goog", "http://localhost/o", nullptr, TELKE_URL_MALFORMAT,
         "aws-sigv4: service missing in parameters and hostname"},
        {"aws:amz:eu-north-1", "http://svc.example.test/", nullptr, TELKE_OK, "/eu-north-1/svc/aws4_request"},
        {"aws:amz", "http://svc/", nullptr, TELKE_URL_MALFORMAT,
         "aws-sigv4: service missing in parameters and hostname"},
        {"aws:amz", "http://svc.only/", nullptr, TELKE_URL_MALFORMAT,
         "aws-sigv4: region missing in parameters and hostname"},
        {":amz", "http://a.b.c/", nullptr, TELKE_BAD_FUNCTION_ARGUMENT,
         "first aws-sigv4 provider cannot be empty"},
        {"aws:amz:r:s", "http://h.test/?" + pairs63, nullptr, TELKE_OK,
         "Credential=AKID/20240101/r/s/aws4_request"},
        {"aws:amz:r:s", "http://h.test/?" + pairs64, nullptr, TELKE_URL_MALFORMAT,
         "aws-sigv4: too many query pairs in URL"},
        {"aws:amz:r:s", "http://h.test/", "Authorization: x", TELKE_OK, "Authorization: x"},
        {"aws:amz:r:s", "http://h.test/", "X-Amz-Date: 20231231T235959Z", TELKE_OK,
         "Credential=AKID/20231231/r/s"},
        {"aws:amz:r:s", "http://h.test/", "X-Amz-Date: 2023", TELKE_OK, "Credential=AKID//r/s"},
        {"aws:a\r\nb:r:s", "http://h.test/", nullptr, TELKE_BAD_FUNCTION_ARGUMENT,
         "aws-sigv4: CR or LF in the provider or the access key, refused"},
    };
    Telk_set_wall_clock(new_year);
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.url.substr(0, 40));
        Req r(c.url.c_str());
        telk_easy_setopt(r.easy, TELKOPT_USERPWD, "AKID:secret");
        telk_easy_setopt(r.easy, TELKOPT_AWS_SIGV4, c.provider);
        if (c.user_header)
            r.header(c.user_header);
        ASSERT_EQ(r.build(), c.rc) << r.errbuf;
        if (c.rc == TELKE_OK) {
            EXPECT_NE(r.line("Authorization").find(c.part), std::string::npos) << r.head();
        } else {
            EXPECT_STREQ(r.errbuf, c.part);
        }
        if (c.user_header && std::string(c.user_header).rfind("X-Amz-Date", 0) == 0) {
            EXPECT_EQ(r.head().find("X-Amz-Date"), r.head().rfind("X-Amz-Date")) << "no second date line";
        }
    }
    Telk_set_wall_clock(nullptr);
}

// The payload hash: S3 signs an upload of unknown size as UNSIGNED-PAYLOAD; another service hashes the
// post fields, or nothing.
TEST(SigV4, PayloadHash)
{
    struct Case {
        char const* provider;
        bool upload;
        char const* postfields;
        char const* hash; // the x-amz-content-sha256 line's value, or "(none)" for no such line
    } const cases[] = {
        {"aws:amz:r:s3", true, nullptr, "UNSIGNED-PAYLOAD"},
        {"aws:amz:r:s3", false, "a=b", "42144f3939c3ffbbf0bf8b1f12affb5c23a4c5bd41e0ff672d54a5754f062058"},
        {"aws:amz:r:other", true, nullptr, "(none)"},
    };
    Telk_set_wall_clock(new_year);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.provider);
        Req r("http://h.test/o");
        telk_easy_setopt(r.easy, TELKOPT_USERPWD, "AKID:secret");
        telk_easy_setopt(r.easy, TELKOPT_AWS_SIGV4, c.provider);
        if (c.upload) {
            telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
            telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(-1));
        }
        if (c.postfields)
            telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, c.postfields);
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        std::string line = r.line("x-amz-content-sha256");
        EXPECT_EQ(line,
                  c.hash[0] == '(' ? std::string(c.hash) : std::string("x-amz-content-sha256: ") + c.hash);
    }
    Telk_set_wall_clock(nullptr);
}

TEST(HttpAuth, AllocationFailuresDuringADigestAnswer)
{
    telk_test::sweep_allocation_failures([] {
        Req r;
        if (!r.easy || telk_easy_setopt(r.easy, TELKOPT_USERPWD, "user:pass") != TELKE_OK ||
            telk_easy_setopt(r.easy, TELKOPT_HTTPAUTH, long(TELKAUTH_DIGEST)) != TELKE_OK)
            return false;
        if (r.input("Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-512-256") != TELKE_OK)
            return false;
        TELKcode rc = r.build();
        return rc == TELKE_OK && r.line("Authorization").find("algorithm=SHA-512-256") != std::string::npos;
    });
}

} // namespace telk

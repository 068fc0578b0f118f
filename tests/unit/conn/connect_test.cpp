// Connection creation: URL to connection fields, proxies from options and the environment, the
// no-proxy list, connect-to rules, default credentials and the login splitter.
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn_fixture.h"
#include "easy/trace.h"
#include "engine/protocol.h"
#include "support/alloc_hooks.h"
#include "util/alloc.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using conn_test::ConnTest;
using telk::Connection;

// Clears the proxy variables for the test and restores nothing: the test process sets none itself.
struct CleanProxyEnv {
    CleanProxyEnv() { clear(); }
    ~CleanProxyEnv() { clear(); }
    static void clear()
    {
        for (char const* v :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY", "all_proxy",
              "ALL_PROXY", "no_proxy", "NO_PROXY", "WS_proxy", "ws_proxy"})
            unsetenv(v);
    }
};

class BuildTest : public ConnTest {
protected:
    void TearDown() override
    {
        telk::Telk_conn_free(t, built);
        ConnTest::TearDown();
    }
    TELKcode build(char const* url)
    {
        telk::Telk_conn_free(t, built);
        built = nullptr;
        EXPECT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_URL, url), TELKE_OK);
        return telk::Telk_conn_build(t, &built);
    }
    TELK* h() { return telk::Telk_handle_of(t); }
    static std::string s(char const* p) { return p ? p : "(null)"; }

    Connection* built = nullptr;
    CleanProxyEnv env;
};

TEST_F(BuildTest, UrlGivesHostPortCredentialsHandlerAndKey)
{
    struct Case {
        char const* url;
        char const* scheme;
        char const* host;
        int port;
        char const* user;
        char const* passwd;
        char const* dest;
    } const cases[] = {
        {"http://Example.COM/", "http", "Example.COM", 80, "", "", "0/80/example.com"},
        {"https://u%41:p%3Ax@h.test:8443/x", "https", "h.test", 8443, "uA", "p:x", "0/8443/h.test"},
        {"ftp://h.test/", "ftp", "h.test", 21, telk::ANONYMOUS_USER, telk::ANONYMOUS_PASSWORD, "0/21/h.test"},
        {"ftp://bob@h.test/", "ftp", "h.test", 21, "bob", "", "0/21/h.test"},
        {"h.test:99", "http", "h.test", 99, "", "", "0/99/h.test"},
        {"http://[::1]:81/", "http", "::1", 81, "", "", "0/81/::1"},
        {"imap://u;AUTH=PLAIN@mail.test/", "imap", "mail.test", 143, "u", "", "0/143/mail.test"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(build(c.url), TELKE_OK);
        EXPECT_STREQ(built->handler->scheme, c.scheme);
        EXPECT_EQ(built->given, built->handler);
        EXPECT_EQ(s(built->host.name), c.host);
        EXPECT_EQ(built->remote_port, c.port);
        EXPECT_EQ(s(built->user), c.user);
        EXPECT_EQ(s(built->passwd), c.passwd);
        EXPECT_EQ(s(built->destination), c.dest);
        EXPECT_FALSE(built->bits.proxy);
    }
    ASSERT_EQ(build("http://[::1]/"), TELKE_OK);
    EXPECT_TRUE(built->bits.ipv6_ip);
    ASSERT_EQ(build("imap://u;AUTH=PLAIN@mail.test/"), TELKE_OK);
    EXPECT_EQ(s(built->options), "AUTH=PLAIN");
}

TEST_F(BuildTest, Ipv6ZoneIdsGiveTheScope)
{
    ASSERT_EQ(build("http://[fe80::1%253]:8080/"), TELKE_OK);
    EXPECT_EQ(built->scope_id, 3u);
    EXPECT_EQ(s(built->destination), "3/8080/fe80::1");
    ASSERT_EQ(build("http://[fe80::1%25nosuchif0]/"), TELKE_OK);
    EXPECT_EQ(built->scope_id, 0u);
    EXPECT_TRUE(saw("Invalid zoneid: nosuchif0; "));
    ASSERT_EQ(build("http://[fe80::1%25lo]/"), TELKE_OK);
    EXPECT_NE(built->scope_id, 0u);
}

TEST_F(BuildTest, RequiredNetrcDropsUrlCredentials)
{
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_NETRC, long(TELK_NETRC_REQUIRED)), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_NETRC_FILE, "/dev/null"), TELKE_OK);
    ASSERT_EQ(build("http://u:p@h.test/"), TELKE_OK);
    EXPECT_EQ(s(built->user), "");
    EXPECT_EQ(s(built->passwd), "");
    EXPECT_FALSE(built->bits.netrc);
    EXPECT_TRUE(saw("Couldn't find host h.test in the /dev/null file; using defaults"));
}

TEST_F(BuildTest, NetrcCredentialsGoToTheirHostOnly)
{
    char path[] = "/tmp/netrc_buildXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "machine a.test login au password ap\nmachine b.test login bu password bp\n"
                       "machine c.test login \"c\\tu\" password cp\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    TELK* h = this->h();
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_NETRC_FILE, path), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_NETRC, long(TELK_NETRC_OPTIONAL)), TELKE_OK);

    struct Case {
        char const* url;
        TELKcode rc;
        char const* user;
        char const* passwd;
        bool netrc;
    } const cases[] = {
        {"http://a.test/", TELKE_OK, "au", "ap", true},
        {"http://B.TEST/", TELKE_OK, "bu", "bp", true},
        {"http://other.test/", TELKE_OK, "", "", false},
        // A login in the URL picks that login's entry; one without an entry gets no password.
        {"http://bu@b.test/", TELKE_OK, "bu", "bp", true},
        {"http://zz@b.test/", TELKE_OK, "zz", "", true},
        // A password in the URL wins: the file is not consulted.
        {"http://x:y@a.test/", TELKE_OK, "x", "y", false},
        {"ftp://c.test/", TELKE_READ_ERROR, nullptr, nullptr, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(build(c.url), c.rc);
        if (c.rc != TELKE_OK)
            continue;
        EXPECT_EQ(s(built->user), c.user);
        EXPECT_EQ(s(built->passwd), c.passwd);
        EXPECT_EQ(bool(built->bits.netrc), c.netrc);
    }

    // Required: the URL's credentials are dropped for the file's.
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_NETRC, long(TELK_NETRC_REQUIRED)), TELKE_OK);
    ASSERT_EQ(build("http://x:y@a.test/"), TELKE_OK);
    EXPECT_EQ(s(built->user), "au");
    EXPECT_EQ(s(built->passwd), "ap");
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_NETRC_FILE, "/nonexistent/netrc"), TELKE_OK);
    EXPECT_EQ(build("http://a.test/"), TELKE_READ_ERROR);
    unlink(path);
}

TEST_F(BuildTest, OptionsOverrideTheUrl)
{
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_USERPWD, "opt:secret"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PORT, 7070L), TELKE_OK);
    ASSERT_EQ(build("ftp://url:pw@h.test:21/"), TELKE_OK);
    EXPECT_EQ(s(built->user), "opt");
    EXPECT_EQ(s(built->passwd), "secret");
    EXPECT_EQ(built->remote_port, 7070);
    EXPECT_EQ(s(built->destination), "0/7070/h.test");
}

TEST_F(BuildTest, RefusedUrlsAndProtocols)
{
    EXPECT_EQ(build("nope://h.test/"), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(saw("Protocol \"nope\" not supported"));
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROTOCOLS_STR, "http"), TELKE_OK);
    EXPECT_EQ(build("ftp://h.test/"), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(saw("Protocol \"ftp\" disabled"));
    EXPECT_EQ(build("http://h.test:99999/"), TELKE_URL_MALFORMAT);
    EXPECT_TRUE(saw("URL rejected: "));
    EXPECT_EQ(built, nullptr);
}

TEST_F(BuildTest, ProxyFromOptionAndDefaults)
{
    struct Case {
        char const* proxy;
        long type;
        char const* host;
        int port;
        bool http;
        bool socks;
        int proxytype;
    } const cases[] = {
        {"proxy.test", 0, "proxy.test", 1080, true, false, 0},
        {"http://proxy.test:3128", 0, "proxy.test", 3128, true, false, 0},
        {"https://proxy.test", 0, "proxy.test", 443, true, false, 2},
        {"socks5h://sp.test", 0, "sp.test", 1080, false, true, 7},
        {"socks5h://sp.test", 2, "sp.test", 1080, false, true, 7},
        {"sp.test:9050", 5, "sp.test", 9050, false, true, 5},
        {"socks4a://[::1]:1", 0, "::1", 1, false, true, 6},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.proxy);
        ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, c.proxy), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXYTYPE, c.type), TELKE_OK);
        ASSERT_EQ(build("http://origin.test/"), TELKE_OK);
        EXPECT_TRUE(built->bits.proxy);
        EXPECT_EQ(built->bits.httpproxy, c.http);
        EXPECT_EQ(built->bits.socksproxy, c.socks);
        telk::ProxyInfo const& p = c.socks ? built->socks_proxy : built->http_proxy;
        EXPECT_EQ(s(p.host.name), c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.proxytype, c.proxytype);
    }
    // Through a plain HTTP proxy the key names the proxy; a tunnel keeps the origin.
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, "http://proxy.test:3128"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXYTYPE, 0L), TELKE_OK);
    ASSERT_EQ(build("http://origin.test/"), TELKE_OK);
    EXPECT_EQ(s(built->destination), "0/3128/proxy.test");
    ASSERT_EQ(build("https://origin.test/"), TELKE_OK);
    EXPECT_TRUE(built->bits.tunnel_proxy);
    EXPECT_EQ(s(built->destination), "0/443/origin.test");

    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, "gopher://proxy.test"), TELKE_OK);
    EXPECT_EQ(build("http://origin.test/"), TELKE_COULDNT_CONNECT);
    EXPECT_TRUE(saw("Unsupported proxy scheme for 'gopher://proxy.test'"));
}

TEST_F(BuildTest, FtpThroughHttpProxySwitchesToHttpUnlessTunnelled)
{
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, "proxy.test:8080"), TELKE_OK);
    ASSERT_EQ(build("ftp://files.test/a"), TELKE_OK);
    EXPECT_STREQ(built->handler->scheme, "http");
    EXPECT_STREQ(built->given->scheme, "ftp");
    EXPECT_FALSE(built->bits.tunnel_proxy);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_HTTPPROXYTUNNEL, 1L), TELKE_OK);
    ASSERT_EQ(build("ftp://files.test/a"), TELKE_OK);
    EXPECT_STREQ(built->handler->scheme, "ftp");
    EXPECT_TRUE(built->bits.tunnel_proxy);
    // Another protocol outside the HTTP family is always tunnelled.
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_HTTPPROXYTUNNEL, 0L), TELKE_OK);
    ASSERT_EQ(build("imap://mail.test/"), TELKE_OK);
    EXPECT_TRUE(built->bits.tunnel_proxy);
}

TEST_F(BuildTest, ProxyFromEnvironment)
{
    struct Case {
        char const* var;
        char const* url;
        bool used;
    } const cases[] = {
        {"http_proxy", "http://o.test/", true},
        {"HTTP_PROXY", "http://o.test/", false}, // never consulted
        {"https_proxy", "https://o.test/", true},
        {"HTTPS_PROXY", "https://o.test/", true},
        {"ftp_proxy", "ftp://o.test/", true},
        {"all_proxy", "ftp://o.test/", true},
        {"ALL_PROXY", "http://o.test/", true},
        {"http_proxy", "ws://o.test/", true},
        {"WS_proxy", "ws://o.test/", true},
        {"ws_proxy", "ws://o.test/", false}, // the scheme as its table spells it
        {"https_proxy", "http://o.test/", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.var) + " " + c.url);
        CleanProxyEnv::clear();
        lines.clear();
        setenv(c.var, "envproxy.test:3128", 1);
        ASSERT_EQ(build(c.url), TELKE_OK);
        EXPECT_EQ(built->bits.proxy, c.used);
        if (c.used) {
            EXPECT_EQ(s(built->http_proxy.host.name), "envproxy.test");
            EXPECT_TRUE(saw(std::string("Uses proxy env variable ") + c.var + " == 'envproxy.test:3128'"));
        }
    }
    // The option wins over the environment, and no_proxy silences both.
    CleanProxyEnv::clear();
    setenv("http_proxy", "envproxy.test", 1);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, "opt.test"), TELKE_OK);
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_EQ(s(built->http_proxy.host.name), "opt.test");
    setenv("NO_PROXY", "o.test", 1);
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_FALSE(built->bits.proxy);
    EXPECT_TRUE(saw("Uses proxy env variable NO_PROXY == 'o.test'"));
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_NOPROXY, "other.test"), TELKE_OK);
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_TRUE(built->bits.proxy);
}

TEST_F(BuildTest, ProxyEnvironmentPrecedence)
{
    CleanProxyEnv clean;
    // A variable whose name only begins with a wanted one is not it.
    setenv("http_proxy_not", "wrong.test", 1);
    setenv("all_proxy", "all.test", 1);
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_EQ(s(built->http_proxy.host.name), "all.test");
    // The scheme's own variable goes before the catch-all.
    setenv("http_proxy", "first.test", 1);
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_EQ(s(built->http_proxy.host.name), "first.test");
    // The lower-case no-proxy list goes before the upper-case one.
    lines.clear();
    setenv("no_proxy", "elsewhere.test", 1);
    setenv("NO_PROXY", "o.test", 1);
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_TRUE(built->bits.proxy);
    EXPECT_TRUE(saw("Uses proxy env variable no_proxy == 'elsewhere.test'"));
    // A password in the value stays out of the information line; the proxy still gets it.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    for (char const* value : {"http://user:secret@pw.test:3128", "user:secret@pw.test:3128"}) {
        lines.clear();
        setenv("http_proxy", value, 1);
        ASSERT_EQ(build("http://o.test/"), TELKE_OK);
        EXPECT_EQ(s(built->http_proxy.host.name), "pw.test");
        EXPECT_EQ(s(built->http_proxy.passwd), "secret");
        std::string shown = std::string(value).replace(std::string(value).find("secret"), 6, "*****");
        EXPECT_TRUE(saw("Uses proxy env variable http_proxy == '" + shown + "'")) << shown;
        for (auto const& line : lines)
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    setenv("http_proxy", "first.test", 1);
    setenv("no_proxy", "elsewhere.test", 1);
    setenv("NO_PROXY", "o.test", 1);
    // Each connection reads the environment as it is then.
    unsetenv("no_proxy");
    ASSERT_EQ(build("http://o.test/"), TELKE_OK);
    EXPECT_FALSE(built->bits.proxy);
    unsetenv("http_proxy_not");
}

// A proxy value that cannot be used is quoted in the error and the information lines with its
// password masked, whether it came from the option or the environment.
TEST_F(BuildTest, RefusedProxyValuesKeepTheirPasswordOutOfMessages)
{
    struct Case {
        char const* value;
        char const* secret;
        char const* shown;
    } const cases[] = {
        {"http://user:sec ret@proxy.test", "sec ret", "http://user:*****@proxy.test"},
        {"http://user:p@ss@bad host", "p@ss", "http://user:*****@bad host"},
        {"nosuch://user:secret@p.test", "secret", "nosuch://user:*****@p.test"},
    };
    char errbuf[TELK_ERROR_SIZE];
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    for (Case const& c : cases) {
        for (bool from_env : {false, true}) {
            SCOPED_TRACE(std::string(c.value) + (from_env ? " from the environment" : ""));
            CleanProxyEnv::clear();
            lines.clear();
            telk::Telk_clear_errorbuffer(t);
            if (from_env)
                setenv("http_proxy", c.value, 1);
            ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, from_env ? nullptr : c.value), TELKE_OK);
            EXPECT_NE(build("http://o.test/"), TELKE_OK);
            EXPECT_NE(std::string(errbuf).find(c.shown), std::string::npos) << errbuf;
            EXPECT_EQ(std::string(errbuf).find(c.secret), std::string::npos) << errbuf;
            EXPECT_EQ(all_lines().find(c.secret), std::string::npos) << all_lines();
        }
    }
}

TEST(NoProxy, Patterns)
{
    struct Case {
        char const* host;
        char const* list;
        bool match;
    } const cases[] = {
        {"db.corp.lan", " .corp.lan , other.lan", true},
        {"other.lan", " .corp.lan , other.lan", true},
        {"mycorp.lan", " .corp.lan , other.lan", false},
        {"corp.lan", "corp.lan", true},
        {"CORP.lan.", "corp.LAN.", true},
        {"other.lan", "corp.lan other.lan", false},
        {"x.lan", ",,,x.lan", true},
        {"anything", "*", true},
        {"anything", "*,corp.lan", false},
        {"a.corp.lan", "*,corp.lan", true},
        {"short", "longer.short", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.4", "10.1.2.3/0", false},
        {"10.1.2.3", "10.1.2.3/0", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"192.168.1.200", "192.168.1.128/25", true},
        {"192.168.1.100", "192.168.1.128/25", false},
        {"10.1.2.3", "10.1.2.3:80", false},
        {"::1", "::1", true},
        {"2001:db8::5", "2001:db8::/32", true},
        {"2001:db9::5", "2001:db8::/32", false},
        {"[2001:db8::5]", "[2001:db8::]/64", true},
        {"2001:db8::5", "2001:db8::/129", false},
        {"", "*", false},
        {"h", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " in '" + c.list + "'");
        EXPECT_EQ(telk::Telk_noproxy_match(c.host, c.list), c.match);
    }
    EXPECT_FALSE(telk::Telk_noproxy_match(nullptr, "*"));
    EXPECT_FALSE(telk::Telk_noproxy_match("h", nullptr));
}

TEST_F(BuildTest, ConnectToRules)
{
    struct Case {
        std::vector<char const*> rules;
        char const* url;
        char const* to_host; // null: none
        int to_port;         // -1: none
        TELKcode rc;
    } const cases[] = {
        {{"::other.test:"}, "http://h.test/", "other.test", -1, TELKE_OK},
        {{"h.test:80:other.test:8080"}, "http://H.TEST/", "other.test", 8080, TELKE_OK},
        {{"h.test:81:skip.test:1", "h.test::next.test:2"}, "http://h.test/", "next.test", 2, TELKE_OK},
        {{"x.test::no.test:"}, "http://h.test/", nullptr, -1, TELKE_OK},
        {{"::[::1]:99"}, "http://h.test/", "::1", 99, TELKE_OK},
        {{"[::1]:80:v6.test:"}, "http://[::1]/", "v6.test", -1, TELKE_OK},
        {{"::h.test:80"}, "http://h.test/", nullptr, -1, TELKE_OK}, // both equal the origin: dropped
        {{"::other.test:99999"}, "http://h.test/", nullptr, -1, TELKE_SETOPT_OPTION_SYNTAX},
        // Ports are decimal digits only: a signed or padded port part never matches the origin's...
        {{"h.test:+80:skip.test:1", "h.test: 80:skip.test:1", "h.test:080x:skip.test:1", "::ok.test:"},
         "http://h.test/",
         "ok.test",
         -1,
         TELKE_OK},
        {{"h.test:080:lead.test:"}, "http://h.test/", "lead.test", -1, TELKE_OK},
        // ...and a connect-to port that is not one is refused.
        {{"::other.test:+81"}, "http://h.test/", nullptr, -1, TELKE_SETOPT_OPTION_SYNTAX},
        {{"::other.test: 81"}, "http://h.test/", nullptr, -1, TELKE_SETOPT_OPTION_SYNTAX},
        {{"::other.test:81x"}, "http://h.test/", nullptr, -1, TELKE_SETOPT_OPTION_SYNTAX},
        // A rule without its parts, or with an unclosed bracket, does not apply.
        {{"garbage", "h.test", "::[::1:99", "::last.test:7"}, "http://h.test/", "last.test", 7, TELKE_OK},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.rules[0]) + " for " + c.url);
        telk_slist* list = nullptr;
        for (char const* r : c.rules)
            list = telk_slist_append(list, r);
        ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_CONNECT_TO, list), TELKE_OK);
        EXPECT_EQ(build(c.url), c.rc);
        if (c.rc == TELKE_OK) {
            EXPECT_EQ(built->bits.conn_to_host, c.to_host != nullptr);
            if (c.to_host) {
                EXPECT_EQ(s(built->conn_to_host.name), c.to_host);
            }
            EXPECT_EQ(built->bits.conn_to_port, c.to_port >= 0);
            if (c.to_port >= 0) {
                EXPECT_EQ(built->conn_to_port, c.to_port);
            }
        } else {
            EXPECT_TRUE(saw("No valid port number in connect to host string (")) << all_lines();
        }
        ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_CONNECT_TO, nullptr), TELKE_OK);
        telk_slist_free_all(list);
    }
}

TEST(LoginDetails, Splits)
{
    struct Case {
        char const* in;
        char const* user;
        char const* pass;
        char const* opts;
    } const cases[] = {
        {"u:p;o", "u", "p", "o"}, {"u;o:p", "u", "p", "o"},   {"u", "u", nullptr, nullptr},
        {":p", "", "p", nullptr}, {"u;o", "u", nullptr, "o"}, {"", "", nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        char* u = nullptr;
        char* p = nullptr;
        char* o = nullptr;
        ASSERT_EQ(telk::Telk_parse_login_details(c.in, strlen(c.in), &u, &p, &o), TELKE_OK);
        EXPECT_EQ(std::string(u ? u : "(null)"), c.user ? c.user : "(null)");
        EXPECT_EQ(std::string(p ? p : "(null)"), c.pass ? c.pass : "(null)");
        EXPECT_EQ(std::string(o ? o : "(null)"), c.opts ? c.opts : "(null)");
        telk::tfree(u);
        telk::tfree(p);
        telk::tfree(o);
    }
    // Without options wanted a ";" belongs to the password.
    char* u = nullptr;
    char* p = nullptr;
    ASSERT_EQ(telk::Telk_parse_login_details("u:p;x", 5, &u, &p, nullptr), TELKE_OK);
    EXPECT_STREQ(p, "p;x");
    telk::tfree(u);
    telk::tfree(p);
}

TEST(AbsoluteUrl, Schemes)
{
    char buf[48];
    EXPECT_EQ(telk::Telk_is_absolute_url("HTTP://x", buf, sizeof(buf), false), 4u);
    EXPECT_STREQ(buf, "http");
    EXPECT_EQ(telk::Telk_is_absolute_url("host:8080", buf, sizeof(buf), true), 0u);
    EXPECT_EQ(telk::Telk_is_absolute_url("host:8080", buf, sizeof(buf), false), 4u);
    EXPECT_EQ(telk::Telk_is_absolute_url("1http://x", buf, sizeof(buf), false), 0u);
    EXPECT_EQ(telk::Telk_uc_to_telkcode(TELKUE_UNSUPPORTED_SCHEME), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(telk::Telk_uc_to_telkcode(TELKUE_USER_NOT_ALLOWED), TELKE_LOGIN_DENIED);
    EXPECT_EQ(telk::Telk_uc_to_telkcode(TELKUE_BAD_HOSTNAME), TELKE_URL_MALFORMAT);
}

TEST_F(BuildTest, CreationSurvivesAllocationFailures)
{
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_URL, "ftp://user:pw@files.test:2121/dir"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PROXY, "socks5h://u:p@sp.test:1080"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_PRE_PROXY, "socks4://pre.test"), TELKE_OK);
    telk_slist* rules = telk_slist_append(nullptr, "files.test::alt.test:2222");
    ASSERT_EQ(telk_easy_setopt(h(), TELKOPT_CONNECT_TO, rules), TELKE_OK);
    // The first build replaces the transfer's URL by its normalised copy; later ones swap like for like.
    ASSERT_EQ(telk::Telk_conn_build(t, &built), TELKE_OK);
    telk_test::sweep_allocation_failures([&] {
        Connection* c = nullptr;
        TELKcode rc = telk::Telk_conn_build(t, &c);
        if (rc == TELKE_OK) {
            EXPECT_STREQ(c->conn_to_host.name, "alt.test");
            telk::Telk_conn_free(t, c);
        } else {
            EXPECT_EQ(c, nullptr);
        }
        return rc == TELKE_OK;
    });
    telk_slist_free_all(rules);
}

} // namespace

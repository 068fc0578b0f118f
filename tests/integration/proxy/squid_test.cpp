// Transfers through squid started by run_squid.sh as a ctest fixture: forwarding in absolute form,
// Basic proxy authentication, reuse, the no-proxy list and the proxy environment variables, and a
// SOCKS proxy in front of the HTTP proxy; which way each request went is read from squid's log.
#include "proxy_fixture.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

using namespace proxy_test;

// Each test finds the running squid afresh in SetUp and then asks squid's access log how many
// requests it carried. The counts are filtered by the origin's port, so lines logged for origins
// on other ports do not enter them.
class Squid : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = server_port("squid", &dir);
        if (!port)
            GTEST_SKIP() << "squid is not running";
        // The second port is read from the directory that server_port has just filled in, so this
        // has to come after that call and after the skip.
        auth_port = std::atoi(telk_test::read_file(dir + "/auth_port").c_str());
    }
    // Requests squid logged for the origin (access.log lines name the absolute URL).
    int proxied(Origin const& o) const
    {
        return log_lines(dir + "/access.log", " http://127.0.0.1:" + std::to_string(o.server.port()) + "/");
    }
    std::string open_proxy() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string auth_proxy(char const* userinfo) const
    {
        // No separator is added here, so userinfo has to bring its own "@", as in
        // "telkuser:telkpass@".
        return std::string("http://") + userinfo + "127.0.0.1:" + std::to_string(auth_port);
    }
    std::string dir;
    int port = 0;
    int auth_port = 0;
};

// Squid writes its log line when the request ends: wait for it.
void wait_logged(std::function<int()> const& count, int want)
{
    // Gives up silently after 200 rounds of 10 ms, about two seconds, so callers check the count
    // again afterwards. The count is taken before each sleep, which makes an already logged
    // request cost no wait.
    for (int i = 0; i < 200 && count() < want; ++i)
        usleep(10000);
}

TEST_F(Squid, ForwardsByteExactAndReusesTheConnection)
{
    Origin origin(varied(1000000));
    TELK* h = telk_easy_init();
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        // All three transfers share one handle, since the connection to squid can only be reused
        // if the handle that holds it lives on.
        Result r = fetch(h, origin.server.url("/big"), open_proxy());
        ASSERT_EQ(r.rc, TELKE_OK) << r.error;
        EXPECT_TRUE(r.body == origin.body) << r.body.size();
    }
    // Starts at -1 so that a call that stores nothing cannot pass for zero new connections.
    long connects = -1;
    telk_easy_getinfo(h, TELKINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, 0); // the last transfer reused the connection to squid
    telk_easy_cleanup(h);
    wait_logged([&] { return proxied(origin); }, 3);
    EXPECT_EQ(proxied(origin), 3);
    // Three requests at the origin as well as in the log show that squid forwarded each one and
    // answered none from a cache.
    EXPECT_EQ(origin.requests, 3);
}

TEST_F(Squid, BasicProxyAuthentication)
{
    Origin origin("secret place\n");
    Result ok = fetch(origin.server.url("/a"), auth_proxy("telkuser:telkpass@"));
    ASSERT_EQ(ok.rc, TELKE_OK) << ok.error;
    EXPECT_EQ(ok.body, "secret place\n");

    for (char const* userinfo : {"telkuser:wrong@", ""}) {
        SCOPED_TRACE(userinfo);
        TELK* h = telk_easy_init();
        Result r = fetch(h, origin.server.url("/a"), auth_proxy(userinfo));
        // A refusal by the proxy is still a complete HTTP response, so the transfer itself
        // succeeds and the 407 shows only in the response code.
        EXPECT_EQ(r.rc, TELKE_OK) << r.error;
        long code = 0;
        telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
        EXPECT_EQ(code, 407);
        telk_easy_cleanup(h);
    }
    // The user and password by option, with the method named.
    TELK* h = telk_easy_init();
    telk_easy_setopt(h, TELKOPT_PROXYUSERPWD, "telkuser:telkpass");
    telk_easy_setopt(h, TELKOPT_PROXYAUTH, long(TELKAUTH_BASIC));
    Result r = fetch(h, origin.server.url("/b"), auth_proxy(""));
    EXPECT_EQ(r.rc, TELKE_OK) << r.error;
    long code = 0;
    telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 200);
    telk_easy_cleanup(h);
    // Only the two accepted requests, one for /a and one for /b, reached the origin; those
    // answered with 407 stopped at squid.
    EXPECT_EQ(origin.requests, 2);
}

TEST_F(Squid, NoProxyAndTheEnvironmentDecideTheWay)
{
    Origin origin("which way\n");
    std::string url = origin.server.url("/w");
    // Variables inherited from the caller's environment would change the route, so every case
    // starts without them.
    for (char const* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(v);
    struct Case {
        char const* what;
        char const* http_proxy; // lower case
        char const* upper;      // HTTP_PROXY, never used
        char const* no_proxy;
        char const* option; // TELKOPT_NOPROXY
        bool proxied;
    } const cases[] = {
        {"lower case variable", "yes", nullptr, nullptr, nullptr, true},
        {"upper case variable ignored", nullptr, "yes", nullptr, nullptr, false},
        {"no_proxy exempts", "yes", nullptr, "localhost,127.0.0.1", nullptr, false},
        {"no_proxy elsewhere", "yes", nullptr, "example.test", nullptr, true},
        {"option beats the variable", "yes", nullptr, "127.0.0.1", "other.test", true},
        {"option exempts by range", "yes", nullptr, nullptr, "10.0.0.0/8, 127.0.0.0/8", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.http_proxy)
            setenv("http_proxy", open_proxy().c_str(), 1);
        if (c.upper)
            setenv("HTTP_PROXY", open_proxy().c_str(), 1);
        if (c.no_proxy)
            setenv("no_proxy", c.no_proxy, 1);
        // The origin and squid's log are shared by all cases, so each case compares with the
        // counts taken just before it.
        int before = proxied(origin);
        int served = origin.requests;
        TELK* h = telk_easy_init();
        if (c.option)
            telk_easy_setopt(h, TELKOPT_NOPROXY, c.option);
        std::string body;
        // No proxy option is set on this handle, which leaves the environment as the only source
        // of one.
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        EXPECT_EQ(telk_easy_perform(h), TELKE_OK);
        telk_easy_cleanup(h);
        EXPECT_EQ(body, "which way\n");
        EXPECT_EQ(origin.requests, served + 1);
        // Waiting in a direct case would sit out the full two seconds, as no log line is due.
        if (c.proxied)
            wait_logged([&] { return proxied(origin); }, before + 1);
        EXPECT_EQ(proxied(origin), before + (c.proxied ? 1 : 0));
        // The checks above are EXPECTs, which do not return, so a failing case still gets here and
        // leaves nothing set for the next one.
        for (char const* v : {"http_proxy", "HTTP_PROXY", "no_proxy"})
            unsetenv(v);
    }
}

TEST_F(Squid, SocksProxyInFrontOfTheHttpProxy)
{
    std::string socks_dir;
    int socks = server_port("socks", &socks_dir);
    if (!socks)
        GTEST_SKIP() << "dante is not running";
    Origin origin(varied(50000));
    TELK* h = telk_easy_init();
    // The route is SOCKS server, then squid, then origin; squid's log and dante's log each prove
    // one leg of it.
    telk_easy_setopt(h, TELKOPT_PRE_PROXY, ("socks5://127.0.0.1:" + std::to_string(socks)).c_str());
    Result r = fetch(h, origin.server.url("/pre"), open_proxy());
    telk_easy_cleanup(h);
    ASSERT_EQ(r.rc, TELKE_OK) << r.error;
    EXPECT_TRUE(r.body == origin.body);
    wait_logged([&] { return proxied(origin); }, 1);
    EXPECT_EQ(proxied(origin), 1);
    // dante carried the connection to squid.
    EXPECT_GE(log_lines(socks_dir + "/danted.log", " 127.0.0.1." + std::to_string(port) + "\n"), 1);
}

} // namespace

// Transfers through SOCKS proxies: dante (SOCKS4, SOCKS5, remote names) and microsocks (user and
// password) started by run_socks.sh as a ctest fixture, and an in-process scripted proxy for the
// replies and failures real ones do not produce.
#include "support/fixture_port.h"
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk_test::collect;
using telk_test::LoopbackServer;

// Reads exactly n bytes into *out.
bool recv_exact(LoopbackServer& s, int fd, size_t n, std::string* out)
{
    // Never set here. Shutdown is noticed through s.stopping(), which is checked again before each
    // wait.
    std::atomic<bool> stop{false};
    char buf[512];
    while (n) {
        if (s.stopping() || !telk_test::wait_readable(fd, stop))
            return false;
        // Asking for no more than n leaves the bytes of the next message in the socket for the
        // next call. With n = 600 the first call asks for at most 512 bytes, and later ones only
        // for what is still owed.
        ssize_t got = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
        // Zero means the peer closed and a negative value is an error. Either way *out keeps the
        // bytes that arrived before it.
        if (got <= 0)
            return false;
        out->append(buf, size_t(got));
        n -= size_t(got);
    }
    return true;
}

// Reads up to and including a NUL byte.
bool recv_cstring(LoopbackServer& s, int fd, std::string* out)
{
    // Going one byte at a time means nothing after the NUL is consumed. The test looks at the byte
    // just appended, so NULs already in *out from earlier reads do not end the loop.
    do {
        if (!recv_exact(s, fd, 1, out))
            return false;
    } while (out->back() != '\0');
    return true;
}

std::string http_response(std::string const& body)
{
    // The length lets the client find the end of the body without a close, which is what allows
    // several responses on one connection.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An HTTP origin serving `body` for every request, several per connection.
struct Origin {
    // The handler reaches body and requests through this, so both are declared before server: they
    // are constructed first and destroyed last.
    std::string body;
    int requests = 0;
    LoopbackServer server{[this](LoopbackServer& s, int fd, int) {
        // One handler call covers a whole connection and keeps answering until read_head fails, so
        // a client that holds on to its tunnel can send its next request over it.
        while (s.read_head(fd)) {
            ++requests;
            if (!s.send_all(fd, http_response(body)))
                return;
        }
    }};
    explicit Origin(std::string b) : body(std::move(b)) {}
};

struct Result {
    TELKcode rc;
    // 0 when the proxy did its part, otherwise one of the TELKPX_ codes that tells why rc is
    // TELKE_PROXY.
    long proxy_error;
    std::string body;
    std::string error;
};

// The handle stays with the caller, so its open connection and options not set here, such as
// TELKOPT_NOPROXY, carry over from one call to the next.
Result fetch(TELK* h, std::string const& url, std::string const& proxy)
{
    Result r{};
    char error[TELK_ERROR_SIZE] = "";
    telk_easy_setopt(h, TELKOPT_URL, url.c_str());
    telk_easy_setopt(h, TELKOPT_PROXY, proxy.c_str());
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
    // Set on each call because every call collects into a Result of its own.
    telk_easy_setopt(h, TELKOPT_WRITEDATA, &r.body);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, error);
    // Bounds the wait, so a proxy that stops answering gives a failed transfer and not a hung
    // test.
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 20000L);
    // Only the presence of the variable counts: even an empty SOCKS_VERBOSE turns the output on.
    telk_easy_setopt(h, TELKOPT_VERBOSE, long(getenv("SOCKS_VERBOSE") != nullptr));
    r.rc = telk_easy_perform(h);
    telk_easy_getinfo(h, TELKINFO_PROXY_ERROR, &r.proxy_error);
    // The buffer is a local array and the handle outlives this call, so the pointer is withdrawn
    // before returning. The text is then copied into the result.
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, nullptr);
    r.error = error;
    return r;
}

// Uses a handle of its own, so the transfer cannot pick up a connection or an option left by an
// earlier one.
Result fetch(std::string const& url, std::string const& proxy)
{
    TELK* h = telk_easy_init();
    Result r = fetch(h, url, proxy);
    telk_easy_cleanup(h);
    return r;
}

// Fills n bytes from a xorshift generator with a fixed seed. Equal sizes give equal content on
// every run, and because the bytes do not follow a short repeating pattern, a lost, doubled or
// misplaced block shows up in a comparison.
std::string varied(size_t n)
{
    std::string s(n, '\0');
    // The seed must not be zero, since the three shift steps would then yield zero for ever. The
    // unsigned type lets the left shifts drop their high bits. The first round turns the seed into
    // 0x2B1F4D63, so the first byte is 0x63.
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// ---- Real proxies

class RealSocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Also fills dir, from which the paths of the auth port file and of dante's log are built.
        // Skipping in SetUp keeps the test body from running with port 0.
        port = telk_test::fixture_port("TELK_TEST_SOCKS_DIR", &dir);
        if (!port)
            GTEST_SKIP() << "dante is not running";
        // Without an auth port only UserAndPassword is skipped; the tests that need dante alone
        // still run.
        std::string a = telk_test::read_file(dir + "/auth_port");
        auth_port = a.empty() ? 0 : std::atoi(a.c_str());
    }
    // Connections dante opened to the origin on port so far, from its log (lines end with the
    // origin's address and port).
    int forwarded(int port) const
    {
        // The parameter hides the member of the same name: here port is the origin's, not dante's.
        std::string log = telk_test::read_file(dir + "/danted.log");
        // The leading space and the newline pin down the whole field. For port 4012 the tail is "
        // 127.0.0.1.4012\n", which does not match a line ending in 127.0.0.1.40123.
        std::string tail = " 127.0.0.1." + std::to_string(port) + "\n";
        int n = 0;
        for (size_t at = log.find("pass(1): tcp/connect ["); at != std::string::npos;
             at = log.find("pass(1): tcp/connect [", at + 1)) {
            size_t end = log.find('\n', at);
            // A last line still without its newline is not counted. The subtraction stays inside
            // the line: the marker alone has 22 characters, while tail has at most 17.
            if (end != std::string::npos && log.compare(end + 1 - tail.size(), tail.size(), tail) == 0)
                ++n;
        }
        return n;
    }
    // Always points at dante; the login tests build their own URL from auth_port.
    std::string proxy(char const* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
    std::string dir;
    int port = 0;
    int auth_port = 0;
};

TEST_F(RealSocks, EveryVersionDownloadsByteExact)
{
    Origin origin(varied(300000));
    for (char const* scheme : {"socks4", "socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        // socks4 looks localhost up itself too, but its request has room only for an IPv4 address,
        // so ::1 cannot be chosen. socks5h hands the name to dante. That leaves five combinations
        // out of six.
        for (char const* host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            // A local lookup of "localhost" may give ::1 first, where the origin does not listen.
            if (!strcmp(scheme, "socks5") && !strcmp(host, "localhost"))
                continue;
            // The log accumulates, so the check below compares with the count taken just before
            // the transfer.
            int before = forwarded(origin.server.port());
            Result r =
                fetch(std::string("http://") + host + ":" + std::to_string(origin.server.port()) + "/data",
                      proxy(scheme));
            ASSERT_EQ(r.rc, TELKE_OK) << r.error;
            EXPECT_EQ(r.proxy_error, 0);
            // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not
            // 300000 binary bytes.
            EXPECT_TRUE(r.body == origin.body) << r.body.size();
            // The body alone would also be right on a direct connection; the extra log line shows
            // that dante carried it.
            EXPECT_EQ(forwarded(origin.server.port()), before + 1);
        }
    }
}

TEST_F(RealSocks, TunnelIsReusedAndNoProxyGoesDirect)
{
    Origin origin("through\n");
    std::string url = origin.server.url("/a");
    TELK* h = telk_easy_init();
    int before = forwarded(origin.server.port());
    for (int i = 0; i < 3; ++i) {
        Result r = fetch(h, url, proxy("socks5"));
        ASSERT_EQ(r.rc, TELKE_OK) << r.error;
        EXPECT_EQ(r.body, "through\n");
    }
    // Three transfers, yet one connection from dante and one accepted by the origin: the second
    // and third went through the tunnel the first had opened.
    EXPECT_EQ(forwarded(origin.server.port()), before + 1);
    EXPECT_EQ(origin.server.accepted(), 1);
    // The origin serves one connection at a time: the pooled tunnel goes first.
    telk_easy_cleanup(h);

    // Exempt by the option: the origin gets a connection of its own, dante none.
    h = telk_easy_init();
    // fetch leaves this option alone but still sets the proxy, so the exemption has to win over a
    // proxy named explicitly.
    telk_easy_setopt(h, TELKOPT_NOPROXY, "localhost, 127.0.0.0/8");
    Result r = fetch(h, url, proxy("socks5"));
    ASSERT_EQ(r.rc, TELKE_OK) << r.error;
    EXPECT_EQ(forwarded(origin.server.port()), before + 1);
    EXPECT_EQ(origin.server.accepted(), 2);
    telk_easy_cleanup(h);
}

TEST_F(RealSocks, EnvironmentPicksTheProxy)
{
    Origin origin("env\n");
    std::string url = origin.server.url("/e");
    // Exemptions inherited from the surrounding environment could send the first transfer past the
    // proxy.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    setenv("all_proxy", proxy("socks5h").c_str(), 1);
    int before = forwarded(origin.server.port());
    // fetch is not used because it sets TELKOPT_PROXY, and here the proxy has to come from
    // all_proxy alone.
    TELK* h = telk_easy_init();
    telk_easy_setopt(h, TELKOPT_URL, url.c_str());
    // Closes the connection after each transfer, so the second one must choose its route anew and
    // cannot ride on the first tunnel.
    telk_easy_setopt(h, TELKOPT_FORBID_REUSE, 1L);
    std::string body;
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
    telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
    EXPECT_EQ(telk_easy_perform(h), TELKE_OK);
    EXPECT_EQ(forwarded(origin.server.port()), before + 1);

    // The handle is not touched in between: the second transfer has to notice the changed
    // environment by itself.
    setenv("no_proxy", "127.0.0.1", 1);
    EXPECT_EQ(telk_easy_perform(h), TELKE_OK);
    EXPECT_EQ(forwarded(origin.server.port()), before + 1);
    // Both transfers append to the same string, so the direct one is seen to have delivered its
    // body as well.
    EXPECT_EQ(body, "env\nenv\n");
    telk_easy_cleanup(h);
    // The environment belongs to the whole process, so later tests would inherit these. The checks
    // above are EXPECTs, which do not return early and so let this run.
    unsetenv("all_proxy");
    unsetenv("no_proxy");
}

TEST_F(RealSocks, UserAndPassword)
{
    if (!auth_port)
        GTEST_SKIP() << "microsocks is not running";
    Origin origin(varied(70000));
    std::string at = "@127.0.0.1:" + std::to_string(auth_port);
    for (char const* scheme : {"socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        Result r = fetch(origin.server.url("/u"), std::string(scheme) + "://telkuser:telkpass" + at);
        ASSERT_EQ(r.rc, TELKE_OK) << r.error;
        EXPECT_TRUE(r.body == origin.body);
    }
    Result bad = fetch(origin.server.url("/u"), "socks5://telkuser:wrong" + at);
    EXPECT_EQ(bad.rc, TELKE_PROXY);
    // microsocks closes the connection instead of answering a refused login.
    EXPECT_TRUE(bad.proxy_error == TELKPX_USER_REJECTED || bad.proxy_error == TELKPX_CLOSED)
        << bad.proxy_error;
    // With no credentials the refusal comes while the method is being chosen, before any login, so
    // a single exact code is expected here, unlike for the wrong password.
    Result none = fetch(origin.server.url("/u"), "socks5://127.0.0.1:" + std::to_string(auth_port));
    EXPECT_EQ(none.rc, TELKE_PROXY);
    EXPECT_EQ(none.proxy_error, TELKPX_NO_AUTH);
    EXPECT_EQ(none.error, "No authentication method was acceptable.");
}

// ---- A scripted proxy

// What the scripted proxy answers, step by step; it serves the HTTP body itself after its reply.
struct Script {
    // 4 selects the SOCKS4 exchange, and any other value the SOCKS5 one. Socks5Failures fills
    // these members by position, so their order matters, and a {} given there means an empty
    // string, not the default below.
    int version = 5;
    // Version and chosen method. Method 0 goes straight to the connect request, 2 makes the proxy
    // read a login first, and an empty string closes after the greeting.
    std::string method_reply = std::string("\x05\x00", 2);
    // Version and status, where status 0 accepts the login. Sent only when method_reply chose
    // method 2.
    std::string auth_reply = std::string("\x01\x00", 2);
    std::string connect_reply; // empty: close instead
    // When false the connection ends right after the reply, with no HTTP response behind it.
    bool serve = true;
};

struct ScriptedProxy {
    // Read by the handler once a client connects, so a test fills it in before it starts the
    // transfer.
    Script script;
    std::string greeting; // the client's first message
    std::string request;  // the client's connect request
    // Declared after the members its handler uses. Since greeting and request are appended to and
    // never cleared, tests create a new object for each exchange.
    LoopbackServer server{[this](LoopbackServer& s, int fd, int) { serve(s, fd); }};

    // Plays one connection in step with the client, reading each message to its exact length
    // before answering it. Any short read or empty reply returns early, and the client then finds
    // the connection closed.
    void serve(LoopbackServer& s, int fd)
    {
        if (script.version == 4) {
            // A SOCKS4 request has eight fixed bytes (version, command, two of port, four of
            // address) and then the user id up to a NUL.
            if (!recv_exact(s, fd, 8, &request) || !recv_cstring(s, fd, &request))
                return;
            if (request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0 &&
                !recv_cstring(s, fd, &request))
                return;
        } else {
            // The second byte counts the methods that follow: after 05 01 one more byte is read.
            // The cast to unsigned char keeps a count above 127 from turning negative and then
            // into a huge size.
            if (!recv_exact(s, fd, 2, &greeting) ||
                !recv_exact(s, fd, size_t(static_cast<unsigned char>(greeting[1])), &greeting))
                return;
            if (script.method_reply.empty() || !s.send_all(fd, script.method_reply))
                return;
            if (script.method_reply[1] == 2) {
                std::string auth;
                // The login is version, name length, name, password length, password. The + 1
                // takes in the password length along with the name, so back() is that length in
                // the third read. For u:p the reads are 2, 2 and 1 bytes.
                if (!recv_exact(s, fd, 2, &auth) ||
                    !recv_exact(s, fd, size_t(static_cast<unsigned char>(auth[1])) + 1, &auth) ||
                    !recv_exact(s, fd, size_t(static_cast<unsigned char>(auth.back())), &auth))
                    return;
                if (!s.send_all(fd, script.auth_reply))
                    return;
            }
            // Version, command, a reserved byte and the address type. If the client gave up over
            // the chosen method, this read fails and the handler ends.
            if (!recv_exact(s, fd, 4, &request))
                return;
            unsigned char atype = static_cast<unsigned char>(request[3]);
            size_t rest = atype == 1 ? 4 : atype == 4 ? 16 : 0;
            if (atype == 3) {
                if (!recv_exact(s, fd, 1, &request))
                    return;
                // A name has its length in front, and that is the byte just read. For origin.test
                // it is 11, so the read below takes 13 bytes, port included.
                rest = static_cast<unsigned char>(request.back());
            }
            if (!recv_exact(s, fd, rest + 2, &request))
                return;
        }
        if (script.connect_reply.empty())
            return;
        // The reply and the first tunnelled bytes in one piece.
        std::string out = script.connect_reply + (script.serve ? http_response("tunnelled\n") : "");
        // Waits for the client's request, which the response has already overtaken. Closing with
        // that request unread could reset the connection and cost the client the body.
        if (s.send_all(fd, out) && script.serve)
            s.read_head(fd);
    }
};

// Builds a SOCKS5 reply around address, which starts with its type byte; the default is type 1
// with 127.0.0.1. The closing 1f 90 is port 8080.
std::string socks5_reply(unsigned char code, std::string const& address = std::string("\x01\x7f\0\0\x01", 5))
{
    // The lengths are given explicitly because a zero byte would otherwise end the literal.
    return std::string("\x05", 1) + char(code) + std::string("\0", 1) + address + std::string("\x1f\x90", 2);
}

TEST(ScriptedSocks, ShortDomainReplyKeepsTheTunnelledBytes)
{
    // A reply with a name of n characters is 7 + n bytes long, so these give 8, 9 and 27, while an
    // IPv4 reply has 10. A client that read 10 bytes regardless would swallow the start of the
    // HTTP response in the first two cases.
    for (std::string name : {std::string("x"), std::string("ab"), std::string(20, 'n')}) {
        SCOPED_TRACE(name.size());
        ScriptedProxy p;
        p.script.connect_reply = socks5_reply(0, std::string("\x03", 1) + char(name.size()) + name);
        Result r = fetch("http://origin.test/", "socks5h://127.0.0.1:" + std::to_string(p.server.port()));
        ASSERT_EQ(r.rc, TELKE_OK) << r.error;
        EXPECT_EQ(r.body, "tunnelled\n");
        // The remote name went to the proxy as a name.
        EXPECT_EQ(p.request.substr(3, 13), std::string("\x03\x0b", 2) + "origin.test");
    }
    ScriptedProxy v6;
    // With a 16-byte address the reply grows to 22 bytes, again followed directly by the response.
    v6.script.connect_reply = socks5_reply(0, std::string("\x04", 1) + std::string(16, '\1'));
    Result r = fetch("http://[::1]:8080/", "socks5h://127.0.0.1:" + std::to_string(v6.server.port()));
    ASSERT_EQ(r.rc, TELKE_OK) << r.error;
    EXPECT_EQ(r.body, "tunnelled\n");
    // An IPv6 literal goes out as an address of type 4 even under socks5h, not as a name.
    EXPECT_EQ(v6.request.substr(3, 1), "\x04");
}

TEST(ScriptedSocks, Socks5Failures)
{
    struct Case {
        char const* what;
        Script script;
        long proxy_error;
        char const* message; // null: not checked
    };
    // Each script is version, method reply, auth reply, connect reply and serve. The codes 9 and
    // 200 lie outside the assigned range and share one result, and the truncated reply stops after
    // 5 of its 10 bytes.
    std::vector<Case> cases = {
        {"general failure",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(1), false},
         TELKPX_REPLY_GENERAL_SERVER_FAILURE,
         "cannot complete SOCKS5 connection to 127.0.0.1. (1)"},
        {"not allowed",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(2), false},
         TELKPX_REPLY_NOT_ALLOWED,
         nullptr},
        {"network",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(3), false},
         TELKPX_REPLY_NETWORK_UNREACHABLE,
         nullptr},
        {"host",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(4), false},
         TELKPX_REPLY_HOST_UNREACHABLE,
         nullptr},
        {"refused",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(5), false},
         TELKPX_REPLY_CONNECTION_REFUSED,
         nullptr},
        {"ttl",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(6), false},
         TELKPX_REPLY_TTL_EXPIRED,
         nullptr},
        {"command",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(7), false},
         TELKPX_REPLY_COMMAND_NOT_SUPPORTED,
         nullptr},
        {"address type",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(8), false},
         TELKPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED,
         nullptr},
        {"unassigned",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(9), false},
         TELKPX_REPLY_UNASSIGNED,
         nullptr},
        {"unassigned high",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(200), false},
         TELKPX_REPLY_UNASSIGNED,
         nullptr},
        {"reply version",
         {5, std::string("\x05\x00", 2), {}, std::string("\x04\x00\x00\x01\x7f\0\0\x01\0\0", 10), false},
         TELKPX_BAD_VERSION,
         "SOCKS5 reply has wrong version, version should be 5."},
        {"reply address type",
         {5, std::string("\x05\x00", 2), {}, socks5_reply(0, std::string("\x09\0\0\0\0", 5)), false},
         TELKPX_BAD_ADDRESS_TYPE,
         "SOCKS5 reply has wrong address type."},
        {"no method",
         {5, std::string("\x05\xff", 2), {}, {}, false},
         TELKPX_NO_AUTH,
         "No authentication method was acceptable."},
        {"gssapi", {5, std::string("\x05\x01", 2), {}, {}, false}, TELKPX_GSSAPI_PERMSG, nullptr},
        {"odd method", {5, std::string("\x05\x07", 2), {}, {}, false}, TELKPX_UNKNOWN_MODE, nullptr},
        {"greeting version",
         {5, std::string("\x04\x00", 2), {}, {}, false},
         TELKPX_BAD_VERSION,
         "Received invalid version in initial SOCKS5 response."},
        {"closed after greeting", {5, "", {}, {}, false}, TELKPX_CLOSED, "connection to proxy closed"},
        {"closed after request", {5, std::string("\x05\x00", 2), {}, {}, false}, TELKPX_CLOSED, nullptr},
        {"truncated reply",
         {5, std::string("\x05\x00", 2), {}, std::string("\x05\x00\x00\x01\x7f", 5), false},
         TELKPX_CLOSED,
         nullptr},
        {"user rejected",
         {5, std::string("\x05\x02", 2), std::string("\x01\x01", 2), {}, false},
         TELKPX_USER_REJECTED,
         "User was rejected by the SOCKS5 server (1 1)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProxy p;
        p.script = c.script;
        // The URL carries credentials so that a login can take place in the case where the proxy
        // picks method 2.
        Result r =
            fetch("http://127.0.0.1:8080/", "socks5://u:p@127.0.0.1:" + std::to_string(p.server.port()));
        EXPECT_EQ(r.rc, TELKE_PROXY);
        EXPECT_EQ(r.proxy_error, c.proxy_error);
        if (c.message) {
            EXPECT_EQ(r.error, c.message);
        }
    }
}

TEST(ScriptedSocks, Socks4Replies)
{
    struct Case {
        unsigned char code;
        TELKcode rc;
        long proxy_error;
    } const cases[] = {
        {90, TELKE_OK, 0},
        {91, TELKE_PROXY, TELKPX_REQUEST_FAILED},
        {92, TELKE_PROXY, TELKPX_IDENTD},
        {93, TELKE_PROXY, TELKPX_IDENTD_DIFFER},
        {99, TELKE_PROXY, TELKPX_UNKNOWN_FAIL},
    };
    for (Case const& c : cases) {
        for (char const* scheme : {"socks4", "socks4a"}) {
            SCOPED_TRACE(std::string(scheme) + " " + std::to_string(c.code));
            ScriptedProxy p;
            p.script.version = 4;
            // Eight bytes: zero, the code, port 8080 and address 10.0.0.1. The error text checked
            // below quotes this address and port, not the target's.
            p.script.connect_reply =
                std::string("\0", 1) + char(c.code) + std::string("\x1f\x90\x0a\0\0\x01", 6);
            p.script.serve = c.rc == TELKE_OK;
            Result r = fetch("http://localhost:8080/",
                             std::string(scheme) + "://joe@127.0.0.1:" + std::to_string(p.server.port()));
            EXPECT_EQ(r.rc, c.rc) << r.error;
            EXPECT_EQ(r.proxy_error, c.proxy_error);
            if (c.rc == TELKE_OK) {
                EXPECT_EQ(r.body, "tunnelled\n");
            } else {
                // Only the start is compared, as the rest of the message varies with the code.
                EXPECT_EQ(r.error.rfind("cannot complete SOCKS4 connection to 10.0.0.1:8080. (", 0), 0u)
                    << r.error;
            }
            // The user id follows the address; SOCKS4a sends 0.0.0.1 and the name after it.
            std::string head("\x04\x01\x1f\x90", 4);
            if (!strcmp(scheme, "socks4a")) {
                // Four zero-led address bytes, joe and localhost with their NULs make 18 bytes: 4
                // + 4 + 10.
                EXPECT_EQ(p.request, head + std::string("\0\0\0\x01joe\0localhost\0", 18));
            } else {
                // Plain SOCKS4 cannot carry a name, so localhost was resolved locally to
                // 127.0.0.1.
                EXPECT_EQ(p.request, head + std::string("\x7f\0\0\x01joe\0", 8));
            }
        }
    }
}

TEST(ScriptedSocks, RequestsAndLimits)
{
    // Without the basic bit only "no authentication" is offered, even with a user.
    ScriptedProxy p;
    p.script.connect_reply = socks5_reply(0);
    TELK* h = telk_easy_init();
    telk_easy_setopt(h, TELKOPT_SOCKS5_AUTH, 0L);
    Result r =
        fetch(h, "http://127.0.0.1:8080/", "socks5://u:p@127.0.0.1:" + std::to_string(p.server.port()));
    EXPECT_EQ(r.rc, TELKE_OK) << r.error;
    // Version 5, one method, method 0: the credentials in the URL did not add a second offer.
    EXPECT_EQ(p.greeting, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(p.request, std::string("\x05\x01\x00\x01\x7f\0\0\x01\x1f\x90", 10));
    telk_easy_cleanup(h);

    // A name too long for the one length byte is refused before anything is sent.
    ScriptedProxy quiet;
    // One length byte can express at most 255.
    std::string host(300, 'h');
    Result lng = fetch("http://" + host + "/", "socks5h://127.0.0.1:" + std::to_string(quiet.server.port()));
    EXPECT_EQ(lng.rc, TELKE_PROXY);
    EXPECT_EQ(lng.proxy_error, TELKPX_LONG_HOSTNAME);
    EXPECT_TRUE(quiet.greeting.empty());

    // Credentials longer than a length byte.
    ScriptedProxy auth;
    // Choosing method 2 brings the client to the login, where the name's length has to fit in one
    // byte; 256 is the first size that does not.
    auth.script.method_reply = std::string("\x05\x02", 2);
    Result lu = fetch("http://127.0.0.1/", "socks5://" + std::string(256, 'u') +
                                               ":p@127.0.0.1:" + std::to_string(auth.server.port()));
    EXPECT_EQ(lu.proxy_error, TELKPX_LONG_USER);
    EXPECT_EQ(lu.error, "Excessive username length for proxy auth");
}

} // namespace

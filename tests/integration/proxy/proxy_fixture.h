// Shared parts of the proxy suites: an in-process HTTP origin, a one-call transfer that reports what
// a proxy failure left behind, and byte helpers for scripted proxies.
#pragma once

#include "support/fixture_port.h"
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace proxy_test {

using telk_test::collect;
using telk_test::LoopbackServer;

// Reads exactly n bytes into *out.
inline bool recv_exact(LoopbackServer& s, int fd, size_t n, std::string* out)
{
    std::atomic<bool> stop{false};
    char buf[512];
    while (n) {
        if (s.stopping() || !telk_test::wait_readable(fd, stop))
            return false;
        ssize_t got = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
        if (got <= 0)
            return false;
        out->append(buf, size_t(got));
        n -= size_t(got);
    }
    return true;
}

// Reads up to and including a NUL byte.
inline bool recv_cstring(LoopbackServer& s, int fd, std::string* out)
{
    do {
        if (!recv_exact(s, fd, 1, out))
            return false;
    } while (out->back() != '\0');
    return true;
}

inline std::string http_response(std::string const& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An HTTP origin serving `body` for every request, several per connection.
struct Origin {
    std::string body;
    int requests = 0;
    LoopbackServer server{[this](LoopbackServer& s, int fd, int) {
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
    long proxy_error;
    std::string body;
    std::string error;
};

inline Result fetch(TELK* h, std::string const& url, std::string const& proxy)
{
    Result r{};
    char error[TELK_ERROR_SIZE] = "";
    telk_easy_setopt(h, TELKOPT_URL, url.c_str());
    telk_easy_setopt(h, TELKOPT_PROXY, proxy.c_str());
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
    telk_easy_setopt(h, TELKOPT_WRITEDATA, &r.body);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, error);
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 20000L);
    telk_easy_setopt(h, TELKOPT_VERBOSE, long(getenv("SOCKS_VERBOSE") != nullptr));
    r.rc = telk_easy_perform(h);
    telk_easy_getinfo(h, TELKINFO_PROXY_ERROR, &r.proxy_error);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, nullptr);
    r.error = error;
    return r;
}

inline Result fetch(std::string const& url, std::string const& proxy)
{
    TELK* h = telk_easy_init();
    Result r = fetch(h, url, proxy);
    telk_easy_cleanup(h);
    return r;
}

inline std::string varied(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// The port of the real proxy whose run directory is `sub` under the fixture's directory, or 0 when it
// is not running; *dir receives that directory.
inline int server_port(char const* sub, std::string* dir, char const* port_file = "port")
{
    char const* top = std::getenv("TELK_TEST_PROXIES_DIR");
    if (!top)
        return 0;
    *dir = std::string(top) + "/" + sub;
    int port = std::atoi(telk_test::read_file(*dir + "/" + port_file).c_str());
    return port > 0 && telk_test::reachable(port) ? port : 0;
}

// Lines of a proxy's log file that contain needle.
inline int log_lines(std::string const& path, std::string const& needle)
{
    std::string log = telk_test::read_file(path);
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace proxy_test

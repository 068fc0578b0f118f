// Shared fixtures of the nginx suites: the server started by run_nginx.sh as a ctest fixture,
// TELK_TEST_NGINX_DIR naming its directory (docroot, port file); every case skips when the server
// cannot be reached.
#pragma once

#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace nginx_test {

using telk_test::collect;
using telk_test::feed;
using telk_test::read_file;
using telk_test::Source;

// gzip (RFC 1952) decoding with zlib, to show the delivered body is the server's encoding.
inline std::string gunzip(std::string const& in)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return {};
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    char buf[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

// Collects the request heads the library sends.
inline int record_sent_headers(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_HEADER_OUT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

// Drives m until no transfer runs; returns how many ended, each expected to succeed.
inline int run_multi(TELKM* m)
{
    std::map<TELK*, TELKcode> results = telk_test::run_all(m);
    for (auto const& [easy, result] : results)
        EXPECT_EQ(result, TELKE_OK);
    return int(results.size());
}

// One value of telk_easy_getinfo; unset when the call fails, which fails the test.
template <class T> T info_value(TELK* h, TELKINFO what, T unset)
{
    T v = unset;
    EXPECT_EQ(telk_easy_getinfo(h, what, &v), TELKE_OK) << what;
    return v;
}

class HttpNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_NGINX_DIR", &dir_);
        if (!port_)
            GTEST_SKIP() << "nginx not reachable (TELK_TEST_NGINX_DIR)";
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h_, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_HEADERDATA, &headers_);
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
        telk_slist_free_all(list_);
    }
    std::string url(char const* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string docroot(char const* name) const { return dir_ + "/docroot/" + name; }
    TELKcode get(char const* path)
    {
        body_.clear();
        headers_.clear();
        std::string u = url(path);
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    long info_long(TELKINFO what) { return info_value(h_, what, -1L); }

    std::string dir_;
    int port_ = 0;
    TELK* h_ = nullptr;
    std::string body_;
    std::string headers_;
    char errbuf_[TELK_ERROR_SIZE];
    telk_slist* list_ = nullptr;
};

inline bool file_exists(std::string const& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// CRC-32 (zlib) and length of a body, taken as it arrives: bodies too large to keep are still
// checked byte for byte.
struct BodyHash {
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    bool operator==(BodyHash const& o) const { return crc == o.crc && size == o.size; }
};

inline size_t hash_body(char* data, size_t size, size_t n, void* userp)
{
    auto* h = static_cast<BodyHash*>(userp);
    h->crc = crc32_z(h->crc, reinterpret_cast<Bytef const*>(data), size * n);
    h->size += size * n;
    return size * n;
}

inline BodyHash hash_of_file(std::string const& path)
{
    BodyHash h;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        hash_body(buf.data(), 1, size_t(in.gcount()), &h);
    }
    return h;
}

inline std::ostream& operator<<(std::ostream& os, BodyHash const& h)
{
    return os << "crc " << std::hex << h.crc << std::dec << " size " << h.size;
}

// One line "key=value" of the /echo answer; "<absent>" when the key is missing.
inline std::string echoed(std::string const& body, char const* key)
{
    std::string k = std::string(key) + "=";
    size_t at = body.rfind(k, 0) == 0 ? 0 : body.find("\n" + k);
    if (at == std::string::npos)
        return "<absent>";
    if (at)
        ++at;
    at += k.size();
    return body.substr(at, body.find('\n', at) - at);
}

// Request heads and body bytes as the library sent them.
struct Wire {
    std::string heads;
    std::string data;
};

inline int record_wire(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    auto* w = static_cast<Wire*>(userp);
    if (type == TELKINFO_HEADER_OUT)
        w->heads.append(data, size);
    else if (type == TELKINFO_DATA_OUT)
        w->data.append(data, size);
    return 0;
}

// An easy handle of its own that keeps the body, the response headers and what went out.
struct Client {
    TELK* h = telk_easy_init();
    std::string body;
    std::string headers;
    Wire wire;
    char err[TELK_ERROR_SIZE] = "";
    telk_slist* list = nullptr;
    telk_slist* proxy_list = nullptr;

    Client()
    {
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_HEADERDATA, &headers);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record_wire);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &wire);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
    }
    ~Client()
    {
        telk_easy_cleanup(h);
        telk_slist_free_all(list);
        telk_slist_free_all(proxy_list);
    }
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    void header(char const* line)
    {
        list = telk_slist_append(list, line);
        telk_easy_setopt(h, TELKOPT_HTTPHEADER, list);
    }
    void proxy_header(char const* line)
    {
        proxy_list = telk_slist_append(proxy_list, line);
        telk_easy_setopt(h, TELKOPT_PROXYHEADER, proxy_list);
    }
    TELKcode perform(std::string const& u)
    {
        body.clear();
        headers.clear();
        wire = {};
        err[0] = '\0';
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h);
    }
    long info(TELKINFO what) { return info_value(h, what, -1L); }
    telk_off_t info_off(TELKINFO what) { return info_value(h, what, telk_off_t(-2)); }
    // A string value; "<null>" when the library has none.
    std::string info_str(TELKINFO what)
    {
        char const* v = info_value(h, what, static_cast<char*>(nullptr));
        return v ? v : "<null>";
    }
};

class HttpNginxListeners : public HttpNginx {
protected:
    std::string url_on(char const* host, char const* path) const
    {
        return std::string("http://") + host + ":" + std::to_string(port_) + path;
    }
    bool has_ipv6() const { return file_exists(dir_ + "/ipv6"); }
    std::string unix_path() const
    {
        std::string p = read_file(dir_ + "/unix_path");
        while (!p.empty() && p.back() == '\n')
            p.pop_back();
        return p;
    }
};

// A read callback that hands out at most 1000 bytes a call, so that a chunked body has many chunks.
inline size_t dribble(char* buf, size_t size, size_t n, void* userp)
{
    return feed(buf, 1, std::min<size_t>(size * n, 1000), userp);
}

// The data of a chunked body (RFC 9112 section 7.1) without extensions and trailers; "<bad>" when the
// framing is broken or the last chunk is missing.
inline std::string dechunk(std::string const& in)
{
    std::string out;
    size_t at = 0;
    while (true) {
        size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos)
            return "<bad>";
        size_t n = std::stoul(in.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (n == 0)
            return in.compare(at, std::string::npos, "\r\n") == 0 ? out : "<bad>";
        if (in.size() < at + n + 2 || in.compare(at + n, 2, "\r\n") != 0)
            return "<bad>";
        out.append(in, at, n);
        at += n + 2;
    }
}

inline std::string varied_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

// TELKOPT_SEEKFUNCTION for a Source: back to an offset from the start.
inline int seek_source(void* userp, telk_off_t offset, int origin)
{
    auto* src = static_cast<Source*>(userp);
    if (origin != SEEK_SET || offset < 0 || size_t(offset) > src->data.size())
        return 1; // TELK_SEEKFUNC_FAIL
    src->pos = size_t(offset);
    return TELK_SEEKFUNC_OK;
}

} // namespace nginx_test

// Cookies over HTTP/1.1 against the scripted cookie server (cookie_server.py), started by
// run_cookie_server.sh as a ctest fixture; TELK_TEST_COOKIE_DIR names its directory. Host names are
// mapped to 127.0.0.1 with TELKOPT_RESOLVE, so domains, paths and public suffixes can be tried; the
// server echoes the Cookie lines it receives as the body.
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <telk/telk.h>
#include <thread>
#include <vector>

namespace {

constexpr long TRANSFER_TIMEOUT_MS = 10000;
char const* const kHosts[] = {"h.example.test", "a.example.test", "www.example.co.uk", "a.example.co.uk",
                              "localhost"};

class CookieServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_COOKIE_DIR");
        if (!port_)
            GTEST_SKIP() << "cookie server not reachable (TELK_TEST_COOKIE_DIR)";
        for (char const* host : kHosts)
            resolve_ = telk_slist_append(
                resolve_, (std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1").c_str());
        char tmpl[] = "/tmp/telk-cookies-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        telk_slist_free_all(resolve_);
        if (!dir_.empty())
            (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    TELK* handle()
    {
        TELK* h = telk_easy_init();
        EXPECT_NE(h, nullptr);
        telk_easy_setopt(h, TELKOPT_RESOLVE, resolve_);
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS);
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        return h;
    }
    // GET http://host:port path; the body.
    std::string get(TELK* h, char const* host, std::string const& path)
    {
        std::string body;
        std::string url = "http://" + std::string(host) + ":" + std::to_string(port_) + path;
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        TELKcode rc = telk_easy_perform(h);
        EXPECT_EQ(rc, TELKE_OK) << url;
        return body;
    }
    size_t listed(TELK* h)
    {
        telk_slist* list = nullptr;
        EXPECT_EQ(telk_easy_getinfo(h, TELKINFO_COOKIELIST, &list), TELKE_OK);
        size_t n = 0;
        for (telk_slist* l = list; l; l = l->next)
            ++n;
        telk_slist_free_all(list);
        return n;
    }

    int port_ = 0;
    telk_slist* resolve_ = nullptr;
    std::string dir_;
};

TEST_F(CookieServer, EveryShapeIsStoredOrRefusedAndSentWhereItMatches)
{
    TELK* h = handle();
    telk_easy_setopt(h, TELKOPT_COOKIEFILE, "");
    ASSERT_EQ(get(h, "h.example.test", "/set/shapes"), "ok");
    // Secure over plain HTTP, expired, foreign domains, a public suffix, unmet prefixes and a TAB are
    // refused; the empty value is kept but not sent.
    EXPECT_EQ(listed(h), 8u);
    EXPECT_EQ(get(h, "h.example.test", "/set/echo"), "dated=9; later=8; plain=1; only=6; wide=2; dotted=3");
    EXPECT_EQ(get(h, "a.example.test", "/set/echo"), "wide=2; dotted=3");
    EXPECT_EQ(get(h, "h.example.test", "/sub/x"), "sub=4; dotted=3");
    EXPECT_EQ(get(h, "h.example.test", "/subway"), "dotted=3");
    // The option's string follows the store's cookies.
    telk_easy_setopt(h, TELKOPT_COOKIE, "opt=1");
    EXPECT_EQ(get(h, "h.example.test", "/other"), "dotted=3; opt=1");
    EXPECT_EQ(get(h, "www.example.co.uk", "/x"), "opt=1");
    telk_easy_setopt(h, TELKOPT_COOKIE, nullptr);
    // A replacement changes the value in place.
    ASSERT_EQ(get(h, "h.example.test", "/set/replace"), "ok");
    EXPECT_EQ(get(h, "h.example.test", "/set/echo"), "dated=9; later=8; plain=new; only=6; wide=2; dotted=3");
    // Without the engine no cookie is sent.
    telk_easy_setopt(h, TELKOPT_COOKIEFILE, nullptr);
    EXPECT_EQ(get(h, "h.example.test", "/set/echo"), "-");
    telk_easy_cleanup(h);
}

TEST_F(CookieServer, PublicSuffixesAndSecureContexts)
{
    TELK* h = handle();
    telk_easy_setopt(h, TELKOPT_COOKIEFILE, "");
    ASSERT_EQ(get(h, "www.example.co.uk", "/set/suffix"), "ok");
    EXPECT_EQ(get(h, "a.example.co.uk", "/set/echo"), "site=2");
    // localhost is a secure context: Secure and __Host- cookies are taken and sent there.
    ASSERT_EQ(get(h, "localhost", "/set/local"), "ok");
    EXPECT_EQ(get(h, "localhost", "/set/echo"), "sec=2; __Host-lh=1");
    telk_easy_cleanup(h);
}

TEST_F(CookieServer, AtMostFiftyFromOneRequest)
{
    TELK* h = handle();
    telk_easy_setopt(h, TELKOPT_COOKIEFILE, "");
    ASSERT_EQ(get(h, "h.example.test", "/many/60"), "ok");
    EXPECT_EQ(listed(h), 50u);
    ASSERT_EQ(get(h, "h.example.test", "/many/60"), "ok");
    EXPECT_EQ(listed(h), 50u);
    telk_easy_cleanup(h);
}

std::vector<std::string> sorted_pairs(std::string const& line)
{
    std::vector<std::string> out;
    for (size_t at = 0; at <= line.size();) {
        size_t end = line.find("; ", at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? line.size() + 1 : end + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(CookieServer, JarWrittenAtCleanupIsReadBack)
{
    std::string jar = dir_ + "/jar.txt";
    TELK* h = handle();
    telk_easy_setopt(h, TELKOPT_COOKIEJAR, jar.c_str());
    ASSERT_EQ(get(h, "h.example.test", "/set/shapes"), "ok");
    std::string sent = get(h, "h.example.test", "/set/echo");
    telk_easy_cleanup(h);
    struct stat st {};
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same cookies come back; the file lists the newest first, so cookies that tie on the lengths
    // of path, domain and name come back in the reverse order.
    h = handle();
    telk_easy_setopt(h, TELKOPT_COOKIEFILE, jar.c_str());
    EXPECT_EQ(sorted_pairs(get(h, "h.example.test", "/set/echo")), sorted_pairs(sent));
    EXPECT_EQ(get(h, "h.example.test", "/set/echo"), "plain=1; later=8; dated=9; only=6; wide=2; dotted=3");
    telk_easy_cleanup(h);
    // A new session leaves the session cookies out.
    h = handle();
    telk_easy_setopt(h, TELKOPT_COOKIEFILE, jar.c_str());
    telk_easy_setopt(h, TELKOPT_COOKIESESSION, 1L);
    EXPECT_EQ(get(h, "h.example.test", "/set/echo"), "later=8; dated=9");
    telk_easy_cleanup(h);
}

struct Locks {
    std::mutex m[8];
};
void lock_cb(TELK*, telk_lock_data data, telk_lock_access, void* user)
{
    static_cast<Locks*>(user)->m[data].lock();
}
void unlock_cb(TELK*, telk_lock_data data, void* user)
{
    static_cast<Locks*>(user)->m[data].unlock();
}

TEST_F(CookieServer, TwoThreadsShareOneStore)
{
    Locks locks;
    TELKSH* share = telk_share_init();
    ASSERT_NE(share, nullptr);
    telk_share_setopt(share, TELKSHOPT_LOCKFUNC, lock_cb);
    telk_share_setopt(share, TELKSHOPT_UNLOCKFUNC, unlock_cb);
    telk_share_setopt(share, TELKSHOPT_USERDATA, &locks);
    ASSERT_EQ(telk_share_setopt(share, TELKSHOPT_SHARE, TELK_LOCK_DATA_COOKIE), TELKSHE_OK);
    ASSERT_EQ(telk_share_setopt(share, TELKSHOPT_SHARE, TELK_LOCK_DATA_DNS), TELKSHE_OK);
    auto run = [&](int which) {
        TELK* h = handle();
        telk_easy_setopt(h, TELKOPT_SHARE, share);
        telk_easy_setopt(h, TELKOPT_COOKIEFILE, "");
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(get(h, "h.example.test", which ? "/set/shapes" : "/many/5"), "ok");
            EXPECT_FALSE(get(h, "h.example.test", "/echo").empty());
        }
        telk_easy_cleanup(h);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    // One store holds what both handles were sent, and a third handle on the share sends it.
    TELK* h = handle();
    telk_easy_setopt(h, TELKOPT_SHARE, share);
    EXPECT_EQ(listed(h), 13u);
    EXPECT_EQ(get(h, "h.example.test", "/many/echo"), "n4=4; n3=3; n2=2; n1=1; n0=0; dotted=3");
    telk_easy_cleanup(h);
    EXPECT_EQ(telk_share_cleanup(share), TELKSHE_OK);
}

} // namespace

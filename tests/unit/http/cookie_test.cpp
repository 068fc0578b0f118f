// The cookie store: Set-Cookie parsing and its rules, the matching and ordering of the cookies sent,
// the cookie file reader, the jar writer (written back equal, an old jar kept when a save fails), the
// COOKIELIST commands and TELKINFO_COOKIELIST, under a fixed wall clock.
#include "http/cookie.h"
#include "support/alloc_hooks.h"
#include "unit/http/recording_handle.h"
#include "util/alloc.h"
#include "util/wallclock.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace telk {
namespace {

constexpr time_t NOW = 1700000000; // 2023-11-14
// Stands in for the system clock, so expiry times can be checked as exact numbers.
time_t fixed_now()
{
    return NOW;
}

// Gives each test a store of its own, apart from the handle it is used with. The directories are
// removed in the destructor, which googletest runs after TearDown, when the store is gone.
class Cookies : public ::testing::Test {
protected:
    void SetUp() override
    {
        Telk_set_wall_clock(fixed_now);
        ASSERT_TRUE(h.ok);
        store = Telk_cookie_store_new();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override
    {
        Telk_cookie_store_free(store);
        // Takes the fixed clock out again, so that later tests in the same process do not run at
        // NOW.
        Telk_set_wall_clock(nullptr);
    }
    // Sets a cookie from a response of host for path; true when it was stored.
    bool set(char const* line, char const* host = "h.example.test", char const* path = "/",
             bool secure = false)
    {
        // A refused cookie is not an error: the call still returns TELKE_OK and reports the
        // refusal through stored alone, which is why both are looked at.
        bool stored = false;
        EXPECT_EQ(Telk_cookie_add(h.t, store, true, false, line, host, path, secure, &stored), TELKE_OK);
        return stored;
    }
    // The "name=value" pairs sent to host and path, in order, joined by "; ".
    std::string sent(char const* host, char const* path = "/", bool secure = false)
    {
        Cookie** list = nullptr;
        size_t n = 0;
        EXPECT_EQ(Telk_cookie_getlist(h.t, store, host, path, secure, &list, &n), TELKE_OK);
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += (i ? "; " : "") + std::string(list[i]->name) + "=" + list[i]->value;
        // Only the array belongs to the caller. The cookies stay in the store, and their text has
        // been copied into out by now.
        tfree(list);
        return out;
    }
    // Returns the cookie that would go to h.example.test, or null unless there is exactly one.
    // Asking as a secure request lets Secure cookies count too. The pointer leads into the store,
    // so fetch it again after each set(), which may replace the cookie.
    Cookie* only()
    {
        Cookie** list = nullptr;
        size_t n = 0;
        EXPECT_EQ(Telk_cookie_getlist(h.t, store, "h.example.test", "/", true, &list, &n), TELKE_OK);
        Cookie* c = n == 1 ? list[0] : nullptr;
        tfree(list);
        return c;
    }
    std::string temp_dir()
    {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal; the
        // name is copied into dirs because the array ends with the function.
        char tmpl[] = "/tmp/telk-cookie-XXXXXX";
        char* dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        dirs.emplace_back(dir ? dir : "");
        return dirs.back();
    }
    ~Cookies() override
    {
        for (std::string const& d : dirs)
            (void)std::system(("rm -rf '" + d + "'").c_str());
    }

    RecordingHandle h;
    CookieStore* store = nullptr;
    std::vector<std::string> dirs;
};

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
std::string read_file(std::string const& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// For comparing files whose lines may come in a different order. Repeated lines are kept, so a
// cookie written twice would still show up as a difference.
std::vector<std::string> sorted_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Cookies, SetCookieAcceptsAndRefuses)
{
    // Some rows turn on one detail. "xample.test" is a suffix of the host as text but does not
    // begin at a label, so it is refused. An IP address matches only itself. A __Host- name needs
    // Secure, the path "/" and no Domain, and each of the three refused rows breaks one of these.
    struct Case {
        char const* line;
        char const* host;
        bool secure;
        bool stored;
    } const cases[] = {
        {"a=1", "h.example.test", false, true},
        {"a=1; Domain=example.test", "h.example.test", false, true},
        {"a=1; Domain=.example.test", "h.example.test", false, true},
        {"a=1; Domain=other.test", "h.example.test", false, false},
        {"a=1; Domain=xample.test", "h.example.test", false, false},
        // public suffixes may not be cookie domains, whatever the request host
        {"a=1; Domain=co.uk", "www.example.co.uk", false, false},
        {"a=1; Domain=example.co.uk", "www.example.co.uk", false, true},
        {"a=1; Secure", "h.example.test", false, false},
        {"a=1; Secure", "h.example.test", true, true},
        {"__Secure-a=1", "h.example.test", true, false},
        {"__Secure-a=1; Secure", "h.example.test", true, true},
        {"__Host-a=1; Secure; Path=/", "h.example.test", true, true},
        {"__Host-a=1; Secure; Path=/; Domain=example.test", "h.example.test", true, false},
        {"__Host-a=1; Secure; Path=/x", "h.example.test", true, false},
        {"__Host-a=1; Path=/", "h.example.test", true, false},
        {"noequals", "h.example.test", false, false},
        {"a=b\tc", "h.example.test", false, false},
        {"a=b\x01", "h.example.test", false, false},
        {"=1", "h.example.test", false, false},
        {"a=1; Domain=127.0.0.1", "127.0.0.1", false, true},
        {"a=1; Domain=127.0.0.2", "127.0.0.1", false, false},
    };
    for (Case const& c : cases) {
        // Each row starts with an empty store, so a cookie accepted earlier cannot influence a
        // later verdict. The last store is left for TearDown to free.
        Telk_cookie_store_free(store);
        store = Telk_cookie_store_new();
        ASSERT_NE(store, nullptr);
        // Secure is refused over plain HTTP only once the store runs (files loaded).
        ASSERT_EQ(Telk_cookie_load(h.t, store, "", false), TELKE_OK);
        EXPECT_EQ(set(c.line, c.host, "/", c.secure), c.stored) << c.line << " from " << c.host;
    }
}

TEST_F(Cookies, SizeLimits)
{
    // The limit is on name and value together, without the equals sign: 4094 + 1 = 4095 is stored,
    // while 4095 + 1 and 1 + 4095 make 4096 and are refused, as is 2048 + 2049 = 4097.
    std::string name(4094, 'n');
    EXPECT_TRUE(set((name + "=v").c_str()));
    EXPECT_FALSE(set((name + "x=v").c_str()));
    EXPECT_FALSE(set(("a=" + std::string(4095, 'v')).c_str()));
    EXPECT_FALSE(set((std::string(2048, 'n') + "=" + std::string(2049, 'v')).c_str()));
    EXPECT_FALSE(set(("b=1; x=" + std::string(5000, 'x')).c_str())); // longer than a line may be
    // This message comes from the second cookie above, whose name is 4095 bytes long and whose
    // value is one.
    EXPECT_TRUE(said(h.sink, "oversized cookie dropped, name/val 4095 + 1 bytes"));
}

TEST_F(Cookies, DomainAndPathMatching)
{
    // The three cookies come from h.example.test. The first is opened to every host under
    // example.test, while the other two name no domain and go back to that one host only.
    ASSERT_TRUE(set("d=1; Domain=example.test"));
    ASSERT_TRUE(set("h=1"));
    ASSERT_TRUE(set("p=1; Path=/x"));
    EXPECT_EQ(sent("a.example.test"), "d=1");
    EXPECT_EQ(sent("example.test"), "d=1");
    // The host ends in the cookie's domain as text, but the character before it is not a dot, so
    // nothing is sent.
    EXPECT_EQ(sent("badexample.test"), "");
    EXPECT_EQ(sent("h.example.test"), "h=1; d=1");
    EXPECT_EQ(sent("H.EXAMPLE.TEST"), "h=1; d=1");
    EXPECT_EQ(sent("h.example.test", "/x"), "p=1; h=1; d=1");
    EXPECT_EQ(sent("h.example.test", "/x/y"), "p=1; h=1; d=1");
    // Path matching works on whole segments: /x covers /x and /x/y but not /xy.
    EXPECT_EQ(sent("h.example.test", "/xy"), "h=1; d=1");
    // Without a Path attribute the cookie's path is the request's directory.
    ASSERT_TRUE(set("dir=1", "h.example.test", "/a/b/page?q=/z"));
    // The slash inside the query does not count: /a/b/page?q=/z gives the path /a/b, which covers
    // /a/b/other but not /a/.
    EXPECT_EQ(sent("h.example.test", "/a/b/other"), "dir=1; h=1; d=1");
    EXPECT_EQ(sent("h.example.test", "/a/"), "h=1; d=1");
}

TEST_F(Cookies, OrderLongerPathDomainNameThenNewer)
{
    ASSERT_TRUE(set("old=1; Path=/"));
    ASSERT_TRUE(set("new=1; Path=/"));
    ASSERT_TRUE(set("longer=1; Path=/"));
    ASSERT_TRUE(set("d=1; Path=/; Domain=example.test"));
    ASSERT_TRUE(set("deep=1; Path=/a/b"));
    // deep comes first for its path of 4 characters against 1. The next three have the
    // 14-character domain h.example.test and go before d with example.test at 12. Among them
    // longer has the longest name, and new precedes old, of equal length, because it was set
    // later.
    EXPECT_EQ(sent("h.example.test", "/a/b"), "deep=1; longer=1; new=1; old=1; d=1");
    // Replacing keeps the place of the replaced cookie in the creation order.
    ASSERT_TRUE(set("old=2; Path=/"));
    // A replacement that counted as newly created would put old ahead of new, since their names
    // are equally long.
    EXPECT_EQ(sent("h.example.test", "/a/b"), "deep=1; longer=1; new=1; old=2; d=1");
}

TEST_F(Cookies, ExpiryThroughTheClock)
{
    // Accepted as a valid line even though it is already over; it is merely never sent.
    ASSERT_TRUE(set("gone=1; Max-Age=0"));
    EXPECT_EQ(sent("h.example.test"), "");
    ASSERT_TRUE(set("far=1; Expires=Thu, 01 Jan 2099 00:00:00 GMT"));
    Cookie* c = only();
    ASSERT_NE(c, nullptr);
    // Lifetimes are capped at 400 days, here rounded to the nearest minute: 1700000000 + 34560000
    // = 1734560000, which becomes 1734559980.
    EXPECT_EQ(c->expires, (NOW + 400 * 86400 + 30) / 60 * 60);
    // Max-Age wins over Expires wherever it stands. The short lifetime is below the cap and is
    // kept to the second, giving 1700000060.
    ASSERT_TRUE(set("far=2; Max-Age=60; Expires=Thu, 01 Jan 2099 00:00:00 GMT"));
    c = only();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->expires, NOW + 60);
    // A date in the past is how a server deletes a cookie: the line is accepted, and the far
    // cookie it replaces is no longer sent.
    ASSERT_TRUE(set("far=3; Expires=Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(sent("h.example.test"), "");
    // A date that cannot be parsed does not refuse the cookie but leaves it without an expiry,
    // stored as 0, which makes it a session cookie.
    ASSERT_TRUE(set("sess=1; Expires=not a date"));
    c = only();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->expires, 0);
    // The number does not fit in 64 bits. It has to count as a very long lifetime; wrapping round
    // to a negative or small one could drop the cookie.
    ASSERT_TRUE(set("huge=1; Max-Age=99999999999999999999999"));
    EXPECT_EQ(sent("h.example.test"), "huge=1; sess=1");
}

TEST_F(Cookies, SecureCookieIsNotOverlaidFromPlainHttp)
{
    ASSERT_EQ(Telk_cookie_load(h.t, store, "", false), TELKE_OK);
    ASSERT_TRUE(set("s=secret; Secure; Path=/app", "h.example.test", "/", true));
    // The path /app/sub lies below the secure cookie's /app. If this were stored, both would match
    // a request for /app/sub, and the planted one would go first for its longer path.
    EXPECT_FALSE(set("s=evil; Path=/app/sub", "h.example.test", "/", false));
    EXPECT_EQ(sent("h.example.test", "/app/sub", true), "s=secret");
}

TEST_F(Cookies, FileLinesAndJarRoundTrip)
{
    std::string dir = temp_dir();
    std::string in = dir + "/in.txt";
    {
        std::ofstream f(in);
        // Six of these lines are kept, including the one without a value and the one that lacks
        // the path field. Three are skipped: the expiry "soon", the line that stops after the
        // path, and the expiry of 1, long past under the fixed clock.
        f << "# Netscape HTTP Cookie File\n"
          << ".example.test\tTRUE\t/\tFALSE\t0\tsess\tS\n"
          << "h.example.test\tFALSE\t/p\tTRUE\t1800000000\tpersist\tP\n"
          << "#HttpOnly_h.example.test\tFALSE\t/\tFALSE\t1800000000\tho\tH\n"
          << "h.example.test\tFALSE\t/\tFALSE\t1800000000\tnovalue\n"
          << "h.example.test\tFALSE\tFALSE\t1800000000\told\tO\n"
          << "h.example.test\tFALSE\t/\tFALSE\tsoon\tbad\tB\n"
          << "h.example.test\tFALSE\t/\n"
          << "h.example.test\tFALSE\t/\tFALSE\t1\texpired\tE\n"
          << "Set-Cookie: hdr=1; Domain=example.test; Max-Age=100\n";
    }
    ASSERT_EQ(Telk_cookie_load(h.t, store, in.c_str(), false), TELKE_OK);
    EXPECT_EQ(Telk_cookie_count(store), 6u);
    EXPECT_EQ(sent("h.example.test", "/p", true), "persist=P; novalue=; old=O; ho=H; sess=S; hdr=1");

    std::string jar = dir + "/jar.txt";
    ASSERT_EQ(Telk_cookie_save(h.t, store, jar.c_str()), TELKE_OK);
    std::string first = read_file(jar);
    EXPECT_NE(first.find("#HttpOnly_h.example.test\tFALSE\t/\tFALSE\t1800000000\tho\tH\n"),
              std::string::npos);
    EXPECT_NE(first.find("h.example.test\tFALSE\t/\tFALSE\t1800000000\tnovalue\t\n"), std::string::npos);
    // Max-Age=100 was turned into an absolute time on loading, 1700000000 + 100, so the jar does
    // not depend on when it is read back.
    EXPECT_NE(first.find(".example.test\tTRUE\t/\tFALSE\t1700000100\thdr\t1\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    // A newly created jar can be read and written by its owner only; FailedSaveLeavesTheOldJar
    // covers a jar that already exists.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read back, the jar holds the same cookies and writes the same lines (in the reverse order: loading
    // makes the last line the newest cookie).
    CookieStore* again = Telk_cookie_store_new();
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(Telk_cookie_load(h.t, again, jar.c_str(), false), TELKE_OK);
    EXPECT_EQ(Telk_cookie_count(again), 6u);
    std::string copy = dir + "/copy.txt";
    ASSERT_EQ(Telk_cookie_save(h.t, again, copy.c_str()), TELKE_OK);
    Telk_cookie_store_free(again);
    EXPECT_EQ(sorted_lines(read_file(copy)), sorted_lines(first));

    // A new session drops the session cookies while loading.
    CookieStore* fresh = Telk_cookie_store_new();
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(Telk_cookie_load(h.t, fresh, jar.c_str(), true), TELKE_OK);
    // One fewer than before: sess, with an expiry of 0, is the only session cookie. hdr stays
    // because its Max-Age gave it an expiry.
    EXPECT_EQ(Telk_cookie_count(fresh), 5u);
    Telk_cookie_store_free(fresh);
}

TEST_F(Cookies, FailedSaveLeavesTheOldJar)
{
    std::string dir = temp_dir();
    std::string jar = dir + "/jar.txt";
    ASSERT_TRUE(set("a=1"));
    ASSERT_EQ(Telk_cookie_save(h.t, store, jar.c_str()), TELKE_OK);
    // Differs from the 0600 of a new jar, so the last mode check can tell a kept mode from a
    // default one.
    ASSERT_EQ(chmod(jar.c_str(), 0640), 0);
    std::string before = read_file(jar);
    // 200 values of 100 bytes come to more than 20000 bytes, enough to run into the 4096-byte
    // limit part of the way through the save.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(set(("c" + std::to_string(i) + "=" + std::string(100, 'v')).c_str()));

    // The disk fills up: files may not grow past 4 KiB.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. Lowering the hard limit as well would keep an unprivileged
    // process from raising it again afterwards.
    small.rlim_cur = 4096;
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write returns an error that the save can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    TELKcode rc = Telk_cookie_save(h.t, store, jar.c_str());
    // The limit holds for the whole process, so it is lifted before the results are checked; rc
    // keeps the outcome until then.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(rc, TELKE_WRITE_ERROR);
    EXPECT_EQ(read_file(jar), before);
    // Exactly one entry, the jar, may remain in the directory; a leftover from the failed save
    // would make it two.
    EXPECT_EQ(std::system(("test $(ls '" + dir + "' | wc -l) -eq 1").c_str()), 0) << "temporary file left";
    // A save that works keeps the target's mode.
    ASSERT_EQ(Telk_cookie_save(h.t, store, jar.c_str()), TELKE_OK);
    struct stat st {};
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // c199 was the last cookie added, and the tab makes sure that its whole name is matched.
    EXPECT_NE(read_file(jar).find("c199\t"), std::string::npos);
    // A directory that cannot be written fails without touching anything.
    EXPECT_EQ(Telk_cookie_save(h.t, store, (dir + "/missing/jar.txt").c_str()), TELKE_WRITE_ERROR);
}

TEST_F(Cookies, EveryAllocationFailureFailsCleanly)
{
    std::string dir = temp_dir();
    std::string jar = dir + "/jar.txt";
    // The function is meant to be run repeatedly, so it makes and frees its own store each time
    // and returns true only when every step succeeded.
    telk_test::sweep_allocation_failures([&] {
        CookieStore* s = Telk_cookie_store_new();
        if (!s)
            return false;
        // The && stops at the first failure, and the store is freed below either way. The two adds
        // take different routes: the first reads a Set-Cookie value from a host, the second a
        // cookie file line, which names its own domain and so passes no host.
        bool ok = Telk_cookie_add(h.t, s, true, false, "a=1; Domain=example.test; Path=/p", "h.example.test",
                                  "/", false) == TELKE_OK &&
                  Telk_cookie_add(h.t, s, false, false, "h.example.test\tFALSE\t/\tFALSE\t0\tb\t2", nullptr,
                                  nullptr, true) == TELKE_OK &&
                  Telk_cookie_save(h.t, s, jar.c_str()) == TELKE_OK;
        Telk_cookie_store_free(s);
        return ok;
    });
}

TEST(CookieOptions, ListCommandsAndInfo)
{
    // Uses no fixture, since the cookies here live in the handle's own store and are reached
    // through its options alone. The clock therefore has to be set and cleared by hand.
    Telk_set_wall_clock(fixed_now);
    RecordingHandle h;
    ASSERT_TRUE(h.ok);
    telk_slist* list = nullptr;
    ASSERT_EQ(telk_easy_getinfo(h.easy, TELKINFO_COOKIELIST, &list), TELKE_OK);
    // No cookies is a success with a null list, not an error.
    EXPECT_EQ(list, nullptr);
    // The option takes a cookie either as a Set-Cookie header or, as in the next call, as a cookie
    // file line.
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, "Set-Cookie: a=1; Domain=example.test"), TELKE_OK);
    ASSERT_EQ(
        telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, "h.example.test\tFALSE\t/\tFALSE\t1800000000\tb\t2"),
        TELKE_OK);
    ASSERT_EQ(telk_easy_getinfo(h.easy, TELKINFO_COOKIELIST, &list), TELKE_OK);
    ASSERT_NE(list, nullptr);
    // The list shows cookies in file format with the newest first, so b, added second, leads.
    EXPECT_STREQ(list->data, "h.example.test\tFALSE\t/\tFALSE\t1800000000\tb\t2");
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->data, ".example.test\tTRUE\t/\tFALSE\t0\ta\t1");
    EXPECT_EQ(list->next->next, nullptr);
    // Each successful query hands over a new list, which the caller has to free.
    telk_slist_free_all(list);

    // Removes the session cookies: a has an expiry of 0 and goes, b expires at 1800000000 and
    // stays.
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, "SESS"), TELKE_OK);
    ASSERT_EQ(telk_easy_getinfo(h.easy, TELKINFO_COOKIELIST, &list), TELKE_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    telk_slist_free_all(list);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, "ALL"), TELKE_OK);
    ASSERT_EQ(telk_easy_getinfo(h.easy, TELKINFO_COOKIELIST, &list), TELKE_OK);
    EXPECT_EQ(list, nullptr);

    // FLUSH writes the jar; the handle's clean-up writes it again.
    char tmpl[] = "/tmp/telk-cookie-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string jar = std::string(tmpl) + "/jar";
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIEJAR, jar.c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, "Set-Cookie: c=3; Domain=example.test"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, "FLUSH"), TELKE_OK);
    EXPECT_NE(read_file(jar).find(".example.test\tTRUE\t/\tFALSE\t0\tc\t3\n"), std::string::npos);
    // The line is refused for its length with an argument error, before its content matters.
    std::string huge(8000001, 'x');
    EXPECT_EQ(telk_easy_setopt(h.easy, TELKOPT_COOKIELIST, huge.c_str()), TELKE_BAD_FUNCTION_ARGUMENT);
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
    Telk_set_wall_clock(nullptr);
}

} // namespace
} // namespace telk

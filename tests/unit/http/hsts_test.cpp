// The HSTS cache: Strict-Transport-Security values, lookups with and without subdomains, expiry through
// the replaceable wall clock, the cache file read and written back, and the upgrade of an http URL.
#include "easy/transfer.h"
#include "http/hsts.h"
#include "unit/http/recording_handle.h"
#include "url/url.h"
#include "util/wallclock.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <telk/telk.h>

namespace telk {
namespace {

// Unix seconds returned by test_now. Tests move it to age entries, so SetUp puts it back to the
// same start.
time_t g_now = 1700000000;
time_t test_now()
{
    return g_now;
}

class Hsts : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1700000000;
        // The clock goes in before the cache is made, because expiry times are reckoned from it:
        // max-age=1000 stored now ends at 1700001000. TearDown gives the null pointer to end the
        // replacement.
        Telk_set_wall_clock(test_now);
        cache = Telk_hsts_new();
        ASSERT_NE(cache, nullptr);
    }
    void TearDown() override
    {
        Telk_hsts_free(cache);
        Telk_set_wall_clock(nullptr);
    }
    HstsCache* cache = nullptr;
};

TEST_F(Hsts, HeaderValues)
{
    // The return code and the stored flag are separate because max-age=0 is a valid value that
    // returns TELKE_OK and still leaves no entry.
    struct Case {
        char const* value;
        TELKcode rc;
        bool stored;
        bool subdomains;
    } const cases[] = {
        {"max-age=31536000; includeSubDomains", TELKE_OK, true, true},
        {"MAX-AGE=\"100\"", TELKE_OK, true, false},
        {" max-age = 100 ; preload", TELKE_OK, true, false},
        {"includesubdomains", TELKE_BAD_FUNCTION_ARGUMENT, false, false},
        {"max-age=1; max-age=2", TELKE_BAD_FUNCTION_ARGUMENT, false, false},
        {"max-age=1; includeSubDomains; includeSubDomains", TELKE_BAD_FUNCTION_ARGUMENT, false, false},
        {"max-age=\"100", TELKE_BAD_FUNCTION_ARGUMENT, false, false},
        {"max-age=abc", TELKE_BAD_FUNCTION_ARGUMENT, false, false},
        {"max-age", TELKE_BAD_FUNCTION_ARGUMENT, false, false},
        {"max-age=0", TELKE_OK, false, false},
    };
    for (Case const& c : cases) {
        // A fresh cache per row keeps an entry stored by one row from satisfying the lookup of the
        // next. TearDown frees the last one.
        Telk_hsts_free(cache);
        cache = Telk_hsts_new();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(Telk_hsts_parse(cache, "h.example.test", c.value), c.rc) << c.value;
        HstsEntry const* e = Telk_hsts_lookup(cache, "h.example.test", false);
        EXPECT_EQ(e != nullptr, c.stored) << c.value;
        if (e && c.stored) {
            EXPECT_EQ(e->include_subdomains, c.subdomains) << c.value;
        }
    }
    // Addresses are never remembered.
    EXPECT_EQ(Telk_hsts_parse(cache, "127.0.0.1", "max-age=100"), TELKE_OK);
    // The last row, max-age=0, left this cache empty, so a count of zero shows that the address
    // added nothing although its parse returned TELKE_OK.
    EXPECT_EQ(Telk_hsts_count(cache), 0u);
}

TEST_F(Hsts, LookupSubdomainsExpiryAndDeletion)
{
    ASSERT_EQ(Telk_hsts_parse(cache, "example.test", "max-age=1000; includeSubDomains"), TELKE_OK);
    ASSERT_EQ(Telk_hsts_parse(cache, "a.example.test.", "max-age=100"), TELKE_OK);
    // Case and a trailing dot make no difference to a lookup; the line above stores a name with
    // such a dot, which is later found without it.
    EXPECT_NE(Telk_hsts_lookup(cache, "EXAMPLE.test.", false), nullptr);
    EXPECT_EQ(Telk_hsts_lookup(cache, "sub.example.test", false), nullptr);
    HstsEntry const* e = Telk_hsts_lookup(cache, "b.a.example.test", true);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->host, "example.test"); // a.example.test does not include its subdomains
    // The name ends in the text example.test but has no dot before it, so it is no subdomain. A
    // plain suffix comparison would wrongly match here.
    EXPECT_EQ(Telk_hsts_lookup(cache, "badexample.test", true), nullptr);
    // An update changes the entry in place; max-age=0 deletes it.
    ASSERT_EQ(Telk_hsts_parse(cache, "a.example.test", "max-age=500; includeSubDomains"), TELKE_OK);
    EXPECT_EQ(Telk_hsts_count(cache), 2u);
    // Both entries now cover this name, and the longer, more specific host is the one returned.
    EXPECT_STREQ(Telk_hsts_lookup(cache, "b.a.example.test", true)->host, "a.example.test");
    ASSERT_EQ(Telk_hsts_parse(cache, "a.example.test", "max-age=0"), TELKE_OK);
    EXPECT_EQ(Telk_hsts_count(cache), 1u);
    // Now equals the expiry exactly, 1700000000 + 1000, and that already counts as expired. The
    // lookup also removes the entry, which the count then shows.
    g_now += 1000;
    EXPECT_EQ(Telk_hsts_lookup(cache, "example.test", true), nullptr);
    EXPECT_EQ(Telk_hsts_count(cache), 0u);
}

TEST_F(Hsts, FileRoundTrip)
{
    char tmpl[] = "/tmp/telk-hsts-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the name is copied to dir after
    // the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string in = dir + "/in";
    {
        std::ofstream f(in);
        // A leading dot marks an entry that includes subdomains. The last three lines must leave
        // no entry: text after the date, no date at all, and a date that lies before the test
        // clock of November 2023.
        f << "# comment\n"
          << ".example.test \"20300101 00:00:00\"\n"
          << "forever.test \"unlimited\"\n"
          << "  spaced.test\t\"20300102 03:04:05\"\n"
          << "trailing.test \"20300101 00:00:00\" junk\n"
          << "nodate.test\n"
          << "old.test \"20000101 00:00:00\"\n";
    }
    ASSERT_EQ(Telk_hsts_load(cache, in.c_str()), TELKE_OK);
    HstsEntry const* e = Telk_hsts_lookup(cache, "x.example.test", true);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->include_subdomains);
    // Dates in the file are read as UTC: 20300101 00:00:00 is 1893456000.
    EXPECT_EQ(e->expires, 1893456000);
    EXPECT_NE(Telk_hsts_lookup(cache, "forever.test", false), nullptr);
    EXPECT_NE(Telk_hsts_lookup(cache, "spaced.test", false), nullptr);
    EXPECT_EQ(Telk_hsts_lookup(cache, "trailing.test", false), nullptr);
    EXPECT_EQ(Telk_hsts_lookup(cache, "old.test", false), nullptr);

    RecordingHandle h;
    ASSERT_TRUE(h.ok);
    std::string out = dir + "/out";
    ASSERT_EQ(Telk_hsts_save(h.t, cache, out.c_str()), TELKE_OK);
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    // The kept entries come out in the order they were read, with the blanks and tab around
    // spaced.test reduced to one space.
    EXPECT_EQ(text.str(), "# Your HSTS cache. https://telk.dev/docs/hsts.html\n"
                          "# This file was generated by libtelk! Edit at your own risk.\n"
                          ".example.test \"20300101 00:00:00\"\n"
                          "forever.test \"unlimited\"\n"
                          "spaced.test \"20300102 03:04:05\"\n");
    // Read back, the same file comes out; without a name the last file loaded is the target.
    HstsCache* again = Telk_hsts_new();
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(Telk_hsts_load(again, out.c_str()), TELKE_OK);
    ASSERT_EQ(Telk_hsts_save(h.t, again, nullptr), TELKE_OK);
    Telk_hsts_free(again);
    std::ifstream g(out);
    std::stringstream back;
    back << g.rdbuf();
    EXPECT_EQ(back.str(), text.str());
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(Hsts, HttpUrlOfAKnownHostBecomesHttps)
{
    RecordingHandle h;
    ASSERT_TRUE(h.ok);
    ASSERT_EQ(Telk_hsts_parse(cache, "example.test", "max-age=100; includeSubDomains"), TELKE_OK);
    h.t->http.hsts = cache;
    TELKU* u = telk_url();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(telk_url_set(u, TELKUPART_URL, "http://www.example.test/p?q=1", 0), TELKUE_OK);
    ASSERT_EQ(Telk_hsts_upgrade(h.t, u), TELKE_OK);
    EXPECT_STREQ(u->scheme.get(), "https");
    EXPECT_STREQ(h.t->change.url, "https://www.example.test/p?q=1");
    EXPECT_TRUE(said(h.sink, "Switched from HTTP to HTTPS due to HSTS => https://www.example.test/p?q=1"));
    ASSERT_EQ(telk_url_set(u, TELKUPART_URL, "http://other.test/", 0), TELKUE_OK);
    ASSERT_EQ(Telk_hsts_upgrade(h.t, u), TELKE_OK);
    EXPECT_STREQ(u->scheme.get(), "http");
    telk_url_cleanup(u);
    // The cache belongs to the fixture, which frees it in TearDown, so it is detached before the
    // handle goes away.
    h.t->http.hsts = nullptr;
}

} // namespace
} // namespace telk

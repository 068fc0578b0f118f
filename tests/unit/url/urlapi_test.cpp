// The URL handle interface: reading parts with every flag, changing parts, resolving relative
// references, duplicating, round trips and out-of-memory behaviour.
#include "support/alloc_hooks.h"
#include "unit/url/url_support.h"
#include "url/url.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using url_test::get;
using url_test::Handle;

namespace {

// Parses url into a scratch handle and returns a duplicate of it, so a test that starts here also
// depends on telk_url_dup carrying over what the parse stored. A failed parse is reported through
// a non-fatal EXPECT and the caller still gets a handle, so one bad URL can show up as several
// failures.
Handle parsed(char const* url, unsigned flags = 0)
{
    Handle h;
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, url, flags), TELKUE_OK) << url;
    // Handle has its copy constructor deleted, and so no move, which rules out returning h itself.
    // The adopting constructor builds the result in the caller's place, while h frees the first
    // handle as it goes out of scope. Because u is given in that constructor's initializer list,
    // its default telk_url() call does not run.
    return Handle(telk_url_dup(h));
}

// Checks arguments that must be refused before any part is touched, and the calls that have to
// accept a null handle.
TEST(UrlHandle, ArgumentErrors)
{
    char* out = nullptr;
    EXPECT_EQ(telk_url_get(nullptr, TELKUPART_URL, &out, 0), TELKUE_BAD_HANDLE);
    Handle h;
    EXPECT_EQ(telk_url_get(h, TELKUPART_URL, nullptr, 0), TELKUE_BAD_PARTPOINTER);
    // Part value 11 is unknown to both get and set. Going through the get helper also checks that
    // the output pointer was reset to null, since the helper turns a leftover pointer into
    // TELKUE_LAST.
    EXPECT_EQ(get(h, TELKUPart(11)).rc, TELKUE_UNKNOWN_PART);
    EXPECT_EQ(telk_url_set(nullptr, TELKUPART_URL, "http://h/", 0), TELKUE_BAD_HANDLE);
    EXPECT_EQ(telk_url_set(h, TELKUPart(11), "x", 0), TELKUE_UNKNOWN_PART);
    // Null content normally means "clear this part", so this line makes sure the part number is
    // still checked on that path.
    EXPECT_EQ(telk_url_set(h, TELKUPart(11), nullptr, 0), TELKUE_UNKNOWN_PART);
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "", 0), TELKUE_MALFORMED_INPUT);
    // The letter 'a' is fine in a path, so the length of the text is the one thing left to refuse
    // here.
    std::string huge(8000001, 'a');
    EXPECT_EQ(telk_url_set(h, TELKUPART_PATH, huge.c_str(), 0), TELKUE_MALFORMED_INPUT);
    // Handle's destructor passes on whatever pointer it holds, and that is null after a failed
    // duplicate, so cleanup has to take null.
    telk_url_cleanup(nullptr);
    EXPECT_EQ(telk_url_dup(nullptr), nullptr);
}

// Fixes what a handle reports before any URL was stored, and which missing piece is named first as
// the parts are filled in.
TEST(UrlHandle, EmptyHandle)
{
    Handle h;
    ASSERT_NE(h.u, nullptr);
    // Host and scheme are both missing here and the host is the one reported. Once a host is set,
    // the same call reports the scheme instead.
    EXPECT_EQ(get(h, TELKUPART_URL).rc, TELKUE_NO_HOST);
    EXPECT_EQ(get(h, TELKUPART_PATH).text, "/");
    // The default scheme is filled in when the whole URL is built, as the checks below show, but
    // not when the scheme is asked for on its own.
    EXPECT_EQ(get(h, TELKUPART_SCHEME, TELKU_DEFAULT_SCHEME).rc, TELKUE_NO_SCHEME);
    ASSERT_EQ(telk_url_set(h, TELKUPART_HOST, "h", 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_URL).rc, TELKUE_NO_SCHEME);
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_DEFAULT_SCHEME).text, "https://h/");
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_DEFAULT_SCHEME | TELKU_DEFAULT_PORT).text, "https://h:443/");
    // Without a URL to resolve against, a relative text is parsed as a whole URL.
    Handle e;
    // Taken as a whole URL, "a/b" has no scheme and fails, which leaves e empty. The next call
    // therefore parses from scratch too, and with the default scheme "a" becomes the host and "/b"
    // the path.
    EXPECT_EQ(telk_url_set(e, TELKUPART_URL, "a/b", 0), TELKUE_BAD_SCHEME);
    EXPECT_EQ(telk_url_set(e, TELKUPART_URL, "a/b", TELKU_DEFAULT_SCHEME), TELKUE_OK);
    EXPECT_EQ(get(e, TELKUPART_URL).text, "https://a/b");
}

// An empty query or fragment counts as missing unless TELKU_GET_EMPTY is given. The handle must
// remember that the bare "?" or "#" was there, or the flag would have nothing to bring back.
TEST(UrlHandle, EmptyQueryAndFragment)
{
    Handle h = parsed("http://h/p?");
    EXPECT_EQ(get(h, TELKUPART_QUERY).rc, TELKUE_NO_QUERY);
    EXPECT_EQ(get(h, TELKUPART_QUERY, TELKU_GET_EMPTY).text, "");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://h/p");
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_GET_EMPTY).text, "http://h/p?");

    Handle f = parsed("http://h/p#");
    EXPECT_EQ(get(f, TELKUPART_FRAGMENT).rc, TELKUE_NO_FRAGMENT);
    EXPECT_EQ(get(f, TELKUPART_FRAGMENT, TELKU_GET_EMPTY).text, "");
    EXPECT_EQ(get(f, TELKUPART_URL, TELKU_GET_EMPTY).text, "http://h/p#");
}

// Covers the two port flags: TELKU_NO_DEFAULT_PORT hides a stored port equal to the scheme's
// default, and TELKU_DEFAULT_PORT supplies that default when no port is stored.
TEST(UrlHandle, DefaultPorts)
{
    Handle h = parsed("https://h:443/");
    EXPECT_EQ(get(h, TELKUPART_PORT).text, "443");
    EXPECT_EQ(get(h, TELKUPART_PORT, TELKU_NO_DEFAULT_PORT).rc, TELKUE_NO_PORT);
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_NO_DEFAULT_PORT).text, "https://h/");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "https://h:443/");

    Handle d = parsed("https://h/");
    EXPECT_EQ(get(d, TELKUPART_PORT).rc, TELKUE_NO_PORT);
    EXPECT_EQ(get(d, TELKUPART_PORT, TELKU_DEFAULT_PORT).text, "443");
    EXPECT_EQ(get(d, TELKUPART_URL, TELKU_DEFAULT_PORT).text, "https://h:443/");

    // Port 80 is not the default of dict, so it stays visible. The comparison is made with the
    // handle's own scheme and not with a fixed list of well-known ports.
    Handle o = parsed("dict://h:80/");
    EXPECT_EQ(get(o, TELKUPART_PORT, TELKU_NO_DEFAULT_PORT).text, "80");
    // A scheme the library does not know has no default to supply, so the port stays missing and
    // the URL is built without one instead of failing.
    Handle u = parsed("nosuch://h/", TELKU_ANY_SCHEME);
    EXPECT_EQ(get(u, TELKUPART_PORT, TELKU_DEFAULT_PORT).rc, TELKUE_NO_PORT);
    EXPECT_EQ(get(u, TELKUPART_URL, TELKU_DEFAULT_PORT).text, "nosuch://h/");
}

// Options are stored whatever the scheme is, but the full URL writes them for imap and for an
// unknown scheme, not for http. Changing the scheme on one handle shows that the choice is made at
// each get.
TEST(UrlHandle, OptionsShownOnlyWhereTheSchemeTakesThem)
{
    Handle h = parsed("http://u@h/");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://u@h/");
    ASSERT_EQ(telk_url_set(h, TELKUPART_OPTIONS, "AUTH=X", 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_OPTIONS).text, "AUTH=X");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://u@h/");
    ASSERT_EQ(telk_url_set(h, TELKUPART_SCHEME, "imap", 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_URL).text, "imap://u;AUTH=X@h/");
    ASSERT_EQ(telk_url_set(h, TELKUPART_SCHEME, "nosuch", TELKU_ANY_SCHEME), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_URL).text, "nosuch://u;AUTH=X@h/");
    // With the user cleared, the password must still be written behind a ":", or "p" would read
    // back as a user name.
    ASSERT_EQ(telk_url_set(h, TELKUPART_USER, nullptr, 0), TELKUE_OK);
    ASSERT_EQ(telk_url_set(h, TELKUPART_PASSWORD, "p", 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_URL).text, "nosuch://:p;AUTH=X@h/");
}

// Each row parses a URL and reads one part with the given flags. Decoding turns "+" into a space
// in the query but not in the path, and encoding mirrors that: a space becomes "%20" in the path
// and "+" in the query. An escape that decodes to a control byte such as "%0a" makes a decoding
// get fail, while a plain get returns it as stored.
TEST(UrlHandle, DecodeAndEncodeOnGet)
{
    struct Row {
        char const* url;
        TELKUPart part;
        unsigned flags;
        TELKUcode rc;
        char const* text;
    } const rows[] = {
        {"http://h/a%20b", TELKUPART_PATH, TELKU_DECODE, TELKUE_OK, "/a b"},
        {"http://h/a%0ab", TELKUPART_PATH, TELKU_DECODE, TELKUE_URLDECODE, nullptr},
        {"http://h/a%0ab", TELKUPART_PATH, 0, TELKUE_OK, "/a%0ab"},
        {"http://h/?a+b%2B", TELKUPART_QUERY, TELKU_DECODE, TELKUE_OK, "a b+"},
        {"http://h/a+b", TELKUPART_PATH, TELKU_DECODE, TELKUE_OK, "/a+b"},
        {"http://u%41:p%42@h/", TELKUPART_USER, TELKU_DECODE, TELKUE_OK, "uA"},
        {"http://u%41:p%42@h/", TELKUPART_PASSWORD, TELKU_DECODE, TELKUE_OK, "pB"},
        {"http://h/#a%23b", TELKUPART_FRAGMENT, TELKU_DECODE, TELKUE_OK, "a#b"},
        {"http://h/a b?c d", TELKUPART_PATH, TELKU_ENCODE, TELKUE_OK, "/a%20b"},
        {"http://h/a b?c d", TELKUPART_QUERY, TELKU_ENCODE, TELKUE_OK, "c+d"},
        // Decoding first, encoding after: the decoded space comes back as an escape.
        {"http://h/a%20b\xe9", TELKUPART_PATH, TELKU_DECODE | TELKU_ENCODE, TELKUE_OK, "/a%20b%e9"},
        {"http://h:8080/", TELKUPART_PORT, TELKU_DECODE, TELKUE_OK, "8080"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(std::string(r.url) + " part " + std::to_string(r.part));
        Handle h;
        // Some rows hold raw spaces, which need TELKU_ALLOW_SPACE to get through the parser. The
        // other rows are parsed with the same flag.
        ASSERT_EQ(telk_url_set(h, TELKUPART_URL, r.url, TELKU_ALLOW_SPACE), TELKUE_OK);
        url_test::Got g = get(h, r.part, r.flags);
        EXPECT_EQ(g.rc, r.rc);
        // A null text marks a row whose get must fail, so there is nothing to compare beyond the
        // code.
        if (r.text) {
            EXPECT_EQ(g.text, r.text);
        }
    }
}

// These expectations hold for a build without IDN support, where a conversion that is really
// needed fails with TELKUE_LACKS_IDN and one that would change nothing succeeds.
TEST(UrlHandle, InternationalHostsWithoutIdnSupport)
{
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "c" of "cher" would become part of "\xbc".
    Handle h = parsed("http://b\xc3\xbc"
                      "cher.example/");
    EXPECT_EQ(get(h, TELKUPART_HOST).text, "b\xc3\xbc"
                                           "cher.example");
    EXPECT_EQ(get(h, TELKUPART_HOST, TELKU_PUNYCODE).rc, TELKUE_LACKS_IDN);
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_PUNYCODE).rc, TELKUE_LACKS_IDN);
    EXPECT_EQ(get(h, TELKUPART_HOST, TELKU_IDN_FROM_PUNYCODE).text, "b\xc3\xbc"
                                                                    "cher.example");
    // Asked for alone, the host is escaped with lower-case hex digits, but inside the full URL
    // with upper-case ones. Both spellings are fixed here, so sharing one escaping routine between
    // the two paths would break one of the checks.
    EXPECT_EQ(get(h, TELKUPART_HOST, TELKU_ENCODE).text, "b%c3%bccher.example");
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_ENCODE).text, "http://b%C3%BCcher.example/");

    // This name is already in its ASCII form, so TELKU_PUNYCODE has nothing to convert. The
    // opposite flag now needs a real conversion and fails.
    Handle p = parsed("http://xn--bcher-kva.example/");
    EXPECT_EQ(get(p, TELKUPART_HOST, TELKU_PUNYCODE).text, "xn--bcher-kva.example");
    EXPECT_EQ(get(p, TELKUPART_HOST, TELKU_IDN_FROM_PUNYCODE).rc, TELKUE_LACKS_IDN);
    EXPECT_EQ(get(p, TELKUPART_URL, TELKU_IDN_FROM_PUNYCODE).rc, TELKUE_LACKS_IDN);
}

// The zone is kept apart from the address and joined again with "%25" when the URL is built.
// TELKU_ENCODE must not escape that "%25" a second time.
TEST(UrlHandle, ZoneIdInTheFullUrl)
{
    Handle h = parsed("http://[fe80::1%25eth0]:8/x");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://[fe80::1%25eth0]:8/x");
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_ENCODE).text, "http://[fe80::1%25eth0]:8/x");
    ASSERT_EQ(telk_url_set(h, TELKUPART_ZONEID, nullptr, 0), TELKUE_OK);
    // An IPv6 literal is never escaped, or it would turn into a name.
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_ENCODE).text, "http://[fe80::1]:8/x");
}

// Follows the mark that says a scheme was guessed and not written. TELKU_HIDE_GUESSED_SCHEME drops
// the scheme from the URL only while that mark is set.
TEST(UrlHandle, HiddenGuessedScheme)
{
    Handle h;
    // Calls the parser directly on the raw pointer, so the guess flag acts on this very handle
    // with no duplicate in between.
    ASSERT_EQ(telk::Telk_parse_url("example.com/p", h.u, TELKU_GUESS_SCHEME), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_SCHEME).text, "http");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://example.com/p");
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_HIDE_GUESSED_SCHEME).text, "example.com/p");
    // Joining still resolves against the guessed scheme.
    ASSERT_EQ(telk_url_set(h, TELKUPART_URL, "q", TELKU_HIDE_GUESSED_SCHEME), TELKUE_OK);
    // The joined URL was parsed from a text that spelled out "http", so the scheme now counts as
    // written and the hide flag no longer removes it.
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_HIDE_GUESSED_SCHEME).text, "http://example.com/q");
    // Setting the scheme makes it written.
    Handle g;
    ASSERT_EQ(telk::Telk_parse_url("example.com/p", g.u, TELKU_GUESS_SCHEME), TELKUE_OK);
    ASSERT_EQ(telk_url_set(g, TELKUPART_SCHEME, "ftp", 0), TELKUE_OK);
    EXPECT_EQ(get(g, TELKUPART_SCHEME, TELKU_HIDE_GUESSED_SCHEME).text, "ftp");
}

// Sets one part per row on a fresh handle and reads it back plain, which shows the stored form.
// Paths gain a leading "/", valid escapes get lower-case hex digits while "%zz" stays as it is,
// and "0080" is stored as "80". Ports must be bare digits from 1 to 65535. Without
// TELKU_APPEND_QUERY, encoding a query escapes each "=" as well.
TEST(UrlHandle, SetParts)
{
    struct Row {
        TELKUPart part;
        char const* content;
        unsigned flags;
        TELKUcode rc;
        char const* stored; // the part read back without flags; null: as before
    } const rows[] = {
        {TELKUPART_PATH, "a b", TELKU_ENCODE, TELKUE_OK, "/a%20b"},
        {TELKUPART_PATH, "/x/y~z", TELKU_ENCODE, TELKUE_OK, "/x/y~z"},
        {TELKUPART_PATH, "", 0, TELKUE_OK, "/"},
        {TELKUPART_PATH, "x%2Fy%2f%AB%zz", 0, TELKUE_OK, "/x%2fy%2f%ab%zz"},
        {TELKUPART_PATH, "/a/../b", 0, TELKUE_OK, "/a/../b"},
        {TELKUPART_QUERY, "a b=c=d", TELKU_ENCODE, TELKUE_OK, "a+b%3dc%3dd"},
        {TELKUPART_QUERY, "a+b/c", TELKU_ENCODE, TELKUE_OK, "a%2bb%2fc"},
        {TELKUPART_FRAGMENT, "a b/c", TELKU_ENCODE, TELKUE_OK, "a%20b%2fc"},
        {TELKUPART_USER, "u@x:y", TELKU_ENCODE, TELKUE_OK, "u%40x%3ay"},
        {TELKUPART_USER, "u%3A", 0, TELKUE_OK, "u%3a"},
        {TELKUPART_PORT, "0", 0, TELKUE_BAD_PORT_NUMBER, nullptr},
        {TELKUPART_PORT, "00", 0, TELKUE_BAD_PORT_NUMBER, nullptr},
        {TELKUPART_PORT, "0080", 0, TELKUE_OK, "80"},
        {TELKUPART_PORT, "65535", 0, TELKUE_OK, "65535"},
        {TELKUPART_PORT, "65536", 0, TELKUE_BAD_PORT_NUMBER, nullptr},
        {TELKUPART_PORT, "8a", 0, TELKUE_BAD_PORT_NUMBER, nullptr},
        {TELKUPART_PORT, "", 0, TELKUE_BAD_PORT_NUMBER, nullptr},
        {TELKUPART_PORT, "+1", 0, TELKUE_BAD_PORT_NUMBER, nullptr},
        {TELKUPART_SCHEME, "HTTP", 0, TELKUE_OK, "HTTP"},
        {TELKUPART_SCHEME, "", 0, TELKUE_BAD_SCHEME, nullptr},
        {TELKUPART_SCHEME, "nosuch", 0, TELKUE_UNSUPPORTED_SCHEME, nullptr},
        {TELKUPART_SCHEME, "no+such-1.0", TELKU_ANY_SCHEME, TELKUE_OK, "no+such-1.0"},
        {TELKUPART_SCHEME, "1abc", TELKU_ANY_SCHEME, TELKUE_BAD_SCHEME, nullptr},
        {TELKUPART_SCHEME, "ht!p", TELKU_ANY_SCHEME, TELKUE_BAD_SCHEME, nullptr},
        {TELKUPART_SCHEME, "sssssssssssssssssssssssssssssssssssssssss", TELKU_ANY_SCHEME, TELKUE_BAD_SCHEME,
         nullptr},
        {TELKUPART_HOST, "other.example", 0, TELKUE_OK, "other.example"},
        {TELKUPART_HOST, "ex%41mple", 0, TELKUE_OK, "ex%41mple"},
        {TELKUPART_HOST, "", 0, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_HOST, "", TELKU_NO_AUTHORITY, TELKUE_OK, ""},
        {TELKUPART_HOST, "a b", 0, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_HOST, "a%2fb", 0, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_HOST, "a%0a", 0, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_HOST, "a b", TELKU_ENCODE, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_HOST, "[::g]", 0, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_HOST, "[::1]", 0, TELKUE_OK, "[::1]"},
        {TELKUPART_HOST, "[::1]x", 0, TELKUE_BAD_HOSTNAME, nullptr},
        {TELKUPART_ZONEID, "eth1", 0, TELKUE_OK, "eth1"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(std::string(r.content) + " part " + std::to_string(r.part));
        Handle h = parsed("http://h:81/p?q#f");
        // The part is read before the change because rows name no expected text when they fail: a
        // refused set must give back exactly this.
        url_test::Got before = get(h, r.part);
        EXPECT_EQ(telk_url_set(h, r.part, r.content, r.flags), r.rc);
        url_test::Got after = get(h, r.part);
        if (r.rc == TELKUE_OK) {
            EXPECT_EQ(after.text, r.stored);
        } else {
            // The code is compared as well as the text, since a missing part and an empty one both
            // read as empty text.
            EXPECT_EQ(after.rc, before.rc);
            EXPECT_EQ(after.text, before.text);
            EXPECT_EQ(get(h, TELKUPART_URL).text, "http://h:81/p?q#f");
        }
    }
}

// A host given as an IPv6 literal can carry its own zone, which replaces the old one. The address
// is also stored in its short form, so "fe80::0:2" reads back as "fe80::2".
TEST(UrlHandle, SetHostWithZone)
{
    Handle h = parsed("http://[fe80::1%25eth0]/");
    ASSERT_EQ(telk_url_set(h, TELKUPART_HOST, "[fe80::0:2%25lo]", 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_HOST).text, "[fe80::2]");
    EXPECT_EQ(get(h, TELKUPART_ZONEID).text, "lo");
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://[fe80::2%25lo]/");
    // Setting a host drops the old zone even when the new host is refused.
    EXPECT_EQ(telk_url_set(h, TELKUPART_HOST, "a b", 0), TELKUE_BAD_HOSTNAME);
    // This is an exception to the rule that a refused set changes nothing: the zone goes before
    // the new host is checked, while the old address stays.
    EXPECT_EQ(get(h, TELKUPART_ZONEID).rc, TELKUE_NO_ZONEID);
    EXPECT_EQ(get(h, TELKUPART_HOST).text, "[fe80::2]");
}

// A part stored as given is written into the rebuilt URL as given: text that would end the part there
// is refused, so the host and login a handle reports are the ones its URL names.
TEST(UrlHandle, PartsThatWouldChangeTheRebuiltUrlAreRefused)
{
    struct Case {
        TELKUPart part;
        char const* content;
        TELKUcode rc;
    } const cases[] = {
        {TELKUPART_ZONEID, "lo]@127.0.0.2:32210/echo?", TELKUE_BAD_IPV6},
        {TELKUPART_ZONEID, "", TELKUE_BAD_IPV6},
        {TELKUPART_ZONEID, "abcdefghijklmnop", TELKUE_BAD_IPV6},
        {TELKUPART_ZONEID, "a%2", TELKUE_BAD_IPV6},
        {TELKUPART_ZONEID, "e/0", TELKUE_BAD_IPV6},
        {TELKUPART_USER, "u@127.0.0.2", TELKUE_BAD_USER},
        {TELKUPART_USER, "u:pw", TELKUE_BAD_USER},
        {TELKUPART_USER, "u;o", TELKUE_BAD_USER},
        {TELKUPART_USER, "a/b", TELKUE_BAD_USER},
        {TELKUPART_PASSWORD, "p@127.0.0.2", TELKUE_BAD_PASSWORD},
        {TELKUPART_PASSWORD, "p#x", TELKUE_BAD_PASSWORD},
        {TELKUPART_PASSWORD, "p?x", TELKUE_BAD_PASSWORD},
        {TELKUPART_PASSWORD, "[p]", TELKUE_BAD_PASSWORD},
        {TELKUPART_OPTIONS, "o@127.0.0.2", TELKUE_BAD_LOGIN},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.content);
        // The base is imap with an IPv6 host, so that the login, the options and the zone all have
        // a place in the rebuilt URL and a wrongly accepted text would show up there.
        Handle h = parsed("imap://[::1]/echo");
        EXPECT_EQ(telk_url_set(h, c.part, c.content, 0), c.rc);
        EXPECT_EQ(get(h, TELKUPART_URL).text, "imap://[::1]/echo");
        // Encoded, the same text is only data.
        if (c.content[0] && std::strlen(c.content) < 6) {
            EXPECT_EQ(telk_url_set(h, c.part, c.content, TELKU_ENCODE), TELKUE_OK);
            Handle again;
            ASSERT_EQ(telk_url_set(again, TELKUPART_URL, get(h, TELKUPART_URL).text.c_str(), 0), TELKUE_OK);
            EXPECT_EQ(get(again, TELKUPART_HOST).text, "[::1]");
            EXPECT_EQ(get(again, c.part, TELKU_DECODE).text, c.content);
        }
    }
    // A file URL's path without "/" stays out of the host when the scheme changes.
    Handle f = parsed("file:etc/hosts");
    ASSERT_EQ(telk_url_set(f, TELKUPART_SCHEME, "http", 0), TELKUE_OK);
    ASSERT_EQ(telk_url_set(f, TELKUPART_HOST, "h", 0), TELKUE_OK);
    EXPECT_EQ(get(f, TELKUPART_URL).text, "http://h/etc/hosts");
    // What the parser and the setter accept in a zone is the same.
    Handle z = parsed("http://[::1]/");
    EXPECT_EQ(telk_url_set(z, TELKUPART_ZONEID, "eth0.1-a_b~%41", 0), TELKUE_OK);
    EXPECT_EQ(get(z, TELKUPART_URL).text, "http://[::1%25eth0.1-a_b~%41]/");
    Handle p;
    // The same kind of bad zone is refused on both ways in, but with different codes:
    // TELKUE_BAD_IPV6 from the URL parser and TELKUE_BAD_HOSTNAME from the host setter.
    EXPECT_EQ(telk_url_set(p, TELKUPART_URL, "http://u@[::1%25a@b]/", 0), TELKUE_BAD_IPV6);
    EXPECT_EQ(telk_url_set(p, TELKUPART_HOST, "[::1%25a/b]", 0), TELKUE_BAD_HOSTNAME);
}

// Null content clears a part. Port, query and fragment also have a separate field beside their
// text, and each must be reset with it, or the next URL would still show a part that is gone.
TEST(UrlHandle, ClearingPartsResetsTheirMarks)
{
    Handle h = parsed("imap://u:p;o@h:99/x?#");
    for (TELKUPart p : {TELKUPART_USER, TELKUPART_PASSWORD, TELKUPART_OPTIONS, TELKUPART_PORT, TELKUPART_PATH,
                        TELKUPART_QUERY, TELKUPART_FRAGMENT})
        ASSERT_EQ(telk_url_set(h, p, nullptr, 0), TELKUE_OK);
    // The fields are read directly because a stale number or mark need not show in a plain get of
    // the part.
    EXPECT_EQ(h->portnum, 0);
    EXPECT_FALSE(h->query_present);
    EXPECT_FALSE(h->fragment_present);
    // TELKU_GET_EMPTY would bring back "?#" here if either presence mark had outlived its text.
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_GET_EMPTY).text, "imap://h/");
    ASSERT_EQ(telk_url_set(h, TELKUPART_SCHEME, nullptr, 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_URL).rc, TELKUE_NO_SCHEME);
    // Clearing the URL part empties the whole handle, so the host is gone as well.
    ASSERT_EQ(telk_url_set(h, TELKUPART_URL, nullptr, 0), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_HOST).rc, TELKUE_NO_HOST);
    // Setting an empty query or fragment makes it present.
    Handle q = parsed("http://h/");
    ASSERT_EQ(telk_url_set(q, TELKUPART_QUERY, "", 0), TELKUE_OK);
    ASSERT_EQ(telk_url_set(q, TELKUPART_FRAGMENT, "", 0), TELKUE_OK);
    // The two empty parts differ in a plain get: a fragment set to empty text keeps its "#", while
    // the "?" of an empty query appears only with TELKU_GET_EMPTY.
    EXPECT_EQ(get(q, TELKUPART_URL).text, "http://h/#");
    EXPECT_EQ(get(q, TELKUPART_URL, TELKU_GET_EMPTY).text, "http://h/?#");
}

// Appending puts "&" between the old and new text unless the old query is empty or already ends in
// "&". When encoding, the first "=" is kept as the divider between name and value and later ones
// are escaped, so "k=v=w&" becomes "k=v%3dw%26". Without the append flag the query is replaced.
TEST(UrlHandle, AppendQuery)
{
    struct Row {
        char const* url;
        char const* add;
        unsigned flags;
        char const* query;
    } const rows[] = {
        {"http://h/?a=b", "x=1", TELKU_APPEND_QUERY, "a=b&x=1"},
        {"http://h/?a=b", "k=v w", TELKU_APPEND_QUERY | TELKU_ENCODE, "a=b&k=v+w"},
        {"http://h/?a=b", "k=v=w&", TELKU_APPEND_QUERY | TELKU_ENCODE, "a=b&k=v%3dw%26"},
        {"http://h/?a=b&", "x=1", TELKU_APPEND_QUERY, "a=b&x=1"},
        {"http://h/?", "x=1", TELKU_APPEND_QUERY, "x=1"},
        {"http://h/", "x=1", TELKU_APPEND_QUERY, "x=1"},
        {"http://h/?a=b", "x=1", 0, "x=1"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(std::string(r.url) + " + " + r.add);
        Handle h = parsed(r.url);
        ASSERT_EQ(telk_url_set(h, TELKUPART_QUERY, r.add, r.flags), TELKUE_OK);
        EXPECT_EQ(get(h, TELKUPART_QUERY).text, r.query);
    }
}

// One resolution case: ref is set as the URL on a handle holding base, and result is the full URL
// read back.
struct Join {
    char const* base;
    char const* ref;
    char const* result;
};

// Builds a new handle for each row, so no result leaks into the next. The flags apply to the
// reference, not to parsing the base. A failed ASSERT leaves this helper alone: the remaining rows
// are skipped, but the calling test goes on.
void check_joins(Join const* rows, size_t n, unsigned flags = 0)
{
    for (size_t i = 0; i < n; ++i) {
        Join const& r = rows[i];
        SCOPED_TRACE(std::string(r.base) + " + " + r.ref);
        Handle h = parsed(r.base);
        ASSERT_EQ(telk_url_set(h, TELKUPART_URL, r.ref, flags), TELKUE_OK);
        EXPECT_EQ(get(h, TELKUPART_URL).text, r.result);
    }
}

// A reference replaces the base from the first component it names onwards. "?x" keeps the path but
// drops the old fragment, "/c" keeps login and port, and "//o/c" drops both with the host. Spaces
// and non-ASCII bytes in a reference are escaped without any flag, unlike in a URL parsed on its
// own.
TEST(UrlHandle, RelativeReferences)
{
    Join const rows[] = {
        {"http://h/a/b?q#f", "#g", "http://h/a/b?q#g"},
        {"http://h/a/b?q#f", "?x", "http://h/a/b?x"},
        {"http://h/a/b?q#f", "c", "http://h/a/c"},
        {"http://h/a/b?q#f", "/d", "http://h/d"},
        {"http://h/a/b?q#f", "//o/p", "http://o/p"},
        {"http://h/a/b#f", "?x", "http://h/a/b?x"},
        {"http://h/a/b", "#g", "http://h/a/b#g"},
        {"http://h/a/b", "../c", "http://h/c"},
        {"http://u:p@h:81/a/b", "/c", "http://u:p@h:81/c"},
        {"http://u:p@h:81/a/b", "//o/c", "http://o/c"},
        {"http://h/a/b", "c d?e f", "http://h/a/c%20d?e+f"},
        {"http://h/a/b", "c\xe9", "http://h/a/c%e9"},
        {"http://h", "c", "http://h/c"},
        {"http://[fe80::1%25eth0]:8/a/b", "c", "http://[fe80::1%25eth0]:8/a/c"},
        {"file:///a/b/c", "../d", "file:///a/d"},
        {"file:///a/b/c", "/x", "file:///x"},
        {"http://h/a/b", "ftp://o/x", "ftp://o/x"},
    };
    check_joins(rows, std::size(rows));
    // Relative references never keep dot segments, whatever the flags say.
    Join const dots[] = {{"http://h/a/b", "./c/../d", "http://h/a/d"}};
    // "./c/../d" is first merged to "/a/./c/../d" and then reduced to "/a/d", even though
    // TELKU_KEEP_DOTS is passed.
    check_joins(dots, std::size(dots), TELKU_KEEP_DOTS);
    // A join that lands on a refused host leaves the handle as it was.
    Handle h = parsed("http://h/a");
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "//a!b/", 0), TELKUE_BAD_HOSTNAME);
    // The authority of a scheme-relative reference is not encoded, so a space in it stays a space.
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "//o p/q r", 0), TELKUE_MALFORMED_INPUT);
    // Both failed joins ran on the same handle, so this one check covers them together.
    EXPECT_EQ(get(h, TELKUPART_URL).text, "http://h/a");
}

// RFC 3986 section 5.4: the normal and abnormal examples. The full URL always shows a path, so
// "http://g" reads back as "http://g/".
TEST(UrlHandle, Rfc3986ResolutionExamples)
{
    // ";p" is plain text of the last segment and goes away with it when a relative path is merged,
    // whereas "?y" and "#s" keep "d;p".
    char const* base = "http://a/b/c/d;p?q";
    Join const rows[] = {
        {base, "g", "http://a/b/c/g"},
        {base, "./g", "http://a/b/c/g"},
        {base, "g/", "http://a/b/c/g/"},
        {base, "/g", "http://a/g"},
        {base, "//g", "http://g/"},
        {base, "?y", "http://a/b/c/d;p?y"},
        {base, "g?y", "http://a/b/c/g?y"},
        {base, "#s", "http://a/b/c/d;p?q#s"},
        {base, "g#s", "http://a/b/c/g#s"},
        {base, "g?y#s", "http://a/b/c/g?y#s"},
        {base, ";x", "http://a/b/c/;x"},
        {base, "g;x", "http://a/b/c/g;x"},
        {base, "g;x?y#s", "http://a/b/c/g;x?y#s"},
        {base, ".", "http://a/b/c/"},
        {base, "./", "http://a/b/c/"},
        {base, "..", "http://a/b/"},
        {base, "../", "http://a/b/"},
        {base, "../g", "http://a/b/g"},
        {base, "../..", "http://a/"},
        {base, "../../", "http://a/"},
        {base, "../../g", "http://a/g"},
        {base, "../../../g", "http://a/g"},
        {base, "../../../../g", "http://a/g"},
        {base, "/./g", "http://a/g"},
        {base, "/../g", "http://a/g"},
        {base, "g.", "http://a/b/c/g."},
        {base, ".g", "http://a/b/c/.g"},
        {base, "g..", "http://a/b/c/g.."},
        {base, "..g", "http://a/b/c/..g"},
        {base, "./../g", "http://a/b/g"},
        {base, "./g/.", "http://a/b/c/g/"},
        {base, "g/./h", "http://a/b/c/g/h"},
        {base, "g/../h", "http://a/b/c/h"},
        {base, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {base, "g;x=1/../y", "http://a/b/c/y"},
        {base, "g?y/./x", "http://a/b/c/g?y/./x"},
        {base, "g?y/../x", "http://a/b/c/g?y/../x"},
        {base, "g#s/./x", "http://a/b/c/g#s/./x"},
        {base, "g#s/../x", "http://a/b/c/g#s/../x"},
    };
    // Surplus ".." segments stop at the root: "../../../../g" merges to "/b/c/../../../../g", two
    // of them use up "c" and "b", the rest have nothing left to remove, and the result is "/g".
    // Dots after "?" or "#" are left alone.
    check_joins(rows, std::size(rows));
    // "g:h" and "http:g" name a scheme, so they are parsed as URLs of their own: neither has slashes.
    Handle h = parsed(base);
    // A matching scheme does not make "http:g" relative. For "g:h" the scheme is checked before
    // the slashes, so the slash error appears only once TELKU_ANY_SCHEME lets the scheme through.
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "http:g", 0), TELKUE_BAD_SLASHES);
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "g:h", 0), TELKUE_UNSUPPORTED_SCHEME);
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "g:h", TELKU_ANY_SCHEME), TELKUE_BAD_SLASHES);
    EXPECT_EQ(get(h, TELKUPART_URL).text, base);
}

TEST(UrlHandle, DuplicateCopiesEverything)
{
    Handle h = parsed("imap://u:p;o@[fe80::1%25eth0]:99/x?#", 0);
    Handle d(telk_url_dup(h));
    ASSERT_NE(d.u, nullptr);
    // Walks the part values as numbers, so it depends on TELKUPART_URL being the lowest and
    // TELKUPART_ZONEID the highest. A part added after the zone id would not be compared until
    // this bound is moved.
    for (int p = TELKUPART_URL; p <= TELKUPART_ZONEID; ++p) {
        // TELKU_GET_EMPTY matters because the query and fragment here are empty: without it both
        // sides could report them missing even if the copy had lost the marks.
        url_test::Got a = get(h, TELKUPart(p), TELKU_GET_EMPTY);
        url_test::Got b = get(d, TELKUPart(p), TELKU_GET_EMPTY);
        EXPECT_EQ(a.rc, b.rc);
        EXPECT_EQ(a.text, b.text);
    }
    // The numeric port and the marks are stored apart from the texts, so equal texts alone would
    // not prove they were copied.
    EXPECT_EQ(d->portnum, 99);
    EXPECT_TRUE(d->query_present);
    EXPECT_TRUE(d->fragment_present);
}

// parse -> get -> parse gives the same URL; parse -> get every part -> set them on a new handle ->
// get gives it again.
TEST(UrlHandle, RoundTrips)
{
    char const* urls[] = {
        "http://h/",
        "https://u:p@Host.Example:8443/a/b%20c?x=1&y=%2f#frag",
        "imap://u;AUTH=PLAIN@mail.example/INBOX",
        "ftp://[2001:db8::7]:21/pub/file.txt",
        "http://[fe80::1%25eth0]/",
        "http://127.0.0.1:1/?",
        "file:///etc/hosts?x#y",
        "nosuch+x://h/p",
        "smtp://h/a:b",
        "http://b\xc3\xbc"
        "cher/\xe9",
    };
    // The order matters for the host and zone: setting a host drops any zone, so the zone has to
    // come after it.
    TELKUPart const parts[] = {TELKUPART_SCHEME,   TELKUPART_USER,  TELKUPART_PASSWORD, TELKUPART_OPTIONS,
                               TELKUPART_HOST,     TELKUPART_PORT,  TELKUPART_PATH,     TELKUPART_QUERY,
                               TELKUPART_FRAGMENT, TELKUPART_ZONEID};
    for (char const* url : urls) {
        SCOPED_TRACE(url);
        Handle a = parsed(url, TELKU_ANY_SCHEME);
        std::string full = get(a, TELKUPART_URL).text;
        Handle b = parsed(full.c_str(), TELKU_ANY_SCHEME);
        EXPECT_EQ(get(b, TELKUPART_URL).text, full);

        Handle c;
        for (TELKUPart p : parts) {
            // Parts are read and set without decoding or encoding, so the stored form travels
            // unchanged. Missing parts are skipped, as c starts out empty.
            url_test::Got g = get(a, p);
            if (g.rc == TELKUE_OK) {
                EXPECT_EQ(telk_url_set(c, p, g.text.c_str(), TELKU_ANY_SCHEME), TELKUE_OK) << "part " << p;
            }
        }
        EXPECT_EQ(get(c, TELKUPART_URL).text, full);
    }
}

// Every entry point that allocates: each allocation failure gives TELKUE_OUT_OF_MEMORY (or null),
// leaks nothing and leaves the handle as it was.
TEST(UrlHandle, AllocationFailures)
{
    // One call to telk_url_set to be run under failing allocations. A null base means the handle
    // starts empty, so the content is parsed as a whole URL instead of being joined.
    struct SetCase {
        char const* base;
        TELKUPart part;
        char const* content;
        unsigned flags;
    } const sets[] = {
        {nullptr, TELKUPART_URL, "imap://u:p;o@[fe80::1%25eth0]:99/a/../b?q#f", 0},
        {nullptr, TELKUPART_URL, "h.example/a b", TELKU_GUESS_SCHEME | TELKU_ALLOW_SPACE | TELKU_ENCODE},
        {nullptr, TELKUPART_URL, "http://ex%41mple/", 0},
        {"http://h/a/b?q#f", TELKUPART_URL, "../c d?e#g", 0},
        {"http://h/a/b?q#f", TELKUPART_URL, "//o/p", 0},
        {"http://h/a/b?q#f", TELKUPART_SCHEME, "https", 0},
        {"http://h/a/b?q#f", TELKUPART_PORT, "8080", 0},
        {"http://h/a/b?q#f", TELKUPART_HOST, "[::1%25lo]", 0},
        {"http://h/a/b?q#f", TELKUPART_HOST, "ex%41mple", 0},
        {"http://h/a/b?q#f", TELKUPART_PATH, "x y", TELKU_ENCODE},
        {"http://h/a/b?q#f", TELKUPART_QUERY, "k=v w", TELKU_APPEND_QUERY | TELKU_ENCODE},
        {"http://h/a/b?q#f", TELKUPART_FRAGMENT, "%2F", 0},
    };
    for (SetCase const& c : sets) {
        SCOPED_TRACE(c.content);
        Handle h;
        if (c.base) {
            ASSERT_EQ(telk_url_set(h, TELKUPART_URL, c.base, 0), TELKUE_OK);
        }
        // The bases are written the way a full get returns them, so they serve directly as the
        // expected text. For an empty handle the get fails and the helper returns empty text,
        // which matches "".
        std::string before = c.base ? c.base : "";
        // The callback returns false when an allocation failure stopped the work and true once it
        // ran through.
        telk_test::sweep_allocation_failures([&] {
            // Each attempt changes its own duplicate, so h stays a clean starting point. The
            // duplicate allocates too and may be the call that fails, in which case there is no
            // handle to test.
            Handle work(telk_url_dup(h));
            if (!work.u)
                return false;
            TELKUcode rc = telk_url_set(work, c.part, c.content, c.flags);
            if (rc != TELKUE_OK) {
                EXPECT_EQ(rc, TELKUE_OUT_OF_MEMORY);
                EXPECT_EQ(get(work, TELKUPART_URL).text, before);
                return false;
            }
            return true;
        });
    }

    // The URL mixes escapes, "+", options, a port and a non-ASCII host, so that the decoding and
    // encoding gets have text to rewrite.
    Handle h = parsed("imap://u%41:p;o@b\xc3\xbc"
                      "cher:99/a%20b?q+r#f");
    for (int p = TELKUPART_URL; p <= TELKUPART_ZONEID; ++p) {
        for (unsigned flags :
             {0u, unsigned(TELKU_DECODE), unsigned(TELKU_ENCODE), unsigned(TELKU_DEFAULT_PORT)}) {
            SCOPED_TRACE("part " + std::to_string(p) + " flags " + std::to_string(flags));
            // Taken before the sweep, with no failure forced, because some combinations end in an
            // error of their own, such as the zone id this URL lacks.
            TELKUcode expected = get(h, TELKUPart(p), flags).rc;
            telk_test::sweep_allocation_failures([&] {
                // Starts as a non-null dummy so that the null check after a failure proves the
                // call itself reset the pointer.
                char* out = reinterpret_cast<char*>(1);
                TELKUcode rc = telk_url_get(h, TELKUPart(p), &out, flags);
                if (rc == TELKUE_OUT_OF_MEMORY) {
                    EXPECT_EQ(out, nullptr);
                    return false;
                }
                // Anything but out-of-memory must be the normal outcome of this get, including its
                // normal error, so a failed allocation cannot pass as a missing part.
                EXPECT_EQ(rc, expected);
                telk_free(out);
                return true;
            });
        }
    }
    // On failure the caller gets only null, so whatever was already copied has to be released
    // inside telk_url_dup. The cleanup call here then runs on null.
    telk_test::sweep_allocation_failures([&] {
        TELKU* d = telk_url_dup(h);
        telk_url_cleanup(d);
        return d != nullptr;
    });
    telk_test::sweep_allocation_failures([&] {
        TELKU* d = telk_url();
        telk_url_cleanup(d);
        return d != nullptr;
    });
}

} // namespace

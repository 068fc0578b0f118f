// Parsing and normalising URLs: each input with a flag set gives a result code and, on success, the
// value of every part and the rebuilt URL; a failure leaves the handle as it was.
#include "unit/url/url_support.h"
#include "url/url.h"
#include "util/dynbuf.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using url_test::get;
using url_test::Handle;
using url_test::missing_code;

namespace {

// check walks this array and Case::parts with one index, so a change of order or length here has
// to be made in both, and in the rows of the tables below.
constexpr TELKUPart kParts[] = {
    TELKUPART_SCHEME, TELKUPART_USER,     TELKUPART_PASSWORD, TELKUPART_OPTIONS,
    TELKUPART_HOST,   TELKUPART_ZONEID,   TELKUPART_PORT,     TELKUPART_PATH,
    TELKUPART_QUERY,  TELKUPART_FRAGMENT, TELKUPART_URL,
};

// One row of a table. Rows that expect a failure leave parts as {}, which makes them all null;
// check returns before it reads them.
struct Case {
    char const* url;
    unsigned flags;
    TELKUcode rc;
    // Expected value of each part read without flags, in kParts order; null means the part is absent.
    char const* parts[11];
};

// Kept to one letter so that the rows stay readable as columns. It means that the part is absent,
// which is not the same as "", a part that is present and empty.
char const* const N = nullptr;

// Parses into a handle already holding another URL and checks every part, or that nothing changed.
void check(Case const& c)
{
    SCOPED_TRACE(std::string("url: ") + c.url + " flags: " + std::to_string(c.flags));
    Handle h;
    // The earlier URL has a port, query and fragment, so a parse that failed to clear them would
    // show up in rows where those parts are null.
    ASSERT_EQ(telk_url_set(h, TELKUPART_URL, "http://prev.example:81/old?q#f", 0), TELKUE_OK);
    // A mismatch leaves only this function, so the loop in the calling test goes on with the next
    // row.
    ASSERT_EQ(telk::Telk_parse_url(c.url, h.u, c.flags), c.rc);
    if (c.rc != TELKUE_OK) {
        // The rebuilt URL combines the held parts, so this one comparison shows whether a failed
        // parse has replaced some of them.
        EXPECT_EQ(get(h, TELKUPART_URL).text, "http://prev.example:81/old?q#f");
        return;
    }
    for (size_t i = 0; i < std::size(kParts); ++i) {
        SCOPED_TRACE("part " + std::to_string(kParts[i]));
        url_test::Got g = get(h, kParts[i]);
        if (c.parts[i]) {
            EXPECT_EQ(g.rc, TELKUE_OK);
            EXPECT_EQ(g.text, c.parts[i]);
        } else {
            // An absent part is reported by a code of its own, such as TELKUE_NO_USER for the
            // user. Reading without flags also means that a port not written in the URL counts as
            // absent and is not filled in from the scheme.
            EXPECT_EQ(g.rc, missing_code(kParts[i]));
        }
    }
}

// After the scheme's colon one to three slashes are accepted and rebuilt as two; none or four give
// TELKUE_BAD_SLASHES. The scheme is lowered while the host keeps its case, and a missing path
// becomes "/".
TEST(UrlParse, SchemesSlashesAndAuthority)
{
    // The fragment starts at the first "#" and the query at the first "?" before it:
    // "/p?a=b?c#f#g" gives query "a=b?c" and fragment "f#g", while in "#f?x" the "?" belongs to
    // the fragment. A mark with nothing after it leaves the part absent. The default scheme is
    // https, and an unknown scheme needs TELKU_ANY_SCHEME.
    Case const cases[] = {
        //  scheme user password options host zone port path query fragment URL
        {"HTTP://Host.Name/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "Host.Name", N, N, "/", N, N, "http://Host.Name/"}},
        {"http://h", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, N, "http://h/"}},
        {"http:/h", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, N, "http://h/"}},
        {"http:///h/x", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/x", N, N, "http://h/x"}},
        {"http:h/", 0, TELKUE_BAD_SLASHES, {}},
        {"http:////h/", 0, TELKUE_BAD_SLASHES, {}},
        {"nosuch://h/", 0, TELKUE_UNSUPPORTED_SCHEME, {}},
        {"nosuch://h/",
         TELKU_ANY_SCHEME,
         TELKUE_OK,
         {"nosuch", N, N, N, "h", N, N, "/", N, N, "nosuch://h/"}},
        {"h/x", 0, TELKUE_BAD_SCHEME, {}},
        {"h/x", TELKU_DEFAULT_SCHEME, TELKUE_OK, {"https", N, N, N, "h", N, N, "/x", N, N, "https://h/x"}},
        {"http://", 0, TELKUE_NO_HOST, {}},
        {"http://", TELKU_NO_AUTHORITY, TELKUE_OK, {"http", N, N, N, "", N, N, "/", N, N, "http:///"}},
        {"http://u@/", 0, TELKUE_NO_HOST, {}},
        {"http://:80/", 0, TELKUE_NO_HOST, {}},
        // Query and fragment marks.
        {"http://h?", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, N, "http://h/"}},
        {"http://h#", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, N, "http://h/"}},
        {"http://h/p?a=b?c#f#g",
         0,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/p", "a=b?c", "f#g", "http://h/p?a=b?c#f#g"}},
        {"http://h#f?x", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, "f?x", "http://h/#f?x"}},
    };
    for (Case const& c : cases)
        check(c);
}

// Login options are split off for imap but not for http, where ";AUTH=X" stays in the password.
// Options may come before or after the password in the input; the rebuilt URL puts them after it.
TEST(UrlParse, LoginAndOptions)
{
    Case const cases[] = {
        {"imap://u:p;AUTH=X@h/",
         0,
         TELKUE_OK,
         {"imap", "u", "p", "AUTH=X", "h", N, N, "/", N, N, "imap://u:p;AUTH=X@h/"}},
        {"imap://u;AUTH=X:p@h/",
         0,
         TELKUE_OK,
         {"imap", "u", "p", "AUTH=X", "h", N, N, "/", N, N, "imap://u:p;AUTH=X@h/"}},
        {"http://u:p;AUTH=X@h/",
         0,
         TELKUE_OK,
         {"http", "u", "p;AUTH=X", N, "h", N, N, "/", N, N, "http://u:p;AUTH=X@h/"}},
        {"http://u@h/", 0, TELKUE_OK, {"http", "u", N, N, "h", N, N, "/", N, N, "http://u@h/"}},
        {"http://:@h/", 0, TELKUE_OK, {"http", "", "", N, "h", N, N, "/", N, N, "http://:@h/"}},
        {"http://u%40x:p%3a@h/",
         0,
         TELKUE_OK,
         {"http", "u%40x", "p%3a", N, "h", N, N, "/", N, N, "http://u%40x:p%3a@h/"}},
        // The login ends at the first "@"; what follows must be a host.
        {"http://a@b@h/", 0, TELKUE_BAD_HOSTNAME, {}},
        {"http://u@h/", TELKU_REFUSE_CREDENTIALS, TELKUE_USER_NOT_ALLOWED, {}},
        {"http://h/a@b",
         TELKU_REFUSE_CREDENTIALS,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/a@b", N, N, "http://h/a@b"}},
    };
    for (Case const& c : cases)
        check(c);
}

TEST(UrlParse, RefusedCredentialsClearTheHeldLogin)
{
    // Here a failed set does change the handle: it drops the held user, password and options. The
    // refusal row in the test above does not show this, because the URL that check loads first has
    // no login.
    Handle h;
    ASSERT_EQ(telk_url_set(h, TELKUPART_URL, "imap://a:b;c@h/", 0), TELKUE_OK);
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, "imap://x@o/", TELKU_REFUSE_CREDENTIALS),
              TELKUE_USER_NOT_ALLOWED);
    EXPECT_EQ(get(h, TELKUPART_USER).rc, TELKUE_NO_USER);
    EXPECT_EQ(get(h, TELKUPART_PASSWORD).rc, TELKUE_NO_PASSWORD);
    EXPECT_EQ(get(h, TELKUPART_OPTIONS).rc, TELKUE_NO_OPTIONS);
    // The host is still h and not o, so apart from the cleared login nothing of the refused URL
    // was taken over.
    EXPECT_EQ(get(h, TELKUPART_URL).text, "imap://h/");
}

// Leading zeros are dropped, so "0080" reads back as "80", and 65535 is the highest port accepted.
// The value of twenty nines is larger than 64 bits can hold; it must be refused and not wrap round
// to some valid port.
TEST(UrlParse, Ports)
{
    Case const cases[] = {
        {"http://h:0080/", 0, TELKUE_OK, {"http", N, N, N, "h", N, "80", "/", N, N, "http://h:80/"}},
        {"http://h:65535/", 0, TELKUE_OK, {"http", N, N, N, "h", N, "65535", "/", N, N, "http://h:65535/"}},
        // Port 0 is refused: it must not quietly mean the scheme's default.
        {"http://h:0/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:000/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:65536/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:99999999999999999999/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:8a/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:-1/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:1:2/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://h:/", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, N, "http://h/"}},
        {"h:", TELKU_GUESS_SCHEME, TELKUE_BAD_PORT_NUMBER, {}},
        {"h:", TELKU_DEFAULT_SCHEME, TELKUE_BAD_PORT_NUMBER, {}},
        // With a slash after the colon, "h" is a scheme.
        {"h:/x", TELKU_DEFAULT_SCHEME, TELKUE_UNSUPPORTED_SCHEME, {}},
    };
    for (Case const& c : cases)
        check(c);
    // check keeps its handle to itself, so a separate one is needed to see that the numeric port
    // is stored along with the text.
    Handle h;
    ASSERT_EQ(telk_url_set(h, TELKUPART_URL, "http://h:0080/", 0), TELKUE_OK);
    EXPECT_EQ(h->portnum, 80);
}

// A host made of one to four numbers is rewritten as a dotted address. Each may be decimal, octal
// with a leading 0 or hexadecimal with 0x, and the last one fills all the bytes that remain: in
// "1.2.65535" the 65535 is 0xffff and covers two bytes, giving 1.2.255.255.
TEST(UrlParse, Ipv4NumberForms)
{
    Case const cases[] = {
        {"http://0x7f.1/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "127.0.0.1", N, N, "/", N, N, "http://127.0.0.1/"}},
        {"http://127.1/", 0, TELKUE_OK, {"http", N, N, N, "127.0.0.1", N, N, "/", N, N, "http://127.0.0.1/"}},
        {"http://2130706433/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "127.0.0.1", N, N, "/", N, N, "http://127.0.0.1/"}},
        {"http://017700000001/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "127.0.0.1", N, N, "/", N, N, "http://127.0.0.1/"}},
        {"http://0300.0250.0.1:8/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "192.168.0.1", N, "8", "/", N, N, "http://192.168.0.1:8/"}},
        {"http://4294967295/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "255.255.255.255", N, N, "/", N, N, "http://255.255.255.255/"}},
        {"http://1.16777215/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "1.255.255.255", N, N, "/", N, N, "http://1.255.255.255/"}},
        {"http://1.2.65535/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "1.2.255.255", N, N, "/", N, N, "http://1.2.255.255/"}},
        {"http://0/", 0, TELKUE_OK, {"http", N, N, N, "0.0.0.0", N, N, "/", N, N, "http://0.0.0.0/"}},
        // Not an address: the host stays as written.
        {"http://1.2.3.4.5/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "1.2.3.4.5", N, N, "/", N, N, "http://1.2.3.4.5/"}},
        {"http://256.1.1.1/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "256.1.1.1", N, N, "/", N, N, "http://256.1.1.1/"}},
        {"http://08/", 0, TELKUE_OK, {"http", N, N, N, "08", N, N, "/", N, N, "http://08/"}},
        {"http://4294967296/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "4294967296", N, N, "/", N, N, "http://4294967296/"}},
        {"http://1.16777216/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "1.16777216", N, N, "/", N, N, "http://1.16777216/"}},
        {"http://1.2.3.4./",
         0,
         TELKUE_OK,
         {"http", N, N, N, "1.2.3.4.", N, N, "/", N, N, "http://1.2.3.4./"}},
        {"http://0X7f.1/", 0, TELKUE_OK, {"http", N, N, N, "0X7f.1", N, N, "/", N, N, "http://0X7f.1/"}},
        {"http://0x/", 0, TELKUE_OK, {"http", N, N, N, "0x", N, N, "/", N, N, "http://0x/"}},
        {"http://1..2/", 0, TELKUE_OK, {"http", N, N, N, "1..2", N, N, "/", N, N, "http://1..2/"}},
    };
    for (Case const& c : cases)
        check(c);
}

// The address is rewritten in its shortest lower-case form. The zone is stored apart from the
// host, without the percent sign, and the rebuilt URL writes it after "%25" whichever way it was
// given.
TEST(UrlParse, Ipv6AndZoneIds)
{
    // "%25" before a zone stands for a percent sign, but with nothing behind it the "25" is itself
    // the zone and is rebuilt as "%2525". A zone of 15 characters is accepted and one of 16
    // refused. What follows the closing bracket can only be a port, so "[::1]x" is reported as a
    // bad port and not as a bad address.
    Case const cases[] = {
        {"http://[0:0::1]:8080/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[::1]", N, "8080", "/", N, N, "http://[::1]:8080/"}},
        {"http://[FE80:0:0:0:0:0:0:1]/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[fe80::1]", N, N, "/", N, N, "http://[fe80::1]/"}},
        {"http://[fe80::1%25eth0]/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[fe80::1]", "eth0", N, "/", N, N, "http://[fe80::1%25eth0]/"}},
        {"http://[fe80::1%eth0]:99/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[fe80::1]", "eth0", "99", "/", N, N, "http://[fe80::1%25eth0]:99/"}},
        {"http://[fe80::1%25]/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[fe80::1]", "25", N, "/", N, N, "http://[fe80::1%2525]/"}},
        {"http://[fe80::1%25abcdefghijklmno]/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[fe80::1]", "abcdefghijklmno", N, "/", N, N,
          "http://[fe80::1%25abcdefghijklmno]/"}},
        {"http://[::ffff:1.2.3.4]/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "[::ffff:1.2.3.4]", N, N, "/", N, N, "http://[::ffff:1.2.3.4]/"}},
        {"http://[::1]:/", 0, TELKUE_OK, {"http", N, N, N, "[::1]", N, N, "/", N, N, "http://[::1]/"}},
        {"http://[fe80::1%25abcdefghijklmnop]/", 0, TELKUE_BAD_IPV6, {}},
        {"http://[::1]x/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://[::1/", 0, TELKUE_BAD_IPV6, {}},
        {"http://[::g]/", 0, TELKUE_BAD_IPV6, {}},
        {"http://[1]/", 0, TELKUE_BAD_IPV6, {}},
        {"http://[::1%]/", 0, TELKUE_BAD_IPV6, {}},
        {"http://[::1%25]x/", 0, TELKUE_BAD_PORT_NUMBER, {}},
        {"http://[1:2:3:4:5:6:7:8:9]/", 0, TELKUE_BAD_IPV6, {}},
    };
    for (Case const& c : cases)
        check(c);
}

// Escapes in the host are decoded before its characters are checked. "%41" therefore becomes "A",
// while "%2f", "%0a" and "%7f" are refused for the slash and the control bytes they stand for.
TEST(UrlParse, HostNamesAndInternationalNames)
{
    // TELKU_ALLOW_SPACE does not reach the host: "a b" gets past the check of the whole input and
    // then fails as a host name. The UTF-8 literals are split after \xbc because a hex escape
    // takes in all hex digits that follow, and the "c" of "cher" is one.
    Case const cases[] = {
        {"http://ex%41mple/", 0, TELKUE_OK, {"http", N, N, N, "exAmple", N, N, "/", N, N, "http://exAmple/"}},
        {"http://h%2fx/", 0, TELKUE_BAD_HOSTNAME, {}},
        {"http://h%0a/", 0, TELKUE_BAD_HOSTNAME, {}},
        {"http://h!/", 0, TELKUE_BAD_HOSTNAME, {}},
        {"http://h=1/", 0, TELKUE_BAD_HOSTNAME, {}},
        {"http://h%7f/", 0, TELKUE_BAD_HOSTNAME, {}},
        {"http://a b/", TELKU_ALLOW_SPACE, TELKUE_BAD_HOSTNAME, {}},
        // No IDN conversion in this build: the UTF-8 bytes are the host.
        {"http://b\xc3\xbc"
         "cher.example/",
         0,
         TELKUE_OK,
         {"http", N, N, N,
          "b\xc3\xbc"
          "cher.example",
          N, N, "/", N, N,
          "http://b\xc3\xbc"
          "cher.example/"}},
        {"http://xn--bcher-kva.example/",
         0,
         TELKUE_OK,
         {"http", N, N, N, "xn--bcher-kva.example", N, N, "/", N, N, "http://xn--bcher-kva.example/"}},
    };
    for (Case const& c : cases)
        check(c);
}

// Control bytes and 0x7f are refused with or without TELKU_ALLOW_SPACE, which lifts the ban for
// the space alone. Bytes from 0x80 up are accepted and stay raw unless TELKU_ENCODE is given.
TEST(UrlParse, ControlBytesAndSpaces)
{
    // With TELKU_ENCODE a space turns into "%20" in the path and the fragment but into "+" in the
    // query, so "/a b?c d#e f" becomes "/a%20b?c+d#e%20f". High bytes are written with lower-case
    // hex digits.
    Case const cases[] = {
        {"http://h/\x01", 0, TELKUE_MALFORMED_INPUT, {}},
        {"http://h/\t", 0, TELKUE_MALFORMED_INPUT, {}},
        {"http://h/\x7f", 0, TELKUE_MALFORMED_INPUT, {}},
        {"http://h/a b", 0, TELKUE_MALFORMED_INPUT, {}},
        {"http://h/\x1f", TELKU_ALLOW_SPACE, TELKUE_MALFORMED_INPUT, {}},
        {"http://h/a b?c d",
         TELKU_ALLOW_SPACE,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/a b", "c d", N, "http://h/a b?c d"}},
        {"http://h/a b?c d#e f",
         TELKU_ALLOW_SPACE | TELKU_ENCODE,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/a%20b", "c+d", "e%20f", "http://h/a%20b?c+d#e%20f"}},
        {"http://h/\xe9?\xff",
         TELKU_ENCODE,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/%e9", "%ff", N, "http://h/%e9?%ff"}},
        {"http://h/\xe9", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/\xe9", N, N, "http://h/\xe9"}},
    };
    for (Case const& c : cases)
        check(c);
}

// A "." segment is dropped, and a ".." takes the segment before it along: in "/a/b/../c/./d" the
// ".." removes b and the "." vanishes, leaving "/a/c/d". At the root there is nothing more to
// remove, so "/../../x" is "/x".
TEST(UrlParse, DotSegments)
{
    // "%2e" counts as a dot in either case, alone or mixed with a plain one. Names that merely
    // contain dots, such as ".x" and "..y", are left alone, and so are the query and the fragment.
    // A final "." keeps the slash before it, so "/a/." becomes "/a/".
    Case const cases[] = {
        {"http://h/a/b/../c/./d",
         0,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/a/c/d", N, N, "http://h/a/c/d"}},
        {"http://h/a/..", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/", N, N, "http://h/"}},
        {"http://h/%2e%2E/x", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/x", N, N, "http://h/x"}},
        {"http://h/a/%2e/b/.%2e/c", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/a/c", N, N, "http://h/a/c"}},
        {"http://h/../../x", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/x", N, N, "http://h/x"}},
        {"http://h/a/.", 0, TELKUE_OK, {"http", N, N, N, "h", N, N, "/a/", N, N, "http://h/a/"}},
        {"http://h/.x/..y/x.",
         0,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/.x/..y/x.", N, N, "http://h/.x/..y/x."}},
        {"http://h/a/../b?x/../y#z/../w",
         0,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/b", "x/../y", "z/../w", "http://h/b?x/../y#z/../w"}},
        {"http://h/a/b/../c/./d",
         TELKU_KEEP_DOTS,
         TELKUE_OK,
         {"http", N, N, N, "h", N, N, "/a/b/../c/./d", N, N, "http://h/a/b/../c/./d"}},
    };
    for (Case const& c : cases)
        check(c);
}

TEST(UrlParse, FileUrls)
{
    // A path that begins with a letter and ":" or "|" is a drive letter and is refused, also when
    // a query or fragment follows at once. The test is made after dot segments are removed:
    // "/x/../c:/y" becomes "/c:/y" and fails, while with TELKU_KEEP_DOTS it still begins with "/x"
    // and passes.
    Case const cases[] = {
        {"file:///etc/x", 0, TELKUE_OK, {"file", N, N, N, N, N, N, "/etc/x", N, N, "file:///etc/x"}},
        {"file://LOCALHOST/etc/x", 0, TELKUE_OK, {"file", N, N, N, N, N, N, "/etc/x", N, N, "file:///etc/x"}},
        {"file://127.0.0.1/etc/x", 0, TELKUE_OK, {"file", N, N, N, N, N, N, "/etc/x", N, N, "file:///etc/x"}},
        {"FILE:/etc/x?q#f",
         0,
         TELKUE_OK,
         {"file", N, N, N, N, N, N, "/etc/x", "q", "f", "file:///etc/x?q#f"}},
        {"file:///a/../b/./c", 0, TELKUE_OK, {"file", N, N, N, N, N, N, "/b/c", N, N, "file:///b/c"}},
        {"file:.x", 0, TELKUE_OK, {"file", N, N, N, N, N, N, ".x", N, N, "file://.x"}},
        {"file://other/x", 0, TELKUE_BAD_FILE_URL, {}},
        {"file://localhost", 0, TELKUE_BAD_FILE_URL, {}},
        {"file:///c:/x", 0, TELKUE_BAD_FILE_URL, {}},
        {"file://c:/x", 0, TELKUE_BAD_FILE_URL, {}},
        {"file:c|", 0, TELKUE_BAD_FILE_URL, {}},
        {"file:/o:?x", 0, TELKUE_BAD_FILE_URL, {}},
        {"file:///o:#x", 0, TELKUE_BAD_FILE_URL, {}},
        {"file:///x/../c:/y", 0, TELKUE_BAD_FILE_URL, {}},
        {"file:///x/../c:/y",
         TELKU_KEEP_DOTS,
         TELKUE_OK,
         {"file", N, N, N, N, N, N, "/x/../c:/y", N, N, "file:///x/../c:/y"}},
        {"file:", 0, TELKUE_BAD_FILE_URL, {}},
    };
    for (Case const& c : cases)
        check(c);
}

// Guessing looks at how the host name begins, ignoring case, and falls back to http. If the
// default flag is given as well it wins, so "ftp.h" becomes https and not ftp.
TEST(UrlParse, GuessedAndDefaultSchemes)
{
    // In "localhost:8080" the text before the colon could be a scheme by its letters, but no slash
    // follows the colon, so it is read as a host and a port.
    Case const cases[] = {
        {"ftp.h:21/x",
         TELKU_GUESS_SCHEME,
         TELKUE_OK,
         {"ftp", N, N, N, "ftp.h", N, "21", "/x", N, N, "ftp://ftp.h:21/x"}},
        {"IMAP.h",
         TELKU_GUESS_SCHEME,
         TELKUE_OK,
         {"imap", N, N, N, "IMAP.h", N, N, "/", N, N, "imap://IMAP.h/"}},
        {"ldap.h",
         TELKU_GUESS_SCHEME,
         TELKUE_OK,
         {"ldap", N, N, N, "ldap.h", N, N, "/", N, N, "ldap://ldap.h/"}},
        {"example.com/p",
         TELKU_GUESS_SCHEME,
         TELKUE_OK,
         {"http", N, N, N, "example.com", N, N, "/p", N, N, "http://example.com/p"}},
        {"localhost:8080",
         TELKU_GUESS_SCHEME,
         TELKUE_OK,
         {"http", N, N, N, "localhost", N, "8080", "/", N, N, "http://localhost:8080/"}},
        {"ftp.h",
         TELKU_GUESS_SCHEME | TELKU_DEFAULT_SCHEME,
         TELKUE_OK,
         {"https", N, N, N, "ftp.h", N, N, "/", N, N, "https://ftp.h/"}},
    };
    for (Case const& c : cases)
        check(c);

    Handle h;
    ASSERT_EQ(telk::Telk_parse_url("ftp.h/x", h.u, TELKU_GUESS_SCHEME), TELKUE_OK);
    EXPECT_TRUE(h->guessed_scheme);
    // A guessed scheme can be hidden on request: the scheme part then reads as absent and the URL
    // comes back without it, as it was typed.
    EXPECT_EQ(get(h, TELKUPART_SCHEME, TELKU_HIDE_GUESSED_SCHEME).rc, TELKUE_NO_SCHEME);
    EXPECT_EQ(get(h, TELKUPART_URL, TELKU_HIDE_GUESSED_SCHEME).text, "ftp.h/x");
    // The copy has to carry the flag too, or hiding the guessed scheme would stop working on a
    // duplicate.
    Handle d(telk_url_dup(h));
    ASSERT_NE(d.u, nullptr);
    EXPECT_TRUE(d->guessed_scheme);
    // Parsing into the same handle again must reset the flag, because the scheme now comes from
    // the default and is not a guess.
    ASSERT_EQ(telk::Telk_parse_url("ftp.h/x", h.u, TELKU_GUESS_SCHEME | TELKU_DEFAULT_SCHEME), TELKUE_OK);
    EXPECT_FALSE(h->guessed_scheme);
}

TEST(UrlParse, SchemeLength)
{
    // 40 characters is the longest scheme accepted. TELKU_ANY_SCHEME is needed so that the length
    // decides the result and not the unknown name.
    std::string forty(40, 's');
    Handle h;
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, (forty + "://h/").c_str(), TELKU_ANY_SCHEME), TELKUE_OK);
    EXPECT_EQ(get(h, TELKUPART_SCHEME).text, forty);
    // With 41 characters the text has no scheme at all.
    EXPECT_EQ(telk::Telk_parse_url((forty + "s://h/").c_str(), h.u, TELKU_ANY_SCHEME), TELKUE_BAD_SCHEME);

    // Room for the longest scheme of 40 characters and its NUL.
    char out[41];
    // The length returned does not count the colon, and the copy in out is lowered: "HtTp+x-y.z"
    // has 10 characters and comes out as "http+x-y.z".
    EXPECT_EQ(telk::Telk_scheme_length_of("HtTp+x-y.z://", out, false), 10u);
    EXPECT_STREQ(out, "http+x-y.z");
    // With true as the last argument the colon must be followed by a slash, so a host with a port
    // is not taken for a scheme, and out is set to an empty string. With false the same text gives
    // the 9 letters of "localhost".
    EXPECT_EQ(telk::Telk_scheme_length_of("localhost:8080", out, true), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(telk::Telk_scheme_length_of("localhost:8080", out, false), 9u);
    // The output buffer is optional, and a scheme cannot begin with a digit.
    EXPECT_EQ(telk::Telk_scheme_length_of("1http://", nullptr, false), 0u);
}

TEST(UrlParse, OverLongInput)
{
    std::string prefix = "http://h/";
    // Brings the whole URL to exactly 8,000,000 bytes, the longest input that is accepted.
    std::string url = prefix + std::string(8000000 - prefix.size(), 'a');
    Handle h;
    ASSERT_EQ(telk_url_set(h, TELKUPART_URL, url.c_str(), 0), TELKUE_OK);
    // The prefix has 9 bytes and its last one is the slash that opens the path, so the path has
    // 8000000 - 9 + 1 = 7999992 bytes.
    EXPECT_EQ(get(h, TELKUPART_PATH).text.size(), 8000000 - prefix.size() + 1);
    url += 'a';
    // A single byte more is refused because of the input's length, whatever the parts would have
    // been.
    EXPECT_EQ(telk_url_set(h, TELKUPART_URL, url.c_str(), 0), TELKUE_MALFORMED_INPUT);
    // A host and port of 8,000,000 bytes does not fit the 8,000,000-byte buffer with its NUL.
    std::string bare(8000000, 'h');
    // The input is still within the length limit, so it gets as far as copying the host and fails
    // there, with a different code from the one above.
    EXPECT_EQ(telk::Telk_parse_url(bare.c_str(), h.u, TELKU_DEFAULT_SCHEME), TELKUE_TOO_LARGE);
}

TEST(UrlParse, SplitLogin)
{
    // The password starts at the first ":" and the options at the first ";", in either order:
    // "u:a:b;c;d" gives the password "a:b" and the options "c;d". A null output means the mark was
    // missing, an empty one that nothing followed it, as in ":;".
    struct Row {
        char const* login;
        bool want_options;
        char const* user;
        char const* password;
        char const* options;
    } const rows[] = {
        {"u", true, "u", N, N},
        {"", true, "", N, N},
        {"u:p", true, "u", "p", N},
        {"u;o", true, "u", N, "o"},
        {"u:p;o", true, "u", "p", "o"},
        {"u;o:p", true, "u", "p", "o"},
        {"u:p;o", false, "u", "p;o", N},
        {":;", true, "", "", ""},
        {"u:a:b;c;d", true, "u", "a:b", "c;d"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.login);
        // Created anew for each row, so that a part the row lacks cannot be filled by the row
        // before.
        telk::OwnedString user, password, options;
        // A null options pointer turns the splitting at ";" off, and in "u:p;o" the password is
        // then "p;o".
        ASSERT_EQ(telk::Telk_split_login(r.login, std::strlen(r.login), &user, &password,
                                         r.want_options ? &options : nullptr),
                  TELKE_OK);
        // EXPECT_STREQ takes two null pointers as equal and a null and an empty string as
        // different, so the rows can tell an absent part from an empty one.
        EXPECT_STREQ(user.get(), r.user);
        EXPECT_STREQ(password.get(), r.password);
        EXPECT_STREQ(options.get(), r.options);
    }
}

TEST(UrlParse, PercentEncodeUrl)
{
    // relative says that the text has no host in front, so encoding starts at its first byte.
    // Without it the text is copied unchanged up to the slash that ends the host, as in "o p/q r",
    // where only the second space is encoded. query says that the text already lies in a query, so
    // a space becomes "+" without a "?" before it.
    struct Row {
        char const* text;
        bool relative, query;
        char const* encoded;
    } const rows[] = {
        {"a b?c d", true, false, "a%20b?c+d"},
        {"a b", true, true, "a+b"},
        {"\x01\x7f\x80\xff~", true, false, "%01%7f%80%ff~"},
        {"http://h\xe9 st/a b", false, false, "http://h\xe9 st/a%20b"},
        {"o p/q r", false, false, "o p/q%20r"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.text);
        telk::DynBuf out(100);
        ASSERT_EQ(telk::Telk_percent_encode_url(out, r.text, std::strlen(r.text), r.relative, r.query),
                  TELKUE_OK);
        EXPECT_EQ(std::string(out.c_str()), r.encoded);
    }
    // One space grows to the three bytes of "%20", and with the NUL that makes four, one more than
    // this buffer may hold. The limit applies to the encoded text and not to the input.
    telk::DynBuf small(3);
    EXPECT_EQ(telk::Telk_percent_encode_url(small, " ", 1, true, false), TELKUE_TOO_LARGE);
}

} // namespace

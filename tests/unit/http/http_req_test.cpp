// HTTP request heads: a table of option sets and the exact bytes they produce, the Expect rules, refused
// CR/LF injection, redirect-dependent headers, the do slot sending through a filter chain with the
// request size it reports, and an allocation-failure sweep over building.
#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/lifecycle.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/protocol.h"
#include "http/chunked.h"
#include "http/http.h"
#include "http/http_request.h"
#include "http/http_resp.h"
#include "support/alloc_hooks.h"
#include "support/loopback_server.h"
#include "support/scripted_filter.h"
#include "support/transfer_io.h"
#include "util/strcase.h"
#include "util/timeval.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace telk {
namespace {

// Claims success without moving a source. That is enough for tests that look at the request head
// and read no body, since the builder needs just a positive answer to resume at an offset.
int seek_ok(void*, telk_off_t, int)
{
    return TELK_SEEKFUNC_OK;
}

// One easy handle with its header list; build() runs the head builder without a connection.
struct Req {
    // Both pointers are null when setting up failed, so tests that care check t before using it.
    // The handle is given a pointer to errbuf inside this object.
    TELK* easy = nullptr;
    Transfer* t = nullptr;
    telk_slist* headers = nullptr;
    char errbuf[TELK_ERROR_SIZE] = "";
    DynBuf out{HTTP_REQUEST_HEAD_MAX};

    explicit Req(char const* url = "http://example.test/")
    {
        easy = telk_easy_init();
        if (!easy)
            return;
        t = Telk_transfer_of(easy);
        if (telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf) != TELKE_OK ||
            telk_easy_setopt(easy, TELKOPT_URL, url) != TELKE_OK) {
            telk_easy_cleanup(easy);
            easy = nullptr;
            t = nullptr;
        }
    }
    ~Req()
    {
        // The handle goes before the list, so it does not outlive the headers it was given through
        // TELKOPT_HTTPHEADER.
        if (easy)
            telk_easy_cleanup(easy);
        telk_slist_free_all(headers);
    }
    // A copy would clean up the same handle and list twice, and the handle would go on writing
    // errors into the first object's buffer.
    Req(Req const&) = delete;
    Req& operator=(Req const&) = delete;

    bool header(char const* line)
    {
        // Appending to a null list starts one. On failure the null result is not stored in
        // headers, so the lines added before stay reachable for the destructor. The list is handed
        // to the handle again after each append, which also covers the first one, where the head
        // pointer changes from null.
        telk_slist* n = telk_slist_append(headers, line);
        if (!n)
            return false;
        headers = n;
        return telk_easy_setopt(easy, TELKOPT_HTTPHEADER, headers) == TELKE_OK;
    }
    TELKcode build()
    {
        // Tests build several heads on one handle to see what changes between them; without the
        // reset the second head would be appended to the first.
        out.reset();
        return Telk_http_build_request(t, &out);
    }
    std::string head() const { return std::string(out.c_str(), out.length()); }
};

// One row of the table: setup applies options to a fresh Req for url, and expected is the whole
// head, byte for byte, including the order of the lines and the closing empty line.
struct HeadCase {
    char const* name;
    char const* url;
    std::function<void(Req&)> setup;
    char const* expected;
};

std::vector<HeadCase> const& head_cases()
{
    // Built on the first call and kept for the run. The rows also fix the line order: request
    // line, Host, range, User-Agent, Accept, then further library headers, the user's own lines,
    // the body's headers and Expect.
    static std::vector<HeadCase> const cases = {
        {"get", "http://example.test/p?q=1", [](Req&) {},
         "GET /p?q=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"user agent and referer", "http://example.test/",
         [](Req& r) {
             telk_easy_setopt(r.easy, TELKOPT_USERAGENT, "ua/1");
             telk_easy_setopt(r.easy, TELKOPT_REFERER, "http://from.test/");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: ua/1\r\nAccept: */*\r\n"
         "Referer: http://from.test/\r\n\r\n"},
        {"autoreferer alone sends no referer", "http://example.test/",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_AUTOREFERER, 1L); },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"head via nobody", "http://example.test/x",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_NOBODY, 1L); },
         "HEAD /x HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"post fields", "http://example.test/form",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, "a=b&c"); },
         "POST /form HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 5\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\n"},
        {"copied post fields with a size and a user content type", "http://example.test/",
         [](Req& r) {
             // The size is set first, so it is known when the fields are copied. In the expected
             // head the user's Content-Type stands among the user headers, before Content-Length,
             // and the form type the library would otherwise add is missing.
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDSIZE, 3L);
             telk_easy_setopt(r.easy, TELKOPT_COPYPOSTFIELDS, "xyz");
             r.header("Content-Type: text/plain");
         },
         "POST / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Type: text/plain\r\n"
         "Content-Length: 3\r\n\r\n"},
        {"put of known size", "http://example.test/up",
         [](Req& r) {
             // A known size gives Content-Length: 10, and ten bytes are far too few for an Expect
             // header. The next row leaves the size out and gets chunked encoding and Expect
             // instead.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
         },
         "PUT /up HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 10\r\n\r\n"},
        {"put of unknown size is chunked", "http://example.test/up",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L); },
         "PUT /up HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n"
         "Expect: 100-continue\r\n\r\n"},
        {"custom request", "http://example.test/r",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_CUSTOMREQUEST, "DELETE"); },
         "DELETE /r HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"request target", "http://example.test/r?q",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_REQUEST_TARGET, "*"); },
         "GET * HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"range", "http://example.test/",
         [](Req& r) {
             telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-99");
             telk_easy_setopt(r.easy, TELKOPT_USERAGENT, "ua");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nRange: bytes=0-99\r\nUser-Agent: ua\r\nAccept: "
         "*/*\r\n\r\n"},
        {"resumed download", "http://example.test/",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(100)); },
         "GET / HTTP/1.1\r\nHost: example.test\r\nRange: bytes=100-\r\nAccept: */*\r\n\r\n"},
        {"user range wins", "http://example.test/",
         [](Req& r) {
             // The option alone would write bytes=0-99 before Accept. The user's line suppresses
             // it and appears at the place of user headers, after Accept.
             telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-99");
             r.header("Range: bytes=5-6");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nRange: bytes=5-6\r\n\r\n"},
        {"resumed upload", "http://example.test/",
         [](Req& r) {
             // Resuming at 4 of 10 bytes leaves bytes 4 to 9, so the range reads 4-9/10 and
             // Content-Length is 10 - 4 = 6.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             telk_easy_setopt(r.easy, TELKOPT_SEEKFUNCTION, seek_ok);
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(4));
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nContent-Range: bytes 4-9/10\r\nAccept: */*\r\n"
         "Content-Length: 6\r\n\r\n"},
        {"upload with a range", "http://example.test/",
         [](Req& r) {
             // A range without a resume offset only labels the upload: the total comes from the
             // input size, and all 10 bytes are still announced.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-9");
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nContent-Range: bytes 0-9/10\r\nAccept: */*\r\n"
         "Content-Length: 10\r\n\r\n"},
        {"resumed upload with a range names where it resumes", "http://example.test/",
         [](Req& r) {
             // With both options set the offset decides the range: 4-9/10 replaces the 0-9 asked
             // for, and Content-Length drops to 6 to match what is left.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             telk_easy_setopt(r.easy, TELKOPT_SEEKFUNCTION, seek_ok);
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(4));
             telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-9");
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nContent-Range: bytes 4-9/10\r\nAccept: */*\r\n"
         "Content-Length: 6\r\n\r\n"},
        {"ranged upload of unknown size", "http://example.test/",
         [](Req& r) {
             // With no input size the total is written as an asterisk. The body then has to be
             // chunked, and an unknown size is reason enough to ask for 100-continue.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-9");
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nContent-Range: bytes 0-9/*\r\nAccept: */*\r\n"
         "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"},
        {"upload resumed at an unknown offset", "http://example.test/",
         [](Req& r) {
             // An offset of -1 skips nothing, so no seek function is needed here. The range covers
             // the whole input, 0-9/10, with the full length of 10.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-1));
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nContent-Range: bytes 0-9/10\r\nAccept: */*\r\n"
         "Content-Length: 10\r\n\r\n"},
        {"if-modified-since at the epoch", "http://example.test/",
         [](Req& r) {
             // Zero is a real time, the epoch, and must not be taken for an option that was left
             // unset. X-After shows that the condition is written before the user's headers.
             telk_easy_setopt(r.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE));
             telk_easy_setopt(r.easy, TELKOPT_TIMEVALUE, 0L);
             r.header("X-After: 1");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
         "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\nX-After: 1\r\n\r\n"},
        {"if-unmodified-since", "http://example.test/",
         [](Req& r) {
             telk_easy_setopt(r.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFUNMODSINCE));
             telk_easy_setopt(r.easy, TELKOPT_TIMEVALUE_LARGE, telk_off_t(1700000000));
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
         "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n"},
        {"user headers override, remove and send empty", "http://example.test/",
         [](Req& r) {
             // The lines cover the forms a user header can take. "Accept:" removes the library's
             // line, "X-Empty;" sends the name with an empty value, and "User-Agent: mine" beats
             // the option. A value of blanks and a line without a separator are left out, and X-A
             // shows that the lines after them still get through.
             telk_easy_setopt(r.easy, TELKOPT_USERAGENT, "lib");
             r.header("Accept:");
             r.header("X-Empty;");
             r.header("User-Agent: mine");
             r.header("X-Blank:   ");
             r.header("NoSeparator");
             r.header("X-A: 1");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nX-Empty:\r\nUser-Agent: mine\r\nX-A: 1\r\n\r\n"},
        {"empty host header removes the host line", "http://example.test/", [](Req& r) { r.header("Host:"); },
         "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
        {"user host header replaces it", "http://example.test/", [](Req& r) { r.header("Host: h2:81"); },
         "GET / HTTP/1.1\r\nHost: h2:81\r\nAccept: */*\r\n\r\n"},
        {"host with a port", "http://example.test:8080/", [](Req&) {},
         "GET / HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\n\r\n"},
        {"https default port", "https://example.test:443/", [](Req&) {},
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"https other port", "https://example.test:8443/", [](Req&) {},
         "GET / HTTP/1.1\r\nHost: example.test:8443\r\nAccept: */*\r\n\r\n"},
        {"http on port 443 shows it", "http://example.test:443/", [](Req&) {},
         "GET / HTTP/1.1\r\nHost: example.test:443\r\nAccept: */*\r\n\r\n"},
        {"ipv6 host", "http://[::1]:8080/", [](Req&) {},
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nAccept: */*\r\n\r\n"},
        {"ws default port", "ws://example.test:80/chat",
         [](Req& r) { r.header("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="); },
         "GET /chat HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"wss default port", "wss://example.test/chat",
         [](Req& r) { r.header("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="); },
         "GET /chat HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"wss on port 80 shows it", "wss://example.test:80/chat",
         [](Req& r) { r.header("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="); },
         "GET /chat HTTP/1.1\r\nHost: example.test:80\r\nAccept: */*\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"ipv6 host on the default port", "http://[fe80::1]/", [](Req&) {},
         "GET / HTTP/1.1\r\nHost: [fe80::1]\r\nAccept: */*\r\n\r\n"},
        {"http 1.0", "http://example.test/",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0)); },
         "GET / HTTP/1.0\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {"cookie option and accept-encoding", "http://example.test/",
         [](Req& r) {
             // The cookie option comes last in the head, after Accept-Encoding, whatever the order
             // in which the options were set.
             telk_easy_setopt(r.easy, TELKOPT_COOKIE, "a=1; b=2");
             telk_easy_setopt(r.easy, TELKOPT_ACCEPT_ENCODING, "gzip");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nAccept-Encoding: gzip\r\nCookie: a=1; "
         "b=2\r\n\r\n"},
        {"empty accept-encoding names every decoder", "http://example.test/",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_ACCEPT_ENCODING, ""); },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nAccept-Encoding: deflate, gzip, br, "
         "zstd\r\n\r\n"},
        {"transfer encoding with a user connection header", "http://example.test/",
         [](Req& r) {
             // Asking for a transfer encoding needs TE named in Connection as well. The user's
             // value is therefore extended to "close, TE" in one line, since a second Connection
             // line would double the header.
             telk_easy_setopt(r.easy, TELKOPT_TRANSFER_ENCODING, 1L);
             r.header("Connection: close");
         },
         "GET / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nConnection: close, TE\r\nTE: gzip\r\n\r\n"},
        {"empty post fields", "http://example.test/",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, ""); },
         "POST / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 0\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\n"},
        {"post fields shorter than their string", "http://example.test/",
         [](Req& r) {
             // The given size wins over the string's length: 3 of the 7 characters count, so the
             // body is "a=b" and Content-Length is 3.
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, "a=b&c=d");
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDSIZE, 3L);
         },
         "POST / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 3\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\n"},
        {"post from the read callback of unknown size is chunked", "http://example.test/",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_POST, 1L); },
         "POST / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n\r\n"},
        {"post from the read callback of known size", "http://example.test/",
         [](Req& r) {
             telk_easy_setopt(r.easy, TELKOPT_POST, 1L);
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(12));
         },
         "POST / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 12\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\n"},
        {"upload wins over post", "http://example.test/",
         [](Req& r) {
             // The method stays PUT although post fields are set last, and the length of 0 comes
             // from the input size, not from the 7 characters of the ignored fields.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(0));
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, "ignored");
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {"chunked upload named by the user has no length", "http://example.test/",
         [](Req& r) {
             // A message must not carry both a length and chunked encoding, so the user's header
             // suppresses Content-Length although 10 bytes are known. The upload is then treated
             // like one of unknown size, which brings in Expect.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             r.header("Transfer-Encoding: chunked");
         },
         "PUT / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n"
         "Expect: 100-continue\r\n\r\n"},
        {"chunked named by the user", "http://example.test/",
         [](Req& r) {
             // The same rule for a POST: the size of 5 is not announced once the user asks for
             // chunked. The form content type is still added.
             telk_easy_setopt(r.easy, TELKOPT_POST, 1L);
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDSIZE, 5L);
             r.header("Transfer-Encoding: chunked");
         },
         "POST / HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n\r\n"},
    };
    return cases;
}

TEST(HttpRequestHead, TableOfOptionSets)
{
    // Each row gets its own handle, so no option carries over. The setups ignore the results of
    // their calls; an option that was refused shows up as a difference in the head.
    for (HeadCase const& c : head_cases()) {
        SCOPED_TRACE(c.name);
        Req r(c.url);
        ASSERT_NE(r.t, nullptr);
        c.setup(r);
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        EXPECT_EQ(r.head(), c.expected);
    }
}

TEST(HttpRequestHead, UserHostHeaderSetsTheCookieHost)
{
    // The cookie host is the bare name: the port is cut off, and an IPv6 address loses its
    // brackets, so "[::1]:8" becomes "::1".
    for (auto [line, host] :
         {std::pair{"Host: h2:81", "h2"}, {"Host: [::1]:8", "::1"}, {"Host: plain", "plain"}}) {
        Req r;
        ASSERT_TRUE(r.header(line));
        ASSERT_EQ(r.build(), TELKE_OK);
        ASSERT_TRUE(r.t->http.cookiehost);
        EXPECT_STREQ(r.t->http.cookiehost.get(), host);
    }
    Req r;
    // An empty Host header removes the line and leaves no cookie host either, rather than an empty
    // string.
    ASSERT_TRUE(r.header("Host:"));
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_FALSE(r.t->http.cookiehost);
}

TEST(HttpRequestHead, HostComesFromTheConnection)
{
    Req r("http://name.test/");
    Connection conn{};
    Telk_conn_cf_init_fields(&conn);
    // The connection disagrees with the URL on purpose: its host and port are the ones that must
    // appear. The address is stored bare, so the builder has to add the brackets, and port 8000 is
    // shown because it is not the default of the http handler.
    conn.host.name = "fe80::2";
    conn.host.dispname = "fe80::2";
    conn.remote_port = 8000;
    conn.handler = Telk_lookup_scheme_string("http");
    r.t->conn = &conn;
    ASSERT_EQ(r.build(), TELKE_OK);
    // conn was declared after r and is destroyed first, so the transfer must let go of it before r
    // cleans up its handle.
    r.t->conn = nullptr;
    EXPECT_EQ(r.head(), "GET / HTTP/1.1\r\nHost: [fe80::2]:8000\r\nAccept: */*\r\n\r\n");
}

TEST(HttpRequestHead, AbsoluteFormThroughAProxy)
{
    // In the absolute form the credentials and the fragment are left out of the target, and so is
    // port 80, the default for http. The flag set next stands in for a transfer that goes through
    // an HTTP proxy without a tunnel.
    Req r("http://user:pw@example.test:80/p?q=1#frag");
    r.t->http.proxy_absolute = true;
    ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
    EXPECT_EQ(r.head(), "GET http://example.test/p?q=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                        "Proxy-Connection: Keep-Alive\r\n\r\n");

    // Separate proxy headers go only to the proxy, and a proxy list Proxy-Connection replaces ours.
    telk_slist* proxy = telk_slist_append(nullptr, "Proxy-Connection: close");
    ASSERT_NE(proxy, nullptr);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_PROXYHEADER, proxy), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_HEADEROPT, TELKHEADER_SEPARATE), TELKE_OK);
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_EQ(r.head(), "GET http://example.test/p?q=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                        "Proxy-Connection: close\r\n\r\n");
    // Without the proxy the same handle goes back to the path-only form, and neither the proxy
    // list nor a Proxy-Connection line of the library's own reaches the server.
    r.t->http.proxy_absolute = false;
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_EQ(r.head(), "GET /p?q=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n");
    telk_slist_free_all(proxy);
}

TEST(HttpRequestHead, RedirectToAnotherHostDropsUserCredentials)
{
    Req r("http://first.test/");
    ASSERT_TRUE(r.header("Authorization: Basic abc"));
    ASSERT_TRUE(r.header("Cookie: s=1"));
    ASSERT_TRUE(r.header("Host: vhost.test"));
    // This first build records first.test as the transfer's origin, against which later requests
    // are judged. The user's headers are sent in full, including the replaced Host.
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_EQ(r.head(), "GET / HTTP/1.1\r\nHost: vhost.test\r\nAccept: */*\r\nAuthorization: Basic abc\r\n"
                        "Cookie: s=1\r\n\r\n");

    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_URL, "http://second.test/"), TELKE_OK);
    // Changing the URL and setting this flag plays a redirect without a response. Authorization
    // and Cookie disappear, and so does the user's Host line, which was meant for the first
    // server.
    r.t->origin.is_follow = true;
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_EQ(r.head(), "GET / HTTP/1.1\r\nHost: second.test\r\nAccept: */*\r\n\r\n");

    // Unrestricted authentication brings the credential headers back for the other host, but not
    // the user's Host line.
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UNRESTRICTED_AUTH, 1L), TELKE_OK);
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_EQ(r.head(), "GET / HTTP/1.1\r\nHost: second.test\r\nAccept: */*\r\nAuthorization: Basic abc\r\n"
                        "Cookie: s=1\r\n\r\n");
    // The origin stays the first host through the builds that followed the redirect. If it moved
    // along, second.test would count as the first host in a later step.
    EXPECT_STREQ(r.t->origin.host.get(), "first.test");

    // A new transfer forgets the first host and the redirect.
    ASSERT_EQ(Telk_lifecycle_transfer_start(r.t), TELKE_OK);
    EXPECT_FALSE(r.t->origin.host);
    EXPECT_FALSE(r.t->origin.is_follow);

    // Its first host is its own, and a redirect back to the host of the transfer before is another host.
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UNRESTRICTED_AUTH, 0L), TELKE_OK);
    // The order matters. Each round ends redirected to the other host, so the second round starts
    // where the first was redirected to, and the third starts again on the host of the round
    // before. State left from an earlier transfer would make one of them drop its headers or keep
    // them wrongly.
    for (char const* first : {"second.test", "first.test", "first.test"}) {
        SCOPED_TRACE(first);
        // This has to come before the build: the build records the origin, and an origin still
        // held from the previous round would be used in its place.
        ASSERT_EQ(Telk_lifecycle_transfer_start(r.t), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_URL, (std::string("http://") + first + "/").c_str()),
                  TELKE_OK);
        ASSERT_EQ(r.build(), TELKE_OK);
        EXPECT_STREQ(r.t->origin.host.get(), first);
        EXPECT_NE(r.head().find("Authorization: Basic abc\r\n"), std::string::npos);
        // strcmp is nonzero when the names differ, so a round that starts on second.test is
        // redirected to first.test, and one that starts on first.test goes to second.test.
        char const* other = std::strcmp(first, "first.test") ? "http://first.test/" : "http://second.test/";
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_URL, other), TELKE_OK);
        r.t->origin.is_follow = true;
        ASSERT_EQ(r.build(), TELKE_OK);
        EXPECT_EQ(r.head().find("Authorization"), std::string::npos);
        EXPECT_STREQ(r.t->origin.host.get(), first);
    }
}

// User credentials headers follow a redirect only to the first host, port and protocol: the host is
// compared without regard to case, and coming back to the first host sends them again.
TEST(HttpRequestRedirect, UserCredentialHeadersNeedTheFirstHostPortAndProtocol)
{
    // The rows change one part at a time: case, an explicit default port, another port, another
    // protocol, another host. The last has the first host as a mere prefix, which a comparison of
    // limited length would let through.
    struct Case {
        char const* target;
        bool sent;
    } const cases[] = {
        {"http://FIRST.test/", true},       {"http://first.test:80/x", true},
        {"http://first.test:8080/", false}, {"https://first.test/", false},
        {"http://second.test/", false},     {"http://first.test/back", true},
        {"http://first.test.evil/", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.target);
        Req r("http://first.test/");
        ASSERT_TRUE(r.header("Authorization: Basic abc"));
        ASSERT_TRUE(r.header("Cookie: s=1"));
        // Built once for first.test so that the origin is known. Without it the redirected request
        // would have nothing to be compared with, and the rows expected to keep their headers
        // would lose them.
        ASSERT_EQ(r.build(), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_URL, c.target), TELKE_OK);
        r.t->origin.is_follow = true;
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        std::string head = r.head();
        EXPECT_EQ(head.find("Authorization: Basic abc\r\n") != std::string::npos, c.sent) << head;
        EXPECT_EQ(head.find("Cookie: s=1\r\n") != std::string::npos, c.sent) << head;
        // The function that answers for the host has to agree with what the builder did with the
        // user's headers, or the two could treat one redirect differently.
        EXPECT_EQ(Telk_http_auth_allowed_to_host(r.t), c.sent);
    }
}

// The gate reads a header's name as a server does: up to the colon, blanks before it ignored, in any
// case. Nothing the server would take for credentials goes to another host.
TEST(HttpRequestRedirect, CredentialHeadersAreKnownByTheNameAServerReads)
{
    // The last spelling has a semicolon and would send the name with an empty value; it is held
    // back as well, since the decision rests on the name and not on the value.
    char const* spellings[] = {"Authorization: x",   "authorization: x", "Authorization : x",
                               "Authorization\t: x", "Cookie \t : s=1",  "AUTHORIZATION  :x",
                               "Authorization ;"};
    for (char const* header : spellings) {
        SCOPED_TRACE(header);
        Req r("http://first.test/");
        ASSERT_TRUE(r.header(header));
        // A control with the same blank before the colon: it must pass unchanged, which shows that
        // the line is withheld for its name and not for its spelling.
        ASSERT_TRUE(r.header("X-Other : kept"));
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_URL, "http://second.test/"), TELKE_OK);
        // No request is built for first.test here, so the builder has no earlier request of this
        // transfer to compare with. Credentials are withheld in that state too.
        r.t->origin.is_follow = true;
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        EXPECT_EQ(r.head(), "GET / HTTP/1.1\r\nHost: second.test\r\nAccept: */*\r\nX-Other : kept\r\n\r\n");
    }
}

TEST(HttpRequestHead, CustomRequestDroppedByARedirect)
{
    Req r;
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_CUSTOMREQUEST, "PATCH"), TELKE_OK);
    // The option itself stays set to PATCH. This flag alone makes the builder go back to the
    // method that follows from the other options, here GET.
    r.t->origin.custom_method_dropped = true;
    ASSERT_EQ(r.build(), TELKE_OK);
    EXPECT_EQ(r.head().substr(0, 6), "GET / ");
}

// Every header the library writes on its own gives way to a user header of the same name: the head
// then carries that name exactly once, as the user wrote it. Through an HTTP proxy without a tunnel
// the proxy's separate list counts the same.
TEST(HttpRequestHead, UserHeadersAreNeverDoubled)
{
    // setup makes the library want to write the same header itself. Without that a row would pass
    // trivially, as there would be nothing to double.
    struct Case {
        char const* user;
        std::function<void(Req&)> setup;
        char const* url = "http://example.test/";
    };
    std::vector<Case> const cases = {
        {"Host: vhost.test", [](Req&) {}},
        {"User-Agent: mine", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_USERAGENT, "lib"); }},
        {"Accept: text/plain", [](Req&) {}},
        {"Accept;", [](Req&) {}},
        {"Referer: http://mine/", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_REFERER, "http://lib/"); }},
        {"Accept-Encoding: br", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_ACCEPT_ENCODING, "gzip"); }},
        {"Cookie: mine=1", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_COOKIE, "lib=1"); }},
        {"TE: trailers", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_TRANSFER_ENCODING, 1L); }},
        {"Range: bytes=1-2", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_RANGE, "5-9"); }},
        {"If-Modified-Since: yesterday",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE)); }},
        {"Last-Modified: today",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_LASTMOD)); }},
        {"Content-Length: 3", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, "a=b"); }},
        {"Content-Type: application/json",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, "{}"); }},
        {"Content-Range: bytes 0-1/2",
         [](Req& r) {
             // The library would write the very same value, bytes 0-1/2, so a doubled line shows
             // in the count and not in a difference of text.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(2));
             telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-1");
         }},
        {"Expect: 100-continue",
         [](Req& r) {
             // Five million bytes is above the 1 MiB limit, so the library would add Expect by
             // itself next to the user's line.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(5000000));
         }},
        {"Transfer-Encoding: chunked", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L); }},
        {"Proxy-Connection: close", [](Req& r) { r.t->http.proxy_absolute = true; }},
    };
    // The first pass puts the header in the normal list, the second in the proxy list. The proxy
    // list counts only for requests in absolute form, hence the flag in that branch.
    for (bool proxy_list : {false, true}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.user) + (proxy_list ? " in the proxy list" : ""));
            Req r(c.url);
            c.setup(r);
            telk_slist* proxy = nullptr;
            if (proxy_list) {
                proxy = telk_slist_append(nullptr, c.user);
                ASSERT_NE(proxy, nullptr);
                ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_PROXYHEADER, proxy), TELKE_OK);
                r.t->http.proxy_absolute = true;
            } else {
                ASSERT_TRUE(r.header(c.user));
            }
            TELKcode rc = r.build();
            // Freed before the assertion, because a failing ASSERT leaves the function at once and
            // would leak the list. Nothing more is built on this handle afterwards.
            telk_slist_free_all(proxy);
            ASSERT_EQ(rc, TELKE_OK) << r.errbuf;
            std::string const head = r.head();
            std::string user = c.user;
            size_t name_len = user.find_first_of(":;");
            // The semicolon form is sent with a colon and no value: for "Accept;" the name length
            // is 6 and the expected line is "Accept:".
            std::string expected = user.back() == ';' ? user.substr(0, name_len) + ":" : user;
            if (proxy_list && user.rfind("Host:", 0) == 0)
                expected = "Host: example.test"; // the proxy's list does not name the target host
            int seen = 0;
            // Walks the header lines, beginning after the request line. Each step goes past the CR
            // LF that ends a line; the empty line at the end of the head gives an empty string and
            // brings the position to the end, which stops the loop.
            for (size_t at = head.find("\r\n") + 2; at < head.size();) {
                size_t end = head.find("\r\n", at);
                std::string line = head.substr(at, end - at);
                // The colon must stand right after the name, or Accept-Encoding would be counted
                // for Accept. A line exactly as long as the name is fine to index, since a
                // std::string has a null character at its end.
                if (line.size() >= name_len && line[name_len] == ':' &&
                    ascii_nequal_nocase(line.c_str(), c.user, name_len)) {
                    ++seen;
                    EXPECT_EQ(line, expected);
                }
                at = end + 2;
            }
            // Zero would mean that the user's line got lost, two that the library's line was
            // written beside it.
            EXPECT_EQ(seen, 1) << head;
        }
    }
}

// A PUT answered by 303 is followed with a GET that sends no body; 307 and 301 keep the PUT and its
// body. The next request of the transfer is built from what the redirect decided.
TEST(HttpRequestRedirect, MethodOfTheFollowedUpload)
{
    struct Case {
        int status;
        char const* expected;
    } const cases[] = {
        {303, "GET /done HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n"},
        {307, "PUT /done HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 10\r\n\r\n"},
        {301, "PUT /done HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nContent-Length: 10\r\n\r\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.status);
        Req r("http://example.test/up");
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10)), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_FOLLOWLOCATION, 1L), TELKE_OK);
        ASSERT_EQ(r.build(), TELKE_OK);
        EXPECT_EQ(r.head().substr(0, 8), "PUT /up ");
        // Stands in for the response: the follow step reads the status from here to decide on the
        // method. The test sets is_follow itself afterwards, so that the next build treats the
        // request as redirected.
        r.t->http_resp.status = c.status;
        ASSERT_EQ(Telk_http_follow(r.t, "/done", FollowKind::Redirect), TELKE_OK) << r.errbuf;
        r.t->origin.is_follow = true;
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        EXPECT_EQ(r.head(), c.expected);
        // The body size must follow the method. A leftover 10 after the 303 would announce a body
        // for the GET.
        EXPECT_EQ(r.t->http.upload_size, c.status == 303 ? 0 : 10);
        char* method = nullptr;
        // The application sees the method of the followed request, not the one it set up: GET
        // after 303, PUT after the others.
        ASSERT_EQ(telk_easy_getinfo(r.easy, TELKINFO_EFFECTIVE_METHOD, &method), TELKE_OK);
        EXPECT_STREQ(method, c.status == 303 ? "GET" : "PUT");
    }
}

// ---- Expect: 100-continue

struct ExpectCase {
    char const* name;
    int64_t size;
    std::function<void(Req&)> setup;
    bool header_sent; // "Expect: 100-continue" is in the head (generated or the user's)
    // Kept apart from header_sent because a user's Expect line is still sent after a 417, while
    // the body no longer waits for an answer.
    bool waits;
};

// The limit is 1048576 bytes, 1024 * 1024, and must be exceeded: that exact size goes without
// Expect, one byte more asks for it. A user header can turn the wait on for 10 bytes or off for
// two million.
TEST(HttpRequestExpect, ThresholdUserHeaderAnd417)
{
    std::vector<ExpectCase> const cases = {
        {"over 1 MiB", 2000000, [](Req&) {}, true, true},
        {"exactly 1 MiB", 1048576, [](Req&) {}, false, false},
        {"just over 1 MiB", 1048577, [](Req&) {}, true, true},
        {"user header removes it", 2000000, [](Req& r) { r.header("Expect:"); }, false, false},
        {"user header asks for it", 10, [](Req& r) { r.header("Expect: 100-continue"); }, true, true},
        {"other user expectation", 2000000, [](Req& r) { r.header("Expect: something"); }, false, false},
        {"disabled after 417", 2000000, [](Req& r) { r.t->http.expect100_disabled = true; }, false, false},
        {"user header after 417 no longer waits", 10,
         [](Req& r) {
             // The library can stop adding its own header but leaves the user's in place, so the
             // header is expected while the wait is not.
             r.header("Expect: 100-continue");
             r.t->http.expect100_disabled = true;
         },
         true, false},
        {"not over HTTP/1.0", 2000000,
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0)); }, false,
         false},
        {"not with a protocol upgrade", 2000000, [](Req& r) { r.t->http.upgrade_websocket = true; }, false,
         false},
    };
    // Declared outside the loop, so it outlives the handles that are given its address. The rows
    // change only the announced size, which stays within the two million bytes present, apart from
    // the size threshold rows, which are smaller.
    std::string body(2000000, 'b');
    for (ExpectCase const& c : cases) {
        SCOPED_TRACE(c.name);
        Req r;
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(c.size)), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, body.c_str()), TELKE_OK);
        c.setup(r);
        ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
        std::string head = r.head();
        EXPECT_EQ(head.find("Expect: 100-continue\r\n") != std::string::npos, c.header_sent);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos);
        EXPECT_EQ(r.t->http.expect100_waiting, c.waits);
        // The flag and the reader have to agree: a flag without the reader would hold nothing
        // back, and a reader without the flag would be left in the chain for no wait.
        EXPECT_EQ(Telk_reader_find_by_type(r.t, &kExpect100Reader) != nullptr, c.waits);
    }
}

TEST(HttpRequestExpect, UnknownSizeOverHttp10Fails)
{
    Req r;
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0)), TELKE_OK);
    // HTTP/1.0 has no chunked encoding, so a body of unknown size has no framing to use. The build
    // fails before a byte is written, instead of sending a head that does not say where the body
    // ends.
    EXPECT_EQ(r.build(), TELKE_UPLOAD_FAILED);
    EXPECT_STREQ(r.errbuf, "Chunky upload is not supported by HTTP 1.0");
    EXPECT_EQ(r.out.length(), 0u);
}

// A read callback that consumes the string behind user. It hands out what fits and removes it,
// then returns 0, which means the end of the input: with room for 3 bytes, "hello" goes out as
// "hel", "lo" and 0.
size_t read_from_string(char* buf, size_t size, size_t n, void* user)
{
    std::string* s = static_cast<std::string*>(user);
    size_t k = std::min(size * n, s->size());
    std::memcpy(buf, s->data(), k);
    s->erase(0, k);
    return k;
}

// An upload of unknown size goes through the chunked encoder, held back until the head is out and the
// wait ends (here: told to send anyway, as a 100 response does).
TEST(HttpRequestExpect, ChunkedBodyIsHeldUntilSentAnyway)
{
    Req r;
    std::string data = "hello";
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READFUNCTION, read_from_string), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READDATA, &data), TELKE_OK);
    // No transfer is started here, so the callback and its data are copied by hand from the
    // options to the fields used for reading.
    r.t->fread_func = r.t->set.fread_func_set;
    r.t->in = r.t->set.in_set;
    // Long enough that the timeout does not end the wait during the test; the call below has to do
    // that.
    r.t->set.expect_100_timeout = 1000000;
    // Built into the transfer's own head buffer and not into r.out, because the wait compares the
    // bytes sent with the length of this buffer.
    ASSERT_EQ(Telk_http_build_request(r.t, &r.t->http.head), TELKE_OK);
    ASSERT_NE(Telk_reader_find_by_type(r.t, &kChunkedReader), nullptr);

    char buf[256];
    size_t n = 0;
    bool eos = false;
    // The head is not sent yet, then the wait is on: no body either time.
    ASSERT_EQ(Telk_client_read(r.t, buf, sizeof buf, &n, &eos), TELKE_OK);
    // Zero bytes with TELKE_OK and no end mark means nothing for now. It must not be read as the
    // end of the body.
    EXPECT_EQ(n, 0u);
    // Pretends that the whole head has gone out. The next read then begins the wait and marks
    // sending as paused for a time in keepon.
    r.t->http.head_sent = r.t->http.head.length();
    ASSERT_EQ(Telk_client_read(r.t, buf, sizeof buf, &n, &eos), TELKE_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(r.t->req.keepon & KEEP_SEND_TIMED);

    Telk_http_exp100_send_anyway(r.t);
    EXPECT_FALSE(r.t->req.keepon & KEEP_SEND_TIMED);
    std::string sent;
    // The encoder may give out its pieces over several reads. The limit of ten turns a missing end
    // mark into a failed check instead of an endless loop.
    for (int i = 0; i < 10 && !eos; ++i) {
        ASSERT_EQ(Telk_client_read(r.t, buf, sizeof buf, &n, &eos), TELKE_OK);
        sent.append(buf, n);
    }
    EXPECT_TRUE(eos);
    // One chunk of 5 bytes followed by the zero chunk and the empty line that end a chunked body.
    EXPECT_EQ(sent, "5\r\nhello\r\n0\r\n\r\n");
}

// Read through manual_clock, so a test can let time pass without sleeping. The microseconds part
// is what the timeout test moves.
TimePoint g_clock{1000, 0};
TimePoint manual_clock()
{
    return g_clock;
}

// Without an answer the body starts once EXPECT_100_TIMEOUT_MS has passed.
TEST(HttpRequestExpect, BodyFlowsAfterTheTimeout)
{
    // Set again at the start, since the test changes the value and could be run more than once in
    // a process.
    g_clock = TimePoint{1000, 0};
    Telk_set_clock(manual_clock);
    Req r;
    std::string data = "abc";
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(3)), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_EXPECT_100_TIMEOUT_MS, 500L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READFUNCTION, read_from_string), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READDATA, &data), TELKE_OK);
    // Three bytes are far below the size at which the library asks by itself, so the user's header
    // is what turns the wait on.
    ASSERT_TRUE(r.header("Expect: 100-continue"));
    r.t->fread_func = r.t->set.fread_func_set;
    r.t->in = r.t->set.in_set;
    ASSERT_EQ(Telk_http_build_request(r.t, &r.t->http.head), TELKE_OK);
    r.t->http.head_sent = r.t->http.head.length();

    char buf[64];
    size_t n = 0;
    bool eos = false;
    ASSERT_EQ(Telk_client_read(r.t, buf, sizeof buf, &n, &eos), TELKE_OK); // starts the wait
    // 499 ms after the start is still one short of the limit, so the body stays back.
    g_clock.microseconds = 499000;
    ASSERT_EQ(Telk_client_read(r.t, buf, sizeof buf, &n, &eos), TELKE_OK);
    EXPECT_EQ(n, 0u);
    // At exactly 500 ms the wait is over, and this same read already delivers the body.
    g_clock.microseconds = 500000;
    ASSERT_EQ(Telk_client_read(r.t, buf, sizeof buf, &n, &eos), TELKE_OK);
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_FALSE(r.t->http.expect100_waiting);
    // Puts the real clock back, as later tests in the same process would otherwise see time
    // standing still.
    Telk_set_clock(nullptr);
}

// Fills as much of the buffer as the counter behind user allows, whatever the size, and counts it
// down. With 2000000 left and a buffer of 65536 bytes it gives 30 full buffers, then 33920 bytes,
// then 0 for the end.
size_t ten_bytes(char* buf, size_t size, size_t n, void* user)
{
    int* left = static_cast<int*>(user);
    size_t k = std::min(size * n, size_t(*left));
    std::memset(buf, 'u', k);
    *left -= int(k);
    return k;
}

// A server that refuses every expectation with 417: the request is tried once more without waiting
// for 100, and that answer is final, also when the application's own header asks for 100-continue
// (the retry cannot drop the application's header, so a second retry would only repeat it forever).
// The retry is no redirect: it counts none and needs none allowed.
TEST(HttpRequestExpect, RefusedExpectationIsRetriedOnce)
{
    // A limit of 0 redirects is included because a retry counted as a redirect would be refused
    // there.
    struct Case {
        bool user_header;
        long maxredirs;
    } const cases[] = {{false, 30}, {true, 30}, {false, 0}, {true, 0}};
    for (Case const& c : cases) {
        bool const user_header = c.user_header;
        SCOPED_TRACE(std::to_string(user_header) + " " + std::to_string(c.maxredirs));
        // Atomic because the server's handler changes the counters while the test's own thread is
        // inside the transfer.
        std::atomic<int> requests{0};
        std::atomic<int> expecting{0};
        telk_test::LoopbackServer server([&](telk_test::LoopbackServer& s, int fd, int) {
            std::string head;
            // Answers one head after another on a kept connection and reads no body, as a refusing
            // server would. The empty body is announced with Content-Length: 0, so the client can
            // tell where the response ends without a close.
            while (s.read_head(fd, &head)) {
                ++requests;
                if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos)
                    ++expecting;
                if (!telk_test::LoopbackServer::send_all(
                        fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"))
                    return;
            }
        });
        ASSERT_GT(server.port(), 0);
        Req r(server.url("/up").c_str());
        // Two million bytes is above 1 MiB, so the first request asks for 100-continue even
        // without the user's header. The callback counts this same variable down as it is read.
        int left = 2000000;
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(left)), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READFUNCTION, ten_bytes), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READDATA, &left), TELKE_OK);
        // Keeps the test from hanging if the retry stalls or repeats without end.
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_TIMEOUT_MS, 10000L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_MAXREDIRS, c.maxredirs), TELKE_OK);
        if (user_header) {
            ASSERT_TRUE(r.header("Expect: 100-continue"));
        }
        EXPECT_EQ(telk_easy_perform(r.easy), TELKE_OK) << r.errbuf;
        long code = 0;
        ASSERT_EQ(telk_easy_getinfo(r.easy, TELKINFO_RESPONSE_CODE, &code), TELKE_OK);
        EXPECT_EQ(code, 417);
        EXPECT_EQ(requests.load(), 2);
        // Both requests carry the user's header, so two are seen. When the library added it, the
        // retry leaves it out and one is seen.
        EXPECT_EQ(expecting.load(), user_header ? 2 : 1);
        // Starts at -1, so the 0 checked below must have come from the call.
        long redirects = -1;
        ASSERT_EQ(telk_easy_getinfo(r.easy, TELKINFO_REDIRECT_COUNT, &redirects), TELKE_OK);
        EXPECT_EQ(redirects, 0); // a retry is no redirect
    }
}

// A server that answers in HTTP/1.0 and keeps the connection: the next transfer on that connection
// asks in HTTP/1.0 from its first request on.
TEST(HttpRequestVersion, KeptHttp10ConnectionGetsHttp10Requests)
{
    std::vector<std::string> lines;
    std::mutex lock;
    telk_test::LoopbackServer server([&](telk_test::LoopbackServer& s, int fd, int) {
        std::string head;
        while (s.read_head(fd, &head)) {
            {
                // The inner block holds the lock just for the push, not while the response is sent
                // or the next head is awaited.
                std::lock_guard<std::mutex> g(lock);
                lines.push_back(head.substr(0, head.find("\r\n")));
            }
            // An HTTP/1.0 connection closes by default, so the server has to say keep-alive, and
            // the length marks the end of the body on the open connection.
            if (!telk_test::LoopbackServer::send_all(
                    fd, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"))
                return;
        }
    });
    ASSERT_GT(server.port(), 0);
    Req r(server.url("/one").c_str());
    std::string bodies;
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_WRITEFUNCTION, telk_test::collect), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_WRITEDATA, &bodies), TELKE_OK);
    ASSERT_EQ(telk_easy_perform(r.easy), TELKE_OK) << r.errbuf;
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_URL, server.url("/two").c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_perform(r.easy), TELKE_OK) << r.errbuf;
    // One accepted connection proves that the second transfer reused the first one's; on a new
    // connection the version check below would mean nothing.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(bodies, "okok");
    std::lock_guard<std::mutex> g(lock);
    // The first request cannot know what the server speaks and goes out as HTTP/1.1. The second
    // uses the version learned from the answer.
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /one HTTP/1.1", "GET /two HTTP/1.0"}));
}

// ---- Refused CR/LF

TEST(HttpRequestHead, CrLfInjectionIsRefused)
{
    // Each row puts a line break into a different source of head text. The check has to cover them
    // all, since one missed source would let a value add lines of its own to the request.
    std::vector<std::pair<char const*, std::function<void(Req&)>>> const cases = {
        {"user header", [](Req& r) { r.header("X-A: 1\r\nX-Injected: 2"); }},
        {"user header with LF only", [](Req& r) { r.header("X-A: 1\nX-Injected: 2"); }},
        {"custom request",
         [](Req& r) {
             telk_easy_setopt(r.easy, TELKOPT_CUSTOMREQUEST, "GET / HTTP/1.1\r\nX-Injected: 1\r\n");
         }},
        {"user agent", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_USERAGENT, "ua\r\nX: 1"); }},
        {"referer", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_REFERER, "http://r/\nX: 1"); }},
        {"range", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_RANGE, "0-1\r\nX: 1"); }},
        {"cookie", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_COOKIE, "a=1\r\nX: 1"); }},
        {"accept-encoding",
         [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_ACCEPT_ENCODING, "gzip\r\nX: 1"); }},
        {"request target", [](Req& r) { telk_easy_setopt(r.easy, TELKOPT_REQUEST_TARGET, "/\r\nX: 1"); }},
    };
    for (auto const& [name, setup] : cases) {
        SCOPED_TRACE(name);
        Req r;
        setup(r);
        // The refusal comes from the build, not from setting the option. The buffer must be empty
        // afterwards, so that no half-written head could be sent by mistake.
        EXPECT_EQ(r.build(), TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(r.out.length(), 0u);
        EXPECT_NE(std::string(r.errbuf).find("contains CR or LF"), std::string::npos);
    }
}

// Gives "ab" on the first call and ends the input on later ones, counting its calls through user.
// A buffer of fewer than 2 bytes also gets 0, since the two bytes are not split.
size_t two_bytes_then_end(char* buf, size_t size, size_t n, void* user)
{
    int* calls = static_cast<int*>(user);
    if ((*calls)++ || size * n < 2)
        return 0;
    std::memcpy(buf, "ab", 2);
    return 2;
}

int seek_fails(void*, telk_off_t, int)
{
    return TELK_SEEKFUNC_FAIL;
}

// A resumed upload starts past its first bytes; when the source cannot get there the request is not
// built at all, with the reader's error.
TEST(HttpRequestHead, ResumedUploadThatCannotSkip)
{
    // setup also gets the call counter, because the rows that read through the callback pass it as
    // their read data.
    struct Case {
        char const* name;
        std::function<void(Req&, int*)> setup;
        TELKcode rc;
        char const* message;
    };
    std::vector<Case> const cases = {
        {"already complete",
         [](Req& r, int* calls) {
             // Resuming at 2 of 2 bytes leaves nothing to send, which is reported as an error and
             // not turned into an empty upload.
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(2));
             telk_easy_setopt(r.easy, TELKOPT_READDATA, calls);
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(2));
         },
         TELKE_PARTIAL_FILE, "File already completely uploaded"},
        {"source ends early",
         [](Req& r, int* calls) {
             // Without a seek function the offset is reached by reading and dropping bytes. The
             // source ends after 2 of the 5 to be skipped, and the message names that count.
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             telk_easy_setopt(r.easy, TELKOPT_READDATA, calls);
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(5));
         },
         TELKE_READ_ERROR, "Could only read 2 bytes from the input"},
        {"seek fails",
         [](Req& r, int*) {
             // With a seek function its failure is final: the error is about the seek, not about a
             // count of bytes read.
             telk_easy_setopt(r.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10));
             telk_easy_setopt(r.easy, TELKOPT_SEEKFUNCTION, seek_fails);
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(5));
         },
         TELKE_READ_ERROR, "Could not seek stream"},
        {"fields shorter than the offset",
         [](Req& r, int*) {
             // Turns off the upload set by the common part, so the fields become the body. They
             // have 3 bytes, and an offset of 10 lies past their end.
             telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 0L);
             telk_easy_setopt(r.easy, TELKOPT_POSTFIELDS, "a=b");
             telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(10));
         },
         TELKE_READ_ERROR, "Unable to resume from offset 10"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Req r;
        int calls = 0;
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_READFUNCTION, two_bytes_then_end), TELKE_OK);
        c.setup(r, &calls);
        // Done after setup, because the rows set their read data there; copied earlier, the reader
        // would get no counter.
        r.t->fread_func = r.t->set.fread_func_set;
        r.t->in = r.t->set.in_set;
        EXPECT_EQ(r.build(), c.rc);
        EXPECT_STREQ(r.errbuf, c.message);
        EXPECT_EQ(r.out.length(), 0u);
    }
}

// Resuming an upload of unknown size leaves the range unknown: the request is refused rather than
// sent with a Content-Range that cannot be right, unless the application names the range itself.
TEST(HttpRequestHead, ResumedUploadOfUnknownSize)
{
    // Both an offset that is given and one that is unknown lead to the refusal, because the total
    // is what is missing.
    for (telk_off_t offset : {telk_off_t(4), telk_off_t(-1)}) {
        for (bool user_range : {false, true}) {
            SCOPED_TRACE(std::to_string(offset) + (user_range ? " with the user's range" : ""));
            Req r;
            ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_SEEKFUNCTION, seek_ok), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, offset), TELKE_OK);
            if (user_range) {
                // The user's value is passed on as it stands, asterisks included, and its presence
                // is what lets the build succeed.
                ASSERT_TRUE(r.header("Content-Range: bytes 4-*/*"));
                ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
                EXPECT_NE(r.head().find("\r\nContent-Range: bytes 4-*/*\r\n"), std::string::npos) << r.head();
                continue;
            }
            EXPECT_EQ(r.build(), TELKE_BAD_FUNCTION_ARGUMENT);
            EXPECT_STREQ(r.errbuf, "Cannot resume an upload of unknown size");
            EXPECT_EQ(r.out.length(), 0u);
        }
    }
}

TEST(HttpRequestHead, TooLargeHead)
{
    Req r;
    // The value alone is as long as the limit for the whole head, so the request is too large
    // whatever else is in it.
    std::string big = "X-Big: " + std::string(HTTP_REQUEST_HEAD_MAX, 'x');
    ASSERT_TRUE(r.header(big.c_str()));
    EXPECT_EQ(Telk_http_build_request(r.t, &r.t->http.head), TELKE_TOO_LARGE);
    EXPECT_STREQ(r.errbuf, "HTTP request too large");
}

// A time the date format cannot write (a year beyond four digits) is refused, not sent malformed; a
// year below 1000 is written with four digits.
TEST(HttpRequestHead, InvalidTimeCondition)
{
    // Besides the largest 64-bit value, these are the nearest times outside the range:
    // 253402300800 is the first second of year 10000, and -62167219201 is the last second before
    // year 0.
    for (telk_off_t value : {telk_off_t(INT64_MAX), telk_off_t(253402300800), telk_off_t(-62167219201)}) {
        SCOPED_TRACE(value);
        Req r;
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE)), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_TIMEVALUE_LARGE, value), TELKE_OK);
        EXPECT_EQ(r.build(), TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_STREQ(r.errbuf, "Invalid TIMEVALUE");
    }
    Req r;
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE)), TELKE_OK);
    // One second less than the refused value is the end of 9999, the last time that four digits
    // can hold.
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_TIMEVALUE_LARGE, telk_off_t(253402300799)), TELKE_OK);
    ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
    EXPECT_NE(r.head().find("\r\nIf-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"), std::string::npos);
    // The start of year 999. Written without a leading zero the year would have three digits and
    // the date would be malformed.
    ASSERT_EQ(telk_easy_setopt(r.easy, TELKOPT_TIMEVALUE_LARGE, telk_off_t(-30641760000)), TELKE_OK);
    ASSERT_EQ(r.build(), TELKE_OK) << r.errbuf;
    EXPECT_NE(r.head().find("\r\nIf-Modified-Since: Tue, 01 Jan 0999 00:00:00 GMT\r\n"), std::string::npos)
        << r.head();
}

TEST(HttpHeaderHelpers, ValueCopyAndToken)
{
    // The copy has the blanks and tabs around the value removed, keeps those inside, and belongs
    // to the caller, who releases it with tfree.
    char* v = Telk_http_header_value_copy("Name:  a value \t");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "a value");
    tfree(v);
    // A semicolon also ends a name, so this is a header with an empty value. That differs from a
    // line with no separator, which gives a null pointer, as checked next.
    v = Telk_http_header_value_copy("Name;");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    tfree(v);
    EXPECT_EQ(Telk_http_header_value_copy("no separator"), nullptr);
    // A value longer than the limit is cut to HTTP_HEADER_VALUE_MAX characters and still returned,
    // not refused.
    std::string huge = "X-Huge: " + std::string(HTTP_HEADER_VALUE_MAX + 100, 'v');
    v = Telk_http_header_value_copy(huge.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::strlen(v), HTTP_HEADER_VALUE_MAX);
    tfree(v);

    // Names and tokens match without regard to case, and the token may stand anywhere in the
    // comma-separated list. The last of these three checks has the token under another header's
    // name, which must not count.
    EXPECT_TRUE(
        Telk_http_header_has_token("transfer-encoding: gzip, CHUNKED", "Transfer-Encoding:", "chunked"));
    EXPECT_FALSE(Telk_http_header_has_token("Transfer-Encoding: gzip", "Transfer-Encoding:", "chunked"));
    EXPECT_FALSE(Telk_http_header_has_token("TE: chunked", "Transfer-Encoding:", "chunked"));

    Req r;
    // The first line merely begins with the wanted name, the second matches in other case and with
    // a semicolon, and the third matches exactly but comes later. The second must be found: the
    // first full match wins.
    ASSERT_TRUE(r.header("X-Longer: 1"));
    ASSERT_TRUE(r.header("x-long; "));
    ASSERT_TRUE(r.header("X-Long: 2"));
    EXPECT_STREQ(Telk_http_find_user_header(r.t, "X-Long", 6), "x-long; ");
    // The length passed is that of the name searched for, and a header whose name goes on after it
    // is no match.
    EXPECT_EQ(Telk_http_find_user_header(r.t, "X-Lon", 5), nullptr);
}

// ---- The do slot over a filter chain

// A connection to example.test:80 whose chain is one connected scripted filter playing wire (which
// stays the caller's), attached to t.
struct WiredConnection {
    Transfer* t;
    Connection conn{};
    // Becomes true once the filter is in the chain and the connection is attached. If the filter
    // cannot be made, the constructor returns early and the destructor discards a chain that holds
    // no filter.
    bool ok = false;
    WiredConnection(Transfer* tr, telk_test::ScriptedFilter* wire) : t(tr)
    {
        wire->owned = false;
        Telk_conn_cf_init_fields(&conn);
        conn.host.name = "example.test";
        conn.host.dispname = "example.test";
        conn.remote_port = 80;
        conn.handler = Telk_lookup_scheme_string("http");
        ConnFilter* cf = telk_test::make_scripted_filter(wire);
        if (!cf)
            return;
        Telk_conn_cf_add(t, &conn, FIRSTSOCKET, cf);
        // Marked as connected by hand, since no connect step runs here and the do slot expects a
        // chain it can send through.
        cf->connected = true;
        t->conn = &conn;
        ok = true;
    }
    ~WiredConnection()
    {
        // The chain is emptied while the transfer is still attached. Tests declare this object
        // after the wire and the Req, so it is destroyed while both still exist.
        Telk_conn_cf_discard_all(t, &conn, FIRSTSOCKET);
        t->conn = nullptr;
    }
};

TEST(HttpDo, SendsTheHeadInPiecesAndCountsTheRequestSize)
{
    telk_test::ScriptedFilter wire;
    // The wire takes at most 7 bytes per write, so the 55-byte head needs 8 writes, and the do
    // slot has to carry on after a partial one.
    wire.take_each = 7;
    Req r("http://example.test/path");
    WiredConnection wired(r.t, &wire);
    ASSERT_TRUE(wired.ok);
    Connection& conn = wired.conn;

    // Checks that the http handler leads to Telk_http_do, which the second half of the test calls
    // directly.
    ASSERT_EQ(conn.handler->do_it, Telk_http_do);
    bool done = false;
    ASSERT_EQ(conn.handler->do_it(r.t, &done), TELKE_OK);
    std::string const expected = "GET /path HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
    EXPECT_TRUE(done);
    EXPECT_EQ(wire.sent, expected);
    long size = 0;
    ASSERT_EQ(telk_easy_getinfo(r.easy, TELKINFO_REQUEST_SIZE, &size), TELKE_OK);
    EXPECT_EQ(size, long(expected.size()));
    // A GET has no body, so once the head is out only receiving is left. A send bit still set
    // would keep the transfer waiting to write.
    EXPECT_EQ(r.t->req.keepon, KEEP_RECV);

    // A socket that is not ready leaves the rest to the doing slot.
    wire.sent.clear();
    // The first write now reports that it would block. The do slot returns TELKE_OK with done
    // false, which is no error but a request to be called again.
    wire.writes = {telk_test::FilterStep::again()};
    ASSERT_EQ(Telk_http_do(r.t, &done), TELKE_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(wire.sent, "");
    ASSERT_EQ(conn.handler->doing(r.t, &done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(wire.sent, expected);
    ASSERT_EQ(telk_easy_getinfo(r.easy, TELKINFO_REQUEST_SIZE, &size), TELKE_OK);
    // The size adds up over the requests of the handle: two heads of 55 bytes make 110. Bytes must
    // be counted when they are sent, or the blocked attempt would be counted too.
    EXPECT_EQ(size, long(2 * expected.size()));
}

TEST(HttpDo, AFailedBuildSendsNothing)
{
    telk_test::ScriptedFilter wire;
    Req r;
    WiredConnection wired(r.t, &wire);
    ASSERT_TRUE(wired.ok);
    // The line break in the header makes the build fail. The error has to come back from the do
    // slot before the wire sees a byte.
    ASSERT_TRUE(r.header("X: a\r\nY: b"));
    bool done = false;
    EXPECT_EQ(Telk_http_do(r.t, &done), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(wire.sent, "");
}

// ---- Allocation failures

TEST(HttpRequestAlloc, SweepOverBuilding)
{
    // The body is run again with allocations failing at different points. It returns false when a
    // failure came through and true when the whole job succeeded, so everything it makes has to be
    // local and released on each way out.
    telk_test::sweep_allocation_failures([&] {
        Req r("http://u:p@example.test:8080/p?q=1");
        if (!r.t)
            return false;
        // The chain stops at the first step that fails. A resume offset of 0 means no resume, so
        // the range option is used as given.
        bool ok = telk_easy_setopt(r.easy, TELKOPT_USERAGENT, "ua") == TELKE_OK &&
                  telk_easy_setopt(r.easy, TELKOPT_REFERER, "http://r/") == TELKE_OK &&
                  telk_easy_setopt(r.easy, TELKOPT_COPYPOSTFIELDS, "a=b") == TELKE_OK &&
                  telk_easy_setopt(r.easy, TELKOPT_TRANSFER_ENCODING, 1L) == TELKE_OK &&
                  telk_easy_setopt(r.easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(0)) == TELKE_OK &&
                  telk_easy_setopt(r.easy, TELKOPT_RANGE, "1-2") == TELKE_OK && r.header("Host: vh:1") &&
                  r.header("Connection: keep") && r.header("X-Empty;");
        if (!ok)
            return false;
        r.t->http.proxy_absolute = true;
        TELKcode rc = r.build();
        // Running out of memory is the one error accepted here, and it must leave the buffer empty
        // instead of holding the part written before the failure.
        if (rc == TELKE_OUT_OF_MEMORY) {
            EXPECT_EQ(r.out.length(), 0u);
            return false;
        }
        EXPECT_EQ(rc, TELKE_OK);
        // Checked after a sweep of failures to show that the head comes out complete. The total in
        // 1-2/3 is the length of the 3-byte fields, port 8080 is kept because it is not the
        // default, and the u:p credentials are not in the target.
        EXPECT_EQ(r.head(), "POST http://example.test:8080/p?q=1 HTTP/1.1\r\nHost: vh:1\r\n"
                            "Content-Range: bytes 1-2/3\r\nUser-Agent: ua\r\nAccept: */*\r\n"
                            "Connection: keep, TE\r\nTE: gzip\r\nReferer: http://r/\r\n"
                            "Proxy-Connection: Keep-Alive\r\nX-Empty:\r\nContent-Length: 3\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
        return true;
    });
}

// Without HTTP/2 there is no server push: the pushed-header lookups find nothing, whatever they get.
TEST(HttpPush, PushedHeadersAreNeverThere)
{
    EXPECT_EQ(telk_pushheader_bynum(nullptr, 0), nullptr);
    EXPECT_EQ(telk_pushheader_byname(nullptr, ":path"), nullptr);
}

// ---- The generic request record

TEST(HttpRequestRecord, WritesAuthorityAndOriginForms)
{
    telk_test::sweep_allocation_failures([&] {
        // With neither scheme nor path the request target is the authority alone, as CONNECT needs
        // it.
        Result<HttpRequest*> c = Telk_http_request_create("CONNECT", nullptr, "proxy.test:443", nullptr);
        if (!c.is_ok()) {
            EXPECT_EQ(c.code(), TELKE_OUT_OF_MEMORY);
            return false;
        }
        HttpRequest* req = c.value();
        DynBuf out(HTTP_REQUEST_HEAD_MAX);
        // The chain may stop halfway, but the request exists by then, so it is freed below whether
        // ok is true or false.
        bool ok = req->headers.add_strings("Host", "proxy.test:443") == TELKE_OK &&
                  Telk_http_request_write_head(req, 1, out) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(std::string(out.c_str()),
                      "CONNECT proxy.test:443 HTTP/1.1\r\nHost: proxy.test:443\r\n\r\n");
        }
        Telk_http_request_free(req);
        return ok;
    });

    Result<HttpRequest*> g = Telk_http_request_create("GET", "http", "h.test", "/x");
    ASSERT_TRUE(g.is_ok());
    DynBuf out(HTTP_REQUEST_HEAD_MAX);
    // The number passed is the minor version: 0 writes HTTP/1.0 here, while 1 wrote HTTP/1.1
    // above. With a scheme given, the target is the full URL.
    ASSERT_EQ(Telk_http_request_write_head(g.value(), 0, out), TELKE_OK);
    EXPECT_STREQ(out.c_str(), "GET http://h.test/x HTTP/1.0\r\n\r\n");
    Telk_http_request_free(g.value());

    // A line break in the authority is refused when the request is created, so there is no request
    // to write or free.
    Result<HttpRequest*> bad = Telk_http_request_create("CONNECT", nullptr, "h:1\r\nX: y", nullptr);
    EXPECT_EQ(bad.code(), TELKE_BAD_FUNCTION_ARGUMENT);
}

} // namespace
} // namespace telk

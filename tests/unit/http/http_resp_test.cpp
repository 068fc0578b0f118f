// HTTP/1.x responses fed to the write_response slot without a connection (whole, byte by byte and split
// at every boundary), the end-of-block decisions, the empty-reply check and the redirect follow.
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/info.h"
#include "easy/lifecycle.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "http/chunked.h"
#include "http/http.h"
#include "http/http_resp.h"
#include "support/alloc_hooks.h"
#include "unit/http/recording_handle.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace telk {
namespace {

// An easy handle recording what its callbacks get, its HTTP state set up as for a new transfer.
class Handle : public RecordingHandle {
public:
    // A null t is let through here without touching it, so that a test's own ASSERT on ok or on t
    // reports the failure instead of a crash inside the constructor.
    Handle()
    {
        if (t)
            Telk_http_transfer_init(t);
    }
    // This body runs before the base class destructor, so t can still be used to free what it
    // points to. The tests call the response functions directly and no transfer end runs for them,
    // which would leave both strings behind. The alias list belongs to this class, not to the easy
    // handle, and stays null in a test that sets no alias.
    ~Handle()
    {
        if (t) {
            // multi_done releases these in a running transfer.
            tfree_and_null(t->req.newurl);
            tfree_and_null(t->req.location);
        }
        telk_slist_free_all(aliases);
    }
    // A copy would hold the same alias list and the same request strings, and the second
    // destructor would free them again.
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;

    // The namespace has to be spelled out: inside the class the plain name finds this member, not
    // the free function that searches the recorded messages.
    bool said(std::string const& line) const { return telk::said(sink, line); }
    // Feeds input in pieces ending at the given offsets (the last piece runs to the end and carries the
    // end of the stream), stopping at the first failure.
    TELKcode feed(std::string const& input, std::vector<size_t> const& cuts = {})
    {
        // The offsets must rise and stay within the input, as each length is the difference of two
        // unsigned values and a step back would wrap to a huge one. With "hello" and a cut at 2
        // the calls get "he" without the end of the stream and "llo" with it. An empty input
        // without cuts still makes one call, of length 0 with the end of the stream, which is how
        // the tests act out a server that closes without a word.
        size_t start = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(input.size());
        for (size_t i = 0; i < ends.size(); ++i) {
            bool eos = i + 1 == ends.size();
            TELKcode rc = Telk_http_write_response(t, input.data() + start, ends[i] - start, eos);
            start = ends[i];
            // The pieces after a failing one are not fed, so a response that is refused early
            // gives the same outcome whether the rest of it was in the same read or not.
            if (rc != TELKE_OK)
                return rc;
        }
        return TELKE_OK;
    }
    long info_long(TELKINFO what)
    {
        // The start value -1 makes an info call that wrote nothing show up in the comparison. The
        // check is an EXPECT because a fatal assertion needs a function returning void.
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(easy, what, &v), TELKE_OK);
        return v;
    }
    std::string info_string(TELKINFO what)
    {
        // A missing string comes back as the text "(null)", so a test can compare it like any
        // other value and tell it from a string that is present but empty.
        char* v = nullptr;
        EXPECT_EQ(telk_easy_getinfo(easy, what, &v), TELKE_OK);
        return v ? v : "(null)";
    }

    // Kept as a member because the list has to be released with the handle, after the response
    // that was matched against it.
    telk_slist* aliases = nullptr;
};

// Options a response case runs with.
struct Setup {
    bool http09 = false;
    bool alias_icy = false;
    bool failonerror = false;
    bool ignorecl = false;
    // Zero leaves the option unset and so means no limit in these cases; the same goes for resume
    // below, where zero stands for a plain download from the start.
    int64_t maxfilesize = 0;
    bool user = false;       // server credentials are set
    bool proxy_user = false; // proxy credentials are set
    int64_t resume = 0;
};

// Takes the handle by reference and returns void, which the fatal assertions need. A failed
// assertion leaves only this function: run() goes on and feeds the response with the options set
// so far, but the test is already marked as failed. The request state is initialised last, once
// the options are in place, as the tests that set their options by hand do too.
void apply(Handle& h, Setup const& s)
{
    if (s.http09) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_HTTP09_ALLOWED, 1L), TELKE_OK);
    }
    if (s.alias_icy) {
        // The list is stored in the handle before it is given to the option, so the destructor can
        // free it even when setting the option fails.
        h.aliases = telk_slist_append(nullptr, "ICY");
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_HTTP200ALIASES, h.aliases), TELKE_OK);
    }
    if (s.failonerror) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_FAILONERROR, 1L), TELKE_OK);
    }
    if (s.ignorecl) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_IGNORE_CONTENT_LENGTH, 1L), TELKE_OK);
    }
    if (s.maxfilesize) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_MAXFILESIZE_LARGE, static_cast<telk_off_t>(s.maxfilesize)),
                  TELKE_OK);
    }
    if (s.user) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_USERPWD, "user:secret"), TELKE_OK);
    }
    if (s.proxy_user) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_PROXYUSERPWD, "puser:psecret"), TELKE_OK);
    }
    if (s.resume) {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_RESUME_FROM_LARGE, static_cast<telk_off_t>(s.resume)),
                  TELKE_OK);
    }
    Telk_http_request_init(h.t);
}

// All that is compared between a response fed whole and the same response fed in pieces. The
// defaulted equality covers each member, so a new field joins the comparison as soon as run()
// fills it. It must therefore hold nothing that depends on how the input was cut, such as a count
// of calls.
struct Outcome {
    TELKcode rc = TELKE_OK;
    std::string body;
    std::vector<std::string> headers;
    std::string error;
    int code = 0;
    int version = 0;
    bool close = false;
    bool in_headers = true;
    int64_t header_size = 0;

    bool operator==(Outcome const&) const = default;
};

// The test framework uses this operator to print an Outcome when a comparison fails. Of the header
// lines it shows just their number, and it leaves out in_headers and header_size, so two outcomes
// that print alike can still be unequal in one of these.
std::ostream& operator<<(std::ostream& os, Outcome const& o)
{
    os << "rc=" << o.rc << " code=" << o.code << " version=" << o.version << " close=" << o.close
       << " error='" << o.error << "' body='" << o.body << "' headers=" << o.headers.size();
    return os;
}

// Builds a new Handle for each call, so no state of one split can leak into the next. The results
// are copied out before the Handle goes away at the end of the function, as the error buffer and
// the response state go with it. A failing response is recorded in the same way as a good one,
// including the body and headers delivered before the failure.
Outcome run(std::string const& input, Setup const& s, std::vector<size_t> const& cuts)
{
    Outcome out;
    Handle h;
    EXPECT_TRUE(h.ok);
    apply(h, s);
    out.rc = h.feed(input, cuts);
    out.body = h.sink.body;
    out.headers = h.sink.headers;
    out.error = h.errbuf;
    out.code = h.t->info.httpcode;
    out.version = h.t->info.httpversion;
    out.close = h.t->http_resp.close;
    out.in_headers = h.t->http_resp.in_headers;
    out.header_size = h.t->info.header_size;
    return out;
}

struct ResponseCase {
    char const* name;
    std::string input;
    Setup setup;
    TELKcode rc;
    // Zero means that no status line was accepted, which holds for the version as well. A body
    // without any head that was allowed has code 0 but version 9, and a status line matched
    // through the alias counts as version 10.
    int code;
    int version;
    std::string body;
    // Whether the connection has to end with this response. It is true where only the close marks
    // the end of the body, where a header or HTTP/1.0 asks for it, and for several failures, but
    // not for all of them: a refused Content-Length leaves it false. Take the value for a new row
    // from the code path the row runs through, not from its rc.
    bool close;
    // The whole text of the error buffer, compared for equality; it is empty where nothing may be
    // written there.
    std::string error;
};

std::vector<ResponseCase> response_cases()
{
    Setup none;
    Setup http09;
    // Allows a body without a status line, but only as the very start of a response. The row with
    // a 100 block followed by "hello" runs with this setup and still fails, because a server that
    // has sent one status line is not speaking HTTP/0.9.
    http09.http09 = true;
    Setup icy;
    // With "ICY" as an alias, the line "ICY 200 OK" is read as a status line of version 10 with
    // code 200, and the body runs until the close. Without the alias the same bytes look like a
    // bare body and are refused.
    icy.alias_icy = true;
    Setup fail;
    fail.failonerror = true;
    Setup ignorecl;
    // The row with a length of 2 and the body "hello" delivers all five bytes under this setup,
    // and with the length out of play only the close can end the body.
    ignorecl.ignorecl = true;
    Setup maxsize;
    // A length of 1001 is one byte over and fails while the headers are read. The length
    // 18446744073709551616 is 2 to the power of 64, too large even for an unsigned 64-bit number:
    // with a limit set it counts as exceeding it, without one the length is dropped and the body
    // is read to the end.
    maxsize.maxfilesize = 1000;
    Setup user;
    user.user = true;
    // The combined setups start as copies of the failing one, so that each differs from it in a
    // single field and a changed result can be put down to that field.
    Setup fail_user = fail;
    fail_user.user = true;
    Setup fail_proxy_user = fail;
    fail_proxy_user.proxy_user = true;
    Setup fail_resume = fail;
    // A 416 to a resumed request is no failure here, as the file may have been complete already.
    // Its row expects success but an empty body: the four bytes "page" are an error text and must
    // not end up at the end of the partial download.
    fail_resume.resume = 100;
    std::string h11 = "HTTP/1.1 200 OK\r\n";
    // Order in a row: name, input, setup, rc, code, version, body, close, error. A row must stay
    // true for each way of cutting its input, so an input whose result depends on the size of a
    // read does not belong here. Rows that fail with a code other than 0 show that the status line
    // was taken before the failure; rows with code 0 failed on the status line itself. The NUL row
    // passes a length of 10 to the string constructor, as the zero byte would otherwise end the
    // text after "X: a".
    return {
        {"content length", h11 + "Content-Length: 5\r\n\r\nhello", none, TELKE_OK, 200, 11, "hello", false,
         ""},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", none, TELKE_OK, 200, 11, "", false,
         ""},
        {"long reason phrase", "HTTP/1.1 200 " + std::string(150, 'r') + "\r\nContent-Length: 2\r\n\r\nok",
         none, TELKE_OK, 200, 11, "ok", false, ""},
        {"tab after the version", "HTTP/1.1\t201 Created\r\nContent-Length: 0\r\n\r\n", none, TELKE_OK, 201,
         11, "", false, ""},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", none, TELKE_OK, 200, 11, "ok", false,
         ""},
        {"body beyond the length is cut", h11 + "Content-Length: 5\r\n\r\nhelloEXTRA", none, TELKE_OK, 200,
         11, "hello", false, ""},
        {"1.0 closes", "HTTP/1.0 200 OK\r\n\r\nuntil close", none, TELKE_OK, 200, 10, "until close", true,
         ""},
        {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", none,
         TELKE_OK, 200, 10, "x", false, ""},
        {"1.1 Connection: close", h11 + "Connection: Upgrade, close\r\nContent-Length: 1\r\n\r\nx", none,
         TELKE_OK, 200, 11, "x", true, ""},
        {"1.1 without size is close-delimited", h11 + "\r\nto the end", none, TELKE_OK, 200, 11, "to the end",
         true, ""},
        {"chunked", h11 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", none,
         TELKE_OK, 200, 11, "hello world", false, ""},
        {"chunked beats Content-Length",
         h11 + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\n\r\n",
         none, TELKE_OK, 200, 11, "hello", false, ""},
        // whatever the coding, only the close ends such a body
        {"transfer coding without chunked",
         h11 + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nraw bytes", none, TELKE_OK, 200, 11,
         "raw bytes", true, ""},
        {"ignored Content-Length", h11 + "Content-Length: 2\r\n\r\nhello", ignorecl, TELKE_OK, 200, 11,
         "hello", true, ""},
        {"Content-Length overflow reads to the end",
         h11 + "Content-Length: 18446744073709551616\r\n\r\nall of it", none, TELKE_OK, 200, 11, "all of it",
         true, ""},
        {"Content-Length overflow with a size limit", h11 + "Content-Length: 18446744073709551616\r\n\r\n",
         maxsize, TELKE_FILESIZE_EXCEEDED, 200, 11, "", false, "Maximum file size exceeded"},
        {"Content-Length above the size limit", h11 + "Content-Length: 1001\r\n\r\n", maxsize,
         TELKE_FILESIZE_EXCEEDED, 200, 11, "", false, "Maximum file size exceeded"},
        {"invalid Content-Length", h11 + "Content-Length: 12abc\r\n\r\n", none, TELKE_WEIRD_SERVER_REPLY, 200,
         11, "", false, "Invalid Content-Length: 12abc"},
        {"negative Content-Length", h11 + "Content-Length: -1\r\n\r\n", none, TELKE_WEIRD_SERVER_REPLY, 200,
         11, "", false, "Invalid Content-Length: -1"},
        {"the same Content-Length twice", h11 + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", none,
         TELKE_OK, 200, 11, "ok", false, ""},
        {"conflicting Content-Length", h11 + "Content-Length: 5\r\nContent-Length: 2\r\n\r\nhello", none,
         TELKE_WEIRD_SERVER_REPLY, 200, 11, "", false, "Invalid Content-Length: 2"},
        {"stream ends inside a header line", h11 + "Content-Le", none, TELKE_RECV_ERROR, 200, 11, "", true,
         "Connection closed inside the response headers"},
        {"stream ends before the empty line", h11 + "Content-Length: 0\r\n", none, TELKE_RECV_ERROR, 200, 11,
         "", true, "Connection closed inside the response headers"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", none, TELKE_OK, 204, 11, "", false, ""},
        {"folded header", h11 + "X-Long: one\r\n two\r\n\tthree\r\nContent-Length: 2\r\n\r\nok", none,
         TELKE_OK, 200, 11, "ok", false, ""},
        {"continuation as the first header", h11 + " two\r\n\r\n", none, TELKE_WEIRD_SERVER_REPLY, 200, 11,
         "", false, "Header without colon"},
        {"header without colon", h11 + "Content-Length: 0\r\nbogus\r\n\r\n", none, TELKE_WEIRD_SERVER_REPLY,
         200, 11, "", false, "Header without colon"},
        {"NUL in a header", h11 + std::string("X: a\0b\r\n\r\n", 10), none, TELKE_WEIRD_SERVER_REPLY, 200, 11,
         "", false, "Nul byte in header"},
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + h11 + "Content-Length: 2\r\n\r\nok", none,
         TELKE_OK, 200, 11, "ok", false, ""},
        {"103 hints then 200",
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + h11 +
             "Content-Length: 0\r\n\r\n",
         none, TELKE_OK, 200, 11, "", false, ""},
        {"1xx then no status line", "HTTP/1.1 100 Continue\r\n\r\nhello", http09, TELKE_WEIRD_SERVER_REPLY,
         100, 11, "", true, "Invalid status line"},
        {"101 on 1.0", "HTTP/1.0 101 Switching Protocols\r\n\r\n", none, TELKE_WEIRD_SERVER_REPLY, 101, 10,
         "", true, "unexpected 101 response code"},
        {"code below 100", "HTTP/1.1 099 Odd\r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 99, 11, "", false,
         "Unsupported response code in HTTP response"},
        {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", false,
         "Unsupported HTTP/1 subversion in response"},
        {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", false,
         "Unsupported HTTP/1 subversion in response"},
        {"HTTP/2 with a blank", "HTTP/2 200 \r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", false,
         "Unsupported HTTP version (2.0) in response"},
        {"HTTP/3 with a blank", "HTTP/3 404 \r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", false,
         "Unsupported HTTP version (3.0) in response"},
        {"HTTP/2 without a blank", "HTTP/2 200\r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", false,
         "Unsupported HTTP version in response"},
        {"HTTP/4", "HTTP/4 200 OK\r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", false,
         "Unsupported HTTP version in response"},
        {"lower-case http", "http/1.1 200 OK\r\n\r\n", none, TELKE_WEIRD_SERVER_REPLY, 0, 0, "", false,
         "Invalid status line"},
        {"HTTP/0.9 refused", "just a body", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", true,
         "Received HTTP/0.9 when not allowed"},
        {"HTTP/0.9 allowed", "just a body\nwith lines", http09, TELKE_OK, 0, 9, "just a body\nwith lines",
         true, ""},
        {"HTTP/0.9 that starts like a status line", "HTTP 1.1 is no version\n", http09, TELKE_OK, 0, 9,
         "HTTP 1.1 is no version\n", true, ""},
        {"alias", "ICY 200 OK\r\nicy-name: radio\r\n\r\nmusic", icy, TELKE_OK, 200, 10, "music", true, ""},
        {"alias not configured", "ICY 200 OK\r\n\r\n", none, TELKE_UNSUPPORTED_PROTOCOL, 0, 0, "", true,
         "Received HTTP/0.9 when not allowed"},
        {"FAILONERROR with 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", fail,
         TELKE_HTTP_RETURNED_ERROR, 404, 11, "", false, "The requested URL returned error: 404"},
        {"404 without FAILONERROR", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", none, TELKE_OK,
         404, 11, "gone", false, ""},
        // credentials no scheme here can try again are refused for good; a resumed download may
        // already be complete
        {"FAILONERROR with 401 and credentials", "HTTP/1.1 401 Who\r\nContent-Length: 2\r\n\r\nno", fail_user,
         TELKE_HTTP_RETURNED_ERROR, 401, 11, "", false, "The requested URL returned error: 401"},
        {"401 and credentials", "HTTP/1.1 401 Who\r\nContent-Length: 2\r\n\r\nno", user, TELKE_OK, 401, 11,
         "no", false, ""},
        {"FAILONERROR with 401, proxy credentials only", "HTTP/1.1 401 Who\r\nContent-Length: 2\r\n\r\nno",
         fail_proxy_user, TELKE_HTTP_RETURNED_ERROR, 401, 11, "", false,
         "The requested URL returned error: 401"},
        {"FAILONERROR with 407 and proxy credentials", "HTTP/1.1 407 Proxy\r\nContent-Length: 2\r\n\r\nno",
         fail_proxy_user, TELKE_HTTP_RETURNED_ERROR, 407, 11, "", false,
         "The requested URL returned error: 407"},
        {"FAILONERROR with 407, server credentials only", "HTTP/1.1 407 Proxy\r\nContent-Length: 2\r\n\r\nno",
         fail_user, TELKE_HTTP_RETURNED_ERROR, 407, 11, "", false, "The requested URL returned error: 407"},
        {"FAILONERROR with 416 on a resumed GET", "HTTP/1.1 416 Range\r\nContent-Length: 4\r\n\r\npage",
         fail_resume, TELKE_OK, 416, 11, "", false, ""},
        {"FAILONERROR with 416 without resuming", "HTTP/1.1 416 Range\r\nContent-Length: 4\r\n\r\npage", fail,
         TELKE_HTTP_RETURNED_ERROR, 416, 11, "", false, "The requested URL returned error: 416"},
        {"FAILONERROR with 399", "HTTP/1.1 399 Odd\r\nContent-Length: 0\r\n\r\n", fail, TELKE_OK, 399, 11, "",
         false, ""},
    };
}

// Every case gives the same outcome however its bytes are split.
TEST(HttpResponse, TableFedWholeByteByByteAndSplitEverywhere)
{
    // Each row is run once whole, once in single bytes and once for each possible cut in two. The
    // whole run is checked against the table and the others against the whole run, which also
    // covers the header lines and the header size that the table does not list.
    for (ResponseCase const& c : response_cases()) {
        SCOPED_TRACE(c.name);
        Outcome whole = run(c.input, c.setup, {});
        EXPECT_EQ(whole.rc, c.rc);
        EXPECT_EQ(whole.code, c.code);
        EXPECT_EQ(whole.version, c.version);
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.close, c.close);
        EXPECT_EQ(whole.error, c.error);
        // A failed response may stop with its head half delivered, so the checks on complete
        // headers hold for successful ones only.
        if (c.rc == TELKE_OK) {
            EXPECT_FALSE(whole.in_headers);
            std::string headers;
            for (std::string const& line : whole.headers)
                headers += line;
            // Both sides start with as many bytes as the delivered header lines have together, so
            // this proves that the lines are the unchanged front of the input with nothing lost,
            // merged or reordered. In the row "content length" they are 17, 19 and 2 bytes long,
            // 38 in all, and header_size below must be 38 as well. Blocks of 1xx responses count
            // in both.
            EXPECT_EQ(headers + whole.body, c.input.substr(0, headers.size()) + c.body);
            // Version 9 is a body without a head, for which the header size is not compared.
            if (whole.version != 9) {
                EXPECT_EQ(whole.header_size, static_cast<int64_t>(headers.size()));
            }
        }
        // The cuts run from 1 to one less than the length, so that each piece, the last included,
        // holds exactly one byte and the end of the stream comes together with the final byte.
        std::vector<size_t> bytes;
        for (size_t i = 1; i < c.input.size(); ++i)
            bytes.push_back(i);
        // This catches code that looks for a line end, a chunk size or the start of a status line
        // in a single read only, without keeping the part it has already seen.
        EXPECT_EQ(run(c.input, c.setup, bytes), whole) << "byte by byte";
        for (size_t i = 1; i < c.input.size(); ++i)
            EXPECT_EQ(run(c.input, c.setup, {i}), whole) << "split at " << i;
    }
}

TEST(HttpResponse, EachTransferReportsTheContentTypeOfItsOwnResponse)
{
    // Longer and shorter types in turn, and a response without one, on the same handle.
    char const* const types[] = {"text/html; charset=utf-8", "a/b", nullptr,
                                 "application/x-a-rather-long-type", "text/plain"};
    // One handle serves all five responses on purpose: a new one each time could not show a
    // content type left over from the response before.
    Handle h;
    ASSERT_TRUE(h.ok);
    for (char const* type : types) {
        // Two resets are needed between responses: this one clears what the info calls report, the
        // next one the state of the response parser. Without the first, the response that has no
        // type could still report the one before it.
        Telk_reset_info(h.t);
        Telk_http_request_init(h.t);
        std::string input = "HTTP/1.1 200 OK\r\n";
        if (type)
            input += std::string("Content-Type: ") + type + "\r\n";
        input += "Content-Length: 0\r\n\r\n";
        ASSERT_EQ(h.feed(input), TELKE_OK);
        EXPECT_EQ(h.info_string(TELKINFO_CONTENT_TYPE), type ? type : "(null)");
    }
}

TEST(HttpResponse, HeaderLinesReachTheWritersWithTheirFlags)
{
    std::string input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n"
                        "Content-Type:  text/html; charset=utf-8 \r\nContent-Length: 2\r\n\r\nok";
    Handle h;
    ASSERT_TRUE(h.ok);
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed(input), TELKE_OK);
    // A folded header stays two writes, with the second line keeping its leading blank, and the
    // lines of the 100 block come ahead of the real head. The blanks around the content type
    // survive here too; they are trimmed only in the value that the info call returns.
    std::vector<std::string> want = {"HTTP/1.1 100 Continue\r\n",
                                     "\r\n",
                                     "HTTP/1.1 200 OK\r\n",
                                     "X-A: one\r\n",
                                     " two\r\n",
                                     "Content-Type:  text/html; charset=utf-8 \r\n",
                                     "Content-Length: 2\r\n",
                                     "\r\n"};
    EXPECT_EQ(h.sink.headers, want);
    EXPECT_EQ(h.sink.body, "ok");
    EXPECT_EQ(h.info_long(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(h.info_long(TELKINFO_HTTP_VERSION), TELK_HTTP_VERSION_1_1);
    EXPECT_EQ(h.info_string(TELKINFO_CONTENT_TYPE), "text/html; charset=utf-8");
    // The last two bytes of the input are the body "ok"; all the rest, the 100 block included,
    // counts as header.
    EXPECT_EQ(h.info_long(TELKINFO_HEADER_SIZE), static_cast<long>(input.size() - 2));
    EXPECT_EQ(h.t->http_resp.deducted_header_bytes, 25);
    EXPECT_TRUE(h.t->req.download_done);
    // With header bytes beyond the 25 deducted ones there has been a reply, so the check for an
    // empty one lets this request end well.
    EXPECT_EQ(Telk_http_done(h.t, TELKE_OK, false), TELKE_OK);
}

// A writer recording the WRITE_* type of every header write.
std::vector<unsigned> g_header_types;

// The write function has no pointer to the test, so it records into a variable of the whole file,
// which a test has to clear before it feeds anything. Body writes are not recorded but still
// handed on, as a writer that keeps data back would starve the ones after it.
TELKcode type_probe_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    if (type & WRITE_HEADER)
        g_header_types.push_back(type);
    return Telk_writer_pass_on(t, w, type, buf, len);
}

// The probe needs no data of its own, so its context is the plain ClientWriter and the default
// functions do for init and close. A writer with extra fields would have to give the size of its
// own structure here.
constinit WriterType const kTypeProbe = {
    .name = "type-probe",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = type_probe_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

TEST(HttpResponse, StatusAnd1xxLinesAreFlagged)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    Telk_http_request_init(h.t);
    // The probe goes into the raw phase, ahead of any decoding, where it sees the type bits as the
    // response parser set them. It has to be in the stack before the first byte is fed, or the
    // first status line would be missed.
    Result<ClientWriter*> w = Telk_writer_create(h.t, &kTypeProbe, WRITER_PHASE_RAW);
    ASSERT_TRUE(w.is_ok());
    ASSERT_EQ(Telk_writer_add(h.t, w.value()), TELKE_OK);
    g_header_types.clear();
    ASSERT_EQ(h.feed("HTTP/1.1 103 Early\r\nLink: <a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
              TELKE_OK);
    // Six writes for six lines: status line, Link and empty line of the 103, then the same three
    // places of the 200. The status bit marks the first line of a block only, and the 1xx bit
    // stays on for the whole interim block up to its empty line and must be gone on the next
    // status line.
    std::vector<unsigned> want = {WRITE_HEADER | WRITE_STATUS | WRITE_1XX,
                                  WRITE_HEADER | WRITE_1XX,
                                  WRITE_HEADER | WRITE_1XX,
                                  WRITE_HEADER | WRITE_STATUS,
                                  WRITE_HEADER,
                                  WRITE_HEADER};
    EXPECT_EQ(g_header_types, want);
}

TEST(HttpResponse, ChunkedInstallsTheDecoderOnce)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    Telk_http_request_init(h.t);
    // The coding is named twice, but the body is chunked once. A second decoder would be fed the
    // already decoded "abc", which is no chunk size, and would fail.
    ASSERT_EQ(h.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"),
              TELKE_OK);
    EXPECT_EQ(Telk_writers_in_phase(h.t, WRITER_PHASE_TRANSFER_DECODE), 1u);
    // Decoding comes right after the raw bytes, before the download limits and the pause buffer.
    std::vector<std::string> stack;
    // Follows the links from the head of the stack, which is the order the data takes through the
    // writers.
    for (ClientWriter* w = h.t->writer_stack; w; w = w->next)
        stack.emplace_back(w->type->name);
    EXPECT_EQ(stack, (std::vector<std::string>{"raw", "chunked", "protocol", "cw-pause", "cw-out"}));
    EXPECT_TRUE(h.t->req.chunked);
    // Chunks carry their own lengths, so the total size stays at -1, unknown, and the end of the
    // download comes from the chunk of size 0.
    EXPECT_EQ(h.t->req.size, -1);
    EXPECT_EQ(h.sink.body, "abc");
    EXPECT_TRUE(h.t->req.download_done);
}

TEST(HttpResponse, HeadResponseIgnoresTransferEncoding)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    // Set before the request state is initialised; it makes the transfer a HEAD request, whose
    // answer ends with its headers whatever they announce. Taking the coding seriously here would
    // mean waiting for chunks that are never sent.
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_NOBODY, 1L), TELKE_OK);
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), TELKE_OK);
    EXPECT_FALSE(h.t->req.chunked);
    EXPECT_FALSE(h.t->http_resp.close); // a HEAD response needs no close to end
}

TEST(HttpResponse, HeaderLimits)
{
    // A line with its line feed must fit into the 102400-byte buffer with room for the NUL.
    std::string fits = "HTTP/1.1 200 OK\r\nX: " + std::string(102399 - 5, 'a') + "\r\n\r\n";
    // The long line is made of 3 bytes "X: ", 102394 letters and 2 bytes of line end, 102399 in
    // all. With the closing NUL that fills the buffer to the last byte.
    Outcome ok = run(fits, {}, {});
    EXPECT_EQ(ok.rc, TELKE_OK) << ok;
    // One letter more gives a line of 102400 bytes, and the NUL no longer fits.
    std::string too_long = "HTTP/1.1 200 OK\r\nX: " + std::string(102400 - 5, 'a') + "\r\n\r\n";
    // The line begins at offset 17, so all three cuts fall inside it. The pieces have to be
    // collected, and the limit must hold for their sum, not for what a single read brings.
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{20, 5000, 102000}}) {
        Outcome o = run(too_long, {}, cuts);
        EXPECT_EQ(o.rc, TELKE_TOO_LARGE);
    }
    // 1000 lines of 400 bytes pass the per-response limit of 307200 bytes.
    std::string many = "HTTP/1.1 200 OK\r\n";
    // Each line has 10 bytes of name, 388 letters and 2 bytes of line end, which makes 400 and
    // stays far below the limit for one line. Only the sum can go over.
    for (int i = 0; i < 1000; ++i)
        many += "X-Filler: " + std::string(388, 'b') + "\r\n";
    many += "\r\n";
    Outcome big = run(many, {}, {});
    EXPECT_EQ(big.rc, TELKE_RECV_ERROR);
    size_t at_failure = 17 + 400 * ((307200 - 17) / 400 + 1);
    EXPECT_EQ(big.error, "Too large response headers: " + std::to_string(at_failure) + " > 307200");

    // A body without any head, longer than a header line may be, in one read or in pieces: no header
    // line was ever meant, so the line limit does not apply.
    std::string bare(200000, 'z');
    // The name is qualified because the test body is a member of a class derived from
    // testing::Test, which has a member called Setup itself; without the namespace the lookup
    // would stop there.
    telk::Setup http09;
    http09.http09 = true;
    // The second set of cuts makes a first piece of 3 bytes and a next one of 149997, which is
    // already longer than a header line may be. The decision that no status line is coming has to
    // be taken before the line limit is applied.
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{3, 150000}}) {
        Outcome allowed = run(bare, http09, cuts);
        EXPECT_EQ(allowed.rc, TELKE_OK) << allowed;
        // Compared as a plain truth value, so that a mismatch does not print both strings of
        // 200000 bytes.
        EXPECT_TRUE(allowed.body == bare);
        Outcome refused = run(bare, {}, cuts);
        EXPECT_EQ(refused.rc, TELKE_UNSUPPORTED_PROTOCOL) << refused;
        EXPECT_EQ(refused.error, "Received HTTP/0.9 when not allowed");
    }
}

TEST(HttpResponse, TransferWideHeaderLimitSpansRequests)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    std::string block = "HTTP/1.1 302 Found\r\n";
    // The block grows by 1012 bytes a round from its 20-byte status line and ends at 300605 bytes
    // with the closing lines. That is below the 307200 allowed for one response, so no single
    // block fails by itself.
    while (block.size() < 300000)
        block += "X-Filler: " + std::string(1000, 'c') + "\r\n";
    block += "Content-Length: 0\r\n\r\n";
    TELKcode rc = TELKE_OK;
    int requests = 0;
    while (rc == TELKE_OK && requests < 30) {
        // Starts a new response on the same transfer: the count for one response begins again
        // while the count for the whole transfer goes on. Twenty blocks make 6012100 bytes and
        // pass; the next one crosses 6144000, so request 21 is the one that fails. The bound of 30
        // in the loop keeps a missing limit from running for ever.
        Telk_http_request_init(h.t);
        rc = h.feed(block);
        ++requests;
    }
    EXPECT_EQ(rc, TELKE_RECV_ERROR);
    EXPECT_EQ(requests, static_cast<int>(6144000 / block.size()) + 1);
    EXPECT_NE(std::string(h.errbuf).find("> 6144000"), std::string::npos) << h.errbuf;
}

TEST(HttpResponse, RetryAfter)
{
    // Waiting times are cut at 21600 seconds, six hours, and that holds for a number too large for
    // any integer type as well as for a date far ahead. A date in the past and a text that is
    // neither number nor date both give 0, the value for no wait.
    struct Case {
        char const* value;
        long seconds;
    } cases[] = {
        {"120", 120},
        {"99999", 21600},
        {"99999999999999999999999", 21600},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
        {"Fri, 01 Jan 9999 00:00:00 GMT", 21600},
        {"soon", 0},
    };
    // Each value gets a handle of its own. The checks inside are EXPECTs, as the lambda returns a
    // value, and the result starts at -1, which no case expects.
    auto retry_after = [](std::string const& value) {
        Handle h;
        EXPECT_TRUE(h.ok);
        Telk_http_request_init(h.t);
        EXPECT_EQ(h.feed("HTTP/1.1 503 Busy\r\nRetry-After: " + value + "\r\nContent-Length: 0\r\n\r\n"),
                  TELKE_OK);
        telk_off_t v = -1;
        EXPECT_EQ(telk_easy_getinfo(h.easy, TELKINFO_RETRY_AFTER, &v), TELKE_OK);
        return v;
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry_after(c.value), c.seconds);
    }
    // A date ten minutes ahead: the seconds until then, counted from the clock when the header came.
    time_t later = time(nullptr) + 600;
    // The date is built in UTC because the header states its time in GMT; local time would shift
    // the result by the offset of the machine. The English day and month names come from the "C"
    // locale, which a program has until it sets another.
    struct tm tm {};
    gmtime_r(&later, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    SCOPED_TRACE(date);
    telk_off_t v = retry_after(date);
    // The clock can only move on between taking the time and parsing the header, so the result is
    // 600 or a little less. Ten seconds are left for a slow machine.
    EXPECT_LE(v, 600);
    EXPECT_GE(v, 590);
}

TEST(HttpResponse, Expectation417RetriesWithoutExpect)
{
    // Two states of the same upload: the body is still held back for the 100, or ten bytes of it
    // are already out. Both end in a retry of the same URL, but only the second costs the
    // connection.
    for (bool sent_some : {false, true}) {
        SCOPED_TRACE(sent_some);
        Handle h;
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/upload"), TELKE_OK);
        h.t->set.method = HttpRequestKind::Put;
        // The reader that waits for the 100 has to be among the readers, as the 417 is meant for a
        // request that sent Expect.
        Result<ClientReader*> r = Telk_reader_create(h.t, &kExpect100Reader, READER_PHASE_PROTOCOL);
        ASSERT_TRUE(r.is_ok());
        ASSERT_EQ(Telk_reader_add(h.t, r.value()), TELKE_OK);
        Telk_http_request_init(h.t);
        // The send bit stands for an upload in progress. The response must clear it, or the body
        // would go on being sent to a server that has turned the request down.
        h.t->req.keepon = KEEP_RECV | KEEP_SEND;
        h.t->http.expect100_waiting = !sent_some;
        h.t->req.writebytecount = sent_some ? 10 : 0;
        ASSERT_EQ(h.feed("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
        // Checked as fatal because the string comparison that follows cannot take a null pointer.
        ASSERT_NE(h.t->req.newurl, nullptr);
        EXPECT_STREQ(h.t->req.newurl, "http://example.com/upload");
        EXPECT_TRUE(h.t->http.expect100_disabled);
        EXPECT_EQ(h.t->req.keepon & KEEP_SEND, 0u);
        // A server that has read part of a body would take a new request on the same connection
        // for the rest of it, so the connection can be kept only when nothing was sent.
        EXPECT_EQ(h.t->http_resp.close, sent_some);
        EXPECT_TRUE(h.said(sent_some ? "Got HTTP failure 417 while sending data"
                                     : "Got HTTP failure 417 while waiting for a 100"));
    }
}

TEST(HttpResponse, ProxyConnectionCountsOnlyThroughAProxy)
{
    // The expected values follow from the defaults of the versions: HTTP/1.0 closes unless told to
    // stay, HTTP/1.1 stays unless told to close. A header that is ignored therefore shows as the
    // default, which is the opposite of what it asks for in each row.
    struct Case {
        bool proxy;
        char const* input;
        bool close;
    } cases[] = {
        {true, "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
        {false, "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
        {true, "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", true},
        {false, "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.proxy ? "proxy " : "direct ") + c.input);
        Handle h;
        ASSERT_TRUE(h.ok);
        // Set by hand in place of a real proxy connection; the header is looked at only while this
        // flag is on.
        h.t->http.proxy_absolute = c.proxy;
        Telk_http_request_init(h.t);
        ASSERT_EQ(h.feed(c.input), TELKE_OK);
        EXPECT_EQ(h.t->http_resp.close, c.close);
    }
}

TEST(HttpResponse, TimeConditionSimulates304)
{
    // The document's time is 1445412480 in all rows, and the values lie on it or one second to
    // either side to pin down the comparison. A time equal to the value fails both conditions: it
    // is not newer for the first and not older for the second. A value of 0 switches the check
    // off, although the document is newer than that.
    struct Case {
        long condition;
        long value;
        bool unmet;
    } cases[] = {
        {TELK_TIMECOND_IFMODSINCE, 1445412480, true},    // not modified since the file time
        {TELK_TIMECOND_IFMODSINCE, 1445412479, false},   // modified after the value
        {TELK_TIMECOND_IFUNMODSINCE, 1445412479, true},  // modified after the value
        {TELK_TIMECOND_IFUNMODSINCE, 1445412480, true},  // not older than the value
        {TELK_TIMECOND_IFUNMODSINCE, 1445412481, false}, // modified before the value
        {TELK_TIMECOND_IFMODSINCE, 0, false},            // no time to compare with
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.condition) + " " + std::to_string(c.value));
        Handle h;
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_TIMECONDITION, c.condition), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_TIMEVALUE, c.value), TELKE_OK);
        Telk_http_request_init(h.t);
        ASSERT_EQ(h.feed("HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                         "Content-Length: 4\r\n\r\nbody"),
                  TELKE_OK);
        EXPECT_EQ(h.t->info.filetime, 1445412480);
        EXPECT_EQ(h.info_long(TELKINFO_CONDITION_UNMET), c.unmet ? 1 : 0);
        // The server said 200; the caller is told 304, as if the server had judged the condition
        // itself.
        EXPECT_EQ(h.info_long(TELKINFO_RESPONSE_CODE), c.unmet ? 304 : 200);
        EXPECT_EQ(h.said("Simulate an HTTP 304 response"), c.unmet);
        if (c.unmet) {
            EXPECT_TRUE(h.said(c.condition == TELK_TIMECOND_IFUNMODSINCE
                                   ? "The requested document is not old enough"
                                   : "The requested document is not new enough"));
        }
        // A simulated 304 has no body, even when the server's body came with the headers.
        EXPECT_EQ(h.sink.body, c.unmet ? "" : "body");
    }
    // Without a Last-Modified there is nothing to judge: the body is the answer.
    Handle h;
    ASSERT_TRUE(h.ok);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE)), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_TIMEVALUE, 1445412480L), TELKE_OK);
    Telk_http_request_init(h.t);
    // Same option and value as in the first row, where the condition failed, but without the
    // header the check has no time to work on and must not count that as unmet.
    ASSERT_EQ(h.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"), TELKE_OK);
    EXPECT_EQ(h.info_long(TELKINFO_CONDITION_UNMET), 0);
    EXPECT_EQ(h.sink.body, "body");
}

TEST(HttpResponse, OneHeaderLineThroughTheHeaderSlot)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    Telk_http_request_init(h.t);
    // The lengths are given without the NUL: 17 and 19 bytes, line ends included. The parser keeps
    // its state between the two calls, so the second line is read as a header of the response that
    // the first one opened.
    ASSERT_EQ(Telk_http_write_response_header(h.t, "HTTP/1.1 200 OK\r\n", 17), TELKE_OK);
    EXPECT_EQ(Telk_http_write_response_header(h.t, "Content-Length: x\r\n", 19), TELKE_WEIRD_SERVER_REPLY);
    EXPECT_STREQ(h.errbuf, "Invalid Content-Length: x");
    // The refused line does not reach the header callback, as it is checked before it is passed
    // on.
    EXPECT_EQ(h.sink.headers, std::vector<std::string>{"HTTP/1.1 200 OK\r\n"});
}

TEST(HttpResponse, EmptyReply)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    Telk_http_request_init(h.t);
    // Feeding nothing is no error in itself. Whether an empty stream is a failure is decided when
    // the request ends, where it is known if a retry is coming.
    ASSERT_EQ(h.feed(""), TELKE_OK);
    EXPECT_EQ(Telk_http_done(h.t, TELKE_OK, false), TELKE_GOT_NOTHING);
    EXPECT_STREQ(h.errbuf, "Empty reply from server");
    // An error the transfer already has is handed back unchanged, so the real cause is not covered
    // up by the empty reply it led to.
    EXPECT_EQ(Telk_http_done(h.t, TELKE_RECV_ERROR, false), TELKE_RECV_ERROR);

    // Header bytes of a 1xx block alone are no reply either.
    Handle only_1xx;
    ASSERT_TRUE(only_1xx.ok);
    Telk_http_request_init(only_1xx.t);
    ASSERT_EQ(only_1xx.feed("HTTP/1.1 100 Continue\r\n\r\n"), TELKE_OK);
    // All 25 bytes received are deducted as interim ones, which leaves nothing that counts as an
    // answer.
    EXPECT_EQ(Telk_http_done(only_1xx.t, TELKE_OK, false), TELKE_GOT_NOTHING);
}

TEST(HttpResponse, ResumeChecks)
{
    {
        Handle h;
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_RESUME_FROM_LARGE, static_cast<telk_off_t>(100)),
                  TELKE_OK);
        Telk_http_request_init(h.t);
        // The document has 500 bytes and the copy 100, so the server is sending it from the start.
        // Accepting that would append the first bytes again after byte 100.
        EXPECT_EQ(h.feed("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"), TELKE_RANGE_ERROR);
        EXPECT_STREQ(h.errbuf, "HTTP server does not seem to support byte ranges. Cannot resume.");
    }
    {
        Handle h;
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_RESUME_FROM_LARGE, static_cast<telk_off_t>(100)),
                  TELKE_OK);
        Telk_http_request_init(h.t);
        EXPECT_EQ(
            h.feed("HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/200\r\nContent-Length: 100\r\n\r\n" +
                   std::string(100, 'r')),
            TELKE_OK);
        // The range begins at 100, exactly where the download was to go on, and that match is what
        // sets the flag.
        EXPECT_TRUE(h.t->http_resp.range_ok);
    }
    {
        // The whole document answered to a resume from its end: nothing is missing.
        Handle h;
        ASSERT_TRUE(h.ok);
        // The length of 5 in the answer equals the resume position, so the local copy is complete.
        // The request ends as a success with no body delivered, and as the five bytes of "hello"
        // are not taken off the connection, it has to close.
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_RESUME_FROM_LARGE, static_cast<telk_off_t>(5)), TELKE_OK);
        Telk_http_request_init(h.t);
        EXPECT_EQ(h.feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), TELKE_OK);
        EXPECT_TRUE(h.said("The entire document is already downloaded"));
        EXPECT_TRUE(h.t->req.done);
        EXPECT_TRUE(h.t->http_resp.close);
        EXPECT_EQ(h.sink.body, "");
    }
    {
        // "*" instead of a range: the whole document, which must not be appended to the partial copy.
        Handle h;
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_RESUME_FROM_LARGE, static_cast<telk_off_t>(3)), TELKE_OK);
        Telk_http_request_init(h.t);
        EXPECT_EQ(h.feed("HTTP/1.1 200 OK\r\nContent-Range: */5\r\nContent-Length: 5\r\n\r\nhello"),
                  TELKE_RANGE_ERROR);
        // The resume position is still the one asked for: a range without a start does not count
        // as an agreement to begin at 0.
        EXPECT_EQ(h.t->http_resp.resume_from, 3);
        EXPECT_EQ(h.sink.body, "");
    }
}

// With a connection, closing decisions land on it and the scheme picks the status line syntax.
class OnConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.ok);
        conn.handler = Telk_lookup_scheme_string("http");
        h.t->conn = &conn;
    }
    // The connection is declared after the handle and so destroyed before it. Without this the
    // handle would be torn down with a pointer to a connection that no longer exists.
    void TearDown() override { h.t->conn = nullptr; }
    Handle h;
    Connection conn{};
};

TEST_F(OnConnection, CloseAndKeepAliveReachTheConnection)
{
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
    EXPECT_FALSE(conn.bits.close);
    EXPECT_TRUE(h.said("HTTP/1.0 connection set to keep alive"));

    // The next request on the connection, its request state fresh as the transfer loop leaves it.
    h.t->req.size = -1;
    // Both fields go back to -1, unknown, as the first response set them from its length of 0.
    // With that left in place the second response would seem to have a size, and the close that
    // this test expects would not follow.
    h.t->req.max_download = -1;
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed("HTTP/1.1 200 OK\r\n\r\n"), TELKE_OK);
    EXPECT_TRUE(conn.bits.close);
    EXPECT_TRUE(h.said("no chunk, no close, no size. Assume close to signal end"));
}

// An HTTP/1.0 answer makes the connection an HTTP/1.0 one: a later transfer that reuses it asks in
// HTTP/1.0 too, while a fresh connection starts with HTTP/1.1 again.
TEST_F(OnConnection, Http10ServerGetsHttp10RequestsFromLaterTransfers)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/"), TELKE_OK);
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
    EXPECT_EQ(conn.http_version, 10);

    // Starting a transfer resets the state of the one before it on the handle; the version learned
    // from the server has to survive, which is why it is kept in the connection.
    ASSERT_EQ(Telk_lifecycle_transfer_start(h.t),
              TELKE_OK); // the next transfer on the handle, same connection
    DynBuf head(HTTP_REQUEST_HEAD_MAX);
    ASSERT_EQ(Telk_http_build_request(h.t, &head), TELKE_OK) << h.errbuf;
    // The request line "GET / HTTP/1.0" has 14 characters and its line end 2, so the first 16
    // bytes of the head are just that line.
    EXPECT_EQ(std::string(head.c_str()).substr(0, 16), "GET / HTTP/1.0\r\n");

    Connection fresh{};
    fresh.handler = conn.handler;
    // The handle now points to a local object. TearDown clears the pointer after the test body has
    // ended and does not follow it.
    h.t->conn = &fresh;
    // Without emptying the buffer the 16 bytes compared below could still be those of the first
    // request.
    head.reset();
    ASSERT_EQ(Telk_http_build_request(h.t, &head), TELKE_OK) << h.errbuf;
    EXPECT_EQ(std::string(head.c_str()).substr(0, 16), "GET / HTTP/1.1\r\n");
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed("HTTP/1.1 204 No Content\r\n\r\n"), TELKE_OK);
    EXPECT_EQ(fresh.http_version, 11);
}

TEST_F(OnConnection, ReusedConnectionNeverTakesHttp09)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_HTTP09_ALLOWED, 1L), TELKE_OK);
    // On a connection used before, bytes that are no status line are more likely left over from an
    // earlier response than an HTTP/0.9 answer, so the option that allows the latter does not
    // apply.
    conn.bits.reuse = true;
    Telk_http_request_init(h.t);
    // A receive failure with nothing received, which the engine retries on a fresh connection.
    EXPECT_EQ(h.feed("garbage from an earlier response"), TELKE_RECV_ERROR);
    // No message, no counted header bytes and no body: the attempt leaves no trace that a retry on
    // another connection would have to undo.
    EXPECT_STREQ(h.errbuf, "");
    EXPECT_TRUE(conn.bits.close);
    EXPECT_EQ(h.t->req.headerbytecount, 0);
    EXPECT_EQ(h.sink.body, "");
}

TEST(HttpResponse, FinalAnswerToAnUpgradeRequestIsARefusal)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    Telk_http_request_init(h.t);
    // Marks the request as one that asked to switch protocols. A well-formed 200 is then no
    // success, as the server answered with a document where only a switch would do, and its body
    // is kept from the caller.
    h.t->http.upgrade_websocket = true;
    EXPECT_EQ(h.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), TELKE_HTTP_RETURNED_ERROR);
    EXPECT_STREQ(h.errbuf, "Refused WebSockets upgrade: 200");
    EXPECT_EQ(h.sink.body, "");
    h.t->http.upgrade_websocket = false;
}

// A request about to go out again on a fresh connection got nothing on the old one: that is no
// empty reply, and the transfer's answer is still to come.
TEST_F(OnConnection, NothingOnAConnectionBeingRetriedIsNoEmptyReply)
{
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed(""), TELKE_OK);
    // The same request on the same silent connection is ended twice, with the flag on and off, so
    // the two results differ through the flag alone.
    conn.bits.retry = true;
    EXPECT_EQ(Telk_http_done(h.t, TELKE_OK, false), TELKE_OK);
    EXPECT_STREQ(h.errbuf, "");
    conn.bits.retry = false;
    EXPECT_EQ(Telk_http_done(h.t, TELKE_OK, false), TELKE_GOT_NOTHING);
    EXPECT_STREQ(h.errbuf, "Empty reply from server");
}

TEST_F(OnConnection, RtspStatusLines)
{
    conn.handler = Telk_lookup_scheme_string("rtsp");
    ASSERT_NE(conn.handler, nullptr);
    // A code of three digits is taken up to 999, while a fourth digit makes the line invalid, as
    // does a version other than 1.0. The code stays 0 when the line is refused.
    struct Case {
        char const* input;
        TELKcode rc;
        int code;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", TELKE_OK, 200},
        {"RTSP/1.0 999 Odd\r\n\r\n", TELKE_OK, 999},
        {"RTSP/1.0 1000 Odd\r\n\r\n", TELKE_WEIRD_SERVER_REPLY, 0},
        {"RTSP/2.0 200 OK\r\n\r\n", TELKE_WEIRD_SERVER_REPLY, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", TELKE_UNSUPPORTED_PROTOCOL, 0}, // not even a start of an RTSP line
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.input);
        Handle one;
        ASSERT_TRUE(one.ok);
        // Each row gets its own connection, as a close decided for one row would stay on it and
        // reach the check of the next.
        Connection rtsp{};
        rtsp.handler = conn.handler;
        one.t->conn = &rtsp;
        Telk_http_request_init(one.t);
        EXPECT_EQ(one.feed(c.input), c.rc) << one.errbuf;
        EXPECT_EQ(one.t->info.httpcode, c.code);
        if (c.rc == TELKE_OK) {
            // The line said RTSP/1.0, yet the version is stored as 11, so the rules of HTTP/1.0,
            // closing after the response among them, do not apply.
            EXPECT_EQ(one.t->info.httpversion, 11);
            EXPECT_FALSE(rtsp.bits.close); // RTSP has no close-delimited bodies
        }
        // The connection was created after the handle and is destroyed before it, so the pointer
        // has to go first.
        one.t->conn = nullptr;
    }
}

TEST(HttpResponse, ErrorWhileSendingStopsTheUpload)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        Handle h;
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_KEEP_SENDING_ON_ERROR, keep ? 1L : 0L), TELKE_OK);
        h.t->set.method = HttpRequestKind::Put;
        Telk_http_request_init(h.t);
        // Marks the upload as unfinished at the moment the 403 arrives. Without the send bit there
        // would be nothing to stop, and neither message would appear.
        h.t->req.keepon = KEEP_RECV | KEEP_SEND;
        ASSERT_EQ(h.feed("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
        EXPECT_EQ((h.t->req.keepon & KEEP_SEND) != 0, keep);
        // An upload broken off in the middle leaves the server waiting for the rest of the body,
        // so the connection cannot carry another request. When sending goes on to the end, it can.
        EXPECT_EQ(h.t->http_resp.close, !keep);
        EXPECT_TRUE(h.said(keep ? "HTTP error before end of send, keep sending"
                                : "HTTP error before end of send, stop sending"));
    }
}

// Redirects: a response with a Location, then the follow slot.
struct Redirected {
    TELKcode rc;
    std::string url;
};

// The fixture supplies a handle with a base URL whose path has several segments and a query, so
// that the resolution of relative targets shows. Tests that change options for each case build
// their own Handle and use the fixture for its name only.
class Redirect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.ok);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/a/b/c?q=1"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_FOLLOWLOCATION, 1L), TELKE_OK);
    }
    // One response with the status and Location, followed as a redirect when it produced a new URL.
    Redirected respond(int status, std::string const& location)
    {
        // Acts out one round of the transfer loop: a fresh response state, the strings of the last
        // round dropped, the response, then the follow step. Dropping the strings matters, as a
        // target left from the round before would be followed again if this response set none.
        Telk_http_request_init(h.t);
        tfree_and_null(h.t->req.newurl);
        tfree_and_null(h.t->req.location);
        std::string response = "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                               "\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(h.feed(response), TELKE_OK);
        Redirected r{TELKE_OK, ""};
        // The parser stores newurl when the redirect is to be followed and location when it is
        // only to be reported. The second goes through the same step as a fake redirect, which
        // works out the absolute target but leaves the current URL alone.
        if (h.t->req.newurl)
            r.rc = Telk_http_follow(h.t, h.t->req.newurl, FollowKind::Redirect);
        else if (h.t->req.location)
            r.rc = Telk_http_follow(h.t, h.t->req.location, FollowKind::Fake);
        // Read after the follow step, so it is the new URL after a success and the old one after a
        // refused or merely recorded redirect.
        r.url = h.info_string(TELKINFO_EFFECTIVE_URL);
        return r;
    }
    Handle h;
};

TEST_F(Redirect, RelativeAndAbsoluteTargets)
{
    struct Case {
        char const* location;
        char const* url;
    } cases[] = {
        {"../d/./e", "http://example.com/a/d/e"},
        {"x y", "http://example.com/a/b/x%20y"},
        {"/top?z", "http://example.com/top?z"},
        {"//other.example:8080/p", "http://other.example:8080/p"},
        {"https://secure.example/s/../t", "https://secure.example/t"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.location);
        // Goes back to the base URL, so that a case does not build on the target of the one
        // before. The redirect count is not touched by this, which is why it stands at 5 after the
        // five cases.
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/a/b/c?q=1"), TELKE_OK);
        Telk_http_transfer_init(h.t);
        Redirected r = respond(302, c.location);
        EXPECT_EQ(r.rc, TELKE_OK) << h.errbuf;
        EXPECT_EQ(r.url, c.url);
        EXPECT_TRUE(h.said(std::string("Issue another request to this URL: '") + c.url + "'"));
        EXPECT_TRUE(h.t->origin.is_follow);
    }
    EXPECT_EQ(h.info_long(TELKINFO_REDIRECT_COUNT), 5);
}

TEST_F(Redirect, ChainResolvesAgainstTheLastTarget)
{
    EXPECT_EQ(respond(301, "/one/two").url, "http://example.com/one/two");
    // The target replaces "two", the last segment of the first redirect's URL. Resolved against
    // the original URL it would have become /a/b/three.
    EXPECT_EQ(respond(301, "three").url, "http://example.com/one/three");
    EXPECT_EQ(h.info_long(TELKINFO_REDIRECT_COUNT), 2);
}

TEST_F(Redirect, OnlyTheFirstLocationOfA3xxCounts)
{
    Telk_http_request_init(h.t);
    ASSERT_EQ(h.feed("HTTP/1.1 301 Moved\r\nLocation: /first\r\nLocation: /second\r\n"
                     "Content-Length: 3\r\n\r\nabc"),
              TELKE_OK);
    ASSERT_NE(h.t->req.newurl, nullptr);
    // The target is kept as the server sent it; it becomes an absolute URL only in the follow
    // step.
    EXPECT_STREQ(h.t->req.newurl, "/first");
    EXPECT_TRUE(h.t->req.discard_body); // the body of a followed response is thrown away
    EXPECT_TRUE(h.said("Ignoring the response-body"));
    EXPECT_EQ(h.sink.body, "");

    Handle ok;
    ASSERT_TRUE(ok.ok);
    ASSERT_EQ(telk_easy_setopt(ok.easy, TELKOPT_FOLLOWLOCATION, 1L), TELKE_OK);
    Telk_http_request_init(ok.t);
    // A Location in a 200 is no redirect, even with following switched on, so neither of the two
    // strings may be set.
    ASSERT_EQ(ok.feed("HTTP/1.1 200 OK\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
    EXPECT_EQ(ok.t->req.newurl, nullptr);
    EXPECT_EQ(ok.t->req.location, nullptr);
}

TEST_F(Redirect, NotFollowedIsRecorded)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_FOLLOWLOCATION, 0L), TELKE_OK);
    Redirected r = respond(302, "../x");
    EXPECT_EQ(r.rc, TELKE_OK);
    EXPECT_EQ(r.url, "http://example.com/a/b/c?q=1");
    // The target is made absolute although nobody goes there, so that the caller can follow it
    // without knowing the rules for relative URLs.
    EXPECT_EQ(h.info_string(TELKINFO_REDIRECT_URL), "http://example.com/a/x");
    EXPECT_EQ(h.info_long(TELKINFO_REDIRECT_COUNT), 0);
}

TEST_F(Redirect, MaxRedirs)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_MAXREDIRS, 0L), TELKE_OK);
    Redirected r = respond(301, "/next");
    EXPECT_EQ(r.rc, TELKE_TOO_MANY_REDIRECTS);
    EXPECT_STREQ(h.errbuf, "Maximum (0) redirects followed");
    // The target that was one too many is still reported, while the effective URL stays at the
    // page that sent it.
    EXPECT_EQ(h.info_string(TELKINFO_REDIRECT_URL), "http://example.com/next");
    EXPECT_EQ(r.url, "http://example.com/a/b/c?q=1");

    Handle two;
    ASSERT_TRUE(two.ok);
    ASSERT_EQ(telk_easy_setopt(two.easy, TELKOPT_URL, "http://example.com/"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(two.easy, TELKOPT_MAXREDIRS, 2L), TELKE_OK);
    // The follow step is called directly, without a response. The first two calls are within the
    // limit, the third is refused, and the count stays at 2 because a refused redirect is not
    // counted.
    for (int i = 0; i < 3; ++i) {
        TELKcode rc = Telk_http_follow(two.t, "/again", FollowKind::Redirect);
        EXPECT_EQ(rc, i < 2 ? TELKE_OK : TELKE_TOO_MANY_REDIRECTS) << i;
    }
    EXPECT_EQ(two.info_long(TELKINFO_REDIRECT_COUNT), 2);
    EXPECT_STREQ(two.errbuf, "Maximum (2) redirects followed");

    // -1: no limit.
    Handle unlimited;
    ASSERT_TRUE(unlimited.ok);
    ASSERT_EQ(telk_easy_setopt(unlimited.easy, TELKOPT_URL, "http://example.com/"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(unlimited.easy, TELKOPT_MAXREDIRS, -1L), TELKE_OK);
    // The target is the same URL throughout. Going in circles is not detected, so the limit is all
    // that ends such a chain.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Telk_http_follow(unlimited.t, "/again", FollowKind::Redirect), TELKE_OK) << i;
    EXPECT_EQ(unlimited.info_long(TELKINFO_REDIRECT_COUNT), 100);
}

TEST_F(Redirect, ProtocolMaskRefusesFile)
{
    // The option for redirect protocols is at its default, which leaves out file: otherwise a
    // server could make the client read a local file.
    Redirected r = respond(302, "file:///etc/passwd");
    EXPECT_EQ(r.rc, TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(h.errbuf, "Protocol \"file\" disabled (in redirect)");
    EXPECT_EQ(r.url, "http://example.com/a/b/c?q=1");

    // The same kind of target passes once the caller has named the scheme, so it was the mask that
    // refused it and not the missing host.
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_REDIR_PROTOCOLS_STR, "http,file"), TELKE_OK);
    EXPECT_EQ(respond(302, "file:///tmp/x").rc, TELKE_OK);
}

TEST_F(Redirect, UnparsableTarget)
{
    // The bracket of the IPv6 address is not closed. The message ends with the parser's own
    // reason, so only its beginning is compared: searching backwards from position 0 can match
    // there alone.
    Redirected r = respond(302, "http://[::1/");
    EXPECT_EQ(r.rc, TELKE_URL_MALFORMAT);
    EXPECT_EQ(std::string(h.errbuf).rfind("The redirect target URL could not be parsed: ", 0), 0u)
        << h.errbuf;
    EXPECT_EQ(r.url, "http://example.com/a/b/c?q=1");
}

TEST_F(Redirect, MethodChanges)
{
    // With 301, 302 and 303 a POST turns into a GET unless the option holds the bit for that very
    // status; the bit for 301 does not help with a 302. A PUT is kept on a 301 but becomes a GET
    // on a 303 even with all bits set, as these speak of POST only. 307 and 308 change nothing.
    struct Case {
        HttpRequestKind kind;
        int status;
        long postredir;
        HttpRequestKind after;
    } cases[] = {
        {HttpRequestKind::Post, 301, 0, HttpRequestKind::Get},
        {HttpRequestKind::Post, 301, TELK_REDIR_POST_301, HttpRequestKind::Post},
        {HttpRequestKind::Post, 302, 0, HttpRequestKind::Get},
        {HttpRequestKind::Post, 302, TELK_REDIR_POST_301, HttpRequestKind::Get},
        {HttpRequestKind::PostMime, 302, TELK_REDIR_POST_302, HttpRequestKind::PostMime},
        {HttpRequestKind::Post, 303, 0, HttpRequestKind::Get},
        {HttpRequestKind::PostForm, 303, TELK_REDIR_POST_303, HttpRequestKind::PostForm},
        {HttpRequestKind::Put, 303, TELK_REDIR_POST_ALL, HttpRequestKind::Get},
        {HttpRequestKind::Put, 301, 0, HttpRequestKind::Put},
        {HttpRequestKind::Post, 307, 0, HttpRequestKind::Post},
        {HttpRequestKind::Post, 308, 0, HttpRequestKind::Post},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.status));
        Handle one;
        ASSERT_TRUE(one.ok);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_URL, "http://example.com/form"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_FOLLOWLOCATION, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_POSTREDIR, c.postredir), TELKE_OK);
        // Written straight into the settings, which allows the form kinds to be tested without
        // building a form.
        one.t->set.method = c.kind;
        Telk_http_request_init(one.t);
        std::string response = "HTTP/1.1 " + std::to_string(c.status) + " X\r\nLocation: /done\r\n\r\n";
        ASSERT_EQ(one.feed(response), TELKE_OK);
        ASSERT_EQ(Telk_http_follow(one.t, one.t->req.newurl, FollowKind::Redirect), TELKE_OK);
        EXPECT_EQ(Telk_request_kind(one.t), c.after);
        // The reported method follows the change.
        char const* method = c.after == HttpRequestKind::Get   ? "GET"
                             : c.after == HttpRequestKind::Put ? "PUT"
                                                               : "POST";
        EXPECT_EQ(one.info_string(TELKINFO_EFFECTIVE_METHOD), method);
    }
}

TEST_F(Redirect, CustomMethodByFollowMode)
{
    // Mode 1 keeps the custom method whatever the status is. Mode 2 gives it up where the status
    // turns the request into a GET, and mode 3 on a redirect of any kind, shown here with a 307
    // that would otherwise change nothing. The last row has no note, so only the method is
    // checked.
    struct Case {
        long mode;
        int status;
        bool custom_after;
        char const* note;
    } cases[] = {
        {1, 302, true, "Stick to DELETE instead of GET"},
        {2, 302, false, "Switch to GET because of 302 response"},
        {3, 307, false, "Drop custom request method for next request"},
        {1, 307, true, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        Handle one;
        ASSERT_TRUE(one.ok);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_URL, "http://example.com/item"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_FOLLOWLOCATION, c.mode), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_CUSTOMREQUEST, "DELETE"), TELKE_OK);
        one.t->set.method = HttpRequestKind::Post;
        Telk_http_request_init(one.t);
        ASSERT_EQ(one.feed("HTTP/1.1 " + std::to_string(c.status) + " X\r\nLocation: /n\r\n\r\n"), TELKE_OK);
        ASSERT_EQ(Telk_http_follow(one.t, one.t->req.newurl, FollowKind::Redirect), TELKE_OK);
        EXPECT_EQ(Telk_request_custom_method(one.t) != nullptr, c.custom_after);
        if (c.note) {
            EXPECT_TRUE(one.said(c.note));
        }
    }
}

// A retry (after a 417) repeats the request with its custom method, whatever the follow mode says
// about redirects; the redirect after it then drops the method in mode 3.
TEST_F(Redirect, RetryKeepsTheCustomMethod)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_FOLLOWLOCATION, 3L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_CUSTOMREQUEST, "PATCH"), TELKE_OK);
    // No response is fed before the retry, so the status that caused it is set by hand.
    h.t->http_resp.status = 417;
    ASSERT_EQ(Telk_http_follow(h.t, "http://example.com/a/b/c?q=1", FollowKind::Retry), TELKE_OK);
    EXPECT_STREQ(Telk_request_custom_method(h.t), "PATCH");
    EXPECT_EQ(h.info_long(TELKINFO_REDIRECT_COUNT), 0);
    Redirected r = respond(307, "/next");
    EXPECT_EQ(r.rc, TELKE_OK);
    EXPECT_EQ(Telk_request_custom_method(h.t), nullptr);
    EXPECT_TRUE(h.said("Drop custom request method for next request"));
}

TEST_F(Redirect, CredentialsStayWithTheFirstHost)
{
    // Host, port and scheme all have to match those of the first request. Letter case in the host
    // and a port that is merely written out make no difference. Going from https to http on
    // default ports changes both scheme and port, and the note names the port, so that is compared
    // first; the row that keeps port 8080 is there to reach the scheme check.
    struct Case {
        char const* from;
        char const* to;
        bool unrestricted;
        bool kept;
        char const* note;
    } cases[] = {
        {"http://example.com/", "/same/host", false, true, nullptr},
        {"http://example.com/", "http://EXAMPLE.com:80/explicit/port", false, true, nullptr},
        {"https://example.com/", "http://example.com/", false, false,
         "Clear auth, redirects to port from 443 to 80"},
        {"http://example.com/", "http://example.com:8080/", false, false,
         "Clear auth, redirects to port from 80 to 8080"},
        {"http://example.com:8080/", "https://example.com:8080/", false, false,
         "Clear auth, redirects scheme from http to https"},
        {"http://example.com/", "http://other.example/", false, false,
         "Clear auth, redirects host from example.com to other.example"},
        {"https://example.com/", "http://other.example/", true, true, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Handle one;
        ASSERT_TRUE(one.ok);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_URL, c.from), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_USERPWD, "user:secret"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_UNRESTRICTED_AUTH, c.unrestricted ? 1L : 0L), TELKE_OK);
        // Has to come after the options: it starts the transfer's own view of the credentials,
        // which a redirect can take away without changing what the caller has set.
        Telk_http_transfer_init(one.t);
        ASSERT_STREQ(Telk_http_user(one.t), "user");
        ASSERT_EQ(Telk_http_follow(one.t, c.to, FollowKind::Redirect), TELKE_OK) << one.errbuf;
        EXPECT_EQ(Telk_http_user(one.t) != nullptr, c.kept);
        EXPECT_EQ(Telk_http_password(one.t) != nullptr, c.kept);
        if (c.note) {
            EXPECT_TRUE(one.said(c.note));
        }
        // Coming back to the first host does not bring them back within the transfer.
        ASSERT_EQ(Telk_http_follow(one.t, c.from, FollowKind::Redirect), TELKE_OK);
        EXPECT_EQ(Telk_http_user(one.t) != nullptr, c.kept);
    }
}

TEST_F(Redirect, PortOptionAppliesUntilAnAbsoluteTarget)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_PORT, 8080L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_USERPWD, "user:secret"), TELKE_OK);
    Telk_http_transfer_init(h.t);
    // The URL names no port, but the option sends the first request to 8080, and that is the port
    // later targets are compared with. A relative target stays there.
    ASSERT_EQ(Telk_http_follow(h.t, "/relative", FollowKind::Redirect), TELKE_OK);
    EXPECT_STREQ(Telk_http_user(h.t), "user");
    // An absolute target on the option's port keeps them; one on another port, where the request
    // really goes, does not.
    ASSERT_EQ(Telk_http_follow(h.t, "http://example.com:8080/same-port", FollowKind::Redirect), TELKE_OK);
    EXPECT_STREQ(Telk_http_user(h.t), "user");
    // Without a port in the target this means port 80, a different server from the one on 8080,
    // even though the text of the URL has the same host as the first.
    ASSERT_EQ(Telk_http_follow(h.t, "http://example.com/absolute", FollowKind::Redirect), TELKE_OK);
    EXPECT_EQ(Telk_http_user(h.t), nullptr);
    EXPECT_TRUE(h.said("Clear auth, redirects to port from 8080 to 80"));
    ASSERT_EQ(Telk_http_follow(h.t, "http://example.com:8080/back", FollowKind::Redirect), TELKE_OK);
    EXPECT_EQ(Telk_http_user(h.t), nullptr);
}

// TELKOPT_PORT keeps naming the port for relative redirects and for a retry of the same URL; once an
// absolute target named its own port, the connection goes there.
TEST_F(Redirect, PortOptionReachesTheConnectionUntilAnAbsoluteTarget)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_PORT, 8080L), TELKE_OK);
    Telk_http_transfer_init(h.t);
    // Builds a connection for the current URL just to read the port it would use and frees it
    // again. A failed build gives -1, which matches no expected port.
    auto port_of_next = [&]() {
        Connection* c = nullptr;
        EXPECT_EQ(Telk_conn_build(h.t, &c), TELKE_OK) << h.errbuf;
        int port = c ? c->remote_port : -1;
        Telk_conn_free(h.t, c);
        return port;
    };
    EXPECT_EQ(port_of_next(), 8080);
    h.t->http_resp.status = 417;
    // The URL of a retry is absolute as well, but it is the same request once more, so it must not
    // switch the option off as an absolute redirect does.
    ASSERT_EQ(Telk_http_follow(h.t, "http://example.com/", FollowKind::Retry), TELKE_OK);
    EXPECT_EQ(port_of_next(), 8080);
    h.t->http_resp.status = 302;
    ASSERT_EQ(Telk_http_follow(h.t, "/relative", FollowKind::Redirect), TELKE_OK);
    EXPECT_EQ(port_of_next(), 8080);
    ASSERT_EQ(Telk_http_follow(h.t, "http://example.com:9000/absolute", FollowKind::Redirect), TELKE_OK);
    EXPECT_EQ(port_of_next(), 9000);
    // The option does not come back with a relative target: that belongs to the server that sent
    // it, which is the one on port 9000.
    ASSERT_EQ(Telk_http_follow(h.t, "/after", FollowKind::Redirect), TELKE_OK);
    EXPECT_EQ(port_of_next(), 9000);

    // The next transfer on the handle starts with the option again.
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://example.com/"), TELKE_OK);
    ASSERT_EQ(Telk_pretransfer(h.t), TELKE_OK);
    EXPECT_EQ(port_of_next(), 8080);
}

TEST_F(Redirect, ANewTransferStartsWithTheCredentialsAgain)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_USERPWD, "user:secret"), TELKE_OK);
    // Takes the credentials away first, so that their return below is the work of the new
    // transfer.
    ASSERT_EQ(Telk_http_follow(h.t, "http://other.example/", FollowKind::Redirect), TELKE_OK);
    ASSERT_EQ(Telk_http_user(h.t), nullptr);
    h.t->origin.is_follow = true; // as the response to a followed redirect leaves it
    ASSERT_EQ(Telk_pretransfer(h.t), TELKE_OK);
    EXPECT_STREQ(Telk_http_user(h.t), "user");
    EXPECT_FALSE(h.t->origin.is_follow); // the request side's redirect memory goes too
    EXPECT_EQ(h.info_string(TELKINFO_EFFECTIVE_URL), "http://example.com/a/b/c?q=1");
    // Redirects resolve against the URL of this transfer, not the last target of the one before.
    ASSERT_EQ(Telk_http_follow(h.t, "d", FollowKind::Redirect), TELKE_OK);
    EXPECT_EQ(h.info_string(TELKINFO_EFFECTIVE_URL), "http://example.com/a/b/d");
}

TEST_F(Redirect, AutoRefererDropsCredentialsAndFragment)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://u:p@example.com/page?x=1#frag"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_AUTOREFERER, 1L), TELKE_OK);
    Telk_http_transfer_init(h.t);
    ASSERT_EQ(Telk_http_follow(h.t, "/next", FollowKind::Redirect), TELKE_OK);
    // The referer is the URL the redirect came from, not its target. The query stays, while the
    // user, the password and the fragment are cut out, as they are not meant for a server.
    EXPECT_STREQ(h.t->change.referer, "http://example.com/page?x=1");
}

// Fills whatever room it is given and never reports an end, so the length of the upload is set by
// TELKOPT_INFILESIZE_LARGE alone.
size_t fill_x(char* buf, size_t size, size_t n, void*)
{
    std::memset(buf, 'x', size * n);
    return size * n;
}

// A Location that arrives while the upload is under way: the body starts over on the next request as
// soon as the readers gave any of it out (sent or still in the send buffer), and a long remainder is
// not sent at all: the connection closes instead.
TEST_F(Redirect, UploadUnderWayIsRewoundOrCutShort)
{
    // Two questions are kept apart. Rewinding depends on whether the readers gave out any bytes,
    // closing on how much is still to be sent. The 100 bytes read in the second row are not
    // subtracted in its note, since none of them was sent. The 3 bytes of "a=1" are few enough to
    // be sent to the end, which saves the connection.
    struct Case {
        char const* name;
        bool put;       // a 10000-byte PUT from the read callback, else 3 bytes of post fields
        bool read_some; // the readers gave out the first bytes before the answer came
        bool rewind;
        char const* close_note; // null: the connection stays
    } const cases[] = {
        {"put not started", true, false, false, "close instead of sending 10000 more bytes"},
        {"put read into the send buffer", true, true, true, "close instead of sending 10000 more bytes"},
        {"short fields not started", false, false, false, nullptr},
        {"short fields read", false, true, true, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Handle one;
        ASSERT_TRUE(one.ok);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_URL, "http://example.com/up"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_FOLLOWLOCATION, 1L), TELKE_OK);
        if (c.put) {
            ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(10000)), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_READFUNCTION, fill_x), TELKE_OK);
            // The callback and its argument are copied from the options by hand, as no transfer
            // start runs in this test to do it.
            one.t->fread_func = one.t->set.fread_func_set;
            one.t->in = one.t->set.in_set;
        } else {
            ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_POSTFIELDS, "a=1"), TELKE_OK);
        }
        // Building the request also sets up the readers for the body, so it has to come before the
        // read below. The head itself is not looked at.
        ASSERT_EQ(Telk_http_build_request(one.t, &one.t->http.head), TELKE_OK) << one.errbuf;
        if (c.read_some) {
            char buf[100];
            size_t n = 0;
            bool eos = false;
            ASSERT_EQ(Telk_client_read(one.t, buf, sizeof buf, &n, &eos), TELKE_OK);
            ASSERT_GT(n, 0u);
        }
        // Guards the point of the second row: data can have left the source without having been
        // sent, and a rewind that went by the sent bytes would miss it.
        EXPECT_EQ(one.t->req.writebytecount, 0); // nothing of the body reached the socket yet
        Telk_http_request_init(one.t);
        ASSERT_EQ(one.feed("HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
        ASSERT_NE(one.t->req.newurl, nullptr);
        EXPECT_EQ(one.t->req.rewind_read, c.rewind);
        EXPECT_EQ(one.said("Need to rewind upload for next request"), c.rewind);
        EXPECT_EQ(one.t->http_resp.close, c.close_note != nullptr);
        if (c.close_note) {
            EXPECT_TRUE(one.said(c.close_note));
        }
        // The request that would do the rewind never starts here, so the mark is taken back before
        // the handle is released.
        one.t->req.rewind_read = false;
    }
}

struct Counted {
    size_t pos = 0;
    int seek_result = TELK_SEEKFUNC_OK;
};

// The bytes run through the alphabet by their position, so the content shows where a read began.
// After 100 bytes the next one is letter 100 modulo 26, which is 22, a "w"; a read that yields
// "abc" has to come from the start.
size_t counted_read(char* buf, size_t size, size_t n, void* user)
{
    auto* c = static_cast<Counted*>(user);
    size_t len = size * n;
    for (size_t i = 0; i < len; ++i)
        buf[i] = char('a' + (c->pos + i) % 26);
    c->pos += len;
    return len;
}

// Treats the offset as counted from the start and ignores the origin argument. On failure the
// position stays as it was, as with a source that really cannot go back.
int counted_seek(void* user, telk_off_t offset, int)
{
    auto* c = static_cast<Counted*>(user);
    if (c->seek_result == TELK_SEEKFUNC_OK)
        c->pos = size_t(offset);
    return c->seek_result;
}

// The request after a redirect starts its body from the beginning: through the seek callback, or not
// at all (error 65) when the body cannot be rewound.
TEST_F(Redirect, RewindBeforeTheFollowedRequest)
{
    // Without a seek callback there is no way to move a source read through the caller's own
    // function, so the last case fails without asking it. Both failures share one code and are
    // told apart by their message.
    struct Case {
        char const* name;
        bool seek;
        int seek_result;
        TELKcode rc;
        char const* message;
    } const cases[] = {
        {"seekable", true, TELK_SEEKFUNC_OK, TELKE_OK, nullptr},
        {"seek fails", true, TELK_SEEKFUNC_FAIL, TELKE_SEND_FAIL_REWIND, "seek callback returned error 1"},
        {"no way back", false, 0, TELKE_SEND_FAIL_REWIND, "necessary data rewind was not possible"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Handle one;
        ASSERT_TRUE(one.ok);
        Counted src;
        src.seek_result = c.seek_result;
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_URL, "http://example.com/up"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_FOLLOWLOCATION, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(1000)), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_READFUNCTION, counted_read), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_READDATA, &src), TELKE_OK);
        if (c.seek) {
            ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_SEEKFUNCTION, counted_seek), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(one.easy, TELKOPT_SEEKDATA, &src), TELKE_OK);
        }
        one.t->fread_func = one.t->set.fread_func_set;
        one.t->in = one.t->set.in_set;
        ASSERT_EQ(Telk_http_build_request(one.t, &one.t->http.head), TELKE_OK) << one.errbuf;
        char buf[100];
        size_t n = 0;
        bool eos = false;
        ASSERT_EQ(Telk_client_read(one.t, buf, sizeof buf, &n, &eos), TELKE_OK);
        // A full first read moves the source to position 100, so the body really has to go back
        // before it can be sent again.
        ASSERT_EQ(n, sizeof buf);

        Telk_http_request_init(one.t);
        ASSERT_EQ(one.feed("HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
        ASSERT_EQ(Telk_http_follow(one.t, one.t->req.newurl, FollowKind::Redirect), TELKE_OK);
        Telk_client_reset(one.t); // as the end of the request leaves the readers
        // The rewind happens here, at the start of the next request, not when the redirect is
        // followed. A body that cannot go back therefore lets the redirect succeed and stops the
        // request after it.
        EXPECT_EQ(Telk_req_start(one.t), c.rc);
        if (c.message) {
            EXPECT_STREQ(one.errbuf, c.message);
            continue;
        }
        // The followed PUT reads its body from the first byte again.
        one.t->origin.is_follow = true;
        DynBuf head(HTTP_REQUEST_HEAD_MAX);
        ASSERT_EQ(Telk_http_build_request(one.t, &head), TELKE_OK) << one.errbuf;
        // The whole length is announced again; only 900 bytes would be left if the earlier read
        // still counted.
        EXPECT_NE(std::string(head.c_str()).find("Content-Length: 1000\r\n"), std::string::npos);
        ASSERT_EQ(Telk_client_read(one.t, buf, sizeof buf, &n, &eos), TELKE_OK);
        EXPECT_EQ(std::string(buf, 3), "abc");
    }
}

// Whether a request is complete once its header block is in: nothing can follow a HEAD response, a
// 204 or 304, or a zero length, so waiting for more would hang on a kept connection.
TEST(HttpResponseEnd, RequestsWithoutBodyEndAtTheHeaderBlock)
{
    struct Case {
        bool head;
        char const* input;
        bool done;
    } const cases[] = {
        {true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
        {false, "HTTP/1.1 204 No Content\r\n\r\n", true},
        {false, "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", true},
        {false, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", true},
        {false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
        {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {false, "HTTP/1.1 100 Continue\r\n\r\n", false},
    };
    for (Case const& c : cases) {
        Handle h;
        ASSERT_NE(h.t, nullptr);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_NOBODY, c.head ? 1L : 0L), TELKE_OK);
        // Size and limit start as -1, unknown. A 0 left here would look like a length already
        // learned and could end the request too early.
        h.t->req.size = -1;
        h.t->req.max_download = -1;
        h.t->req.keepon = KEEP_RECV;
        // The connection stays open: no end of stream comes with the bytes.
        ASSERT_EQ(Telk_http_write_response(h.t, c.input, std::strlen(c.input), false), TELKE_OK) << c.input;
        EXPECT_EQ(h.t->req.done, c.done) << c.input;
        // Both signs have to agree: a request marked done that still wanted to receive would keep
        // waiting on the open connection. The 100 row must leave both as they were, as the final
        // answer is still to come.
        EXPECT_EQ((h.t->req.keepon & KEEP_RECV) == 0, c.done) << c.input;
    }
}

TEST(HttpResponseAlloc, HeaderParsingSweep)
{
    // The input passes through the steps that store something: the interim block, the content
    // type, the redirect target and the chunk decoder, with a date to parse in between.
    std::string input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 301 Moved\r\nContent-Type: text/plain\r\n"
                        "Location: /there\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    // The function is run again and again with an allocation failing at different places, and
    // returns whether it got through. It builds everything from nothing each time and releases it
    // on each way out once the handle exists, so that a failed run leaves nothing behind for the
    // next.
    telk_test::sweep_allocation_failures([&] {
        TELK* easy = telk_easy_init();
        if (!easy)
            return false;
        Transfer* t = Telk_transfer_of(easy);
        bool ok = telk_easy_setopt(easy, TELKOPT_URL, "http://example.com/a") == TELKE_OK &&
                  telk_easy_setopt(easy, TELKOPT_FOLLOWLOCATION, 1L) == TELKE_OK &&
                  telk_easy_setopt(easy, TELKOPT_FILETIME, 1L) == TELKE_OK &&
                  telk_easy_setopt(easy, TELKOPT_AUTOREFERER, 1L) == TELKE_OK &&
                  telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, sink_body) == TELKE_OK;
        Sink sink;
        ok = ok && telk_easy_setopt(easy, TELKOPT_WRITEDATA, &sink) == TELKE_OK;
        if (ok) {
            Telk_http_transfer_init(t);
            Telk_http_request_init(t);
            TELKcode rc = Telk_http_write_response(t, input.data(), input.size(), true);
            // Followed only after a complete response, as newurl may still be null when the parser
            // gave up early.
            if (rc == TELKE_OK)
                rc = Telk_http_follow(t, t->req.newurl, FollowKind::Redirect);
            ok = rc == TELKE_OK;
            if (!ok) {
                // Lack of memory is the one error accepted. Another code would mean that a failed
                // allocation was taken for a bad response or a bad URL.
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            } else {
                EXPECT_STREQ(t->info.contenttype, "text/plain");
                EXPECT_STREQ(t->change.url, "http://example.com/there");
                EXPECT_EQ(t->info.filetime, 1445412480);
                EXPECT_STREQ(t->change.referer, "http://example.com/a");
            }
        }
        // Done before the handle is closed, while t still exists, and whether or not the run
        // succeeded: the target can be stored already when a later step fails.
        tfree_and_null(t->req.newurl);
        tfree_and_null(t->req.location);
        telk_easy_cleanup(easy);
        return ok;
    });
}

} // namespace
} // namespace telk

namespace telk {
namespace {

// The response-header table: a name is matched with its colon, in any case; a longer name that starts
// like a known one, or a known name in a value, reaches no row.
TEST(HttpResponseHeaderTable, NamesMatchInAnyCaseAndOnlyWithTheirColon)
{
    // The misses come in pairs with the hits: "Content-Lengthy" starts like a known name and
    // "X-Content-Length" ends like one, and both leave the length at -1. For Retry-After the value
    // without a match is 0. The body of five bytes agrees with the length of 5 in the rows that
    // set it.
    struct Case {
        char const* line;
        long content_length; // TELKINFO_CONTENT_LENGTH_DOWNLOAD_T after the head
        char const* content_type;
        long retry_after;
    } const cases[] = {
        {"Content-Length: 5", 5, "(null)", 0},     {"cONTENT-lENGTH: 5", 5, "(null)", 0},
        {"Content-Lengthy: 5", -1, "(null)", 0},   {"X-Content-Length: 5", -1, "(null)", 0},
        {"content-type: text/x", -1, "text/x", 0}, {"Content-Types: text/x", -1, "(null)", 0},
        {"RETRY-AFTER: 7", -1, "(null)", 7},       {"X-Note: Retry-After: 7", -1, "(null)", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        Handle h;
        ASSERT_EQ(h.feed(std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n\r\nhello"), TELKE_OK);
        // Starts at -2, because -1 is a real answer here and means that the length is unknown.
        telk_off_t cl = -2;
        ASSERT_EQ(telk_easy_getinfo(h.easy, TELKINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl), TELKE_OK);
        EXPECT_EQ(cl, c.content_length);
        EXPECT_EQ(h.info_string(TELKINFO_CONTENT_TYPE), c.content_type);
        telk_off_t retry = -2;
        ASSERT_EQ(telk_easy_getinfo(h.easy, TELKINFO_RETRY_AFTER, &retry), TELKE_OK);
        EXPECT_EQ(retry, c.retry_after);
    }
}

} // namespace
} // namespace telk

namespace telk {
namespace {

// The first host of a transfer to an IPv6 literal is recorded by the request without brackets; a
// redirect to the same literal is the same host, and the credentials stay.
TEST_F(Redirect, ARedirectToTheSameIpv6LiteralKeepsTheCredentials)
{
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_URL, "http://[::1]:8080/a"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_USERPWD, "user:secret"), TELKE_OK);
    // The request has to be built before the first redirect, as that is what records the first
    // host. It is stored as "::1", while the URL of a target has the brackets, and comparing the
    // two as they stand would drop the credentials on the same server.
    DynBuf head(HTTP_REQUEST_HEAD_MAX);
    ASSERT_EQ(Telk_http_build_request(h.t, &head), TELKE_OK) << h.errbuf;
    ASSERT_STREQ(h.t->origin.host.get(), "::1");
    EXPECT_EQ(respond(302, "/b").url, "http://[::1]:8080/b");
    EXPECT_STREQ(Telk_http_user(h.t), "user");
    // The counter-check: an address that differs in its last digit alone is another host, so the
    // brackets are ignored in the comparison but the address is not.
    EXPECT_EQ(respond(302, "http://[::2]:8080/c").url, "http://[::2]:8080/c");
    EXPECT_EQ(Telk_http_user(h.t), nullptr);
}

} // namespace
} // namespace telk

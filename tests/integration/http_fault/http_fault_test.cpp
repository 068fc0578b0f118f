// HTTP/1.x transfers against the scripted fault server (fault_server.py), started by
// run_fault_server.sh as a ctest fixture; TELK_TEST_FAULT_DIR names its directory. Each case asks
// for /case/NAME and checks the result code, the error message, the body and the header lines the
// application saw. Every transfer carries a timeout, so a hang shows up as error 28.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <utility>
#include <vector>

namespace {

using telk_test::collect;
using telk_test::feed;
using telk_test::Source;

constexpr long TRANSFER_TIMEOUT_MS = 10000;

// TELKOPT_HEADERFUNCTION keeping every call apart.
size_t collect_lines(char* data, size_t size, size_t n, void* userp)
{
    static_cast<std::vector<std::string>*>(userp)->emplace_back(data, size * n);
    return size * n;
}

class HttpFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_FAULT_DIR");
        if (!port_)
            GTEST_SKIP() << "fault server not reachable (TELK_TEST_FAULT_DIR)";
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h_, TELKOPT_HEADERFUNCTION, collect_lines);
        telk_easy_setopt(h_, TELKOPT_HEADERDATA, &headers_);
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h_, TELKOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS);
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
        telk_slist_free_all(list_);
    }
    std::string url(std::string const& name) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/case/" + name;
    }
    TELKcode get(std::string const& name)
    {
        body_.clear();
        headers_.clear();
        errbuf_[0] = '\0';
        std::string u = url(name);
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    long info_long(TELKINFO what)
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h_, what, &v), TELKE_OK);
        return v;
    }
    // What the header callback got, in bytes.
    size_t header_bytes() const
    {
        size_t n = 0;
        for (auto const& l : headers_)
            n += l.size();
        return n;
    }
    // The header lines the callback saw that start with prefix.
    std::vector<std::string> lines_starting(char const* prefix) const
    {
        std::vector<std::string> out;
        for (auto const& l : headers_) {
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        }
        return out;
    }

    int port_ = 0;
    TELK* h_ = nullptr;
    std::string body_;
    std::vector<std::string> headers_;
    char errbuf_[TELK_ERROR_SIZE] = {};
    telk_slist* list_ = nullptr;
};

// A canned answer and what the application must see of it.
struct Expected {
    char const* name;
    TELKcode rc;
    char const* message; // the error buffer, exactly ("" when the transfer succeeds)
    char const* body;    // the body delivered, exactly
    size_t header_lines; // calls of the header callback: each line and trailer on its own
    std::vector<std::pair<TELKoption, long>> options = {};
};

void PrintTo(Expected const& e, std::ostream* os)
{
    *os << e.name;
}

// Test names: the case and its place in the table (a case may run with different options).
std::string case_name(::testing::TestParamInfo<Expected> const& info)
{
    return std::string(info.param.name) + "_" + std::to_string(info.index);
}

class CannedAnswers : public HttpFault, public ::testing::WithParamInterface<Expected> {};

TEST_P(CannedAnswers, CodeMessageAndBody)
{
    Expected const& e = GetParam();
    for (auto const& [opt, value] : e.options)
        ASSERT_EQ(telk_easy_setopt(h_, opt, value), TELKE_OK);
    EXPECT_EQ(get(e.name), e.rc) << errbuf_;
    EXPECT_STREQ(errbuf_, e.message);
    EXPECT_EQ(body_, e.body);
    EXPECT_EQ(headers_.size(), e.header_lines);
}

INSTANTIATE_TEST_SUITE_P(
    StatusLines, CannedAnswers,
    ::testing::Values(
        Expected{"status_no_reason", TELKE_OK, "", "ok", 3},
        Expected{"status_leading_blank", TELKE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed", "",
                 0},
        Expected{"status_http12", TELKE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP/1 subversion in response", "",
                 0},
        Expected{"status_http2", TELKE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version (2.0) in response", "",
                 0},
        Expected{"status_http4", TELKE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version in response", "", 0},
        Expected{"status_letters", TELKE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP/1 subversion in response",
                 "", 0},
        Expected{"status_short", TELKE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP/1 subversion in response", "",
                 0},
        Expected{"status_below_100", TELKE_UNSUPPORTED_PROTOCOL, "Unsupported response code in HTTP response",
                 "", 2},
        Expected{"status_lowercase", TELKE_WEIRD_SERVER_REPLY, "Invalid status line", "", 0},
        Expected{"status_cut", TELKE_GOT_NOTHING, "Empty reply from server", "", 0},
        Expected{"empty_reply", TELKE_GOT_NOTHING, "Empty reply from server", "", 0},
        Expected{"http09", TELKE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed", "", 0},
        Expected{"http09", TELKE_OK, "", "plain body without any head\n", 0, {{TELKOPT_HTTP09_ALLOWED, 1L}}},
        Expected{"garbage_after_1xx", TELKE_WEIRD_SERVER_REPLY, "Invalid status line", "", 2}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    HeaderLines, CannedAnswers,
    ::testing::Values(
        Expected{"no_colon", TELKE_WEIRD_SERVER_REPLY, "Header without colon", "", 2},
        Expected{"fold_first", TELKE_WEIRD_SERVER_REPLY, "Header without colon", "", 1},
        Expected{"obs_fold", TELKE_OK, "", "ok", 6},
        Expected{"nul_header", TELKE_WEIRD_SERVER_REPLY, "Nul byte in header", "", 1},
        Expected{"nul_status", TELKE_WEIRD_SERVER_REPLY, "Nul byte in header", "", 0},
        Expected{"bare_lf", TELKE_OK, "", "ok", 4}, Expected{"cr_inside", TELKE_OK, "", "ok", 4},
        Expected{"cr_only", TELKE_GOT_NOTHING, "Empty reply from server", "", 0},
        Expected{"line_at_limit", TELKE_OK, "", "ok", 4},
        Expected{"line_over_limit", TELKE_TOO_LARGE, "Too large response header line: more than 102399 bytes",
                 "", 1},
        Expected{"many_lines", TELKE_RECV_ERROR, "Too large response headers: 307217 > 307200", "", 769},
        Expected{"headers_cut", TELKE_RECV_ERROR, "Connection closed inside the response headers", "", 1},
        Expected{"headers_cut_after_line", TELKE_RECV_ERROR, "Connection closed inside the response headers",
                 "", 2}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    ContentLength, CannedAnswers,
    ::testing::Values(
        Expected{"body_short", TELKE_PARTIAL_FILE, "end of response with 5 bytes missing", "hello", 3},
        Expected{"body_cut_late", TELKE_PARTIAL_FILE, "end of response with 5 bytes missing", "hello", 3},
        Expected{"body_long", TELKE_OK, "", "hello", 3}, Expected{"cl_duplicate", TELKE_OK, "", "hello", 4},
        // two lengths for one body: its end is in doubt
        Expected{"cl_conflict", TELKE_WEIRD_SERVER_REPLY, "Invalid Content-Length: 5", "", 2},
        Expected{"cl_conflict_list", TELKE_WEIRD_SERVER_REPLY, "Invalid Content-Length: 5, 3", "", 1},
        Expected{"cl_invalid", TELKE_WEIRD_SERVER_REPLY, "Invalid Content-Length: 5x", "", 1},
        Expected{"cl_negative", TELKE_WEIRD_SERVER_REPLY, "Invalid Content-Length: -1", "", 1},
        Expected{"cl_overflow", TELKE_OK, "", "until close", 3},
        Expected{"cl_overflow",
                 TELKE_FILESIZE_EXCEEDED,
                 "Maximum file size exceeded",
                 "",
                 1,
                 {{TELKOPT_MAXFILESIZE, 100L}}},
        Expected{"cl_and_chunked", TELKE_OK, "", "hello", 4},
        Expected{"body_short", TELKE_OK, "", "hello", 3, {{TELKOPT_IGNORE_CONTENT_LENGTH, 1L}}},
        Expected{"body_long", TELKE_OK, "", "helloEXTRA BYTES", 3, {{TELKOPT_IGNORE_CONTENT_LENGTH, 1L}}},
        Expected{"close_delimited", TELKE_OK, "", "until the close", 2},
        Expected{"close_delimited_10", TELKE_OK, "", "old style", 2},
        Expected{"no_content", TELKE_OK, "", "", 3}, Expected{"not_found", TELKE_OK, "", "nope", 3},
        Expected{"not_found",
                 TELKE_HTTP_RETURNED_ERROR,
                 "The requested URL returned error: 404",
                 "",
                 2,
                 {{TELKOPT_FAILONERROR, 1L}}},
        // the body of a redirect on a closing connection is not the application's
        Expected{"redirect_close", TELKE_OK, "", "again", 8, {{TELKOPT_FOLLOWLOCATION, 1L}}},
        Expected{"redirect_close", TELKE_OK, "", "moved 302", 5},
        Expected{"trickle_length", TELKE_OK, "", "hello there", 3}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Chunked, CannedAnswers,
    ::testing::Values(
        Expected{"chunk_ok", TELKE_OK, "", "hello world", 3},
        Expected{"chunk_ok",
                 TELKE_OK,
                 "",
                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                 3,
                 {{TELKOPT_HTTP_TRANSFER_DECODING, 0L}}},
        Expected{"chunk_16_digits", TELKE_OK, "", "hello", 3},
        Expected{"chunk_17_digits", TELKE_RECV_ERROR, "chunk hex-length longer than 16", "", 3},
        Expected{"chunk_not_hex", TELKE_RECV_ERROR, "chunk hex-length char not a hex digit: 0x7a", "", 3},
        Expected{"chunk_empty_size", TELKE_RECV_ERROR, "chunk hex-length char not a hex digit: 0xd", "", 3},
        Expected{"chunk_max_size", TELKE_PARTIAL_FILE, "transfer closed with outstanding read data remaining",
                 "hello", 3},
        Expected{"chunk_overflow", TELKE_RECV_ERROR, "invalid chunk size: '8000000000000000'", "", 3},
        Expected{"chunk_overflow_ff", TELKE_RECV_ERROR, "invalid chunk size: 'ffffffffffffffff'", "", 3},
        Expected{"chunk_malformed", TELKE_RECV_ERROR, "Malformed encoding found in chunked-encoding", "hello",
                 3},
        Expected{"chunk_bad_stop", TELKE_RECV_ERROR, "Malformed encoding found in chunked-encoding", "hello",
                 3},
        Expected{"chunk_extension", TELKE_OK, "", "hello", 3},
        Expected{"chunk_trailer_fits", TELKE_OK, "", "hello", 4},
        // the trailer buffer's own error
        Expected{"chunk_trailer_huge", TELKE_TOO_LARGE, "Out of memory in chunked-encoding", "hello", 3},
        Expected{"chunk_trailer_bad_end", TELKE_RECV_ERROR, "Malformed encoding found in chunked-encoding",
                 "hello", 4},
        Expected{"chunk_cut", TELKE_PARTIAL_FILE, "transfer closed with outstanding read data remaining",
                 "hel", 3},
        Expected{"chunk_cut_in_size", TELKE_PARTIAL_FILE,
                 "transfer closed with outstanding read data remaining", "hello", 3},
        Expected{"chunk_leftovers", TELKE_OK, "", "hello", 3},
        Expected{"chunk_leftovers",
                 TELKE_OK,
                 "",
                 "5\r\nhello\r\n0\r\n\r\n",
                 3,
                 {{TELKOPT_HTTP_TRANSFER_DECODING, 0L}}},
        Expected{"trickle_chunked", TELKE_OK, "", "one byte at a time", 7}),
    case_name);

} // namespace

namespace {

TEST_F(HttpFault, TrailersReachTheHeaderCallbackAfterTheBody)
{
    // Body and header calls in one list, in the order they came.
    telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect_lines);
    telk_easy_setopt(h_, TELKOPT_WRITEDATA, &headers_);
    ASSERT_EQ(get("chunk_trailers"), TELKE_OK) << errbuf_;
    ASSERT_GE(headers_.size(), 4u);
    std::vector<std::string> tail(headers_.end() - 4, headers_.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"\r\n", "hello", "X-Sum: 5\r\n", "X-Note: trailing\r\n"}));
    EXPECT_EQ(lines_starting("Trailer:"), std::vector<std::string>{"Trailer: X-Sum, X-Note\r\n"});
    // The header size is that of the header block: the trailers belong to the body.
    std::string const block =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, X-Note\r\n\r\n";
    EXPECT_EQ(info_long(TELKINFO_HEADER_SIZE), long(block.size()));
}

TEST_F(HttpFault, FoldedAndOddLinesAreDeliveredAsTheyCame)
{
    ASSERT_EQ(get("obs_fold"), TELKE_OK) << errbuf_;
    std::vector<std::string> want = {"HTTP/1.1 200 OK\r\n", "X-Folded: first\r\n",   "  second\r\n",
                                     "\tthird\r\n",         "Content-Length: 2\r\n", "\r\n"};
    EXPECT_EQ(headers_, want);
    ASSERT_EQ(get("bare_lf"), TELKE_OK) << errbuf_;
    EXPECT_EQ(headers_,
              (std::vector<std::string>{"HTTP/1.1 200 OK\n", "X-Lf: yes\n", "Content-Length: 2\n", "\n"}));
    ASSERT_EQ(get("cr_inside"), TELKE_OK) << errbuf_;
    EXPECT_EQ(lines_starting("X-Cr:"), std::vector<std::string>{"X-Cr: a\rb\r\n"});
}

TEST_F(HttpFault, InformationalBlocksComeBeforeTheFinalResponse)
{
    ASSERT_EQ(get("informational"), TELKE_OK) << errbuf_;
    std::vector<std::string> want = {"HTTP/1.1 100 Continue\r\n",
                                     "\r\n",
                                     "HTTP/1.1 103 Early Hints\r\n",
                                     "Link: </style.css>; rel=preload\r\n",
                                     "\r\n",
                                     "HTTP/1.1 200 OK\r\n",
                                     "Content-Length: 5\r\n",
                                     "\r\n"};
    EXPECT_EQ(headers_, want);
    EXPECT_EQ(body_, "final");
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    // The interim blocks count as received header bytes too.
    EXPECT_EQ(info_long(TELKINFO_HEADER_SIZE), long(header_bytes()));

    // Four 100 blocks, the last one in a later segment together with the final response.
    ASSERT_EQ(get("many_100"), TELKE_OK) << errbuf_;
    EXPECT_EQ(lines_starting("HTTP/1.1 100").size(), 4u);
    EXPECT_EQ(body_, "final");
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
}

TEST_F(HttpFault, AliasedStatusLineCountsAsHttp10)
{
    list_ = telk_slist_append(nullptr, "ICY");
    telk_easy_setopt(h_, TELKOPT_HTTP200ALIASES, list_);
    ASSERT_EQ(get("status_icy"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "stream");
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(info_long(TELKINFO_HTTP_VERSION), long(TELK_HTTP_VERSION_1_0));
}

// What a first answer leaves on its connection decides whether the next transfer may use it.
struct Reuse {
    char const* first;
    char const* first_body;
    long connects_for_second; // 0: the connection was reused
    bool head = false;        // the first request is a HEAD
};

void PrintTo(Reuse const& r, std::ostream* os)
{
    *os << r.first << (r.head ? " (HEAD)" : "");
}

class ConnectionReuse : public HttpFault, public ::testing::WithParamInterface<Reuse> {};

TEST_P(ConnectionReuse, SecondTransfer)
{
    Reuse const& r = GetParam();
    if (r.head)
        telk_easy_setopt(h_, TELKOPT_NOBODY, 1L);
    ASSERT_EQ(get(r.first), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, r.first_body);
    telk_easy_setopt(h_, TELKOPT_HTTPGET, 1L);
    ASSERT_EQ(get("keepalive"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "again");
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), r.connects_for_second);
}

INSTANTIATE_TEST_SUITE_P(
    HttpFault, ConnectionReuse,
    ::testing::Values(Reuse{"keepalive", "again", 0}, Reuse{"chunk_ok", "hello world", 0},
                      Reuse{"chunk_trailers", "hello", 0}, Reuse{"cl_duplicate", "hello", 0},
                      Reuse{"no_content", "", 0}, Reuse{"not_found", "nope", 0}, Reuse{"not_modified", "", 0},
                      Reuse{"length_zero", "", 0}, Reuse{"head_length", "", 0, true},
                      Reuse{"keepalive_10", "ok", 0},
                      // asked to close, in a list of tokens
                      Reuse{"conn_close", "ok", 1},
                      // bytes beyond the length poison the connection, whenever they arrive
                      Reuse{"body_long_keep", "hello", 1}, Reuse{"body_long_late", "hello", 1},
                      Reuse{"no_content_extra", "", 1}, Reuse{"chunk_leftovers_keep", "hello", 1},
                      // an HTTP/1.0 answer without keep-alive closes
                      Reuse{"status_http10", "ok", 1}),
    [](auto const& info) { return std::string(info.param.first); });

} // namespace

namespace {

// A reused connection that fails before any answer byte arrived costs a fresh connection, not the
// transfer: the server resets it, or sends bytes that belong to no response.
TEST_F(HttpFault, DeadReusedConnectionIsReplacedByAFreshOne)
{
    ASSERT_EQ(get("reset_reused"), TELKE_OK) << errbuf_;
    ASSERT_EQ(get("reset_reused"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "fresh");
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
    // The failure on the dead connection is not the transfer's: it succeeded.
    EXPECT_STREQ(errbuf_, "");
}

// localhost names ::1 first, where nothing listens: the refused attempt is no error of a transfer
// that then succeeds over 127.0.0.1.
TEST_F(HttpFault, RefusedFirstAddressLeavesNoError)
{
    std::string u = "http://localhost:" + std::to_string(port_) + "/case/keepalive";
    telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
    ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "again");
    EXPECT_STREQ(errbuf_, "");
}

// Body and header callbacks recording into one list. A call numbered pause_at (counting both kinds),
// or with pause_every every such call, refuses its data with a pause; the data offered again after
// the pause is taken.
struct PausingSink {
    std::vector<std::string> events;
    size_t calls = 0;
    size_t pause_at = SIZE_MAX;
    size_t pause_every = 0;
    size_t pauses = 0;
    bool paused = false; // the last call paused, and the transfer was not resumed yet
};

size_t pausing_call(PausingSink* s, char const* kind, char* data, size_t len)
{
    size_t call = s->calls++;
    bool again = s->pauses && s->pause_every == 0; // a single pause was spent
    if (!s->paused && !again && (call == s->pause_at || (s->pause_every && call % s->pause_every == 0))) {
        s->paused = true;
        ++s->pauses;
        return TELK_WRITEFUNC_PAUSE;
    }
    s->events.push_back(kind + std::string(data, len));
    return len;
}

size_t pausing_body(char* data, size_t size, size_t n, void* userp)
{
    return pausing_call(static_cast<PausingSink*>(userp), "B:", data, size * n);
}

size_t pausing_header(char* data, size_t size, size_t n, void* userp)
{
    return pausing_call(static_cast<PausingSink*>(userp), "H:", data, size * n);
}

// Body pieces held back while paused are delivered together: runs of body bytes are compared.
std::vector<std::string> merged_body_runs(std::vector<std::string> const& events)
{
    std::vector<std::string> out;
    for (auto const& e : events) {
        if (!out.empty() && e.rfind("B:", 0) == 0 && out.back().rfind("B:", 0) == 0)
            out.back() += e.substr(2);
        else
            out.push_back(e);
    }
    return out;
}

// What an application sees of chunk_segments, body runs merged.
std::vector<std::string> segments_events()
{
    return {"H:HTTP/1.1 200 OK\r\n", "H:Transfer-Encoding: chunked\r\n",
            "H:X-First: 1\r\n",      "H:\r\n",
            "B:hello world, again!", "H:X-Sum: 19\r\n",
            "H:X-Note: end\r\n"};
}

// Transfers driven by one multi handle (so that each after the first reuses the connection), with
// the application resuming a paused transfer after a few rounds in which nothing may reach it.
class PausedTransfer : public HttpFault {
protected:
    void SetUp() override
    {
        HttpFault::SetUp();
        if (IsSkipped())
            return;
        m_ = telk_multi_init();
        ASSERT_NE(m_, nullptr);
    }
    void TearDown() override
    {
        if (m_)
            telk_multi_cleanup(m_);
        HttpFault::TearDown();
    }
    void run(char const* name, PausingSink& sink)
    {
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, pausing_body);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &sink);
        telk_easy_setopt(h_, TELKOPT_HEADERFUNCTION, pausing_header);
        telk_easy_setopt(h_, TELKOPT_HEADERDATA, &sink);
        std::string u = url(name);
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        ASSERT_EQ(telk_multi_add_handle(m_, h_), TELKM_OK);
        int running = 1;
        size_t held = 0; // rounds run while paused
        while (running) {
            ASSERT_EQ(telk_multi_perform(m_, &running), TELKM_OK);
            if (sink.paused) {
                // Nothing reaches the application while it is paused, however long it waits.
                ASSERT_EQ(running, 1);
                size_t calls = sink.calls;
                if (++held < 3) {
                    ASSERT_EQ(telk_multi_poll(m_, nullptr, 0, 5, nullptr), TELKM_OK);
                    ASSERT_EQ(sink.calls, calls);
                    continue;
                }
                held = 0;
                sink.paused = false;
                ASSERT_EQ(telk_easy_pause(h_, TELKPAUSE_CONT), TELKE_OK);
            }
            if (running) {
                ASSERT_EQ(telk_multi_poll(m_, nullptr, 0, 100, nullptr), TELKM_OK);
            }
        }
        int left = 0;
        TELKMsg* msg = telk_multi_info_read(m_, &left);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->result, TELKE_OK) << errbuf_;
        EXPECT_EQ(telk_multi_remove_handle(m_, h_), TELKM_OK);
    }

    TELKM* m_ = nullptr;
};

// A pause from either callback at any point of a chunked response (a header, a body piece, a
// trailer) holds everything back until the application resumes; then the data comes in the order
// an unpaused transfer sees it, nothing lost or doubled, and the connection stays usable.
TEST_F(PausedTransfer, AnywhereInAChunkedResponseResumesInOrder)
{
    PausingSink reference;
    ASSERT_NO_FATAL_FAILURE(run("chunk_segments", reference));
    std::vector<std::string> const want = segments_events();
    ASSERT_EQ(merged_body_runs(reference.events), want);
    for (size_t at = 0; at < reference.events.size(); ++at) {
        SCOPED_TRACE("pause at call " + std::to_string(at));
        PausingSink sink;
        sink.pause_at = at;
        ASSERT_NO_FATAL_FAILURE(run("chunk_segments", sink));
        EXPECT_EQ(sink.pauses, 1u);
        EXPECT_EQ(merged_body_runs(sink.events), want);
        EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    }
}

// The blocking perform with a progress callback that resumes what the write callback paused.
struct ResumingSink {
    PausingSink sink;
    TELK* h = nullptr;
    size_t resumes = 0;
};

int resume_when_paused(void* userp, telk_off_t, telk_off_t, telk_off_t, telk_off_t)
{
    auto* r = static_cast<ResumingSink*>(userp);
    if (r->sink.paused) {
        r->sink.paused = false;
        ++r->resumes;
        if (telk_easy_pause(r->h, TELKPAUSE_CONT) != TELKE_OK)
            return 1;
    }
    return 0;
}

TEST_F(HttpFault, PausedBlockingTransferResumedFromTheProgressCallback)
{
    ResumingSink r;
    r.h = h_;
    r.sink.pause_every = 4;
    telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, pausing_body);
    telk_easy_setopt(h_, TELKOPT_WRITEDATA, &r.sink);
    telk_easy_setopt(h_, TELKOPT_HEADERFUNCTION, pausing_header);
    telk_easy_setopt(h_, TELKOPT_HEADERDATA, &r.sink);
    telk_easy_setopt(h_, TELKOPT_NOPROGRESS, 0L);
    telk_easy_setopt(h_, TELKOPT_XFERINFOFUNCTION, resume_when_paused);
    telk_easy_setopt(h_, TELKOPT_XFERINFODATA, &r);
    std::string u = url("chunk_segments");
    telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
    ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << errbuf_;
    EXPECT_GE(r.sink.pauses, 2u);
    EXPECT_EQ(r.resumes, r.sink.pauses);
    std::vector<std::string> const want = segments_events();
    EXPECT_EQ(merged_body_runs(r.sink.events), want);
}

// The body of chunk_large as the fault server makes it.
std::string large_body()
{
    std::string body;
    char num[16];
    for (int i = 0; i < 100000; ++i) {
        snprintf(num, sizeof num, "%06d,", i);
        body += num;
    }
    return body;
}

// Pausing again and again over a long chunked body, chunks of all sizes, delivers all of it in order.
TEST_F(PausedTransfer, RepeatedlyOverALongChunkedBody)
{
    PausingSink sink;
    sink.pause_every = 3;
    ASSERT_NO_FATAL_FAILURE(run("chunk_large", sink));
    EXPECT_GT(sink.pauses, 5u);
    std::vector<std::string> runs = merged_body_runs(sink.events);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[runs.size() - 2].substr(0, 2), "B:");
    EXPECT_TRUE(runs[runs.size() - 2].substr(2) == large_body());
    EXPECT_EQ(runs.back(), "H:X-Done: yes\r\n");
    // The connection is good for the next transfer.
    PausingSink next;
    ASSERT_NO_FATAL_FAILURE(run("chunk_segments", next));
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
}

} // namespace

namespace {

// What the library told the debug callback: its notes and the request heads it sent.
struct Trace {
    std::string text;
    std::vector<std::string> heads;
};

int record_trace(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    auto* tr = static_cast<Trace*>(userp);
    if (type == TELKINFO_TEXT)
        tr->text.append(data, size);
    else if (type == TELKINFO_HEADER_OUT)
        tr->heads.emplace_back(data, size);
    return 0;
}

// Trailers handed to the chunked upload: one good line, one without ": " that must be skipped.
int good_and_bad_trailers(telk_slist** list, void*)
{
    *list = telk_slist_append(*list, "X-Checksum: abc");
    *list = telk_slist_append(*list, "Not-A-Trailer");
    return TELK_TRAILERFUNC_OK;
}

int refusing_trailers(telk_slist**, void*)
{
    return TELK_TRAILERFUNC_ABORT;
}

bool has(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

class Upload : public HttpFault {
protected:
    void SetUp() override
    {
        HttpFault::SetUp();
        if (IsSkipped())
            return;
        telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h_, TELKOPT_DEBUGFUNCTION, record_trace);
        telk_easy_setopt(h_, TELKOPT_DEBUGDATA, &trace_);
    }
    // POST from the read callback; size -1 leaves the length unknown.
    void post_from_callback(std::string data, long long size)
    {
        src_.data = std::move(data);
        src_.pos = 0;
        telk_easy_setopt(h_, TELKOPT_POST, 1L);
        telk_easy_setopt(h_, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(h_, TELKOPT_READDATA, &src_);
        if (size >= 0)
            telk_easy_setopt(h_, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(size));
    }
    // The echo of a request header as the server saw it.
    bool echoed(std::string const& header) const
    {
        for (auto const& l : headers_) {
            if (l == "X-Echo-Header: " + header + "\r\n")
                return true;
        }
        return false;
    }

    Trace trace_;
    Source src_;
};

TEST_F(Upload, PostFieldsGoOutWithLengthAndFormType)
{
    telk_easy_setopt(h_, TELKOPT_POSTFIELDS, "a=1&b=2");
    ASSERT_EQ(get("echo"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "a=1&b=2");
    EXPECT_EQ(lines_starting("X-Echo-Method:"), std::vector<std::string>{"X-Echo-Method: POST\r\n"});
    EXPECT_EQ(lines_starting("X-Echo-Framing:"), std::vector<std::string>{"X-Echo-Framing: length\r\n"});
    EXPECT_TRUE(echoed("Content-Length: 7"));
    EXPECT_TRUE(echoed("Content-Type: application/x-www-form-urlencoded"));
    EXPECT_TRUE(lines_starting("X-Echo-Header: Expect").empty());
}

TEST_F(Upload, CopiedPostFieldsKeepTheirBytesAfterTheCallerChangesThem)
{
    std::string fields("bin\0ary", 7);
    telk_easy_setopt(h_, TELKOPT_POSTFIELDSIZE, long(fields.size()));
    ASSERT_EQ(telk_easy_setopt(h_, TELKOPT_COPYPOSTFIELDS, fields.data()), TELKE_OK);
    fields.assign(7, 'X');
    ASSERT_EQ(get("echo"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, std::string("bin\0ary", 7));
    EXPECT_TRUE(echoed("Content-Length: 7"));
}

TEST_F(Upload, ReadCallbackWithKnownSizeIsSentWithItsLength)
{
    std::string data(100000, 'k');
    post_from_callback(data, static_cast<long long>(data.size()));
    ASSERT_EQ(get("echo"), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == data);
    EXPECT_EQ(lines_starting("X-Echo-Framing:"), std::vector<std::string>{"X-Echo-Framing: length\r\n"});
    EXPECT_TRUE(echoed("Content-Length: 100000"));
    EXPECT_TRUE(lines_starting("X-Echo-Header: Expect").empty());
}

// Unknown size: chunked, asking for 100-continue first; the server honours it (with an early hint
// in between), the application's trailers follow the last chunk and a malformed one is skipped.
TEST_F(Upload, UnknownSizeGoesChunkedWithTrailersAfterTheContinue)
{
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += "chunk line " + std::to_string(i) + "\n";
    post_from_callback(data, -1);
    telk_easy_setopt(h_, TELKOPT_TRAILERFUNCTION, good_and_bad_trailers);
    ASSERT_EQ(get("continue"), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == data);
    EXPECT_EQ(lines_starting("X-Echo-Framing:"), std::vector<std::string>{"X-Echo-Framing: chunked\r\n"});
    EXPECT_TRUE(echoed("Expect: 100-continue"));
    EXPECT_TRUE(echoed("Transfer-Encoding: chunked"));
    EXPECT_EQ(lines_starting("X-Echo-Trailer:"),
              std::vector<std::string>{"X-Echo-Trailer: X-Checksum: abc\r\n"});
    EXPECT_TRUE(has(trace_.text, "Malformatted trailing header, skipping trailer"));
    EXPECT_EQ(lines_starting("HTTP/1.1 100").size(), 1u);
    EXPECT_EQ(lines_starting("HTTP/1.1 103").size(), 1u);
    EXPECT_FALSE(has(trace_.text, "Done waiting for 100-continue"));
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
}

TEST_F(Upload, TrailerCallbackCanAbortTheUpload)
{
    post_from_callback("some data", -1);
    telk_easy_setopt(h_, TELKOPT_TRAILERFUNCTION, refusing_trailers);
    EXPECT_EQ(get("continue"), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(errbuf_, "operation aborted by trailing headers callback");
}

// A server that never answers the expectation gets the body once the wait is over.
TEST_F(Upload, BodyFollowsWhenTheContinueNeverComes)
{
    post_from_callback("sent after waiting", -1);
    telk_easy_setopt(h_, TELKOPT_EXPECT_100_TIMEOUT_MS, 200L);
    ASSERT_EQ(get("ignore_expect"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "sent after waiting");
    EXPECT_TRUE(echoed("Expect: 100-continue"));
    EXPECT_TRUE(has(trace_.text, "Done waiting for 100-continue")) << trace_.text;
    EXPECT_TRUE(lines_starting("HTTP/1.1 100").empty());
}

// 417 to the expectation: the same request again, without Expect, on the same connection (no body
// byte went out on it).
struct Refusal {
    char const* name;
    long long size; // -1: unknown, sent chunked
};

class ExpectationRefused : public Upload, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ExpectationRefused, RetriedWithoutExpect)
{
    std::string data(2000000, 'r');
    long long size = GetParam().size;
    post_from_callback(data, size);
    ASSERT_EQ(get("refuse_expect"), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == data);
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(lines_starting("HTTP/1.1 417").size(), 1u);
    EXPECT_TRUE(has(trace_.text, "Got HTTP failure 417 while waiting for a 100")) << trace_.text;
    ASSERT_EQ(trace_.heads.size(), 2u);
    EXPECT_TRUE(has(trace_.heads[0], "Expect: 100-continue\r\n"));
    EXPECT_FALSE(has(trace_.heads[1], "Expect:"));
    EXPECT_TRUE(
        has(trace_.heads[1], size < 0 ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 2000000\r\n"));
    EXPECT_TRUE(lines_starting("X-Echo-Header: Expect").empty());
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
}

INSTANTIATE_TEST_SUITE_P(HttpFault, ExpectationRefused,
                         ::testing::Values(Refusal{"known_size", 2000000}, Refusal{"unknown_size", -1}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace

namespace {

// One whole transfer with the N-th allocation failing, for every N: each run ends with success or
// 27, never another code, a crash, a hang or a leak. The transfers start from a fresh handle, so each
// one connects, sends, parses and decodes from the beginning.
class AllocationSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_FAULT_DIR");
        if (!port_)
            GTEST_SKIP() << "fault server not reachable (TELK_TEST_FAULT_DIR)";
    }
    // Runs configure + perform under the sweep and checks every outcome.
    template <class Configure>
    void sweep(char const* name, std::string const& want_body, Configure configure,
               char const* host = "127.0.0.1")
    {
        std::string u = std::string("http://") + host + ":" + std::to_string(port_) + "/case/" + name;
        int failures_seen = 0;
        uint64_t allocations = telk_test::sweep_allocation_failures([&] {
            std::string body;
            std::vector<std::string> headers;
            char errbuf[TELK_ERROR_SIZE] = {};
            TELK* h = telk_easy_init();
            if (!h)
                return false;
            TELKcode rc = telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf);
            for (TELKcode set :
                 {telk_easy_setopt(h, TELKOPT_URL, u.c_str()),
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect),
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &body),
                  telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect_lines),
                  telk_easy_setopt(h, TELKOPT_HEADERDATA, &headers),
                  telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS), configure(h)}) {
                if (rc == TELKE_OK)
                    rc = set;
            }
            if (rc == TELKE_OK)
                rc = telk_easy_perform(h);
            telk_easy_cleanup(h);
            if (rc != TELKE_OK) {
                ++failures_seen;
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY) << "at failure " << failures_seen << ": " << errbuf;
                return false;
            }
            EXPECT_TRUE(body == want_body) << "at failure " << failures_seen << " got " << body.size() << ": "
                                           << body.substr(0, 200) << " err=" << errbuf;
            return true;
        });
        RecordProperty("allocations", std::to_string(allocations));
        EXPECT_GT(allocations, 0u);
        EXPECT_GT(failures_seen, 0);
    }

    int port_ = 0;
};

TEST_F(AllocationSweep, ChunkedDownloadWithTrailers)
{
    sweep("chunk_trailers", "hello", [](TELK*) { return TELKE_OK; });
}

// "localhost" answers with ::1 before 127.0.0.1, where the server listens: the first attempt is
// refused and the connection comes from the second address.
TEST_F(AllocationSweep, LocalhostTriesBothAddresses)
{
    sweep(
        "keepalive", "again", [](TELK*) { return TELKE_OK; }, "localhost");
}

// The list is built through the library's allocator too: when that fails the upload goes without
// the trailer rather than being aborted by the application.
int one_trailer(telk_slist** list, void*)
{
    if (telk_slist* l = telk_slist_append(*list, "X-Checksum: abc"))
        *list = l;
    return TELK_TRAILERFUNC_OK;
}

// A POST of unknown size from src, read from its start.
TELKcode post_from(TELK* h, Source* src)
{
    src->pos = 0;
    TELKcode rc = telk_easy_setopt(h, TELKOPT_POST, 1L);
    if (rc == TELKE_OK)
        rc = telk_easy_setopt(h, TELKOPT_READFUNCTION, feed);
    if (rc == TELKE_OK)
        rc = telk_easy_setopt(h, TELKOPT_READDATA, src);
    return rc;
}

// The 417 answer sends the request again within the same transfer.
TEST_F(AllocationSweep, UploadRetriedAfterRefusedExpectation)
{
    Source src;
    src.data = std::string(3000, 'q');
    sweep("refuse_expect", src.data, [&](TELK* h) { return post_from(h, &src); });
}

TEST_F(AllocationSweep, ChunkedUploadAfterContinue)
{
    Source src;
    src.data = std::string(50000, 'u');
    sweep("continue", src.data, [&](TELK* h) {
        TELKcode rc = post_from(h, &src);
        if (rc == TELKE_OK)
            rc = telk_easy_setopt(h, TELKOPT_TRAILERFUNCTION, one_trailer);
        return rc;
    });
}

} // namespace

namespace {

int seek_source(void* userp, telk_off_t offset, int origin)
{
    auto* s = static_cast<Source*>(userp);
    if (origin != SEEK_SET || offset < 0 || size_t(offset) > s->data.size())
        return TELK_SEEKFUNC_FAIL;
    s->pos = size_t(offset);
    return TELK_SEEKFUNC_OK;
}

// 417 after part of the body went out: that connection is given up, the body rewound through the
// seek callback and sent whole, without Expect, on a fresh connection.
TEST_F(Upload, RefusalAfterPartOfTheBodyRewindsAndSendsItAgain)
{
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data += char('a' + i % 26);
    // more than the socket buffers hold, so that sending is still going on when the 417 comes
    std::string all;
    for (int i = 0; i < 100; ++i)
        all += data;
    post_from_callback(all, static_cast<long long>(all.size()));
    telk_easy_setopt(h_, TELKOPT_SEEKFUNCTION, seek_source);
    telk_easy_setopt(h_, TELKOPT_SEEKDATA, &src_);
    ASSERT_EQ(get("refuse_midway"), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == src_.data) << body_.size();
    EXPECT_TRUE(has(trace_.text, "Got HTTP failure 417 while sending data")) << trace_.text;
    ASSERT_EQ(trace_.heads.size(), 2u);
    EXPECT_TRUE(has(trace_.heads[0], "Expect: 100-continue\r\n"));
    EXPECT_FALSE(has(trace_.heads[1], "Expect:"));
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 2);
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
}

} // namespace

namespace {

// An error answer while the body is still going out: the upload stops and the connection goes, or,
// with KEEP_SENDING_ON_ERROR, the rest of the body is sent to be thrown away.
TEST_F(Upload, ErrorBeforeTheEndOfTheBody)
{
    for (long keep_sending : {0L, 1L}) {
        SCOPED_TRACE(keep_sending);
        std::string data(20000000, 'e'); // more than the socket buffers hold
        post_from_callback(data, static_cast<long long>(data.size()));
        list_ = telk_slist_append(list_, "Expect:");
        telk_easy_setopt(h_, TELKOPT_HTTPHEADER, list_);
        telk_easy_setopt(h_, TELKOPT_KEEP_SENDING_ON_ERROR, keep_sending);
        trace_ = Trace{};
        ASSERT_EQ(get("error_early"), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, "nope");
        EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 403);
        ASSERT_EQ(trace_.heads.size(), 1u);
        EXPECT_FALSE(has(trace_.heads[0], "Expect:"));
        if (keep_sending) {
            EXPECT_TRUE(has(trace_.text, "HTTP error before end of send, keep sending")) << trace_.text;
            EXPECT_EQ(src_.pos, data.size());
        } else {
            EXPECT_TRUE(has(trace_.text, "HTTP error before end of send, stop sending")) << trace_.text;
            EXPECT_LT(src_.pos, data.size());
        }
    }
}

} // namespace

namespace {

TEST_F(Upload, UnknownSizeOverHttp10IsRefusedBeforeSending)
{
    post_from_callback("never sent", -1);
    telk_easy_setopt(h_, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0));
    EXPECT_EQ(get("echo"), TELKE_UPLOAD_FAILED);
    EXPECT_STREQ(errbuf_, "Chunky upload is not supported by HTTP 1.0");
    EXPECT_TRUE(trace_.heads.empty());
    EXPECT_EQ(src_.pos, 0u);
}

// Only HTTP/1.1 knows 100-continue: a large upload over HTTP/1.0 goes out at once.
TEST_F(Upload, Http10UploadAsksNoContinue)
{
    std::string data(2000000, 'o');
    post_from_callback(data, static_cast<long long>(data.size()));
    telk_easy_setopt(h_, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0));
    ASSERT_EQ(get("echo"), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == data);
    ASSERT_EQ(trace_.heads.size(), 1u);
    EXPECT_EQ(trace_.heads[0].rfind("POST /case/echo HTTP/1.0\r\n", 0), 0u) << trace_.heads[0];
    EXPECT_FALSE(has(trace_.heads[0], "Expect:"));
    EXPECT_TRUE(echoed("Content-Length: 2000000"));
}

} // namespace

// Tracing: the configuration words, the error buffer, line assembly and where output goes.
#include "easy/trace.h"
#include "easy/transfer.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk::Transfer;

// One call of the debug callback. The bytes are copied, so they can be checked after the call has
// returned.
struct Captured {
    telk_infotype type;
    std::string data;
};

int capture(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    // userp is the vector that with_callback registered as TELKOPT_DEBUGDATA. The string is built
    // from pointer and size, so the data needs no terminator.
    static_cast<std::vector<Captured>*>(userp)->push_back({type, std::string(data, size)});
    return 0;
}

// An easy handle with a place to collect what its debug callback receives. Trace levels are global
// and not part of the handle, so the destructor switches them all off; otherwise words set in one
// test would add output to the next. The handle may hold the address of seen, so an Easy must not
// be copied or moved.
struct Easy {
    TELK* h = telk_easy_init();
    std::vector<Captured> seen;
    ~Easy()
    {
        telk_easy_cleanup(h);
        telk_global_trace("-all");
    }
    Transfer* t() const { return telk::Telk_transfer_of(h); }
    // A separate step because the stream tests need a handle without a callback.
    void with_callback()
    {
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, capture), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_DEBUGDATA, &seen), TELKE_OK);
    }
};

// What the handle writes to its TELKOPT_STDERR stream while body runs.
template <class Body> std::string stream_output(TELK* h, Body body)
{
    // tmpfile gives a file that disappears when it is closed, so nothing is left on disk.
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(telk_easy_setopt(h, TELKOPT_STDERR, f), TELKE_OK);
    body();
    // Moving from writing to reading on the same stream needs a flush or a reposition in between;
    // here both are done before the first fgetc.
    fflush(f);
    std::string out;
    rewind(f);
    // c is an int so that EOF stays distinct from every byte value.
    for (int c; (c = fgetc(f)) != EOF;)
        out.push_back(char(c));
    fclose(f);
    // The handle still points at the stream just closed, so it is taken away before anything else
    // can be traced.
    EXPECT_EQ(telk_easy_setopt(h, TELKOPT_STDERR, static_cast<FILE*>(nullptr)), TELKE_OK);
    return out;
}

TEST(GlobalTrace, Words)
{
    // Words apply from left to right: "all" switches everything on, then "-dns" takes one feature
    // back. In the opposite order dns would end up on.
    EXPECT_EQ(telk_global_trace("all,-dns"), TELKE_OK);
    EXPECT_GT(telk::Telk_trace_multi.log_level, 0);
    EXPECT_GT(telk::Telk_trace_ids.log_level, 0);
    EXPECT_GT(telk::Telk_trace_ws.log_level, 0);
    EXPECT_EQ(telk::Telk_trace_dns.log_level, 0);
    EXPECT_GT(telk::Telk_filter_trace(telk::FILTER_TRACE_SOCKS_PROXY)->log_level, 0);

    // Levels stay set between calls, so each group of checks starts by switching everything off.
    telk_global_trace("-all");
    // Three forms at once: "proxy" is a group that covers the proxy filters but not TCP, "+FTP"
    // shows that a plus sign and upper case are accepted, and "doh" acts on the dns target.
    telk_global_trace("proxy,+FTP,doh");
    EXPECT_GT(telk::Telk_filter_trace(telk::FILTER_TRACE_HAPROXY)->log_level, 0);
    EXPECT_GT(telk::Telk_filter_trace(telk::FILTER_TRACE_SOCKS_PROXY)->log_level, 0);
    EXPECT_EQ(telk::Telk_filter_trace(telk::FILTER_TRACE_TCP)->log_level, 0);
    EXPECT_GT(telk::Telk_trace_ftp.log_level, 0);
    EXPECT_GT(telk::Telk_trace_dns.log_level, 0);
    EXPECT_EQ(telk::Telk_trace_smtp.log_level, 0);

    // An empty or over-long word ends the parsing; unknown words are ignored.
    telk_global_trace("-all");
    // "nonsense" is skipped and the word after it still counts; the empty word between the two
    // commas then stops the parsing, so smtp is not reached.
    telk_global_trace("nonsense,socks-proxyy,,smtp");
    EXPECT_GT(telk::Telk_filter_trace(telk::FILTER_TRACE_SOCKS_PROXY)->log_level, 0);
    EXPECT_EQ(telk::Telk_trace_smtp.log_level, 0);
    telk_global_trace("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,ws"); // 33 characters
    EXPECT_EQ(telk::Telk_trace_ws.log_level, 0);
    // Another group: it covers targets of both kinds, a feature (ssls) and a connection filter
    // (happy eyeballs), but no protocol such as ftp.
    telk_global_trace("network");
    EXPECT_GT(telk::Telk_trace_ssls.log_level, 0);
    EXPECT_GT(telk::Telk_filter_trace(telk::FILTER_TRACE_HAPPY_EYEBALLS)->log_level, 0);
    EXPECT_EQ(telk::Telk_trace_ftp.log_level, 0);
    EXPECT_EQ(telk_global_trace(nullptr), TELKE_OK);
    // No Easy exists in this test to restore the global levels on its way out.
    telk_global_trace("-all");
}

TEST(Trace, ErrorBufferKeepsTheFirstError)
{
    Easy e;
    e.with_callback();
    char errbuf[TELK_ERROR_SIZE] = "";
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    // The buffer is filled whether or not verbose is set; only the callback depends on it. The
    // second failure does not replace the first text.
    telk::Telk_failf(e.t(), "first %d", 1);
    telk::Telk_failf(e.t(), "second %d", 2);
    EXPECT_STREQ(errbuf, "first 1");
    // Without verbose nothing reaches the callback, yet the buffer filled.
    EXPECT_TRUE(e.seen.empty());
    telk::Telk_infof(e.t(), "info");
    telk::Telk_debug_data(e.t(), TELKINFO_HEADER_OUT, "GET / HTTP/1.1\r\n", 16);
    EXPECT_TRUE(e.seen.empty());

    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_VERBOSE, 1L), TELKE_OK);
    std::string long_text(400, 'e');
    telk::Telk_failf(e.t(), "%s", long_text.c_str());
    ASSERT_EQ(e.seen.size(), 1u);
    EXPECT_EQ(e.seen[0].type, TELKINFO_TEXT);
    // Of the 400 characters 255 are kept, and the line end is added after the cut, so the callback
    // receives 256 bytes.
    EXPECT_EQ(e.seen[0].data, std::string(255, 'e') + "\n");
    EXPECT_STREQ(errbuf, "first 1");
    // The reset also drops the options, so the error buffer is registered again before the next
    // failure.
    telk_easy_reset(e.h); // a new transfer may keep a new first error
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    telk::Telk_failf(e.t(), "third");
    EXPECT_STREQ(errbuf, "third");
}

TEST(Trace, LinesAreCutAt2045Characters)
{
    Easy e;
    e.with_callback();
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_VERBOSE, 1L), TELKE_OK);
    // Two lengths that fit, the first one that does not, and one far beyond the limit.
    for (size_t len : {2044u, 2045u, 2046u, 5000u}) {
        SCOPED_TRACE(len);
        e.seen.clear();
        std::string text(len, 'i');
        telk::Telk_infof(e.t(), "%s", text.c_str());
        ASSERT_EQ(e.seen.size(), 1u);
        std::string const& got = e.seen[0].data;
        if (len <= 2045) {
            EXPECT_EQ(got, text + "\n");
        } else {
            // A cut line holds 2043 characters of text, "..." and the line end: 2043 + 3 + 1 =
            // 2047. The longest uncut line is 2045 + 1 = 2046, so a cut line is one byte longer
            // than that.
            EXPECT_EQ(got.size(), 2047u);
            EXPECT_EQ(got.substr(got.size() - 4), "...\n");
            EXPECT_EQ(got.substr(0, 2043), text.substr(0, 2043));
        }
    }
}

TEST(Trace, FeatureFilterAndIdsPrefixes)
{
    Easy e;
    e.with_callback();
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_VERBOSE, 1L), TELKE_OK);
    telk::TraceTarget* socks = telk::Telk_filter_trace(telk::FILTER_TRACE_SOCKS_PROXY);
    // Verbose alone is not enough for these two calls: the feature or filter must also be switched
    // on by a trace word.
    Telk_trace_feature(e.t(), &telk::Telk_trace_ftp, "off");
    telk::Telk_trace_filter(e.t(), socks, 0, "off");
    EXPECT_TRUE(e.seen.empty());

    // "lib-ids" adds the "[transfer-connection]" prefix to the output; the other words switch on
    // the targets used below.
    telk_global_trace("ftp,socks-proxyy,lib-ids,multi");
    e.t()->id = 7;
    // The transfer has an id but no connection yet, and a missing number is written as x: "[7-x]".
    Telk_trace_feature(e.t(), &telk::Telk_trace_ftp, "list %s", "done");
    e.t()->last_connection_id = 3;
    // The index 1 is appended to the filter's name, giving "SOCKS-PROXYY-1".
    telk::Telk_trace_filter(e.t(), socks, 1, "greeting");
    Telk_trace_multi_state(e.t(), "CONNECT", "added");
    // Without a transfer id the multi line also loses its state: "[CONNECT]" is missing from the
    // fourth text.
    e.t()->id = -1;
    Telk_trace_multi_state(e.t(), "CONNECT", "no id");
    e.t()->last_connection_id = -1;
    // Dumped data gets the id prefix as well, but no feature name and no added line end.
    telk::Telk_debug_data(e.t(), TELKINFO_DATA_IN, "abc", 3);
    ASSERT_EQ(e.seen.size(), 5u);
    EXPECT_EQ(e.seen[0].data, "[7-x] [FTP] list done\n");
    EXPECT_EQ(e.seen[1].data, "[7-3] [SOCKS-PROXYY-1] greeting\n");
    EXPECT_EQ(e.seen[2].data, "[7-3] [MULTI] [CONNECT] added\n");
    EXPECT_EQ(e.seen[3].data, "[x-3] [MULTI] no id\n");
    EXPECT_EQ(e.seen[4].type, TELKINFO_DATA_IN);
    EXPECT_EQ(e.seen[4].data, "[x-x] abc");

    // A transfer working for a switched-off feature is quiet.
    e.seen.clear();
    // dns was not among the words above, so its level is 0, and even an ordinary info message is
    // held back while the transfer works for it.
    e.t()->trace_feature = &telk::Telk_trace_dns;
    telk::Telk_infof(e.t(), "quiet");
    EXPECT_TRUE(e.seen.empty());
    e.t()->trace_feature = nullptr;
}

TEST(Trace, StreamDumpMasksCredentials)
{
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_VERBOSE, 1L), TELKE_OK);
    // Several header lines in one buffer, so the masking has to find each line start itself. The
    // names are matched in any case and as a whole, which is why "X-Authorization-Note" keeps its
    // value.
    std::string head = "GET / HTTP/1.1\r\n"
                       "Host: example.com\r\n"
                       "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                       "proxy-authorization: Digest username=\"u\", response=\"abc\"\r\n"
                       "Cookie: session=s3cr3t; theme=dark\r\n"
                       "X-Authorization-Note: kept\r\n\r\n";
    std::string out = stream_output(e.h, [&] {
        telk::Telk_infof(e.t(), "Connected");
        telk::Telk_debug_data(e.t(), TELKINFO_HEADER_OUT, head.data(), head.size());
        telk::Telk_debug_data(e.t(), TELKINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", 17);
        telk::Telk_debug_data(e.t(), TELKINFO_DATA_IN, "body", 4); // not written to the stream
    });
    // The direction mark is written once for each dump and not for each line. A masked value is
    // replaced up to its line end, so "theme=dark" disappears along with the session.
    EXPECT_EQ(out, "* Connected\n"
                   "> GET / HTTP/1.1\r\n"
                   "Host: example.com\r\n"
                   "Authorization: *****\r\n"
                   "proxy-authorization: *****\r\n"
                   "Cookie: *****\r\n"
                   "X-Authorization-Note: kept\r\n\r\n"
                   "< HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(out.find("dXNlcjpzZWNyZXQ="), std::string::npos);

    // The debug callback still gets the bytes as they were sent.
    e.with_callback();
    // Masking belongs to the stream output only, so code that installs a debug callback receives
    // credentials in full and must handle them accordingly.
    telk::Telk_debug_data(e.t(), TELKINFO_HEADER_OUT, head.data(), head.size());
    ASSERT_EQ(e.seen.size(), 1u);
    EXPECT_EQ(e.seen[0].data, head);
}

TEST(Trace, StreamDumpMasksPasswordAndAccountCommands)
{
    Easy e;
    ASSERT_EQ(telk_easy_setopt(e.h, TELKOPT_VERBOSE, 1L), TELKE_OK);
    std::string out = stream_output(e.h, [&] {
        // Each command is dumped in its own call and so gets its own "> ". The lower-case "pass"
        // must be masked like the upper-case one, while the argument of USER stays readable.
        for (char const* cmd : {"USER anna\r\n", "PASS s3cret\r\n", "ACCT billing\r\n", "pass x\r\n"})
            telk::Telk_debug_data(e.t(), TELKINFO_HEADER_OUT, cmd, std::strlen(cmd));
    });
    EXPECT_EQ(out, "> USER anna\r\n> PASS *****\r\n> ACCT *****\r\n> pass *****\r\n");
}

} // namespace

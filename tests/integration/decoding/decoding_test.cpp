// Compressed response bodies from a real nginx on loopback, started by run_nginx_decoding.sh as a ctest
// fixture: nginx's own gzip, and files stored compressed and served with their Content-Encoding.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using telk_test::collect;
using telk_test::read_file;

// Each test gets one easy handle, so options set in SetUp or by a test stay in force for its later
// get calls. The handle keeps pointers to body_, headers_ and errbuf_, which therefore have to
// outlive it.
class Decoding : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The same call gives the port and the fixture's directory; plain() builds its paths from
        // dir_. Port 0 means no server, and the test is skipped before a handle exists.
        port_ = telk_test::fixture_port("TELK_TEST_DECODING_DIR", &dir_);
        if (!port_)
            GTEST_SKIP() << "nginx not reachable (TELK_TEST_DECODING_DIR)";
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        // The array has no initializer, so it is ended here; a failure that leaves no message then
        // still prints a valid string.
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h_, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_HEADERDATA, &headers_);
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h_, TELKOPT_ACCEPT_ENCODING, "");
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    }
    void TearDown() override
    {
        // gtest runs TearDown after a skipped or failed SetUp too, when h_ is still null.
        if (h_)
            telk_easy_cleanup(h_);
    }
    // Returns the code instead of asserting it, because some cases expect a failure. After it,
    // body_ and headers_ belong to this request.
    TELKcode get(std::string const& path)
    {
        // Nothing else empties these between transfers, and one test makes eighteen of them on the
        // same handle.
        body_.clear();
        headers_.clear();
        std::string u = "http://127.0.0.1:" + std::to_string(port_) + path;
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    std::string plain(std::string const& name) const { return read_file(dir_ + "/docroot/plain/" + name); }

    std::string dir_;
    int port_ = 0;
    TELK* h_ = nullptr;
    std::string body_;
    std::string headers_;
    char errbuf_[TELK_ERROR_SIZE];
};

TEST_F(Decoding, NginxCompressesAndTheBodyArrivesDecoded)
{
    ASSERT_EQ(get("/plain/words.txt"), TELKE_OK) << errbuf_;
    // nginx picked gzip from the list the request offered.
    EXPECT_NE(headers_.find("Content-Encoding: gzip"), std::string::npos) << headers_;
    // The header shows that the bytes travelled as gzip, and this comparison shows that the client
    // undid it; either check alone would miss a half-working transfer.
    EXPECT_EQ(body_, plain("words.txt"));
}

TEST_F(Decoding, StoredCompressedBodiesOfEverySize)
{
    // Six codings times three sizes run one after another on one handle, so decoder state left
    // over from one response would spoil the next.
    for (char const* coding : {"gzip", "deflate", "raw", "br", "zstd", "gzip-br"}) {
        for (char const* name : {"empty.txt", "small.txt", "large.txt"}) {
            SCOPED_TRACE(std::string(coding) + "/" + name);
            std::string expected = plain(name);
            // An empty plain copy skips large.txt only. For empty.txt the empty string is the
            // expected body, and its transfer must still succeed.
            if (expected.empty() && std::string(name) == "large.txt")
                continue; // too little disk for the large file
            ASSERT_EQ(get(std::string("/") + coding + "/" + name), TELKE_OK) << errbuf_;
            // Compared with EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
            // files.
            EXPECT_TRUE(body_ == expected)
                << "body of " << body_.size() << " bytes, expected " << expected.size();
        }
    }
}

TEST_F(Decoding, WithoutDecodingTheStoredBytesArrive)
{
    // The encoding option from SetUp stays set; only the decoding step is turned off. The body is
    // therefore compared with the stored zstd file and not with the plain one.
    telk_easy_setopt(h_, TELKOPT_HTTP_CONTENT_DECODING, 0L);
    ASSERT_EQ(get("/zstd/small.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, read_file(dir_ + "/docroot/zstd/small.txt"));
}

TEST_F(Decoding, TruncatedAndCorruptStreamsFail)
{
    EXPECT_EQ(get("/bad/truncated.txt"), TELKE_BAD_CONTENT_ENCODING);
    EXPECT_STREQ(errbuf_, "Error while processing content unencoding: unexpected end of file");
    EXPECT_EQ(get("/bad/corrupt.txt"), TELKE_BAD_CONTENT_ENCODING);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // decoder's own detail after it open.
    EXPECT_EQ(std::string(errbuf_).rfind("Error while processing content unencoding: ", 0), 0u) << errbuf_;
}

// Pauses on every 50th delivery; the progress callback resumes.
struct PauseState {
    // The progress callback gets no handle as an argument, so it takes the one to resume from
    // here.
    TELK* h = nullptr;
    std::string body;
    size_t calls = 0;
    size_t pauses = 0;
    // Set by pausing_write and cleared by resume_progress; it links the two callbacks.
    bool paused = false;
};

size_t pausing_write(char* data, size_t size, size_t n, void* userp)
{
    PauseState* s = static_cast<PauseState*>(userp);
    // Deliveries 50, 100, 150 and so on pause. The flag is tested first, so a delivery made while
    // it is set is stored without being counted.
    if (!s->paused && ++s->calls % 50 == 0) {
        s->paused = true;
        ++s->pauses;
        // Nothing has been appended at this point: the refused piece has to be delivered again
        // after the resume, and the body comparison in the test depends on that. If delivery 50 is
        // refused, its bytes are stored by a later call.
        return TELK_WRITEFUNC_PAUSE;
    }
    s->body.append(data, size * n);
    return size * n;
}

int resume_progress(void* userp, telk_off_t, telk_off_t, telk_off_t, telk_off_t)
{
    PauseState* s = static_cast<PauseState*>(userp);
    if (s->paused) {
        // Cleared before the resume, so that a delivery made from inside telk_easy_pause would be
        // counted and could set the flag again without losing it.
        s->paused = false;
        telk_easy_pause(s->h, TELKPAUSE_CONT);
    }
    return 0;
}

TEST_F(Decoding, PausingInsideACompressedBodyKeepsEveryByte)
{
    std::string expected = plain("large.txt");
    if (expected.empty())
        GTEST_SKIP() << "no large file";
    for (char const* coding : {"gzip", "zstd", "gzip-br"}) {
        SCOPED_TRACE(coding);
        PauseState s;
        // The state is local to one round, so both callbacks' pointers are set anew each time. The
        // bytes land in s.body here, and body_ stays empty.
        s.h = h_;
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, pausing_write);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &s);
        // Turns the progress callback on; without it nothing would lift a pause and the transfer
        // could not finish.
        telk_easy_setopt(h_, TELKOPT_NOPROGRESS, 0L);
        telk_easy_setopt(h_, TELKOPT_XFERINFOFUNCTION, resume_progress);
        telk_easy_setopt(h_, TELKOPT_XFERINFODATA, &s);
        ASSERT_EQ(get(std::string("/") + coding + "/large.txt"), TELKE_OK) << errbuf_;
        // At least 11 pauses means at least 550 counted deliveries, so the test cannot pass on a
        // body that came in a few large pieces.
        EXPECT_GT(s.pauses, 10u);
        EXPECT_TRUE(s.body == expected) << s.body.size() << " bytes";
    }
}

// Every allocation of a decoding transfer failing in turn: each run fails cleanly and leaks nothing,
// and the run without a failure delivers the body decoded.
TEST_F(Decoding, EveryAllocationFailureFailsCleanly)
{
    for (char const* path : {"/gzip-br/words.txt", "/zstd/words.txt"}) {
        SCOPED_TRACE(path);
        std::string expected = plain("words.txt");
        // The URL and the expected text are built outside the lambda, which keeps their
        // allocations out of the swept run.
        std::string u = "http://127.0.0.1:" + std::to_string(port_) + path;
        uint64_t made = telk_test::sweep_allocation_failures([&] {
            // A handle of its own, not h_, puts creation and cleanup inside the sweep as well. The
            // lambda's result tells the sweep whether this run succeeded.
            TELK* h = telk_easy_init();
            if (!h)
                return false;
            std::string got;
            telk_easy_setopt(h, TELKOPT_URL, u.c_str());
            telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
            telk_easy_setopt(h, TELKOPT_WRITEDATA, &got);
            // This option's result is checked because a transfer that went on without it could
            // succeed with a body that was never decoded, and the comparison below would then
            // fail.
            bool ok = telk_easy_setopt(h, TELKOPT_ACCEPT_ENCODING, "") == TELKE_OK &&
                      telk_easy_perform(h) == TELKE_OK;
            if (ok) {
                EXPECT_EQ(got, expected);
            }
            // Reached after success and failure alike, so a failed transfer still gives its memory
            // back.
            telk_easy_cleanup(h);
            return ok;
        });
        EXPECT_GT(made, 20u); // the sweep went through the transfer's allocations
    }
}

} // namespace

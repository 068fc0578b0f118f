// telk_easy_header and telk_easy_nextheader over real responses: nginx's redirect and repeated header,
// and a scripted server's 1xx response, folded header and trailers.
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk_test::collect;

// The defaulted comparison covers all five fields, so one vector comparison checks text, counts,
// positions and origins together.
struct Walked {
    std::string name;
    std::string value;
    size_t amount;
    size_t index;
    unsigned origin;
    bool operator==(Walked const&) const = default;
};

std::vector<Walked> walk(TELK* h, unsigned origin, int request)
{
    std::vector<Walked> out;
    telk_header* prev = nullptr;
    // A null pointer starts the walk, each result is passed back to get the next one, and null
    // ends it. The loop therefore must not change prev itself.
    while ((prev = telk_easy_nextheader(h, origin, request, prev)))
        out.push_back({prev->name, prev->value, prev->amount, prev->index, prev->origin & 0x1f});
    return out;
}

class Headers : public ::testing::Test {
protected:
    void SetUp() override
    {
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
    }
    void TearDown() override { telk_easy_cleanup(h_); }
    // The body is not cleared here, so it grows over several calls within one test. Header lookups
    // refer to the latest call.
    TELKcode get(int port, char const* path)
    {
        std::string u = "http://127.0.0.1:" + std::to_string(port) + path;
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    // An error becomes text such as "error 2", so a single string comparison can expect either a
    // value or a certain failure. In the tests below, 2 stands for a name that is not there, 1 for
    // an index past the last, and 4 for a request number that did not happen.
    std::string value(char const* name, size_t index, unsigned origin, int request)
    {
        telk_header* hd = nullptr;
        TELKHcode rc = telk_easy_header(h_, name, index, origin, request, &hd);
        return rc == TELKHE_OK ? std::string(hd->value) : "error " + std::to_string(rc);
    }

    TELK* h_ = nullptr;
    std::string body_;
};

TEST_F(Headers, ArgumentsAndNoResponseYet)
{
    telk_header* hd = nullptr;
    // The arguments are valid here, so the error is about the missing response. The calls after it
    // each break one argument: no origin bit, a bit above the five known ones, a request below -1,
    // and null pointers.
    EXPECT_EQ(telk_easy_header(h_, "A", 0, TELKH_HEADER, 0, &hd), TELKHE_NOHEADERS);
    EXPECT_EQ(telk_easy_header(h_, "A", 0, 0, 0, &hd), TELKHE_BAD_ARGUMENT);
    EXPECT_EQ(telk_easy_header(h_, "A", 0, 32, 0, &hd), TELKHE_BAD_ARGUMENT);
    EXPECT_EQ(telk_easy_header(h_, "A", 0, TELKH_HEADER, -2, &hd), TELKHE_BAD_ARGUMENT);
    EXPECT_EQ(telk_easy_header(h_, nullptr, 0, TELKH_HEADER, 0, &hd), TELKHE_BAD_ARGUMENT);
    EXPECT_EQ(telk_easy_header(nullptr, "A", 0, TELKH_HEADER, 0, &hd), TELKHE_BAD_ARGUMENT);
    EXPECT_EQ(telk_easy_nextheader(h_, TELKH_HEADER, 0, nullptr), nullptr);
}

TEST_F(Headers, RedirectsAndRepeatedHeadersFromNginx)
{
    int port = telk_test::fixture_port("TELK_TEST_DECODING_DIR");
    if (!port)
        GTEST_SKIP() << "nginx not reachable";
    telk_easy_setopt(h_, TELKOPT_FOLLOWLOCATION, 1L);
    ASSERT_EQ(get(port, "/redir"), TELKE_OK);
    // Request 0 is the 301, request 1 (or -1, the last) the final answer.
    EXPECT_EQ(value("Location", 0, TELKH_HEADER, 0).substr(0, 7), "http://");
    EXPECT_EQ(value("location", 0, TELKH_HEADER, 1), "error 2");
    EXPECT_EQ(value("X-Twice", 0, TELKH_HEADER, -1), "first");
    EXPECT_EQ(value("X-Twice", 1, TELKH_HEADER, 1), "second");
    EXPECT_EQ(value("X-Twice", 2, TELKH_HEADER, 1), "error 1");
    EXPECT_EQ(value("X-Twice", 0, TELKH_HEADER, 2), "error 4");
    telk_header* hd = nullptr;
    // Lookup ignores case, but the name handed back is spelled as the server sent it. amount
    // counts the headers of that name in the request and index is the position among them,
    // starting at 0.
    ASSERT_EQ(telk_easy_header(h_, "x-twice", 1, TELKH_HEADER, -1, &hd), TELKHE_OK);
    EXPECT_EQ(hd->amount, 2u);
    EXPECT_EQ(hd->index, 1u);
    EXPECT_STREQ(hd->name, "X-Twice");
    EXPECT_EQ(hd->origin, unsigned(TELKH_HEADER) | (1u << 27));
    // A new transfer forgets the old headers.
    ASSERT_EQ(get(port, "/twice"), TELKE_OK);
    // Request 0 now means the new transfer, which has no redirect, so the old Location must be
    // gone.
    EXPECT_EQ(value("Location", 0, TELKH_HEADER, 0), "error 2");
    EXPECT_EQ(value("X-Twice", 0, TELKH_HEADER, 0), "first");
}

TEST_F(Headers, InterimFoldedAndTrailersFromAScriptedServer)
{
    int port = telk_test::fixture_port("TELK_TEST_FORM_DIR");
    if (!port)
        GTEST_SKIP() << "scripted server not reachable";
    ASSERT_EQ(get(port, "/odd-headers"), TELKE_OK);
    EXPECT_EQ(body_, "hello");
    // The origin separates headers of one response: Link came with the interim answer and is not
    // found among the final headers. The same holds for X-Sum, which is found only as a trailer.
    EXPECT_EQ(value("Link", 0, TELKH_1XX, 0), "</a.css>; rel=preload");
    EXPECT_EQ(value("Link", 0, TELKH_HEADER, 0), "error 2");
    EXPECT_EQ(value("X-Fold", 0, TELKH_HEADER, 0), "one two");
    EXPECT_EQ(value("X-Sum", 0, TELKH_HEADER, 0), "error 2");
    EXPECT_EQ(value("X-Sum", 0, TELKH_TRAILER, 0), "42");
    // A folded header moves to the end of the list when its continuation arrives.
    std::vector<Walked> const expected = {
        {"Set-Cookie", "a=1", 2, 0, TELKH_HEADER}, {"X-Fold", "one two", 1, 0, TELKH_HEADER},
        {"Set-Cookie", "b=2", 2, 1, TELKH_HEADER}, {"Transfer-Encoding", "chunked", 1, 0, TELKH_HEADER},
        {"Trailer", "X-Sum", 1, 0, TELKH_HEADER},
    };
    // Both Set-Cookie entries say amount 2 although they do not stand together, since the amount
    // is counted by name over the whole request.
    EXPECT_EQ(walk(h_, TELKH_HEADER, 0), expected);
    std::vector<Walked> trailers = walk(h_, TELKH_TRAILER, -1);
    ASSERT_EQ(trailers.size(), 2u);
    EXPECT_EQ(trailers[1], (Walked{"X-Last", "yes", 1, 0, TELKH_TRAILER}));
    // The combined origins add up to five headers, two trailers and the one interim Link.
    EXPECT_EQ(walk(h_, TELKH_HEADER | TELKH_TRAILER | TELKH_1XX, 0).size(), 8u);
}

} // namespace

// The header store fed through the writer stack without a connection: request numbers, folding and
// what a line the store cannot take does to the response.
#include "easy/transfer.h"
#include "http/headers.h"
#include "http/http.h"
#include "http/http_resp.h"
#include "unit/http/recording_handle.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace telk {
namespace {

class Handle : public RecordingHandle {
public:
    Handle()
    {
        if (t)
            Telk_http_transfer_init(t);
    }
    TELKcode response(std::string const& input)
    {
        Telk_http_request_init(t);
        TELKcode rc = Telk_headers_init(t);
        return rc != TELKE_OK ? rc : Telk_http_write_response(t, input.data(), input.size(), true);
    }
    std::string value(char const* name, size_t index, unsigned origin, int request)
    {
        telk_header* hd = nullptr;
        TELKHcode rc = telk_easy_header(easy, name, index, origin, request, &hd);
        return rc == TELKHE_OK ? std::string(hd->value) : "error " + std::to_string(rc);
    }
};

TEST(HeaderStore, RequestsFoldsAndBadLines)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    ASSERT_EQ(h.response("HTTP/1.1 301 Moved\r\nLocation: /b\r\nX-A:  spaced value \t\r\n\tand more \r\n"
                         "Content-Length: 0\r\n\r\n"),
              TELKE_OK);
    EXPECT_EQ(h.value("X-A", 0, TELKH_HEADER, 0), "spaced value and more");
    Telk_client_reset(h.t);
    ASSERT_EQ(h.response("HTTP/1.1 200 OK\r\nX-A: second\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
    EXPECT_EQ(h.value("X-A", 0, TELKH_HEADER, 1), "second");
    EXPECT_EQ(h.value("X-A", 0, TELKH_HEADER, -1), "second");
    EXPECT_EQ(h.value("X-A", 0, TELKH_HEADER, 0), "spaced value and more");
    EXPECT_EQ(h.value("Location", 0, TELKH_HEADER, -1), "error " + std::to_string(TELKHE_MISSING));

    // A trailer without a colon cannot be stored: the response fails, saying why.
    Handle bad;
    EXPECT_EQ(
        bad.response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\njunk\r\n\r\n"),
        TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_STREQ(bad.errbuf, "Malformed response header line: junk");
}

// Responses whose headers fill several storage blocks, one line larger than a block, and a new
// transfer after them: every line reads back whole, and nothing of the old transfer remains.
TEST(HeaderStore, ManyAndLargeLinesAcrossTransfers)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    std::string big(5000, 'b');
    std::string input = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 60; ++i)
        input += "X-" + std::to_string(i) + ": " + std::string(size_t(40 + i), char('a' + i % 26)) + "\r\n";
    input += "X-Big: " + big + "\r\n\tfolded\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(h.response(input), TELKE_OK);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(h.value(("X-" + std::to_string(i)).c_str(), 0, TELKH_HEADER, 0),
                  std::string(size_t(40 + i), char('a' + i % 26)));
    EXPECT_EQ(h.value("X-Big", 0, TELKH_HEADER, 0), big + " folded");

    Telk_client_reset(h.t);
    Telk_http_transfer_start(&h.t->http);
    ASSERT_EQ(h.response("HTTP/1.1 200 OK\r\nX-New: yes\r\nContent-Length: 0\r\n\r\n"), TELKE_OK);
    EXPECT_EQ(h.value("X-New", 0, TELKH_HEADER, 0), "yes");
    EXPECT_EQ(h.value("X-0", 0, TELKH_HEADER, -1), "error " + std::to_string(TELKHE_MISSING));
}

} // namespace
} // namespace telk

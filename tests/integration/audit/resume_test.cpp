// Resumed downloads against servers whose reply does not continue the document where the partial
// copy ends: nothing may be appended to the copy, and the transfer must fail.
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

struct Reply {
    char const* name;
    char const* head; // status line and header lines, without the empty line
    char const* body;
    TELKcode rc;
    char const* body_written;
};

TEST(Resume, RepliesThatDoNotContinueThePartialCopy)
{
    Reply const replies[] = {
        {"206 with an unsatisfied range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */10",
         "0123456789", TELKE_WEIRD_SERVER_REPLY, ""},
        {"206 without a range", "HTTP/1.1 206 Partial Content", "0123456789", TELKE_WEIRD_SERVER_REPLY, ""},
        {"206 from another offset", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10",
         "0123456789", TELKE_WEIRD_SERVER_REPLY, ""},
        {"200 with an unsatisfied range", "HTTP/1.1 200 OK\r\nContent-Range: bytes */10", "0123456789",
         TELKE_RANGE_ERROR, ""},
        {"200 with the asked range", "HTTP/1.1 200 OK\r\nContent-Range: bytes 5-9/10", "56789",
         TELKE_RANGE_ERROR, ""},
        {"200, the whole document", "HTTP/1.1 200 OK", "0123456789", TELKE_RANGE_ERROR, ""},
        // What a resume is for, and a document no longer than the partial copy.
        {"206 with the asked range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10", "56789",
         TELKE_OK, "56789"},
        {"200 as long as the copy", "HTTP/1.1 200 OK", "01234", TELKE_OK, ""},
    };
    for (Reply const& r : replies) {
        SCOPED_TRACE(r.name);
        std::string request;
        telk_test::LoopbackServer server([&](telk_test::LoopbackServer& s, int fd, int) {
            if (!s.read_head(fd, &request))
                return;
            std::string body = r.body;
            s.send_all(fd, std::string(r.head) + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
        });
        ASSERT_GT(server.port(), 0);
        TELK* h = telk_easy_init();
        ASSERT_NE(h, nullptr);
        std::string written;
        std::string url = server.url("/doc");
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &written);
        telk_easy_setopt(h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(5));
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 10000L);
        EXPECT_EQ(telk_easy_perform(h), r.rc);
        EXPECT_EQ(written, r.body_written);
        EXPECT_NE(request.find("Range: bytes=5-\r\n"), std::string::npos) << request;
        telk_easy_cleanup(h);
    }
}

} // namespace

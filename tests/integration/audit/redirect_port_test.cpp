// A Location naming port 0 is a bad URL: the redirect is not followed to the scheme's default port.
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

TEST(RedirectPort, PortZeroInALocationIsRefused)
{
    for (char const* location : {"http://127.0.0.1:0/next", "//127.0.0.1:0/next"}) {
        SCOPED_TRACE(location);
        telk_test::LoopbackServer server([&](telk_test::LoopbackServer& s, int fd, int) {
            if (s.read_head(fd))
                s.send_all(fd, std::string("HTTP/1.1 302 Found\r\nLocation: ") + location +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        ASSERT_GT(server.port(), 0);
        TELK* h = telk_easy_init();
        ASSERT_NE(h, nullptr);
        std::string body;
        std::string const url = server.url("/first");
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 10000L);
        EXPECT_EQ(telk_easy_perform(h), TELKE_URL_MALFORMAT);
        EXPECT_EQ(server.accepted(), 1);
        telk_easy_cleanup(h);
    }
}

} // namespace

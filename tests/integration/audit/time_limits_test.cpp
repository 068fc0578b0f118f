// Transfers with the largest time limits an application can set: they must run as if unlimited,
// without overflowing the time arithmetic (the sanitizer build traps on signed overflow).
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

TEST(TimeLimits, LargestValuesActAsNoLimit)
{
    telk_test::LoopbackServer server([](telk_test::LoopbackServer& s, int fd, int) {
        std::string head;
        if (!s.read_head(fd, &head))
            return;
        if (head.find("Expect: 100-continue") != std::string::npos)
            s.send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        // The upload is read off whole before the answer, so the client never sees a reset.
        std::string::size_type at = head.find("Content-Length: ");
        size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        char buf[65536];
        while (left > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            left -= size_t(n);
        }
        s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    ASSERT_GT(server.port(), 0);
    std::string const url = server.url("/");
    std::string const upload(2 << 20, 'u'); // large enough to ask for 100-continue

    struct Limit {
        TELKoption option;
        long value;
    } const limits[] = {
        {TELKOPT_TIMEOUT_MS, LONG_MAX},
        {TELKOPT_CONNECTTIMEOUT_MS, LONG_MAX},
        {TELKOPT_HAPPY_EYEBALLS_TIMEOUT_MS, LONG_MAX},
        {TELKOPT_EXPECT_100_TIMEOUT_MS, LONG_MAX},
        {TELKOPT_LOW_SPEED_TIME, 9223372036854776L},
        {TELKOPT_LOW_SPEED_TIME, LONG_MAX},
    };
    for (Limit const& l : limits) {
        for (bool post : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "option " << l.option << " = " << l.value << (post ? " POST" : ""));
            TELK* h = telk_easy_init();
            ASSERT_NE(h, nullptr);
            std::string body;
            telk_easy_setopt(h, TELKOPT_URL, url.c_str());
            telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
            telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
            telk_easy_setopt(h, TELKOPT_LOW_SPEED_LIMIT, 1L);
            if (post) {
                telk_easy_setopt(h, TELKOPT_POSTFIELDS, upload.data());
                telk_easy_setopt(h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(upload.size()));
            }
            ASSERT_EQ(telk_easy_setopt(h, l.option, l.value), TELKE_OK);
            EXPECT_EQ(telk_easy_perform(h), TELKE_OK);
            EXPECT_EQ(body, "ok");
            telk_easy_cleanup(h);
        }
    }
}

} // namespace

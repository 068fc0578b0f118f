// Passwords stay out of the information lines of a transfer that follows a relative redirect.
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

int collect_text(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_TEXT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

TEST(Secrets, RelativeRedirectLineMasksThePassword)
{
    telk_test::LoopbackServer server([](telk_test::LoopbackServer& s, int fd, int) {
        std::string head;
        while (s.read_head(fd, &head)) {
            if (head.rfind("GET /next ", 0) == 0)
                s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            else
                s.send_all(fd, "HTTP/1.1 302 Found\r\nLocation: next\r\nContent-Length: 0\r\n\r\n");
        }
    });
    ASSERT_GT(server.port(), 0);
    std::string const port = std::to_string(server.port());
    std::string const url = "http://user:secret@127.0.0.1:" + port + "/first";
    TELK* h = telk_easy_init();
    ASSERT_NE(h, nullptr);
    std::string body;
    std::string text;
    telk_easy_setopt(h, TELKOPT_URL, url.c_str());
    telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L);
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
    telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
    telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
    telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, collect_text);
    telk_easy_setopt(h, TELKOPT_DEBUGDATA, &text);
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 10000L);
    EXPECT_EQ(telk_easy_perform(h), TELKE_OK);
    EXPECT_EQ(body, "ok");
    EXPECT_NE(text.find("Issue another request to this URL: 'http://user:*****@127.0.0.1:" + port + "/next'"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    telk_easy_cleanup(h);
}

} // namespace

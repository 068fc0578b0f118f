// The rules that decide whether a request whose connection died goes out again on a fresh one, on a
// transfer with a connection of the test's own.
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using engine_test::EasyGuard;

class RetryRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(easy.handle, nullptr);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        t()->change.url = const_cast<char*>(kUrl);
        use("http", true);
    }
    void TearDown() override
    {
        t()->conn = nullptr;
        t()->change.url = nullptr;
    }
    telk::Transfer* t() const { return easy.t(); }
    // The transfer's connection speaks scheme and was (or was not) taken from the pool.
    void use(char const* scheme, bool reused)
    {
        conn.handler = telk::Telk_lookup_scheme_string(scheme);
        ASSERT_NE(conn.handler, nullptr) << scheme;
        conn.bits.reuse = reused;
        conn.bits.close = false;
        conn.bits.retry = false;
        t()->conn = &conn;
    }
    // Whether retry_request asks for a fresh connect; its result code goes to *rc.
    bool retries(TELKcode* rc = nullptr)
    {
        char* url = nullptr;
        TELKcode r = telk::Telk_retry_request(t(), &url);
        if (rc)
            *rc = r;
        bool again = url != nullptr;
        if (url) {
            EXPECT_STREQ(url, kUrl);
            telk_free(url);
        }
        return again;
    }

    static constexpr char const* kUrl = "http://example.invalid/x";
    EasyGuard easy;
    telk::Connection conn{};
    char errbuf[TELK_ERROR_SIZE] = {};
};

TEST_F(RetryRequest, FreshConnectOnAReusedConnectionThatSawNothing)
{
    EXPECT_TRUE(retries());
    EXPECT_TRUE(conn.bits.close) << "the dead connection is closed";
    EXPECT_TRUE(conn.bits.retry) << "the end of the dead request is no failure of its own";
    EXPECT_TRUE(t()->req.rewind_read) << "the upload starts over";
}

TEST_F(RetryRequest, NotWhenTheRequestCannotOrNeedNotBeRepeated)
{
    struct Case {
        char const* name;
        char const* scheme;
        bool reused;
        bool upload;
        bool no_body;
        int64_t body_bytes, header_bytes;
    } const cases[] = {
        {"a connection made for this request", "http", false, false, false, 0, 0},
        {"body bytes arrived", "http", true, false, false, 1, 0},
        {"header bytes arrived", "http", true, false, false, 0, 1},
        {"an upload outside HTTP", "ftp", true, true, false, 0, 0},
        {"no body wanted outside HTTP", "ftp", true, false, true, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.scheme, c.reused);
        t()->state.upload = c.upload;
        t()->req.no_body = c.no_body;
        t()->req.bytecount = c.body_bytes;
        t()->req.headerbytecount = c.header_bytes;
        TELKcode rc = TELKE_FAILED_INIT;
        EXPECT_FALSE(retries(&rc));
        EXPECT_EQ(rc, TELKE_OK);
        EXPECT_FALSE(conn.bits.close);
    }
    // Over HTTP an upload and a body-less request are both repeated.
    use("http", true);
    t()->req.bytecount = 0;
    t()->req.headerbytecount = 0;
    t()->state.upload = true;
    t()->req.no_body = true;
    EXPECT_TRUE(retries());
    // An RTSP RECEIVE waits for data the server sends on its own: nothing to repeat.
    t()->state.upload = false;
    t()->req.no_body = false;
    use("rtsp", true);
    t()->set.rtsp_request = TELK_RTSPREQ_RECEIVE;
    EXPECT_FALSE(retries());
    t()->set.rtsp_request = TELK_RTSPREQ_OPTIONS;
    EXPECT_TRUE(retries());
}

TEST_F(RetryRequest, GivesUpAfterFiveFreshConnects)
{
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        use("http", true);
        EXPECT_TRUE(retries());
    }
    use("http", true);
    TELKcode rc = TELKE_OK;
    EXPECT_FALSE(retries(&rc));
    EXPECT_EQ(rc, TELKE_SEND_ERROR);
    EXPECT_STREQ(errbuf, "Connection died, tried 5 times before giving up");
    // The count starts over after giving up.
    use("http", true);
    EXPECT_TRUE(retries());
}

} // namespace

// A connection counts the transfers attached to it; every detach matches an attach, which the builds
// made for testing check.
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/transfer.h"

#include <gtest/gtest.h>

namespace {

struct Attached {
    telk::Transfer* a = telk::Telk_transfer_create();
    telk::Transfer* b = telk::Telk_transfer_create();
    telk::Connection conn{};
    ~Attached()
    {
        telk::Telk_transfer_destroy(a);
        telk::Telk_transfer_destroy(b);
    }
};

TEST(Attach, AttachAndDetachKeepTheCount)
{
    Attached x;
    ASSERT_TRUE(x.a && x.b);
    telk::Telk_attach_connection(x.a, &x.conn);
    telk::Telk_attach_connection(x.b, &x.conn);
    EXPECT_EQ(x.conn.xfers_attached, 2u);
    EXPECT_EQ(x.a->conn, &x.conn);
    telk::Telk_detach_connection(x.a);
    EXPECT_EQ(x.conn.xfers_attached, 1u);
    EXPECT_EQ(x.a->conn, nullptr);
    telk::Telk_detach_connection(x.a); // nothing attached: nothing changes
    EXPECT_EQ(x.conn.xfers_attached, 1u);
    telk::Telk_detach_connection(x.b);
    EXPECT_EQ(x.conn.xfers_attached, 0u);
}

#ifdef TELK_DEBUG_ASSERTS
TEST(Attach, UnbalancedUseIsStoppedInTheTestBuilds)
{
    Attached x;
    ASSERT_TRUE(x.a && x.b);
    telk::Telk_attach_connection(x.a, &x.conn);
    telk::Connection other{};
    EXPECT_DEATH(telk::Telk_attach_connection(x.a, &other), "invariant broken: !t->conn");
    telk::Telk_detach_connection(x.a);
    x.b->conn = &x.conn; // set behind the count's back
    EXPECT_DEATH(telk::Telk_detach_connection(x.b), "invariant broken: conn->xfers_attached > 0");
    x.b->conn = nullptr;
}
#endif

} // namespace

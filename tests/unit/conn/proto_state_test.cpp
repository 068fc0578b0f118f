// The protocol state of a connection goes back to the handler that created it, exactly once: when the
// connection closes, also after its handler was swapped, and when a connection that never connected
// is dropped.
#include "conn/connection.h"
#include "conn/cpool.h"
#include "conn_fixture.h"
#include "engine/protocol.h"
#include "util/alloc.h"

#include <string>
#include <vector>

namespace {

using telk::Connection;
using telk::ProtocolHandler;

// Each handler logs its disconnects ("owner:<state>" when it found its state) and frees its state.
std::vector<std::string> g_log;

struct DemoState {
    char const* label;
};

TELKcode log_disconnect(char const* who, ProtocolHandler const* self, Connection* c)
{
    std::string entry = who;
    if (auto* st = static_cast<DemoState*>(telk::Telk_conn_proto_take(c, self))) {
        entry += std::string(":") + st->label;
        telk::destroy(st);
    }
    g_log.push_back(entry);
    return TELKE_OK;
}

extern ProtocolHandler const kOwner;
extern ProtocolHandler const kOwnerTls;
extern ProtocolHandler const kSwappedIn;

TELKcode owner_disconnect(telk::Transfer*, Connection* c, bool)
{
    return log_disconnect("owner", &kOwner, c);
}
TELKcode swapped_disconnect(telk::Transfer*, Connection* c, bool)
{
    return log_disconnect("swapped", &kSwappedIn, c);
}

constexpr ProtocolHandler with_disconnect(char const* scheme, uint32_t protocol, uint32_t family,
                                          TELKcode (*disconnect)(telk::Transfer*, Connection*, bool))
{
    ProtocolHandler h = telk::Telk_protocol_descriptor(scheme, 1, protocol, family, 0);
    h.disconnect = disconnect;
    return h;
}
constinit ProtocolHandler const kOwner = with_disconnect("owner", 0x100000, 0x100000, owner_disconnect);
constinit ProtocolHandler const kOwnerTls = with_disconnect("owners", 0x200000, 0x100000, owner_disconnect);
constinit ProtocolHandler const kSwappedIn =
    with_disconnect("swapped", 0x400000, 0x400000, swapped_disconnect);

class ProtoStateTest : public conn_test::ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        t->conn = nullptr;
        g_log.clear();
    }
    Connection* make(ProtocolHandler const* h)
    {
        Connection* c = telk::create<Connection>();
        telk::Telk_conn_cf_init_fields(c);
        c->handler = c->given = h;
        return c;
    }
    void give_state(Connection* c, ProtocolHandler const* owner, char const* label)
    {
        auto* st = telk::create<DemoState>();
        st->label = label;
        telk::Telk_conn_proto_set(t, c, owner, st);
    }
};

TEST_F(ProtoStateTest, ReleasedOnceThroughTheOwnerWhenTheConnectionCloses)
{
    Connection* c = make(&kOwner);
    give_state(c, &kOwner, "a");
    telk::Telk_cshutdn_terminate(t, c, false);
    EXPECT_EQ(g_log, (std::vector<std::string>{"owner:a"}));
}

TEST_F(ProtoStateTest, KeptAcrossAHandlerSwapAndReleasedByItsOwner)
{
    Connection* c = make(&kOwner);
    give_state(c, &kOwner, "a");
    c->handler = &kSwappedIn; // as when the transfer goes to an HTTP proxy as HTTP
    EXPECT_EQ(telk::Telk_conn_proto_data(c, &kSwappedIn), nullptr);
    EXPECT_NE(telk::Telk_conn_proto_data(c, &kOwner), nullptr);
    telk::Telk_cshutdn_terminate(t, c, false);
    // The handler in use says goodbye first; the state still goes to the handler that made it.
    EXPECT_EQ(g_log, (std::vector<std::string>{"swapped", "owner:a"}));
}

TEST_F(ProtoStateTest, TheTlsVariantOfTheSchemeSharesTheState)
{
    Connection* c = make(&kOwnerTls);
    give_state(c, &kOwner, "a");
    EXPECT_NE(telk::Telk_conn_proto_data(c, &kOwnerTls), nullptr);
    telk::Telk_cshutdn_terminate(t, c, false);
    EXPECT_EQ(g_log, (std::vector<std::string>{"owner:a"}));
}

TEST_F(ProtoStateTest, ADroppedCandidateAndAReplacedStateAreReleasedToo)
{
    Connection* c = make(&kSwappedIn);
    give_state(c, &kOwner, "first");
    give_state(c, &kOwner, "second");
    EXPECT_EQ(g_log, (std::vector<std::string>{"owner:first"}));
    // A candidate that gave way to a pooled connection is freed without the goodbye of a close.
    telk::Telk_conn_free(t, c);
    EXPECT_EQ(g_log, (std::vector<std::string>{"owner:first", "owner:second"}));
}

} // namespace

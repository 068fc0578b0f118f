// "May credentials go to this origin": every request that is not a redirect follow, and after a
// redirect only the first host (any case), port and protocol; TELKOPT_UNRESTRICTED_AUTH lets them go
// anywhere. A new transfer forgets where the last one started.
#include "easy/lifecycle.h"
#include "easy/origin.h"
#include "easy/transfer.h"
#include "engine/protocol.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

namespace {

using telk::OriginChange;

// Owns one easy handle and exposes the Transfer behind it, so a test can set origin fields that
// otherwise follow from a real redirect. The member order matters: t is initialized from easy,
// which must exist first. The destructor also runs when an ASSERT leaves the test early. Do not
// copy a Handle, since both copies would clean up the same pointer.
struct Handle {
    TELK* easy = telk_easy_init();
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    ~Handle() { telk_easy_cleanup(easy); }
};

TEST(Origin, MayCredentialsGoToThisOrigin)
{
    struct Case {
        char const* what;
        bool follow, unrestricted;
        char const* host;
        int port;
        uint32_t protocol;
        bool allowed;
        // Independent of allowed: the first row may send credentials and still reports a change.
        // Where several parts differ, Port is what comes back, as in that row, where host, port
        // and protocol all differ.
        OriginChange change;
    } const cases[] = {
        {"first request elsewhere", false, false, "other.test", 81, telk::PROTO_HTTPS, true,
         OriginChange::Port},
        {"follow to the first origin", true, false, "first.test", 80, telk::PROTO_HTTP, true,
         OriginChange::Same},
        {"host in another case", true, false, "FIRST.Test", 80, telk::PROTO_HTTP, true, OriginChange::Same},
        {"other port", true, false, "first.test", 8080, telk::PROTO_HTTP, false, OriginChange::Port},
        {"other protocol", true, false, "first.test", 80, telk::PROTO_HTTPS, false, OriginChange::Protocol},
        {"other host", true, false, "second.test", 80, telk::PROTO_HTTP, false, OriginChange::Host},
        {"a longer host", true, false, "first.test.evil", 80, telk::PROTO_HTTP, false, OriginChange::Host},
        {"unrestricted", true, true, "second.test", 8080, telk::PROTO_HTTPS, true, OriginChange::Port},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new handle for each row, so no recorded origin or option carries over from the row
        // before.
        Handle h;
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_UNRESTRICTED_AUTH, long(c.unrestricted)), TELKE_OK);
        ASSERT_EQ(telk::Telk_origin_record(h.t, "first.test", 80, telk::PROTO_HTTP), TELKE_OK);
        // Set by hand because no redirect is run here; this flag is what makes the comparison with
        // the recorded origin count.
        h.t->origin.is_follow = c.follow;
        EXPECT_EQ(telk::Telk_origin_credentials_allowed(h.t, c.host, c.port, c.protocol), c.allowed);
        EXPECT_EQ(telk::Telk_origin_compare(h.t, c.host, c.port, c.protocol), c.change);
    }
}

TEST(Origin, AFollowWithNothingRecordedGoesNowhereAndANewTransferForgets)
{
    Handle h;
    h.t->origin.is_follow = true;
    // With no first origin to compare against, a follow is refused rather than allowed.
    EXPECT_FALSE(telk::Telk_origin_credentials_allowed(h.t, "first.test", 80, telk::PROTO_HTTP));

    ASSERT_EQ(telk::Telk_origin_record(h.t, "first.test", 80, telk::PROTO_HTTP), TELKE_OK);
    // Every flag is made true first, otherwise the checks after the start would pass without
    // anything being cleared.
    h.t->origin.port_dropped = h.t->origin.credentials_dropped = true;
    ASSERT_EQ(telk::Telk_lifecycle_transfer_start(h.t), TELKE_OK);
    EXPECT_FALSE(telk::Telk_origin_recorded(h.t));
    EXPECT_FALSE(h.t->origin.is_follow || h.t->origin.port_dropped || h.t->origin.credentials_dropped);
    // A protocol of 0 (not known) is not compared.
    ASSERT_EQ(telk::Telk_origin_record(h.t, "first.test", 80, telk::PROTO_HTTP), TELKE_OK);
    // Host and port match, so Same shows that the protocol was skipped. The origin had to be
    // recorded again because the transfer start forgot it.
    EXPECT_EQ(telk::Telk_origin_compare(h.t, "first.test", 80, 0), OriginChange::Same);
}

} // namespace

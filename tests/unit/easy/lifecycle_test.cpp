// The subsystem lifecycle runs at the four points of a handle's life: a transfer starts, the handle is
// reset, duplicated and destroyed. A failing start or duplicate stops there.
#include "easy/lifecycle.h"
#include "easy/transfer.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk::Transfer;

struct Call {
    std::string point;
    Transfer const* t;
    Transfer const* src; // of dup
    bool operator==(Call const&) const = default;
    friend std::ostream& operator<<(std::ostream& os, Call const& c)
    {
        return os << c.point << "(" << c.t << ")";
    }
};
std::vector<Call> g_calls;
TELKcode g_start_rc = TELKE_OK;
TELKcode g_dup_rc = TELKE_OK;

constinit telk::SubsystemLifecycle const kRecordingRow = {
    .name = "recording",
    .transfer_start =
        [](Transfer* t) {
            g_calls.push_back({"start", t, nullptr});
            return g_start_rc;
        },
    .reset =
        [](Transfer* t) {
            g_calls.push_back({"reset", t, nullptr});
        },
    .dup =
        [](Transfer* dst, Transfer const* src) {
            g_calls.push_back({"dup", dst, src});
            return g_dup_rc;
        },
    .destroy =
        [](Transfer* t) {
            g_calls.push_back({"destroy", t, nullptr});
        },
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_start_rc = g_dup_rc = TELKE_OK;
        telk::Telk_lifecycle_set_test_row(&kRecordingRow);
    }
    void TearDown() override { telk::Telk_lifecycle_set_test_row(nullptr); }
};

TEST_F(Lifecycle, EachPointOfTheHandlesLifeRunsTheTable)
{
    TELK* h = telk_easy_init();
    ASSERT_NE(h, nullptr);
    Transfer* t = telk::Telk_transfer_of(h);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_URL, "file:///dev/null"), TELKE_OK);
    EXPECT_EQ(telk_easy_perform(h), TELKE_OK);
    TELK* copy = telk_easy_duphandle(h);
    ASSERT_NE(copy, nullptr);
    Transfer* c = telk::Telk_transfer_of(copy);
    telk_easy_reset(h);
    telk_easy_cleanup(copy);
    telk_easy_cleanup(h);
    // The multi handle the blocking perform made has an administrative handle of its own, which
    // goes through the table too; this test follows the two it made.
    std::vector<Call> ours;
    for (Call const& call : g_calls)
        if (call.t == t || call.t == c)
            ours.push_back(call);
    EXPECT_EQ(ours, (std::vector<Call>{{"start", t, nullptr},
                                       {"dup", c, t},
                                       {"reset", t, nullptr},
                                       {"destroy", c, nullptr},
                                       {"destroy", t, nullptr}}));
}

TEST_F(Lifecycle, AFailingStartEndsTheTransferAndAFailingDupDestroysTheCopy)
{
    TELK* h = telk_easy_init();
    ASSERT_NE(h, nullptr);
    Transfer* t = telk::Telk_transfer_of(h);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_URL, "file:///dev/null"), TELKE_OK);
    g_start_rc = TELKE_OUT_OF_MEMORY;
    EXPECT_EQ(telk_easy_perform(h), TELKE_OUT_OF_MEMORY);
    g_dup_rc = TELKE_OUT_OF_MEMORY;
    EXPECT_EQ(telk_easy_duphandle(h), nullptr);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0], (Call{"start", t, nullptr}));
    EXPECT_EQ(g_calls[1].point, "dup");
    // The half-made copy is released through the table like any handle.
    EXPECT_EQ(g_calls[2], (Call{"destroy", g_calls[1].t, nullptr}));
    telk_easy_cleanup(h);
}

} // namespace

// Shared fixture of the connection tests: a transfer with verbose output captured, a connection
// prepared for filters, and a clock the test moves by hand.
#pragma once

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "easy/transfer.h"
#include "util/timeval.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace conn_test {

// The time Telk_now() answers while a ManualClock is installed.
inline telk::TimePoint g_now{1000, 0};
inline telk::TimePoint manual_now()
{
    return g_now;
}
inline void advance_ms(int64_t ms)
{
    int64_t us = int64_t(g_now.microseconds) + (ms % 1000) * 1000;
    g_now.seconds += ms / 1000 + us / 1000000;
    g_now.microseconds = int32_t(us % 1000000);
}

struct ManualClock {
    ManualClock()
    {
        g_now = telk::TimePoint{1000, 0};
        telk::Telk_set_clock(manual_now);
    }
    ~ManualClock() { telk::Telk_set_clock(nullptr); }
};

class ConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        t = telk::Telk_transfer_create();
        ASSERT_NE(t, nullptr);
        TELK* h = telk::Telk_handle_of(t);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_VERBOSE, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, &ConnTest::on_debug), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_DEBUGDATA, &lines), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errorbuf), TELKE_OK);
        telk::Telk_conn_cf_init_fields(&conn);
        conn.host.name = "example.test";
        conn.host.dispname = "example.test";
        conn.remote_port = 8080;
        telk::Telk_attach_connection(t, &conn);
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; ++i)
            telk::Telk_conn_cf_discard_all(t, &conn, i);
        if (t->conn == &conn)
            telk::Telk_detach_connection(t);
        t->conn = nullptr;
        telk::Telk_transfer_destroy(t);
    }

    static int on_debug(TELK*, telk_infotype type, char* data, size_t size, void* userp)
    {
        if (type == TELKINFO_TEXT)
            static_cast<std::vector<std::string>*>(userp)->emplace_back(data, size);
        return 0;
    }
    // True when a captured line starts with text.
    bool saw(std::string const& text) const
    {
        for (std::string const& l : lines) {
            if (l.compare(0, text.size(), text) == 0)
                return true;
        }
        return false;
    }
    std::string all_lines() const
    {
        std::string out;
        for (std::string const& l : lines)
            out += l;
        return out;
    }

    telk::Transfer* t = nullptr;
    telk::Connection conn{};
    std::vector<std::string> lines;
    char errorbuf[TELK_ERROR_SIZE] = "";
};

} // namespace conn_test

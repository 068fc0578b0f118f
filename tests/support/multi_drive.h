// Runs one easy handle to completion through a multi handle of its own, the way an application's
// poll loop does: telk_multi_perform, then telk_multi_poll while the transfer runs.
#pragma once

#include <gtest/gtest.h>
#include <telk/telk.h>

namespace telk_test {

// Drives multi until nothing runs; the result in the completion message of easy, which the caller
// added. poll_ms is the wait ceiling of each telk_multi_poll: a long one shows that the library
// always names what it waits for.
inline TELKcode run_added(TELKM* multi, TELK* easy, int poll_ms = 1000)
{
    int running = 1;
    bool multi_ok = true;
    while (running && multi_ok) {
        multi_ok = telk_multi_perform(multi, &running) == TELKM_OK;
        if (multi_ok && running)
            multi_ok = telk_multi_poll(multi, nullptr, 0, poll_ms, nullptr) == TELKM_OK;
    }
    EXPECT_TRUE(multi_ok);
    int left = 0;
    if (TELKMsg* msg = telk_multi_info_read(multi, &left)) {
        EXPECT_EQ(msg->msg, TELKMSG_DONE);
        EXPECT_EQ(msg->easy_handle, easy);
        return msg->result;
    }
    ADD_FAILURE() << "no completion message";
    return TELKE_FAILED_INIT;
}

// Adds easy to multi, runs it to its end and takes it off again.
inline TELKcode drive_one(TELKM* multi, TELK* easy, int poll_ms = 1000)
{
    if (telk_multi_add_handle(multi, easy) != TELKM_OK) {
        ADD_FAILURE() << "telk_multi_add_handle";
        return TELKE_FAILED_INIT;
    }
    TELKcode result = run_added(multi, easy, poll_ms);
    EXPECT_EQ(telk_multi_remove_handle(multi, easy), TELKM_OK);
    return result;
}

// drive_one on a multi handle of its own.
inline TELKcode perform_via_multi(TELK* easy, int poll_ms = 1000)
{
    TELKM* multi = telk_multi_init();
    if (!multi) {
        ADD_FAILURE() << "telk_multi_init";
        return TELKE_OUT_OF_MEMORY;
    }
    TELKcode result = drive_one(multi, easy, poll_ms);
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
    return result;
}

// How a test runs its transfers: the blocking perform or an application's multi loop.
enum class Driver { Easy, Multi };

inline TELKcode run_transfer(TELK* easy, Driver d)
{
    return d == Driver::Easy ? telk_easy_perform(easy) : perform_via_multi(easy);
}

inline char const* driver_name(::testing::TestParamInfo<Driver> const& info)
{
    return info.param == Driver::Easy ? "Easy" : "Multi";
}

} // namespace telk_test

// Runs transfers to completion through a multi handle the way an application does: in a poll loop
// (telk_multi_perform, then telk_multi_poll while transfers run) or in an event loop that waits on
// what the socket and timer callbacks announced and calls telk_multi_socket_action.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <telk/telk.h>
#include <vector>

namespace telk_test {

// Drives multi until nothing runs (a failing multi call stops it and fails the test); the result
// of each transfer that ended, by its handle. poll_ms is the wait ceiling of each telk_multi_poll: a
// long one shows that the library always names what it waits for.
inline std::map<TELK*, TELKcode> run_all(TELKM* multi, int poll_ms = 1000)
{
    std::map<TELK*, TELKcode> results;
    int running = 1;
    bool multi_ok = true;
    while (running && multi_ok) {
        multi_ok = telk_multi_perform(multi, &running) == TELKM_OK;
        if (multi_ok && running)
            multi_ok = telk_multi_poll(multi, nullptr, 0, poll_ms, nullptr) == TELKM_OK;
        int left = 0;
        while (TELKMsg* msg = telk_multi_info_read(multi, &left)) {
            EXPECT_EQ(msg->msg, TELKMSG_DONE);
            results[msg->easy_handle] = msg->result;
        }
    }
    EXPECT_TRUE(multi_ok);
    return results;
}

// run_all for the one transfer easy, which the caller added: the result in its completion message.
inline TELKcode run_added(TELKM* multi, TELK* easy, int poll_ms = 1000)
{
    std::map<TELK*, TELKcode> results = run_all(multi, poll_ms);
    auto it = results.find(easy);
    if (it == results.end()) {
        ADD_FAILURE() << "no completion message";
        return TELKE_FAILED_INIT;
    }
    EXPECT_EQ(results.size(), 1u);
    return it->second;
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

// The application side of the event interface: the sockets and the deadline the library asked for.
struct EventLoop {
    std::map<telk_socket_t, int> sockets; // socket -> TELK_POLL_IN / _OUT bits
    long timeout_ms = -1;

    static int on_socket(TELK*, telk_socket_t s, int what, void* userp, void*)
    {
        auto* loop = static_cast<EventLoop*>(userp);
        if (what == TELK_POLL_REMOVE)
            loop->sockets.erase(s);
        else
            loop->sockets[s] = what;
        return 0;
    }
    static int on_timer(TELKM*, long ms, void* userp)
    {
        static_cast<EventLoop*>(userp)->timeout_ms = ms;
        return 0;
    }
    // The announced sockets as poll() entries.
    std::vector<pollfd> poll_set() const
    {
        std::vector<pollfd> fds;
        for (auto const& [sock, what] : sockets)
            fds.push_back(pollfd{
                sock, short(((what & TELK_POLL_IN) ? POLLIN : 0) | ((what & TELK_POLL_OUT) ? POLLOUT : 0)),
                0});
        return fds;
    }
};

// Makes loop the socket and timer callbacks' record for multi.
inline void attach_event_loop(TELKM* multi, EventLoop& loop)
{
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_SOCKETFUNCTION, EventLoop::on_socket), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_SOCKETDATA, &loop), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_TIMERFUNCTION, EventLoop::on_timer), TELKM_OK);
    EXPECT_EQ(telk_multi_setopt(multi, TELKMOPT_TIMERDATA, &loop), TELKM_OK);
}

// Adds easy to multi (with loop attached), runs it to its end through telk_multi_socket_action,
// waiting only on what the callbacks announced, and takes it off again. A running transfer that
// leaves nothing to wait for fails the test instead of hanging it.
inline TELKcode drive_events(TELKM* multi, EventLoop& loop, TELK* easy)
{
    if (telk_multi_add_handle(multi, easy) != TELKM_OK) {
        ADD_FAILURE() << "telk_multi_add_handle";
        return TELKE_FAILED_INIT;
    }
    int running = 1;
    bool ok = true;
    while (running && ok) {
        if (loop.sockets.empty() && loop.timeout_ms < 0) {
            ADD_FAILURE() << "the running transfer announced nothing to wait for";
            break;
        }
        std::vector<pollfd> fds = loop.poll_set();
        int n = poll(fds.data(), fds.size(), loop.timeout_ms < 0 ? -1 : int(loop.timeout_ms));
        if (n < 0) {
            ADD_FAILURE() << "poll";
            break;
        }
        if (n == 0) {
            loop.timeout_ms = -1;
            ok = telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running) == TELKM_OK;
            continue;
        }
        for (pollfd const& p : fds) {
            if (!p.revents || !ok)
                continue;
            int ev = ((p.revents & (POLLIN | POLLHUP)) ? TELK_CSELECT_IN : 0) |
                     ((p.revents & POLLOUT) ? TELK_CSELECT_OUT : 0) |
                     ((p.revents & POLLERR) ? TELK_CSELECT_ERR : 0);
            ok = telk_multi_socket_action(multi, p.fd, ev, &running) == TELKM_OK;
        }
    }
    EXPECT_TRUE(ok);
    TELKcode result = TELKE_FAILED_INIT;
    int left = 0;
    if (TELKMsg* msg = telk_multi_info_read(multi, &left)) {
        EXPECT_EQ(msg->easy_handle, easy);
        result = msg->result;
    } else {
        ADD_FAILURE() << "no completion message";
    }
    EXPECT_EQ(telk_multi_remove_handle(multi, easy), TELKM_OK);
    return result;
}

// drive_events on a multi handle of its own.
inline TELKcode perform_via_socket_action(TELK* easy)
{
    TELKM* multi = telk_multi_init();
    if (!multi) {
        ADD_FAILURE() << "telk_multi_init";
        return TELKE_OUT_OF_MEMORY;
    }
    EventLoop loop;
    attach_event_loop(multi, loop);
    TELKcode result = drive_events(multi, loop, easy);
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
    return result;
}

// How a test runs its transfers: the blocking perform, an application's poll loop over the multi
// handle, or its event loop over the socket interface.
enum class Driver { Easy, Multi, Socket };

inline TELKcode run_transfer(TELK* easy, Driver d)
{
    switch (d) {
    case Driver::Easy: return telk_easy_perform(easy);
    case Driver::Multi: return perform_via_multi(easy);
    case Driver::Socket: return perform_via_socket_action(easy);
    }
    return TELKE_FAILED_INIT;
}

inline char const* driver_name(::testing::TestParamInfo<Driver> const& info)
{
    switch (info.param) {
    case Driver::Easy: return "Easy";
    case Driver::Multi: return "Multi";
    case Driver::Socket: return "Socket";
    }
    return "Unknown";
}

} // namespace telk_test

// The connection pool, reuse and happy eyeballs with real transfers: HTTP/1.1 against the counting
// server of counting_server.h on loopback (127.0.0.1, .2, .3 and ::1). The server's accept counts
// show which transfers shared a connection; TELKINFO_NUM_CONNECTS shows it from the client's side.
#include "counting_server.h"
#include "support/manual_clock.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <telk/telk.h>
#include <thread>
#include <vector>

namespace {

using pool_test::CountingServer;

int log_text(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_TEXT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

// One transfer: its handle, what it received and the library's informational lines.
struct Xfer {
    TELK* h = nullptr;
    std::string body;
    std::string log;
    char err[TELK_ERROR_SIZE] = {};
    std::vector<telk_slist*> lists;

    explicit Xfer(std::string const& url)
    {
        h = telk_easy_init();
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, log_text);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &log);
        // No case may hang the run: every transfer here takes well under a second.
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 20000L);
    }
    ~Xfer()
    {
        telk_easy_cleanup(h);
        for (telk_slist* l : lists)
            telk_slist_free_all(l);
    }
    Xfer(Xfer const&) = delete;
    Xfer& operator=(Xfer const&) = delete;

    // Sets a string-list option from one entry; the list lives as long as the transfer.
    void set_list(TELKoption opt, std::string const& entry)
    {
        telk_slist* l = telk_slist_append(nullptr, entry.c_str());
        lists.push_back(l);
        telk_easy_setopt(h, opt, l);
    }
    long info(TELKINFO what) const
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h, what, &v), TELKE_OK);
        return v;
    }
    std::string primary_ip() const
    {
        char* ip = nullptr;
        EXPECT_EQ(telk_easy_getinfo(h, TELKINFO_PRIMARY_IP, &ip), TELKE_OK);
        return ip ? ip : "";
    }
};

std::string url(char const* host, int port, char const* path = "/")
{
    std::string h = host;
    if (h.find(':') != std::string::npos)
        h = "[" + h + "]";
    return "http://" + h + ":" + std::to_string(port) + path;
}

// Drives m through the event interface (socket and timer callbacks, telk_multi_socket_action) until no
// transfer runs; returns each finished handle's result.
class EventLoop {
public:
    explicit EventLoop(TELKM* m) : m_(m) { telk_test::attach_event_loop(m, rec_); }
    EventLoop(EventLoop const&) = delete;
    EventLoop& operator=(EventLoop const&) = delete;
    std::map<TELK*, TELKcode> run()
    {
        std::map<TELK*, TELKcode> results;
        int running = 0;
        EXPECT_EQ(telk_multi_socket_action(m_, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
        collect(results);
        while (running) {
            std::vector<pollfd> fds = rec_.poll_set();
            int wait = rec_.timeout_ms < 0 || rec_.timeout_ms > 1000 ? 1000 : int(rec_.timeout_ms);
            int n = poll(fds.data(), fds.size(), wait);
            if (n <= 0) {
                EXPECT_EQ(telk_multi_socket_action(m_, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
            } else {
                for (pollfd const& p : fds) {
                    int ev = ((p.revents & POLLIN) ? TELK_CSELECT_IN : 0) |
                             ((p.revents & POLLOUT) ? TELK_CSELECT_OUT : 0) |
                             ((p.revents & (POLLERR | POLLHUP)) ? TELK_CSELECT_ERR : 0);
                    if (ev) {
                        EXPECT_EQ(telk_multi_socket_action(m_, p.fd, ev, &running), TELKM_OK);
                    }
                }
            }
            collect(results);
        }
        return results;
    }

private:
    void collect(std::map<TELK*, TELKcode>& results)
    {
        int left = 0;
        while (TELKMsg* msg = telk_multi_info_read(m_, &left)) {
            if (msg->msg == TELKMSG_DONE)
                results[msg->easy_handle] = msg->result;
        }
    }

    TELKM* m_;
    telk_test::EventLoop rec_; // the sockets and the deadline the callbacks announced
};

// How a test drives its multi handle.
enum class Driver { PERFORM, EVENTS };

// A multi handle that runs transfers one after another (or a few at once) and keeps its pool between.
class Multi {
public:
    explicit Multi(Driver driver = Driver::PERFORM) : m_(telk_multi_init())
    {
        if (driver == Driver::EVENTS)
            events_ = std::make_unique<EventLoop>(m_);
    }
    ~Multi()
    {
        if (m_)
            telk_multi_cleanup(m_);
    }
    Multi(Multi const&) = delete;
    Multi& operator=(Multi const&) = delete;
    TELKM* get() const { return m_; }
    void cleanup()
    {
        EXPECT_EQ(telk_multi_cleanup(m_), TELKM_OK);
        m_ = nullptr;
    }
    // Runs the transfers together to their ends and returns their results.
    std::map<TELK*, TELKcode> results(std::vector<Xfer*> const& xs)
    {
        for (Xfer* x : xs)
            EXPECT_EQ(telk_multi_add_handle(m_, x->h), TELKM_OK);
        auto results = events_ ? events_->run() : telk_test::run_all(m_);
        for (Xfer* x : xs)
            EXPECT_EQ(telk_multi_remove_handle(m_, x->h), TELKM_OK);
        return results;
    }
    // The same, when every one must succeed.
    void run(std::vector<Xfer*> const& xs)
    {
        auto r = results(xs);
        for (Xfer* x : xs) {
            ASSERT_EQ(r.count(x->h), 1u);
            EXPECT_EQ(r[x->h], TELKE_OK) << x->err << "\n" << x->log;
        }
    }
    void run(Xfer& x) { run(std::vector<Xfer*>{&x}); }

private:
    TELKM* m_;
    std::unique_ptr<EventLoop> events_;
};
// ---- Pool limits

TEST(PoolLimits, MaxConnectsClosesTheOldestIdleConnection)
{
    CountingServer srv;
    int l1 = srv.listen_on("127.0.0.1");
    int l2 = srv.listen_on("127.0.0.2");
    int l3 = srv.listen_on("127.0.0.3");
    ASSERT_GE(l1, 0);
    ASSERT_GE(l2, 0);
    ASSERT_GE(l3, 0);
    Multi m;
    ASSERT_EQ(telk_multi_setopt(m.get(), TELKMOPT_MAXCONNECTS, 2L), TELKM_OK);

    Xfer a(url("127.0.0.1", srv.port(l1))), b(url("127.0.0.2", srv.port(l2))),
        c(url("127.0.0.3", srv.port(l3)));
    m.run(a);
    m.run(b);
    EXPECT_EQ(srv.closes(l1), 0);
    m.run(c);
    // Three idle connections for a limit of two: the one to host 1 had been idle longest.
    EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l1) == 1; }));
    EXPECT_NE(c.log.find("Connection pool is full, closing the oldest of 3/2"), std::string::npos) << c.log;
    EXPECT_EQ(srv.closes(l2), 0);
    EXPECT_EQ(srv.closes(l3), 0);

    Xfer c2(url("127.0.0.3", srv.port(l3)));
    m.run(c2);
    EXPECT_EQ(c2.info(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(srv.accepts(l3), 1);
    EXPECT_EQ(c2.body, "listener=2 conn=0 request=2\n");

    Xfer a2(url("127.0.0.1", srv.port(l1)));
    m.run(a2);
    EXPECT_EQ(a2.info(TELKINFO_NUM_CONNECTS), 1);
    EXPECT_EQ(srv.accepts(l1), 2);
    EXPECT_EQ(a2.body, "listener=0 conn=1 request=1\n");
    // Now host 2's connection is the one idle longest.
    EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l2) == 1; }));
    EXPECT_EQ(srv.closes(l3), 0);
    EXPECT_EQ(srv.closes(l1), 1);
}

TEST(PoolLimits, WithoutMaxConnectsFourIdleConnectionsPerHandleStay)
{
    CountingServer srv;
    char const* hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    int l[5];
    for (int i = 0; i < 5; ++i) {
        l[i] = srv.listen_on(hosts[i]);
        ASSERT_EQ(l[i], i);
    }
    Multi m;
    for (int i = 0; i < 5; ++i) {
        Xfer x(url(hosts[i], srv.port(l[i])));
        m.run(x);
        if (i == 3) {
            EXPECT_EQ(x.log.find("Connection pool is full"), std::string::npos) << x.log;
        }
        if (i == 4) {
            EXPECT_NE(x.log.find("Connection pool is full, closing the oldest of 5/4"), std::string::npos)
                << x.log;
        }
    }
    EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l[0]) == 1; }));
    EXPECT_EQ(srv.total_closes(), 1);
}

// Two transfers at once under a limit of one connection: the second waits in the pending queue until
// the first is done. With the per-host limit it then takes over the first one's connection; with the
// total limit (and another host) the idle connection is closed and a new one made.
TEST(PoolLimits, AtALimitOfOneTheSecondTransferWaitsForTheFirst)
{
    struct Case {
        char const* name;
        TELKMoption limit;
        char const* second_host;
        char const* refusal;
        bool reused;
    };
    Case const cases[] = {
        {"per host", TELKMOPT_MAX_HOST_CONNECTIONS, "127.0.0.1", "No more connections allowed to host", true},
        {"in total", TELKMOPT_MAX_TOTAL_CONNECTIONS, "127.0.0.2", "No connections available in cache", false},
    };
    for (Case const& c : cases) {
        for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
            SCOPED_TRACE(std::string(c.name) +
                         (driver == Driver::EVENTS ? ", event interface" : ", perform"));
            CountingServer srv;
            int l1 = srv.listen_on("127.0.0.1");
            int l2 = srv.listen_on("127.0.0.2");
            ASSERT_GE(l1, 0);
            ASSERT_GE(l2, 0);
            int second_listener = c.reused ? l1 : l2;
            Multi m(driver);
            ASSERT_EQ(telk_multi_setopt(m.get(), c.limit, 1L), TELKM_OK);
            Xfer first(url("127.0.0.1", srv.port(l1), "/hold"));
            Xfer second(url(c.second_host, srv.port(second_listener)));
            m.run({&first, &second});

            EXPECT_NE(second.log.find(c.refusal), std::string::npos) << second.log;
            EXPECT_EQ(first.body, "listener=0 conn=0 request=1\n");
            EXPECT_EQ(first.info(TELKINFO_NUM_CONNECTS), 1);
            EXPECT_EQ(srv.accepts(l1), 1);
            if (c.reused) {
                EXPECT_EQ(srv.requests(l1), 2);
                EXPECT_EQ(srv.accepts(l2), 0);
                EXPECT_EQ(second.body, "listener=0 conn=0 request=2\n");
                EXPECT_EQ(second.info(TELKINFO_NUM_CONNECTS), 0);
            } else {
                EXPECT_EQ(srv.accepts(l2), 1);
                EXPECT_EQ(second.body, "listener=1 conn=0 request=1\n");
                EXPECT_EQ(second.info(TELKINFO_NUM_CONNECTS), 1);
                // The idle connection to host 1 was closed to make room before host 2 was connected.
                EXPECT_EQ(srv.open_at_accept(), (std::vector<int>{0, 0}));
                EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l1) == 1; }));
                EXPECT_EQ(srv.closes(l2), 0);
            }
        }
    }
}

// Four transfers at once under a limit of one: the pending queue lets them through one at a time.
TEST(PoolLimits, AtALimitOfOneFourTransfersRunOneAfterAnother)
{
    char const* hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (TELKMoption limit : {TELKMOPT_MAX_HOST_CONNECTIONS, TELKMOPT_MAX_TOTAL_CONNECTIONS}) {
        for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
            bool per_host = limit == TELKMOPT_MAX_HOST_CONNECTIONS;
            SCOPED_TRACE(std::string(per_host ? "per host" : "in total") +
                         (driver == Driver::EVENTS ? ", event interface" : ", perform"));
            CountingServer srv;
            srv.hold_ms = 50;
            std::vector<std::unique_ptr<Xfer>> xs;
            for (int i = 0; i < 4; ++i) {
                if (!per_host || i == 0) {
                    ASSERT_EQ(srv.listen_on(hosts[i]), i);
                }
                int l = per_host ? 0 : i;
                xs.push_back(std::make_unique<Xfer>(url(hosts[l], srv.port(l), "/hold")));
            }
            Multi m(driver);
            ASSERT_EQ(telk_multi_setopt(m.get(), limit, 1L), TELKM_OK);
            m.run({xs[0].get(), xs[1].get(), xs[2].get(), xs[3].get()});
            EXPECT_EQ(srv.total_accepts(), per_host ? 1 : 4);
            // Never more than one connection open at a time.
            EXPECT_EQ(srv.open_at_accept(), std::vector<int>(per_host ? 1 : 4, 0));
            if (per_host) {
                EXPECT_EQ(srv.requests(0), 4);
            }
        }
    }
}

// Performs m until pred holds or nothing runs; returns whether pred held.
bool perform_until(TELKM* m, std::function<bool()> const& pred)
{
    int running = 1;
    while (!pred() && running) {
        // A failing multi call ends the loop rather than leaving it spinning until the test times out.
        TELKMcode mc = telk_multi_perform(m, &running);
        if (mc == TELKM_OK && !pred() && running)
            mc = telk_multi_poll(m, nullptr, 0, 100, nullptr);
        EXPECT_EQ(mc, TELKM_OK);
        if (mc != TELKM_OK)
            break;
    }
    return pred();
}

// A transfer leaving the multi handle while the other waits for a connection, under the per-host limit.
TEST(PoolLimits, RemovingATransferAtTheLimitLeavesTheOtherWorking)
{
    for (bool remove_waiting : {true, false}) {
        SCOPED_TRACE(remove_waiting ? "the waiting transfer leaves" : "the connected transfer leaves");
        CountingServer srv;
        int l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        Multi m;
        ASSERT_EQ(telk_multi_setopt(m.get(), TELKMOPT_MAX_HOST_CONNECTIONS, 1L), TELKM_OK);
        Xfer first(url("127.0.0.1", srv.port(l), "/hold"));
        Xfer second(url("127.0.0.1", srv.port(l)));
        ASSERT_EQ(telk_multi_add_handle(m.get(), first.h), TELKM_OK);
        ASSERT_EQ(telk_multi_add_handle(m.get(), second.h), TELKM_OK);
        // The first has sent its request and waits for the held answer; the second waits for a connection.
        ASSERT_TRUE(perform_until(m.get(), [&] {
            return srv.requests(l) == 1 &&
                   second.log.find("No more connections allowed to host") != std::string::npos;
        }));
        Xfer& leaving = remove_waiting ? second : first;
        Xfer& staying = remove_waiting ? first : second;
        ASSERT_EQ(telk_multi_remove_handle(m.get(), leaving.h), TELKM_OK);
        auto r = telk_test::run_all(m.get());
        EXPECT_EQ(r.count(leaving.h), 0u);
        ASSERT_EQ(r.count(staying.h), 1u);
        EXPECT_EQ(r[staying.h], TELKE_OK) << staying.err << "\n" << staying.log;
        EXPECT_EQ(telk_multi_remove_handle(m.get(), staying.h), TELKM_OK);
        if (remove_waiting) {
            EXPECT_EQ(first.body, "listener=0 conn=0 request=1\n");
            // Added again, it goes ahead on the connection the first one left.
            second.log.clear();
            m.run(second);
            EXPECT_EQ(second.body, "listener=0 conn=0 request=2\n");
            EXPECT_EQ(srv.accepts(l), 1);
        } else {
            // The first one's connection went with it, half-way through its answer.
            EXPECT_EQ(second.body, "listener=0 conn=1 request=1\n");
            EXPECT_EQ(second.info(TELKINFO_NUM_CONNECTS), 1);
            EXPECT_EQ(srv.accepts(l), 2);
            EXPECT_EQ(srv.open_at_accept(), (std::vector<int>{0, 0}));
        }
    }
}

TEST(PoolLimits, HostLimitClosesTheIdleConnectionForOneWithOtherSettings)
{
    CountingServer srv;
    int l = srv.listen_on("127.0.0.1");
    ASSERT_GE(l, 0);
    Multi m;
    ASSERT_EQ(telk_multi_setopt(m.get(), TELKMOPT_MAX_HOST_CONNECTIONS, 1L), TELKM_OK);
    Xfer first(url("127.0.0.1", srv.port(l)));
    m.run(first);
    Xfer second(url("127.0.0.1", srv.port(l)));
    telk_easy_setopt(second.h, TELKOPT_FRESH_CONNECT, 1L);
    m.run(second);
    EXPECT_NE(second.log.find("Discarding connection #0 from 1 to reach destination limit of 1"),
              std::string::npos)
        << second.log;
    EXPECT_EQ(srv.accepts(l), 2);
    EXPECT_EQ(srv.open_at_accept(), (std::vector<int>{0, 0}));
    EXPECT_EQ(second.body, "listener=0 conn=1 request=1\n");
}

TEST(PoolLimits, WaitingForAConnectionCountsAgainstTheTimeouts)
{
    for (TELKoption timeout : {TELKOPT_TIMEOUT_MS, TELKOPT_CONNECTTIMEOUT_MS}) {
        SCOPED_TRACE(timeout == TELKOPT_TIMEOUT_MS ? "transfer timeout" : "connect timeout");
        CountingServer srv;
        srv.hold_ms = 500;
        int l1 = srv.listen_on("127.0.0.1");
        int l2 = srv.listen_on("127.0.0.2");
        ASSERT_GE(l1, 0);
        ASSERT_GE(l2, 0);
        Multi m;
        ASSERT_EQ(telk_multi_setopt(m.get(), TELKMOPT_MAX_TOTAL_CONNECTIONS, 1L), TELKM_OK);
        Xfer first(url("127.0.0.1", srv.port(l1), "/hold"));
        Xfer second(url("127.0.0.2", srv.port(l2)));
        telk_easy_setopt(second.h, timeout, 100L);
        auto r = m.results({&first, &second});
        EXPECT_EQ(r[first.h], TELKE_OK) << first.err;
        EXPECT_EQ(r[second.h], TELKE_OPERATION_TIMEDOUT);
        std::string err = second.err;
        EXPECT_EQ(err.rfind("Operation timed out after ", 0), 0u) << err;
        EXPECT_NE(err.find(" milliseconds with 0 bytes received"), std::string::npos) << err;
        EXPECT_EQ(srv.accepts(l2), 0);
    }
}

// ---- Reuse: which second transfer shares the first one's connection

struct Servers {
    CountingServer srv;
    int port = 0;  // 127.0.0.1, 127.0.0.2 and ::1 listen on this port
    int other = 0; // a second port on 127.0.0.1
    int l1 = -1, l2 = -1, lother = -1;
};

struct ReuseCase {
    char const* name;
    std::function<std::unique_ptr<Xfer>(Servers&)> first;
    std::function<std::unique_ptr<Xfer>(Servers&)> second;
    bool reused;
    bool needs_ipv6 = false;
};

std::unique_ptr<Xfer> plain(Servers& s)
{
    return std::make_unique<Xfer>(url("127.0.0.1", s.port));
}

template <class Fn> std::function<std::unique_ptr<Xfer>(Servers&)> plain_with(Fn fn)
{
    return [fn](Servers& s) {
        auto x = plain(s);
        fn(*x, s);
        return x;
    };
}

// A name that only connect-to rules or RESOLVE entries make reachable.
// pool.test resolving to ::1 and 127.0.0.1, with TELKOPT_IPRESOLVE ipver.
std::function<std::unique_ptr<Xfer>(Servers&)> dual_stack(long ipver)
{
    return [ipver](Servers& s) {
        auto x = std::make_unique<Xfer>(url("pool.test", s.port));
        x->set_list(TELKOPT_RESOLVE, "pool.test:" + std::to_string(s.port) + ":::1,127.0.0.1");
        telk_easy_setopt(x->h, TELKOPT_IPRESOLVE, ipver);
        return x;
    };
}

// A name that only connect-to rules or RESOLVE entries make reachable. A connect-to rule leads to
// target on the common port, or with other_port on the second port of 127.0.0.1.
std::function<std::unique_ptr<Xfer>(Servers&)> named_via(char const* opt_kind, char const* target,
                                                         bool other_port = false)
{
    std::string kind = opt_kind;
    std::string to = target;
    return [kind, to, other_port](Servers& s) {
        auto x = std::make_unique<Xfer>(url("pool.test", s.port));
        std::string p = std::to_string(s.port);
        if (kind == "connect-to")
            x->set_list(TELKOPT_CONNECT_TO,
                        "pool.test:" + p + ":" + to + ":" + (other_port ? std::to_string(s.other) : p));
        else
            x->set_list(TELKOPT_RESOLVE, "pool.test:" + p + ":" + to);
        return x;
    };
}

TEST(Reuse, Table)
{
    std::vector<ReuseCase> const cases = {
        {"same settings", plain, plain, true},
        {"host name case",
         [](Servers& s) {
             auto x = std::make_unique<Xfer>(url("LOCALHOST", s.port));
             x->set_list(TELKOPT_RESOLVE, "localhost:" + std::to_string(s.port) + ":127.0.0.1");
             return x;
         },
         [](Servers& s) {
             auto x = std::make_unique<Xfer>(url("localhost", s.port));
             x->set_list(TELKOPT_RESOLVE, "localhost:" + std::to_string(s.port) + ":127.0.0.1");
             return x;
         },
         true},
        {"other port", plain, [](Servers& s) { return std::make_unique<Xfer>(url("127.0.0.1", s.other)); },
         false},
        {"fresh connect asked by the second", plain,
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_FRESH_CONNECT, 1L); }), false},
        {"reuse forbidden by the first",
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_FORBID_REUSE, 1L); }), plain,
         false},
        {"reuse forbidden by the second only", plain,
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_FORBID_REUSE, 1L); }), true},
        {"connect-only first",
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_CONNECT_ONLY, 1L); }), plain,
         false},
        {"connect-only second", plain,
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_CONNECT_ONLY, 1L); }), false},
        {"other HTTP credentials",
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_USERPWD, "alice:one"); }),
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_USERPWD, "bob:two"); }), true},
        {"credentials only on the second", plain,
         plain_with([](Xfer& x, Servers&) { telk_easy_setopt(x.h, TELKOPT_USERPWD, "bob:two"); }), true},
        {"IPv4 asked by the first, any version by the second", dual_stack(TELK_IPRESOLVE_V4),
         dual_stack(TELK_IPRESOLVE_WHATEVER), true, true},
        {"IPv4 asked by the first, IPv6 by the second", dual_stack(TELK_IPRESOLVE_V4),
         dual_stack(TELK_IPRESOLVE_V6), false, true},
        {"local port range asked by the second", plain, plain_with([](Xfer& x, Servers&) {
             telk_easy_setopt(x.h, TELKOPT_LOCALPORT, 40000L + long(getpid() % 20000));
             telk_easy_setopt(x.h, TELKOPT_LOCALPORTRANGE, 1000L);
         }),
         false},
        {"same connect-to rule", named_via("connect-to", "127.0.0.1"), named_via("connect-to", "127.0.0.1"),
         true},
        {"connect-to other host", named_via("connect-to", "127.0.0.1"), named_via("connect-to", "127.0.0.2"),
         false},
        {"connect-to other port", named_via("connect-to", "127.0.0.1"),
         named_via("connect-to", "127.0.0.1", true), false},
        {"connect-to naming the URL's own host and port", plain, plain_with([](Xfer& x, Servers& s) {
             std::string p = std::to_string(s.port);
             x.set_list(TELKOPT_CONNECT_TO, "127.0.0.1:" + p + ":127.0.0.1:" + p);
         }),
         true},
        // These two share the destination key; only the connect-to use tells them apart.
        {"connect-to leading where a plain transfer went", plain, named_via("connect-to", "127.0.0.1"),
         false},
        {"plain transfer going where a connect-to led", named_via("connect-to", "127.0.0.1"), plain, false},
        // Same destination key and host again; the first went to another port.
        {"connect-to port on the first only",
         [](Servers& s) {
             auto x = named_via("resolve", "127.0.0.1")(s);
             x->set_list(TELKOPT_CONNECT_TO,
                         "pool.test:" + std::to_string(s.port) + "::" + std::to_string(s.other));
             x->set_list(TELKOPT_RESOLVE, "pool.test:" + std::to_string(s.other) + ":127.0.0.1");
             return x;
         },
         named_via("resolve", "127.0.0.1"), false},
        {"connect-to only on the second", named_via("resolve", "127.0.0.1"),
         named_via("connect-to", "127.0.0.1"), false},
        {"connect-to only on the first", named_via("connect-to", "127.0.0.1"),
         named_via("resolve", "127.0.0.1"), false},
    };
    bool ipv6 = CountingServer::has_ipv6_loopback();
    for (ReuseCase const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_ipv6 && !ipv6)
            continue;
        Servers s;
        s.port = ipv6 ? s.srv.listen_on_all({{"127.0.0.1"}, {"127.0.0.2"}, {"::1"}})
                      : s.srv.listen_on_all({{"127.0.0.1"}, {"127.0.0.2"}});
        ASSERT_NE(s.port, 0);
        s.lother = s.srv.listen_on("127.0.0.1");
        ASSERT_GE(s.lother, 0);
        s.l1 = 0;
        s.l2 = 1;
        s.other = s.srv.port(s.lother);
        Multi m;
        auto a = c.first(s);
        m.run(*a);
        auto b = c.second(s);
        m.run(*b);
        EXPECT_EQ(a->info(TELKINFO_NUM_CONNECTS), 1);
        EXPECT_EQ(b->info(TELKINFO_NUM_CONNECTS), c.reused ? 0 : 1) << b->log;
        // A connect-only transfer sends nothing: its connection may still wait in the listen queue.
        int accepts = c.reused ? 1 : 2;
        CountingServer::wait_for([&] { return s.srv.total_accepts() >= accepts; });
        EXPECT_EQ(s.srv.total_accepts(), accepts);
        EXPECT_EQ(b->body.find("conn=0 request=2") != std::string::npos, c.reused) << b->body;
    }
}

// A listener on 127.0.0.1 and a multi handle whose pool holds one idle connection to it, made by a
// plain transfer.
class ReuseAfterOne : public ::testing::Test {
protected:
    void SetUp() override
    {
        l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        Xfer a(url("127.0.0.1", srv.port(l)));
        m.run(a);
        ASSERT_EQ(srv.accepts(l), 1);
    }
    CountingServer srv;
    int l = -1;
    Multi m;
};

TEST_F(ReuseAfterOne, OtherSchemeOnTheSameHostAndPortConnectsAnew)
{
    Xfer b("https://127.0.0.1:" + std::to_string(srv.port(l)) + "/");
    ASSERT_EQ(telk_multi_add_handle(m.get(), b.h), TELKM_OK);
    auto results = telk_test::run_all(m.get());
    // The plain server cannot speak TLS; what matters is that the https transfer did not take the
    // idle plain connection.
    EXPECT_NE(results[b.h], TELKE_OK);
    EXPECT_EQ(telk_multi_remove_handle(m.get(), b.h), TELKM_OK);
    EXPECT_EQ(b.log.find("Re-using existing"), std::string::npos) << b.log;
    EXPECT_EQ(b.info(TELKINFO_NUM_CONNECTS), 1) << b.log;
    EXPECT_TRUE(CountingServer::wait_for([&] { return srv.accepts(l) == 2; }));
    EXPECT_EQ(srv.requests(l), 1);
    // The plain connection is still there for plain transfers.
    Xfer c(url("127.0.0.1", srv.port(l)));
    m.run(c);
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(c.body, "listener=0 conn=0 request=2\n");
}

// ---- A connection pool shared through a share handle

// Counts the share's lock calls per data id and checks that they pair up; with a real mutex per id,
// so handles on several threads may use it.
struct ShareLocks {
    std::mutex mutexes[TELK_LOCK_DATA_LAST];
    std::atomic<int> locks[TELK_LOCK_DATA_LAST] = {};
    std::atomic<int> unlocks[TELK_LOCK_DATA_LAST] = {};

    static void lock(TELK*, telk_lock_data id, telk_lock_access, void* userp)
    {
        auto* self = static_cast<ShareLocks*>(userp);
        self->mutexes[id].lock();
        ++self->locks[id];
    }
    static void unlock(TELK*, telk_lock_data id, void* userp)
    {
        auto* self = static_cast<ShareLocks*>(userp);
        ++self->unlocks[id];
        self->mutexes[id].unlock();
    }
};

// A share handle sharing connections (and DNS), with counting locks.
class SharedPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        make_share();
    }
    void make_share()
    {
        if (sh) {
            ASSERT_EQ(telk_share_cleanup(sh), TELKSHE_OK);
        }
        sh = telk_share_init();
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_CONNECT), TELKSHE_OK);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_SHARE, TELK_LOCK_DATA_DNS), TELKSHE_OK);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_LOCKFUNC, ShareLocks::lock), TELKSHE_OK);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_UNLOCKFUNC, ShareLocks::unlock), TELKSHE_OK);
        ASSERT_EQ(telk_share_setopt(sh, TELKSHOPT_USERDATA, &locks), TELKSHE_OK);
    }
    void TearDown() override
    {
        if (sh) {
            EXPECT_EQ(telk_share_cleanup(sh), TELKSHE_OK);
        }
        for (int id = 0; id < TELK_LOCK_DATA_LAST; ++id)
            EXPECT_EQ(locks.locks[id], locks.unlocks[id]) << "data id " << id;
    }
    std::unique_ptr<Xfer> shared_xfer(char const* path = "/")
    {
        auto x = std::make_unique<Xfer>(url("127.0.0.1", srv.port(l), path));
        EXPECT_EQ(telk_easy_setopt(x->h, TELKOPT_SHARE, sh), TELKE_OK);
        return x;
    }

    CountingServer srv;
    int l = -1;
    TELKSH* sh = nullptr;
    ShareLocks locks;
};

TEST_F(SharedPool, TwoMultiHandlesUseOneConnection)
{
    for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
        SCOPED_TRACE(driver == Driver::EVENTS ? "event interface" : "perform");
        make_share(); // closes what the share kept from the round before
        ASSERT_TRUE(CountingServer::wait_for([&] { return srv.closes(l) == srv.accepts(l); }));
        int before = srv.accepts(l);
        Multi m1(driver);
        Multi m2(driver);
        auto a = shared_xfer();
        m1.run(*a);
        EXPECT_EQ(a->info(TELKINFO_NUM_CONNECTS), 1);
        auto b = shared_xfer();
        m2.run(*b);
        EXPECT_EQ(b->info(TELKINFO_NUM_CONNECTS), 0) << b->log;
        EXPECT_NE(b->log.find("Re-using existing http: connection with host 127.0.0.1"), std::string::npos)
            << b->log;
        EXPECT_EQ(srv.accepts(l), before + 1);
        EXPECT_GT(locks.locks[TELK_LOCK_DATA_CONNECT], 0);
        // The connection outlives the multi handle that made it.
        m1.cleanup();
        auto c = shared_xfer();
        m2.run(*c);
        EXPECT_EQ(c->info(TELKINFO_NUM_CONNECTS), 0) << c->log;
        EXPECT_EQ(srv.accepts(l), before + 1);
        EXPECT_EQ(srv.closes(l), before);
        // Handles without the share have a pool of their own.
        Xfer d(url("127.0.0.1", srv.port(l)));
        m2.run(d);
        EXPECT_EQ(d.info(TELKINFO_NUM_CONNECTS), 1);
        EXPECT_EQ(srv.accepts(l), before + 2);
    }
}

TEST_F(SharedPool, BlockingTransfersReuseAcrossHandlesAndCleanupClosesIt)
{
    auto a = shared_xfer();
    auto b = shared_xfer();
    ASSERT_EQ(telk_easy_perform(a->h), TELKE_OK) << a->err;
    ASSERT_EQ(telk_easy_perform(b->h), TELKE_OK) << b->err;
    EXPECT_EQ(b->info(TELKINFO_NUM_CONNECTS), 0) << b->log;
    EXPECT_EQ(b->body, "listener=0 conn=0 request=2\n");
    // Each transfer of the shared pool gets its own number from it.
    EXPECT_EQ(srv.accepts(l), 1);
    // The share cannot go while handles use it; once they are gone, it closes the connection.
    EXPECT_EQ(telk_share_cleanup(sh), TELKSHE_IN_USE);
    a.reset();
    b.reset();
    EXPECT_EQ(srv.closes(l), 0);
    EXPECT_EQ(telk_share_cleanup(sh), TELKSHE_OK);
    sh = nullptr;
    EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l) == 1; }));
}

// Handles on several threads share the pool under the application's locks: every transfer succeeds,
// and far fewer connections are made than transfers run.
TEST_F(SharedPool, ThreadsShareThePoolUnderTheLocks)
{
    constexpr int THREADS = 4;
    constexpr int EACH = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            auto x = shared_xfer();
            for (int n = 0; n < EACH; ++n) {
                x->body.clear();
                if (telk_easy_perform(x->h) != TELKE_OK)
                    ++failures;
            }
        });
    }
    // Meanwhile another handle keeps the shared pool's connections alive, without touching those
    // the others are using.
    std::atomic<bool> stop{false};
    std::thread upkeeper([&] {
        auto x = shared_xfer();
        telk_easy_setopt(x->h, TELKOPT_UPKEEP_INTERVAL_MS, 1L);
        while (!stop) {
            if (telk_easy_upkeep(x->h) != TELKE_OK)
                ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::thread& th : threads)
        th.join();
    stop = true;
    upkeeper.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(srv.requests(l), THREADS * EACH);
    EXPECT_LE(srv.accepts(l), THREADS);
}

// ---- Idle age and lifetime limits, with the clock moved by hand between transfers

// Each step moves the clock, sets the limits on a new transfer and runs it: the pooled connection is
// reused unless it has been idle longer than TELKOPT_MAXAGE_CONN (118 s by default) or exists longer
// than a non-zero TELKOPT_MAXLIFETIME_CONN; then it is closed and a new one made.
TEST(Reuse, IdleAgeAndLifetimeLimitsRetireThePooledConnection)
{
    struct Step {
        int advance_s;
        long maxage;      // 0: the default
        long maxlifetime; // 0: none
        bool fresh;
        char const* line; // the reason given when the old connection went
    };
    Step const steps[] = {
        {0, 0, 0, true, nullptr},
        {118, 0, 0, false, nullptr},
        {119, 0, 0, true, "Too old connection (119 seconds idle), disconnect it"},
        {5, 4, 0, true, "Too old connection (5 seconds idle), disconnect it"},
        {4, 4, 0, false, nullptr},
        {4, 0, 10, false, nullptr},
        {3, 0, 10, true, "Too old connection (11 seconds since creation), disconnect it"},
        {9, 0, 0, false, nullptr}, // without a lifetime limit age alone does not count
    };
    for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
        SCOPED_TRACE(driver == Driver::EVENTS ? "event interface" : "perform");
        telk_test::ManualClock clock;
        CountingServer srv;
        int l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        Multi m(driver);
        int accepts = 0;
        int n = 0;
        for (Step const& st : steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            telk_test::advance_ms(int64_t(st.advance_s) * 1000);
            Xfer x(url("127.0.0.1", srv.port(l)));
            if (st.maxage) {
                ASSERT_EQ(telk_easy_setopt(x.h, TELKOPT_MAXAGE_CONN, st.maxage), TELKE_OK);
            }
            if (st.maxlifetime) {
                ASSERT_EQ(telk_easy_setopt(x.h, TELKOPT_MAXLIFETIME_CONN, st.maxlifetime), TELKE_OK);
            }
            m.run(x);
            accepts += st.fresh ? 1 : 0;
            EXPECT_EQ(x.info(TELKINFO_NUM_CONNECTS), st.fresh ? 1 : 0) << x.log;
            EXPECT_EQ(srv.accepts(l), accepts);
            if (st.line) {
                EXPECT_NE(x.log.find(st.line), std::string::npos) << x.log;
                // The retired connection is really closed, not left open beside the new one.
                EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l) == accepts - 1; }));
            } else {
                EXPECT_EQ(x.log.find("Too old connection"), std::string::npos) << x.log;
            }
        }
    }
}

// ---- A connection the server dropped while it was idle in the pool

// An idle connection the server closed, or sent bytes on that belong to no request, cannot carry
// the next request: the reuse search finds it dead and a new connection is made, without an error.
TEST(Reuse, ConnectionSpoiledByTheServerWhileIdleIsReplacedQuietly)
{
    for (char const* path : {"/close", "/extra"}) {
        for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
            SCOPED_TRACE(std::string(path) + (driver == Driver::EVENTS ? ", event interface" : ", perform"));
            CountingServer srv;
            int l = srv.listen_on("127.0.0.1");
            ASSERT_GE(l, 0);
            Multi m(driver);
            Xfer a(url("127.0.0.1", srv.port(l), path));
            m.run(a);
            // The answer kept the connection open; the server spoils it afterwards.
            ASSERT_TRUE(CountingServer::wait_for([&] { return srv.dropped(l) + srv.extras(l) == 1; }));
            Xfer b(url("127.0.0.1", srv.port(l)));
            m.run(b);
            EXPECT_EQ(b.info(TELKINFO_NUM_CONNECTS), 1);
            EXPECT_EQ(srv.accepts(l), 2);
            EXPECT_EQ(b.body, "listener=0 conn=1 request=1\n");
            EXPECT_NE(b.log.find("seems to be dead"), std::string::npos) << b.log;
        }
    }
}

// The server drops the pooled connection just as the next request goes out on it: the request is
// sent again on a fresh connection, its body too, and the application sees no error.
TEST(Reuse, RequestLostOnAReusedConnectionIsRetriedOnAFreshOne)
{
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        CountingServer srv;
        int l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        Multi m;
        Xfer a(url("127.0.0.1", srv.port(l), "/dropnext"));
        m.run(a);
        Xfer b(url("127.0.0.1", srv.port(l)));
        if (post)
            telk_easy_setopt(b.h, TELKOPT_POSTFIELDS, "name=value&more=1");
        m.run(b);
        EXPECT_EQ(b.body, "listener=0 conn=1 request=1\n");
        EXPECT_EQ(b.info(TELKINFO_NUM_CONNECTS), 1);
        EXPECT_EQ(srv.accepts(l), 2);
        EXPECT_EQ(srv.dropped(l), 1);
        EXPECT_EQ(srv.bodies(l), (std::vector<std::string>{"", post ? "name=value&more=1" : ""}));
        std::string retry = "Connection died, retrying a fresh connect (retry count: 1)";
        size_t at = b.log.find(retry);
        EXPECT_NE(at, std::string::npos) << b.log;
        EXPECT_EQ(b.log.find(retry, at + 1), std::string::npos) << b.log;
    }
}

// TELKOPT_FRESH_CONNECT asks for a new connection for the transfer, not for each of its redirects.
TEST_F(ReuseAfterOne, FreshConnectStillLetsARedirectReuseTheConnection)
{
    Xfer b(url("127.0.0.1", srv.port(l), "/redirect"));
    telk_easy_setopt(b.h, TELKOPT_FRESH_CONNECT, 1L);
    telk_easy_setopt(b.h, TELKOPT_FOLLOWLOCATION, 1L);
    m.run(b);
    EXPECT_EQ(b.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(b.info(TELKINFO_REDIRECT_COUNT), 1);
    // The first request did not take a's idle connection; the redirect took one of the two.
    EXPECT_EQ(srv.accepts(l), 2);
    EXPECT_EQ(b.info(TELKINFO_NUM_CONNECTS), 1);
    EXPECT_NE(b.log.find("Re-using existing http: connection with host 127.0.0.1"), std::string::npos)
        << b.log;
    EXPECT_NE(b.body.find(" request=2\n"), std::string::npos) << b.body;
}

// The endpoint information names the connection the transfer used last, whether it was made or
// reused, and NUM_CONNECTS counts the connections made over all of a transfer's redirects.
TEST(Reuse, EndpointInformationFollowsTheConnectionUsed)
{
    for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
        SCOPED_TRACE(driver == Driver::EVENTS ? "event interface" : "perform");
        CountingServer srv;
        int l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        Multi m(driver);
        auto local_port = [](Xfer const& x) { return x.info(TELKINFO_LOCAL_PORT); };
        auto local_ip = [](Xfer const& x) {
            char* ip = nullptr;
            EXPECT_EQ(telk_easy_getinfo(x.h, TELKINFO_LOCAL_IP, &ip), TELKE_OK);
            return std::string(ip ? ip : "");
        };

        Xfer a(url("127.0.0.1", srv.port(l)));
        m.run(a);
        EXPECT_EQ(a.primary_ip(), "127.0.0.1");
        EXPECT_EQ(a.info(TELKINFO_PRIMARY_PORT), srv.port(l));
        EXPECT_EQ(local_ip(a), "127.0.0.1");
        long first_port = local_port(a);
        EXPECT_GT(first_port, 0);
        EXPECT_NE(first_port, srv.port(l));

        // Both requests of a redirect on the kept connection: nothing made, the same endpoints.
        Xfer b(url("127.0.0.1", srv.port(l), "/redirect"));
        telk_easy_setopt(b.h, TELKOPT_FOLLOWLOCATION, 1L);
        m.run(b);
        EXPECT_EQ(b.info(TELKINFO_REDIRECT_COUNT), 1);
        EXPECT_EQ(b.info(TELKINFO_NUM_CONNECTS), 0);
        EXPECT_EQ(b.primary_ip(), "127.0.0.1");
        EXPECT_EQ(b.info(TELKINFO_PRIMARY_PORT), srv.port(l));
        EXPECT_EQ(local_port(b), first_port);

        // Reuse forbidden: the first request takes the kept connection and closes it, the redirect
        // makes a new one, which the endpoint information then names.
        Xfer c(url("127.0.0.1", srv.port(l), "/redirect"));
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(c.h, TELKOPT_FORBID_REUSE, 1L);
        m.run(c);
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1) << c.log;
        EXPECT_EQ(srv.accepts(l), 2);
        EXPECT_NE(local_port(c), first_port);
        EXPECT_GT(local_port(c), 0);

        // Two new connections in one transfer count two.
        Xfer d(url("127.0.0.1", srv.port(l), "/redirect"));
        telk_easy_setopt(d.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(d.h, TELKOPT_FORBID_REUSE, 1L);
        telk_easy_setopt(d.h, TELKOPT_FRESH_CONNECT, 1L);
        m.run(d);
        EXPECT_EQ(d.info(TELKINFO_NUM_CONNECTS), 2) << d.log;
        EXPECT_EQ(srv.accepts(l), 4);
    }
}

// TELKOPT_PORT overrides the URL's port, also on redirects to a relative URL, but no longer once a
// redirect names an absolute URL: that one says where to go.
TEST(Reuse, PortOptionStopsApplyingAfterAnAbsoluteRedirect)
{
    CountingServer srv;
    int l1 = srv.listen_on("127.0.0.1");
    int l2 = srv.listen_on("127.0.0.2");
    ASSERT_GE(l1, 0);
    ASSERT_GE(l2, 0);
    Multi m;
    std::string target = url("127.0.0.2", srv.port(l2));
    // The URL's port 1 is replaced by the option's; the redirect then goes where it says.
    Xfer a("http://127.0.0.1:1/redirect?" + target);
    telk_easy_setopt(a.h, TELKOPT_PORT, long(srv.port(l1)));
    telk_easy_setopt(a.h, TELKOPT_FOLLOWLOCATION, 1L);
    m.run(a);
    EXPECT_EQ(a.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(srv.requests(l1), 1);
    EXPECT_EQ(srv.requests(l2), 1);
    EXPECT_EQ(a.body, "listener=1 conn=0 request=1\n");
    EXPECT_EQ(a.info(TELKINFO_PRIMARY_PORT), srv.port(l2));

    // A relative redirect keeps the option's port.
    Xfer b("http://127.0.0.1:1/redirect");
    telk_easy_setopt(b.h, TELKOPT_PORT, long(srv.port(l1)));
    telk_easy_setopt(b.h, TELKOPT_FOLLOWLOCATION, 1L);
    m.run(b);
    EXPECT_EQ(b.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(srv.requests(l1), 3);
}

// Through a plain HTTP proxy the pool keys connections by the proxy: transfers to different origins
// share one connection to it. A host on the no-proxy list goes direct, and the transfer information
// says which way each went.
TEST(Reuse, ProxiedTransfersShareTheProxyConnectionAndNoProxyGoesDirect)
{
    CountingServer srv;
    int proxy = srv.listen_on("127.0.0.1");
    int origin = srv.listen_on("127.0.0.2");
    ASSERT_GE(proxy, 0);
    ASSERT_GE(origin, 0);
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(srv.port(proxy));
    Multi m;
    auto proxied = [&](std::string const& to) {
        auto x = std::make_unique<Xfer>(to);
        telk_easy_setopt(x->h, TELKOPT_PROXY, proxy_url.c_str());
        telk_easy_setopt(x->h, TELKOPT_NOPROXY, "127.0.0.2");
        return x;
    };

    auto a = proxied("http://one.invalid/");
    m.run(*a);
    auto b = proxied("http://two.invalid:8080/");
    m.run(*b);
    EXPECT_EQ(srv.accepts(proxy), 1);
    EXPECT_EQ(srv.requests(proxy), 2);
    EXPECT_EQ(b->body, "listener=0 conn=0 request=2\n");
    EXPECT_NE(b->log.find("Re-using existing http: connection with proxy 127.0.0.1"), std::string::npos)
        << b->log;
    EXPECT_EQ(a->info(TELKINFO_USED_PROXY), 1);
    EXPECT_EQ(b->info(TELKINFO_USED_PROXY), 1);
    // The connection kept is named after the host it goes to: the proxy.
    EXPECT_NE(a->log.find("Connection #0 to host 127.0.0.1 left intact"), std::string::npos) << a->log;

    // The same setting for a host on the no-proxy list: direct, and not over the proxy's connection.
    auto c = proxied(url("127.0.0.2", srv.port(origin)));
    m.run(*c);
    EXPECT_EQ(c->info(TELKINFO_USED_PROXY), 0);
    EXPECT_EQ(c->info(TELKINFO_NUM_CONNECTS), 1);
    EXPECT_EQ(c->body, "listener=1 conn=0 request=1\n");
    EXPECT_EQ(srv.requests(proxy), 2);
}

size_t refuse_body(char*, size_t, size_t, void*)
{
    return 0;
}

// A transfer that ends half-way through its answer leaves a connection in an unknown state: it is
// closed, and the next transfer connects anew.
TEST(Reuse, ATransferEndingMidAnswerDoesNotLeaveItsConnection)
{
    struct Case {
        char const* name;
        std::function<void(Xfer&)> setup;
        TELKcode result;
    };
    Case const cases[] = {
        {"transfer timeout", [](Xfer& x) { telk_easy_setopt(x.h, TELKOPT_TIMEOUT_MS, 200L); },
         TELKE_OPERATION_TIMEDOUT},
        {"write callback refusing the body",
         [](Xfer& x) { telk_easy_setopt(x.h, TELKOPT_WRITEFUNCTION, refuse_body); }, TELKE_WRITE_ERROR},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CountingServer srv;
        int l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        Multi m;
        Xfer a(url("127.0.0.1", srv.port(l), "/stall"));
        c.setup(a);
        auto r = m.results({&a});
        EXPECT_EQ(r[a.h], c.result) << a.err;
        // The client closed it; the server did not.
        EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l) == 1; }));
        Xfer b(url("127.0.0.1", srv.port(l)));
        m.run(b);
        EXPECT_EQ(b.info(TELKINFO_NUM_CONNECTS), 1);
        EXPECT_EQ(b.body, "listener=0 conn=1 request=1\n");
        EXPECT_EQ(srv.accepts(l), 2);
    }
}

// ---- Happy eyeballs on loopback: pool.test resolves to ::1 and 127.0.0.1, in that order

using Kind = CountingServer::Kind;

// One transfer to pool.test, which resolves to the addresses of the listeners, in their order.
struct Race {
    CountingServer srv;
    int port = 0;
    std::unique_ptr<Xfer> x;

    bool prepare(std::vector<CountingServer::Spot> const& spots)
    {
        port = srv.listen_on_all(spots);
        if (!port)
            return false;
        x = std::make_unique<Xfer>(url("pool.test", port));
        std::string entry = "pool.test:" + std::to_string(port) + ":";
        for (size_t i = 0; i < spots.size(); ++i)
            entry += (i ? "," : "") + std::string(spots[i].addr);
        x->set_list(TELKOPT_RESOLVE, entry);
        return true;
    }
    // Listener 0 is ::1, listener 1 is 127.0.0.1.
    bool prepare(Kind v6, Kind v4) { return prepare({{"::1", v6}, {"127.0.0.1", v4}}); }
    TELKcode run(Driver driver = Driver::PERFORM)
    {
        Multi m(driver);
        auto r = m.results({x.get()});
        return r.count(x->h) ? r[x->h] : TELKE_RECV_ERROR;
    }
};

TEST(HappyEyeballs, TheFamilyThatAnswersWinsAndIpv6FirstWhenBothDo)
{
    if (!CountingServer::has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) here";
    struct Case {
        char const* name;
        Kind v6, v4;
        char const* winner;
        long delay_ms; // TELKOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 0 for the default
    };
    Case const cases[] = {
        {"both answer", Kind::ACCEPT, Kind::ACCEPT, "::1", 0},
        {"only IPv6 answers", Kind::ACCEPT, Kind::REFUSE, "::1", 0},
        {"only IPv4 answers", Kind::REFUSE, Kind::ACCEPT, "127.0.0.1", 0},
        // IPv4 starts once IPv6 has failed, long before its delay (the transfer would time out first).
        {"only IPv4 answers, long delay", Kind::REFUSE, Kind::ACCEPT, "127.0.0.1", 60000},
        {"IPv6 drops the connect", Kind::STALL, Kind::ACCEPT, "127.0.0.1", 0},
    };
    for (Case const& c : cases) {
        for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
            SCOPED_TRACE(std::string(c.name) +
                         (driver == Driver::EVENTS ? ", event interface" : ", perform"));
            Race r;
            ASSERT_TRUE(r.prepare(c.v6, c.v4)) << "no common port for ::1 and 127.0.0.1";
            if (c.delay_ms)
                telk_easy_setopt(r.x->h, TELKOPT_HAPPY_EYEBALLS_TIMEOUT_MS, c.delay_ms);
            ASSERT_EQ(r.run(driver), TELKE_OK) << r.x->err << "\n" << r.x->log;
            bool v6 = std::string(c.winner) == "::1";
            EXPECT_EQ(r.x->primary_ip(), c.winner);
            EXPECT_EQ(r.srv.accepts(0), v6 ? 1 : 0);
            EXPECT_EQ(r.srv.accepts(1), v6 ? 0 : 1);
            EXPECT_EQ(r.x->body, std::string("listener=") + (v6 ? "0" : "1") + " conn=0 request=1\n");
            EXPECT_EQ(r.x->info(TELKINFO_NUM_CONNECTS), 1);
        }
    }
}

// "Failed to connect to HOST port PORT after N ms: Could not connect to server".
void expect_connect_failure(std::string const& err, std::string const& host, int port)
{
    std::string head = "Failed to connect to " + host + " port " + std::to_string(port) + " after ";
    std::string tail = " ms: Could not connect to server";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    ASSERT_GT(err.size(), head.size() + tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    std::string ms = err.substr(head.size(), err.size() - head.size() - tail.size());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << err;
}

TEST(HappyEyeballs, AllAttemptsFailingReportsTheHostPortAndCode)
{
    if (!CountingServer::has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) here";
    Race r;
    ASSERT_TRUE(r.prepare(Kind::REFUSE, Kind::REFUSE));
    EXPECT_EQ(r.run(), TELKE_COULDNT_CONNECT);
    expect_connect_failure(r.x->err, "pool.test", r.port);
    EXPECT_EQ(r.x->info(TELKINFO_OS_ERRNO), ECONNREFUSED);
}

// Through a connect-to rule the message names where the connection went.
TEST(HappyEyeballs, AllAttemptsFailingNamesTheConnectToHostAndPort)
{
    CountingServer srv;
    int refused = srv.listen_on_all({{"127.0.0.2", Kind::REFUSE}});
    ASSERT_NE(refused, 0);
    Xfer x(url("pool.test", 80));
    x.set_list(TELKOPT_CONNECT_TO, "pool.test:80:127.0.0.2:" + std::to_string(refused));
    Multi m;
    auto r = m.results({&x});
    EXPECT_EQ(r[x.h], TELKE_COULDNT_CONNECT);
    expect_connect_failure(x.err, "127.0.0.2", refused);
}

TEST(HappyEyeballs, BothFamiliesSilentEndsWithTheConnectTimeout)
{
    if (!CountingServer::has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) here";
    Race r;
    ASSERT_TRUE(r.prepare(Kind::STALL, Kind::STALL));
    telk_easy_setopt(r.x->h, TELKOPT_CONNECTTIMEOUT_MS, 400L);
    EXPECT_EQ(r.run(), TELKE_OPERATION_TIMEDOUT) << r.x->err;
    EXPECT_EQ(std::string(r.x->err).rfind("Connection time", 0), 0u) << r.x->err;
    EXPECT_EQ(r.x->info(TELKINFO_NUM_CONNECTS), 0);
}

TEST(HappyEyeballs, ASilentAddressGivesTheNextOfItsFamilyHalfTheTime)
{
    Race r;
    ASSERT_TRUE(r.prepare({{"127.0.0.1", Kind::STALL}, {"127.0.0.2", Kind::ACCEPT}}));
    telk_easy_setopt(r.x->h, TELKOPT_CONNECTTIMEOUT_MS, 1000L);
    EXPECT_EQ(r.run(), TELKE_OK) << r.x->err;
    EXPECT_EQ(r.x->primary_ip(), "127.0.0.2");
    EXPECT_EQ(r.srv.accepts(1), 1);
    EXPECT_NE(r.x->log.find("ipv4 connect timeout after 500ms, move on!"), std::string::npos) << r.x->log;
}

// Inside a private network namespace whose firewall drops SYNs to [::1]:PORT (netns_run.sh sets it up
// and names the port), a server listening there is never reached: the IPv6 attempt hangs and IPv4
// takes over after the happy-eyeballs delay.
TEST(Netns, IPv6SynsDroppedFallsOverToIPv4)
{
    if (char const* why = std::getenv("TELK_TEST_NETNS_SKIP"))
        GTEST_SKIP() << why;
    char const* port_env = std::getenv("TELK_TEST_NETNS_PORT");
    if (!port_env)
        GTEST_SKIP() << "runs only inside the namespace netns_run.sh makes";
    int port = std::atoi(port_env);
    if (!CountingServer::has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) in the namespace";
    CountingServer srv;
    ASSERT_EQ(srv.listen_on("::1", port), 0);
    ASSERT_EQ(srv.listen_on("127.0.0.1", port), 1);
    Xfer x(url("pool.test", port));
    x.set_list(TELKOPT_RESOLVE, "pool.test:" + std::to_string(port) + ":::1,127.0.0.1");
    Multi m;
    m.run(x);
    EXPECT_EQ(x.primary_ip(), "127.0.0.1");
    EXPECT_EQ(srv.accepts(0), 0);
    EXPECT_EQ(srv.accepts(1), 1);
    EXPECT_EQ(x.body, "listener=1 conn=0 request=1\n");
}

// ---- Shutting the multi handle down leaves nothing open

size_t open_fds()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(Shutdown, MultiCleanupClosesEveryPooledConnection)
{
    for (Driver driver : {Driver::PERFORM, Driver::EVENTS}) {
        SCOPED_TRACE(driver == Driver::EVENTS ? "event interface" : "perform");
        CountingServer srv;
        int l[3] = {srv.listen_on("127.0.0.1"), srv.listen_on("127.0.0.2"), srv.listen_on("127.0.0.3")};
        for (int i : l)
            ASSERT_GE(i, 0);
        size_t before = open_fds();
        {
            Multi m(driver);
            {
                Xfer a(url("127.0.0.1", srv.port(l[0]))), b(url("127.0.0.2", srv.port(l[1]))),
                    c(url("127.0.0.3", srv.port(l[2])));
                m.run({&a, &b, &c});
                Xfer d(url("127.0.0.2", srv.port(l[1])));
                m.run(d);
                EXPECT_EQ(d.info(TELKINFO_NUM_CONNECTS), 0);
            }
            // The easy handles are gone; their three connections stay in the multi handle's pool.
            EXPECT_GE(open_fds(), before + 3);
            EXPECT_EQ(srv.total_closes(), 0);
            m.cleanup();
        }
        EXPECT_TRUE(CountingServer::wait_for([&] { return srv.total_closes() == 3; }));
        EXPECT_EQ(srv.total_accepts(), 3);
        EXPECT_EQ(open_fds(), before);
    }
}

// The application gives up on a transfer half-way: it cleans up the multi handle (or the easy handle)
// while the transfer still waits for its answer.
TEST(Shutdown, CleaningUpDuringATransferClosesItsConnection)
{
    for (bool multi_first : {true, false}) {
        SCOPED_TRACE(multi_first ? "multi handle first" : "easy handle first");
        CountingServer srv;
        int l = srv.listen_on("127.0.0.1");
        ASSERT_GE(l, 0);
        size_t before = open_fds();
        {
            Multi m;
            auto x = std::make_unique<Xfer>(url("127.0.0.1", srv.port(l), "/hold"));
            ASSERT_EQ(telk_multi_add_handle(m.get(), x->h), TELKM_OK);
            ASSERT_TRUE(perform_until(m.get(), [&] { return srv.requests(l) == 1; }));
            if (multi_first)
                m.cleanup();
            x.reset();
        }
        EXPECT_TRUE(CountingServer::wait_for([&] { return srv.closes(l) == 1; }));
        EXPECT_EQ(open_fds(), before);
    }
}

} // namespace

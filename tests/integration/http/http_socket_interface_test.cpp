// Transfers against nginx driven through the socket interface.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

// The sockets and the timer the socket interface asks the application to watch.
struct EventLoop {
    // One entry per socket, kept by on_socket and waited on by run; the events field holds what
    // the library last asked for.
    std::vector<pollfd> fds;
    // The last value passed to on_timer, negative when no timer is set. Only on_timer changes it
    // after construction, so it bounds each later poll until the library calls again.
    long timeout_ms = -1;
    int stalls = 0; // rounds with transfers running but nothing to wait for

    // Called back through a plain function pointer, hence static: userp is the EventLoop that run
    // registered with TELKMOPT_SOCKETDATA. Returning 0 reports success on every path.
    static int on_socket(TELK*, telk_socket_t s, int what, void* userp, void*)
    {
        auto* l = static_cast<EventLoop*>(userp);
        auto it = std::find_if(l->fds.begin(), l->fds.end(), [&](pollfd const& p) { return p.fd == s; });
        if (what == TELK_POLL_REMOVE) {
            // A removal for a socket that was never listed is accepted and changes nothing.
            if (it != l->fds.end())
                l->fds.erase(it);
            return 0;
        }
        // A socket is listed once; a later call for it only replaces the events. The iterator is
        // taken again after push_back because growing the vector can invalidate the old one.
        if (it == l->fds.end()) {
            l->fds.push_back(pollfd{s, 0, 0});
            it = l->fds.end() - 1;
        }
        // The new mask replaces the old one rather than adding to it: IN followed by OUT leaves
        // POLLOUT alone. If neither bit is set, events is 0 and poll reports only errors and
        // hangups.
        it->events = short(((what & TELK_POLL_IN) ? POLLIN : 0) | ((what & TELK_POLL_OUT) ? POLLOUT : 0));
        return 0;
    }
    static int on_timer(TELKM*, long timeout_ms, void* userp)
    {
        static_cast<EventLoop*>(userp)->timeout_ms = timeout_ms;
        return 0;
    }
    // Drives m with telk_multi_socket_action until no transfer runs; the first failing multi call
    // ends it and is returned.
    TELKMcode run(TELKM* m)
    {
        // The callbacks are installed before the first action so that no socket or timer request
        // is missed. They keep pointing at this object after run returns, so it has to outlive the
        // use of m.
        if (telk_multi_setopt(m, TELKMOPT_SOCKETFUNCTION, on_socket) != TELKM_OK ||
            telk_multi_setopt(m, TELKMOPT_SOCKETDATA, this) != TELKM_OK ||
            telk_multi_setopt(m, TELKMOPT_TIMERFUNCTION, on_timer) != TELKM_OK ||
            telk_multi_setopt(m, TELKMOPT_TIMERDATA, this) != TELKM_OK)
            return TELKM_BAD_HANDLE;
        int running = 0;
        // No socket is known yet, so a timeout action starts the handles that were added and fills
        // in running; without it running stays 0 and the loop is never entered.
        TELKMcode mc = telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running);
        // Reaching the round limit returns TELKM_OK even with transfers still running, so a caller
        // must also check that each transfer delivered a result.
        for (int round = 0; mc == TELKM_OK && running && round < 1000000; ++round) {
            // Nothing would ever wake such a transfer; the poll below gives up after a second, and
            // after a few of those so does the loop.
            if (fds.empty() && timeout_ms < 0 && ++stalls > 2)
                return TELKM_INTERNAL_ERROR;
            // With fds empty this is a plain sleep. A timeout of 0 returns at once, and a negative
            // one is capped at 1000 ms so that a missing wakeup cannot block the test for good.
            int ready = poll(fds.data(), nfds_t(fds.size()), timeout_ms < 0 ? 1000 : int(timeout_ms));
            // Both an elapsed wait (0) and a failed or interrupted poll (negative) count as a
            // timer expiry; revents is not looked at in either case.
            if (ready <= 0) {
                mc = telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            // The action calls below can enter on_socket, which adds to and erases from fds.
            // Iterating over a copy keeps the loop valid and preserves the revents of this poll.
            std::vector<pollfd> copy = fds;
            for (pollfd const& p : copy) {
                // POLLERR and POLLHUP arrive without being requested, so they are passed on as an
                // error event; otherwise such a socket would make poll return at once, round after
                // round.
                int ev = ((p.revents & POLLIN) ? TELK_CSELECT_IN : 0) |
                         ((p.revents & POLLOUT) ? TELK_CSELECT_OUT : 0) |
                         ((p.revents & (POLLERR | POLLHUP)) ? TELK_CSELECT_ERR : 0);
                // Sockets without an event are skipped. After a failing call the remaining ones
                // are skipped too, so mc keeps the first error for the return.
                if (ev && mc == TELKM_OK)
                    mc = telk_multi_socket_action(m, p.fd, ev, &running);
            }
        }
        return mc;
    }
};

// Transfers of many kinds at once, driven through the socket interface: each ends with its expected
// result, and no running transfer is ever left without a socket or a timer to wake it.
TEST_F(HttpNginxListeners, SocketInterfaceDrivesMixedTransfers)
{
    // setup runs before the handle is added, rc is the result the transfer must end with, and
    // check runs on the finished handle and its collected body.
    struct Job {
        char const* name;
        std::function<void(TELK*)> setup;
        TELKcode rc;
        std::function<void(TELK*, std::string const&)> check;
    };
    std::string hello = read_file(docroot("hello.txt"));
    std::string sock = unix_path();
    std::string p = std::to_string(port_);
    // Both sources are declared outside the setup lambdas because the handles hold their addresses
    // until the transfers end.
    Source big;
    big.data = varied_bytes(3 * 1048576);
    Source chunked;
    chunked.data = varied_bytes(200000);
    std::string put_big = "/put/events-big-" + std::to_string(getpid()) + ".bin";
    std::string put_chunked = "/put/events-chunked-" + std::to_string(getpid()) + ".bin";
    telk_slist* resolve = telk_slist_append(nullptr, ("gone.test:" + p + ":127.0.0.3").c_str());
    auto code_is = [](TELK* h, long want) { EXPECT_EQ(info_value(h, TELKINFO_RESPONSE_CODE, -1L), want); };
    std::vector<Job> jobs = {
        {"get", [&](TELK* h) { telk_easy_setopt(h, TELKOPT_URL, url("/hello.txt").c_str()); }, TELKE_OK,
         [&](TELK*, std::string const& b) { EXPECT_EQ(b, hello); }},
        {"redirect",
         [&](TELK* h) {
             // The body must equal hello.txt exactly, so nothing from the intermediate redirect
             // answers may reach the write callback.
             telk_easy_setopt(h, TELKOPT_URL, url("/hop2").c_str());
             telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L);
         },
         TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_EQ(b, hello); }},
        {"unix socket",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/big.bin").c_str());
             // The URL still supplies the request, while the connection goes to the socket path
             // instead of the host and port.
             telk_easy_setopt(h, TELKOPT_UNIX_SOCKET_PATH, sock.c_str());
         },
         TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_TRUE(b == read_file(docroot("big.bin"))); }},
        {"put waiting for 100",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url(put_big.c_str()).c_str());
             telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(h, TELKOPT_READFUNCTION, feed);
             telk_easy_setopt(h, TELKOPT_READDATA, &big);
             telk_easy_setopt(h, TELKOPT_INFILESIZE_LARGE, telk_off_t(big.data.size()));
         },
         TELKE_OK,
         [&](TELK* h, std::string const&) {
             code_is(h, 201);
             EXPECT_TRUE(read_file(dir_ + "/docroot" + put_big) == big.data);
         }},
        {"chunked put",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url(put_chunked.c_str()).c_str());
             telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(h, TELKOPT_READFUNCTION, dribble);
             // No INFILESIZE_LARGE is set, so the size is unknown. dribble gives at most 1000
             // bytes a call, which makes at least 200 reads for the 200000 bytes.
             telk_easy_setopt(h, TELKOPT_READDATA, &chunked);
         },
         TELKE_OK,
         [&](TELK* h, std::string const&) {
             code_is(h, 201);
             EXPECT_TRUE(read_file(dir_ + "/docroot" + put_chunked) == chunked.data);
         }},
        {"304",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/static/hundred.txt").c_str());
             telk_easy_setopt(h, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE));
             // The condition time lies 60 seconds past the base value. A server answers 304
             // without a body when the file has not changed since the time sent.
             telk_easy_setopt(h, TELKOPT_TIMEVALUE, 1592222400L + 60);
         },
         TELKE_OK,
         [&](TELK* h, std::string const& b) {
             code_is(h, 304);
             EXPECT_TRUE(b.empty());
         }},
        {"refused address",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, ("http://gone.test:" + p + "/").c_str());
             telk_easy_setopt(h, TELKOPT_RESOLVE, resolve);
         },
         TELKE_COULDNT_CONNECT, [&](TELK*, std::string const& b) { EXPECT_TRUE(b.empty()); }},
        {"fail on error",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/missing.txt").c_str());
             // Turns the 404 into a transfer error; the response code must still be readable from
             // the handle afterwards.
             telk_easy_setopt(h, TELKOPT_FAILONERROR, 1L);
         },
         TELKE_HTTP_RETURNED_ERROR, [&](TELK* h, std::string const&) { code_is(h, 404); }},
    };
    for (int i = 0; i < 6; ++i)
        jobs.push_back(
            {"keep-alive limit",
             [&](TELK* h) { telk_easy_setopt(h, TELKOPT_URL, url_on("127.0.0.2", "/hello.txt").c_str()); },
             TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_EQ(b, hello); }});
    if (has_ipv6())
        jobs.push_back(
            {"ipv6",
             [&](TELK* h) { telk_easy_setopt(h, TELKOPT_URL, url_on("[::1]", "/words.txt").c_str()); },
             TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_EQ(b, read_file(docroot("words.txt"))); }});

    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    // Both vectors get their final size here, since each handle is given the address of its own
    // string in bodies and growing the vector would move the strings.
    std::vector<TELK*> easy(jobs.size());
    std::vector<std::string> bodies(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        easy[i] = telk_easy_init();
        ASSERT_NE(easy[i], nullptr);
        telk_easy_setopt(easy[i], TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, &bodies[i]);
        // The job index travels with the handle, so a completion message can be matched to its job
        // in whatever order the transfers end.
        telk_easy_setopt(easy[i], TELKOPT_PRIVATE, reinterpret_cast<void*>(i));
        jobs[i].setup(easy[i]);
        ASSERT_EQ(telk_multi_add_handle(m, easy[i]), TELKM_OK);
    }
    EventLoop loop;
    EXPECT_EQ(loop.run(m), TELKM_OK);
    // Stricter than run itself, which tolerates two stalled rounds before it gives up: here a
    // single one fails the test.
    EXPECT_EQ(loop.stalls, 0);
    size_t finished = 0;
    int left = 0;
    while (TELKMsg* msg = telk_multi_info_read(m, &left)) {
        ASSERT_EQ(msg->msg, TELKMSG_DONE);
        void* priv = nullptr;
        telk_easy_getinfo(msg->easy_handle, TELKINFO_PRIVATE, &priv);
        size_t i = reinterpret_cast<size_t>(priv);
        SCOPED_TRACE(jobs[i].name);
        EXPECT_EQ(msg->result, jobs[i].rc);
        jobs[i].check(easy[i], bodies[i]);
        ++finished;
    }
    // Catches a transfer that produced no completion message, for instance when run stopped at its
    // round limit.
    EXPECT_EQ(finished, jobs.size());
    // Handles leave the multi handle before either is destroyed, and the resolve list is freed
    // last because one of them was given it. loop is still in scope should the library call back
    // meanwhile.
    for (TELK* h : easy) {
        telk_multi_remove_handle(m, h);
        telk_easy_cleanup(h);
    }
    telk_multi_cleanup(m);
    telk_slist_free_all(resolve);
}

// Transfers through the socket interface with each allocation failing in turn: whatever fails, no
// transfer is left waiting with nothing to wake it, and nothing leaks.
TEST_F(HttpNginxListeners, SocketInterfaceNeverStrandsATransferOnAllocationFailure)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string put = "/put/events-sweep-" + std::to_string(getpid()) + ".bin";
    std::string data = varied_bytes(20000);
    std::string sock = unix_path();
    // An empty path gives just scheme, host and port, so nginx itself acts as the proxy.
    std::string proxy = url("");
    std::string p = std::to_string(port_);
    // Two addresses for one name: the first refuses, so the transfer succeeds only by moving on to
    // 127.0.0.1.
    telk_slist* resolve = telk_slist_append(nullptr, ("gone.test:" + p + ":127.0.0.3,127.0.0.1").c_str());
    struct Case {
        char const* name;
        std::function<bool(TELK*, Source*)> setup;
        bool get_hello;
    };
    // Taking the value as auto keeps its own type, be it long, data pointer or function pointer.
    // The bool result lets a setup stop at the first option that fails.
    auto set = [](TELK* h, TELKoption o, auto v) { return telk_easy_setopt(h, o, v) == TELKE_OK; };
    std::vector<Case> cases = {
        {"redirect",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, url("/redir").c_str()) && set(h, TELKOPT_FOLLOWLOCATION, 1L);
         },
         true},
        {"chunked put waiting for 100",
         [&](TELK* h, Source* src) {
             return set(h, TELKOPT_URL, url(put.c_str()).c_str()) && set(h, TELKOPT_UPLOAD, 1L) &&
                    set(h, TELKOPT_READFUNCTION, dribble) && set(h, TELKOPT_READDATA, src);
         },
         false},
        {"unix socket",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, url("/hello.txt").c_str()) &&
                    set(h, TELKOPT_UNIX_SOCKET_PATH, sock.c_str());
         },
         true},
        {"through a proxy",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, url_on("127.0.0.2", "/hello.txt").c_str()) &&
                    set(h, TELKOPT_PROXY, proxy.c_str());
         },
         true},
        {"past a refusing address",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, ("http://gone.test:" + p + "/hello.txt").c_str()) &&
                    set(h, TELKOPT_RESOLVE, resolve);
         },
         true},
    };
    if (has_ipv6())
        cases.push_back(
            {"ipv6",
             [&](TELK* h, Source*) { return set(h, TELKOPT_URL, url_on("[::1]", "/hello.txt").c_str()); },
             true});
    // Clearing the pointer is required as well, since TearDown cleans up h_ whenever it is not
    // null.
    telk_easy_cleanup(h_);
    h_ = nullptr;
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        // Each run creates and releases its own handles, source and loop, so no state carries
        // over. The result says whether the whole transfer succeeded; a failed run is not a test
        // failure by itself.
        uint64_t made = telk_test::sweep_allocation_failures([&] {
            TELKM* m = telk_multi_init();
            if (!m)
                return false;
            TELK* h = telk_easy_init();
            std::string body;
            Source src;
            src.data = data;
            // The chain stops at the first failure, so a null h is never configured and an
            // incomplete setup is never driven.
            bool ok = h && set(h, TELKOPT_WRITEFUNCTION, collect) && set(h, TELKOPT_WRITEDATA, &body) &&
                      k.setup(h, &src) && telk_multi_add_handle(m, h) == TELKM_OK;
            EventLoop loop;
            ok = ok && loop.run(m) == TELKM_OK;
            // Checked for failed runs too: an allocation failure may end the transfer with an
            // error but may not leave it waiting.
            EXPECT_EQ(loop.stalls, 0);
            int left = 0;
            TELKMsg* msg = ok ? telk_multi_info_read(m, &left) : nullptr;
            ok = msg && msg->result == TELKE_OK;
            // The body is compared only after success, because a run that failed midway may have
            // collected part of it.
            if (ok && k.get_hello) {
                EXPECT_EQ(body, hello);
            }
            if (h) {
                telk_multi_remove_handle(m, h);
                telk_easy_cleanup(h);
            }
            telk_multi_cleanup(m);
            return ok;
        });
        EXPECT_GT(made, 0u);
    }
    // Read after the sweep: the PUT case must have left the complete 20000 bytes on disk, whatever
    // its failed attempts did before.
    EXPECT_TRUE(read_file(dir_ + "/docroot" + put) == data);
    telk_slist_free_all(resolve);
}

} // namespace

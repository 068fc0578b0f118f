// Allocation-failure sweeps over live transfers against a loopback server: every allocation of the
// run fails once in turn, and each run must end cleanly (an error code, never a crash) and leak
// nothing; the run without a failure must succeed. Covered: pausing and resuming a transfer,
// telk_easy_send and telk_easy_recv, a share handle used by several transfers at once, a duplicated
// handle's transfer, cleaning up in the middle of a transfer and the time-out path.
#include "support/alloc_hooks.h"
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace {

std::string const kBody(3000, 'b');

// Answers every request on a connection with kBody, in two writes, until the peer closes.
void serve(telk_test::LoopbackServer& s, int fd, int)
{
    std::string head;
    while (s.read_head(fd, &head)) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
        if (!s.send_all(fd, reply + kBody.substr(0, 1000)) || !s.send_all(fd, kBody.substr(1000)))
            return;
    }
}

// The same, closing each connection after its answer: the server serves one connection at a time,
// so transfers that run at once must not hold theirs open.
void serve_once(telk_test::LoopbackServer& s, int fd, int)
{
    if (s.read_head(fd))
        s.send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(kBody.size()) + "\r\n\r\n" + kBody);
}

// Runs the transfers of multi to their end, tolerating multi calls that fail for memory; the results
// of the transfers that finished.
std::vector<TELKcode> run_multi(TELKM* multi)
{
    std::vector<TELKcode> results;
    int running = 1;
    for (int rounds = 0; running && rounds < 100000; ++rounds) {
        if (telk_multi_perform(multi, &running) != TELKM_OK)
            break;
        if (running && telk_multi_poll(multi, nullptr, 0, 1000, nullptr) != TELKM_OK)
            break;
        int left = 0;
        while (TELKMsg* msg = telk_multi_info_read(multi, &left))
            results.push_back(msg->result);
    }
    return results;
}

struct Transfer {
    TELK* h = telk_easy_init();
    std::string body;
    char errbuf[TELK_ERROR_SIZE] = "";
    Transfer(std::string const& url)
    {
        if (!h)
            return;
        // Setting the URL copies it, which can fail like any allocation.
        ok = telk_easy_setopt(h, TELKOPT_URL, url.c_str()) == TELKE_OK;
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf);
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 10000L);
    }
    bool ok = false;
    ~Transfer() { telk_easy_cleanup(h); }
};

class AllocSweep : public ::testing::Test {
protected:
    telk_test::LoopbackServer server{serve};
};

// The write callback pauses at its first call; the progress callback resumes.
struct PauseState {
    TELK* h = nullptr;
    std::string body;
    bool paused = false;
    int pauses = 0;
};

size_t pausing_write(char* data, size_t size, size_t n, void* user)
{
    auto* p = static_cast<PauseState*>(user);
    if (!p->pauses) {
        ++p->pauses;
        p->paused = true;
        return TELK_WRITEFUNC_PAUSE;
    }
    p->body.append(data, size * n);
    return size * n;
}

int resume_paused(void* user, telk_off_t, telk_off_t, telk_off_t, telk_off_t)
{
    auto* p = static_cast<PauseState*>(user);
    if (p->paused) {
        p->paused = false;
        telk_easy_pause(p->h, TELKPAUSE_CONT);
    }
    return 0;
}

TEST_F(AllocSweep, PauseAndResumeDuringATransfer)
{
    std::string const url = server.url("/pause");
    uint64_t const allocations = telk_test::sweep_allocation_failures([&] {
        PauseState p;
        Transfer t(url);
        if (!t.ok)
            return false;
        p.h = t.h;
        telk_easy_setopt(t.h, TELKOPT_WRITEFUNCTION, pausing_write);
        telk_easy_setopt(t.h, TELKOPT_WRITEDATA, &p);
        telk_easy_setopt(t.h, TELKOPT_NOPROGRESS, 0L);
        telk_easy_setopt(t.h, TELKOPT_XFERINFOFUNCTION, resume_paused);
        telk_easy_setopt(t.h, TELKOPT_XFERINFODATA, &p);
        TELKcode rc = telk_easy_perform(t.h);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY) << t.errbuf;
            return false;
        }
        EXPECT_EQ(p.body, kBody);
        return true;
    });
    EXPECT_GT(allocations, 20u) << "the transfer made no allocations to fail";
}

TEST_F(AllocSweep, SendAndRecvOnAConnectOnlyTransfer)
{
    std::string const url = server.url("/raw");
    uint64_t const allocations = telk_test::sweep_allocation_failures([&] {
        Transfer t(url);
        if (!t.ok)
            return false;
        telk_easy_setopt(t.h, TELKOPT_CONNECT_ONLY, 1L);
        if (telk_easy_perform(t.h) != TELKE_OK)
            return false;
        std::string const request = "GET /raw HTTP/1.1\r\nHost: x\r\n\r\n";
        size_t at = 0;
        for (int tries = 0; at < request.size() && tries < 1000; ++tries) {
            size_t n = 0;
            TELKcode rc = telk_easy_send(t.h, request.data() + at, request.size() - at, &n);
            if (rc != TELKE_OK && rc != TELKE_AGAIN)
                return false;
            at += n;
        }
        std::string got;
        char buf[4096];
        for (int tries = 0; got.size() < kBody.size() + 20 && tries < 100000; ++tries) {
            size_t n = 0;
            TELKcode rc = telk_easy_recv(t.h, buf, sizeof buf, &n);
            if (rc == TELKE_AGAIN) {
                usleep(100);
                continue;
            }
            if (rc != TELKE_OK || n == 0)
                break;
            got.append(buf, n);
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(got.substr(got.size() - kBody.size()), kBody);
        return true;
    });
    EXPECT_GT(allocations, 20u) << "the transfer made no allocations to fail";
}

TEST(AllocSweepShare, ShareHandleUsedByTransfersAtOnce)
{
    // One server each: a server serves one connection at a time.
    telk_test::LoopbackServer servers[3] = {telk_test::LoopbackServer(serve_once),
                                            telk_test::LoopbackServer(serve_once),
                                            telk_test::LoopbackServer(serve_once)};
    uint64_t const allocations = telk_test::sweep_allocation_failures([&] {
        TELKSH* share = telk_share_init();
        TELKM* multi = telk_multi_init();
        bool ok = share && multi &&
                  telk_share_setopt(share, TELKSHOPT_SHARE, TELK_LOCK_DATA_DNS) == TELKSHE_OK &&
                  telk_share_setopt(share, TELKSHOPT_SHARE, TELK_LOCK_DATA_CONNECT) == TELKSHE_OK;
        std::vector<Transfer*> ts;
        for (int i = 0; ok && i < 3; ++i) {
            ts.push_back(new Transfer(servers[i].url("/shared")));
            ok = ts.back()->ok && telk_easy_setopt(ts.back()->h, TELKOPT_SHARE, share) == TELKE_OK &&
                 telk_multi_add_handle(multi, ts.back()->h) == TELKM_OK;
        }
        std::vector<TELKcode> results;
        if (ok)
            results = run_multi(multi);
        ok = ok && results.size() == 3;
        for (TELKcode rc : results)
            ok = ok && rc == TELKE_OK;
        for (Transfer* t : ts) {
            if (ok) {
                EXPECT_EQ(t->body, kBody);
            }
            if (t->h)
                telk_multi_remove_handle(multi, t->h);
            delete t;
        }
        telk_multi_cleanup(multi);
        telk_share_cleanup(share);
        return ok;
    });
    EXPECT_GT(allocations, 20u) << "the transfer made no allocations to fail";
}

TEST_F(AllocSweep, DuplicatedHandleTransfers)
{
    std::string const url = server.url("/dup");
    Transfer original(url);
    ASSERT_NE(original.h, nullptr);
    telk_slist* headers = telk_slist_append(nullptr, "X-Dup: yes");
    telk_easy_setopt(original.h, TELKOPT_HTTPHEADER, headers);
    telk_easy_setopt(original.h, TELKOPT_USERPWD, "u:p");
    telk_easy_setopt(original.h, TELKOPT_USERAGENT, "dup-agent");
    uint64_t const allocations = telk_test::sweep_allocation_failures([&] {
        TELK* copy = telk_easy_duphandle(original.h);
        if (!copy)
            return false;
        std::string body;
        telk_easy_setopt(copy, TELKOPT_WRITEDATA, &body);
        TELKcode rc = telk_easy_perform(copy);
        telk_easy_cleanup(copy);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            return false;
        }
        EXPECT_EQ(body, kBody);
        return true;
    });
    EXPECT_GT(allocations, 20u) << "the transfer made no allocations to fail";
    telk_slist_free_all(headers);
}

// The server sends a part of the body and waits; the multi loop stops once that part came and cleans
// up the transfer while it still runs.
TEST(AllocSweepCleanup, CleanupInTheMiddleOfATransfer)
{
    telk_test::LoopbackServer server([](telk_test::LoopbackServer& s, int fd, int) {
        if (s.read_head(fd) &&
            s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" +
                               kBody.substr(0, 1000)))
            s.hold(fd);
    });
    std::string const url = server.url("/cut");
    uint64_t const allocations = telk_test::sweep_allocation_failures([&] {
        TELKM* multi = telk_multi_init();
        Transfer t(url);
        bool reached = false;
        if (multi && t.ok && telk_multi_add_handle(multi, t.h) == TELKM_OK) {
            int running = 1;
            for (int rounds = 0; running && rounds < 100000 && t.body.empty(); ++rounds) {
                if (telk_multi_perform(multi, &running) != TELKM_OK)
                    break;
                if (running && t.body.empty() &&
                    telk_multi_poll(multi, nullptr, 0, 1000, nullptr) != TELKM_OK)
                    break;
            }
            int left = 0;
            TELKMsg* msg = telk_multi_info_read(multi, &left);
            reached = !t.body.empty() && t.body.size() < kBody.size() && !msg;
        }
        // The easy handle goes first while still in the multi handle, the multi handle after it.
        telk_easy_cleanup(t.h);
        t.h = nullptr;
        telk_multi_cleanup(multi);
        return reached;
    });
    EXPECT_GT(allocations, 20u) << "the transfer made no allocations to fail";
}

TEST(AllocSweepTimeout, TheTimeoutPath)
{
    telk_test::LoopbackServer silent([](telk_test::LoopbackServer& s, int fd, int) {
        if (s.read_head(fd))
            s.hold(fd);
    });
    std::string const url = silent.url("/silent");
    uint64_t const allocations = telk_test::sweep_allocation_failures([&] {
        Transfer t(url);
        if (!t.ok)
            return false;
        telk_easy_setopt(t.h, TELKOPT_TIMEOUT_MS, 20L);
        TELKcode rc = telk_easy_perform(t.h);
        if (rc == TELKE_OPERATION_TIMEDOUT)
            return true;
        EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY) << t.errbuf;
        return false;
    });
    EXPECT_GT(allocations, 20u) << "the transfer made no allocations to fail";
}

} // namespace

#include "resolve/addrinfo.h"
#include "resolve/asyn.h"
#include "resolve/resolve.h"
#include "resolve_fixture.h"

#include <netinet/in.h>

namespace {

using namespace resolve_test;
using telk::AddressList;
using telk::DnsEntry;
using telk::ResolveResult;

// Generous bound for a real lookup; it only keeps a broken resolver from hanging the suite.
constexpr int LOOKUP_BOUND_MS = 60000;

std::string address_text(AddressList const* a)
{
    // The longest IPv6 text form takes 46 bytes with its NUL, so 64 leaves room to spare.
    char text[64];
    telk::Telk_printable_address(a, text, sizeof text);
    return text;
}

class ResolverTest : public ResolveTest {
protected:
    // Telk_resolv for a name that goes to the resolver: the lookup may finish before the check right
    // after its start, so Resolved is as good as Pending. Drops the entry it may have received.
    bool went_to_resolver(char const* name)
    {
        // Starts null so that the unlink below has a defined value to work on when the lookup is
        // still pending and no entry was handed out.
        DnsEntry* e = nullptr;
        ResolveResult r = telk::Telk_resolv(t, name, 80, true, &e);
        telk::Telk_resolv_unlink(t, &e);
        // After Pending the lookup is still active on the transfer; a caller that wants to start
        // another one cancels it first.
        return r == ResolveResult::Pending || r == ResolveResult::Resolved;
    }
    // Lasts for one test: TearDown waits for the running threads and then puts the system lookup
    // back.
    void use_fake() { telk::Telk_set_getaddrinfo(fake_getaddrinfo); }
    // Starts a lookup of name on the stand-in and checks that it runs.
    void start(char const* name)
    {
        // Calls the threaded resolver directly, below the shortcuts Telk_resolv takes for numeric
        // and localhost names, so even "localhost" gets a thread here. A failed ASSERT leaves only
        // this helper; the calling test runs on.
        bool waiting = false;
        EXPECT_EQ(telk::Telk_resolver_getaddrinfo(t, name, 80, &waiting), nullptr);
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(t->dns.async.active);
    }
};

TEST_F(ResolverTest, NumericHostsNeedNoLookup)
{
    use_fake();
    // The fixture does not reset this counter, so the test compares it with its starting value
    // instead of with zero.
    uint64_t threads = telk::Telk_resolver_threads_started();
    struct Case {
        // The last row is an IPv4 address mapped into IPv6: it must stay AF_INET6 and print in the
        // mixed notation, not turn into a plain IPv4 address.
        char const* host;
        int family;
    } const cases[] = {{"192.0.2.5", AF_INET}, {"2001:db8::7", AF_INET6}, {"::ffff:192.0.2.1", AF_INET6}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.host);
        DnsEntry* e = nullptr;
        ASSERT_EQ(telk::Telk_resolv(t, c.host, 8080, true, &e), ResolveResult::Resolved);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->addr->family, c.family);
        EXPECT_EQ(e->addr->next, nullptr);
        EXPECT_EQ(address_text(e->addr), c.host);
        EXPECT_EQ(e->port, 8080);
        telk::Telk_resolv_unlink(t, &e);
        // The same host and port again must come from the cache. The log is not cleared between
        // rows, but the message contains the host, so an earlier row cannot satisfy the check.
        ASSERT_EQ(telk::Telk_resolv(t, c.host, 8080, true, &e), ResolveResult::Resolved);
        EXPECT_TRUE(logged((std::string("Hostname ") + c.host + " was found in DNS cache").c_str()));
        telk::Telk_resolv_unlink(t, &e);
    }
    EXPECT_EQ(telk::Telk_resolver_threads_started(), threads);
    EXPECT_EQ(fake_calls(), 0);
    EXPECT_FALSE(logged("was resolved."));
}

TEST_F(ResolverTest, LocalhostNamesAnswerLoopbackWithoutALookup)
{
    use_fake();
    uint64_t threads = telk::Telk_resolver_threads_started();
    for (char const* name :
         {"localhost", "LOCALHOST", "localhost.", "two.labels.localhost.", "x.LocalHost"}) {
        SCOPED_TRACE(name);
        // The address lines are the same for all five names, so without a fresh log the first
        // name's output would satisfy the checks of the later ones.
        log.clear();
        DnsEntry* e = nullptr;
        ASSERT_EQ(telk::Telk_resolv(t, name, 80, true, &e), ResolveResult::Resolved);
        ASSERT_NE(e, nullptr);
        AddressList* a = e->addr;
        ASSERT_NE(a, nullptr);
        // Exactly two addresses are expected, IPv6 before IPv4, since a caller walking the list
        // meets them in this order.
        ASSERT_NE(a->next, nullptr);
        EXPECT_EQ(a->next->next, nullptr);
        EXPECT_EQ(address_text(a), "::1");
        EXPECT_EQ(address_text(a->next), "127.0.0.1");
        for (; a; a = a->next) {
            EXPECT_EQ(a->protocol, IPPROTO_TCP);
            EXPECT_EQ(a->socktype, SOCK_STREAM);
            // The canonical name keeps the caller's spelling, including upper case and a trailing
            // dot, although the match itself ignores both.
            EXPECT_STREQ(a->canonname, name);
        }
        EXPECT_TRUE(logged((std::string("Host ") + name + ":80 was resolved.\n").c_str())) << log;
        EXPECT_TRUE(logged("IPv6: ::1\n"));
        EXPECT_TRUE(logged("IPv4: 127.0.0.1\n"));
        telk::Telk_resolv_unlink(t, &e);
        telk::Telk_hostcache_clean(t, &cache); // the key folds case: the next name would be a hit
    }
    EXPECT_EQ(fake_calls(), 0);
    EXPECT_EQ(telk::Telk_resolver_threads_started(), threads);

    // Names that only look like it go to the resolver.
    for (char const* name : {"notlocalhost", "localhost.example"}) {
        // The suffix must be a whole last label: "notlocalhost" has no dot before it, and in
        // "localhost.example" it is the first label.
        EXPECT_TRUE(went_to_resolver(name)) << name;
        telk::Telk_resolver_cancel(t);
    }
    wait_for_threads();
    EXPECT_EQ(fake_calls(), 2);
}

TEST_F(ResolverTest, OnionNamesAreRefused)
{
    use_fake();
    for (char const* name : {"hidden.onion", "HIDDEN.ONION.", "x.onion"}) {
        SCOPED_TRACE(name);
        // Text and flag are both reset, so each name has to produce the message itself and cannot
        // pass on the one left by the name before.
        errbuf[0] = 0;
        t->state.errorbuf = false;
        DnsEntry* e = nullptr;
        EXPECT_EQ(telk::Telk_resolv(t, name, 80, true, &e), ResolveResult::Error);
        EXPECT_STREQ(errbuf, "Not resolving .onion address (RFC 7686)");
    }
    EXPECT_EQ(fake_calls(), 0);
    // With no label in front of the dot the refusal does not apply, and the name is looked up like
    // others.
    EXPECT_TRUE(went_to_resolver(".onion"));
}

TEST_F(ResolverTest, ResolverStartCallbackCanStopTheLookup)
{
    use_fake();
    struct Seen {
        int calls = 0;
        // Starts as a non-null value, so the later null check proves that the callback was really
        // given a null instance. A non-zero answer stops the lookup, 0 lets it go on.
        void* instance = reinterpret_cast<void*>(1);
        int answer = 1;
    } seen;
    auto cb = [](void* instance, void* reserved, void* userp) -> int {
        auto* s = static_cast<Seen*>(userp);
        ++s->calls;
        s->instance = instance;
        EXPECT_EQ(reserved, nullptr);
        return s->answer;
    };
    // Converts the captureless lambda to a plain function pointer first, so that the option
    // receives a pointer and not a closure object.
    telk_resolver_start_callback fn = cb;
    TELK* h = telk::Telk_handle_of(t);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_RESOLVER_START_FUNCTION, fn), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_RESOLVER_START_DATA, &seen), TELKE_OK);
    DnsEntry* e = nullptr;
    EXPECT_EQ(telk::Telk_resolv(t, "stopped.example", 80, true, &e), ResolveResult::Error);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.instance, nullptr);
    EXPECT_EQ(fake_calls(), 0);
    seen.answer = 0;
    EXPECT_TRUE(went_to_resolver("started.example"));
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(ResolverTest, LooksUpLocalhostOnAThread)
{
    uint64_t threads = telk::Telk_resolver_threads_started();
    start("localhost");
    // Uses the system lookup; the count proves that the answer comes from a new thread and not
    // from the built-in loopback answer.
    EXPECT_EQ(telk::Telk_resolver_threads_started(), threads + 1);
    ASSERT_TRUE(wait_readable(t, LOOKUP_BOUND_MS));
    DnsEntry* e = nullptr;
    ASSERT_EQ(telk::Telk_resolv_check(t, &e), TELKE_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(t->dns.async.active);
    EXPECT_TRUE(t->dns.async.async_done);
    bool loopback = false;
    for (AddressList* a = e->addr; a; a = a->next) {
        // The port lies at the same offset in sockaddr_in and sockaddr_in6, so this cast reads it
        // for either family.
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(a->addr)->sin_port), 80);
        loopback = loopback || address_text(a) == "127.0.0.1" || address_text(a) == "::1";
    }
    EXPECT_TRUE(loopback);
    EXPECT_TRUE(logged("Host localhost:80 was resolved."));
    // The answer sits in the cache under the name that was looked up.
    DnsEntry* cached = telk::Telk_fetch_addr(t, "localhost", 80);
    EXPECT_EQ(cached, e);
    telk::Telk_resolv_unlink(t, &cached);
    // Read without waiting first: once the check has handed over the result, the thread must
    // already be gone.
    EXPECT_EQ(telk::Telk_resolver_threads_running(), 0);
}

TEST_F(ResolverTest, NameThatDoesNotExistIsAResolveError)
{
    DnsEntry* e = nullptr;
    // The .invalid top-level domain is reserved and has no names in it, so a working system
    // resolver has to report a failure.
    start("nonexistent.invalid");
    if (!wait_readable(t, LOOKUP_BOUND_MS)) {
        telk::Telk_resolver_cancel(t); // must return at once, leaving the thread to finish alone
        EXPECT_FALSE(t->dns.async.active);
        GTEST_SKIP() << "the system resolver did not answer within the bound";
    }
    EXPECT_EQ(telk::Telk_resolv_check(t, &e), TELKE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(errbuf, "Could not resolve host: nonexistent.invalid");
    // A failed lookup leaves nothing in the cache, so a later attempt asks the resolver again.
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_FALSE(t->dns.async.active);
}

TEST_F(ResolverTest, FailureThroughAProxyNamesTheProxy)
{
    use_fake();
    telk::ConnResolve conn{};
    conn.http_proxy = true;
    t->dns.conn = &conn;
    start("failing.proxy");
    DnsEntry* e = nullptr;
    EXPECT_EQ(telk::Telk_resolver_wait_resolv(t, &e), TELKE_COULDNT_RESOLVE_PROXY);
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(errbuf, "Could not resolve proxy: failing.proxy");
    EXPECT_TRUE(conn.close);
    EXPECT_FALSE(t->dns.async.active);
    // conn lives on this stack frame, while TearDown destroys the transfer after the frame is
    // gone, so the pointer has to be cleared here.
    t->dns.conn = nullptr;
}

TEST_F(ResolverTest, WaitHandsOverTheEntry)
{
    use_fake();
    start("waited.example");
    DnsEntry* e = nullptr;
    ASSERT_EQ(telk::Telk_resolver_wait_resolv(t, &e), TELKE_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(address_text(e->addr), "127.0.0.1");
    EXPECT_EQ(e, t->dns.async.dns);
    EXPECT_EQ(telk::Telk_resolver_threads_running(), 0);
}

TEST_F(ResolverTest, EventfdTurnsReadableWhenTheLookupEnds)
{
    use_fake();
    // Must come before the start; with the gate open the lookup could end before the poll below
    // and the eventfd would already be readable.
    close_gate();
    start("gated.example");
    int socks[5] = {-1, -1, -1, -1, -1};
    ASSERT_EQ(telk::Telk_resolv_getsock(t, socks), 1);
    EXPECT_GE(socks[0], 0);
    struct pollfd p = {socks[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    DnsEntry* e = nullptr;
    // TELKE_OK with a null entry means the lookup is still running, which is why callers test the
    // entry as well as the code.
    EXPECT_EQ(telk::Telk_resolver_is_resolved(t, &e), TELKE_OK);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(t->dns.async.active);

    open_gate();
    ASSERT_TRUE(wait_readable(t, LOOKUP_BOUND_MS));
    ASSERT_EQ(telk::Telk_resolver_is_resolved(t, &e), TELKE_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(address_text(e->addr), "127.0.0.1");
    EXPECT_EQ(telk::Telk_resolv_getsock(t, socks), 0); // nothing to poll once it is done
}

TEST_F(ResolverTest, PollIntervalDoublesUpTo250ms)
{
    use_fake();
    // The gate stays shut for the whole test, so each check finds the lookup unfinished. TearDown
    // opens it before it waits for the thread.
    close_gate();
    start("slow.example");
    std::vector<unsigned> intervals;
    DnsEntry* e = nullptr;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(telk::Telk_resolver_is_resolved(t, &e), TELKE_OK);
        intervals.push_back(t->dns.async.poll_interval);
        advance_ms(t->dns.async.poll_interval); // the timer fires
    }
    // Each check comes exactly when the last interval has run out, so the value doubles from 1 to
    // 128; the next step would be 256 and is cut to 250.
    std::vector<unsigned> want = {1, 2, 4, 8, 16, 32, 64, 128, 250, 250, 250, 250};
    EXPECT_EQ(intervals, want);
    // A check before the interval ends keeps the interval.
    advance_ms(-100);
    // The last round left the clock 250 ms after its check; stepping back 100 puts this check 150
    // ms after it, inside the interval.
    ASSERT_EQ(telk::Telk_resolver_is_resolved(t, &e), TELKE_OK);
    EXPECT_EQ(t->dns.async.poll_interval, 250u);
}

TEST_F(ResolverTest, CancelMidLookupLeavesTheRecordToTheThread)
{
    use_fake();
    start("warm.example"); // the transfer keeps its copy of the last name looked up
    telk::Telk_resolver_cancel(t);
    wait_for_threads();
    // Taken after the warm-up thread has returned; otherwise its record could be in this count and
    // gone from the final one.
    int64_t before = telk_test::outstanding();
    for (int i = 0; i < 200; ++i) {
        close_gate();
        start("cancelled.example");
        telk::Telk_resolver_cancel(t); // returns although the lookup is still blocked
        EXPECT_FALSE(t->dns.async.active);
        EXPECT_EQ(t->dns.async.shared, nullptr);
        // A thread that does not wake before the next round shuts the gate simply waits for a
        // later opening. The last round leaves the gate open, so all of them can finish.
        open_gate();
    }
    wait_for_threads();
    // Racing the end of the lookup: the cancel lands before, during or after the thread's finish.
    for (int i = 0; i < 500; ++i) {
        start("raced.example");
        telk::Telk_resolver_cancel(t);
    }
    wait_for_threads();
    EXPECT_EQ(cache.count(), 0u);
    // Equal counts show that the threads freed the records which the cancelled transfers had let
    // go of.
    EXPECT_EQ(telk_test::outstanding(), before);
}

TEST_F(ResolverTest, KillWaitsUnlessQuickExit)
{
    use_fake();
    close_gate();
    start("quick.example");
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_QUICK_EXIT, 1L), TELKE_OK);
    telk::Telk_resolver_kill(t); // the gate is closed: a join would never return
    EXPECT_FALSE(t->dns.async.active);
    // Lets the abandoned thread finish and keeps the second lookup from blocking, since the kill
    // below does join its thread.
    open_gate();

    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_QUICK_EXIT, 0L), TELKE_OK);
    start("joined.example");
    telk::Telk_resolver_kill(t);
    EXPECT_FALSE(t->dns.async.active);
    EXPECT_TRUE(t->dns.async.async_done);
    wait_for_threads();
}

TEST_F(ResolverTest, TransferDestroyedMidLookup)
{
    use_fake();
    int64_t before = telk_test::outstanding();
    for (int i = 0; i < 50; ++i) {
        close_gate();
        telk::Transfer* other = telk::Telk_transfer_create();
        ASSERT_NE(other, nullptr);
        other->dns.hostcache = &cache;
        bool waiting = false;
        EXPECT_EQ(telk::Telk_resolver_getaddrinfo(other, "orphan.example", 80, &waiting), nullptr);
        ASSERT_TRUE(waiting);
        // Has to return with the gate still shut. The name the transfer keeps goes with it, so no
        // warm-up lookup is needed before the count is taken.
        telk::Telk_transfer_destroy(other);
        open_gate();
    }
    wait_for_threads();
    EXPECT_EQ(telk_test::outstanding(), before);
}

TEST_F(ResolverTest, AllocationFailuresInResolverStart)
{
    use_fake();
    warm_cache();
    start("warm.example"); // the transfer keeps its copy of the last name looked up
    telk::Telk_resolver_cancel(t);
    wait_for_threads();
    telk_test::sweep_allocation_failures([&] {
        errbuf[0] = 0;
        t->state.errorbuf = false;
        DnsEntry* e = nullptr;
        // One allocation failure can surface in three ways: an entry at once, a pending lookup
        // that ends well or badly, or a failed start. The lambda returns whether the lookup
        // succeeded.
        ResolveResult r = telk::Telk_resolv(t, "sweep.example", 80, true, &e);
        bool ok = false;
        if (r == ResolveResult::Resolved) {
            ok = true; // finished before the check right after the start
            telk::Telk_resolv_unlink(t, &e);
        } else if (r == ResolveResult::Pending) {
            // Waiting first makes the check below final; a check made too early would return
            // TELKE_OK without an entry.
            EXPECT_TRUE(wait_readable(t, LOOKUP_BOUND_MS));
            TELKcode rc = telk::Telk_resolv_check(t, &e);
            ok = rc == TELKE_OK && e;
            if (!ok) {
                EXPECT_TRUE(rc == TELKE_OUT_OF_MEMORY || rc == TELKE_COULDNT_RESOLVE_HOST) << rc;
            }
            // Unlinks through the transfer's own pointer. e names the same entry and must not be
            // unlinked as well.
            telk::Telk_resolv_unlink(t, &t->dns.async.dns);
        } else {
            // The start failed; or the lookup finished before the first check and its copy, or the
            // cache entry for it (which has no message of its own), ran out of memory.
            EXPECT_TRUE(r == ResolveResult::Error || r == ResolveResult::OutOfMemory) << int(r);
            EXPECT_TRUE(std::string(errbuf) == "getaddrinfo() thread failed to start" ||
                        std::string(errbuf) == "Could not resolve host: sweep.example" || !errbuf[0])
                << errbuf;
        }
        EXPECT_EQ(telk::Telk_resolver_threads_running(), 0);
        EXPECT_FALSE(t->dns.async.active);
        // Removes the entry of a successful round, so that the next one has to start a lookup and
        // cannot be served from the cache.
        telk::Telk_hostcache_clean(t, &cache);
        return ok;
    });
}

} // namespace

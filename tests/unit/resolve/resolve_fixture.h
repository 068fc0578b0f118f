// A transfer with a DNS cache of its own, a clock the test sets, captured verbose output and a
// stand-in for the system lookup that can be held until the test lets it answer.
#pragma once

#include "easy/transfer.h"
#include "resolve/resolve.h"
#include "support/alloc_hooks.h"
#include "util/hash.h"
#include "util/timeval.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <string>

namespace resolve_test {

inline std::atomic<int64_t> fake_us{0};
inline telk::TimePoint fake_now()
{
    int64_t us = fake_us.load();
    return telk::TimePoint{us / 1000000, static_cast<int32_t>(us % 1000000)};
}
inline void set_seconds(int64_t s)
{
    fake_us = s * 1000000;
}
inline void advance_ms(int64_t ms)
{
    fake_us += ms * 1000;
}

// The stand-in lookup: counts its calls, optionally waits at a gate, and answers every name with
// 127.0.0.1 (or fails with EAI_NONAME for names starting with "fail").
struct FakeLookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool gated = false;
    int calls = 0;
};
inline FakeLookup fake;

inline int fake_getaddrinfo(char const* node, char const* service, struct addrinfo const* hints,
                            struct addrinfo** result)
{
    {
        std::unique_lock<std::mutex> lock(fake.mutex);
        ++fake.calls;
        fake.cv.wait(lock, [] { return !fake.gated; });
    }
    if (strncmp(node, "fail", 4) == 0)
        return EAI_NONAME;
    struct addrinfo h = *hints;
    h.ai_flags = AI_NUMERICHOST;
    h.ai_family = AF_INET;
    return getaddrinfo("127.0.0.1", service, &h, result);
}
inline void close_gate()
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.gated = true;
}
inline void open_gate()
{
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.gated = false;
    }
    fake.cv.notify_all();
}
inline int fake_calls()
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    return fake.calls;
}

// Waits (yielding, without a deadline of its own) until every lookup thread has returned.
inline void wait_for_threads()
{
    while (telk::Telk_resolver_threads_running() != 0)
        sched_yield();
}

// Waits for the resolver's eventfd to turn readable, at most timeout_ms; true when it did.
inline bool wait_readable(telk::Transfer* t, int timeout_ms)
{
    int socks[5] = {-1, -1, -1, -1, -1};
    if (telk::Telk_resolv_getsock(t, socks) != 1)
        return false;
    struct pollfd p = {socks[0], POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_seconds(1000);
        telk::Telk_set_clock(fake_now);
        fake.gated = false;
        fake.calls = 0;
        t = telk::Telk_transfer_create();
        ASSERT_NE(t, nullptr);
        telk::Telk_dnscache_init(&cache, 97);
        t->dns.hostcache = &cache;
        t->dns.hostcache_kind = telk::DnsCacheKind::Multi;
        TELK* h = telk::Telk_handle_of(t);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_VERBOSE, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, capture), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_DEBUGDATA, &log), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    }
    void TearDown() override
    {
        open_gate();
        telk::Telk_transfer_destroy(t);
        wait_for_threads();
        cache.destroy();
        telk::Telk_set_getaddrinfo(nullptr);
        telk::Telk_set_clock(nullptr);
        if (list)
            telk_slist_free_all(list);
    }

    static int capture(TELK*, telk_infotype type, char* data, size_t size, void* userp)
    {
        if (type == TELKINFO_TEXT)
            static_cast<std::string*>(userp)->append(data, size);
        return 0;
    }

    // Makes the cache allocate its bucket array (kept until destroyed), so that allocation sweeps
    // count only what an operation itself holds on to.
    void warm_cache()
    {
        telk::DnsEntry* e = telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.1", 1), "warm", 0, 1, true);
        ASSERT_NE(e, nullptr);
        telk::Telk_resolv_unlink(t, &e);
        telk::Telk_hostcache_clean(t, &cache);
    }

    bool logged(char const* line) const { return log.find(line) != std::string::npos; }

    // Sets TELKOPT_RESOLVE to the given entries and loads them.
    TELKcode load(std::initializer_list<char const*> entries)
    {
        if (list)
            telk_slist_free_all(list);
        list = nullptr;
        for (char const* e : entries)
            list = telk_slist_append(list, e);
        EXPECT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_RESOLVE, list), TELKE_OK);
        return telk::Telk_loadhostpairs(t);
    }

    telk::Transfer* t = nullptr;
    telk::HashTable cache;
    telk_slist* list = nullptr;
    std::string log;
    char errbuf[TELK_ERROR_SIZE] = "";
};

} // namespace resolve_test

// Global initialisation: counting, the allocation hook rules, backend selection and handle stamps.
// This program starts uninitialised (no counting main), and every test leaves the count back at 0.
#include "easy/global.h"
#include "easy/transfer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <telk/telk.h>
#include <thread>
#include <vector>

namespace {

int init_count()
{
    telk::Telk_global_lock();
    int n = telk::Telk_global_init_count();
    telk::Telk_global_unlock();
    return n;
}

// Hooks that count their calls, in two sets so a test can tell which set is in force.
struct HookSet {
    std::atomic<int> calls{0};
};
HookSet first_set, second_set;

template <HookSet& S> void* set_malloc(size_t n)
{
    ++S.calls;
    return std::malloc(n);
}
template <HookSet& S> void set_free(void* p)
{
    if (p)
        ++S.calls;
    std::free(p);
}
template <HookSet& S> void* set_realloc(void* p, size_t n)
{
    ++S.calls;
    return std::realloc(p, n);
}
template <HookSet& S> char* set_strdup(char const* s)
{
    ++S.calls;
    return ::strdup(s);
}
template <HookSet& S> void* set_calloc(size_t c, size_t n)
{
    ++S.calls;
    return std::calloc(c, n);
}

template <HookSet& S> TELKcode init_with_set()
{
    return telk_global_init_mem(0, set_malloc<S>, set_free<S>, set_realloc<S>, set_strdup<S>, set_calloc<S>);
}

} // namespace

TEST(GlobalInit, InitMemRefusesAnyNullHook)
{
    auto m = set_malloc<first_set>;
    auto f = set_free<first_set>;
    auto r = set_realloc<first_set>;
    auto s = set_strdup<first_set>;
    auto c = set_calloc<first_set>;
    EXPECT_EQ(telk_global_init_mem(0, nullptr, f, r, s, c), TELKE_FAILED_INIT);
    EXPECT_EQ(telk_global_init_mem(0, m, nullptr, r, s, c), TELKE_FAILED_INIT);
    EXPECT_EQ(telk_global_init_mem(0, m, f, nullptr, s, c), TELKE_FAILED_INIT);
    EXPECT_EQ(telk_global_init_mem(0, m, f, r, nullptr, c), TELKE_FAILED_INIT);
    EXPECT_EQ(telk_global_init_mem(0, m, f, r, s, nullptr), TELKE_FAILED_INIT);
    EXPECT_EQ(init_count(), 0);
}

TEST(GlobalInit, FirstHooksStayInForce)
{
    ASSERT_EQ(init_with_set<first_set>(), TELKE_OK);
    // A second init_mem only counts: its hooks are ignored.
    ASSERT_EQ(init_with_set<second_set>(), TELKE_OK);
    EXPECT_EQ(init_count(), 2);

    int first_before = first_set.calls, second_before = second_set.calls;
    TELK* easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    telk_easy_cleanup(easy);
    EXPECT_GT(first_set.calls, first_before);
    EXPECT_EQ(second_set.calls, second_before);

    telk_global_cleanup();
    telk_global_cleanup();
    EXPECT_EQ(init_count(), 0);
}

TEST(GlobalInit, CleanupsMatchInits)
{
    ASSERT_EQ(telk_global_init(0), TELKE_OK);
    ASSERT_EQ(telk_global_init(0), TELKE_OK);
    telk_global_cleanup();
    EXPECT_EQ(init_count(), 1);
    telk_global_cleanup();
    EXPECT_EQ(init_count(), 0);
    telk_global_cleanup(); // one too many: nothing happens
    EXPECT_EQ(init_count(), 0);
    // And the library can be initialised again afterwards.
    ASSERT_EQ(telk_global_init(0), TELKE_OK);
    telk_global_cleanup();
    EXPECT_EQ(init_count(), 0);
}

TEST(GlobalInit, EasyInitInitialisesImplicitlyOnce)
{
    TELK* a = telk_easy_init();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(init_count(), 1);
    TELK* b = telk_easy_init();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(init_count(), 1);
    telk_easy_cleanup(a);
    telk_easy_cleanup(b);
    // The library never runs the matching clean-up on the caller's behalf.
    EXPECT_EQ(init_count(), 1);
    telk_global_cleanup();
    EXPECT_EQ(init_count(), 0);
}

TEST(GlobalInit, ConcurrentInitAndCleanupKeepTheCount)
{
    constexpr int threads = 8, rounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                if (telk_global_init(0) != TELKE_OK)
                    ++failures;
                TELK* easy = telk_easy_init();
                if (!easy)
                    ++failures;
                telk_easy_cleanup(easy);
                telk_global_cleanup();
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(init_count(), 0);
}

TEST(GlobalInit, SslsetKnowsOnlyOpenssl)
{
    struct Case {
        int id;
        char const* name;
        TELKsslset expect;
    } const cases[] = {
        {1, nullptr, TELKSSLSET_OK},
        {0, "openssl", TELKSSLSET_OK},
        {-1, "OpenSSL", TELKSSLSET_OK},
        {2, nullptr, TELKSSLSET_UNKNOWN_BACKEND},
        {0, "openssl3", TELKSSLSET_UNKNOWN_BACKEND},
        {0, "", TELKSSLSET_UNKNOWN_BACKEND},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        telk_ssl_backend const** avail = nullptr;
        EXPECT_EQ(telk_global_sslset(c.id, c.name, &avail), c.expect);
        ASSERT_NE(avail, nullptr);
        ASSERT_NE(avail[0], nullptr);
        EXPECT_EQ(avail[0]->id, 1);
        EXPECT_STREQ(avail[0]->name, "openssl");
        EXPECT_EQ(avail[1], nullptr);
    }
    EXPECT_EQ(telk_global_sslset(1, nullptr, nullptr), TELKSSLSET_OK);
}

TEST(HandleStamp, ForeignOrClearedRecordsAreRefused)
{
    ASSERT_EQ(telk_global_init(0), TELKE_OK);
    // A record of the right size whose first word is not the easy stamp: another handle kind (the
    // multi handle's stamp), or a record whose stamp was cleared by its destruction.
    for (uint32_t stamp : {0x000BAB1Eu, 0x7E117A1Eu, 0u}) {
        SCOPED_TRACE(stamp);
        alignas(telk::Transfer) unsigned char fake[sizeof(telk::Transfer)] = {};
        std::memcpy(fake, &stamp, sizeof stamp);
        TELK* handle = reinterpret_cast<TELK*>(fake);
        EXPECT_EQ(telk_easy_duphandle(handle), nullptr);
        telk_easy_reset(handle);   // ignored
        telk_easy_cleanup(handle); // ignored: freeing stack memory would crash under ASan
        uint32_t after;
        std::memcpy(&after, fake, sizeof after);
        EXPECT_EQ(after, stamp);
    }
    EXPECT_EQ(telk_easy_duphandle(nullptr), nullptr);
    telk_easy_cleanup(nullptr);
    telk_easy_reset(nullptr);
    telk_global_cleanup();
}

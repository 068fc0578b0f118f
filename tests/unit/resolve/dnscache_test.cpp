#include "resolve/addrinfo.h"
#include "resolve/dnscache.h"
#include "resolve_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <vector>

namespace {

using namespace resolve_test;
using telk::AddressList;
using telk::DnsEntry;

std::string addresses(AddressList const* a)
{
    std::string out;
    for (; a; a = a->next) {
        // An IPv6 address in text needs at most 46 bytes with its terminator, so 64 is enough for
        // the numeric addresses passed here.
        char text[64];
        telk::Telk_printable_address(a, text, sizeof text);
        if (!out.empty())
            out += ",";
        out += text;
    }
    return out;
}

TEST(AddressList, ConstructorsLayOutOneBlockPerEntry)
{
    AddressList* v4 = telk::Telk_str2addr("192.0.2.7", 8080);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->family, AF_INET);
    EXPECT_EQ(v4->socktype, SOCK_STREAM);
    EXPECT_EQ(v4->addrlen, 16u);
    EXPECT_STREQ(v4->canonname, "192.0.2.7");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(v4->addr)->sin_port), 8080);
    // The socket address starts right behind the AddressList struct, in the same block, so it must
    // not be freed on its own.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(v4->addr), reinterpret_cast<unsigned char*>(v4 + 1));

    AddressList* v6 = telk::Telk_str2addr("2001:db8::1", 443);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->family, AF_INET6);
    EXPECT_EQ(v6->addrlen, 28u);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(v6->addr)->sin6_port), 443);
    EXPECT_EQ(addresses(v6), "2001:db8::1");
    // Linking the two nodes lets the single free call below release both.
    v4->next = v6;
    telk::Telk_freeaddrinfo(v4);

    // A host name is not resolved here, it just yields null. Brackets are not accepted at this
    // level either; the resolve entry parser strips them first.
    EXPECT_EQ(telk::Telk_str2addr("example.com", 80), nullptr);
    EXPECT_EQ(telk::Telk_str2addr("[::1]", 80), nullptr);
    EXPECT_TRUE(telk::Telk_host_is_ipnum("::ffff:10.0.0.1"));
    EXPECT_FALSE(telk::Telk_host_is_ipnum("10.0.0"));
}

// sun_path holds 108 bytes on Linux, so 107 characters and a terminator are the longest path that
// fits. One more character must give null and set the flag, which tells this failure apart from
// others.
TEST(AddressList, UnixPathsAndTheirLimit)
{
    bool too_long = false;
    std::string path(107, 'p');
    AddressList* a = telk::Telk_unix2addr(path.c_str(), &too_long, false);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(too_long);
    EXPECT_EQ(a->family, AF_UNIX);
    // Two bytes of family, 107 of path and one terminator make 110.
    EXPECT_EQ(a->addrlen, 107u + 3u);
    EXPECT_EQ(reinterpret_cast<sockaddr_un*>(a->addr)->sun_path[107], 0);
    telk::Telk_freeaddrinfo(a);

    path += 'p';
    EXPECT_EQ(telk::Telk_unix2addr(path.c_str(), &too_long, false), nullptr);
    EXPECT_TRUE(too_long);

    // The last argument asks for an abstract socket: the name starts at index 1 behind a zero
    // byte. The length is 2 + 1 + 4 = 7, with no terminator counted, because in an abstract name
    // the length decides where it ends.
    a = telk::Telk_unix2addr("sock", &too_long, true);
    ASSERT_NE(a, nullptr);
    auto* su = reinterpret_cast<sockaddr_un*>(a->addr);
    EXPECT_EQ(su->sun_path[0], 0);
    EXPECT_EQ(std::string(su->sun_path + 1, 4), "sock");
    EXPECT_EQ(a->addrlen, 4u + 3u);
    telk::Telk_freeaddrinfo(a);
}

using DnsCacheTest = ResolveTest;

TEST_F(DnsCacheTest, EntriesExpireAtTheCacheTimeout)
{
    DnsEntry* e =
        telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.1", 80), "Host.Example", 0, 80, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timestamp, 1000);
    EXPECT_EQ(e->refcount, 2);
    telk::Telk_resolv_unlink(t, &e);
    EXPECT_EQ(e, nullptr);

    set_seconds(1059);
    DnsEntry* hit = telk::Telk_fetch_addr(t, "host.EXAMPLE", 80); // the key folds case
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->refcount, 2);
    EXPECT_EQ(telk::Telk_fetch_addr(t, "host.example", 81), nullptr);

    set_seconds(1060);
    EXPECT_EQ(telk::Telk_fetch_addr(t, "host.example", 80), nullptr);
    EXPECT_TRUE(logged("Hostname in DNS cache was stale, zapped"));
    EXPECT_EQ(cache.count(), 0u);
    // The holder's reference outlives the removal from the cache.
    EXPECT_EQ(hit->refcount, 1);
    EXPECT_EQ(addresses(hit->addr), "192.0.2.1");
    telk::Telk_resolv_unlink(t, &hit);
}

// A timeout of -1 switches ageing off for ordinary entries, while a permanent entry is marked by a
// timestamp of 0 and is exempt whatever the timeout.
TEST_F(DnsCacheTest, TimeoutMinusOneNeverDropsAndPermanentEntriesStay)
{
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_DNS_CACHE_TIMEOUT, -1L), TELKE_OK);
    DnsEntry* e = telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.1", 80), "a.example", 0, 80, false);
    ASSERT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
    e = telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.2", 80), "b.example", 0, 80, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timestamp, 0);
    telk::Telk_resolv_unlink(t, &e);

    set_seconds(1000000);
    telk::Telk_hostcache_prune(t);
    EXPECT_EQ(cache.count(), 2u);
    e = telk::Telk_fetch_addr(t, "a.example", 80);
    EXPECT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);

    // With a limit of 10 seconds, a.example, stamped 1000 and looked at in second 1000000, is far
    // too old. Only b.example, with its zero timestamp, survives the prune.
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_DNS_CACHE_TIMEOUT, 10L), TELKE_OK);
    telk::Telk_hostcache_prune(t);
    EXPECT_EQ(cache.count(), 1u);
    e = telk::Telk_fetch_addr(t, "b.example", 80);
    EXPECT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
}

TEST_F(DnsCacheTest, PruneCapsTheCacheByDroppingTheOldest)
{
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_DNS_CACHE_TIMEOUT, 1000000L), TELKE_OK);
    cache.destroy();
    telk::Telk_dnscache_init(&cache, 1999);
    constexpr int total = 30010;
    for (int i = 0; i < total; ++i) {
        if (i % 1000 == 0)
            set_seconds(1000 + i / 1000);
        std::string name = "h" + std::to_string(i);
        DnsEntry* e =
            telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.1", 80), name.c_str(), 0, 80, false);
        ASSERT_NE(e, nullptr);
        telk::Telk_resolv_unlink(t, &e);
    }
    set_seconds(2000);
    telk::Telk_hostcache_prune(t);
    // The oldest thousand went, in one step; everything younger stayed.
    EXPECT_EQ(cache.count(), size_t(total - 1000));
    DnsEntry* e = telk::Telk_fetch_addr(t, "h999", 80);
    EXPECT_EQ(e, nullptr);
    e = telk::Telk_fetch_addr(t, "h1000", 80);
    EXPECT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
}

TEST_F(DnsCacheTest, LongNamesSharingAPrefixKeepTheirOwnEntries)
{
    // The two names are 259 characters long and differ only in the last three. A key cut off at
    // 255 would make them one entry, and the second insert would replace the first.
    std::string prefix(255, 'a');
    std::string one = prefix + ".one", two = prefix + ".two";
    DnsEntry* e = telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.1", 80), one.c_str(), 0, 80, true);
    ASSERT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
    e = telk::Telk_cache_addr(t, telk::Telk_str2addr("192.0.2.2", 80), two.c_str(), 0, 80, true);
    ASSERT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
    EXPECT_EQ(cache.count(), 2u);

    DnsEntry* a = telk::Telk_fetch_addr(t, one.c_str(), 80);
    DnsEntry* b = telk::Telk_fetch_addr(t, two.c_str(), 80);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(addresses(a->addr), "192.0.2.1");
    EXPECT_EQ(addresses(b->addr), "192.0.2.2");
    EXPECT_EQ(a->hostname, one);
    // The shared prefix alone must not match either of the longer names.
    EXPECT_EQ(telk::Telk_fetch_addr(t, prefix.c_str(), 80), nullptr);
    telk::Telk_resolv_unlink(t, &a);
    telk::Telk_resolv_unlink(t, &b);
}

TEST_F(DnsCacheTest, ResolveEntriesAddReplaceAndRemove)
{
    // The empty element between the two commas is skipped, and brackets are stripped from the host
    // as well as from the addresses, which is why the log shows ::1:443 for the second entry.
    ASSERT_EQ(load({"Example.com:80:192.0.2.1,[2001:db8::5],,192.0.2.2", "[::1]:443:[::2]"}), TELKE_OK);
    EXPECT_TRUE(logged("Added Example.com:80:192.0.2.1,[2001:db8::5],,192.0.2.2 to DNS cache\n"));
    EXPECT_TRUE(logged("Added ::1:443:[::2] to DNS cache\n"));
    EXPECT_FALSE(t->change.resolve_pending);
    DnsEntry* e = telk::Telk_fetch_addr(t, "example.com", 80);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addresses(e->addr), "192.0.2.1,2001:db8::5,192.0.2.2");
    EXPECT_EQ(e->timestamp, 0);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(e->addr->addr)->sin_port), 80);
    telk::Telk_resolv_unlink(t, &e);
    e = telk::Telk_fetch_addr(t, "::1", 443);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addresses(e->addr), "::2");
    telk::Telk_resolv_unlink(t, &e);

    // A second entry for a known host and port replaces the address list instead of extending it.
    // A leading minus removes an entry, and a removal that doesn't parse, for lack of a port or
    // with one out of range, is passed over without failing the load. Two entries less the removed
    // ::1 leave one.
    ASSERT_EQ(load({"example.com:80:192.0.2.9", "-[::1]:443", "-bad", "-nohost:99999"}), TELKE_OK);
    EXPECT_TRUE(logged("RESOLVE example.com:80 - old addresses discarded"));
    EXPECT_EQ(cache.count(), 1u);
    e = telk::Telk_fetch_addr(t, "example.com", 80);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addresses(e->addr), "192.0.2.9");
    telk::Telk_resolv_unlink(t, &e);
}

// A leading plus gives the entry a normal timestamp, here 1000, so it is stale at 1060. Without
// the plus the entry is permanent.
TEST_F(DnsCacheTest, PlusEntriesAgeAndPlainOnesDoNot)
{
    ASSERT_EQ(load({"+fresh.example:80:192.0.2.1", "fixed.example:80:192.0.2.2"}), TELKE_OK);
    EXPECT_TRUE(logged("Added fresh.example:80:192.0.2.1 to DNS cache (non-permanent)\n"));
    EXPECT_TRUE(logged("Added fixed.example:80:192.0.2.2 to DNS cache\n"));
    set_seconds(1000 + 60);
    EXPECT_EQ(telk::Telk_fetch_addr(t, "fresh.example", 80), nullptr);
    DnsEntry* e = telk::Telk_fetch_addr(t, "fixed.example", 80);
    EXPECT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
}

TEST_F(DnsCacheTest, MalformedResolveEntries)
{
    struct Case {
        char const* entry;
        TELKcode rc;
        char const* info; // an extra line expected, or null
    } const cases[] = {
        {"example.com:80:not.a.number", TELKE_SETOPT_OPTION_SYNTAX,
         "Resolve address 'not.a.number' found illegal"},
        {"example.com:80:", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com:80:,,", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com:65536:192.0.2.1", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com:80", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com::192.0.2.1", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com:80:[192.0.2.1", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com:80:[::1]x", TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        {"example.com:80:192.0.2.1,1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa:bbbb:cccc:dddd:eeee",
         TELKE_SETOPT_OPTION_SYNTAX, nullptr},
        // A HOST that does not parse skips the entry without a word.
        {"[::1:80:192.0.2.1", TELKE_OK, nullptr},
        {":80:192.0.2.1", TELKE_OK, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        log.clear();
        errbuf[0] = 0;
        t->state.errorbuf = false;
        EXPECT_EQ(load({c.entry}), c.rc);
        EXPECT_EQ(cache.count(), 0u);
        if (c.rc != TELKE_OK) {
            EXPECT_EQ(std::string(errbuf),
                      std::string("Couldn't parse TELKOPT_RESOLVE entry '") + c.entry + "'");
        } else {
            EXPECT_TRUE(log.empty()) << log;
        }
        if (c.info) {
            EXPECT_TRUE(logged(c.info)) << log;
        }
    }
}

// A lookup tries the exact host first and falls back to the * entry of the same port while
// wildcard_resolve is set. So own.example keeps its own address, and port 80 finds nothing.
TEST_F(DnsCacheTest, WildcardServesEveryHostOnItsPort)
{
    ASSERT_EQ(load({"*:443:192.0.2.44", "own.example:443:192.0.2.1"}), TELKE_OK);
    EXPECT_TRUE(logged("RESOLVE *:443 using wildcard"));
    EXPECT_TRUE(t->dns.wildcard_resolve);
    DnsEntry* e = telk::Telk_fetch_addr(t, "any.example", 443);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addresses(e->addr), "192.0.2.44");
    telk::Telk_resolv_unlink(t, &e);
    e = telk::Telk_fetch_addr(t, "own.example", 443);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(addresses(e->addr), "192.0.2.1");
    telk::Telk_resolv_unlink(t, &e);
    EXPECT_EQ(telk::Telk_fetch_addr(t, "any.example", 80), nullptr);

    // Loading again without the wildcard entry clears the flag.
    ASSERT_EQ(load({"-*:443"}), TELKE_OK);
    EXPECT_FALSE(t->dns.wildcard_resolve);
    EXPECT_EQ(telk::Telk_fetch_addr(t, "any.example", 443), nullptr);
}

TEST_F(DnsCacheTest, EntriesWithoutTheWantedFamilyAreDropped)
{
    ASSERT_EQ(load({"v4.example:80:192.0.2.1", "both.example:80:192.0.2.2,2001:db8::2"}), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_IPRESOLVE, long(TELK_IPRESOLVE_V6)),
              TELKE_OK);
    EXPECT_EQ(telk::Telk_fetch_addr(t, "v4.example", 80), nullptr);
    EXPECT_TRUE(logged("Hostname in DNS cache does not have needed family, zapped"));
    DnsEntry* e = telk::Telk_fetch_addr(t, "both.example", 80);
    EXPECT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
    EXPECT_EQ(cache.count(), 1u);

    // The connection's preference, when there is one, is the one that counts.
    telk::ConnResolve conn{};
    conn.ip_version = TELK_IPRESOLVE_V4;
    t->dns.conn = &conn;
    e = telk::Telk_fetch_addr(t, "both.example", 80);
    EXPECT_NE(e, nullptr);
    telk::Telk_resolv_unlink(t, &e);
    t->dns.conn = nullptr;
}

TEST_F(DnsCacheTest, ShufflingKeepsTheSetOfAddresses)
{
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_DNS_SHUFFLE_ADDRESSES, 1L), TELKE_OK);
    // A single address leaves nothing to reorder, so the shuffle step is skipped and logs nothing.
    ASSERT_EQ(load({"one.example:80:192.0.2.1"}), TELKE_OK);
    EXPECT_FALSE(logged("Shuffling"));

    std::string entry = "many.example:80:";
    std::vector<std::string> want;
    for (int i = 1; i <= 12; ++i) {
        want.push_back("192.0.2." + std::to_string(i));
        entry += (i > 1 ? "," : "") + want.back();
    }
    bool reordered = false;
    // Each round loads the same entry again, which replaces the cached list and shuffles the
    // twelve addresses anew.
    for (int round = 0; round < 20; ++round) {
        log.clear();
        ASSERT_EQ(load({entry.c_str()}), TELKE_OK);
        EXPECT_TRUE(logged("Shuffling 12 addresses"));
        DnsEntry* e = telk::Telk_fetch_addr(t, "many.example", 80);
        ASSERT_NE(e, nullptr);
        std::vector<std::string> got;
        // addresses() prints from the given node to the end of the list, so only the text before
        // the first comma belongs to this node.
        for (AddressList* a = e->addr; a; a = a->next)
            got.push_back(addresses(a).substr(0, addresses(a).find(',')));
        telk::Telk_resolv_unlink(t, &e);
        reordered = reordered || got != want;
        std::sort(got.begin(), got.end());
        std::vector<std::string> sorted = want;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(got, sorted);
    }
    // Twenty orders of twelve addresses, all the identity, would mean no shuffling at all.
    EXPECT_TRUE(reordered);
}

TEST_F(DnsCacheTest, AllocationFailuresInCacheInsertion)
{
    std::string name(300, 'n'); // a key too long for the inline buffer
    warm_cache();
    // The callback returns false when an allocation failed and true once the whole insertion went
    // through. Each run must clean up after itself in both cases.
    telk_test::sweep_allocation_failures([&] {
        AddressList* list = telk::Telk_str2addr("192.0.2.1", 80);
        if (!list)
            return false;
        AddressList* second = telk::Telk_str2addr("192.0.2.2", 80);
        if (!second) {
            // The first node is not linked to anything yet, so it has to be freed here.
            telk::Telk_freeaddrinfo(list);
            return false;
        }
        list->next = second;
        // With two addresses and this bit set, the insertion also goes through the shuffle step,
        // so failures there are covered too.
        t->set.bits2.dns_shuffle_addresses = true;
        // The list is handed over here and not freed afterwards, even when the insertion fails.
        DnsEntry* e = telk::Telk_cache_addr(t, list, name.c_str(), 0, 80, false);
        bool ok = e != nullptr;
        // An insertion either happens completely or leaves the cache empty.
        EXPECT_EQ(cache.count(), ok ? 1u : 0u);
        // On failure e is null here, and the call has to cope with that.
        telk::Telk_resolv_unlink(t, &e);
        // Emptying the cache lets the next run start from zero, which the count above depends on.
        telk::Telk_hostcache_clean(t, &cache);
        return ok;
    });
}

TEST_F(DnsCacheTest, AllocationFailuresInResolveParsing)
{
    std::string longhost(300, 'h');
    std::string entry = longhost + ":80:192.0.2.1";
    // In order, the list adds a.example and b.example, replaces the first, removes the second,
    // then adds the 300-character host and the wildcard. A full load thus ends with three entries:
    // a.example, the long host and *.
    list = telk_slist_append(nullptr, "a.example:80:192.0.2.1,[2001:db8::1]");
    list = telk_slist_append(list, "+b.example:81:192.0.2.2");
    list = telk_slist_append(list, "a.example:80:192.0.2.3");
    list = telk_slist_append(list, "-b.example:81");
    list = telk_slist_append(list, entry.c_str());
    list = telk_slist_append(list, "*:82:192.0.2.4");
    // The option is set before the sweep, so the failures hit the loading of the entries and not
    // the storing of the list.
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_RESOLVE, list), TELKE_OK);
    warm_cache();
    telk_test::sweep_allocation_failures([&] {
        TELKcode rc = telk::Telk_loadhostpairs(t);
        // Running out of memory must be reported as such, and must not pass for a syntax error in
        // a valid entry.
        EXPECT_TRUE(rc == TELKE_OK || rc == TELKE_OUT_OF_MEMORY) << rc;
        bool ok = rc == TELKE_OK;
        if (ok) {
            EXPECT_EQ(cache.count(), 3u);
        }
        telk::Telk_hostcache_clean(t, &cache);
        return ok;
    });
}

} // namespace

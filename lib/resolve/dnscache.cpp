/*
 * Keeps resolved address lists in a hash table and fills it from finished lookups and from the
 * RESOLVE option. Entries go in through Telk_cache_addr, which takes over an address list,
 * shuffles it on request and stores it with one reference for the cache and one for the caller.
 * Reads go through Telk_dnscache_fetch, which tries the exact key, then the wildcard, and drops
 * what check_entry rejects. Transfers on one share handle see the same table and counts, so both
 * are touched between Telk_dns_lock and Telk_dns_unlock. A holder that keeps an entry past the
 * unlock needs its own reference.
 */
#include "resolve/dnscache.h"

#include "easy/share.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "resolve/resolve.h"
#include "util/alloc.h"
#include "util/hash.h"
#include "util/mprintf.h"
#include "util/rand.h"
#include "util/strcase.h"
#include "util/strparse.h"
#include "util/timeval.h"

#include <cstring>
#include <netinet/in.h>

namespace telk {

namespace {

// RESOLVE entry limits: a host name up to the ":", a bracketed address, one address item.
constexpr size_t RESOLVE_HOST_MAX = 4096;
constexpr size_t RESOLVE_BRACKETED_MAX = 46;
constexpr size_t RESOLVE_ADDRESS_MAX = 63;

// The count is a plain int, so a shared cache's lock must be held here. The host name sits in the
// same block as the entry and goes with it.
void entry_release(DnsEntry* entry)
{
    if (--entry->refcount > 0)
        return;
    Telk_freeaddrinfo(entry->addr);
    tfree(entry);
}

void entry_destructor(void* value)
{
    entry_release(static_cast<DnsEntry*>(value));
}

// The cache key of a name and port: the name in lower case, ":", the port and the terminating zero.
// Short keys live in the record itself; a longer name gets an allocation.
class DnsKey {
public:
    DnsKey() noexcept = default;
    ~DnsKey() { tfree(heap_); }
    // key_ may point into inline_ of this same object and the destructor frees heap_, so a copy
    // would dangle or free twice.
    DnsKey(DnsKey const&) = delete;
    DnsKey& operator=(DnsKey const&) = delete;

    // Build once per object: heap_ is assigned without freeing an earlier block. False means out
    // of memory, and data() then stays null.
    [[nodiscard]] bool build(char const* name, size_t name_len, int port)
    {
        char portbuf[16];
        int portlen = Telk_msnprintf(portbuf, sizeof portbuf, ":%d", port);
        // "Example.com" with port 443 needs 11 + 4 + 1 = 16 bytes and becomes "example.com:443".
        size_t need = name_len + static_cast<size_t>(portlen) + 1;
        char* key = inline_;
        // With ":443", a name of 267 bytes still fits inline (267 + 4 + 1 = 272); one of 268 goes
        // to the heap.
        if (need > sizeof inline_) {
            heap_ = static_cast<char*>(tmalloc(need));
            if (!heap_)
                return false;
            key = heap_;
        }
        for (size_t i = 0; i < name_len; ++i)
            key[i] = ascii_tolower(name[i]);
        // The extra byte copies the terminating zero, which size() counts as part of the key.
        memcpy(key + name_len, portbuf, static_cast<size_t>(portlen) + 1);
        key_ = key;
        size_ = need;
        return true;
    }
    char const* data() const { return key_; }
    size_t size() const { return size_; } // including the zero byte

private:
    char inline_[272];
    char* heap_ = nullptr;
    char const* key_ = nullptr;
    size_t size_ = 0;
};

HashTable* cache_of(Transfer* t)
{
    return t ? t->dns.hostcache : nullptr;
}

bool has_family(AddressList const* list, int family)
{
    for (; list; list = list->next) {
        if (list->family == family)
            return true;
    }
    return false;
}

// Drops the entry found under key when it is stale or lacks the family the connection needs.
DnsEntry* check_entry(Transfer* t, HashTable* cache, DnsKey const& key, DnsEntry* entry)
{
    // With a timeout of 60, an entry added at second 100 is served through second 159 and dropped
    // at 160. A timeout of 0 makes a non-permanent entry stale at once.
    long timeout = t->set.dns_cache_timeout;
    if (timeout != -1 && entry->timestamp != 0 && Telk_now().seconds - entry->timestamp >= timeout) {
        Telk_infof(t, "Hostname in DNS cache was stale, zapped");
        (void)cache->remove(key.data(), key.size());
        // The removal may have freed the entry, so it must not be touched after this point.
        return nullptr;
    }
    // This check also applies to permanent entries. Reporting a miss lets the caller look the name
    // up again for the family it needs.
    uint8_t ipver = Telk_resolve_ip_version(t);
    if (ipver == TELK_IPRESOLVE_V4 || ipver == TELK_IPRESOLVE_V6) {
        int family = ipver == TELK_IPRESOLVE_V4 ? AF_INET : AF_INET6;
        if (!has_family(entry->addr, family)) {
            Telk_infof(t, "Hostname in DNS cache does not have needed family, zapped");
            (void)cache->remove(key.data(), key.size());
            return nullptr;
        }
    }
    return entry;
}

struct PruneState {
    int64_t now;
    int64_t limit; // -1: nothing goes by age
    // Greatest age among the entries that survived the current pass; Telk_hostcache_prune takes it
    // as the next limit.
    int64_t oldest_kept;
};

bool prune_matches(void* user, void* value)
{
    auto* ps = static_cast<PruneState*>(user);
    auto* entry = static_cast<DnsEntry*>(value);
    if (entry->timestamp == 0)
        return false; // permanent
    int64_t age = ps->now - entry->timestamp;
    if (ps->limit != -1 && age >= ps->limit)
        return true;
    if (age > ps->oldest_kept)
        ps->oldest_kept = age;
    return false;
}

// HOST of a RESOLVE entry: a name up to ":" or an address in brackets; the cursor ends after it.
bool parse_resolve_host(char const** cursor, TextSpan* host)
{
    // Works on a copy, so the caller's cursor moves only on success. "[::1]:80" yields the host
    // "::1" and leaves the cursor at ":80".
    char const* p = *cursor;
    if (*p == '[') {
        ++p;
        if (parse_until(&p, host, RESOLVE_BRACKETED_MAX, ']') != PARSE_OK || parse_byte(&p, ']') != PARSE_OK)
            return false;
    } else if (parse_until(&p, host, RESOLVE_HOST_MAX, ':') != PARSE_OK) {
        return false;
    }
    *cursor = p;
    return true;
}

bool parse_resolve_port(char const** cursor, int64_t* port)
{
    return parse_byte(cursor, ':') == PARSE_OK && parse_number(cursor, port, 65535) == PARSE_OK;
}

// "-HOST:PORT": drops the cached entry. A malformed entry is skipped.
TELKcode remove_resolve_entry(Transfer* t, char const* p)
{
    TextSpan host;
    int64_t port;
    if (!parse_resolve_host(&p, &host) || !parse_resolve_port(&p, &port))
        return TELKE_OK;
    // The key is built before the lock is taken, so running out of memory can return without an
    // unlock.
    DnsKey key;
    if (!key.build(host.text, host.len, static_cast<int>(port)))
        return TELKE_OUT_OF_MEMORY;
    Telk_dns_lock(t);
    if (HashTable* cache = cache_of(t))
        (void)cache->remove(key.data(), key.size());
    Telk_dns_unlock(t);
    return TELKE_OK;
}

enum class AddressParse { Ok, Syntax, NoMemory };

// The comma-separated address list of a RESOLVE entry, each address numeric.
AddressParse parse_resolve_addresses(Transfer* t, char const* p, int port, AddressList** out)
{
    AddressList* head = nullptr;
    // tail points at the link to fill next, so addresses keep the order in which they were
    // written.
    AddressList** tail = &head;
    AddressParse rc = AddressParse::Ok;
    while (*p) {
        TextSpan item;
        // An empty item is accepted below as too short, and its length is read afterwards, so it
        // must start at zero.
        span_clear(&item);
        if (*p == '[') {
            ++p;
            if (parse_until(&p, &item, RESOLVE_BRACKETED_MAX, ']') != PARSE_OK ||
                parse_byte(&p, ']') != PARSE_OK) {
                rc = AddressParse::Syntax;
                break;
            }
        } else {
            ParseResult pr = parse_until(&p, &item, RESOLVE_HOST_MAX, ',');
            if (pr != PARSE_OK && pr != PARSE_TOO_SHORT) {
                rc = AddressParse::Syntax;
                break;
            }
        }
        if (*p == ',')
            ++p;
        else if (*p) {
            rc = AddressParse::Syntax; // text after a bracketed address
            break;
        }
        if (item.len == 0)
            continue;
        // Keeps the copy below within text, which holds 63 characters and the zero.
        if (item.len > RESOLVE_ADDRESS_MAX) {
            rc = AddressParse::Syntax;
            break;
        }
        char text[RESOLVE_ADDRESS_MAX + 1];
        memcpy(text, item.text, item.len);
        text[item.len] = 0;
        if (!Telk_host_is_ipnum(text)) {
            Telk_infof(t, "Resolve address '%s' found illegal", text);
            rc = AddressParse::Syntax;
            break;
        }
        AddressList* entry = Telk_str2addr(text, port);
        if (!entry) {
            rc = AddressParse::NoMemory;
            break;
        }
        *tail = entry;
        tail = &entry->next;
    }
    // A list with no address at all, such as an empty one or a lone comma, is a syntax error.
    if (rc == AddressParse::Ok && !head)
        rc = AddressParse::Syntax;
    if (rc != AddressParse::Ok) {
        // Addresses parsed before the failure are freed here and *out stays untouched, so the
        // caller has nothing to release.
        Telk_freeaddrinfo(head);
        return rc;
    }
    *out = head;
    return rc;
}

// "[+]HOST:PORT:ADDRESS[,ADDRESS]...": a permanent entry, or one that ages like a lookup with "+".
TELKcode add_resolve_entry(Transfer* t, char const* text)
{
    char const* p = text;
    bool permanent = true;
    if (*p == '+') {
        permanent = false;
        ++p;
    }
    TextSpan host;
    // An entry whose host part does not parse is skipped with success, whereas a bad port or
    // address list below is reported as an error.
    if (!parse_resolve_host(&p, &host))
        return TELKE_OK;
    int64_t port = 0;
    AddressList* list = nullptr;
    AddressParse rc = AddressParse::Syntax;
    if (parse_resolve_port(&p, &port) && parse_byte(&p, ':') == PARSE_OK)
        rc = parse_resolve_addresses(t, p, static_cast<int>(port), &list);
    if (rc == AddressParse::NoMemory)
        return TELKE_OUT_OF_MEMORY;
    if (rc == AddressParse::Syntax) {
        Telk_failf(t, "Couldn't parse TELKOPT_RESOLVE entry '%s'", text);
        return TELKE_SETOPT_OPTION_SYNTAX;
    }
    // p was passed by value to the address parser, so it still points at the start of the address
    // text, which the log line prints.
    char const* addresses = p;

    DnsKey key;
    if (!key.build(host.text, host.len, static_cast<int>(port))) {
        Telk_freeaddrinfo(list);
        return TELKE_OUT_OF_MEMORY;
    }
    Telk_dns_lock(t);
    HashTable* cache = cache_of(t);
    // The old entry is removed and the new one added under a single hold of the lock, so another
    // transfer on the share cannot look in between.
    if (cache && cache->get(key.data(), key.size())) {
        Telk_infof(t, "RESOLVE %.*s:%lld - old addresses discarded", int(host.len), host.text,
                   static_cast<long long>(port));
        (void)cache->remove(key.data(), key.size());
    }
    // The list now belongs to Telk_cache_addr, even on failure, so no path below frees it.
    DnsEntry* entry = Telk_cache_addr(t, list, host.text, host.len, static_cast<int>(port), permanent);
    if (entry)
        --entry->refcount; // the cache keeps its own reference
    Telk_dns_unlock(t);
    if (!entry)
        return TELKE_OUT_OF_MEMORY;

    Telk_infof(t, "Added %.*s:%lld:%s to DNS cache%s", int(host.len), host.text, static_cast<long long>(port),
               addresses, permanent ? "" : " (non-permanent)");
    // Only a host of exactly "*" switches on the second lookup in Telk_dnscache_fetch; the entry
    // itself is stored under "*:port" like an ordinary name.
    if (host.len == 1 && host.text[0] == '*') {
        Telk_infof(t, "RESOLVE *:%lld using wildcard", static_cast<long long>(port));
        t->dns.wildcard_resolve = true;
    }
    return TELKE_OK;
}

} // namespace

void Telk_dnscache_init(HashTable* cache, size_t slots)
{
    // The destructor makes a value dropped by the table give back one reference instead of being
    // freed outright.
    cache->init(slots, nullptr, nullptr, entry_destructor);
}

// A cache that belongs to a share handle is used under the share's DNS lock.
void Telk_dns_lock(Transfer* t)
{
    // Telk_dns_unlock repeats this test, so hostcache_kind must not change while the lock is held.
    if (t && t->dns.hostcache_kind == DnsCacheKind::Share)
        (void)Telk_share_lock(t, TELK_LOCK_DATA_DNS, TELK_LOCK_ACCESS_SINGLE);
}

void Telk_dns_unlock(Transfer* t)
{
    if (t && t->dns.hostcache_kind == DnsCacheKind::Share)
        (void)Telk_share_unlock(t, TELK_LOCK_DATA_DNS);
}

DnsEntry* Telk_dnscache_fetch(Transfer* t, char const* hostname, int port)
{
    HashTable* cache = cache_of(t);
    if (!cache)
        return nullptr;
    // Running out of memory for a key is treated as a miss.
    DnsKey key;
    if (!key.build(hostname, strlen(hostname), port))
        return nullptr;
    auto* entry = static_cast<DnsEntry*>(cache->get(key.data(), key.size()));
    // An exact match decides the result: if it is stale or of the wrong family, the wildcard is
    // not tried in this call.
    if (entry)
        return check_entry(t, cache, key, entry);
    if (!t->dns.wildcard_resolve)
        return nullptr;
    DnsKey wildcard;
    if (!wildcard.build("*", 1, port))
        return nullptr;
    entry = static_cast<DnsEntry*>(cache->get(wildcard.data(), wildcard.size()));
    return entry ? check_entry(t, cache, wildcard, entry) : nullptr;
}

DnsEntry* Telk_fetch_addr(Transfer* t, char const* hostname, int port)
{
    Telk_dns_lock(t);
    DnsEntry* entry = Telk_dnscache_fetch(t, hostname, port);
    // The reference must be taken before unlocking; otherwise another transfer could remove the
    // entry and free it first.
    if (entry)
        ++entry->refcount;
    Telk_dns_unlock(t);
    return entry;
}

TELKcode Telk_shuffle_addr(Transfer* t, AddressList** list)
{
    size_t count = 0;
    for (AddressList* a = *list; a; a = a->next)
        ++count;
    // An empty list or a single address has nothing to reorder.
    if (count < 2)
        return TELKE_OK;
    Telk_infof(t, "Shuffling %i addresses", int(count));
    AddressList** nodes = create_array<AddressList*>(count);
    uint32_t* random = create_array<uint32_t>(count);
    if (!nodes || !random) {
        destroy_array(nodes, count);
        destroy_array(random, count);
        return TELKE_OUT_OF_MEMORY;
    }
    size_t i = 0;
    for (AddressList* a = *list; a; a = a->next)
        nodes[i++] = a;
    if (fill_random(t, reinterpret_cast<unsigned char*>(random), count * sizeof(uint32_t)) == TELKE_OK) {
        for (i = count - 1; i > 0; --i) {
            // The index stays within 0 to i. With i = 2 and a random value of 7, j is 7 % 3 = 1,
            // so nodes 2 and 1 trade places.
            size_t j = random[i] % (i + 1);
            AddressList* swap = nodes[i];
            nodes[i] = nodes[j];
            nodes[j] = swap;
        }
        for (i = 0; i + 1 < count; ++i)
            nodes[i]->next = nodes[i + 1];
        // The node that ends up last may still link to another one, so without this the list could
        // loop.
        nodes[count - 1]->next = nullptr;
        *list = nodes[0];
    }
    destroy_array(nodes, count);
    destroy_array(random, count);
    return TELKE_OK;
}

DnsEntry* Telk_cache_addr(Transfer* t, AddressList* addresses, char const* hostname, size_t hostname_length,
                          int port, bool permanent)
{
    // The cache may be null; the call then fails below and frees the addresses.
    HashTable* cache = cache_of(t);
    if (t->set.bits2.dns_shuffle_addresses && Telk_shuffle_addr(t, &addresses) != TELKE_OK) {
        // The shuffle leaves the list whole when it fails, so it can be freed from its head.
        Telk_freeaddrinfo(addresses);
        return nullptr;
    }
    size_t len = hostname_length ? hostname_length : strlen(hostname);
    DnsKey key;
    // One zeroed block holds the entry and its name. The zeroing supplies the name's terminator
    // and the timestamp 0 that permanent entries keep.
    auto* entry = static_cast<DnsEntry*>(cache ? tcalloc(1, sizeof(DnsEntry) + len + 1) : nullptr);
    if (!entry || !key.build(hostname, len, port)) {
        tfree(entry);
        Telk_freeaddrinfo(addresses);
        return nullptr;
    }
    entry->hostname = reinterpret_cast<char*>(entry + 1);
    memcpy(entry->hostname, hostname, len);
    entry->addr = addresses;
    entry->refcount = 1;
    entry->port = port;
    if (!permanent) {
        entry->timestamp = Telk_now().seconds;
        // A clock reading of 0 would mark the entry as permanent, so it is stored as 1.
        if (entry->timestamp == 0)
            entry->timestamp = 1;
    }
    if (!cache->add(key.data(), key.size(), entry)) {
        // The count is still 1 here, so this frees the entry together with its addresses.
        entry_release(entry);
        return nullptr;
    }
    ++entry->refcount; // the caller's
    return entry;
}

void Telk_resolv_unlink(Transfer* t, DnsEntry** entry)
{
    if (!*entry)
        return;
    // The count may be shared with other transfers, so it drops under the lock. Clearing the
    // pointer afterwards turns a second call into a no-op.
    Telk_dns_lock(t);
    entry_release(*entry);
    Telk_dns_unlock(t);
    *entry = nullptr;
}

void Telk_hostcache_prune(Transfer* t)
{
    HashTable* cache = cache_of(t);
    if (!cache)
        return;
    Telk_dns_lock(t);
    PruneState ps{Telk_now().seconds, t->set.dns_cache_timeout, 0};
    // The first pass applies the timeout; a later one uses the oldest surviving age as its limit,
    // so it removes at least one entry. Ages 50, 30 and 10 with a timeout of 60 survive at first;
    // then, while the cache is too large, limit 50 drops the first and limit 30 the second.
    for (;;) {
        ps.oldest_kept = 0;
        cache->clear_matching(&ps, prune_matches);
        // The oldest age stays 0 when the survivors are permanent or have no positive age; pruning
        // then stops even above the maximum.
        if (ps.oldest_kept <= 0 || cache->count() <= DNS_CACHE_MAX_ENTRIES)
            break;
        // Too many entries are still young enough: drop the oldest ones in turn.
        ps.limit = ps.oldest_kept == INT64_MAX ? INT64_MAX - 1 : ps.oldest_kept;
    }
    Telk_dns_unlock(t);
}

void Telk_hostcache_clean(Transfer* t, HashTable* cache)
{
    Telk_dns_lock(t);
    cache->clear();
    Telk_dns_unlock(t);
}

TELKcode Telk_loadhostpairs(Transfer* t)
{
    // Cleared before the list is walked, so it ends up true only if this list adds a "*" entry.
    // Wildcard entries from an earlier list may stay cached but are not consulted.
    t->dns.wildcard_resolve = false;
    t->change.resolve_pending = false;
    for (telk_slist* item = t->set.resolve; item; item = item->next) {
        // Items are applied in list order, so for the same host and port a later one replaces or
        // removes what an earlier one added.
        if (!item->data)
            continue;
        if (item->data[0] == '-')
            TELK_TRY(remove_resolve_entry(t, item->data + 1));
        else
            TELK_TRY(add_resolve_entry(t, item->data));
    }
    return TELKE_OK;
}

} // namespace telk

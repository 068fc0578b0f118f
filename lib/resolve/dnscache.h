// The DNS cache: resolved addresses kept per host name and port, shared by the transfers of a multi
// handle (or of a share handle that shares DNS).
//
// The cache is a HashTable of DnsEntry keyed by the host name in lower case, ":" and the port in
// decimal, including the terminating zero. The whole name goes into the key: a key cut to a fixed
// prefix would let two long names that share it receive each other's addresses.
//
// Reference counts: the cache holds one reference to each entry it contains, and every transfer or
// connection that was handed an entry holds one more until it calls Telk_resolv_unlink. The entry and
// its addresses are freed when the last reference goes, so removing an entry from the cache never
// pulls the addresses from under a connection still using them.
#pragma once

#include "resolve/addrinfo.h"
#include "util/forward.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

class HashTable;

// Slot counts of the caches.
inline constexpr size_t DNS_CACHE_SLOTS_SHARE = 23;
// Pruning goes on, with ever younger limits, while more entries than this remain.
inline constexpr size_t DNS_CACHE_MAX_ENTRIES = 29999;

struct DnsEntry {
    AddressList* addr; // owned
    int64_t timestamp; // seconds of Telk_now() when added; 0 means permanent (never stale)
    int refcount;      // 1 for the cache while it holds the entry, plus one per user
    int port;
    char* hostname; // inside the entry, after the fixed fields
};

// Sets up an empty cache of slots buckets whose values are DnsEntry.
void Telk_dnscache_init(HashTable* cache, size_t slots);

// The share handle's DNS lock around an access to a cache that a share handle owns; nothing for a
// multi handle's own cache.
void Telk_dns_lock(Transfer* t);
void Telk_dns_unlock(Transfer* t);

// The cached entry for hostname and port (or the wildcard entry for the port), with one more reference
// for the caller; null when absent, stale or without the family the connection needs. Takes the lock.
[[nodiscard]] DnsEntry* Telk_fetch_addr(Transfer* t, char const* hostname, int port);
// As Telk_fetch_addr with the lock held and without the extra reference.
[[nodiscard]] DnsEntry* Telk_dnscache_fetch(Transfer* t, char const* hostname, int port);

// Adds addresses for hostname (hostname_length bytes, 0 = the whole text) and port, replacing an older
// entry with the same key; shuffles them first when the transfer asks for it. The list always moves in
// (a shuffle may have reordered it, so the caller's pointer is stale either way): returns the entry with
// a reference for the caller, or null with the addresses freed. The caller holds the lock.
[[nodiscard]] DnsEntry* Telk_cache_addr(Transfer* t, AddressList* addresses, char const* hostname,
                                        size_t hostname_length, int port, bool permanent);

// Drops the caller's reference and clears *entry; the last reference frees the entry.
void Telk_resolv_unlink(Transfer* t, DnsEntry** entry);

// Removes the entries older than the transfer's DNS cache timeout, and more while the cache is larger
// than DNS_CACHE_MAX_ENTRIES.
void Telk_hostcache_prune(Transfer* t);
// Removes every entry of cache; with a transfer, under its lock.
void Telk_hostcache_clean(Transfer* t, HashTable* cache);

// Loads the transfer's pending TELKOPT_RESOLVE list into its cache. TELKE_SETOPT_OPTION_SYNTAX for an
// entry that does not parse, TELKE_OUT_OF_MEMORY.
[[nodiscard]] TELKcode Telk_loadhostpairs(Transfer* t);

// Reorders the list in place at random (Fisher-Yates); the order stays when no random numbers can be
// had. TELKE_OUT_OF_MEMORY leaves the list as it was.
[[nodiscard]] TELKcode Telk_shuffle_addr(Transfer* t, AddressList** list);

} // namespace telk

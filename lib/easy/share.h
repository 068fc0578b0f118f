// ShareHandle: the record behind a share handle (TELKSH). Easy handles attached to one share use its
// stores instead of their own or their multi handle's: the connection pool and the DNS cache here.
// The library takes no lock of its own for them; every access to a shared store is wrapped in the
// application's lock and unlock callbacks for that store's data id.
#pragma once

#include "conn/cpool.h"
#include "util/forward.h"
#include "util/hash.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct CookieStore; // http/cookie.h
struct HstsCache;   // http/hsts.h

inline constexpr uint32_t SHARE_MAGIC = 0x7E117A1Eu;
inline constexpr size_t SHARE_CPOOL_SLOTS = 103;
inline constexpr size_t SHARE_DNS_SLOTS = 23;

struct ShareHandle {
    uint32_t magic;     // SHARE_MAGIC while valid
    unsigned specifier; // one bit per shared data id; the share itself (id 1) always
    unsigned dirty;     // easy handles attached
    telk_lock_function lock_func;
    telk_unlock_function unlock_func;
    void* user_data;
    Transfer* admin;      // owned: the internal handle that closes the shared pool's connections
    ConnectionPool cpool; // set up once connections are shared
    HashTable dnscache;   // DnsEntry values, always present
    CookieStore* cookies; // owned: the shared cookie store, made when a transfer first needs it
    HstsCache* hsts;      // owned: the shared HSTS cache, made when a transfer first needs it
};

// The record behind a public handle, or null when the pointer is null or not stamped as a share.
ShareHandle* Telk_share_of(TELKSH* handle);

// The bit of data id in a share's specifier.
constexpr unsigned Telk_share_bit(long id)
{
    return 1u << unsigned(id);
}

// Whether sh shares the data id.
inline bool Telk_share_has(ShareHandle const* sh, telk_lock_data id)
{
    return sh && (sh->specifier & Telk_share_bit(id)) != 0;
}

// Locks and unlocks the store of id for transfer t: TELKSHE_INVALID when t has no share; the callback
// runs only when the id is shared and the callback set.
TELKSHcode Telk_share_lock(Transfer* t, telk_lock_data id, telk_lock_access access);
TELKSHcode Telk_share_unlock(Transfer* t, telk_lock_data id);
// The same for the share itself, naming `handle` to the callback (the pool's internal handle).
void Telk_share_lock_store(ShareHandle* sh, Transfer* handle, telk_lock_data id, telk_lock_access access);
void Telk_share_unlock_store(ShareHandle* sh, Transfer* handle, telk_lock_data id);

// Holds the share's lock of id for t while in scope, when t's share shares id (nothing otherwise).
class ShareStoreLock {
public:
    ShareStoreLock(Transfer* t, telk_lock_data id);
    ~ShareStoreLock();
    ShareStoreLock(ShareStoreLock const&) = delete;
    ShareStoreLock& operator=(ShareStoreLock const&) = delete;

private:
    Transfer* t_;
    telk_lock_data id_;
    bool held_;
};

// TELKOPT_SHARE: leaves the current share (if any), then joins sh (if not null), both under the
// share-level lock: the attach count and the shared DNS cache follow.
void Telk_share_detach(Transfer* t);
void Telk_share_attach(Transfer* t, ShareHandle* sh);

} // namespace telk

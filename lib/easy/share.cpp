// The share interface: telk_share_init, telk_share_setopt, telk_share_cleanup, and attaching easy
// handles to a share.
#include "easy/share.h"

#include "easy/lifecycle.h"
#include "easy/transfer.h"
#include "easy/varargs_entry.h"
#include "engine/multi.h"
#include "resolve/dnscache.h"
#include "util/alloc.h"

namespace telk {

namespace {

bool valid_data_id(long id)
{
    return id >= TELK_LOCK_DATA_COOKIE && id <= TELK_LOCK_DATA_HSTS;
}

TELKSHcode share_data(ShareHandle* sh, long id)
{
    if (!valid_data_id(id))
        return TELKSHE_BAD_OPTION;
    // The shared cookie store and HSTS cache are made when a transfer first needs them; the TLS
    // session cache is this build's transfers' own. DNS and the suffix list need nothing here.
    if (id == TELK_LOCK_DATA_CONNECT && !sh->cpool.initialised)
        Telk_cpool_init(&sh->cpool, sh->admin, sh, SHARE_CPOOL_SLOTS);
    sh->specifier |= Telk_share_bit(id);
    return TELKSHE_OK;
}

TELKSHcode unshare_data(ShareHandle* sh, long id)
{
    if (id >= 0 && id < 32)
        sh->specifier &= ~Telk_share_bit(id);
    if (!valid_data_id(id) || id == TELK_LOCK_DATA_PSL)
        return TELKSHE_BAD_OPTION;
    // The pool keeps the connections it has until the share goes; the DNS cache is always there.
    return TELKSHE_OK;
}

void call_lock(ShareHandle* sh, Transfer* handle, telk_lock_data id, telk_lock_access access)
{
    if (sh->lock_func)
        sh->lock_func(handle ? Telk_handle_of(handle) : nullptr, id, access, sh->user_data);
}
void call_unlock(ShareHandle* sh, Transfer* handle, telk_lock_data id)
{
    if (sh->unlock_func)
        sh->unlock_func(handle ? Telk_handle_of(handle) : nullptr, id, sh->user_data);
}

} // namespace

ShareHandle* Telk_share_of(TELKSH* handle)
{
    if (!handle)
        return nullptr;
    auto* sh = reinterpret_cast<ShareHandle*>(handle);
    return sh->magic == SHARE_MAGIC ? sh : nullptr;
}

void Telk_share_lock_store(ShareHandle* sh, Transfer* handle, telk_lock_data id, telk_lock_access access)
{
    if (Telk_share_has(sh, id))
        call_lock(sh, handle, id, access);
}

void Telk_share_unlock_store(ShareHandle* sh, Transfer* handle, telk_lock_data id)
{
    if (Telk_share_has(sh, id))
        call_unlock(sh, handle, id);
}

TELKSHcode Telk_share_lock(Transfer* t, telk_lock_data id, telk_lock_access access)
{
    if (!t || !t->share)
        return TELKSHE_INVALID;
    Telk_share_lock_store(t->share, t, id, access);
    return TELKSHE_OK;
}

TELKSHcode Telk_share_unlock(Transfer* t, telk_lock_data id)
{
    if (!t || !t->share)
        return TELKSHE_INVALID;
    Telk_share_unlock_store(t->share, t, id);
    return TELKSHE_OK;
}

ShareStoreLock::ShareStoreLock(Transfer* t, telk_lock_data id)
    : t_(t), id_(id), held_(Telk_share_has(t->share, id))
{
    if (held_)
        Telk_share_lock(t_, id_, TELK_LOCK_ACCESS_SINGLE);
}

ShareStoreLock::~ShareStoreLock()
{
    if (held_)
        Telk_share_unlock(t_, id_);
}

void Telk_share_detach(Transfer* t)
{
    ShareHandle* sh = t->share;
    if (!sh)
        return;
    Telk_share_lock(t, TELK_LOCK_DATA_SHARE, TELK_LOCK_ACCESS_SINGLE);
    if (t->dns.hostcache_kind == DnsCacheKind::Share) {
        // A transfer in a multi handle goes back to the multi handle's cache.
        t->dns.hostcache = t->multi ? &t->multi->dnscache : nullptr;
        t->dns.hostcache_kind = t->multi ? DnsCacheKind::Multi : DnsCacheKind::None;
    }
    --sh->dirty;
    Telk_share_unlock(t, TELK_LOCK_DATA_SHARE);
    t->share = nullptr;
}

void Telk_share_attach(Transfer* t, ShareHandle* sh)
{
    t->share = sh;
    Telk_share_lock(t, TELK_LOCK_DATA_SHARE, TELK_LOCK_ACCESS_SINGLE);
    ++sh->dirty;
    if (Telk_share_has(sh, TELK_LOCK_DATA_DNS)) {
        t->dns.hostcache = &sh->dnscache;
        t->dns.hostcache_kind = DnsCacheKind::Share;
    }
    Telk_share_unlock(t, TELK_LOCK_DATA_SHARE);
}

} // namespace telk

extern "C" {

TELK_EXPORT TELKSH* telk_share_init(void)
{
    auto* sh = telk::create<telk::ShareHandle>();
    if (!sh)
        return nullptr;
    sh->admin = telk::Telk_transfer_of(telk_easy_init());
    if (!sh->admin) {
        telk::destroy(sh);
        return nullptr;
    }
    sh->admin->state.internal = true;
    sh->magic = telk::SHARE_MAGIC;
    sh->specifier = telk::Telk_share_bit(TELK_LOCK_DATA_SHARE);
    telk::Telk_dnscache_init(&sh->dnscache, telk::SHARE_DNS_SLOTS);
    return reinterpret_cast<TELKSH*>(sh);
}

TELKSHcode Telk_share_vsetopt(TELKSH* handle, TELKSHoption option, va_list args)
{
    telk::ShareHandle* sh = telk::Telk_share_of(handle);
    if (!sh)
        return TELKSHE_INVALID;
    if (sh->dirty)
        return TELKSHE_IN_USE;
    switch (option) {
    // The id arrives as a long or, as often, as the enumeration itself: only its low bits count.
    case TELKSHOPT_SHARE: return telk::share_data(sh, int(va_arg(args, long)));
    case TELKSHOPT_UNSHARE: return telk::unshare_data(sh, int(va_arg(args, long)));
    case TELKSHOPT_LOCKFUNC: sh->lock_func = va_arg(args, telk_lock_function); return TELKSHE_OK;
    case TELKSHOPT_UNLOCKFUNC: sh->unlock_func = va_arg(args, telk_unlock_function); return TELKSHE_OK;
    case TELKSHOPT_USERDATA: sh->user_data = va_arg(args, void*); return TELKSHE_OK;
    default: return TELKSHE_BAD_OPTION;
    }
}

TELK_EXPORT TELKSHcode telk_share_cleanup(TELKSH* handle)
{
    telk::ShareHandle* sh = telk::Telk_share_of(handle);
    if (!sh)
        return TELKSHE_INVALID;
    telk::call_lock(sh, nullptr, TELK_LOCK_DATA_SHARE, TELK_LOCK_ACCESS_SINGLE);
    if (sh->dirty) {
        telk::call_unlock(sh, nullptr, TELK_LOCK_DATA_SHARE);
        return TELKSHE_IN_USE;
    }
    // Even after an unshare, connections the pool took while shared are closed here.
    if (sh->cpool.initialised)
        telk::Telk_cpool_destroy(&sh->cpool);
    sh->dnscache.destroy();
    telk::Telk_seams.cookie_store_free(sh->cookies);
    sh->cookies = nullptr;
    telk::Telk_seams.hsts_free(sh->hsts);
    sh->hsts = nullptr;
    telk_easy_cleanup(telk::Telk_handle_of(sh->admin));
    sh->admin = nullptr;
    telk::call_unlock(sh, nullptr, TELK_LOCK_DATA_SHARE);
    sh->magic = 0;
    telk::destroy(sh);
    return TELKSHE_OK;
}

} // extern "C"

#include "easy/transfer.h"

#include <new>

#include "easy/global.h"
#include "engine/client.h"
#include "engine/multi.h"
#include "util/alloc.h"

namespace telk {

namespace {

// The parts of creation that duphandle shares with init: zero-filled record, header buffer, ids.
Transfer* transfer_alloc()
{
    void* mem = tcalloc(1, sizeof(Transfer));
    if (!mem)
        return nullptr;
    Transfer* t = new (mem) Transfer{};
    t->header_buf.init(MAX_HEADER_BUFFER);
    t->id = -1;
    t->mid = -1;
    t->last_connection_id = -1;
    t->last_socket = -1;
    t->parent_mid = -1;
    t->req.size = -1;
    t->req.max_download = -1;
    return t;
}

void transfer_free(Transfer* t)
{
    t->magic = 0;
    Telk_resolver_cleanup(t);
    Telk_client_cleanup(t);
    Telk_free_settings(t);
    Telk_free_info(t);
    t->~Transfer();
    tfree(t);
}

} // namespace

Transfer* Telk_transfer_create()
{
    Telk_global_lock();
    if (Telk_global_init_count() == 0 && Telk_global_init_locked(true) != TELKE_OK) {
        Telk_global_unlock();
        return nullptr;
    }
    Telk_global_unlock();

    Transfer* t = transfer_alloc();
    if (!t)
        return nullptr;
    Telk_apply_defaults(t);
    Telk_reset_info(t);
    t->magic = EASY_MAGIC;
    return t;
}

void Telk_transfer_destroy(Transfer* t)
{
    // A multi handle's own handles are released by that handle, which unlinks them itself.
    if (!t->state.internal) {
        if (t->multi)
            (void)telk_multi_remove_handle(Telk_handle_of(t->multi), Telk_handle_of(t));
        if (t->private_multi) {
            (void)telk_multi_cleanup(Telk_handle_of(t->private_multi));
            t->private_multi = nullptr;
        }
    }
    // The stamp goes first, so a handle that a callback still holds is refused from here on.
    t->magic = 0;
    transfer_free(t);
}

Transfer* Telk_transfer_dup(Transfer* src)
{
    Transfer* t = transfer_alloc();
    if (!t)
        return nullptr;
    if (Telk_copy_settings(t, src) != TELKE_OK) {
        transfer_free(t);
        return nullptr;
    }
    Telk_reset_info(t);
    t->magic = EASY_MAGIC; // set last: the copy is complete
    return t;
}

void Telk_transfer_reset(Transfer* t)
{
    t->header_buf.free();
    Telk_client_cleanup(t);
    t->state.done = false;
    t->state.errorbuf = false;
    Telk_free_settings(t);
    Telk_apply_defaults(t);
    Telk_reset_info(t);
}

} // namespace telk

extern "C" {

TELK_EXPORT TELK* telk_easy_init(void)
{
    return telk::Telk_handle_of(telk::Telk_transfer_create());
}

TELK_EXPORT void telk_easy_cleanup(TELK* handle)
{
    if (telk::Transfer* t = telk::Telk_transfer_of(handle))
        telk::Telk_transfer_destroy(t);
}

TELK_EXPORT TELK* telk_easy_duphandle(TELK* handle)
{
    telk::Transfer* src = telk::Telk_transfer_of(handle);
    if (!src)
        return nullptr;
    return telk::Telk_handle_of(telk::Telk_transfer_dup(src));
}

TELK_EXPORT void telk_easy_reset(TELK* handle)
{
    if (telk::Transfer* t = telk::Telk_transfer_of(handle))
        telk::Telk_transfer_reset(t);
}

} // extern "C"

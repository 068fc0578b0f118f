#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/global.h"
#include "easy/lifecycle.h"
#include "easy/sigpipe.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/timers.h"
#include "engine/transfer.h"
#include "util/alloc.h"
#include "vtls/vtls.h"

#include <new>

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
    Telk_req_free(t);
    Telk_ssl_close_all(t);
    // The subsystems go while the settings and the share are still there: the cookie jar is written
    // to the file the settings name, from the share's store when there is one.
    Telk_lifecycle_destroy(t);
    Telk_free_settings(t);
    Telk_free_info(t);
    t->~Transfer();
    tfree(t);
}

// The multi handle of the blocking perform: the one kept from an earlier perform, else a new small one.
MultiHandle* private_multi_of(Transfer* t)
{
    return t->private_multi ? t->private_multi : Telk_multi_handle_create(MULTI_SIZES_PRIVATE);
}

// Drives m until its one transfer is done; the transfer's result, or the mapped multi error.
TELKcode perform_loop(MultiHandle* m)
{
    TELKM* handle = Telk_handle_of(m);
    for (;;) {
        TELKMcode mc = telk_multi_poll(handle, nullptr, 0, 1000, nullptr);
        if (mc == TELKM_OK) {
            int running = 0;
            mc = telk_multi_perform(handle, &running);
            if (mc == TELKM_OK && running == 0) {
                int queued = 0;
                if (TELKMsg* msg = telk_multi_info_read(handle, &queued))
                    return msg->result;
            }
        }
        if (mc != TELKM_OK)
            return mc == TELKM_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_BAD_FUNCTION_ARGUMENT;
    }
}

TELKcode easy_perform(Transfer* t)
{
    Telk_clear_errorbuffer(t);
    t->info.os_errno = 0;
    if (t->multi) {
        Telk_failf(t, "easy handle already used in multi handle");
        return TELKE_FAILED_INIT;
    }
    if (t->conn) {
        // Left attached by a connect-only transfer: that connection is not reused for a new one.
        Telk_detach_connection(t);
        Connection* last = nullptr;
        if (Telk_getconnectinfo(t, &last) != TELK_SOCKET_BAD && last)
            Telk_cpool_disconnect(t, last, true);
    }
    MultiHandle* m = private_multi_of(t);
    if (!m)
        return TELKE_OUT_OF_MEMORY;
    if (m->in_callback)
        return TELKE_RECURSIVE_API_CALL;
    m->maxconnects = t->set.maxconnects;

    // Adding a handle destroys its private multi handle: take it off first.
    t->private_multi = nullptr;
    TELKMcode mc = telk_multi_add_handle(Telk_handle_of(m), Telk_handle_of(t));
    if (mc != TELKM_OK) {
        (void)telk_multi_cleanup(Telk_handle_of(m));
        return mc == TELKM_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_FAILED_INIT;
    }
    t->private_multi = m;

    SigpipeState pipe = Telk_sigpipe_none();
    Telk_sigpipe_ignore(t, &pipe);
    TELKcode result = perform_loop(m);
    (void)telk_multi_remove_handle(Telk_handle_of(m), Telk_handle_of(t));
    Telk_sigpipe_restore(&pipe);
    return result;
}

TELKcode pause_transfer(Transfer* t, int bitmask)
{
    MultiHandle* m = t->multi;
    unsigned constexpr both = KEEP_RECV_PAUSE | KEEP_SEND_PAUSE;
    unsigned old_bits = t->req.keepon & both;
    unsigned new_bits = ((bitmask & TELKPAUSE_RECV) ? KEEP_RECV_PAUSE : 0) |
                        ((bitmask & TELKPAUSE_SEND) ? KEEP_SEND_PAUSE : 0);
    bool changed = old_bits != new_bits;
    bool send_unpaused = (old_bits & KEEP_SEND_PAUSE) && !(new_bits & KEEP_SEND_PAUSE) &&
                         (t->mstate == MultiState::Performing || t->mstate == MultiState::RateLimiting);
    t->req.keepon = (t->req.keepon & ~both) | new_bits;

    if (new_bits != both) {
        Telk_expire(t, 0, TIMEOUT_RUN_NOW);
        Telk_pgrs_reset_speedcheck(t);
        if (!(new_bits & KEEP_RECV_PAUSE))
            t->select_bits |= SELECT_READABLE;
        if (!(new_bits & KEEP_SEND_PAUSE))
            t->select_bits |= SELECT_WRITABLE;
        if (changed && m && Telk_multi_update_timer(m) != TELKM_OK)
            return TELKE_ABORTED_BY_CALLBACK;
    }
    if (send_unpaused)
        TELK_TRY(Telk_readers_unpause(t));
    if (!(new_bits & KEEP_RECV_PAUSE) && Telk_writers_paused(t)) {
        TELK_TRY(Telk_conn_ev_data_pause(t, false));
        TELK_TRY(Telk_writers_unpause(t));
    }
    if (!t->state.done && changed && m && Telk_multi_update_sockets(m, t) != TELKM_OK)
        return TELKE_ABORTED_BY_CALLBACK;
    return TELKE_OK;
}

} // namespace

TELKcode Telk_easy_pause(Transfer* t, int bitmask)
{
    if (!t->conn)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // Updating the timer may leave the callback mark; a pause made from inside a callback keeps it.
    bool in_callback = Telk_multi_in_callback(t->multi);
    TELKcode rc = pause_transfer(t, bitmask);
    if (in_callback)
        Telk_multi_enter_callback(t->multi);
    return rc;
}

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
    SigpipeState pipe = Telk_sigpipe_none();
    Telk_sigpipe_ignore(t, &pipe);
    Telk_detach_connection(t);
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
    Telk_sigpipe_restore(&pipe);
}

Transfer* Telk_transfer_dup(Transfer* src)
{
    Transfer* t = transfer_alloc();
    if (!t)
        return nullptr;
    if (Telk_copy_settings(t, src) != TELKE_OK || Telk_lifecycle_dup(t, src) != TELKE_OK) {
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
    Telk_req_free(t);
    t->state.done = false;
    t->state.errorbuf = false;
    Telk_ssl_close_all(t);
    Telk_free_settings(t);
    Telk_apply_defaults(t);
    Telk_reset_info(t);
    Telk_lifecycle_reset(t);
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

TELK_EXPORT TELKcode telk_easy_perform(TELK* handle)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    return telk::easy_perform(t);
}

TELK_EXPORT TELKcode telk_easy_pause(TELK* handle, int bitmask)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    return telk::Telk_easy_pause(t, bitmask);
}

// TLS session import and export are not part of this build.
TELK_EXPORT TELKcode telk_easy_ssls_import(TELK*, const char*, const unsigned char*, size_t,
                                           const unsigned char*, size_t)
{
    return TELKE_NOT_BUILT_IN;
}

TELK_EXPORT TELKcode telk_easy_ssls_export(TELK*, telk_ssls_export_callback, void*)
{
    return TELKE_NOT_BUILT_IN;
}

TELK_EXPORT void telk_easy_reset(TELK* handle)
{
    if (telk::Transfer* t = telk::Telk_transfer_of(handle))
        telk::Telk_transfer_reset(t);
}

} // extern "C"

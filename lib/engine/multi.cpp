#include "engine/multi.h"

#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "easy/varargs_entry.h"
#include "engine/events.h"
#include "engine/progress.h"
#include "engine/statemachine.h"
#include "engine/timers.h"
#include "util/alloc.h"

#include <cstdarg>
#include <sys/eventfd.h>
#include <unistd.h>

namespace telk {

namespace {

// The subsystems that keep state in the multi handle are set up and torn down here. Where one is not
// built yet (the TLS session cache, the public suffix list) its point is empty and does no work.

// Connection shutdown state and the connection pool with `slots` slots, bound to the admin handle.
TELKcode cpool_init(MultiHandle* m, size_t slots)
{
    Telk_cshutdn_init(&m->cshutdn, m);
    Telk_cpool_init(&m->cpool, m->admin, nullptr, slots);
    return TELKE_OK;
}
// Destroys the pool and finishes the connection shutdowns still running.
void cpool_destroy(MultiHandle* m)
{
    Telk_cpool_destroy(&m->cpool);
    Telk_cshutdn_destroy(&m->cshutdn, m->admin);
}
// TLS session cache of `entries` peers.
TELKcode sessions_init(MultiHandle*, size_t /*entries*/)
{
    return TELKE_OK;
}
void sessions_destroy(MultiHandle*) {}
// Public suffix list of the multi handle.
void psl_destroy(MultiHandle*) {}

// Which DNS cache and public suffix list a transfer uses: the share handle's or the multi handle's.
// (The public suffix list part comes with the cookie engine.)
void transfer_use_caches(MultiHandle* m, Transfer* t)
{
    if (t->dns.hostcache_kind != DnsCacheKind::Share) {
        t->dns.hostcache = &m->dnscache;
        t->dns.hostcache_kind = DnsCacheKind::Multi;
    }
}
void transfer_drop_caches(MultiHandle*, Transfer* t)
{
    // A lookup still running ends first: its answer would have no cache to go to.
    Telk_resolver_kill(t);
    Telk_resolv_unlink(t, &t->dns.async.dns);
    if (t->dns.hostcache_kind == DnsCacheKind::Multi) {
        t->dns.hostcache = nullptr;
        t->dns.hostcache_kind = DnsCacheKind::None;
    }
}
// The transfer's connection at removal: mark it for closing in DOING..DONE, then run multi_done with the
// transfer's result while a connection is attached. (Wildcard state comes with wildcard transfers.)
void connection_finish_on_remove(Transfer* t, bool premature)
{
    if (!t->conn)
        return;
    // A request cut off mid-way leaves the connection in an unknown protocol state.
    if (t->mstate >= MultiState::Doing && t->mstate <= MultiState::Done)
        Telk_conn_mark_for_closing(t, nullptr);
    (void)Telk_multi_done(t, t->result, premature);
}
// TELKOPT_CONNECT_ONLY: disconnect the last connection unless run by the private multi handle; mark a
// connect-only last connection for closing.
void connection_forget_connect_only(MultiHandle*, Transfer*) {}
// At clean-up: multi_done(0, premature) for a transfer whose multi_done has not run and that still has a
// connection.
void connection_finish_on_cleanup(Transfer* t)
{
    if (t->conn && !t->state.done)
        (void)Telk_multi_done(t, TELKE_OK, t->mstate < MultiState::Completed);
}
// What entering a state does besides the state change itself.
void state_entry_action(Transfer* t, MultiState state)
{
    switch (state) {
    case MultiState::Connect:
        // The read source of this request: the application's, until a protocol installs its own.
        t->fread_func = t->set.fread_func_set;
        t->in = t->set.in_set;
        if (t->set.method == HttpRequestKind::Put)
            t->state.upload = true;
        return;
    case MultiState::Did:
        t->req.chunked_upload = false;
        Telk_pgrs_record_time(t, ProgressTimer::PreTransfer);
        return;
    case MultiState::Completed:
        Telk_detach_connection(t);
        (void)Telk_expire_clear(t);
        return;
    default: return;
    }
}

constexpr char const* kStateNames[MULTI_STATE_COUNT] = {
    "INIT",      "PENDING",      "SETUP",           "CONNECT", "RESOLVING", "CONNECTING",
    "TUNNELING", "PROTOCONNECT", "PROTOCONNECTING", "DO",      "DOING",     "DOING_MORE",
    "DID",       "PERFORMING",   "RATELIMITING",    "DONE",    "COMPLETED", "MSGSENT",
};

Transfer* transfer_of_node(ListNode* node)
{
    return static_cast<Transfer*>(node->payload());
}

// A kind of transfer buffer: which buffer and flag, and the messages for its failures.
struct XferBufferKind {
    XferBuffer MultiHandle::*buffer;
    bool MultiHandle::*borrowed;
    char const* name;           // in the messages
    char const* size_qualifier; // "transfer %sbuffer size is 0"
};
constexpr XferBufferKind kDownloadBuffer = {
    &MultiHandle::xfer_buf,
    &MultiHandle::xfer_buf_borrowed,
    "xfer_buf",
    "",
};
constexpr XferBufferKind kUploadBuffer = {
    &MultiHandle::xfer_ulbuf,
    &MultiHandle::xfer_ulbuf_borrowed,
    "xfer_ulbuf",
    "upload ",
};

void free_buffer(XferBuffer& b)
{
    tfree_and_null(b.data);
    b.size = 0;
}

// Frees the buffers no transfer holds at the moment.
void release_idle_buffers(MultiHandle* m)
{
    if (!m->xfer_buf_borrowed)
        free_buffer(m->xfer_buf);
    if (!m->xfer_ulbuf_borrowed)
        free_buffer(m->xfer_ulbuf);
    if (!m->sockbuf_borrowed)
        free_buffer(m->xfer_sockbuf);
}

TELKcode borrow_buffer(Transfer* t, XferBufferKind const& kind, size_t size, char** buf, size_t* len)
{
    *buf = nullptr;
    *len = 0;
    MultiHandle* m = t->multi;
    if (!m) {
        Telk_failf(t, "transfer has no multi handle");
        return TELKE_FAILED_INIT;
    }
    if (size == 0) {
        Telk_failf(t, "transfer %sbuffer size is 0", kind.size_qualifier);
        return TELKE_FAILED_INIT;
    }
    if (m->*kind.borrowed) {
        Telk_failf(t, "attempt to borrow %s when already borrowed", kind.name);
        return TELKE_AGAIN;
    }
    XferBuffer& b = m->*kind.buffer;
    if (b.data && b.size < size)
        free_buffer(b);
    if (!b.data) {
        b.data = static_cast<char*>(tmalloc(size));
        if (!b.data) {
            Telk_failf(t, "could not allocate %s of %zu bytes", kind.name, size);
            return TELKE_OUT_OF_MEMORY;
        }
        b.size = size;
    }
    m->*kind.borrowed = true;
    *buf = b.data;
    *len = size;
    return TELKE_OK;
}

void release_buffer(Transfer* t, XferBufferKind const& kind, char* buf)
{
    MultiHandle* m = t->multi;
    if (m && buf == (m->*kind.buffer).data)
        m->*kind.borrowed = false;
}

bool is_internal(Transfer const* t)
{
    return t->state.internal;
}

// Unlinks the transfer from the handle at clean-up, so the transfer may be added anywhere later.
void detach_at_cleanup(MultiHandle* m, Transfer* t)
{
    connection_finish_on_cleanup(t);
    (void)Telk_expire_clear(t);
    transfer_drop_caches(m, t);
    LinkedList::unlink(t->multi_queue);
    LinkedList::unlink(t->msg.list);
    t->multi = nullptr;
    t->mid = -1;
}

TELKMcode multi_add(MultiHandle* m, Transfer* t)
{
    if (m->dead) {
        // A failed event callback stopped the handle; it takes new work once its transfers are gone.
        if (m->num_alive)
            return TELKM_ABORTED_BY_CALLBACK;
        m->dead = false;
    }
    if (t->private_multi) {
        // The blocking perform's handle is replaced by this one for good.
        (void)telk_multi_cleanup(Telk_handle_of(t->private_multi));
        t->private_multi = nullptr;
    }
    Telk_timers_init(t);
    Telk_clear_errorbuffer(t); // the next transfer's first error goes in
    t->info.os_errno = 0;
    t->multi = m;

    Telk_expire(t, 0, TIMEOUT_RUN_NOW);
    TELKMcode rc = Telk_multi_update_timer(m);
    if (rc != TELKM_OK) {
        (void)Telk_expire_clear(t);
        t->multi = nullptr;
        return rc;
    }

    Telk_multi_set_state(t, MultiState::Init);
    transfer_use_caches(m, t);

    m->process.append(t, t->multi_queue);
    ++m->num_easy;
    ++m->num_alive;
    t->mid = m->next_easy_mid;
    m->next_easy_mid = m->next_easy_mid == INT64_MAX ? 0 : m->next_easy_mid + 1;

    // A transfer id from the connection pool serving t (share, private multi or this multi handle).
    Telk_cpool_xfer_init(t);
    t->last_connection_id = -1;
    // The admin handle shuts connections down with the settings of the latest transfer.
    m->admin->set.timeout = t->set.timeout;
    m->admin->set.server_response_timeout = t->set.server_response_timeout;
    m->admin->set.bits1.no_signal = t->set.bits1.no_signal;
    Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate), "added, transfers=%u", m->num_easy);
    return TELKM_OK;
}

TELKMcode multi_remove(MultiHandle* m, Transfer* t)
{
    bool premature = t->mstate < MultiState::Completed;
    if (premature && m->num_alive > 0)
        --m->num_alive;

    connection_finish_on_remove(t, premature);

    bool timers_cleared = Telk_expire_clear(t);
    LinkedList::unlink(t->multi_queue);
    transfer_drop_caches(m, t);
    t->mstate = MultiState::Completed; // directly: no entry action, the count is already settled
    Telk_detach_connection(t);

    Telk_multi_sockets_forget(m, t);
    connection_forget_connect_only(m, t);

    // An unread message would otherwise outlive the handle's membership.
    LinkedList::unlink(t->msg.list);

    t->mid = -1;
    t->multi = nullptr;
    --m->num_easy;
    Telk_multi_process_pending(m);

    if (timers_cleared) {
        TELKMcode rc = Telk_multi_update_timer(m);
        if (rc != TELKM_OK)
            return rc;
    }
    Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate), "removed, transfers=%u", m->num_easy);
    return TELKM_OK;
}

TELKMcode multi_cleanup(MultiHandle* m)
{
    while (ListNode* node = m->msgsent.head()) {
        Transfer* t = transfer_of_node(node);
        m->process.append(t, t->multi_queue);
    }
    Telk_multi_process_pending(m);

    ListNode* next = nullptr;
    for (ListNode* node = m->process.head(); node; node = next) {
        next = node->next();
        Transfer* t = transfer_of_node(node);
        if (t->magic != EASY_MAGIC)
            return TELKM_BAD_HANDLE;
        detach_at_cleanup(m, t);
        if (is_internal(t))
            telk_easy_cleanup(Telk_handle_of(t));
    }
    // Transfers still waiting for a connection are let go as well: left linked, they would point at the
    // freed handle and their removal or clean-up would touch freed memory.
    while (ListNode* node = m->pending.head())
        detach_at_cleanup(m, transfer_of_node(node));
    // Messages of transfers removed meanwhile are already unlinked; none may stay linked to freed lists.
    while (ListNode* node = m->msglist.head())
        LinkedList::unlink(*node);

    cpool_destroy(m);
    if (m->admin) {
        telk_easy_cleanup(Telk_handle_of(m->admin));
        m->admin = nullptr;
    }

    m->magic = 0;
    Telk_multi_sockets_destroy(m);
    m->xfer_pollsets.destroy();
    m->conn_pollsets.destroy();
    m->proto_hash.destroy();
    m->dnscache.destroy();
    psl_destroy(m);
    sessions_destroy(m);
    if (m->wakeup_pair[0] >= 0)
        close(m->wakeup_pair[0]);
    if (m->wakeup_pair[1] >= 0 && m->wakeup_pair[1] != m->wakeup_pair[0])
        close(m->wakeup_pair[1]);
    free_buffer(m->xfer_buf);
    free_buffer(m->xfer_ulbuf);
    free_buffer(m->xfer_sockbuf);
    Telk_conn_spare_free(m->conn_spare);
    destroy(m);
    return TELKM_OK;
}

TELKMcode multi_setopt(MultiHandle* m, TELKMoption option, va_list args)
{
    switch (option) {
    case TELKMOPT_SOCKETFUNCTION: m->socket_cb = va_arg(args, telk_socket_callback); return TELKM_OK;
    case TELKMOPT_SOCKETDATA: m->socket_userp = va_arg(args, void*); return TELKM_OK;
    case TELKMOPT_PUSHFUNCTION: m->push_cb = va_arg(args, telk_push_callback); return TELKM_OK;
    case TELKMOPT_PUSHDATA: m->push_userp = va_arg(args, void*); return TELKM_OK;
    case TELKMOPT_PIPELINING: m->multiplex = (va_arg(args, long) & TELKPIPE_MULTIPLEX) != 0; return TELKM_OK;
    case TELKMOPT_TIMERFUNCTION: m->timer_cb = va_arg(args, telk_multi_timer_callback); return TELKM_OK;
    case TELKMOPT_TIMERDATA: m->timer_userp = va_arg(args, void*); return TELKM_OK;
    case TELKMOPT_MAXCONNECTS: m->maxconnects = va_arg(args, long); return TELKM_OK;
    case TELKMOPT_MAX_HOST_CONNECTIONS: m->max_host_connections = va_arg(args, long); return TELKM_OK;
    case TELKMOPT_MAX_TOTAL_CONNECTIONS: m->max_total_connections = va_arg(args, long); return TELKM_OK;
    case TELKMOPT_MAX_CONCURRENT_STREAMS: {
        long streams = va_arg(args, long);
        m->max_concurrent_streams = streams < 1 ? MULTI_DEFAULT_CONCURRENT_STREAMS : streams;
        return TELKM_OK;
    }
    // Pipelining options of old: accepted so that existing applications keep working.
    case TELKMOPT_MAX_PIPELINE_LENGTH:
    case TELKMOPT_PIPELINING_SITE_BL:
    case TELKMOPT_PIPELINING_SERVER_BL:
    case TELKMOPT_CONTENT_LENGTH_PENALTY_SIZE:
    case TELKMOPT_CHUNK_LENGTH_PENALTY_SIZE: return TELKM_OK;
    default: return TELKM_UNKNOWN_OPTION;
    }
}

TELKMsg* multi_info_read(MultiHandle* m, int* queued)
{
    ListNode* node = m->msglist.head();
    if (!node)
        return nullptr;
    auto* msg = static_cast<TelkMsg*>(LinkedList::unlink(*node));
    if (queued)
        *queued = static_cast<int>(m->msglist.size());
    return &msg->extmsg;
}

TELK** multi_get_handles(MultiHandle* m)
{
    TELK** handles = create_array<TELK*>(size_t(m->num_easy) + 1);
    if (!handles)
        return nullptr;
    size_t count = 0;
    for (ListNode* node = m->process.head(); node && count < m->num_easy; node = node->next()) {
        Transfer* t = transfer_of_node(node);
        if (!is_internal(t))
            handles[count++] = Telk_handle_of(t);
    }
    handles[count] = nullptr;
    return handles;
}

} // namespace

char const* Telk_multi_state_name(MultiState state)
{
    auto index = static_cast<size_t>(state);
    return index < MULTI_STATE_COUNT ? kStateNames[index] : "?";
}

MultiHandle* Telk_multi_handle_create(MultiSizes const& sizes)
{
    MultiHandle* m = create<MultiHandle>();
    if (!m)
        return nullptr;
    m->magic = MULTI_MAGIC;
    m->wakeup_pair[0] = m->wakeup_pair[1] = -1;

    Telk_dnscache_init(&m->dnscache, sizes.dns_slots);
    TELKcode rc = Telk_multi_sockets_init(m, sizes.socket_slots);
    // These allocate their buckets on first use, so setting them up cannot fail.
    m->xfer_pollsets.init(MULTI_ID_HASH_SLOTS, nullptr);
    m->conn_pollsets.init(MULTI_ID_HASH_SLOTS, nullptr);
    m->proto_hash.init(MULTI_PROTO_HASH_SLOTS, nullptr, nullptr, nullptr);
    if (rc == TELKE_OK) {
        m->admin = Telk_transfer_of(telk_easy_init());
        if (m->admin) {
            m->admin->multi = m;
            m->admin->state.internal = true;
            Telk_timers_init(m->admin);
        } else {
            rc = TELKE_OUT_OF_MEMORY;
        }
    }
    if (rc == TELKE_OK)
        rc = cpool_init(m, sizes.cpool_slots);
    if (rc == TELKE_OK)
        rc = sessions_init(m, sizes.session_slots);
    if (rc != TELKE_OK) {
        sessions_destroy(m);
        cpool_destroy(m);
        if (m->admin)
            telk_easy_cleanup(Telk_handle_of(m->admin));
        Telk_multi_sockets_destroy(m);
        m->dnscache.destroy();
        m->magic = 0;
        destroy(m);
        return nullptr;
    }

    m->msglist.init(nullptr);
    m->process.init(nullptr);
    m->pending.init(nullptr);
    m->msgsent.init(nullptr);
    m->max_concurrent_streams = MULTI_DEFAULT_CONCURRENT_STREAMS;
    m->last_timeout_ms = -1;
    m->multiplex = true;

    // The wakeup works with one eventfd as both ends. Without it the handle still works, only
    // telk_multi_wakeup cannot interrupt a wait.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m->wakeup_pair[0] = m->wakeup_pair[1] = fd >= 0 ? fd : -1;
    return m;
}

void Telk_multi_set_state(Transfer* t, MultiState state)
{
    if (t->mstate == state)
        return;
    Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate), "-> [%s]", Telk_multi_state_name(state));
    t->mstate = state;
    if (state == MultiState::Completed) {
        MultiHandle* m = t->multi;
        if (m && m->num_alive > 0 && --m->num_alive == 0)
            release_idle_buffers(m);
    }
    state_entry_action(t, state);
}

void Telk_multi_post_completion(Transfer* t, TELKcode result)
{
    MultiHandle* m = t->multi;
    if (t->internal_done) {
        t->internal_done(t, result);
    } else {
        t->msg.extmsg.msg = TELKMSG_DONE;
        t->msg.extmsg.easy_handle = Telk_handle_of(t);
        t->msg.extmsg.result = result;
        m->msglist.append(&t->msg, t->msg.list);
    }
    Telk_multi_set_state(t, MultiState::MsgSent);
    m->msgsent.append(t, t->multi_queue);
}

void Telk_multi_process_pending(MultiHandle* m)
{
    ListNode* node = m->pending.head();
    if (!node)
        return;
    Transfer* t = transfer_of_node(node);
    m->process.append(t, t->multi_queue);
    Telk_multi_set_state(t, MultiState::Connect);
    Telk_expire(t, 0, TIMEOUT_RUN_NOW);
}

LinkedList const* Telk_multi_queue_for_state(MultiHandle const* m, MultiState state)
{
    switch (state) {
    case MultiState::Pending: return &m->pending;
    case MultiState::MsgSent: return &m->msgsent;
    default: return &m->process;
    }
}

Transfer* Telk_multi_find_transfer(MultiHandle* m, int64_t mid)
{
    if (mid < 0)
        return nullptr;
    for (LinkedList* list : {&m->process, &m->msgsent, &m->pending}) {
        for (ListNode* node = list->head(); node; node = node->next()) {
            Transfer* t = transfer_of_node(node);
            if (t->mid == mid)
                return t;
        }
    }
    return nullptr;
}

TELKcode Telk_multi_xfer_buf_borrow(Transfer* t, char** buf, size_t* len)
{
    return borrow_buffer(t, kDownloadBuffer, t->set.buffer_size, buf, len);
}
void Telk_multi_xfer_buf_release(Transfer* t, char* buf)
{
    release_buffer(t, kDownloadBuffer, buf);
}
TELKcode Telk_multi_xfer_ulbuf_borrow(Transfer* t, char** buf, size_t* len)
{
    return borrow_buffer(t, kUploadBuffer, t->set.upload_buffer_size, buf, len);
}
void Telk_multi_xfer_ulbuf_release(Transfer* t, char* buf)
{
    release_buffer(t, kUploadBuffer, buf);
}

void Telk_multi_enter_callback(MultiHandle* m)
{
    if (m)
        m->in_callback = true;
}
void Telk_multi_leave_callback(MultiHandle* m)
{
    if (m)
        m->in_callback = false;
}

TELKcode Telk_easy_check_reentry(Transfer const* t)
{
    MultiHandle const* m = t->multi ? t->multi : t->private_multi;
    return Telk_multi_in_callback(m) ? TELKE_RECURSIVE_API_CALL : TELKE_OK;
}

} // namespace telk

extern "C" {

TELK_EXPORT TELKM* telk_multi_init(void)
{
    return telk::Telk_handle_of(telk::Telk_multi_handle_create(telk::MULTI_SIZES_DEFAULT));
}

TELK_EXPORT TELKMcode telk_multi_add_handle(TELKM* handle, TELK* easy)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    if (!t)
        return TELKM_BAD_EASY_HANDLE;
    if (t->multi)
        return TELKM_ADDED_ALREADY;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_add(m, t);
}

TELK_EXPORT TELKMcode telk_multi_remove_handle(TELKM* handle, TELK* easy)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    if (!t)
        return TELKM_BAD_EASY_HANDLE;
    if (!t->multi)
        return TELKM_OK;
    if (t->multi != m)
        return TELKM_BAD_EASY_HANDLE;
    if (m->num_easy == 0)
        return TELKM_INTERNAL_ERROR;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_remove(m, t);
}

TELK_EXPORT TELKMcode telk_multi_cleanup(TELKM* handle)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_cleanup(m);
}

TELKMcode Telk_multi_vsetopt(TELKM* handle, TELKMoption option, va_list args)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_setopt(m, option, args);
}

TELK_EXPORT TELKMsg* telk_multi_info_read(TELKM* handle, int* msgs_in_queue)
{
    if (msgs_in_queue)
        *msgs_in_queue = 0;
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m || m->in_callback)
        return nullptr;
    return telk::multi_info_read(m, msgs_in_queue);
}

TELK_EXPORT TELK** telk_multi_get_handles(TELKM* handle)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return nullptr;
    return telk::multi_get_handles(m);
}

} // extern "C"

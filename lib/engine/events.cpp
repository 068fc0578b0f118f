#include "engine/events.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "engine/timers.h"
#include "resolve/asyn.h"
#include "util/alloc.h"

#include <cstddef>
#include <cstring>

namespace telk {

namespace {

// The socket number is the key; its slot is the number modulo the slot count.
size_t socket_hash(void const* key, size_t, size_t slots)
{
    // The key arrives as untyped bytes, so it is copied out instead of being read through a cast
    // pointer.
    telk_socket_t fd;
    std::memcpy(&fd, key, sizeof fd);
    // The cast to unsigned keeps a negative number from giving a negative remainder. With 16
    // slots, socket 37 lands in slot 5. The slot count must not be 0.
    return size_t(static_cast<unsigned>(fd)) % slots;
}

// The socket hash's destructor: the entry is emptied and kept by its multi handle.
void socket_entry_free(void* value)
{
    auto* e = static_cast<SocketEntry*>(value);
    // The user tables are emptied here, not when the entry is taken again, so an entry on the
    // spare list has no users.
    e->xfers.clear();
    e->conns.clear();
    spare_push(e->owner->spare_entries, &SocketEntry::next_spare, e);
}

// An empty entry for socket s: a kept one, else a new one; null when out of memory.
SocketEntry* socket_entry_take(MultiHandle* m, telk_socket_t s)
{
    SocketEntry* e = spare_pop(m->spare_entries, &SocketEntry::next_spare);
    if (!e) {
        e = create<SocketEntry>();
        if (!e)
            return nullptr;
        // Just a new entry needs its tables set up; a spare one still has them, emptied when it
        // was released.
        e->xfers.init(SOCKET_XFER_SLOTS, nullptr);
        e->conns.init(SOCKET_CONN_SLOTS, nullptr);
    }
    // The destructor finds the spare list through owner, so it must be set before the entry can be
    // released. The counts and the action are reset because a spare entry still carries those of
    // its former socket.
    e->owner = m;
    e->fd = s;
    e->readers = 0;
    e->writers = 0;
    e->action = 0;
    e->socket_data = nullptr;
    return e;
}

} // namespace

// The pollset last announced for a user, as the announced-pollset tables hold it (by its first member),
// with the link of the multi handle's spare records.
struct PollsetRecord {
    // Must stay the first member: record_of turns a Pollset pointer back into its record by a
    // plain cast.
    Pollset ps;
    PollsetRecord* next_spare;
};

namespace {

PollsetRecord* record_of(Pollset* ps)
{
    static_assert(offsetof(PollsetRecord, ps) == 0);
    return reinterpret_cast<PollsetRecord*>(ps);
}

// An empty pollset record: a kept one, else a new one; null when out of memory.
Pollset* pollset_take(MultiHandle* m)
{
    PollsetRecord* r = spare_pop(m->spare_pollsets, &PollsetRecord::next_spare);
    if (!r && !(r = create<PollsetRecord>()))
        return nullptr;
    // A spare record still holds the set of its former user, so it is emptied on both paths.
    Telk_pollset_init(&r->ps);
    return &r->ps;
}

// Leaves the announced-pollset tables alone: the caller must also drop the table's pointer, or it
// would name a record that another user can take.
void pollset_release(MultiHandle* m, Pollset* ps)
{
    spare_push(m->spare_pollsets, &PollsetRecord::next_spare, record_of(ps));
}

bool pollset_free(int64_t, void* value, void* user)
{
    pollset_release(static_cast<MultiHandle*>(user), static_cast<Pollset*>(value));
    return true;
}

char const* in_text(unsigned action)
{
    return (action & POLL_IN) ? "IN" : "";
}
char const* out_text(unsigned action)
{
    return (action & POLL_OUT) ? "OUT" : "";
}

// Who uses a socket: a transfer, or a connection being shut down (announced with the admin handle).
struct SocketUser {
    bool is_connection;
    int64_t id;
    void* ptr;
    Transfer* t; // given to the socket callback and named in traces
};

// Transfer ids and connection ids are looked up in separate tables, so a transfer and a connection
// with the same number do not collide.
SocketUser user_of(Transfer* t)
{
    return SocketUser{false, t->mid, t, t};
}
SocketUser user_of(MultiHandle* m, Connection* conn)
{
    return SocketUser{true, conn->connection_id, conn, m->admin};
}

IdHashTable& users_of(SocketEntry* e, SocketUser const& u)
{
    return u.is_connection ? e->conns : e->xfers;
}
IdHashTable& announced_sets(MultiHandle* m, SocketUser const& u)
{
    return u.is_connection ? m->conn_pollsets : m->xfer_pollsets;
}
char const* kind_text(SocketUser const& u)
{
    return u.is_connection ? "connection" : "transfer";
}

SocketEntry* find_entry(MultiHandle* m, telk_socket_t s)
{
    return static_cast<SocketEntry*>(m->sockhash.get(&s, sizeof s));
}

void remove_entry(MultiHandle* m, telk_socket_t s)
{
    (void)m->sockhash.remove(&s, sizeof s);
}

TELKMcode call_socket_callback(MultiHandle* m, Transfer* t, telk_socket_t s, int action, void* socketp)
{
    // The application may have removed its callback since it was told about the socket.
    if (!m->socket_cb)
        return TELKM_OK;
    int rc;
    {
        // The inner block ends the scope as soon as the application returns, before its answer is
        // looked at.
        MultiCallbackScope scope(m);
        rc = m->socket_cb(Telk_handle_of(t), s, action, m->socket_userp, socketp);
    }
    // Just -1 counts as a failure, and it marks the whole multi handle dead; other return values
    // are accepted.
    if (rc == -1) {
        m->dead = true;
        return TELKM_ABORTED_BY_CALLBACK;
    }
    return TELKM_OK;
}

// One user's actions on the entry's socket changed from old_action to new_action.
TELKMcode update_entry(MultiHandle* m, Transfer* t, SocketEntry* e, unsigned old_action, unsigned new_action)
{
    // The caller must pass the user's true former action, since the counts move by the difference
    // alone. From IN to IN and OUT, the IN bit does not differ, so readers stays and writers goes
    // up by one.
    if (old_action == new_action)
        return TELKM_OK;
    if ((old_action ^ new_action) & POLL_IN)
        e->readers += (new_action & POLL_IN) ? 1 : -1;
    if ((old_action ^ new_action) & POLL_OUT)
        e->writers += (new_action & POLL_OUT) ? 1 : -1;
    Telk_trace_feature(t, &Telk_trace_multi, "ev update fd=%d, action '%s%s' -> '%s%s' (%d/%d r/w)", e->fd,
                       in_text(old_action), out_text(old_action), in_text(new_action), out_text(new_action),
                       e->readers, e->writers);
    unsigned combined =
        (e->readers > 0 ? unsigned(TELK_POLL_IN) : 0u) | (e->writers > 0 ? unsigned(TELK_POLL_OUT) : 0u);
    // The application hears about the socket as a whole, not about its users. When one of two
    // reading transfers leaves, readers falls from 2 to 1, the combined action is still IN, and no
    // call is made.
    if (combined == e->action)
        return TELKM_OK;
    Telk_trace_feature(t, &Telk_trace_multi, "ev update call(fd=%d, ev=%s%s)", e->fd, in_text(combined),
                       out_text(combined));
    TELKMcode rc = call_socket_callback(m, t, e->fd, int(combined), e->socket_data);
    // A refused action is not recorded, so the entry keeps the last one the callback accepted and
    // later changes are compared with that.
    if (rc == TELKM_OK)
        e->action = combined;
    return rc;
}

// Tells the application that socket s is gone and drops its entry.
TELKMcode forget_socket(MultiHandle* m, Transfer* t, telk_socket_t s, char const* reason)
{
    // A socket without an entry was never announced or is already forgotten, so a second call does
    // nothing.
    SocketEntry* e = find_entry(m, s);
    if (!e)
        return TELKM_OK;
    if (!m->socket_cb) {
        remove_entry(m, s);
        return TELKM_OK;
    }
    Telk_trace_feature(t, &Telk_trace_multi, "ev %s, call(fd=%d, ev=REMOVE)", reason, s);
    // Saved first, because removing the entry puts it on the spare list, where it can be taken for
    // another socket. Removal comes before the callback, so the application runs with the entry
    // already gone.
    void* socketp = e->socket_data;
    remove_entry(m, s);
    return call_socket_callback(m, t, s, TELK_POLL_REMOVE, socketp);
}

// What one announce step had to add, so a failed allocation can be undone.
struct Additions {
    // One announce step adds at most one entry and one registration for each socket of the set, so
    // both arrays are sized by the pollset limit.
    telk_socket_t created[POLLSET_MAX];
    unsigned created_count = 0;
    SocketEntry* registered[POLLSET_MAX];
    unsigned registered_count = 0;
};

// Registrations are undone first: removing an entry recycles it, and the pointers in registered
// would then name spare entries. No callback is needed, as the application has not yet been told
// of these additions.
void undo_additions(MultiHandle* m, SocketUser const& u, Additions const& added)
{
    for (unsigned i = 0; i < added.registered_count; ++i)
        users_of(added.registered[i], u).remove(u.id);
    for (unsigned i = 0; i < added.created_count; ++i)
        remove_entry(m, added.created[i]);
}

bool newly_registered(Additions const& added, SocketEntry const* e)
{
    for (unsigned i = 0; i < added.registered_count; ++i)
        if (added.registered[i] == e)
            return true;
    return false;
}

// Makes sure every socket of ps has an entry and knows u. Nothing is left behind on failure.
TELKMcode register_sockets(MultiHandle* m, SocketUser const& u, Pollset const& ps, Additions& added)
{
    for (unsigned i = 0; i < ps.count; ++i) {
        telk_socket_t s = ps.sockets[i];
        SocketEntry* e = find_entry(m, s);
        if (!e) {
            e = socket_entry_take(m, s);
            // When the table refuses the entry it does not own it, so the entry is handed back
            // directly and not through remove_entry.
            if (!e || !m->sockhash.add(&s, sizeof s, e)) {
                if (e)
                    socket_entry_free(e);
                undo_additions(m, u, added);
                return TELKM_OUT_OF_MEMORY;
            }
            // Noted before the user is added, so that a failure there also removes the entry just
            // created.
            added.created[added.created_count++] = s;
            Telk_trace_feature(u.t, &Telk_trace_multi, "ev new entry fd=%d", s);
        }
        IdHashTable& users = users_of(e, u);
        // A user already known is not listed in added, so undoing a later failure leaves its older
        // registration in place.
        if (users.get(u.id))
            continue;
        if (!users.set(u.id, u.ptr)) {
            undo_additions(m, u, added);
            return TELKM_OUT_OF_MEMORY;
        }
        added.registered[added.registered_count++] = e;
        Telk_trace_feature(u.t, &Telk_trace_multi,
                           "ev entry fd=%d, added %s #%lld, total=%zu/%zu (xfer/conn)", s, kind_text(u),
                           static_cast<long long>(u.id), e->xfers.count(), e->conns.count());
    }
    return TELKM_OK;
}

// Moves user u from its last announced set to now_set: register the new sockets, apply their
// actions, then drop the sockets no longer wanted. If the last set was socket 5 with IN and the
// new one is socket 7 with IN and OUT, 7 gets an entry and a callback for both, then 5 loses this
// user and is reported as removed if no one else uses it.
TELKMcode announce(MultiHandle* m, SocketUser const& u, Pollset const& now_set)
{
    IdHashTable& sets = announced_sets(m, u);
    auto* last = static_cast<Pollset*>(sets.get(u.id));
    // A user that never announced a socket and still wants none gets no record.
    if (!last && now_set.count == 0)
        return TELKM_OK;
    Pollset* fresh = nullptr;
    if (!last) {
        fresh = pollset_take(m);
        if (!fresh)
            return TELKM_OUT_OF_MEMORY;
        if (!sets.set(u.id, fresh)) {
            pollset_release(m, fresh);
            return TELKM_OUT_OF_MEMORY;
        }
        last = fresh;
    }
    Additions added;
    if (TELKMcode rc = register_sockets(m, u, now_set, added); rc != TELKM_OK) {
        // A record made for this call is taken out again. An older one stays unchanged, so the
        // next attempt compares with the same set as this one did.
        if (fresh) {
            sets.remove(u.id);
            pollset_release(m, fresh);
        }
        return rc;
    }

    // From here on nothing allocates: every change is applied, and the first callback failure returned.
    TELKMcode result = TELKM_OK;
    for (unsigned i = 0; i < now_set.count; ++i) {
        SocketEntry* e = find_entry(m, now_set.sockets[i]);
        if (!e)
            continue;
        // A user new to the entry has announced nothing on it yet, even when its last set had the
        // socket number: that socket was closed and the number is in use again.
        unsigned old_action = 0;
        // Without this test a reused socket number with the same action would look unchanged, and
        // the new entry would keep counts of 0 and never be announced.
        if (!newly_registered(added, e))
            (void)Telk_pollset_find(last, now_set.sockets[i], &old_action);
        TELKMcode rc = update_entry(m, u.t, e, old_action, now_set.actions[i]);
        if (result == TELKM_OK)
            result = rc;
    }
    for (unsigned i = 0; i < last->count; ++i) {
        telk_socket_t s = last->sockets[i];
        if (Telk_pollset_find(&now_set, s, nullptr))
            continue;
        SocketEntry* e = find_entry(m, s);
        // Telk_multi_will_close drops the entry but leaves the number in its users' last sets. The
        // entry may therefore be gone, or belong to a new socket that this user never joined,
        // whose counts must not be lowered.
        if (!e || !users_of(e, u).get(u.id)) {
            Telk_trace_feature(u.t, &Telk_trace_multi,
                               "ev entry fd=%d, %s lost interest but is not registered", s,
                               u.is_connection ? "conn" : "transfer");
            continue;
        }
        users_of(e, u).remove(u.id);
        TELKMcode rc;
        // The user is already removed, so these counts show who remains. With others left, just
        // this user's actions are withdrawn; otherwise the entry goes as a whole and its reader
        // and writer counts need no adjusting.
        if (e->xfers.count() || e->conns.count()) {
            rc = update_entry(m, u.t, e, last->actions[i], 0);
            Telk_trace_feature(u.t, &Telk_trace_multi,
                               "ev entry fd=%d, removed %s, total=%zu/%zu (xfer/conn)", s, kind_text(u),
                               e->xfers.count(), e->conns.count());
        } else {
            rc = forget_socket(m, u.t, s, "last user gone");
        }
        if (result == TELKM_OK)
            result = rc;
    }
    *last = now_set;
    // The new set is stored even after a failed callback, because the counts already reflect it
    // and the next comparison must start from there.
    return result;
}

// Announcing an empty set withdraws the user from its sockets, with the usual callbacks, whose
// failure is ignored. The record is released last because announce still reads and writes it. This
// also works after the application has removed its callback: entries are then dropped without a
// call.
void forget_user(MultiHandle* m, SocketUser const& u)
{
    auto* last = static_cast<Pollset*>(announced_sets(m, u).get(u.id));
    if (!last)
        return;
    Pollset empty;
    Telk_pollset_init(&empty);
    (void)announce(m, u, empty);
    announced_sets(m, u).remove(u.id);
    pollset_release(m, last);
}

bool receive_paused(Transfer const* t)
{
    return (t->req.keepon & KEEP_RECV_PAUSE) != 0;
}
bool send_paused(Transfer const* t)
{
    return (t->req.keepon & KEEP_SEND_PAUSE) != 0;
}
bool wants_send(Transfer const* t)
{
    // True when KEEP_SEND is set and neither the hold nor the pause bit is; either of those makes
    // the masked value differ.
    return (t->req.keepon & (KEEP_SEND | KEEP_SEND_HOLD | KEEP_SEND_PAUSE)) == KEEP_SEND;
}

// The sockets the request receives and sends on, as the protocol's transfer set-up chose them; the
// connection's main socket before it did.
telk_socket_t request_recv_socket(Transfer const* t)
{
    return t->conn->sock[t->req.recv_sockindex >= 0 ? t->req.recv_sockindex : FIRSTSOCKET];
}
telk_socket_t request_send_socket(Transfer const* t)
{
    return t->conn->sock[t->req.send_sockindex >= 0 ? t->req.send_sockindex : FIRSTSOCKET];
}

unsigned resolver_sockets(Transfer* t, telk_socket_t socks[POLLSET_MAX], void*)
{
    return unsigned(Telk_resolver_getsock(t, socks));
}

// While resolving, the transfer waits for the resolver thread's completion descriptor.
void resolver_pollset(Transfer* t, Pollset* ps)
{
    Telk_pollset_add_socks(t, ps, resolver_sockets, nullptr);
}

// The state's choice of sockets; false for states that wait on no socket.
bool state_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    // A protocol's own hook replaces the default choice for its state entirely. The connection
    // gets to adjust the result afterwards, in Telk_multi_transfer_pollset.
    ProtocolHandler const* h = conn->handler;
    telk_socket_t first = conn->sock[FIRSTSOCKET];
    switch (t->mstate) {
    case MultiState::Resolving: resolver_pollset(t, ps); return true;
    case MultiState::Connecting:
    case MultiState::Tunneling: Telk_pollset_change(t, ps, first, POLL_IN, 0); return true;
    case MultiState::ProtoConnect:
    case MultiState::ProtoConnecting:
        if (h && h->pollset_protocol_connect)
            (void)h->pollset_protocol_connect(t, conn, ps);
        else
            Telk_pollset_change(t, ps, first, POLL_IN, 0);
        return true;
    case MultiState::Do:
    case MultiState::Doing:
        if (h && h->pollset_doing)
            (void)h->pollset_doing(t, conn, ps);
        else
            Telk_pollset_change(t, ps, request_recv_socket(t), POLL_OUT, 0);
        return true;
    case MultiState::DoingMore:
        if (h && h->pollset_do_more)
            (void)h->pollset_do_more(t, conn, ps);
        else
            Telk_pollset_change(t, ps, request_recv_socket(t), POLL_OUT, 0);
        return true;
    case MultiState::Did:
    case MultiState::Performing:
        if (h && h->pollset_performing) {
            (void)h->pollset_performing(t, conn, ps);
        } else {
            // A paused direction is left out, so the socket does not wake the transfer for data it
            // will not move. Both directions can be asked for at once. When the protocol has a
            // hook, these flags are not applied here.
            if ((t->req.keepon & KEEP_RECV) && !receive_paused(t))
                Telk_pollset_change(t, ps, request_recv_socket(t), POLL_IN, 0);
            if (wants_send(t))
                Telk_pollset_change(t, ps, request_send_socket(t), POLL_OUT, 0);
        }
        return true;
    case MultiState::Init:
    case MultiState::Pending:
    case MultiState::Setup:
    case MultiState::Connect:
    case MultiState::RateLimiting:
    case MultiState::Done:
    case MultiState::Completed:
    case MultiState::MsgSent: return false;
    }
    return false;
}

void trace_pollset(Transfer* t, Pollset const* ps, char const* caller)
{
    // Returns before the timers are counted, as that number serves the trace text alone.
    if (!Telk_trace_multi.log_level)
        return;
    size_t timeouts = Telk_expire_count(t);
    switch (ps->count) {
    case 0:
        // An empty set is often explained by a pause, so this case alone prints the pause flags.
        Telk_trace_feature(t, &Telk_trace_multi, "%s pollset[], timeouts=%zu, paused %d/%d (r/w)", caller,
                           timeouts, receive_paused(t), send_paused(t));
        break;
    case 1:
        Telk_trace_feature(t, &Telk_trace_multi, "%s pollset[fd=%d %s%s], timeouts=%zu", caller,
                           ps->sockets[0], in_text(ps->actions[0]), out_text(ps->actions[0]), timeouts);
        break;
    case 2:
        Telk_trace_feature(t, &Telk_trace_multi, "%s pollset[fd=%d %s%s, fd=%d %s%s], timeouts=%zu", caller,
                           ps->sockets[0], in_text(ps->actions[0]), out_text(ps->actions[0]), ps->sockets[1],
                           in_text(ps->actions[1]), out_text(ps->actions[1]), timeouts);
        break;
    default:
        Telk_trace_feature(t, &Telk_trace_multi, "%s pollset[fds=%u], timeouts=%zu", caller, ps->count,
                           timeouts);
        break;
    }
}

} // namespace

TELKcode Telk_multi_sockets_init(MultiHandle* m, size_t socket_slots)
{
    // At least one slot is forced, since socket_hash divides by the slot count.
    m->sockhash.init(socket_slots ? socket_slots : 1, socket_hash, nullptr, socket_entry_free);
    return TELKE_OK;
}

// The order matters: destroying the hash pushes its entries onto the spare list, and the visits do
// the same with the pollset records. Freeing the spare lists before that would leave those objects
// behind. The application gets no removal calls from here.
void Telk_multi_sockets_destroy(MultiHandle* m)
{
    m->sockhash.destroy();
    for (IdHashTable* sets : {&m->xfer_pollsets, &m->conn_pollsets}) {
        (void)sets->visit(pollset_free, m);
        sets->clear();
    }
    spare_destroy_all(m->spare_entries, &SocketEntry::next_spare);
    spare_destroy_all(m->spare_pollsets, &PollsetRecord::next_spare);
}

void Telk_multi_transfer_pollset(Transfer* t, Pollset* ps, char const* caller)
{
    // Done before the first early return, so the caller gets an empty set whenever there is no
    // connection, the state is out of range or it waits on no socket.
    Telk_pollset_init(ps);
    Connection* conn = t->conn;
    if (!conn)
        return;
    if (int(t->mstate) >= MULTI_STATE_COUNT) {
        Telk_failf(t, "multi_getsock: unexpected multi state %d", int(t->mstate));
        return;
    }
    if (!state_pollset(t, conn, ps))
        return;
    Telk_conn_adjust_pollset(t, conn, ps);
    trace_pollset(t, ps, caller);
    // With no socket, timer, pause or shutdown to account for the empty set, nothing known here
    // would wake the transfer again. States that wait on no socket have already returned and do
    // not warn.
    if (ps->count == 0 && Telk_expire_count(t) == 0 && !receive_paused(t) && !send_paused(t) &&
        !Telk_shutdown_started(t, FIRSTSOCKET))
        Telk_infof(t, "WARNING: no socket in pollset or timer, transfer may stall!");
}

TELKMcode Telk_multi_update_sockets(MultiHandle* m, Transfer* t)
{
    // Without a socket callback no interest is tracked, so no entries or records are made.
    if (!m->socket_cb)
        return TELKM_OK;
    Pollset ps;
    Telk_multi_transfer_pollset(t, &ps, "ev assess");
    return announce(m, user_of(t), ps);
}

// For a caller that has already worked out the pollset; it replaces the transfer's last announced
// set just as Telk_multi_update_sockets would.
TELKMcode Telk_multi_announce_pollset(MultiHandle* m, Transfer* t, Pollset const& ps)
{
    if (!m->socket_cb)
        return TELKM_OK;
    return announce(m, user_of(t), ps);
}

// The connection has its own id and last set here, while the callback is given the admin handle.
TELKMcode Telk_multi_update_connection_sockets(MultiHandle* m, Connection* conn, Pollset const& ps)
{
    if (!m->socket_cb)
        return TELKM_OK;
    return announce(m, user_of(m, conn), ps);
}

void Telk_multi_sockets_forget(MultiHandle* m, Transfer* t)
{
    forget_user(m, user_of(t));
}

void Telk_multi_connection_sockets_forget(MultiHandle* m, Connection* conn)
{
    forget_user(m, user_of(m, conn));
}

// Drops the entry whoever still uses the socket, because the system may give the same number to
// the next socket opened. The users' last sets keep the number, and announce copes with that by
// checking registration.
void Telk_multi_will_close(Transfer* t, telk_socket_t s)
{
    if (!t || !t->multi || s == TELK_SOCKET_BAD)
        return;
    Telk_trace_feature(t, &Telk_trace_multi, "Telk_multi_will_close fd=%d", s);
    (void)forget_socket(t->multi, t, s, "socket done");
}

// The pointer holds until the entry is removed; after that the same object may serve another
// socket.
SocketEntry* Telk_multi_socket_entry(MultiHandle* m, telk_socket_t s)
{
    return s == TELK_SOCKET_BAD ? nullptr : find_entry(m, s);
}

} // namespace telk

#include "engine/timers.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"

namespace telk {

namespace {

TimeoutEntry* entry_of(ListNode* node)
{
    return static_cast<TimeoutEntry*>(node->payload());
}

// Takes t's node out of the tree; a tree that does not know the node is traced, naming the purpose.
enum class RemoveFor { Rearm, Clear };
void tree_remove(MultiHandle* m, Transfer* t, RemoveFor purpose)
{
    TransferTimers& tm = t->timers;
    if (!tm.has_expire)
        return;
    int rc = Telk_splay_remove(m->timetree, &tm.node, &m->timetree);
    if (rc != SPLAY_REMOVED) {
        if (purpose == RemoveFor::Clear)
            Telk_infof(t, "Internal error clearing splay node = %d", rc);
        else
            Telk_infof(t, "Internal error removing splay node = %d", rc);
    }
    // Cleared whatever the tree answered, so the node counts as free for the next tree_insert.
    tm.has_expire = false;
    tm.expire_time = TimePoint{0, 0};
}

// The node must be out of the tree on entry, since it has room for one key: callers run
// tree_remove first or have just popped it.
void tree_insert(MultiHandle* m, Transfer* t, TimePoint key)
{
    TransferTimers& tm = t->timers;
    tm.expire_time = key;
    tm.has_expire = true;
    Telk_splay_set_payload(&tm.node, t);
    m->timetree = Telk_splay_insert(key, m->timetree, &tm.node);
}

// Keys t's node by its earliest armed deadline, or takes it out when none is left.
void rekey(MultiHandle* m, Transfer* t)
{
    ListNode* first = t->timers.list.head();
    // An unchanged key needs no tree work, which is the usual case when a later timer is disarmed.
    if (first && t->timers.has_expire && entry_of(first)->time == t->timers.expire_time)
        return;
    tree_remove(m, t, RemoveFor::Rearm);
    if (first)
        tree_insert(m, t, entry_of(first)->time);
}

} // namespace

void Telk_timers_init(Transfer* t)
{
    TransferTimers& tm = t->timers;
    // Entries are unlinked before the list is initialised again, so none keeps a link into the old
    // list.
    while (ListNode* node = tm.list.head())
        LinkedList::unlink(*node);
    tm.list.init(nullptr);
    for (unsigned i = 0; i < TIMEOUT_SLOTS; ++i) {
        tm.entries[i].id = TimeoutId(i);
        tm.entries[i].time = TimePoint{0, 0};
    }
    tm.has_expire = false;
    tm.expire_time = TimePoint{0, 0};
    tm.node = SplayNode{};
}

void Telk_expire(Transfer* t, int64_t ms, TimeoutId id)
{
    MultiHandle* m = t->multi;
    if (!m || id >= TIMEOUT_SLOTS)
        return;
    if (ms < 0)
        ms = 0;
    TransferTimers& tm = t->timers;
    TimeoutEntry& entry = tm.entries[id];
    LinkedList::unlink(entry.list);

    TimePoint deadline = Telk_time_add_ms(Telk_now(), ms);
    entry.time = deadline;
    entry.id = id;
    // After the last entry that is not later, so equal deadlines keep their arming order.
    ListNode* after = nullptr;
    for (ListNode* node = tm.list.head(); node; node = node->next()) {
        if (time_compare(entry_of(node)->time, deadline) > 0)
            break;
        after = node;
    }
    tm.list.insert_after(after, &entry, entry.list);

    if (tm.has_expire && time_compare(tm.expire_time, deadline) <= 0)
        return;
    tree_remove(m, t, RemoveFor::Rearm);
    tree_insert(m, t, deadline);
}

void Telk_expire_done(Transfer* t, TimeoutId id)
{
    if (id >= TIMEOUT_SLOTS || !t->timers.entries[id].list.list())
        return;
    LinkedList::unlink(t->timers.entries[id].list);
    // Without a multi handle there is no tree to update, so the list change is all.
    if (t->multi)
        rekey(t->multi, t);
}

bool Telk_expire_clear(Transfer* t)
{
    TransferTimers& tm = t->timers;
    if (!tm.has_expire)
        return false;
    if (t->multi)
        tree_remove(t->multi, t, RemoveFor::Clear);
    // Repeated here because tree_remove is skipped when the transfer has no multi handle.
    tm.has_expire = false;
    tm.expire_time = TimePoint{0, 0};
    while (ListNode* node = tm.list.head())
        LinkedList::unlink(*node);
    Telk_trace_feature(t, &Telk_trace_multi, "Expire cleared");
    return true;
}

bool Telk_expire_armed(Transfer const* t, TimeoutId id)
{
    return id < TIMEOUT_SLOTS && t->timers.entries[id].list.list() != nullptr;
}

size_t Telk_expire_count(Transfer const* t)
{
    return t->timers.list.size();
}

Transfer* Telk_multi_take_due(MultiHandle* m, TimePoint now)
{
    SplayNode* removed = nullptr;
    m->timetree = Telk_splay_take_first(now, m->timetree, &removed);
    if (!removed)
        return nullptr;
    auto* t = static_cast<Transfer*>(Telk_splay_payload(removed));
    TransferTimers& tm = t->timers;
    tm.has_expire = false;
    tm.expire_time = TimePoint{0, 0};
    // The list is sorted, so the first entry later than now ends the loop. With now at 10 and
    // deadlines 4, 9 and 15, the first two go and the node returns keyed by 15; the caller gets
    // the transfer once and is not told which timers passed.
    while (ListNode* node = tm.list.head()) {
        if (time_compare(entry_of(node)->time, now) > 0)
            break;
        LinkedList::unlink(*node);
    }
    if (ListNode* first = tm.list.head())
        tree_insert(m, t, entry_of(first)->time);
    return t;
}

Transfer* Telk_multi_peek_due(MultiHandle* m, TimePoint now)
{
    if (!m->timetree)
        return nullptr;
    // Splaying restructures the tree, so the new root must be stored even though nothing is
    // removed.
    m->timetree = Telk_splay(TimePoint{INT64_MIN, 0}, m->timetree);
    if (time_compare(m->timetree->key, now) > 0)
        return nullptr;
    return static_cast<Transfer*>(Telk_splay_payload(m->timetree));
}

int64_t Telk_multi_next_timeout(MultiHandle* m, TimePoint now, TimePoint* deadline)
{
    if (m->dead) {
        if (deadline)
            *deadline = now;
        return 0;
    }
    if (!m->timetree)
        return -1;
    // Splaying for the smallest possible key brings the earliest node to the root.
    m->timetree = Telk_splay(TimePoint{INT64_MIN, 0}, m->timetree);
    TimePoint key = m->timetree->key;
    if (deadline)
        *deadline = key;
    // Rounding up keeps the application from waking just before the deadline: 300 us left is
    // reported as 1 ms, not 0.
    if (time_compare(key, now) > 0)
        return Telk_timediff_ceil_ms(key, now);
    return 0;
}

TELKMcode Telk_multi_update_timer(MultiHandle* m)
{
    if (!m->timer_cb || m->dead)
        return TELKM_OK;
    TimePoint deadline{0, 0};
    int64_t ms = Telk_multi_next_timeout(m, Telk_now(), &deadline);
    if (ms < 0) {
        if (m->last_timeout_ms == -1)
            return TELKM_OK;
        // Forgetting the old deadline makes the next one count as a change, even if it has the
        // same value.
        m->last_expire_set = false;
    } else {
        // Deadlines are compared rather than ms, which shrinks as time passes: a deadline at 10 s
        // is 2000 ms away at 8 s and 1000 ms at 9 s, yet needs no second call.
        if (m->last_expire_set && m->last_expire_ts == deadline)
            return TELKM_OK;
        m->last_expire_ts = deadline;
        m->last_expire_set = true;
    }
    m->last_timeout_ms = long(ms);
    int rc;
    {
        MultiCallbackScope scope(m);
        rc = m->timer_cb(Telk_handle_of(m), long(ms), m->timer_userp);
    }
    // Other return values count as success. Once dead is set, this function stops calling back and
    // Telk_multi_next_timeout answers 0.
    if (rc == -1) {
        m->dead = true;
        return TELKM_ABORTED_BY_CALLBACK;
    }
    return TELKM_OK;
}

} // namespace telk

extern "C" {

TELK_EXPORT TELKMcode telk_multi_timeout(TELKM* handle, long* timeout_ms)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    if (!timeout_ms)
        return TELKM_BAD_FUNCTION_ARGUMENT;
    *timeout_ms = long(telk::Telk_multi_next_timeout(m, telk::Telk_now(), nullptr));
    return TELKM_OK;
}

} // extern "C"

// The event-driven side of the multi interface: telk_multi_socket_action and its relatives, and
// telk_multi_assign.
#include "easy/sigpipe.h"
#include "easy/transfer.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/timers.h"

namespace telk {

namespace {

// The connections in shutdown take their next step with the admin handle: the one on socket s, or
// every one (TELK_SOCKET_TIMEOUT) when a timer fired.
void run_connection_shutdowns(MultiHandle* m, telk_socket_t s)
{
    if (!m->admin)
        return;
    SigpipeScope sigpipe(m->admin);
    Telk_cshutdn_perform(&m->cshutdn, m->admin, s);
}

bool arm_run_now(int64_t, void* value, void*)
{
    Telk_expire(static_cast<Transfer*>(value), 0, TIMEOUT_RUN_NOW);
    return true;
}

// Runs the transfers due at now, each once. A transfer that comes due again while the round runs (it
// armed a timer for at once) waits for the next round, so a transfer that keeps asking to run again
// cannot hold the caller forever when the clock does not move. Each transfer runs with SIGPIPE
// ignored unless it set TELKOPT_NOSIGNAL; pipe keeps what to put back.
TELKMcode run_due(MultiHandle* m, TimePoint now, SigpipeState* pipe, bool* ran, bool* shutdowns_due)
{
    uint64_t round = ++m->run_round;
    for (;;) {
        Transfer* first = Telk_multi_peek_due(m, now);
        if (!first || first->timers.run_round == round)
            return TELKM_OK;
        Transfer* t = Telk_multi_take_due(m, now);
        if (!t)
            return TELKM_OK;
        t->timers.run_round = round;
        if (t == m->admin) {
            // A shutdown deadline passed: every connection in shutdown is looked at, not only the
            // one on the socket that brought us here.
            *shutdowns_due = true;
            continue;
        }
        Telk_sigpipe_apply(t, pipe);
        *ran = true;
        TELKMcode rc = Telk_multi_run_transfer(m, now, t);
        if (rc == TELKM_OK)
            rc = Telk_multi_update_sockets(m, t);
        if (rc != TELKM_OK)
            return rc;
    }
}

TELKMcode finish(MultiHandle* m, TELKMcode result, int* running)
{
    if (m->recheck) {
        m->recheck = false;
        Telk_multi_process_pending(m);
    }
    if (running)
        *running = int(m->num_alive);
    if (result != TELKM_OK)
        return result;
    return Telk_multi_update_timer(m);
}

TELKMcode multi_socket(MultiHandle* m, telk_socket_t s, int* running)
{
    TimePoint now = Telk_now();
    bool shutdowns = false;
    if (s == TELK_SOCKET_TIMEOUT) {
        // The application's timer fired: the next deadline is announced again even when unchanged.
        m->last_expire_set = false;
        shutdowns = true;
    } else if (SocketEntry* e = Telk_multi_socket_entry(m, s)) {
        (void)e->xfers.visit(arm_run_now, nullptr);
        if (e->conns.count())
            shutdowns = true;
    }

    bool ran = false;
    bool shutdowns_due = false;
    SigpipeState pipe = Telk_sigpipe_none();
    TELKMcode result = run_due(m, now, &pipe, &ran, &shutdowns_due);
    if (result == TELKM_OK && ran) {
        ran = false;
        result = run_due(m, Telk_now(), &pipe, &ran, &shutdowns_due);
    }
    Telk_sigpipe_restore(&pipe);
    if (shutdowns_due)
        run_connection_shutdowns(m, TELK_SOCKET_TIMEOUT);
    else if (shutdowns)
        run_connection_shutdowns(m, s);
    return finish(m, result, running);
}

TELKMcode multi_socket_all(MultiHandle* m, int* running)
{
    int ignored;
    TELKMcode result = Telk_multi_perform_all(m, &ignored);
    if (result == TELKM_OK) {
        for (ListNode* node = m->process.head(); node; node = node->next()) {
            result = Telk_multi_update_sockets(m, static_cast<Transfer*>(node->payload()));
            if (result != TELKM_OK)
                break;
        }
    }
    run_connection_shutdowns(m, TELK_SOCKET_TIMEOUT);
    return finish(m, result, running);
}

} // namespace

} // namespace telk

extern "C" {

TELK_EXPORT TELKMcode telk_multi_socket_action(TELKM* handle, telk_socket_t s, int, int* running_handles)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_socket(m, s, running_handles);
}

TELK_EXPORT TELKMcode telk_multi_socket(TELKM* handle, telk_socket_t s, int* running_handles)
{
    return telk_multi_socket_action(handle, s, 0, running_handles);
}

TELK_EXPORT TELKMcode telk_multi_socket_all(TELKM* handle, int* running_handles)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_socket_all(m, running_handles);
}

TELK_EXPORT TELKMcode telk_multi_assign(TELKM* handle, telk_socket_t s, void* sockp)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    telk::SocketEntry* e = telk::Telk_multi_socket_entry(m, s);
    if (!e)
        return TELKM_BAD_SOCKET;
    e->socket_data = sockp;
    return TELKM_OK;
}

} // extern "C"

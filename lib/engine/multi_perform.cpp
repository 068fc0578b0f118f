// The transfer state machine and telk_multi_perform.
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/lifecycle.h"
#include "easy/sigpipe.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/statemachine.h"
#include "engine/timers.h"
#include "engine/transfer.h"
#include "resolve/resolve.h"
#include "util/alloc.h"
#include "util/debug_assert.h"

#include <algorithm>

namespace telk {

namespace {

// Name resolution: whether the lookup of t's host has finished (*found). The resolver answers from
// its running lookup; an entry another transfer put into the cache meanwhile is not looked for.
TELKcode resolve_check(Transfer* t, bool* found)
{
    // The entry tells whether the lookup is finished, not the return code: TELKE_OK with a null
    // entry means it is still running, and state_resolving then leaves the transfer in RESOLVING.
    DnsEntry* entry = nullptr;
    TELKcode rc = Telk_resolv_check(t, &entry);
    *found = entry != nullptr;
    return rc;
}
// One round of the state machine for one transfer.
struct Step {
    MultiHandle* m;
    Transfer* t;
    // The caller passes one time for the whole round. state_setup and state_connect read the clock
    // again, so the timeout checks and rate limits that follow in the same run use the newer
    // value.
    TimePoint now;
    // Unlike stream_error and rc, this is not reset between the passes of run_transfer's loop, so
    // an error set in one pass is still there when DONE hands it to Telk_multi_done and when the
    // completion is posted.
    TELKcode result;
    // Set along with an error when the connection must not survive it: after_step then detaches
    // and disconnects whatever connection the transfer still has.
    bool stream_error;
    TELKMcode rc; // TELKM_CALL_MULTI_PERFORM: run again at once
};

// Changes the state without asking for another pass. Unless a recheck is due, the run ends there
// and the transfer waits for its next run.
void set_state(Step& s, MultiState state)
{
    Telk_multi_set_state(s.t, state);
}

// Changes the state and has run_transfer's loop go round once more, so the new state is run within
// the same call.
void again(Step& s, MultiState state)
{
    Telk_multi_set_state(s.t, state);
    s.rc = TELKM_CALL_MULTI_PERFORM;
}

ProtocolHandler const* handler_of(Transfer const* t)
{
    return t->conn ? t->conn->handler : nullptr;
}

// True for a connection this transfer opened itself and that can carry several transfers. The
// callers then wake a pending transfer, which may be able to join it.
bool new_multiplexed(Transfer const* t)
{
    return t->conn && !t->conn->bits.reuse && Telk_conn_is_multiplex(t->conn, FIRSTSOCKET);
}

// A request error while the transfer moves data: the connection is not to be reused, unless a second
// connection carries the data or only one stream of a multiplexed connection failed.
void fail_while_transferring(Step& s)
{
    ProtocolHandler const* h = handler_of(s.t);
    if (!(h && (h->flags & PROTO_FLAG_DUAL)) && s.result != TELKE_HTTP2_STREAM)
        Telk_conn_mark_for_closing(s.t, "transfer failed");
    (void)Telk_multi_done(s.t, s.result, true);
}

// The handler's follow for url. Without the slot a transfer cannot follow: TELKE_TOO_MANY_REDIRECTS.
TELKcode follow(Transfer* t, ProtocolHandler const* h, char const* url, FollowKind kind)
{
    if (!h || !h->follow)
        return TELKE_TOO_MANY_REDIRECTS;
    return h->follow(t, url, kind);
}

// A failure leaves the transfer in INIT with the error in s.result; run_state tests that before it
// goes on to the set-up and connect steps.
void state_init(Step& s)
{
    s.result = Telk_pretransfer(s.t);
    if (s.result != TELKE_OK)
        return;
    set_state(s, MultiState::Setup);
    Telk_pgrs_record_time(s.t, ProgressTimer::StartOp);
}

// Redirects and retries come back here and not to INIT, so StartSingle is recorded for each
// request while StartOp keeps the start of the whole operation. A timeout of zero arms no timer.
void state_setup(Step& s)
{
    Telk_pgrs_record_time(s.t, ProgressTimer::StartSingle);
    s.now = Telk_now();
    if (s.t->set.timeout)
        Telk_expire(s.t, s.t->set.timeout, TIMEOUT_TRANSFER);
    if (s.t->set.connecttimeout)
        Telk_expire(s.t, s.t->set.connecttimeout, TIMEOUT_CONNECT);
    set_state(s, MultiState::Connect);
}

void state_connect(Step& s)
{
    bool async = false;
    bool connected = false;
    Transfer* t = s.t;
    t->state.done = false; // a new request begins: its multi_done is still to run
    // A hook set on the transfer takes the place of Telk_connect and must report through the same
    // two flags.
    s.result = t->connect_hook ? t->connect_hook(t, &async, &connected) : Telk_connect(t, &async, &connected);
    // Having to wait for a connection is no failure, so the result goes back to TELKE_OK;
    // otherwise after_step would complete the transfer. The state and the queue change together
    // because run_transfer asserts that a transfer sits in the queue its state belongs to.
    if (s.result == TELKE_NO_CONNECTION_AVAILABLE) {
        set_state(s, MultiState::Pending);
        s.m->pending.append(t, t->multi_queue);
        s.result = TELKE_OK;
        return;
    }
    // Runs whether the attempt succeeded or failed, as either may let a waiting transfer go on.
    // The return above skips it, so a transfer that has just been queued does not set the queue
    // moving itself.
    Telk_multi_process_pending(s.m);
    if (s.result != TELKE_OK)
        return;
    Telk_pgrs_record_time(t, ProgressTimer::PostQueue);
    s.now = Telk_now();
    // A running lookup has to be waited for, so RESOLVING is entered without another pass. The
    // other two outcomes can make progress at once and ask for one.
    if (async) {
        set_state(s, MultiState::Resolving);
    } else if (connected) {
        if (new_multiplexed(t))
            Telk_multi_process_pending(s.m);
        again(s, MultiState::ProtoConnect);
    } else {
        again(s, MultiState::Connecting);
    }
}

// Returns a multi error of the socket bookkeeping, which ends the whole call.
TELKMcode state_resolving(Step& s)
{
    bool found = false;
    s.result = resolve_check(s.t, &found);
    // Done on every check and before the lookup's result is looked at, so the socket bookkeeping
    // is brought up to date even when the lookup is unfinished or has failed.
    TELKMcode mrc = Telk_multi_update_sockets(s.m, s.t);
    if (mrc != TELKM_OK)
        return mrc;
    if (s.result == TELKE_OK && found) {
        bool connected = false;
        s.result = Telk_once_resolved(s.t, &connected);
        if (s.result == TELKE_OK)
            again(s, connected ? MultiState::ProtoConnect : MultiState::Connecting);
    }
    // Covers both a failed lookup and a failure of Telk_once_resolved after a successful one.
    if (s.result != TELKE_OK)
        s.stream_error = true;
    return TELKM_OK;
}

// While the connection is still being made neither branch is taken: rc stays TELKM_OK, the loop
// ends and the state is tried again on the next run.
void state_connecting(Step& s)
{
    bool connected = false;
    s.result = Telk_conn_connect(s.t, FIRSTSOCKET, Blocking::No, &connected);
    if (s.result != TELKE_OK) {
        (void)Telk_multi_done(s.t, s.result, true);
        s.stream_error = true;
        return;
    }
    if (connected) {
        if (new_multiplexed(s.t))
            Telk_multi_process_pending(s.m);
        again(s, MultiState::ProtoConnect);
    }
}

void state_tunneling(Step& s)
{
    bool connected = false;
    s.t->conn->bits.connect_only = true;
    s.result = Telk_conn_connect(s.t, FIRSTSOCKET, Blocking::No, &connected);
    if (s.result != TELKE_OK)
        s.stream_error = true;
    else
        again(s, MultiState::ProtoConnect);
}

// A reused connection went through the protocol's own connect phase earlier and goes straight to
// DO. On a new one, protoconnstart makes sure protocol_connect is not called again once it has
// succeeded.
void state_protoconnect(Step& s)
{
    Connection* conn = s.t->conn;
    ProtocolHandler const* h = conn->handler;
    if (conn->bits.reuse) {
        again(s, MultiState::Do);
        return;
    }
    if (conn->bits.protoconnstart && Telk_conn_is_connected(conn, FIRSTSOCKET)) {
        again(s, h && h->protocol_connecting ? MultiState::ProtoConnecting : MultiState::Do);
        return;
    }
    bool done = false;
    // done becomes true first so that a handler without protocol_connect moves on to DO. A handler
    // that has the slot may clear it, which leads to PROTOCONNECTING.
    if (!conn->bits.protoconnstart) {
        done = true;
        if (h && h->protocol_connect)
            s.result = h->protocol_connect(s.t, &done);
        if (s.result != TELKE_OK) {
            (void)Telk_multi_done(s.t, s.result, true);
            s.stream_error = true;
            return;
        }
        conn->bits.protoconnstart = true;
    }
    again(s, done ? MultiState::Do : MultiState::ProtoConnecting);
}

void state_protoconnecting(Step& s)
{
    ProtocolHandler const* h = handler_of(s.t);
    // Without the slot there is nothing to wait for, so done starts true. With it, only the
    // handler can set done, and until then the transfer stays in this state with no further pass.
    bool done = true;
    if (h && h->protocol_connecting) {
        done = false;
        s.result = h->protocol_connecting(s.t, &done);
        if (s.result != TELKE_OK) {
            (void)Telk_multi_done(s.t, s.result, true);
            s.stream_error = true;
            return;
        }
    }
    if (done)
        again(s, MultiState::Do);
}

// The pre-request callback: non-zero from it ends the transfer.
bool prereq_aborts(Step& s)
{
    Transfer* t = s.t;
    if (!t->set.fprereq)
        return false;
    Connection* conn = t->conn;
    int rc;
    {
        // The inner block limits the in-callback mark to the call itself. While the callback runs,
        // telk_multi_perform on this handle returns TELKM_RECURSIVE_API_CALL.
        MultiCallbackScope scope(s.m);
        rc = t->set.fprereq(t->set.prereq_userp, conn->primary.remote_ip, conn->primary.local_ip,
                            conn->primary.remote_port, conn->primary.local_port);
    }
    return rc != TELK_PREREQFUNC_OK;
}

// A request failed to go out on a reused connection: it may be sent again on a fresh one.
void do_send_failed_on_reuse(Step& s, ProtocolHandler const* h)
{
    char* newurl = nullptr;
    TELKcode status = s.result;
    // A URL in newurl means the request may be repeated. An error from this call replaces the send
    // error as the status to report.
    TELKcode rrc = Telk_retry_request(s.t, &newurl);
    if (rrc != TELKE_OK) {
        status = rrc;
        s.stream_error = true;
    }
    TELKcode drc = Telk_multi_done(s.t, status, false);
    // Telk_multi_done may hand back the very send error it was given, which is the failure being
    // recovered from, so it does not stop the retry. Any other error does. For example, status
    // TELKE_SEND_ERROR, newurl set and drc TELKE_SEND_ERROR lead to follow; if that succeeds,
    // s.result is TELKE_OK and the transfer restarts in SETUP.
    if (newurl && (drc == TELKE_OK || drc == TELKE_SEND_ERROR)) {
        s.result = follow(s.t, h, newurl, FollowKind::Retry);
        if (s.result == TELKE_OK)
            again(s, MultiState::Setup);
    } else if (newurl) {
        s.result = drc;
    } else {
        s.result = status;
        s.stream_error = true;
    }
    // newurl is owned here on every path; follow only gets it as a const pointer.
    tfree(newurl);
}

void state_do(Step& s)
{
    Transfer* t = s.t;
    if (prereq_aborts(s)) {
        Telk_failf(t, "operation aborted by pre-request callback");
        s.result = TELKE_ABORTED_BY_CALLBACK;
        (void)Telk_multi_done(t, s.result, false);
        s.stream_error = true;
        return;
    }
    // Only the value 1 ends here without a request. Any other value goes on to do_it.
    if (t->set.connect_only == 1) {
        t->conn->bits.connect_only = true;
        Telk_conncontrol(t->conn, CONNCTRL_KEEP); // kept open for telk_easy_send/recv
        again(s, MultiState::Done);
        return;
    }
    ProtocolHandler const* h = handler_of(t);
    if (!h || !h->do_it) {
        // A scheme this build knows but has no operations for: without this it would connect and
        // end "successfully" without a request.
        s.result = Telk_protocol_unsupported(t, h ? h->scheme : "");
        (void)Telk_multi_done(t, s.result, false);
        s.stream_error = true;
        return;
    }
    bool done = false;
    s.result = h->do_it(t, &done);
    if (s.result == TELKE_OK) {
        // do_it may finish at once, or leave the rest to DOING. The do_more bit inserts DOING_MORE
        // before DID, here as well as at the end of DOING.
        if (done)
            again(s, t->conn->bits.do_more ? MultiState::DoingMore : MultiState::Did);
        else
            again(s, MultiState::Doing);
        return;
    }
    // The peer may have closed a pooled connection while it was idle, so a send error on a reused
    // one gets a second chance. On a new connection the same error ends the transfer.
    if (s.result == TELKE_SEND_ERROR && t->conn->bits.reuse) {
        do_send_failed_on_reuse(s, h);
        return;
    }
    if (t->conn)
        (void)Telk_multi_done(t, s.result, false);
    s.stream_error = true;
}

void state_doing(Step& s)
{
    ProtocolHandler const* h = handler_of(s.t);
    bool done = true;
    if (h && h->doing) {
        done = false;
        s.result = h->doing(s.t, &done);
        if (s.result != TELKE_OK) {
            (void)Telk_multi_done(s.t, s.result, false);
            s.stream_error = true;
            return;
        }
    }
    if (done)
        again(s, s.t->conn->bits.do_more ? MultiState::DoingMore : MultiState::Did);
}

void state_doing_more(Step& s)
{
    ProtocolHandler const* h = handler_of(s.t);
    if (!h || !h->do_more)
        return;
    // The handler answers 1 when it is finished, which leads to DID, and 0 when there is nothing
    // to do yet, which keeps the state without another pass. Any other value, such as -1, goes
    // back to DOING.
    int control = 0;
    s.result = h->do_more(s.t, &control);
    if (s.result != TELKE_OK) {
        (void)Telk_multi_done(s.t, s.result, false);
        s.stream_error = true;
        return;
    }
    if (control == 1)
        again(s, MultiState::Did);
    else if (control != 0)
        again(s, MultiState::Doing);
}

void state_did(Step& s)
{
    // With the request sent, a multiplexed connection may have room for another transfer, so one
    // that is waiting gets its chance now.
    if (Telk_conn_is_multiplex(s.t->conn, FIRSTSOCKET))
        Telk_multi_process_pending(s.m);
    // The protocol's transfer set-up names the directions it moves data in; without any, the request
    // is complete.
    if (!(s.t->req.keepon & (KEEP_RECV | KEEP_SEND)))
        again(s, MultiState::Done);
    else
        again(s, MultiState::Performing);
}

// The longer of the receive and send waits that the speed limits ask for, 0 for none.
int64_t rate_limit_wait(Transfer const* t, TimePoint now)
{
    // A direction without a limit counts as 0. With a receive wait of 200 and a send wait of 50
    // the result is 200, since a shorter pause would break the receive limit.
    int64_t recv_wait = t->set.max_recv_speed ? Telk_pgrs_recv_wait(t, now) : 0;
    int64_t send_wait = t->set.max_send_speed ? Telk_pgrs_send_wait(t, now) : 0;
    return std::max(recv_wait, send_wait);
}

// Every direction the transfer uses is held by the application's pause.
bool blocked(Transfer* t)
{
    bool sending = t->req.keepon & KEEP_SEND;
    bool receiving = t->req.keepon & KEEP_RECV;
    // Without this test a transfer that uses neither direction would satisfy both halves of the
    // expression below and count as blocked.
    if (!sending && !receiving)
        return false;
    // A direction not in use does not stand in the way. Receiving only, with the writers paused,
    // gives true. Sending and receiving with only the writers paused gives false, because sending
    // can still go on.
    return (!sending || Telk_readers_paused(t)) && (!receiving || Telk_writers_paused(t));
}

// Takes ownership of retry_url. A retry goes before a redirect in req.newurl, and both go before a
// bare req.location. The handler is read first so that follow does not depend on t->conn still
// being set after Telk_multi_done.
void performing_finished(Step& s, char* retry_url)
{
    Transfer* t = s.t;
    ProtocolHandler const* h = handler_of(t);
    // multi_done releases the request's URLs: keep the one to follow.
    char* url = retry_url ? retry_url : t->req.newurl;
    if (!retry_url)
        t->req.newurl = nullptr;
    if (url) {
        (void)Telk_multi_done(t, TELKE_OK, false);
        s.result = follow(t, h, url, retry_url ? FollowKind::Retry : FollowKind::Redirect);
        tfree(url);
        if (s.result == TELKE_OK)
            again(s, MultiState::Setup);
        return;
    }
    // Only a location and no URL to go to: follow is called with the Fake kind, and the transfer
    // still ends in DONE instead of starting another request.
    if (t->req.location) {
        s.result = follow(t, h, t->req.location, FollowKind::Fake);
        if (s.result != TELKE_OK) {
            (void)Telk_multi_done(t, s.result, true);
            s.stream_error = true;
            return;
        }
    }
    again(s, MultiState::Done);
}

void state_performing(Step& s)
{
    Transfer* t = s.t;
    int64_t wait = rate_limit_wait(t, s.now);
    // The limits are checked before any data moves. The transfer leaves PERFORMING, and the timer
    // brings it back once the wait is over.
    if (wait > 0) {
        Telk_pgrs_ratelimit_reset(t, s.now);
        set_state(s, MultiState::RateLimiting);
        Telk_expire(t, wait, TIMEOUT_TOO_FAST);
        return;
    }
    bool done = false;
    s.result = Telk_xfer_step(t, s.now, &done);
    char* retry_url = nullptr;
    // A receive error also asks for a retry, since it may come from a reused connection that had
    // gone stale. An error of Telk_retry_request itself counts only when the step had none.
    if (done || s.result == TELKE_RECV_ERROR) {
        TELKcode rrc = Telk_retry_request(t, &retry_url);
        if (s.result == TELKE_OK)
            s.result = rrc;
        // The request goes out again on a fresh connection: what failed here was the old one.
        if (retry_url) {
            done = true;
            s.result = TELKE_OK;
        }
    }
    if (s.result != TELKE_OK) {
        tfree(retry_url);
        fail_while_transferring(s);
        return;
    }
    // Even a finished transfer stays here while its writers are paused, because data may still be
    // held back for the application. The retry URL is dropped and asked for again on a later run.
    if (!done || Telk_writers_paused(t)) {
        tfree(retry_url);
        // Select bits that are still set mean there is work no new socket event may announce, so
        // an immediate timer is armed. When each used direction is paused that would only spin, so
        // it is left out.
        if (t->select_bits && !blocked(t))
            Telk_expire(t, 0, TIMEOUT_RUN_NOW);
        return;
    }
    performing_finished(s, retry_url);
}

void state_ratelimiting(Step& s)
{
    Transfer* t = s.t;
    // No data step runs in this state, so the progress update and the speed check are made here;
    // otherwise the application could not stop a transfer while it waits.
    s.result = Telk_pgrs_update(t);
    if (s.result == TELKE_OK)
        s.result = Telk_pgrs_speedcheck(t, s.now);
    if (s.result != TELKE_OK) {
        fail_while_transferring(s);
        return;
    }
    int64_t wait = rate_limit_wait(t, s.now);
    if (wait > 0) {
        Telk_expire(t, wait, TIMEOUT_TOO_FAST);
        return;
    }
    // Measuring starts afresh on the way out, as it did on the way in, so the time spent waiting
    // is not counted against the next stretch of data.
    again(s, MultiState::Performing);
    Telk_pgrs_ratelimit_reset(t, s.now);
}

void state_done(Step& s)
{
    // The connection may already be gone, and then there is nothing to finish. An earlier error is
    // kept over one from Telk_multi_done. A pending wildcard match sends the transfer back to INIT
    // instead of completing it.
    if (s.t->conn) {
        TELKcode drc = Telk_multi_done(s.t, s.result, false);
        if (s.result == TELKE_OK)
            s.result = drc;
    }
    again(s, Telk_seams.wildcard_pending(s.t) ? MultiState::Init : MultiState::Completed);
}

// Both ends are included. The tests rely on the order in which MultiState declares its values, so
// a new state has to be placed with these ranges in mind.
bool in_range(MultiState st, MultiState lo, MultiState hi)
{
    return st >= lo && st <= hi;
}

// Runs the step of the current state; a multi-level failure is returned.
TELKMcode run_state(Step& s)
{
    switch (s.t->mstate) {
    // The first three steps run in one go, so a new transfer gets as far as its first connection
    // attempt in a single pass.
    case MultiState::Init:
        state_init(s);
        if (s.result != TELKE_OK)
            return TELKM_OK;
        state_setup(s);
        state_connect(s);
        return TELKM_OK;
    case MultiState::Setup:
        state_setup(s);
        state_connect(s);
        return TELKM_OK;
    case MultiState::Connect: state_connect(s); return TELKM_OK;
    case MultiState::Resolving: return state_resolving(s);
    case MultiState::Connecting: state_connecting(s); return TELKM_OK;
    case MultiState::Tunneling: state_tunneling(s); return TELKM_OK;
    case MultiState::ProtoConnect: state_protoconnect(s); return TELKM_OK;
    case MultiState::ProtoConnecting: state_protoconnecting(s); return TELKM_OK;
    case MultiState::Do: state_do(s); return TELKM_OK;
    case MultiState::Doing: state_doing(s); return TELKM_OK;
    case MultiState::DoingMore: state_doing_more(s); return TELKM_OK;
    case MultiState::Did: state_did(s); return TELKM_OK;
    case MultiState::Performing: state_performing(s); return TELKM_OK;
    case MultiState::RateLimiting: state_ratelimiting(s); return TELKM_OK;
    case MultiState::Done: state_done(s); return TELKM_OK;
    // These states have no step of their own: a pending transfer is woken through its queue or its
    // timeout, and the other two are finished.
    case MultiState::Pending:
    case MultiState::Completed:
    case MultiState::MsgSent: return TELKM_OK;
    }
    return TELKM_OK;
}

// After a step in DONE or earlier: an error ends the transfer, and so does a progress callback that
// asks to stop.
void after_step(Step& s)
{
    Transfer* t = s.t;
    if (s.result != TELKE_OK) {
        // A transfer that fails may give up a connection or a place under a limit that another one
        // is waiting for.
        Telk_multi_process_pending(s.m);
        // The connection is detached first, so the transfer no longer refers to it when the pool
        // disconnects it.
        if (t->conn && s.stream_error) {
            Connection* conn = t->conn;
            Telk_detach_connection(t);
            Telk_cpool_disconnect(t, conn, s.result == TELKE_OPERATION_TIMEDOUT);
        } else if (!t->conn && t->mstate == MultiState::Connect) {
            (void)Telk_pgrs_update(t);
        }
        again(s, MultiState::Completed);
        return;
    }
    // The progress callback is consulted after each step that leaves a connection attached. A stop
    // request in PERFORMING leads to DONE, where state_done passes TELKE_ABORTED_BY_CALLBACK to
    // Telk_multi_done, and from there to COMPLETED.
    if (t->conn && Telk_pgrs_update(t) != TELKE_OK) {
        s.result = TELKE_ABORTED_BY_CALLBACK;
        Telk_conn_mark_for_closing(t, "aborted by callback");
        again(s, t->mstate < MultiState::Done ? MultiState::Done : MultiState::Completed);
    }
}

TELKMcode run_transfer(MultiHandle* m, TimePoint now, Transfer* t)
{
    Step s{m, t, now, TELKE_OK, false, TELKM_OK};
    if (m->dead && t->mstate < MultiState::Completed) {
        // An event callback failed: the handle does no further work for its transfers.
        s.result = TELKE_ABORTED_BY_CALLBACK;
        (void)Telk_multi_done(t, s.result, false);
        set_state(s, MultiState::Completed);
    }
    do {
        TELK_DEBUG_ASSERT(t->multi_queue.list() == Telk_multi_queue_for_state(m, t->mstate));
        s.stream_error = false;
        s.rc = TELKM_OK;
        // The flag is cleared before the queue is processed, so a change that happens meanwhile
        // sets it again and is not lost.
        if (m->recheck) {
            m->recheck = false;
            Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate),
                                   "multi changed, check CONNECT_PEND queue");
            Telk_multi_process_pending(m);
        }
        // The steps of these states use t->conn without testing it and rely on this check.
        if (in_range(t->mstate, MultiState::Resolving, MultiState::Done) && !t->conn)
            return TELKM_INTERNAL_ERROR;

        // A transfer past its time skips its step, and after_step ends it with the result set
        // here. INIT and SETUP are left out because the timers are armed in SETUP.
        bool timed_out = in_range(t->mstate, MultiState::Connect, MultiState::Done) &&
                         Telk_multi_check_timeout(t, &s.now, &s.stream_error, &s.result);
        if (!timed_out) {
            TELKMcode mrc = run_state(s);
            if (mrc != TELKM_OK)
                return mrc;
            // When a connecting step is about to wait, the time is checked again, so a timeout
            // that passed during the step is reported now and not on the next run. If another pass
            // follows, the check at its top does this.
            if (in_range(t->mstate, MultiState::Connect, MultiState::ProtoConnecting) &&
                s.rc != TELKM_CALL_MULTI_PERFORM && !m->recheck)
                (void)Telk_multi_check_timeout(t, &s.now, &s.stream_error, &s.result);
        }

        if (t->mstate <= MultiState::Done)
            after_step(s);

        // Returning here drops the request for another pass that came with entering COMPLETED.
        // Posting the completion has moved the transfer to the msgsent queue.
        if (t->mstate == MultiState::Completed) {
            Telk_multi_post_completion(t, s.result);
            TELK_DEBUG_ASSERT(t->multi_queue.list() == &m->msgsent);
            t->result = s.result;
            return TELKM_OK;
        }
    } while (s.rc == TELKM_CALL_MULTI_PERFORM || m->recheck);
    t->result = s.result;
    return s.rc;
}

// Transfers in PENDING whose time ran out go back to CONNECT, where their next run ends them.
void expire_timers(MultiHandle* m, TimePoint now)
{
    while (Transfer* t = Telk_multi_take_due(m, now)) {
        // Only pending transfers need help: they are not in the process queue, so the loop of
        // multi_perform does not reach them.
        if (t->mstate != MultiState::Pending)
            continue;
        bool stream_error = false;
        TELKcode result = TELKE_OK;
        if (!Telk_multi_check_timeout(t, &now, &stream_error, &result))
            continue;
        Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate), "PENDING handle timeout");
        // Queue and state change together to keep the pair run_transfer asserts. The immediate
        // timer makes the next run come soon; there the check ahead of the CONNECT step finds the
        // timeout and ends the transfer before it tries to connect.
        m->process.append(t, t->multi_queue);
        Telk_multi_set_state(t, MultiState::Connect);
        Telk_expire(t, 0, TIMEOUT_RUN_NOW);
    }
}

Transfer* transfer_of_node(ListNode* node)
{
    return static_cast<Transfer*>(node->payload());
}

TELKMcode multi_perform(MultiHandle* m, int* running)
{
    TimePoint now = Telk_now();
    SigpipeState pipe = Telk_sigpipe_none();
    TELKMcode returncode = TELKM_OK;
    bool first = true;
    ListNode* node = m->process.head();
    while (node) {
        Transfer* t = transfer_of_node(node);
        // Read before the transfer runs, because the run may move its node to another queue.
        ListNode* next = node->next();
        // Compared after the run to see whether a transfer ended. If 3 were alive and the second
        // one completes, the count is 2 and the walk starts again at the head, so the first gets
        // another turn.
        unsigned alive = m->num_alive;
        if (first) {
            Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate), "multi_perform(running=%u)", alive);
            first = false;
        }
        // The administrative handle is no transfer of the application. It is used below to drive
        // the connections being shut down.
        if (t != m->admin) {
            Telk_sigpipe_apply(t, &pipe);
            // An error does not stop the round: the other transfers still run, and the last error
            // is the one returned.
            TELKMcode rc = run_transfer(m, now, t);
            if (rc != TELKM_OK)
                returncode = rc;
        }
        // A transfer that ended (or began) may have changed what the others wait for.
        node = m->num_alive != alive ? m->process.head() : next;
    }

    if (m->admin) {
        Telk_sigpipe_apply(m->admin, &pipe);
        Telk_cshutdn_perform(&m->cshutdn, m->admin, TELK_SOCKET_BAD);
    }
    Telk_sigpipe_restore(&pipe);

    // Catches a change made by the last transfer or by the shutdowns, after which no pass of
    // run_transfer would see the flag in this call.
    if (m->recheck) {
        m->recheck = false;
        Telk_multi_process_pending(m);
    }
    expire_timers(m, now);

    // Pending transfers count as running too, since num_alive falls only when a transfer reaches
    // COMPLETED.
    if (running)
        *running = static_cast<int>(m->num_alive);
    if (returncode > TELKM_OK)
        return returncode;
    // Comes last because the steps above may arm timers, among them the immediate ones of
    // expire_timers, and the application has to be told the earliest deadline.
    return Telk_multi_update_timer(m);
}

} // namespace

TELKMcode Telk_multi_run_transfer(MultiHandle* m, TimePoint now, Transfer* t)
{
    if (!t || t->magic != EASY_MAGIC)
        return TELKM_BAD_EASY_HANDLE;
    return run_transfer(m, now, t);
}

// Does not test the in-callback mark as telk_multi_perform does, so a caller has to do that
// itself.
TELKMcode Telk_multi_perform_all(MultiHandle* m, int* running)
{
    return multi_perform(m, running);
}

} // namespace telk

extern "C" TELK_EXPORT TELKMcode telk_multi_perform(TELKM* handle, int* running_handles)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    // Running the transfers from inside a callback would re-enter the state machine in the middle
    // of a step and change the queues that the outer loop is walking.
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return telk::multi_perform(m, running_handles);
}

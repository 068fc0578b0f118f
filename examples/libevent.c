/* libevent: many downloads driven by the event interface from a libevent loop: a persistent event per
 * socket the library wants watched, one timer event for the library's timeout, and
 * telk_multi_socket_action whenever either fires.
 *
 *   libevent [-o DIR] [-n COUNT] [-c MAX] [-t MS] URL...
 *
 * Prints a line per finished transfer (see transfers.h); exits with 0 when all succeeded. */
#include "transfers.h"

#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <telk/telk.h>

struct loop {
    struct event_base* base;
    struct event* timer;
    int running;         /* transfers not yet finished, as the library last reported */
    int failed;          /* a multi call failed */
    struct transfers ts; /* ts.sockets counts the socket events */
};

/* Lets the library act on socket s (or on its timers, for TELK_SOCKET_TIMEOUT), collects the
 * transfers that finished and ends the loop when none is left. */
static void act(struct loop* l, telk_socket_t s, int events)
{
    if (transfers_progress(&l->ts, telk_multi_socket_action(l->ts.multi, s, events, &l->running)) != 0)
        l->failed = 1;
    if (l->failed || l->running == 0)
        event_base_loopbreak(l->base);
}

static void on_event(evutil_socket_t fd, short what, void* arg)
{
    int flags = ((what & EV_READ) ? TELK_CSELECT_IN : 0) | ((what & EV_WRITE) ? TELK_CSELECT_OUT : 0);
    act((struct loop*)arg, fd, flags);
}

static void on_timeout(evutil_socket_t fd, short what, void* arg)
{
    (void)fd;
    (void)what;
    act((struct loop*)arg, TELK_SOCKET_TIMEOUT, 0);
}

/* The socket callback: starts, changes or stops watching socket s. The event is the socket's
 * context, attached with telk_multi_assign and handed back as socketp. */
static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    struct loop* l = (struct loop*)userp;
    struct event* ev = (struct event*)socketp;
    short kind = EV_PERSIST;
    (void)easy;

    if (what == TELK_POLL_REMOVE) {
        /* Safe even from this socket's own callback: a freed event is never run again. */
        if (ev) {
            event_free(ev);
            l->ts.sockets--;
        }
        return 0;
    }
    if (what & TELK_POLL_IN)
        kind |= EV_READ;
    if (what & TELK_POLL_OUT)
        kind |= EV_WRITE;
    if (!ev) {
        ev = event_new(l->base, s, kind, on_event, l);
        if (!ev)
            return -1; /* fails the multi handle: the calls that follow report it */
        l->ts.sockets++;
        if (telk_multi_assign(l->ts.multi, s, ev) != TELKM_OK) {
            event_free(ev);
            l->ts.sockets--;
            return -1;
        }
    } else {
        /* An event's kind is fixed while it is pending: take it out, change it, put it back. */
        event_del(ev);
        if (event_assign(ev, l->base, s, kind, on_event, l) != 0)
            return -1;
    }
    /* TELK_POLL_NONE: the socket stays known, but nothing is wanted from it for now. */
    if ((what & TELK_POLL_INOUT) && event_add(ev, NULL) != 0)
        return -1;
    return 0;
}

/* The timer callback: call telk_multi_socket_action(TELK_SOCKET_TIMEOUT) in timeout_ms, never when -1.
 * A timeout of 0 means the next loop iteration: the library is in the middle of a call and must not
 * be called from here. */
static int on_timer(TELKM* multi, long timeout_ms, void* userp)
{
    struct loop* l = (struct loop*)userp;
    struct timeval tv;
    (void)multi;
    if (timeout_ms < 0)
        return evtimer_del(l->timer) == 0 ? 0 : -1;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return evtimer_add(l->timer, &tv) == 0 ? 0 : -1;
}

int main(int argc, char** argv)
{
    struct loop l;
    int rc;

    memset(&l, 0, sizeof l);
    l.base = event_base_new();
    if (!l.base || !(l.timer = evtimer_new(l.base, on_timeout, &l)))
        return 2;
    rc = transfers_start(&l.ts, argc, argv);
    if (rc == 0) {
        transfers_use_events(&l.ts, on_socket, on_timer, &l);
        /* Adding the transfers arms the timer; the loop runs until act() breaks it. */
        rc = transfers_add(&l.ts);
        if (rc == 0 && (event_base_dispatch(l.base) < 0 || l.failed))
            rc = 2;
    }
    rc = transfers_finish(&l.ts, rc);
    event_free(l.timer);
    event_base_free(l.base);
    return rc;
}

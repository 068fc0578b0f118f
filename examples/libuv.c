/* libuv: many downloads driven by the event interface from a libuv loop: a uv_poll_t per socket the
 * library wants watched, one uv_timer_t for the library's timeout, and telk_multi_socket_action
 * whenever either fires.
 *
 *   libuv [-o DIR] [-n COUNT] [-c MAX] [-t MS] URL...
 *
 * Prints a line per finished transfer (see transfers.h); exits with 0 when all succeeded. */
#include "transfers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <telk/telk.h>
#include <uv.h>

struct loop {
    uv_loop_t* uv;
    uv_timer_t timer;
    int running;         /* transfers not yet finished, as the library last reported */
    int failed;          /* a multi call failed */
    struct transfers ts; /* ts.sockets counts the sockets being watched */
};

/* One watched socket, attached to it with telk_multi_assign. The poll handle comes first, so that
 * the handle libuv passes to the callbacks is the watch itself. */
struct watch {
    uv_poll_t poll;
    telk_socket_t fd;
    struct loop* loop;
};

/* Lets the library act on socket s (or on its timers, for TELK_SOCKET_TIMEOUT), collects the
 * transfers that finished and ends the loop when none is left. */
static void act(struct loop* l, telk_socket_t s, int events)
{
    if (transfers_progress(&l->ts, telk_multi_socket_action(l->ts.multi, s, events, &l->running)) != 0)
        l->failed = 1;
    if (l->failed || l->running == 0)
        uv_stop(l->uv);
}

static void on_poll(uv_poll_t* handle, int status, int events)
{
    struct watch* w = (struct watch*)handle;
    int flags = 0;
    if (status < 0)
        flags = TELK_CSELECT_ERR;
    if (events & UV_READABLE)
        flags |= TELK_CSELECT_IN;
    if (events & UV_WRITABLE)
        flags |= TELK_CSELECT_OUT;
    /* This may remove the socket; the watch is only freed once libuv has closed its handle. */
    act(w->loop, w->fd, flags);
}

static void on_timeout(uv_timer_t* timer)
{
    act((struct loop*)timer->data, TELK_SOCKET_TIMEOUT, 0);
}

static void on_closed(uv_handle_t* handle)
{
    free(handle);
}

/* The socket callback: starts, changes or stops watching socket s. */
static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    struct loop* l = (struct loop*)userp;
    struct watch* w = (struct watch*)socketp;
    int events = 0;
    (void)easy;

    if (what == TELK_POLL_REMOVE) {
        /* uv_close stops the handle at once and frees the watch later, in on_closed. */
        if (w) {
            uv_close((uv_handle_t*)&w->poll, on_closed);
            l->ts.sockets--;
        }
        return 0;
    }
    if (!w) {
        w = (struct watch*)calloc(1, sizeof *w);
        if (!w || uv_poll_init_socket(l->uv, &w->poll, s) != 0) {
            free(w);
            return -1; /* fails the multi handle: the calls that follow report it */
        }
        w->fd = s;
        w->loop = l;
        l->ts.sockets++;
        if (telk_multi_assign(l->ts.multi, s, w) != TELKM_OK) {
            uv_close((uv_handle_t*)&w->poll, on_closed);
            l->ts.sockets--;
            return -1;
        }
    }
    if (what & TELK_POLL_IN)
        events |= UV_READABLE;
    if (what & TELK_POLL_OUT)
        events |= UV_WRITABLE;
    /* TELK_POLL_NONE: the socket stays known, but nothing is wanted from it for now. */
    if ((events ? uv_poll_start(&w->poll, events, on_poll) : uv_poll_stop(&w->poll)) != 0)
        return -1;
    return 0;
}

/* The timer callback: call telk_multi_socket_action(TELK_SOCKET_TIMEOUT) in timeout_ms, never when -1.
 * A timeout of 0 means the next loop iteration: the library is in the middle of a call and must not
 * be called from here. */
static int on_timer(TELKM* multi, long timeout_ms, void* userp)
{
    struct loop* l = (struct loop*)userp;
    (void)multi;
    if (timeout_ms < 0)
        return uv_timer_stop(&l->timer) == 0 ? 0 : -1;
    return uv_timer_start(&l->timer, on_timeout, (uint64_t)timeout_ms, 0) == 0 ? 0 : -1;
}

int main(int argc, char** argv)
{
    struct loop l;
    int rc;

    memset(&l, 0, sizeof l);
    l.uv = uv_default_loop();
    if (!l.uv || uv_timer_init(l.uv, &l.timer) != 0)
        return 2;
    l.timer.data = &l;
    rc = transfers_start(&l.ts, argc, argv);
    if (rc == 0) {
        transfers_use_events(&l.ts, on_socket, on_timer, &l);
        /* Adding the transfers arms the timer; the loop runs until act() stops it. */
        rc = transfers_add(&l.ts);
        if (rc == 0)
            uv_run(l.uv, UV_RUN_DEFAULT);
        if (l.failed)
            rc = 2;
    }
    rc = transfers_finish(&l.ts, rc);
    uv_close((uv_handle_t*)&l.timer, NULL);
    uv_run(l.uv, UV_RUN_NOWAIT); /* runs the close callbacks */
    if (uv_loop_close(l.uv) != 0) {
        fprintf(stderr, "the event loop still has handles\n");
        rc = 2;
    }
    return rc;
}

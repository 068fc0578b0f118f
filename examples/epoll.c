/* epoll: many downloads driven by the event interface from a raw epoll loop. The library says which
 * sockets to watch through the socket callback and when to call it back through the timer callback;
 * the loop calls telk_multi_socket_action for every ready socket and for the expired timer, which is
 * a timerfd in the same epoll set.
 *
 *   epoll [-o DIR] [-n COUNT] [-c MAX] [-t MS] URL...
 *
 * Prints a line per finished transfer (see transfers.h); exits with 0 when all succeeded. */
#include "transfers.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <telk/telk.h>
#include <unistd.h>

struct loop {
    int epfd;
    int timerfd;
    int running;         /* transfers not yet finished, as the library last reported */
    int failed;          /* a timerfd call failed */
    struct transfers ts; /* ts.sockets counts the sockets in the epoll set */
};

/* What the loop keeps per socket, attached to the library's socket with telk_multi_assign and handed
 * back as socketp in every later call of the socket callback for that socket. */
struct watch {
    uint32_t events; /* what the epoll set waits for on the socket */
};

static uint32_t epoll_events(int what)
{
    return ((what & TELK_POLL_IN) ? EPOLLIN : 0u) | ((what & TELK_POLL_OUT) ? EPOLLOUT : 0u);
}

/* The socket callback: starts, changes or stops watching socket s. */
static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    struct loop* l = (struct loop*)userp;
    struct watch* w = (struct watch*)socketp;
    struct epoll_event ev;
    (void)easy;

    if (what == TELK_POLL_REMOVE) {
        /* The library is done with the socket and about to close it. */
        if (w) {
            epoll_ctl(l->epfd, EPOLL_CTL_DEL, s, NULL);
            free(w);
            l->ts.sockets--;
        }
        return 0;
    }
    memset(&ev, 0, sizeof ev);
    ev.events = epoll_events(what); /* TELK_POLL_NONE gives 0: stay registered, wait for nothing */
    /* The descriptor rather than w: a socket removed while the loop still holds its event from the
     * same epoll_wait batch must not leave a dangling pointer behind. */
    ev.data.fd = s;
    if (!w) {
        w = (struct watch*)calloc(1, sizeof *w);
        if (!w)
            return -1;
        if (epoll_ctl(l->epfd, EPOLL_CTL_ADD, s, &ev) != 0 ||
            telk_multi_assign(l->ts.multi, s, w) != TELKM_OK) {
            perror("watching a socket");
            free(w);
            return -1; /* fails the multi handle: the calls that follow report it */
        }
        l->ts.sockets++;
    } else if (w->events != ev.events && epoll_ctl(l->epfd, EPOLL_CTL_MOD, s, &ev) != 0) {
        perror("changing a socket's events");
        return -1;
    }
    w->events = ev.events;
    return 0;
}

/* The timer callback: call telk_multi_socket_action(TELK_SOCKET_TIMEOUT) in timeout_ms, never when -1.
 * Only the timerfd is set here, even for 0: the library is in the middle of a call and must not be
 * called back from inside it. */
static int on_timer(TELKM* multi, long timeout_ms, void* userp)
{
    struct loop* l = (struct loop*)userp;
    struct itimerspec when;
    (void)multi;
    memset(&when, 0, sizeof when); /* all zero disarms the timer */
    if (timeout_ms > 0) {
        when.it_value.tv_sec = timeout_ms / 1000;
        when.it_value.tv_nsec = (timeout_ms % 1000) * 1000000L;
    } else if (timeout_ms == 0) {
        when.it_value.tv_nsec = 1; /* "at once": zero would disarm it */
    }
    if (timerfd_settime(l->timerfd, 0, &when, NULL) != 0) {
        perror("timerfd_settime");
        l->failed = 1;
        return -1;
    }
    return 0;
}

/* Lets the library act on socket s (or on its timers, for TELK_SOCKET_TIMEOUT), then collects the
 * transfers that finished. */
static int act(struct loop* l, telk_socket_t s, int events)
{
    return transfers_progress(&l->ts, telk_multi_socket_action(l->ts.multi, s, events, &l->running));
}

static int run(struct loop* l)
{
    struct epoll_event ev[64];
    int i, n;

    memset(&ev[0], 0, sizeof ev[0]);
    ev[0].events = EPOLLIN;
    ev[0].data.fd = l->timerfd;
    if (epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->timerfd, &ev[0]) != 0)
        return -1;
    /* Adding the transfers armed the timer; from here on the callbacks keep the epoll set current. */
    if (transfers_add(&l->ts) != 0)
        return -1;
    l->running = (int)l->ts.count;
    while (l->running > 0 && !l->failed) {
        n = epoll_wait(l->epfd, ev, (int)(sizeof ev / sizeof ev[0]), -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("epoll_wait");
            return -1;
        }
        for (i = 0; i < n; ++i) {
            int fd = ev[i].data.fd;
            int events = 0;
            if (fd == l->timerfd) {
                uint64_t expirations;
                if (read(l->timerfd, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
                    return -1;
                fd = TELK_SOCKET_TIMEOUT;
            } else {
                events = ((ev[i].events & EPOLLIN) ? TELK_CSELECT_IN : 0) |
                         ((ev[i].events & EPOLLOUT) ? TELK_CSELECT_OUT : 0) |
                         ((ev[i].events & (EPOLLERR | EPOLLHUP)) ? TELK_CSELECT_ERR : 0);
            }
            if (act(l, fd, events) != 0)
                return -1;
        }
    }
    return l->failed ? -1 : 0;
}

int main(int argc, char** argv)
{
    struct loop l;
    int rc;

    memset(&l, 0, sizeof l);
    l.epfd = epoll_create1(EPOLL_CLOEXEC);
    l.timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (l.epfd < 0 || l.timerfd < 0)
        return 2;
    rc = transfers_start(&l.ts, argc, argv);
    if (rc == 0) {
        transfers_use_events(&l.ts, on_socket, on_timer, &l);
        if (run(&l) != 0)
            rc = 2;
    }
    rc = transfers_finish(&l.ts, rc);
    close(l.timerfd);
    close(l.epfd);
    return rc;
}

/* socket_action: drives several transfers with telk_multi_socket_action from a poll() loop, learning
 * the sockets to watch from the socket callback and the time-out from the timer callback.
 *
 *   socket_action URL OUTFILE [URL OUTFILE ...]
 *
 * Exits with 0 when every transfer succeeded, else with the first failing result code. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include <telk/telk.h>

#define MAX_TRANSFERS 16
#define MAX_SOCKETS 64

/* State shared between the callbacks and the poll loop in main: the callbacks only update it, and
   main acts on it. */
struct loop {
    /* Entries 0 to nfds - 1 are in use with no gaps, so the array can go to poll() as it is; their
       order means nothing. */
    struct pollfd fds[MAX_SOCKETS];
    int nfds;
    long timeout_ms; /* -1: no timer armed */
};

static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    struct loop* l = (struct loop*)userp;
    int i;
    (void)easy;
    (void)socketp;
    /* Ends with i equal to nfds when s is not in the table yet. */
    for (i = 0; i < l->nfds && l->fds[i].fd != s; ++i)
        ;
    if (what == TELK_POLL_REMOVE) {
        /* The last entry fills the hole: with three entries, removing entry 0 moves entry 2 there
           and leaves nfds at 2. */
        if (i < l->nfds)
            l->fds[i] = l->fds[--l->nfds];
        return 0;
    }
    if (i == l->nfds) {
        if (l->nfds == MAX_SOCKETS)
            return -1;
        l->fds[l->nfds++].fd = s;
    }
    /* Replaces the whole mask, so a direction no longer wanted is dropped. With neither wanted the
       entry stays with 0. */
    l->fds[i].events = (short)(((what & TELK_POLL_IN) ? POLLIN : 0) | ((what & TELK_POLL_OUT) ? POLLOUT : 0));
    return 0;
}

/* Only stores the value; main reads it at its next poll(), so the library is not re-entered from
   its own callback. */
static int on_timer(TELKM* multi, long timeout_ms, void* userp)
{
    (void)multi;
    ((struct loop*)userp)->timeout_ms = timeout_ms;
    return 0;
}

int main(int argc, char** argv)
{
    TELK* easy[MAX_TRANSFERS];
    FILE* out[MAX_TRANSFERS];
    struct loop l;
    /* Arguments come in pairs: argc 5 gives 2 transfers, with URLs in argv[1] and argv[3] and
       files in argv[2] and argv[4]. */
    int count = (argc - 1) / 2;
    int running = 0;
    int result = 0;
    int left = 0;
    int i;
    TELKM* multi;
    TELKMsg* msg;

    if (argc < 3 || (argc - 1) % 2 || count > MAX_TRANSFERS) {
        fprintf(stderr, "usage: %s URL OUTFILE [URL OUTFILE ...]\n", argv[0]);
        return 2;
    }
    /* Must be set before the handles are added, because the callbacks write to it from then on. */
    l.nfds = 0;
    l.timeout_ms = -1;
    if (telk_global_init(TELK_GLOBAL_DEFAULT))
        return 2;
    multi = telk_multi_init();
    if (!multi)
        return 2;
    telk_multi_setopt(multi, TELKMOPT_SOCKETFUNCTION, on_socket);
    telk_multi_setopt(multi, TELKMOPT_SOCKETDATA, (void*)&l);
    telk_multi_setopt(multi, TELKMOPT_TIMERFUNCTION, on_timer);
    telk_multi_setopt(multi, TELKMOPT_TIMERDATA, (void*)&l);
    for (i = 0; i < count; ++i) {
        out[i] = fopen(argv[2 + 2 * i], "wb");
        easy[i] = telk_easy_init();
        if (!out[i] || !easy[i])
            return 2;
        telk_easy_setopt(easy[i], TELKOPT_URL, argv[1 + 2 * i]);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, (void*)out[i]);
        telk_multi_add_handle(multi, easy[i]);
        /* Makes the loop below start; after that each telk_multi_socket_action call overwrites the
           count. */
        running++;
    }
    /* Adding the handles armed the timer; each round either a socket is ready or the timer is due. */
    while (running) {
        int ready = poll(l.fds, (nfds_t)l.nfds, l.timeout_ms < 0 ? 1000 : (int)l.timeout_ms);
        TELKMcode mc = TELKM_OK;
        if (ready > 0) {
            /* The callbacks can add, remove or move entries of l.fds during
               telk_multi_socket_action, so the round walks a snapshot of the table and its length. */
            int n = l.nfds;
            struct pollfd copy[MAX_SOCKETS];
            for (i = 0; i < n; ++i)
                copy[i] = l.fds[i];
            for (i = 0; i < n && mc == TELKM_OK; ++i) {
                int ev = ((copy[i].revents & POLLIN) ? TELK_CSELECT_IN : 0) |
                         ((copy[i].revents & POLLOUT) ? TELK_CSELECT_OUT : 0) |
                         ((copy[i].revents & (POLLERR | POLLHUP)) ? TELK_CSELECT_ERR : 0);
                if (ev)
                    mc = telk_multi_socket_action(multi, copy[i].fd, ev, &running);
            }
        } else {
            mc = telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running);
        }
        if (mc != TELKM_OK) {
            fprintf(stderr, "multi error: %s\n", telk_multi_strerror(mc));
            return 2;
        }
    }
    /* Has to come before the handles are removed, as a message is valid only until then. */
    while ((msg = telk_multi_info_read(multi, &left)) != NULL) {
        if (msg->msg == TELKMSG_DONE && msg->result != TELKE_OK && !result) {
            fprintf(stderr, "transfer failed: %s\n", telk_easy_strerror(msg->result));
            result = (int)msg->result;
        }
    }
    /* Each file is closed after its handle is gone, since the handle writes to it. A failed fclose
       counts because buffered data may not have reached the file. */
    for (i = 0; i < count; ++i) {
        telk_multi_remove_handle(multi, easy[i]);
        telk_easy_cleanup(easy[i]);
        if (fclose(out[i]) && !result)
            result = TELKE_WRITE_ERROR;
    }
    telk_multi_cleanup(multi);
    telk_global_cleanup();
    return result;
}

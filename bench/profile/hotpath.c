/* Profiling driver for the three HTTP transfer shapes, through the public API only.
 *   hotpath big  PORT [bufsize]        one GET of /1g.bin (or of $HOTPATH_FILE), body discarded
 *   hotpath ka   PORT N                N sequential GETs of /1k.bin on one easy handle (keep-alive)
 *   hotpath conc PORT C R              C concurrent transfers, each R sequential GETs of /100k.bin,
 *                                      driven by telk_multi_socket_action and epoll
 *   hotpath raw  PORT                  baseline: blocking recv() loop of /1g.bin into a 1 MiB buffer
 * With HOTPATH_NOSIGNAL set, transfers use TELKOPT_NOSIGNAL.
 * Prints user/sys CPU, peak RSS and the number of allocations made through the library's hooks. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <telk/telk.h>
#include <time.h>
#include <unistd.h>

/* Measures what HTTP transfers cost in CPU time, memory and allocations, with a plain socket loop
   for comparison. main installs the counting allocators and picks one mode; each mode calls start
   just before the measured work and report right after it. The hooks and the write callback add to
   global counters, which report reads, so one process run measures one mode. The conc mode also
   shares ep and timeout_ms with its two library callbacks. */
static unsigned long long n_alloc;
static void* c_malloc(size_t n)
{
    ++n_alloc;
    return malloc(n);
}
static void* c_calloc(size_t a, size_t b)
{
    ++n_alloc;
    return calloc(a, b);
}
/* A resize counts as one allocation, like a fresh block; frees go straight to free and are not
   counted. */
static void* c_realloc(void* p, size_t n)
{
    ++n_alloc;
    return realloc(p, n);
}
static char* c_strdup(const char* s)
{
    ++n_alloc;
    return strdup(s);
}

static unsigned long long body_bytes;
static unsigned long long write_calls;
static size_t largest_block;
/* Returns the full size so that the library sees the block as consumed and the transfer goes on. */
static size_t discard(char* p, size_t sz, size_t n, void* u)
{
    (void)p;
    (void)u;
    body_bytes += sz * n;
    ++write_calls;
    if (n > largest_block)
        largest_block = n;
    return sz * n;
}

/* The monotonic clock keeps a change of the system time from distorting the wall time. */
static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The baseline that start records and report subtracts, so setup done before start stays out of
   the CPU, wall and allocation figures. */
static struct rusage ru0;
static double t0;
static unsigned long long a0;
static void start(void)
{
    getrusage(RUSAGE_SELF, &ru0);
    t0 = now_s();
    a0 = n_alloc;
}
static double tv(struct timeval a)
{
    return a.tv_sec + a.tv_usec / 1e6;
}
/* CPU time and allocations are differences since start, divided by units: 0.5 s of user time over
   20000 requests prints as 25 us per request. The body and write-call totals are not reset by
   start, so they include a warm-up, and maxrss is the peak of the whole process life. */
static void report(const char* what, double units, const char* unit)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double u = tv(ru.ru_utime) - tv(ru0.ru_utime), s = tv(ru.ru_stime) - tv(ru0.ru_stime);
    printf("%s: wall %.3f s user %.3f s sys %.3f s | per %s: user %.3f us sys %.3f us, allocs %.2f | "
           "body %llu bytes, %llu write calls, largest %zu | maxrss %ld KiB\n",
           what, now_s() - t0, u, s, unit, u * 1e6 / units, s * 1e6 / units, (n_alloc - a0) / units,
           body_bytes, write_calls, largest_block, ru.ru_maxrss);
}

static TELK* make_easy(const char* url, long bufsize)
{
    TELK* e = telk_easy_init();
    telk_easy_setopt(e, TELKOPT_URL, url);
    telk_easy_setopt(e, TELKOPT_WRITEFUNCTION, discard);
    /* Zero keeps the library's own buffer size. */
    if (bufsize > 0)
        telk_easy_setopt(e, TELKOPT_BUFFERSIZE, bufsize);
    /* Only the presence of the variable counts; an empty value switches it on too. */
    if (getenv("HOTPATH_NOSIGNAL"))
        telk_easy_setopt(e, TELKOPT_NOSIGNAL, 1L);
    return e;
}

static int big(int port, long bufsize)
{
    char url[128];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/%s", port,
             getenv("HOTPATH_FILE") ? getenv("HOTPATH_FILE") : "1g.bin");
    TELK* e = make_easy(url, bufsize);
    start();
    TELKcode rc = telk_easy_perform(e);
    /* The unit comes from the bytes received, so a file of another size still gives per-GB
       figures: 250000000 bytes are 0.25 GB. */
    report("big", body_bytes / 1e9, "GB");
    telk_easy_cleanup(e);
    return rc != TELKE_OK;
}

static int ka(int port, int n)
{
    char url[128];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/1k.bin", port);
    TELK* e = make_easy(url, 0);
    /* This request also fetches a body, which report includes in its byte total but not in its
       times. */
    TELKcode rc = telk_easy_perform(e); /* warm-up: connect */
    start();
    for (int i = 0; i < n && rc == TELKE_OK; ++i)
        rc = telk_easy_perform(e);
    report("ka", n, "request");
    long conns = 0;
    /* Shows whether keep-alive held: 0 means the last request reused a connection. */
    telk_easy_getinfo(e, TELKINFO_NUM_CONNECTS, &conns);
    printf("last request made %ld new connections, rc=%d\n", conns, rc);
    telk_easy_cleanup(e);
    return rc != TELKE_OK;
}

/* socket_action + epoll */
static int ep;
/* The library's latest wish for a timeout; negative means no timer is set. */
static long timeout_ms = -1;
static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    (void)easy;
    (void)userp;
    (void)socketp;
    struct epoll_event ev = {0};
    ev.data.fd = s;
    if (what == TELK_POLL_REMOVE) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s, NULL);
        return 0;
    }
    ev.events = (what & TELK_POLL_IN ? EPOLLIN : 0) | (what & TELK_POLL_OUT ? EPOLLOUT : 0);
    /* Changing first and adding on failure spares any record of which sockets are already in the
       epoll set. */
    if (epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev) != 0)
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    return 0;
}
/* Only stores the value; conc reads it before its next epoll_wait and makes the timeout call from
   there, outside the callback. */
static int on_timer(TELKM* m, long ms, void* u)
{
    (void)m;
    (void)u;
    timeout_ms = ms;
    return 0;
}

/* Keeps C handles busy until C * R transfers have ended. A finished handle is taken out of the
   multi handle and put back for its next request, so no handle is created while the clock runs. */
static int conc(int port, int c, int r)
{
    char url[128];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/100k.bin", port);
    TELKM* m = telk_multi_init();
    ep = epoll_create1(0);
    telk_multi_setopt(m, TELKMOPT_SOCKETFUNCTION, on_socket);
    telk_multi_setopt(m, TELKMOPT_TIMERFUNCTION, on_timer);
    telk_multi_setopt(m, TELKMOPT_MAXCONNECTS, (long)c);
    struct telk_slist* last_request = telk_slist_append(NULL, "Connection: close");
    int* left = calloc((size_t)c, sizeof(int));
    TELK** easies = calloc((size_t)c, sizeof(TELK*));
    for (int i = 0; i < c; ++i) {
        easies[i] = make_easy(url, 0);
        /* The index travels inside the pointer value itself, and is later used to find the
           handle's entry in left. */
        telk_easy_setopt(easies[i], TELKOPT_PRIVATE, (void*)(long)i);
        /* Requests still to be started after the first one. With R of 1 the first is also the
           last, so it needs the closing header at once. */
        left[i] = r - 1;
        if (r == 1)
            telk_easy_setopt(easies[i], TELKOPT_HTTPHEADER, last_request);
        telk_multi_add_handle(m, easies[i]);
    }
    start();
    int running = c, done = 0, failed = 0;
    /* Starts the transfers: the first call acts on the timers, before the loop waits for any
       socket. */
    telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running);
    struct epoll_event evs[256];
    /* Failed transfers count as done too, so an error does not keep the loop waiting for its
       missing success. */
    while (done < c * r) {
        /* Without a timer the wait is still limited to one second, after which the timeout call
           below is made anyway. */
        int n = epoll_wait(ep, evs, 256, timeout_ms < 0 ? 1000 : (int)timeout_ms);
        if (n == 0)
            telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running);
        for (int i = 0; i < n; ++i) {
            int mask = (evs[i].events & EPOLLIN ? TELK_CSELECT_IN : 0) |
                       (evs[i].events & EPOLLOUT ? TELK_CSELECT_OUT : 0);
            telk_multi_socket_action(m, evs[i].data.fd, mask, &running);
        }
        TELKMsg* msg;
        int q;
        while ((msg = telk_multi_info_read(m, &q))) {
            if (msg->msg != TELKMSG_DONE)
                continue;
            TELK* e = msg->easy_handle;
            if (msg->result != TELKE_OK)
                ++failed;
            ++done;
            char* p = NULL;
            telk_easy_getinfo(e, TELKINFO_PRIVATE, &p);
            long i = (long)p;
            telk_multi_remove_handle(m, e);
            /* With R of 3, left starts at 2: the first completion lowers it to 1 and starts
               another request, the second lowers it to 0 and starts the last one with the closing
               header, and the third finds 0 and stops. */
            if (left[i]-- > 0) {
                /* The server closes first after the last request of a connection, so the closed
                   connections wait out TIME_WAIT on its side and do not hold local ports here. */
                if (left[i] == 0)
                    telk_easy_setopt(e, TELKOPT_HTTPHEADER, last_request);
                telk_multi_add_handle(m, e);
            }
        }
    }
    report("conc", (double)c * r, "request");
    printf("failed %d\n", failed);
    for (int i = 0; i < c; ++i)
        telk_easy_cleanup(easies[i]);
    telk_multi_cleanup(m);
    /* The list is freed after the handles that were given it. */
    telk_slist_free_all(last_request);
    free(left);
    free(easies);
    return failed != 0;
}

/* Parses nothing, so the byte count includes the response headers. The connection is made before
   start and is not part of the times. */
static int raw(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {0};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&sa, sizeof sa) != 0)
        return 1;
    /* Asking the server to close is what ends the recv loop, which runs until it gets 0 or an
       error. */
    const char req[] = "GET /1g.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    start();
    if (send(s, req, sizeof req - 1, 0) < 0)
        return 1;
    static char buf[1 << 20];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0)
        body_bytes += (unsigned long long)n;
    report("raw", body_bytes / 1e9, "GB");
    close(s);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: hotpath big|ka|conc|raw PORT [args]\n");
        return 2;
    }
    /* Has to come before the first handle is made, so that the library's allocations pass through
       the counters. */
    telk_global_init_mem(TELK_GLOBAL_DEFAULT, c_malloc, free, c_realloc, c_strdup, c_calloc);
    int port = atoi(argv[2]);
    /* Stays 2, as for a usage error, when the mode is not known. */
    int rc = 2;
    if (!strcmp(argv[1], "big"))
        rc = big(port, argc > 3 ? atol(argv[3]) : 0);
    else if (!strcmp(argv[1], "ka"))
        rc = ka(port, argc > 3 ? atoi(argv[3]) : 20000);
    else if (!strcmp(argv[1], "conc"))
        rc = conc(port, argc > 3 ? atoi(argv[3]) : 1000, argc > 4 ? atoi(argv[4]) : 20);
    else if (!strcmp(argv[1], "raw"))
        rc = raw(port);
    telk_global_cleanup();
    return rc;
}

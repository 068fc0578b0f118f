/* telk_client: the library's side of the benchmarks.
 *
 *   telk_client easy URL REQUESTS [BUFFERSIZE]
 *   telk_client multi URL TRANSFERS REQUESTS [BUFFERSIZE]
 *
 * easy: one easy handle performs REQUESTS GETs of URL one after the other (its connection is reused).
 * multi: TRANSFERS easy handles run at once in one multi handle driven by telk_multi_socket_action from
 * an epoll loop; each handle is added again after its transfer ends until it has done REQUESTS of them.
 * BUFFERSIZE, when given, is set as TELKOPT_BUFFERSIZE on every handle (the default is 16 KiB).
 * For HTTPS URLs the environment gives TELK_BENCH_CAINFO (the CA file to trust), TELK_BENCH_TLS13_CIPHERS
 * (the TLS 1.3 suites to offer) and TELK_BENCH_FRESH=1 (every request on a new connection, so each
 * one makes a full handshake).
 * Bodies are discarded by the write callback. The allocation hooks count every allocation; the steady
 * state figure counts those made from the end of the first quarter of the requests to the last one.
 * Prints one JSON object and exits non-zero if any transfer failed or answered other than 200 (226, the
 * FTP server's end of a transfer). For FTP, TELK_BENCH_USE_SSL=1 requires TLS for the commands and the
 * data, trusting TELK_BENCH_CAINFO. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <telk/telk.h>
#include <unistd.h>

static long long allocations;
static long long bytes;
static long done_requests;
static long failed_requests;
static long long steady_mark = -1; /* allocations when the steady state began */
static long steady_from;           /* requests done at that moment */
static long steady_at;             /* requests after which the steady state begins */
static long buffer_size;           /* TELKOPT_BUFFERSIZE; 0 keeps the default */

static void* count_malloc(size_t n)
{
    allocations++;
    return malloc(n);
}
static void count_free(void* p)
{
    free(p);
}
static void* count_realloc(void* p, size_t n)
{
    allocations++;
    return realloc(p, n);
}
static char* count_strdup(char const* s)
{
    allocations++;
    return strdup(s);
}
static void* count_calloc(size_t n, size_t size)
{
    allocations++;
    return calloc(n, size);
}

static size_t discard(char* data, size_t size, size_t nmemb, void* userdata)
{
    (void)data;
    (void)userdata;
    bytes += (long long)(size * nmemb);
    return size * nmemb;
}

static void request_done(TELK* easy, TELKcode result)
{
    long status = 0;
    telk_easy_getinfo(easy, TELKINFO_RESPONSE_CODE, &status);
    if (result != TELKE_OK || (status != 200 && status != 226)) {
        if (failed_requests++ < 5)
            fprintf(stderr, "telk_client: %s (status %ld)\n", telk_easy_strerror(result), status);
    }
    done_requests++;
    if (done_requests == steady_at) {
        steady_mark = allocations;
        steady_from = done_requests;
    }
}

static TELK* new_handle(char const* url)
{
    TELK* easy = telk_easy_init();
    if (!easy)
        return NULL;
    telk_easy_setopt(easy, TELKOPT_URL, url);
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, discard);
    telk_easy_setopt(easy, TELKOPT_NOSIGNAL, 1L);
    if (getenv("TELK_BENCH_CAINFO"))
        telk_easy_setopt(easy, TELKOPT_CAINFO, getenv("TELK_BENCH_CAINFO"));
    if (getenv("TELK_BENCH_TLS13_CIPHERS"))
        telk_easy_setopt(easy, TELKOPT_TLS13_CIPHERS, getenv("TELK_BENCH_TLS13_CIPHERS"));
    if (getenv("TELK_BENCH_FRESH")) {
        telk_easy_setopt(easy, TELKOPT_FRESH_CONNECT, 1L);
        telk_easy_setopt(easy, TELKOPT_FORBID_REUSE, 1L);
    }
    if (getenv("TELK_BENCH_USE_SSL"))
        telk_easy_setopt(easy, TELKOPT_USE_SSL, (long)TELKUSESSL_ALL);
    if (buffer_size > 0 && telk_easy_setopt(easy, TELKOPT_BUFFERSIZE, buffer_size) != TELKE_OK) {
        fprintf(stderr, "telk_client: TELKOPT_BUFFERSIZE %ld refused\n", buffer_size);
        telk_easy_cleanup(easy);
        return NULL;
    }
    return easy;
}

static int run_easy(char const* url, long requests)
{
    TELK* easy = new_handle(url);
    if (!easy)
        return -1;
    for (long i = 0; i < requests; ++i)
        request_done(easy, telk_easy_perform(easy));
    telk_easy_cleanup(easy);
    return 0;
}

struct loop {
    int ep;
    long timeout_ms; /* -1: no timer armed */
};

static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    struct loop* l = userp;
    struct epoll_event ev = {.events = 0, .data.fd = s};
    (void)easy;
    (void)socketp;
    if (what == TELK_POLL_REMOVE) {
        epoll_ctl(l->ep, EPOLL_CTL_DEL, s, NULL);
        return 0;
    }
    ev.events = ((what & TELK_POLL_IN) ? EPOLLIN : 0) | ((what & TELK_POLL_OUT) ? EPOLLOUT : 0);
    if (epoll_ctl(l->ep, EPOLL_CTL_MOD, s, &ev) < 0 && errno == ENOENT)
        return epoll_ctl(l->ep, EPOLL_CTL_ADD, s, &ev) < 0 ? -1 : 0;
    return 0;
}

static int on_timer(TELKM* multi, long timeout_ms, void* userp)
{
    (void)multi;
    ((struct loop*)userp)->timeout_ms = timeout_ms;
    return 0;
}

static int run_multi(char const* url, long transfers, long requests)
{
    struct loop l = {.ep = epoll_create1(0), .timeout_ms = -1};
    TELKM* multi = telk_multi_init();
    TELK** handles = calloc((size_t)transfers, sizeof(*handles));
    long* left = calloc((size_t)transfers, sizeof(*left));
    struct epoll_event* evs = calloc(1024, sizeof(*evs));
    int running = 0;
    int rc = 0;
    if (!multi || !handles || !left || !evs || l.ep < 0)
        return -1;
    telk_multi_setopt(multi, TELKMOPT_SOCKETFUNCTION, on_socket);
    telk_multi_setopt(multi, TELKMOPT_SOCKETDATA, (void*)&l);
    telk_multi_setopt(multi, TELKMOPT_TIMERFUNCTION, on_timer);
    telk_multi_setopt(multi, TELKMOPT_TIMERDATA, (void*)&l);
    telk_multi_setopt(multi, TELKMOPT_MAXCONNECTS, transfers);
    for (long i = 0; i < transfers; ++i) {
        handles[i] = new_handle(url);
        if (!handles[i])
            return -1;
        telk_easy_setopt(handles[i], TELKOPT_PRIVATE, (void*)&left[i]);
        left[i] = requests - 1;
        telk_multi_add_handle(multi, handles[i]);
    }
    telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running);
    while (done_requests < transfers * requests) {
        int n = epoll_wait(l.ep, evs, 1024, l.timeout_ms < 0 ? 1000 : (int)l.timeout_ms);
        TELKMcode mc = TELKM_OK;
        if (n < 0 && errno != EINTR) {
            rc = -1;
            break;
        }
        if (n <= 0) {
            mc = telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running);
        }
        for (int i = 0; i < n && mc == TELKM_OK; ++i) {
            int ev = ((evs[i].events & EPOLLIN) ? TELK_CSELECT_IN : 0) |
                     ((evs[i].events & EPOLLOUT) ? TELK_CSELECT_OUT : 0) |
                     ((evs[i].events & (EPOLLERR | EPOLLHUP)) ? TELK_CSELECT_ERR : 0);
            mc = telk_multi_socket_action(multi, evs[i].data.fd, ev, &running);
        }
        if (mc != TELKM_OK) {
            fprintf(stderr, "telk_client: %s\n", telk_multi_strerror(mc));
            rc = -1;
            break;
        }
        TELKMsg* msg;
        int queued;
        while ((msg = telk_multi_info_read(multi, &queued)) != NULL) {
            long* more;
            if (msg->msg != TELKMSG_DONE)
                continue;
            TELK* easy = msg->easy_handle;
            TELKcode result = msg->result;
            telk_easy_getinfo(easy, TELKINFO_PRIVATE, (char**)&more);
            request_done(easy, result);
            telk_multi_remove_handle(multi, easy);
            if (*more > 0) {
                --*more;
                telk_multi_add_handle(multi, easy);
            }
        }
        if (running == 0 && done_requests < transfers * requests && l.timeout_ms < 0) {
            fprintf(stderr, "telk_client: nothing running with %ld requests left\n",
                    transfers * requests - done_requests);
            rc = -1;
            break;
        }
    }
    for (long i = 0; i < transfers; ++i) {
        telk_multi_remove_handle(multi, handles[i]);
        telk_easy_cleanup(handles[i]);
    }
    telk_multi_cleanup(multi);
    close(l.ep);
    free(evs);
    free(left);
    free(handles);
    return rc;
}

int main(int argc, char** argv)
{
    struct rlimit rl;
    int multi = (argc == 5 || argc == 6) && strcmp(argv[1], "multi") == 0;
    if (!multi && !((argc == 4 || argc == 5) && strcmp(argv[1], "easy") == 0)) {
        fprintf(stderr,
                "usage: %s easy URL REQUESTS [BUFFERSIZE] | multi URL TRANSFERS REQUESTS [BUFFERSIZE]\n",
                argv[0]);
        return 2;
    }
    int nargs = multi ? 5 : 4;
    if (argc > nargs && (buffer_size = atol(argv[nargs])) < 1)
        return 2;
    long transfers = multi ? atol(argv[3]) : 1;
    long requests = atol(argv[multi ? 4 : 3]);
    if (transfers < 1 || requests < 1)
        return 2;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    steady_at = transfers * requests / 4;
    if (steady_at == 0)
        steady_at = 1;
    if (telk_global_init_mem(TELK_GLOBAL_DEFAULT, count_malloc, count_free, count_realloc, count_strdup,
                             count_calloc) != TELKE_OK)
        return 2;
    int rc = multi ? run_multi(argv[2], transfers, requests) : run_easy(argv[2], requests);
    long long steady_allocs = allocations - (steady_mark < 0 ? allocations : steady_mark);
    long steady_requests = done_requests - steady_from;
    telk_global_cleanup();
    int ok = rc == 0 && failed_requests == 0 && done_requests == transfers * requests;
    char per_request[32] = "null"; /* too few requests for a steady state */
    if (steady_requests > 0)
        snprintf(per_request, sizeof(per_request), "%.3f", (double)steady_allocs / (double)steady_requests);
    printf("{\"requests\": %ld, \"bytes\": %lld, \"bad_status\": %ld, \"allocations\": %lld, "
           "\"allocs_per_request\": %s, \"ok\": %s}\n",
           done_requests, bytes, failed_requests, allocations, per_request, ok ? "true" : "false");
    return ok ? 0 : 1;
}

/* raw: the smallest HTTP/1.1 client we can write, the reference the library is measured against.
 *
 *   raw HOST PORT PATH CONNECTIONS REQUESTS
 *
 * One connection is driven with blocking recv() into a large buffer; more than one are non-blocking
 * and driven from one epoll loop. Every connection sends REQUESTS keep-alive GETs of PATH one after the
 * other, and reads each response just far enough to learn its Content-Length. Prints one JSON object with
 * the requests done, the body bytes and the responses that were not 200; exits non-zero if any request
 * failed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define HEAD_MAX 8192
#define BIG_BUF (1 << 20)

struct conn {
    int fd;
    long left;           /* requests still to send after the one in flight */
    size_t head_len;     /* bytes of the response head gathered so far */
    long long body_left; /* body bytes of the current response still to come; -1 while in the head */
    char head[HEAD_MAX];
};

static char request[1024];
static size_t request_len;
static long long total_bytes;
static long done_requests;
static long bad_status;

static int open_conn(struct sockaddr_in const* sa, int nonblock)
{
    int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, (struct sockaddr const*)sa, sizeof(*sa)) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_request(int fd)
{
    size_t off = 0;
    while (off < request_len) {
        ssize_t n = send(fd, request + off, request_len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1; /* a short request into an empty socket buffer does not block */
        off += (size_t)n;
    }
    return 0;
}

/* Parses the status and Content-Length out of a complete head; returns the body length or -1. */
static long long parse_head(char const* h, size_t len)
{
    char const* p = h;
    char const* end = h + len;
    long long clen = -1;
    if (len < 12 || memcmp(h, "HTTP/1.", 7) != 0)
        return -1;
    if (memcmp(h + 9, "200", 3) != 0)
        bad_status++;
    while (p < end) {
        char const* eol = memchr(p, '\n', (size_t)(end - p));
        if (!eol)
            break;
        if ((size_t)(eol - p) > 15 && strncasecmp(p, "content-length:", 15) == 0)
            clen = strtoll(p + 15, NULL, 10);
        p = eol + 1;
    }
    return clen;
}

/* Feeds received bytes to the connection's response; returns 1 when a response ended, 0 when more is
 * needed, -1 on a malformed response. *used is set to the bytes consumed. */
static int feed(struct conn* c, char const* data, size_t len, size_t* used)
{
    size_t off = 0;
    if (c->body_left < 0) {
        char const* head = data;
        size_t head_len = 0;
        char const* end = c->head_len == 0 ? memmem(data, len, "\r\n\r\n", 4) : NULL;
        if (end) {
            head_len = (size_t)(end + 4 - data); /* the usual case: the whole head in one block */
            off = head_len;
        } else {
            /* The head spans blocks: gather it, searching from just before the new bytes. */
            size_t before = c->head_len;
            size_t start = before > 3 ? before - 3 : 0;
            size_t take = len < HEAD_MAX - before ? len : HEAD_MAX - before;
            memcpy(c->head + before, data, take);
            c->head_len += take;
            end = memmem(c->head + start, c->head_len - start, "\r\n\r\n", 4);
            if (!end) {
                *used = take;
                return c->head_len == HEAD_MAX ? -1 : 0;
            }
            head = c->head;
            head_len = (size_t)(end + 4 - c->head);
            off = head_len - before;
        }
        c->body_left = parse_head(head, head_len);
        if (c->body_left < 0)
            return -1;
    }
    size_t take = len - off;
    if ((long long)take > c->body_left)
        take = (size_t)c->body_left;
    c->body_left -= (long long)take;
    total_bytes += (long long)take;
    *used = off + take;
    if (c->body_left > 0)
        return 0;
    c->body_left = -1;
    c->head_len = 0;
    done_requests++;
    return 1;
}

/* Consumes a whole received block, starting the next request each time a response ends. Returns 1 when
 * the connection has done all its requests, 0 to continue, -1 on error. */
static int consume(struct conn* c, char const* buf, size_t n)
{
    size_t off = 0;
    while (off < n) {
        size_t used = 0;
        int r = feed(c, buf + off, n - off, &used);
        off += used;
        if (r < 0)
            return -1;
        if (r == 1) {
            if (c->left == 0)
                return off == n ? 1 : -1;
            c->left--;
            if (send_request(c->fd) < 0)
                return -1;
        }
    }
    return 0;
}

static int run_blocking(struct sockaddr_in const* sa, long requests, char* buf)
{
    struct conn* c = calloc(1, sizeof(*c));
    if (!c)
        return -1;
    c->fd = open_conn(sa, 0);
    c->body_left = -1;
    c->left = requests - 1;
    int r = (c->fd < 0 || send_request(c->fd) < 0) ? -1 : 0;
    while (r == 0) {
        ssize_t n = recv(c->fd, buf, BIG_BUF, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r = -1;
            break;
        }
        r = consume(c, buf, (size_t)n);
    }
    if (c->fd >= 0)
        close(c->fd);
    free(c);
    return r < 0 ? -1 : 0;
}

static int run_epoll(struct sockaddr_in const* sa, long nconn, long requests, char* buf)
{
    struct conn* conns = calloc((size_t)nconn, sizeof(*conns));
    struct epoll_event* evs = calloc(1024, sizeof(*evs));
    int ep = epoll_create1(0);
    long active = nconn;
    int failed = 0;
    if (!conns || !evs || ep < 0)
        return -1;
    for (long i = 0; i < nconn; ++i) {
        struct conn* c = &conns[i];
        struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
        c->fd = open_conn(sa, 1);
        c->body_left = -1;
        c->left = requests; /* the first request goes out once connected */
        if (c->fd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) < 0) {
            fprintf(stderr, "raw: connect %ld: %s\n", i, strerror(errno));
            return -1;
        }
    }
    while (active > 0) {
        int n = epoll_wait(ep, evs, 1024, 10000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "raw: stalled with %ld connections open\n", active);
            return -1;
        }
        for (int i = 0; i < n; ++i) {
            struct conn* c = evs[i].data.ptr;
            int r = 0;
            if (evs[i].events & EPOLLOUT) {
                struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
                c->left--;
                if (send_request(c->fd) < 0 || epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev) < 0)
                    r = -1;
            } else {
                ssize_t got = recv(c->fd, buf, BIG_BUF, 0);
                if (got < 0 && errno == EAGAIN)
                    continue;
                r = got <= 0 ? -1 : consume(c, buf, (size_t)got);
            }
            if (r != 0) {
                failed |= r < 0;
                close(c->fd);
                active--;
            }
        }
    }
    close(ep);
    free(evs);
    free(conns);
    return failed ? -1 : 0;
}

int main(int argc, char** argv)
{
    struct sockaddr_in sa;
    struct rlimit rl;
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT PATH CONNECTIONS REQUESTS\n", argv[0]);
        return 2;
    }
    long nconn = atol(argv[4]);
    long requests = atol(argv[5]);
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1 || nconn < 1 || requests < 1) {
        fprintf(stderr, "raw: bad arguments\n");
        return 2;
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    request_len = (size_t)snprintf(request, sizeof(request),
                                   "GET %s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: raw\r\nAccept: */*\r\n\r\n",
                                   argv[3], argv[1], argv[2]);
    char* buf = malloc(BIG_BUF);
    if (!buf)
        return 2;
    int r = nconn == 1 ? run_blocking(&sa, requests, buf) : run_epoll(&sa, nconn, requests, buf);
    free(buf);
    printf("{\"requests\": %ld, \"bytes\": %lld, \"bad_status\": %ld, \"ok\": %s}\n", done_requests,
           total_bytes, bad_status,
           (r == 0 && bad_status == 0 && done_requests == nconn * requests) ? "true" : "false");
    return r == 0 && bad_status == 0 ? 0 : 1;
}

/* raw_tls: the smallest HTTPS client we can write with OpenSSL, the reference the library's HTTPS rows
 * are measured against.
 *
 *   raw_tls HOST PORT PATH REQUESTS CAFILE keep|new
 *
 * keep: one TLS 1.3 connection (AES-128-GCM only) sends REQUESTS keep-alive GETs of PATH one after the
 * other; new: every GET goes on a new connection with a full handshake. The server certificate is
 * verified against CAFILE and the host name "localhost" is sent as SNI. Each response is read with
 * SSL_read into a 1 MiB buffer just far enough to learn its Content-Length. Prints one JSON object with
 * the requests done, the body bytes and the responses that were not 200; exits non-zero on failure. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BIG_BUF (1 << 20)

static char buf[BIG_BUF];
static long long total_bytes;
static long done_requests;
static long bad_status;

static SSL* open_tls(SSL_CTX* ctx, struct sockaddr_in const* sa, int* pfd)
{
    int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return NULL;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr const*)sa, sizeof *sa) < 0) {
        close(fd);
        return NULL;
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl || !SSL_set_fd(ssl, fd) || !SSL_set_tlsext_host_name(ssl, "localhost") ||
        !SSL_set1_host(ssl, "localhost") || SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_free(ssl);
        close(fd);
        return NULL;
    }
    *pfd = fd;
    return ssl;
}

/* One GET and its response; 0 on success. */
static int one_request(SSL* ssl, char const* request, size_t request_len)
{
    if (SSL_write(ssl, request, (int)request_len) != (int)request_len)
        return -1;
    size_t head = 0;
    long long body_left = -1;
    int status = 0;
    while (body_left != 0) {
        int n =
            SSL_read(ssl, buf + (body_left < 0 ? head : 0), body_left < 0 ? (int)(BIG_BUF - head) : BIG_BUF);
        if (n <= 0)
            return -1;
        if (body_left >= 0) {
            body_left -= n;
            total_bytes += n;
            continue;
        }
        head += (size_t)n;
        char* end = memmem(buf, head, "\r\n\r\n", 4);
        if (!end)
            continue;
        size_t head_len = (size_t)(end - buf) + 4;
        status = atoi(buf + 9);
        char* cl = memmem(buf, head_len, "Content-Length: ", 16);
        if (!cl)
            return -1;
        body_left = atoll(cl + 16) - (long long)(head - head_len);
        total_bytes += (long long)(head - head_len);
    }
    if (status != 200)
        bad_status++;
    done_requests++;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: raw_tls HOST PORT PATH REQUESTS CAFILE keep|new\n");
        return 2;
    }
    long requests = atol(argv[4]);
    int fresh = !strcmp(argv[6], "new");
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[2]));
    inet_pton(AF_INET, argv[1], &sa.sin_addr);
    char request[1024];
    int request_len = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n",
                               argv[3], fresh ? "Connection: close\r\n" : "");

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) ||
        !SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") ||
        SSL_CTX_load_verify_locations(ctx, argv[5], NULL) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    int failed = 0;
    SSL* ssl = NULL;
    int fd = -1;
    for (long i = 0; i < requests && !failed; ++i) {
        if (!ssl && !(ssl = open_tls(ctx, &sa, &fd))) {
            failed = 1;
            break;
        }
        failed = one_request(ssl, request, (size_t)request_len) != 0;
        if (fresh || failed) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
            ssl = NULL;
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    printf("{\"ok\": %s, \"requests\": %ld, \"bytes\": %lld, \"bad_status\": %ld}\n",
           failed || bad_status ? "false" : "true", done_requests, total_bytes, bad_status);
    return failed || bad_status ? 1 : 0;
}

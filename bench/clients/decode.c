/* decode: client CPU of a compressed download, through the library and through a raw loop.
 *
 *   decode telk URL             GET URL with TELKOPT_ACCEPT_ENCODING "" (the library decodes)
 *   decode raw PORT PATH gzip|zstd
 *                               GET PATH from 127.0.0.1:PORT over a plain socket and decompress the
 *                               body with zlib or libzstd directly into a 16 KiB buffer: the limit
 *
 * Both discard the decoded bytes and print one JSON object: decoded bytes, the process's CPU seconds
 * (user + system) and wall seconds. Exits non-zero on any failure. */
#define _GNU_SOURCE /* memmem */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <telk/telk.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

/* Measures one download in either of two modes, which both add their output to this counter; main
   prints it with the times once the mode has returned 0. In telk mode the write callback does the
   counting. In raw mode run_raw strips the response head and passes each received block to feed,
   whose decoder state carries over from block to block. */
static long long decoded;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Counts from the start of the process, so program loading is included, unlike the wall time,
   which begins in main. */
static double cpu_seconds(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec / 1e6;
}

static size_t discard(char* data, size_t size, size_t n, void* user)
{
    (void)data;
    (void)user;
    decoded += (long long)(size * n);
    return size * n;
}

static int run_telk(const char* url)
{
    TELK* e = telk_easy_init();
    TELKcode rc;
    long code = 0;
    if (!e)
        return 1;
    telk_easy_setopt(e, TELKOPT_URL, url);
    telk_easy_setopt(e, TELKOPT_ACCEPT_ENCODING, "");
    telk_easy_setopt(e, TELKOPT_WRITEFUNCTION, discard);
    rc = telk_easy_perform(e);
    telk_easy_getinfo(e, TELKINFO_RESPONSE_CODE, &code);
    telk_easy_cleanup(e);
    if (rc != TELKE_OK || code != 200) {
        fprintf(stderr, "decode: transfer failed: %d (HTTP %ld)\n", (int)rc, code);
        return 1;
    }
    return 0;
}

struct raw_decoder {
    int zstd;
    z_stream z;
    ZSTD_DStream* zs;
    unsigned char out[16384];
};

/* Decodes one block of the body and returns -1 on a decoder error. A return of 0 does not mean
   that the stream has ended, only that the next block may follow. */
static int feed(struct raw_decoder* d, unsigned char* in, size_t len)
{
    if (d->zstd) {
        ZSTD_inBuffer input = {in, len, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output = {d->out, sizeof d->out, 0};
            size_t r = ZSTD_decompressStream(d->zs, &output, &input);
            if (ZSTD_isError(r))
                return -1;
            decoded += (long long)output.pos;
        }
        return 0;
    }
    d->z.next_in = in;
    d->z.avail_in = (uInt)len;
    while (d->z.avail_in) {
        int r;
        /* The output is thrown away, so every pass starts again at the front of out. */
        d->z.next_out = d->out;
        d->z.avail_out = sizeof d->out;
        r = inflate(&d->z, Z_NO_FLUSH);
        /* avail_out counts down from 16384: if 4384 is left, this pass produced 12000 bytes. */
        decoded += (long long)(sizeof d->out - d->z.avail_out);
        if (r == Z_STREAM_END)
            return 0;
        /* Z_BUF_ERROR reports that no progress was possible and leaves the stream usable, so it is
           not taken for corrupt data. */
        if (r != Z_OK && r != Z_BUF_ERROR)
            return -1;
    }
    return 0;
}

static int run_raw(int port, const char* path, const char* coding)
{
    struct sockaddr_in sa;
    struct raw_decoder d;
    char req[512];
    static unsigned char buf[65536];
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int in_head = 1;
    size_t head = 0;
    /* inflateInit2 reads the allocator fields of z; zeroed, they select zlib's own allocator. */
    memset(&d, 0, sizeof d);
    d.zstd = !strcmp(coding, "zstd");
    /* MAX_WBITS + 32 allows the full 32 KiB window and lets zlib detect a gzip or zlib header by
       itself. */
    if (d.zstd)
        d.zs = ZSTD_createDStream();
    else if (inflateInit2(&d.z, MAX_WBITS + 32) != Z_OK)
        return 1;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa))
        return 1;
    /* Connection: close lets the end of the connection mark the end of the body, so the loop below
       needs no Content-Length. */
    snprintf(req, sizeof req,
             "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: %s\r\nConnection: close\r\n\r\n", path,
             coding);
    if (write(fd, req, strlen(req)) != (ssize_t)strlen(req))
        return 1;
    for (;;) {
        /* While the head is incomplete, head is its length so far and new bytes are appended;
           afterwards it is 0 and each block overwrites the last. */
        ssize_t n = read(fd, buf + head, sizeof buf - head);
        unsigned char* body = buf;
        size_t len;
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        len = head + (size_t)n;
        if (in_head) {
            /* Searches from the start of buf each time, so a blank line split between two reads is
               still found. */
            unsigned char* end = memmem(buf, len, "\r\n\r\n", 4);
            if (!end) {
                head = len;
                continue;
            }
            if (len < 12 || memcmp(buf, "HTTP/1.1 200", 12)) {
                fprintf(stderr, "decode: the server answered %.12s\n", (char*)buf);
                return 1;
            }
            body = end + 4;
            /* The read that completes the head may already carry body: with 1500 bytes held and a
               300-byte head, 1200 go to feed at once. */
            len -= (size_t)(body - buf);
            in_head = 0;
            head = 0;
        }
        if (feed(&d, body, len))
            return 1;
    }
    close(fd);
    if (d.zstd)
        ZSTD_freeDStream(d.zs);
    else
        inflateEnd(&d.z);
    return 0;
}

int main(int argc, char** argv)
{
    double start = now();
    int rc;
    if (argc == 3 && !strcmp(argv[1], "telk"))
        rc = run_telk(argv[2]);
    else if (argc == 5 && !strcmp(argv[1], "raw"))
        rc = run_raw(atoi(argv[2]), argv[3], argv[4]);
    else {
        fprintf(stderr, "usage: decode telk URL | decode raw PORT PATH gzip|zstd\n");
        return 2;
    }
    if (rc)
        return rc;
    printf("{\"bytes\": %lld, \"cpu_s\": %.4f, \"wall_s\": %.4f}\n", decoded, cpu_seconds(), now() - start);
    return 0;
}

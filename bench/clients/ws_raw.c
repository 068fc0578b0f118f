/* The WebSocket limit: a raw-socket client that writes the upgrade and frames by hand (fixed key, no
 * checks beyond the status), with the same modes and output as ws_telk.
 *   ws_raw echo HOST PORT N | ws_raw sink HOST PORT BYTES */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Performs a WebSocket upgrade by hand on a blocking TCP socket, then either bounces 16-byte
   frames or drains payload, and prints the totals. Input goes through one static buffer, where the
   bytes from at up to have are received but not yet used. fill appends to it, need waits until
   enough bytes are there, and head consumes a frame header, leaving at on the payload. main moves
   at past the payload itself. */
static int fd;
static unsigned char in[1 << 20];
static size_t have, at;

static int fill(void)
{
    /* With everything used, both indexes return to the start, so the next read has the whole
       buffer to fill. */
    if (at == have)
        at = have = 0;
    ssize_t n = read(fd, in + have, sizeof in - have);
    /* End of stream, a read error and a full buffer (a read of zero bytes) all end up here. */
    if (n <= 0)
        return 0;
    have += (size_t)n;
    return 1;
}

static int need(size_t n)
{
    while (have - at < n) {
        /* Unread bytes slide to the front to make room behind them: with at 1000, have 1001 and n
           2, one byte moves to index 0 and have becomes 1. */
        if (at && have - at < n) {
            memmove(in, in + at, have - at);
            have -= at;
            at = 0;
        }
        if (!fill())
            return 0;
    }
    return 1;
}

/* Reads one frame header; the payload length in *len. */
static int head(unsigned long long* len)
{
    if (!need(2))
        return 0;
    unsigned l = in[at + 1] & 0x7f;
    at += 2;
    /* Values up to 125 are the length itself; 126 puts it in the next two bytes, high byte first,
       so 1 and 0 give 256. */
    if (l == 126) {
        if (!need(2))
            return 0;
        l = (unsigned)(in[at] << 8 | in[at + 1]);
        at += 2;
    } else if (l == 127) {
        if (!need(8))
            return 0;
        unsigned long long v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | in[at + i];
        at += 8;
        *len = v;
        return 1;
    }
    *len = l;
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    long long count = atoll(argv[4]);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[3]))};
    inet_pton(AF_INET, argv[2], &sa.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa))
        return 1;
    char req[512];
    int rl = snprintf(req, sizeof req,
                      "GET /%s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                      argv[1], argv[2], argv[3]);
    if (write(fd, req, (size_t)rl) != rl)
        return 1;
    while (!memmem(in, have, "\r\n\r\n", 4))
        if (!fill())
            return 1;
    /* Frame bytes that arrived together with the response stay in the buffer for head. */
    at = (size_t)((unsigned char*)memmem(in, have, "\r\n\r\n", 4) - in) + 4;
    if (memcmp(in, "HTTP/1.1 101", 12))
        return 1;
    long long messages = 0, bytes = 0;
    int ok = 1;
    if (!strcmp(argv[1], "echo")) {
        unsigned char f[2 + 4 + 16] = {0x82, 0x80 | 16, 1, 2, 3, 4};
        /* Each payload byte is XORed with the repeating key 1 2 3 4, so '0' (0x30) goes out as
           0x31. */
        for (int i = 0; i < 16; ++i)
            f[6 + i] = (unsigned char)("0123456789abcdef"[i] ^ f[2 + (i & 3)]);
        for (; ok && messages < count; ++messages) {
            unsigned long long len = 0;
            ok = write(fd, f, sizeof f) == (ssize_t)sizeof f && head(&len) && len == 16 && need(16);
            at += 16;
            bytes += 16;
        }
    } else {
        while (ok && bytes < count) {
            unsigned long long len = 0;
            ok = head(&len);
            while (ok && len) {
                if (at == have && !fill()) {
                    ok = 0;
                    break;
                }
                /* Payload is dropped as it comes, so a frame may be larger than the buffer. */
                size_t k = have - at < len ? have - at : (size_t)len;
                at += k;
                len -= k;
                bytes += (long long)k;
            }
            ++messages;
        }
    }
    close(fd);
    printf("{\"messages\": %lld, \"bytes\": %lld, \"ok\": %s}\n", messages, bytes, ok ? "true" : "false");
    return ok ? 0 : 1;
}

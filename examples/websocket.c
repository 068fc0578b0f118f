/* A WebSocket conversation: connect with CONNECT_ONLY 2, send each argument as a text message, print
 * every answer on its own line, then close with code 1000 and wait for the server's close.
 *   websocket ws://host:port/path MESSAGE... */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <telk/telk.h>

/* Waits until the connection can be read (POLLIN) or written (POLLOUT). */
static void wait_socket(TELK* h, short events)
{
    telk_socket_t s = TELK_SOCKET_BAD;
    telk_easy_getinfo(h, TELKINFO_ACTIVESOCKET, &s);
    struct pollfd p = {s, events, 0};
    poll(&p, 1, 5000);
}

static TELKcode send_all(TELK* h, const char* data, size_t len, unsigned flags)
{
    size_t off = 0;
    do {
        size_t sent = 0;
        TELKcode rc = telk_ws_send(h, data + off, len - off, &sent, 0, flags);
        if (rc == TELKE_AGAIN)
            wait_socket(h, POLLOUT);
        else if (rc != TELKE_OK)
            return rc;
        off += sent;
    } while (off < len);
    return TELKE_OK;
}

/* Receives one whole frame into buf; its flags in *flags. */
static TELKcode recv_frame(TELK* h, char* buf, size_t size, size_t* len, int* flags)
{
    *len = 0;
    for (;;) {
        size_t n = 0;
        const struct telk_ws_frame* m = NULL;
        TELKcode rc = telk_ws_recv(h, buf + *len, size - *len, &n, &m);
        if (rc == TELKE_AGAIN) {
            wait_socket(h, POLLIN);
            continue;
        }
        if (rc != TELKE_OK)
            return rc;
        *len += n;
        *flags = m->flags;
        if (m->bytesleft == 0 || *len == size)
            return TELKE_OK;
    }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL MESSAGE...\n", argv[0]);
        return 2;
    }
    TELK* h = telk_easy_init();
    char errbuf[TELK_ERROR_SIZE] = "";
    telk_easy_setopt(h, TELKOPT_URL, argv[1]);
    telk_easy_setopt(h, TELKOPT_CONNECT_ONLY, 2L);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf);
    TELKcode rc = telk_easy_perform(h);
    char buf[65536];
    size_t len = 0;
    int flags = 0;
    for (int i = 2; rc == TELKE_OK && i < argc; ++i) {
        rc = send_all(h, argv[i], strlen(argv[i]), TELKWS_TEXT);
        if (rc == TELKE_OK)
            rc = recv_frame(h, buf, sizeof buf, &len, &flags);
        if (rc == TELKE_OK)
            printf("%.*s\n", (int)len, buf);
    }
    if (rc == TELKE_OK)
        rc = send_all(h, "\x03\xe8", 2, TELKWS_CLOSE); /* 1000: normal closure */
    while (rc == TELKE_OK) {
        rc = recv_frame(h, buf, sizeof buf, &len, &flags);
        if (rc == TELKE_OK && (flags & TELKWS_CLOSE))
            break;
    }
    if (rc != TELKE_OK)
        fprintf(stderr, "websocket: %s\n", errbuf[0] ? errbuf : telk_easy_strerror(rc));
    telk_easy_cleanup(h);
    return rc == TELKE_OK ? 0 : 1;
}

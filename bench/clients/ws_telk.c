/* The WebSocket benchmark client over the library: CONNECT_ONLY 2, then telk_ws_send and telk_ws_recv.
 *   ws_telk echo URL N     N round trips of a 16-byte binary message
 *   ws_telk sink URL BYTES receives BYTES of binary payload
 * Prints {"messages": ..., "bytes": ..., "ok": ...}. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <telk/telk.h>

/* Opens a WebSocket through one easy handle, then either sends 16-byte messages and checks each
   echo, or counts incoming payload up to a target. Sending and receiving can answer TELKE_AGAIN;
   wait_for then sleeps in poll on the handle's socket and the call is repeated. The helpers share
   the handle through h, so main has to set it before they run. */
static TELK* h;

static void wait_for(short events)
{
    telk_socket_t s = TELK_SOCKET_BAD;
    telk_easy_getinfo(h, TELKINFO_ACTIVESOCKET, &s);
    struct pollfd p = {s, events, 0};
    /* The result is not looked at: on readiness or after 10 seconds, the callers simply try again. */
    poll(&p, 1, 10000);
}

static int recv_some(char* buf, size_t len, size_t* n, const struct telk_ws_frame** m)
{
    for (;;) {
        TELKcode rc = telk_ws_recv(h, buf, len, n, m);
        if (rc != TELKE_AGAIN)
            return rc == TELKE_OK;
        wait_for(POLLIN);
    }
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    long long count = atoll(argv[3]);
    h = telk_easy_init();
    telk_easy_setopt(h, TELKOPT_URL, argv[2]);
    telk_easy_setopt(h, TELKOPT_CONNECT_ONLY, 2L);
    if (telk_easy_perform(h) != TELKE_OK)
        return 1;
    static char buf[1 << 20];
    long long messages = 0, bytes = 0;
    int ok = 1;
    if (!strcmp(argv[1], "echo")) {
        const char msg[16] = "0123456789abcdef";
        for (; ok && messages < count; ++messages) {
            size_t sent = 0;
            TELKcode rc;
            while ((rc = telk_ws_send(h, msg, sizeof msg, &sent, 0, TELKWS_BINARY)) == TELKE_AGAIN)
                wait_for(POLLOUT);
            size_t got = 0, n = 0;
            const struct telk_ws_frame* m = NULL;
            ok = rc == TELKE_OK;
            /* An echo may come in pieces: after 10 bytes, the remaining 6 are stored from buf +
               10, and the comparison waits for all 16. */
            while (ok && got < sizeof msg) {
                ok = recv_some(buf + got, sizeof buf - got, &n, &m);
                got += n;
            }
            ok = ok && !memcmp(buf, msg, sizeof msg);
            bytes += (long long)got;
        }
    } else {
        while (ok && bytes < count) {
            size_t n = 0;
            const struct telk_ws_frame* m = NULL;
            ok = recv_some(buf, sizeof buf, &n, &m);
            bytes += (long long)n;
            /* A frame delivered over several calls counts once, when nothing of it is left. m
               starts as NULL, so it is read only after a success. */
            if (ok && m->bytesleft == 0)
                ++messages;
        }
    }
    telk_easy_cleanup(h);
    printf("{\"messages\": %lld, \"bytes\": %lld, \"ok\": %s}\n", messages, bytes, ok ? "true" : "false");
    return ok ? 0 : 1;
}

/* mqtt: publish one message, or subscribe and print the messages of a topic.
 *
 *   example_mqtt mqtt://[user:password@]host[:port]/topic MESSAGE   publishes MESSAGE
 *   example_mqtt mqtt://[user:password@]host[:port]/topic -n COUNT  prints COUNT messages
 *
 * The topic is the URL path, percent-encoded ("a%2Fb" or "a/b" for a/b). A subscription delivers
 * each message as body bytes: a 2-byte big-endian topic length, the topic, then the message; this
 * program takes them apart with the message boundaries the size callbacks give (one PUBLISH at a
 * time is announced as the download size) and stops after COUNT messages by refusing more data. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <telk/telk.h>

struct reader {
    TELK* handle;
    long wanted;     /* messages still to print */
    char buf[65600]; /* the message being gathered */
    size_t have;
};

static size_t on_data(char* data, size_t size, size_t n, void* userp)
{
    struct reader* r = userp;
    size_t len = size * n;
    telk_off_t expected = 0;
    if (len > sizeof r->buf - r->have)
        return 0;
    memcpy(r->buf + r->have, data, len);
    r->have += len;
    /* The download size is the size of the PUBLISH being delivered. */
    telk_easy_getinfo(r->handle, TELKINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected > 0 && r->have >= (size_t)expected && r->have >= 2) {
        size_t tlen = ((size_t)(unsigned char)r->buf[0] << 8) | (unsigned char)r->buf[1];
        if (tlen + 2 <= r->have)
            printf("%.*s: %.*s\n", (int)tlen, r->buf + 2, (int)(r->have - 2 - tlen), r->buf + 2 + tlen);
        fflush(stdout);
        r->have = 0;
        if (--r->wanted == 0)
            return 0; /* enough: ends the transfer with TELKE_WRITE_ERROR */
    }
    return len;
}

int main(int argc, char** argv)
{
    char error[TELK_ERROR_SIZE] = "";
    static struct reader r;
    TELKcode rc;
    if (argc != 3 && !(argc == 4 && !strcmp(argv[2], "-n"))) {
        fprintf(stderr, "usage: %s URL MESSAGE | %s URL -n COUNT\n", argv[0], argv[0]);
        return 2;
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT))
        return 1;
    r.handle = telk_easy_init();
    if (!r.handle)
        return 1;
    telk_easy_setopt(r.handle, TELKOPT_URL, argv[1]);
    telk_easy_setopt(r.handle, TELKOPT_ERRORBUFFER, error);
    if (argc == 3) {
        telk_easy_setopt(r.handle, TELKOPT_POSTFIELDS, argv[2]);
    } else {
        r.wanted = atol(argv[3]);
        telk_easy_setopt(r.handle, TELKOPT_WRITEFUNCTION, on_data);
        telk_easy_setopt(r.handle, TELKOPT_WRITEDATA, &r);
    }
    rc = telk_easy_perform(r.handle);
    if (rc == TELKE_WRITE_ERROR && argc == 4 && r.wanted == 0)
        rc = TELKE_OK; /* stopped on purpose */
    if (rc != TELKE_OK)
        fprintf(stderr, "example_mqtt: %s\n", error[0] ? error : telk_easy_strerror(rc));
    telk_easy_cleanup(r.handle);
    telk_global_cleanup();
    return rc == TELKE_OK ? 0 : (int)rc;
}

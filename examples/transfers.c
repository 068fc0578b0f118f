/* The transfer list shared by the multi-interface examples; see transfers.h. */
#include "transfers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Turns the command line into an array of transfers with one easy handle each, runs them on a
   shared multi handle and prints a line as each completes. A caller goes through transfers_start,
   transfers_use_events if it has its own event loop, transfers_add, then transfers_progress with
   the result of each multi call, and ends with transfers_finish even when an earlier step failed.
   Each easy handle carries a pointer to its list entry, which links the write callback and the
   completion message to the same record. */
static int usage(const char* program)
{
    fprintf(stderr, "usage: %s [-o DIR] [-n COUNT] [-c MAX] [-t MS] URL...\n", program);
    return 2;
}

/* Parses a number from 1 to max for option opt; -1 when it is none. */
static long parse_count(const char* program, int opt, const char* text, long max)
{
    char* end;
    long value;
    /* strtol leaves errno alone on success, so an old value would make a good number look out of
       range. */
    errno = 0;
    value = strtol(text, &end, 10);
    /* Rejects overflow, trailing text such as "5x", and input without digits, where end stays at
       text. */
    if (errno || *end || end == text || value < 1 || value > max) {
        fprintf(stderr, "%s: -%c wants a number from 1 to %ld\n", program, opt, max);
        return -1;
    }
    return value;
}

/* Opens DIR/N for the transfer's body. */
static int open_output(struct transfer* t)
{
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%zu", t->dir, t->index);
    /* snprintf returns the length it needed, so a value of 4096 or more means the path was cut
       short and would name another file. */
    if (n < 0 || (size_t)n >= sizeof path)
        return -1;
    t->out = fopen(path, "wb");
    return t->out ? 0 : -1;
}

/* The write callback: counts the bytes and, with an output directory, writes them to the file.
 * Returning less than given makes the transfer fail with TELKE_WRITE_ERROR. */
static size_t on_body(char* data, size_t size, size_t nmemb, void* userdata)
{
    struct transfer* t = (struct transfer*)userdata;
    size_t len = size * nmemb;
    if (t->dir) {
        /* The file is opened on the first body bytes, so a transfer still waiting for data holds
           no open file. */
        if (!t->out && open_output(t) != 0)
            return 0;
        if (fwrite(data, 1, len, t->out) != len)
            return 0;
    }
    t->bytes += (long long)len;
    return len;
}

/* Parses the command line and creates the easy handles. */
static int parse(struct transfers* ts, int argc, char** argv)
{
    const char* dir = NULL;
    long repeat = 1;
    long timeout_ms = 0;
    size_t urls, i;
    int opt;

    while ((opt = getopt(argc, argv, "o:n:c:t:")) != -1) {
        switch (opt) {
        case 'o': dir = optarg; break;
        case 'n':
            if ((repeat = parse_count(argv[0], opt, optarg, 1000000)) < 0)
                return 2;
            break;
        case 'c':
            if ((ts->max_connections = parse_count(argv[0], opt, optarg, 100000)) < 0)
                return 2;
            break;
        case 't':
            if ((timeout_ms = parse_count(argv[0], opt, optarg, 86400000)) < 0)
                return 2;
            break;
        default: return usage(argv[0]);
        }
    }
    if (optind >= argc)
        return usage(argv[0]);
    urls = (size_t)(argc - optind);
    /* Zeroed entries matter: a NULL easy marks where handle creation stopped, and transfers_finish
       ends its walk there. */
    ts->list = (struct transfer*)calloc(urls * (size_t)repeat, sizeof *ts->list);
    if (!ts->list) {
        fprintf(stderr, "out of memory\n");
        return 2;
    }
    /* Set only once the list exists, so that after a failed allocation transfers_finish has no
       entries to visit. */
    ts->count = urls * (size_t)repeat;
    for (i = 0; i < ts->count; ++i) {
        struct transfer* t = &ts->list[i];
        t->index = i;
        /* Copies of one URL sit together: with -n 3 and two URLs, indexes 0 to 2 get the first and
           3 to 5 the second. */
        t->url = argv[optind + (int)(i / (size_t)repeat)];
        t->dir = dir;
        t->easy = telk_easy_init();
        if (!t->easy) {
            fprintf(stderr, "out of memory\n");
            return 2;
        }
        telk_easy_setopt(t->easy, TELKOPT_URL, t->url);
        telk_easy_setopt(t->easy, TELKOPT_WRITEFUNCTION, on_body);
        telk_easy_setopt(t->easy, TELKOPT_WRITEDATA, (void*)t);
        telk_easy_setopt(t->easy, TELKOPT_PRIVATE, (void*)t); /* finds t again from the message */
        telk_easy_setopt(t->easy, TELKOPT_ERRORBUFFER, t->error);
        if (timeout_ms)
            telk_easy_setopt(t->easy, TELKOPT_TIMEOUT_MS, timeout_ms);
    }
    return 0;
}

int transfers_start(struct transfers* ts, int argc, char** argv)
{
    /* Comes before anything that can fail, because transfers_finish reads these fields after a
       failed start too. */
    memset(ts, 0, sizeof *ts);
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK) {
        fprintf(stderr, "could not initialise the library\n");
        return 2;
    }
    if (parse(ts, argc, argv) != 0)
        return 2;
    ts->multi = telk_multi_init();
    if (!ts->multi) {
        fprintf(stderr, "out of memory\n");
        return 2;
    }
    return 0;
}

int transfers_add(struct transfers* ts)
{
    size_t i;
    if (ts->max_connections)
        telk_multi_setopt(ts->multi, TELKMOPT_MAX_TOTAL_CONNECTIONS, ts->max_connections);
    for (i = 0; i < ts->count; ++i) {
        TELKMcode mc = telk_multi_add_handle(ts->multi, ts->list[i].easy);
        if (mc != TELKM_OK) {
            fprintf(stderr, "adding transfer #%zu: %s\n", i, telk_multi_strerror(mc));
            return 2;
        }
    }
    return 0;
}

/* Records that the transfer of this handle completed with result and prints its line. */
static void transfer_done(TELK* easy, TELKcode result)
{
    struct transfer* t = NULL;
    char* priv = NULL;
    long status = 0;

    telk_easy_getinfo(easy, TELKINFO_PRIVATE, &priv);
    t = (struct transfer*)priv;
    if (!t || t->done)
        return;
    /* An empty body never opened its file: create it, so that every transfer has one. */
    if (result == TELKE_OK && t->dir && !t->out && open_output(t) != 0)
        result = TELKE_WRITE_ERROR;
    if (t->out) {
        /* fclose writes out buffered data, so a full disk may show up only here; an earlier
           transfer error is kept. */
        if (fclose(t->out) != 0 && result == TELKE_OK)
            result = TELKE_WRITE_ERROR;
        t->out = NULL;
    }
    t->done = 1;
    t->result = result;
    telk_easy_getinfo(easy, TELKINFO_RESPONSE_CODE, &status);
    printf("#%zu result=%d status=%ld bytes=%lld url=%s", t->index, (int)result, status, t->bytes, t->url);
    if (result != TELKE_OK)
        printf(" error=%s", t->error[0] ? t->error : telk_easy_strerror(result));
    printf("\n");
}

/* Needs the multi handle from transfers_start, and must run before transfers_add, since adding the
   transfers already arms the timer through on_timer. */
void transfers_use_events(struct transfers* ts, telk_socket_callback on_socket,
                          telk_multi_timer_callback on_timer, void* userp)
{
    telk_multi_setopt(ts->multi, TELKMOPT_SOCKETFUNCTION, on_socket);
    telk_multi_setopt(ts->multi, TELKMOPT_SOCKETDATA, userp);
    telk_multi_setopt(ts->multi, TELKMOPT_TIMERFUNCTION, on_timer);
    telk_multi_setopt(ts->multi, TELKMOPT_TIMERDATA, userp);
}

/* Finished transfers are collected even when mc is an error. The return value reflects mc alone; a
   failed transfer shows up later, in the result of transfers_finish. */
int transfers_progress(struct transfers* ts, TELKMcode mc)
{
    TELKMsg* msg;
    int left;
    if (mc != TELKM_OK)
        fprintf(stderr, "multi error: %s\n", telk_multi_strerror(mc));
    /* A message stays valid until its handle is removed; left counts the ones still queued. */
    while ((msg = telk_multi_info_read(ts->multi, &left)) != NULL)
        if (msg->msg == TELKMSG_DONE)
            transfer_done(msg->easy_handle, msg->result);
    return mc == TELKM_OK ? 0 : 2;
}

/* A nonzero rc from the caller is kept over transfer results; otherwise the first failure in list
   order decides. With results 0, 28 and 7 it returns 28. */
int transfers_finish(struct transfers* ts, int rc)
{
    size_t i;
    for (i = 0; i < ts->count; ++i) {
        struct transfer* t = &ts->list[i];
        if (!t->easy)
            break;
        if (!t->done && rc == 0) {
            fprintf(stderr, "transfer #%zu did not complete\n", i);
            rc = 2;
        }
        if (rc == 0 && t->result != TELKE_OK)
            rc = (int)t->result;
        if (ts->multi)
            telk_multi_remove_handle(ts->multi, t->easy);
        telk_easy_cleanup(t->easy);
        /* Still open only when transfer_done never ran for this entry. */
        if (t->out)
            fclose(t->out);
    }
    free(ts->list);
    if (ts->multi)
        telk_multi_cleanup(ts->multi);
    /* Checked after the multi handle is gone, the last point at which socket callbacks could lower
       the count; a leftover overrides rc. */
    if (ts->sockets != 0) {
        fprintf(stderr, "%d sockets were never removed\n", ts->sockets);
        rc = 2;
    }
    telk_global_cleanup();
    memset(ts, 0, sizeof *ts);
    return rc;
}

/* transfers: what the multi-interface examples share, so that each of them shows only how it drives
 * the multi handle. Turns the command line
 *
 *   PROGRAM [-o DIR] [-n COUNT] [-c MAX] [-t MS] URL...
 *
 * into a list of transfers, one easy handle each: every URL COUNT times (default once), numbered from 0
 * in that order. With -o the body of transfer N goes to the file DIR/N; without it the body is only
 * counted. With -c at most MAX connections are open at once (TELKMOPT_MAX_TOTAL_CONNECTIONS): the
 * other transfers wait for one to be free, and reuse it. With -t a transfer still running after MS
 * milliseconds fails with TELKE_OPERATION_TIMEDOUT (TELKOPT_TIMEOUT_MS). When a transfer completes,
 * one line is printed:
 *
 *   #N result=CODE status=HTTP-STATUS bytes=COUNT url=URL [error=MESSAGE]
 *
 * The exit code is 0 when every transfer succeeded, else the result code of the first failed one in
 * command-line order (2 for a usage or set-up error). */
#ifndef TELK_EXAMPLES_TRANSFERS_H
#define TELK_EXAMPLES_TRANSFERS_H

#include <stddef.h>
#include <stdio.h>
#include <telk/telk.h>

struct transfer {
    size_t index;
    const char* url;
    const char* dir; /* NULL: the body is only counted */
    TELK* easy;
    FILE* out; /* opened at the first byte of the body */
    long long bytes;
    int done;
    TELKcode result;
    char error[TELK_ERROR_SIZE];
};

struct transfers {
    TELKM* multi; /* runs them all */
    struct transfer* list;
    size_t count;
    long max_connections; /* 0: no limit */
    int sockets;          /* sockets an event loop still watches; none may be left at the end */
};

/* Initialises the library, parses the command line, creates the easy handles and the multi handle.
 * Returns 0, or 2 after printing why not. */
int transfers_start(struct transfers* ts, int argc, char** argv);

/* Applies the connection limit and adds every transfer to the multi handle. Returns 0, or 2 after
 * printing why not. */
int transfers_add(struct transfers* ts);

/* For the event-driven examples: hands the multi handle the event loop's socket callback
 * (TELKMOPT_SOCKETFUNCTION) and timer callback (TELKMOPT_TIMERFUNCTION), both given userp. */
void transfers_use_events(struct transfers* ts, telk_socket_callback on_socket,
                          telk_multi_timer_callback on_timer, void* userp);

/* To call after each call that drives the multi handle, with its result: reports a failed call, then
 * reads every queued completion message (telk_multi_info_read) and prints the line of each finished
 * transfer. Returns 0, or 2 when mc is a failure. */
int transfers_progress(struct transfers* ts, TELKMcode mc);

/* Removes and releases the transfers, cleans up the multi handle (which tells the socket callback
 * about any socket it still closes) and the library. rc is the caller's own result so far; returns
 * the exit code. */
int transfers_finish(struct transfers* ts, int rc);

#endif

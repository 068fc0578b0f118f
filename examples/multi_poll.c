/* multi_poll: many downloads at once on one multi handle, letting the library wait with
 * telk_multi_poll. The simplest way to run transfers in parallel.
 *
 *   multi_poll [-o DIR] [-n COUNT] [-c MAX] [-t MS] URL...
 *
 * Prints a line per finished transfer (see transfers.h); exits with 0 when all succeeded. */
#include "transfers.h"

#include <stdio.h>
#include <telk/telk.h>

int main(int argc, char** argv)
{
    struct transfers ts;
    int running = 1;
    int rc = transfers_start(&ts, argc, argv);

    if (rc == 0)
        rc = transfers_add(&ts);
    while (rc == 0 && running) {
        /* Runs whatever can run now without blocking and collects the transfers that finished... */
        rc = transfers_progress(&ts, telk_multi_perform(ts.multi, &running));
        /* ...then sleeps until a socket is ready or a library timer is due (1 s at most). */
        if (rc == 0 && running)
            rc = transfers_progress(&ts, telk_multi_poll(ts.multi, NULL, 0, 1000, NULL));
    }
    return transfers_finish(&ts, rc);
}

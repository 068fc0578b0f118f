/* multi_poll: downloads several file:// URLs at once with one multi handle, waiting with
 * telk_multi_poll, and writes each body to the file named after it.
 *
 *   multi_poll URL OUTFILE [URL OUTFILE ...]
 *
 * Exits with 0 when every transfer succeeded, else with the first failing result code. */
#include <stdio.h>
#include <stdlib.h>

#include <telk/telk.h>

#define MAX_TRANSFERS 16

int main(int argc, char** argv)
{
    TELK* easy[MAX_TRANSFERS];
    FILE* out[MAX_TRANSFERS];
    int count = (argc - 1) / 2;
    int running = 1;
    int result = 0;
    int left = 0;
    int i;
    TELKM* multi;
    TELKMsg* msg;

    if (argc < 3 || (argc - 1) % 2 || count > MAX_TRANSFERS) {
        fprintf(stderr, "usage: %s URL OUTFILE [URL OUTFILE ...]\n", argv[0]);
        return 2;
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT))
        return 2;
    multi = telk_multi_init();
    if (!multi)
        return 2;
    for (i = 0; i < count; ++i) {
        out[i] = fopen(argv[2 + 2 * i], "wb");
        easy[i] = telk_easy_init();
        if (!out[i] || !easy[i])
            return 2;
        telk_easy_setopt(easy[i], TELKOPT_URL, argv[1 + 2 * i]);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, (void*)out[i]);
        telk_multi_add_handle(multi, easy[i]);
    }
    while (running) {
        TELKMcode mc = telk_multi_perform(multi, &running);
        if (mc == TELKM_OK && running)
            mc = telk_multi_poll(multi, NULL, 0, 1000, NULL);
        if (mc != TELKM_OK) {
            fprintf(stderr, "multi error: %s\n", telk_multi_strerror(mc));
            return 2;
        }
    }
    while ((msg = telk_multi_info_read(multi, &left)) != NULL) {
        if (msg->msg == TELKMSG_DONE && msg->result != TELKE_OK && !result) {
            fprintf(stderr, "transfer failed: %s\n", telk_easy_strerror(msg->result));
            result = (int)msg->result;
        }
    }
    for (i = 0; i < count; ++i) {
        telk_multi_remove_handle(multi, easy[i]);
        telk_easy_cleanup(easy[i]);
        if (fclose(out[i]) && !result)
            result = TELKE_WRITE_ERROR;
    }
    telk_multi_cleanup(multi);
    telk_global_cleanup();
    return result;
}

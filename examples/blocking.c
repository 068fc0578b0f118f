/* blocking: the smallest complete download. One easy handle, one blocking telk_easy_perform.
 *
 *   blocking URL [OUTFILE]
 *
 * Writes the body to OUTFILE, or to standard output without one. An HTTP status of 400 or above
 * counts as a failure. On failure prints the library's message and exits with the result code. */
#include <stdio.h>
#include <telk/telk.h>

int main(int argc, char** argv)
{
    char error[TELK_ERROR_SIZE] = "";
    FILE* out = stdout;
    TELKcode result;
    TELK* easy;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s URL [OUTFILE]\n", argv[0]);
        return 2;
    }
    if (argc == 3 && !(out = fopen(argv[2], "wb"))) {
        perror(argv[2]);
        return 2;
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK) {
        fprintf(stderr, "could not initialise the library\n");
        return 2;
    }
    easy = telk_easy_init();
    if (!easy) {
        fprintf(stderr, "out of memory\n");
        return 2;
    }
    telk_easy_setopt(easy, TELKOPT_URL, argv[1]);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, (void*)out); /* the default writer fwrite()s to it */
    telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, error);    /* a detailed message on failure */
    telk_easy_setopt(easy, TELKOPT_FAILONERROR, 1L);

    result = telk_easy_perform(easy);
    if (fflush(out) != 0 && result == TELKE_OK)
        result = TELKE_WRITE_ERROR;
    if (out != stdout && fclose(out) != 0 && result == TELKE_OK)
        result = TELKE_WRITE_ERROR;
    if (result != TELKE_OK)
        fprintf(stderr, "%s: %s\n", argv[1], error[0] ? error : telk_easy_strerror(result));

    telk_easy_cleanup(easy);
    telk_global_cleanup();
    return (int)result;
}

/* https: a verified HTTPS download, trusting the certificate authorities of one file.
 *
 *   https URL CAFILE [OUTFILE]
 *
 * The server's certificate must be issued by a CA in CAFILE (PEM) and name the URL's host; the body goes
 * to OUTFILE, or to standard output without one. Afterwards the server certificate's subject and
 * issuer are printed to standard error from the certificate information. On failure prints the
 * library's message and exits with the result code (60: the certificate was refused). */
#include <stdio.h>
#include <string.h>
#include <telk/telk.h>

/* Prints the lines of the first certificate that start with one of the labels. */
static void show_certificate(TELK* easy)
{
    struct telk_certinfo* info = NULL;
    struct telk_slist* line;
    if (telk_easy_getinfo(easy, TELKINFO_CERTINFO, &info) != TELKE_OK || !info || info->num_of_certs < 1)
        return;
    for (line = info->certinfo[0]; line; line = line->next) {
        if (!strncmp(line->data, "Subject:", 8) || !strncmp(line->data, "Issuer:", 7) ||
            !strncmp(line->data, "Expire date:", 12))
            fprintf(stderr, "%s\n", line->data);
    }
}

int main(int argc, char** argv)
{
    char error[TELK_ERROR_SIZE] = "";
    FILE* out = stdout;
    TELKcode result;
    TELK* easy;

    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s URL CAFILE [OUTFILE]\n", argv[0]);
        return 2;
    }
    if (argc == 4 && !(out = fopen(argv[3], "wb"))) {
        perror(argv[3]);
        return 2;
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK || !(easy = telk_easy_init())) {
        fprintf(stderr, "could not initialise the library\n");
        return 2;
    }
    telk_easy_setopt(easy, TELKOPT_URL, argv[1]);
    telk_easy_setopt(easy, TELKOPT_CAINFO, argv[2]); /* peer and host verification are on by default */
    telk_easy_setopt(easy, TELKOPT_CERTINFO, 1L);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, (void*)out);
    telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, error);
    telk_easy_setopt(easy, TELKOPT_FAILONERROR, 1L);

    result = telk_easy_perform(easy);
    if (fflush(out) != 0 && result == TELKE_OK)
        result = TELKE_WRITE_ERROR;
    if (out != stdout && fclose(out) != 0 && result == TELKE_OK)
        result = TELKE_WRITE_ERROR;
    if (result == TELKE_OK)
        show_certificate(easy);
    else
        fprintf(stderr, "%s: %s\n", argv[1], error[0] ? error : telk_easy_strerror(result));

    telk_easy_cleanup(easy);
    telk_global_cleanup();
    return (int)result;
}

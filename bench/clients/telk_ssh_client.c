/* telk_ssh_client: one SFTP or SCP transfer through libtelk, for the SSH benchmark.
 *
 *   telk_ssh_client URL KNOWN_HOSTS KEY [BUFFERSIZE]
 *   telk_ssh_client URL KNOWN_HOSTS KEY put FILE [UPLOAD_BUFFERSIZE]
 *
 * The first form counts the body bytes and throws them away; put uploads FILE. Prints the bytes moved; the
 * exit status is the transfer's result code. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <telk/telk.h>

static size_t count(char* data, size_t size, size_t n, void* userp)
{
    (void)data;
    *(long long*)userp += (long long)(size * n);
    return size * n;
}

int main(int argc, char** argv)
{
    long long bytes = 0;
    FILE* in = NULL;
    TELK* h;
    TELKcode rc;
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL KNOWN_HOSTS KEY [get|put FILE] [BUFFERSIZE]\n", argv[0]);
        return 2;
    }
    telk_global_init(TELK_GLOBAL_DEFAULT);
    h = telk_easy_init();
    telk_easy_setopt(h, TELKOPT_URL, argv[1]);
    telk_easy_setopt(h, TELKOPT_SSH_KNOWNHOSTS, argv[2]);
    telk_easy_setopt(h, TELKOPT_SSH_PRIVATE_KEYFILE, argv[3]);
    telk_easy_setopt(h, TELKOPT_SSH_AUTH_TYPES, (long)TELKSSH_AUTH_PUBLICKEY);
    if (argc > 5 && !strcmp(argv[4], "put")) {
        struct stat st;
        in = fopen(argv[5], "rb");
        if (!in || stat(argv[5], &st))
            return 2;
        telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h, TELKOPT_READDATA, in);
        telk_easy_setopt(h, TELKOPT_INFILESIZE_LARGE, (telk_off_t)st.st_size);
        bytes = st.st_size;
    } else {
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, count);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &bytes);
    }
    if (argc > 6)
        telk_easy_setopt(h, TELKOPT_UPLOAD_BUFFERSIZE, atol(argv[6]));
    else if (argc == 5)
        telk_easy_setopt(h, TELKOPT_BUFFERSIZE, atol(argv[4]));
    rc = telk_easy_perform(h);
    if (rc)
        fprintf(stderr, "telk_ssh_client: %s\n", telk_easy_strerror(rc));
    printf("%lld\n", bytes);
    telk_easy_cleanup(h);
    if (in)
        fclose(in);
    telk_global_cleanup();
    return (int)rc;
}

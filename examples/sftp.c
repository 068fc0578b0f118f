/* sftp: download or upload one file over SFTP (or SCP) with a key login and a checked host key.
 *
 *   example_sftp URL KNOWN_HOSTS KEY [PASSPHRASE] [-T FILE]
 *
 * URL is sftp://user@host[:port]/path (or scp://...); "/~/" at the start of the path names the login
 * directory. The server's key must be in KNOWN_HOSTS: an unknown or changed key fails the transfer (60)
 * instead of being accepted. Without -T the file goes to standard output; with -T FILE that file is
 * uploaded, and missing directories of the path are created. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <telk/telk.h>

int main(int argc, char** argv)
{
    char error[TELK_ERROR_SIZE] = "";
    const char* passphrase = NULL;
    const char* upload = NULL;
    FILE* in = NULL;
    TELK* h;
    TELKcode rc;
    int i;
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL KNOWN_HOSTS KEY [PASSPHRASE] [-T FILE]\n", argv[0]);
        return 2;
    }
    for (i = 4; i < argc; ++i) {
        if (!strcmp(argv[i], "-T") && i + 1 < argc)
            upload = argv[++i];
        else
            passphrase = argv[i];
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT))
        return 1;
    h = telk_easy_init();
    if (!h)
        return 1;
    telk_easy_setopt(h, TELKOPT_URL, argv[1]);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, error);
    telk_easy_setopt(h, TELKOPT_SSH_KNOWNHOSTS, argv[2]);
    telk_easy_setopt(h, TELKOPT_SSH_PRIVATE_KEYFILE, argv[3]);
    if (passphrase)
        telk_easy_setopt(h, TELKOPT_KEYPASSWD, passphrase);
    telk_easy_setopt(h, TELKOPT_SSH_AUTH_TYPES, (long)TELKSSH_AUTH_PUBLICKEY);
    if (upload) {
        struct stat st;
        in = fopen(upload, "rb");
        if (!in || fstat(fileno(in), &st)) {
            perror(upload);
            return 1;
        }
        telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h, TELKOPT_READDATA, in);
        /* SCP needs the size in advance; SFTP shows progress with it. */
        telk_easy_setopt(h, TELKOPT_INFILESIZE_LARGE, (telk_off_t)st.st_size);
        telk_easy_setopt(h, TELKOPT_FTP_CREATE_MISSING_DIRS, 1L);
        telk_easy_setopt(h, TELKOPT_NEW_FILE_PERMS, 0644L);
    }
    rc = telk_easy_perform(h);
    if (rc)
        fprintf(stderr, "%s: (%d) %s\n", argv[0], (int)rc, error[0] ? error : telk_easy_strerror(rc));
    telk_easy_cleanup(h);
    if (in)
        fclose(in);
    telk_global_cleanup();
    return (int)rc;
}

/* ftp_wildcard: downloads every file of an FTP directory whose name matches a pattern.
 *
 *   example_ftp_wildcard 'ftp://host/dir/PATTERN' OUTDIR [USER:PASSWORD]   (PATTERN such as *.txt)
 *
 * With TELKOPT_WILDCARDMATCH the library lists the directory, keeps the entries matching the last
 * path segment and fetches them one after the other on the same connection. The chunk-begin callback
 * sees each entry before its download (here: regular files get an output file of their own, anything
 * else is skipped), the chunk-end callback after it. Prints one line per file and exits with the
 * transfer's result. */
#include <stdio.h>
#include <string.h>
#include <telk/telk.h>

struct run {
    const char* outdir;
    FILE* out; /* the file being written, NULL between files */
    int files;
};

static long begin_file(const void* transfer_info, void* ptr, int remains)
{
    const struct telk_fileinfo* info = transfer_info;
    struct run* r = ptr;
    char path[4096];
    (void)remains;
    /* A listed name comes from the server: refuse anything that would leave OUTDIR. */
    if (info->filetype != TELKFILETYPE_FILE || strchr(info->filename, '/') || !strcmp(info->filename, "..") ||
        !strcmp(info->filename, "."))
        return TELK_CHUNK_BGN_FUNC_SKIP;
    if (snprintf(path, sizeof path, "%s/%s", r->outdir, info->filename) >= (int)sizeof path)
        return TELK_CHUNK_BGN_FUNC_SKIP;
    r->out = fopen(path, "wb");
    if (!r->out) {
        fprintf(stderr, "cannot write %s\n", path);
        return TELK_CHUNK_BGN_FUNC_FAIL;
    }
    printf("%s (%lld bytes listed)\n", info->filename,
           (info->flags & TELKFINFOFLAG_KNOWN_SIZE) ? (long long)info->size : -1LL);
    return TELK_CHUNK_BGN_FUNC_OK;
}

static long end_file(void* ptr)
{
    struct run* r = ptr;
    if (r->out) {
        fclose(r->out);
        r->out = NULL;
        r->files++;
    }
    return TELK_CHUNK_END_FUNC_OK;
}

static size_t write_body(char* data, size_t size, size_t n, void* ptr)
{
    struct run* r = ptr;
    return r->out ? fwrite(data, size, n, r->out) * size : size * n;
}

int main(int argc, char** argv)
{
    struct run r = {NULL, NULL, 0};
    char error[TELK_ERROR_SIZE] = "";
    TELK* h;
    TELKcode rc;
    if (argc < 3) {
        fprintf(stderr, "usage: %s 'ftp://host/dir/PATTERN' OUTDIR [USER:PASSWORD]\n", argv[0]);
        return 2;
    }
    r.outdir = argv[2];
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK)
        return 1;
    h = telk_easy_init();
    if (!h)
        return 1;
    telk_easy_setopt(h, TELKOPT_URL, argv[1]);
    if (argc > 3)
        telk_easy_setopt(h, TELKOPT_USERPWD, argv[3]);
    telk_easy_setopt(h, TELKOPT_WILDCARDMATCH, 1L);
    telk_easy_setopt(h, TELKOPT_CHUNK_BGN_FUNCTION, begin_file);
    telk_easy_setopt(h, TELKOPT_CHUNK_END_FUNCTION, end_file);
    telk_easy_setopt(h, TELKOPT_CHUNK_DATA, &r);
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, write_body);
    telk_easy_setopt(h, TELKOPT_WRITEDATA, &r);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, error);
    rc = telk_easy_perform(h);
    if (r.out)
        fclose(r.out);
    if (rc != TELKE_OK)
        fprintf(stderr, "error %d: %s\n", (int)rc, error[0] ? error : telk_easy_strerror(rc));
    else
        printf("%d files\n", r.files);
    telk_easy_cleanup(h);
    telk_global_cleanup();
    return (int)rc;
}

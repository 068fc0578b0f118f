/* telk: the command-line tool bundled with libtelk.
 *
 *   telk [-v] [-o FILE] [-T FILE] URL     transfer URL (to standard output unless -o)
 *   telk --version                        show the version and the features
 *
 * The exit code is the transfer's result code; a failure prints its text on standard error. */
#include <stdio.h>
#include <string.h>

#include <telk/telk.h>

static int usage(const char* prog)
{
    fprintf(stderr, "usage: %s [-v] [-o FILE] [-T FILE] URL\n       %s --version\n", prog, prog);
    return 2;
}

static int show_version(void)
{
    const telk_version_info_data* info = telk_version_info(11);
    const char* const* name;
    printf("%s\n", telk_version());
    for (name = info->feature_names; *name; ++name)
        printf("%s\n", *name);
    return 0;
}

struct options {
    const char* url;
    const char* output;
    const char* upload;
    int verbose;
    int version;
};

/* 0 on success, else the usage exit code. */
static int parse_args(int argc, char** argv, struct options* o)
{
    int i;
    memset(o, 0, sizeof(*o));
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "--version") || !strcmp(a, "-V"))
            o->version = 1;
        else if (!strcmp(a, "-v") || !strcmp(a, "--verbose"))
            o->verbose = 1;
        else if ((!strcmp(a, "-o") || !strcmp(a, "--output")) && i + 1 < argc)
            o->output = argv[++i];
        else if ((!strcmp(a, "-T") || !strcmp(a, "--upload-file")) && i + 1 < argc)
            o->upload = argv[++i];
        else if (a[0] == '-' && a[1])
            return usage(argv[0]);
        else if (!o->url)
            o->url = a;
        else
            return usage(argv[0]);
    }
    if (!o->version && !o->url)
        return usage(argv[0]);
    return 0;
}

static TELKcode setup(TELK* easy, const struct options* o, FILE* out, FILE* in, char* errbuf)
{
    TELKcode rc = telk_easy_setopt(easy, TELKOPT_URL, o->url);
    if (!rc)
        rc = telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf);
    if (!rc)
        rc = telk_easy_setopt(easy, TELKOPT_WRITEDATA, (void*)out);
    if (!rc && o->verbose)
        rc = telk_easy_setopt(easy, TELKOPT_VERBOSE, 1L);
    if (!rc && in) {
        rc = telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L);
        if (!rc)
            rc = telk_easy_setopt(easy, TELKOPT_READDATA, (void*)in);
    }
    return rc;
}

static int transfer(const struct options* o)
{
    char errbuf[TELK_ERROR_SIZE];
    FILE* out = stdout;
    FILE* in = NULL;
    TELK* easy;
    TELKcode rc;

    errbuf[0] = 0;
    if (o->upload) {
        in = fopen(o->upload, "rb");
        if (!in) {
            fprintf(stderr, "telk: cannot read %s\n", o->upload);
            return TELKE_READ_ERROR;
        }
    }
    if (o->output) {
        out = fopen(o->output, "wb");
        if (!out) {
            fprintf(stderr, "telk: cannot write %s\n", o->output);
            if (in)
                fclose(in);
            return TELKE_WRITE_ERROR;
        }
    }
    easy = telk_easy_init();
    if (!easy) {
        rc = TELKE_OUT_OF_MEMORY;
    } else {
        rc = setup(easy, o, out, in, errbuf);
        if (!rc)
            rc = telk_easy_perform(easy);
        telk_easy_cleanup(easy);
    }
    {
        /* A write error may show only when the output is flushed or closed. */
        int to_stdout = out == stdout;
        int closed = to_stdout ? fflush(stdout) : fclose(out);
        if (closed != 0 && !rc)
            rc = TELKE_WRITE_ERROR;
    }
    if (in)
        fclose(in);
    if (rc)
        fprintf(stderr, "telk: (%d) %s\n", (int)rc, errbuf[0] ? errbuf : telk_easy_strerror(rc));
    return (int)rc;
}

int main(int argc, char** argv)
{
    struct options o;
    int rc = parse_args(argc, argv, &o);
    if (rc)
        return rc;
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK) {
        fprintf(stderr, "telk: the library failed to initialise\n");
        return TELKE_FAILED_INIT;
    }
    rc = o.version ? show_version() : transfer(&o);
    telk_global_cleanup();
    return rc;
}

/* telk: the command-line tool bundled with libtelk. */
#include <stdio.h>
#include <string.h>

#include <telk/telk.h>

/* The version record is not yet in the public header. */

static int usage(const char* prog)
{
    fprintf(stderr, "usage: %s [--version]\n", prog);
    return 2;
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--version") != 0 && strcmp(argv[1], "-V") != 0)
        return usage(argv[0]);
    if (telk_global_init(0) != TELKE_OK) {
        fprintf(stderr, "telk: the library failed to initialise\n");
        return 1;
    }
    TELK* easy = telk_easy_init();
    if (!easy) {
        fprintf(stderr, "telk: out of memory\n");
        telk_global_cleanup();
        return 1;
    }
    printf("%s\n", telk_version());
    const telk_version_info_data* info = telk_version_info(11);
    for (const char* const* name = info->feature_names; *name; ++name)
        printf("%s\n", *name);
    telk_easy_cleanup(easy);
    telk_global_cleanup();
    return 0;
}

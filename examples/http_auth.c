/* http_auth: a download that logs in with whichever HTTP authentication method the server asks for.
 *
 *   http_auth [-m basic|digest|ntlm|any|anysafe] USER:PASSWORD URL
 *
 * With several methods allowed ("any", the default here, or "anysafe", which leaves out Basic), the
 * first request goes without credentials and the server's 401 challenge picks the method; with a
 * single method the credentials go with the first request where that method allows it. Writes the
 * body to standard output, then the methods the server offered and the one used to standard error.
 * An HTTP status of 400 or above, a refused login included, fails with the library's message. */
#include <stdio.h>
#include <string.h>
#include <telk/telk.h>

static unsigned long method_of(const char* name)
{
    static const struct {
        const char* name;
        unsigned long bits;
    } methods[] = {{"basic", TELKAUTH_BASIC},
                   {"digest", TELKAUTH_DIGEST},
                   {"ntlm", TELKAUTH_NTLM},
                   {"any", TELKAUTH_ANY},
                   {"anysafe", TELKAUTH_ANYSAFE}};
    size_t i;
    for (i = 0; i < sizeof methods / sizeof methods[0]; ++i) {
        if (!strcmp(name, methods[i].name))
            return methods[i].bits;
    }
    return 0;
}

static void print_methods(const char* what, long bits)
{
    fprintf(stderr, "%s:%s%s%s%s%s\n", what, bits & TELKAUTH_BASIC ? " Basic" : "",
            bits & TELKAUTH_DIGEST ? " Digest" : "", bits & TELKAUTH_NTLM ? " NTLM" : "",
            bits & TELKAUTH_BEARER ? " Bearer" : "", bits ? "" : " none");
}

int main(int argc, char** argv)
{
    char error[TELK_ERROR_SIZE] = "";
    unsigned long methods = TELKAUTH_ANY;
    long offered = 0, used = 0;
    TELKcode result;
    TELK* easy;
    int arg = 1;

    if (argc == 5 && !strcmp(argv[1], "-m")) {
        methods = method_of(argv[2]);
        arg = 3;
    }
    if (argc - arg != 2 || !methods) {
        fprintf(stderr, "usage: %s [-m basic|digest|ntlm|any|anysafe] USER:PASSWORD URL\n", argv[0]);
        return 2;
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK || !(easy = telk_easy_init())) {
        fprintf(stderr, "could not initialise the library\n");
        return 2;
    }
    telk_easy_setopt(easy, TELKOPT_URL, argv[arg + 1]);
    telk_easy_setopt(easy, TELKOPT_USERPWD, argv[arg]);
    telk_easy_setopt(easy, TELKOPT_HTTPAUTH, (long)methods);
    telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, error);
    telk_easy_setopt(easy, TELKOPT_FAILONERROR, 1L);

    result = telk_easy_perform(easy);
    telk_easy_getinfo(easy, TELKINFO_HTTPAUTH_AVAIL, &offered);
    telk_easy_getinfo(easy, TELKINFO_HTTPAUTH_USED, &used);
    print_methods("offered", offered);
    print_methods("used", used);
    if (result != TELKE_OK)
        fprintf(stderr, "%s: %s\n", argv[arg + 1], error[0] ? error : telk_easy_strerror(result));
    telk_easy_cleanup(easy);
    telk_global_cleanup();
    return (int)result;
}

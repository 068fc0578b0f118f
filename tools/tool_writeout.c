/* --write-out: a format with %{variable} fields and backslash escapes, printed after each transfer. */
#include "tool.h"

#include <string.h>

/* The kind picks both the C type passed to telk_easy_getinfo and the printed form, so a row's kind
   must match what its info code stores. VALUE_CODE and VALUE_LONG share a type and differ only in
   padding. */
enum value_kind { VALUE_CODE, VALUE_LONG, VALUE_OFF_T, VALUE_STRING, VALUE_SECONDS };

struct variable {
    const char* name;
    enum value_kind kind;
    TELKINFO info;
};

static const struct variable variables[] = {
    {"http_code", VALUE_CODE, TELKINFO_RESPONSE_CODE},
    {"size_download", VALUE_OFF_T, TELKINFO_SIZE_DOWNLOAD_T},
    {"url_effective", VALUE_STRING, TELKINFO_EFFECTIVE_URL},
    {"num_connects", VALUE_LONG, TELKINFO_NUM_CONNECTS},
    {"time_total", VALUE_SECONDS, TELKINFO_TOTAL_TIME_T},
};

static const struct variable* find_variable(const char* name, size_t len)
{
    size_t i;
    for (i = 0; i < sizeof variables / sizeof variables[0]; ++i)
        if (strlen(variables[i].name) == len && !strncmp(variables[i].name, name, len))
            return &variables[i];
    return NULL;
}

static void print_variable(FILE* out, const struct variable* v, TELK* easy)
{
    /* The results of the numeric calls are not checked, so these zeros are printed if a call
       stores nothing: a response code then comes out as 000. */
    long l = 0;
    telk_off_t off = 0;
    char* s = NULL;
    switch (v->kind) {
    case VALUE_CODE:
    case VALUE_LONG:
        telk_easy_getinfo(easy, v->info, &l);
        fprintf(out, v->kind == VALUE_CODE ? "%03ld" : "%ld", l);
        break;
    case VALUE_OFF_T:
        telk_easy_getinfo(easy, v->info, &off);
        fprintf(out, "%lld", (long long)off);
        break;
    case VALUE_SECONDS: /* the library reports microseconds */
        telk_easy_getinfo(easy, v->info, &off);
        /* The remainder is padded to six digits to keep its place value: 1050000 prints as
           1.050000, not 1.50000. */
        fprintf(out, "%lld.%06lld", (long long)(off / 1000000), (long long)(off % 1000000));
        break;
    case VALUE_STRING:
        if (telk_easy_getinfo(easy, v->info, &s) == TELKE_OK && s)
            fputs(s, out);
        break;
    }
}

static char escaped(char c)
{
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case '\\': return '\\';
    default: return 0;
    }
}

/* Walks the format: with an easy handle it prints, without one it only checks. Returns 0 or the usage
 * exit status. */
static int expand(const char* format, TELK* easy, FILE* out)
{
    const char* p = format;
    while (*p) {
        if (p[0] == '%' && p[1] == '{') {
            const char* name = p + 2;
            const char* close = strchr(name, '}');
            const struct variable* v = close ? find_variable(name, (size_t)(close - name)) : NULL;
            if (!v) {
                size_t len = close ? (size_t)(close - name) : strlen(name);
                tool_message("unknown --write-out variable '%.*s'", (int)len, name);
                return TOOL_USAGE_ERROR;
            }
            if (easy)
                print_variable(out, v, easy);
            p = close + 1;
        } else if (p[0] == '%' && p[1] == '%') {
            if (easy)
                fputc('%', out);
            p += 2;
        } else if (p[0] == '\\' && escaped(p[1])) {
            if (easy)
                fputc(escaped(p[1]), out);
            p += 2;
        } else {
            if (easy)
                fputc(*p, out);
            ++p;
        }
    }
    return 0;
}

int writeout_check(const char* format)
{
    /* Passing NULL for out works because each write in expand is guarded by easy. */
    return expand(format, NULL, NULL);
}

void writeout_print(FILE* out, const char* format, TELK* easy)
{
    /* The result is ignored: a format that passed writeout_check takes the same path here and
       cannot fail. */
    expand(format, easy, out);
    fflush(out);
}

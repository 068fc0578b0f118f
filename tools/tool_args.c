/* The command line of telk: one table describes every option (its letter, long name, argument and
 * help line); the parser and --help both read it. */
#define _POSIX_C_SOURCE 200809L
#include "tool.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* Applies one option. Returns 0, or the exit status after printing the reason. */
typedef int (*apply_fn)(struct config* cfg, const char* name, char* arg);

struct option_def {
    char letter;          /* 0 for a long-only option */
    const char* name;     /* the long name, without the dashes */
    const char* arg_name; /* NULL when the option takes no argument */
    const char* help;
    apply_fn apply; /* NULL: a flag, set the int at flag_offset */
    size_t flag_offset;
};

/* The length of the control character at p: 1 for a C0 control or DEL, 2 for a C1 control written
 * in UTF-8 (0xC2 0x80..0x9F), else 0. */
static size_t control_length(const unsigned char* p)
{
    if (*p < 0x20 || *p == 0x7f)
        return 1;
    if (p[0] == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f)
        return 2;
    return 0;
}

int tool_has_control(const char* name)
{
    const unsigned char* p;
    for (p = (const unsigned char*)name; *p; ++p) {
        if (control_length(p))
            return 1;
    }
    return 0;
}

static void vmessage(const char* format, va_list ap)
{
    char buf[4096];
    const unsigned char* p;
    vsnprintf(buf, sizeof buf, format, ap);
    fputs("telk: ", stderr);
    for (p = (const unsigned char*)buf; *p; ++p) {
        size_t n = control_length(p);
        if (!n) {
            fputc(*p, stderr);
            continue;
        }
        while (n--) {
            fprintf(stderr, "\\x%02X", *p);
            if (n)
                ++p;
        }
    }
    fputc('\n', stderr);
}

void tool_message(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vmessage(format, ap);
    va_end(ap);
}

static int usage_error(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vmessage(format, ap);
    va_end(ap);
    return TOOL_USAGE_ERROR;
}

/* Returns the library's code rather than TOOL_USAGE_ERROR, because the command line itself was
   usable. */
static int out_of_memory(void)
{
    fputs("telk: out of memory\n", stderr);
    return TELKE_OUT_OF_MEMORY;
}

/* Appends one element to a growing array. */
static int push(void* array, size_t* count, size_t size, const void* element)
{
    void** slot = (void**)array;
    /* The array grows by one element per call, so its count is also its capacity. The result goes
       into a separate pointer: when realloc fails the old block is still valid and the caller's
       pointer and count still describe it, so tool_config_free can release it. */
    char* grown = realloc(*slot, (*count + 1) * size);
    if (!grown)
        return out_of_memory();
    memcpy(grown + *count * size, element, size);
    *slot = grown;
    ++*count;
    return 0;
}

/* ---- numbers ---- */

static int bad_number(const char* name, const char* arg, const char* what)
{
    return usage_error("option --%s: '%s' is not %s", name, arg, what);
}

/* A decimal number with an optional fraction: digits first, so no sign, "inf" or "nan". */
static int parse_decimal(const char* s, double* value, char** end)
{
    if (!isdigit((unsigned char)s[0]) && !(s[0] == '.' && isdigit((unsigned char)s[1])))
        return -1;
    /* strtod reports overflow through errno and does not clear it on success, so errno must be
       zero beforehand. Text after the number is left for the caller to judge through end, which is
       unset when the digit test above fails and so may be read only after a zero return. */
    errno = 0;
    *value = strtod(s, end);
    return errno ? -1 : 0;
}

static int parse_whole(const char* name, const char* arg, long min, long max, long* out)
{
    char* end;
    long v;
    /* strtol would also skip leading spaces and accept a plus sign, so the first characters are
       tested here. A minus is let through for ranges that include negatives, such as the -1 of
       --max-redirs. */
    if (!isdigit((unsigned char)arg[0]) && !(arg[0] == '-' && isdigit((unsigned char)arg[1])))
        return bad_number(name, arg, "a whole number");
    errno = 0;
    v = strtol(arg, &end, 10);
    /* errno catches a value too large for long, and *end catches trailing text: "12x" stops at the
       x and is refused instead of being read as 12. */
    if (errno || *end)
        return bad_number(name, arg, "a whole number");
    if (v < min || v > max)
        return usage_error("option --%s: %ld is out of range (%ld to %ld)", name, v, min, max);
    *out = v;
    return 0;
}

/* Seconds, possibly fractional, as milliseconds (a positive value is at least 1 ms). */
static int parse_seconds(const char* name, const char* arg, long* ms)
{
    double v;
    char* end;
    /* The order of the tests matters: end and v have values only if parse_decimal succeeded. */
    if (parse_decimal(arg, &v, &end) || *end || v > 1e9)
        return bad_number(name, arg, "a number of seconds");
    *ms = (long)(v * 1000.0 + 0.5);
    /* 0.0004 seconds gives 0.4 + 0.5 = 0.9, which the cast truncates to 0. It is raised to 1 so
       that a tiny limit stays distinct from an explicit 0. */
    if (v > 0 && *ms == 0)
        *ms = 1;
    return 0;
}

/* ---- option actions ---- */

static int opt_output(struct config* cfg, const char* name, char* arg)
{
    struct output_spec o = {arg, 0};
    (void)name;
    return push(&cfg->outputs, &cfg->output_count, sizeof o, &o);
}

static int opt_remote_name(struct config* cfg, const char* name, char* arg)
{
    /* -o and -O share one array, so their order on the command line is kept: with "-o a -O", the
       second entry belongs to the second URL. */
    struct output_spec o = {NULL, 1};
    (void)name;
    (void)arg;
    return push(&cfg->outputs, &cfg->output_count, sizeof o, &o);
}

static int opt_upload(struct config* cfg, const char* name, char* arg)
{
    const char* file = arg;
    (void)name;
    return push(&cfg->uploads, &cfg->upload_count, sizeof file, &file);
}

static int opt_parallel_max(struct config* cfg, const char* name, char* arg)
{
    return parse_whole(name, arg, 1, TOOL_PARALLEL_MAX, &cfg->parallel_max);
}

static int opt_max_redirs(struct config* cfg, const char* name, char* arg)
{
    return parse_whole(name, arg, -1, 0x7fffffffL, &cfg->max_redirs);
}

static int opt_method(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->method = arg;
    return 0;
}

static int opt_header(struct config* cfg, const char* name, char* arg)
{
    struct telk_slist* list = telk_slist_append(cfg->headers, arg);
    (void)name;
    if (!list)
        return out_of_memory();
    /* The new list is stored only after a successful append, so on failure cfg->headers keeps its
       earlier value for tool_config_free. */
    cfg->headers = list;
    return 0;
}

static int add_form(struct config* cfg, const char* name, char* arg)
{
    struct form_field* grown;
    if (!strchr(arg, '='))
        return usage_error("option --%s needs NAME=VALUE", name);
    grown = realloc(cfg->form, (cfg->form_count + 1) * sizeof *grown);
    if (!grown)
        return out_of_memory();
    cfg->form = grown;
    cfg->form[cfg->form_count].spec = arg;
    cfg->form[cfg->form_count].literal = !strcmp(name, "form-string");
    cfg->form_count++;
    return 0;
}

static int append_data(struct config* cfg, const char* bytes, size_t len)
{
    size_t have = (size_t)cfg->data_len;
    /* The extra byte holds a terminating zero that data_len does not count. Bytes from a file may
       contain zeros of their own, so data_len, not strlen, gives the true length. */
    char* grown = realloc(cfg->data, have + len + 1);
    if (!grown)
        return out_of_memory();
    memcpy(grown + have, bytes, len);
    cfg->data = grown;
    cfg->data_len += (telk_off_t)len;
    cfg->data[cfg->data_len] = 0;
    return 0;
}

/* Reads a whole file ("-" is standard input) and appends it to cfg->data. */
static int append_file(struct config* cfg, const char* path)
{
    FILE* f = strcmp(path, "-") ? fopen(path, "rb") : stdin;
    char chunk[16384];
    size_t n;
    int rc = 0;
    if (!f) {
        tool_message("cannot read %s: %s", path, strerror(errno));
        return TELKE_READ_ERROR;
    }
    while (!rc && (n = fread(chunk, 1, sizeof chunk, f)) > 0)
        rc = append_data(cfg, chunk, n);
    if (!rc && ferror(f)) {
        tool_message("cannot read %s", path);
        rc = TELKE_READ_ERROR;
    }
    if (f != stdin)
        fclose(f);
    return rc;
}

/* -d DATA or -d @FILE; several are joined with '&', as form fields are. */
static int opt_data(struct config* cfg, const char* name, char* arg)
{
    /* The first piece also makes the buffer exist, so an empty -d "" still posts. */
    int rc = append_data(cfg, "&", cfg->has_data ? 1 : 0);
    (void)name;
    if (rc)
        return rc;
    cfg->has_data = 1;
    /* "-d a=1 -d b=2" gives a=1&b=2: has_data was set by the first piece, so the second call put
       the separator in before reaching this line. */
    return arg[0] == '@' ? append_file(cfg, arg + 1) : append_data(cfg, arg, strlen(arg));
}

/* -u user:password. The password is blanked in argv so process listings do not show it. */
static int opt_user(struct config* cfg, const char* name, char* arg)
{
    char* colon;
    (void)name;
    free(cfg->userpwd);
    /* The copy must be made before the blanking below, which overwrites the same text in argv. An
       earlier -u has just been freed, so the last one given wins. */
    cfg->userpwd = strdup(arg);
    if (!cfg->userpwd)
        return out_of_memory();
    colon = strchr(arg, ':');
    /* Everything after the first colon is overwritten in place and the length stays the same:
       user:a:b becomes user:***. */
    if (colon)
        memset(colon + 1, '*', strlen(colon + 1));
    return 0;
}

/* --basic, --digest, --ntlm and --anyauth: the last one given is the method allowed. */
static int opt_auth(struct config* cfg, const char* name, char* arg)
{
    (void)arg;
    if (!strcmp(name, "basic"))
        cfg->httpauth = (long)TELKAUTH_BASIC;
    else if (!strcmp(name, "digest"))
        cfg->httpauth = (long)TELKAUTH_DIGEST;
    else if (!strcmp(name, "ntlm"))
        cfg->httpauth = (long)TELKAUTH_NTLM;
    else
        cfg->httpauth = (long)TELKAUTH_ANY;
    return 0;
}

/* -U user:password for the proxy, blanked in argv like -u. */
static int opt_proxy_user(struct config* cfg, const char* name, char* arg)
{
    char* colon;
    (void)name;
    free(cfg->proxy_userpwd);
    cfg->proxy_userpwd = strdup(arg);
    if (!cfg->proxy_userpwd)
        return out_of_memory();
    colon = strchr(arg, ':');
    if (colon)
        memset(colon + 1, '*', strlen(colon + 1));
    return 0;
}

/* --proxy-basic, --proxy-digest, --proxy-ntlm and --proxy-anyauth: the last one given wins. */
static int opt_proxy_auth(struct config* cfg, const char* name, char* arg)
{
    (void)arg;
    if (!strcmp(name, "proxy-basic"))
        cfg->proxyauth = (long)TELKAUTH_BASIC;
    else if (!strcmp(name, "proxy-digest"))
        cfg->proxyauth = (long)TELKAUTH_DIGEST;
    else if (!strcmp(name, "proxy-ntlm"))
        cfg->proxyauth = (long)TELKAUTH_NTLM;
    else
        cfg->proxyauth = (long)TELKAUTH_ANY;
    return 0;
}

static int opt_proxy(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->proxy = arg;
    cfg->proxytype = -1;
    return 0;
}

/* --socks4, --socks4a, --socks5 and --socks5-hostname HOST[:PORT]: a SOCKS proxy of that kind. */
static int opt_socks(struct config* cfg, const char* name, char* arg)
{
    cfg->proxy = arg;
    if (!strcmp(name, "socks4"))
        cfg->proxytype = TELKPROXY_SOCKS4;
    else if (!strcmp(name, "socks4a"))
        cfg->proxytype = TELKPROXY_SOCKS4A;
    else if (!strcmp(name, "socks5"))
        cfg->proxytype = TELKPROXY_SOCKS5;
    else
        cfg->proxytype = TELKPROXY_SOCKS5_HOSTNAME;
    return 0;
}

static int opt_preproxy(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->preproxy = arg;
    return 0;
}

static int opt_noproxy(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->noproxy = arg;
    return 0;
}

static int opt_proxy_cacert(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->proxy_cacert = arg;
    return 0;
}

/* -n requires the netrc file, --netrc-optional only consults it; --netrc-file names it (and
 * requires it unless --netrc-optional is given). */
static int opt_netrc(struct config* cfg, const char* name, char* arg)
{
    if (!strcmp(name, "netrc-optional")) {
        cfg->netrc = TELK_NETRC_OPTIONAL;
    } else if (!strcmp(name, "netrc-file")) {
        cfg->netrc_file = arg;
        if (cfg->netrc != TELK_NETRC_OPTIONAL)
            cfg->netrc = TELK_NETRC_REQUIRED;
    } else {
        cfg->netrc = TELK_NETRC_REQUIRED;
    }
    return 0;
}

/* --location-trusted: follow redirects, and send the credentials along to other hosts as well. */
static int opt_location_trusted(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    (void)arg;
    cfg->location = 1;
    cfg->location_trusted = 1;
    return 0;
}

/* --oauth2-bearer: the token is the method unless another was chosen. */
static int opt_oauth2_bearer(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->oauth_bearer = arg;
    if (!cfg->httpauth)
        cfg->httpauth = (long)TELKAUTH_BEARER;
    return 0;
}

static int opt_aws_sigv4(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->aws_sigv4 = arg;
    return 0;
}

static int opt_user_agent(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->user_agent = arg;
    return 0;
}

/* -b: text with a '=' is a cookie line, anything else a cookie file to read. */
static int opt_cookie(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    if (strchr(arg, '='))
        cfg->cookie = arg;
    else
        cfg->cookie_file = arg;
    return 0;
}

static int opt_cookie_jar(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->cookie_jar = arg;
    return 0;
}

static int opt_hsts(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->hsts = arg;
    return 0;
}

static int opt_range(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->range = arg;
    return 0;
}

static int opt_continue_at(struct config* cfg, const char* name, char* arg)
{
    char* end;
    long long v;
    /* resume_set tells "-C 0" apart from no option at all, since resume_from is 0 in both cases.
       resume_auto is assigned on each use, so a later "-C 100" cancels an earlier "-C -". */
    cfg->resume_set = 1;
    cfg->resume_auto = !strcmp(arg, "-");
    if (cfg->resume_auto)
        return 0;
    if (!isdigit((unsigned char)arg[0]))
        return bad_number(name, arg, "a byte offset or '-'");
    errno = 0;
    v = strtoll(arg, &end, 10);
    if (errno || *end)
        return bad_number(name, arg, "a byte offset or '-'");
    cfg->resume_from = (telk_off_t)v;
    return 0;
}

static int opt_max_time(struct config* cfg, const char* name, char* arg)
{
    return parse_seconds(name, arg, &cfg->timeout_ms);
}

static int opt_connect_timeout(struct config* cfg, const char* name, char* arg)
{
    return parse_seconds(name, arg, &cfg->connect_timeout_ms);
}

/* Bytes per second, with an optional k, M or G suffix (powers of 1024). */
static int opt_limit_rate(struct config* cfg, const char* name, char* arg)
{
    static const char suffixes[] = "kmg";
    double v, scale = 1;
    char* end;
    if (parse_decimal(arg, &v, &end))
        return bad_number(name, arg, "a rate (bytes per second, k/M/G suffix)");
    if (*end) {
        /* The position in suffixes plus one is the power of 1024: 2k is 2 * 1024 = 2048, and 1.5M,
           at position 1, is 1.5 * 1024 * 1024 = 1572864. Lower-casing accepts either case, and the
           end[1] test refuses longer suffixes such as "kb". */
        const char* s = *end ? strchr(suffixes, tolower((unsigned char)*end)) : NULL;
        int power;
        if (!s || end[1])
            return bad_number(name, arg, "a rate (bytes per second, k/M/G suffix)");
        for (power = (int)(s - suffixes) + 1; power > 0; --power)
            scale *= 1024;
    }
    v *= scale;
    /* The bound is tested while v is still a double, because converting a double that does not fit
       the integer type is undefined. The cast below then drops any fraction. */
    if (v >= 4611686018427387904.0) /* 2^62 */
        return bad_number(name, arg, "a rate this tool can use");
    cfg->limit_rate = (telk_off_t)v;
    return 0;
}

static int opt_tlsv12(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    (void)arg;
    cfg->tls_min = TELK_SSLVERSION_TLSv1_2;
    return 0;
}

static int opt_tlsv13(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    (void)arg;
    cfg->tls_min = TELK_SSLVERSION_TLSv1_3;
    return 0;
}

static int opt_tls_max(struct config* cfg, const char* name, char* arg)
{
    static const struct {
        const char* text;
        long value;
    } versions[] = {{"default", TELK_SSLVERSION_MAX_DEFAULT},
                    {"1.0", TELK_SSLVERSION_MAX_TLSv1_0},
                    {"1.1", TELK_SSLVERSION_MAX_TLSv1_1},
                    {"1.2", TELK_SSLVERSION_MAX_TLSv1_2},
                    {"1.3", TELK_SSLVERSION_MAX_TLSv1_3}};
    size_t i;
    for (i = 0; i < sizeof versions / sizeof versions[0]; ++i) {
        if (!strcmp(arg, versions[i].text)) {
            cfg->tls_max = versions[i].value;
            return 0;
        }
    }
    return usage_error("option --%s: '%s' is not one of default, 1.0, 1.1, 1.2, 1.3", name, arg);
}

/* The pass phrase is copied and blanked in argv, so that it does not show in the process list. */
static int opt_pass(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    free(cfg->key_pass);
    cfg->key_pass = strdup(arg);
    if (!cfg->key_pass)
        return out_of_memory();
    memset(arg, '*', strlen(arg));
    return 0;
}

#define TEXT_OPTION(fn, field)                                                                               \
    static int fn(struct config* cfg, const char* name, char* arg)                                           \
    {                                                                                                        \
        (void)name;                                                                                          \
        cfg->field = arg;                                                                                    \
        return 0;                                                                                            \
    }
TEXT_OPTION(opt_cacert, cacert)
TEXT_OPTION(opt_capath, capath)
TEXT_OPTION(opt_cert, cert)
TEXT_OPTION(opt_key, key)
TEXT_OPTION(opt_pinnedpubkey, pinnedpubkey)
TEXT_OPTION(opt_ciphers, ciphers)
TEXT_OPTION(opt_pubkey, pubkey)
TEXT_OPTION(opt_hostpubmd5, hostpubmd5)
TEXT_OPTION(opt_hostpubsha256, hostpubsha256)
TEXT_OPTION(opt_known_hosts, known_hosts)
TEXT_OPTION(opt_mail_from, mail_from)
TEXT_OPTION(opt_mail_auth, mail_auth)
TEXT_OPTION(opt_login_options, login_options)
TEXT_OPTION(opt_sasl_authzid, sasl_authzid)

static int opt_mail_rcpt(struct config* cfg, const char* name, char* arg)
{
    struct telk_slist* grown = telk_slist_append(cfg->mail_rcpt, arg);
    (void)name;
    if (!grown)
        return out_of_memory();
    cfg->mail_rcpt = grown;
    return 0;
}

static int opt_write_out(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->write_out = arg;
    return writeout_check(arg);
}

/* -Q CMD: a raw FTP command before the transfer; "-CMD" after it, "+CMD" right before the transfer
 * command. A leading '*' (after the sign) lets the command fail. */
static int opt_quote(struct config* cfg, const char* name, char* arg)
{
    struct telk_slist** list = &cfg->quote;
    struct telk_slist* grown;
    (void)name;
    if (arg[0] == '-' || arg[0] == '+') {
        list = arg[0] == '-' ? &cfg->postquote : &cfg->prequote;
        ++arg;
    }
    grown = telk_slist_append(*list, arg);
    if (!grown)
        return out_of_memory();
    *list = grown;
    return 0;
}

static int opt_ftp_port(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    cfg->ftp_port = arg;
    return 0;
}

static int opt_ftp_pasv(struct config* cfg, const char* name, char* arg)
{
    (void)name;
    (void)arg;
    cfg->ftp_port = NULL;
    return 0;
}

static int opt_ssl(struct config* cfg, const char* name, char* arg)
{
    (void)arg;
    cfg->use_ssl = strcmp(name, "ssl") ? TELKUSESSL_ALL : TELKUSESSL_TRY;
    return 0;
}

static int opt_ftp_method(struct config* cfg, const char* name, char* arg)
{
    static const char* const names[] = {"multicwd", "nocwd", "singlecwd"};
    long i;
    for (i = 0; i < 3; ++i) {
        if (!strcmp(arg, names[i])) {
            cfg->ftp_method = i + 1;
            return 0;
        }
    }
    return usage_error("option --%s: '%s' is not multicwd, nocwd or singlecwd", name, arg);
}

static int opt_tftp_blksize(struct config* cfg, const char* name, char* arg)
{
    return parse_whole(name, arg, 8, 65464, &cfg->tftp_blksize);
}

#define FLAG(field) NULL, offsetof(struct config, field)
#define ACTION(fn) fn, 0

static const struct option_def options[] = {
    {'o', "output", "FILE", "write the next URL's body to FILE (\"-\": standard output)", ACTION(opt_output)},
    {'O', "remote-name", NULL,
     "write the next URL's body to a file named after the last segment\n"
     "of the URL's path (refused unless a plain name in this directory)",
     ACTION(opt_remote_name)},
    {'Z', "parallel", NULL, "run the transfers in parallel instead of one after the other", FLAG(parallel)},
    {0, "parallel-max", "N", "at most N transfers at once with --parallel (1 to 300, default 50)",
     ACTION(opt_parallel_max)},
    {'v', "verbose", NULL, "trace the transfers on standard error (credentials masked)", FLAG(verbose)},
    {'s', "silent", NULL, "no progress bar and no error messages", FLAG(silent)},
    {'S', "show-error", NULL, "with --silent, still show error messages", FLAG(show_error)},
    {'i', "include", NULL, "put the response headers in the output", FLAG(include)},
    {'I', "head", NULL, "fetch the headers only", FLAG(head)},
    {'f', "fail", NULL, "fail with 22 on an HTTP error (400 or above), writing no body", FLAG(fail)},
    {'L', "location", NULL, "follow redirects", FLAG(location)},
    {0, "max-redirs", "N", "follow at most N redirects (-1: no limit)", ACTION(opt_max_redirs)},
    {'X', "request", "METHOD", "use METHOD instead of GET (or POST with --data)", ACTION(opt_method)},
    {'H', "header", "\"NAME: VALUE\"", "add a request header (repeatable; \"NAME:\" removes one)",
     ACTION(opt_header)},
    {'d', "data", "DATA",
     "POST DATA; @FILE sends a file's bytes unchanged\n"
     "(repeatable: the pieces are joined by &)",
     ACTION(opt_data)},
    {'F', "form", "NAME=VALUE",
     "POST a multipart form field (repeatable): NAME=VALUE[;type=TYPE],\n"
     "or NAME=@FILE[;type=TYPE][;filename=NAME] to upload a file",
     ACTION(add_form)},
    {0, "form-string", "NAME=VALUE", "POST a form field whose VALUE is taken literally (no @ or ;)",
     ACTION(add_form)},
    {0, "compressed", NULL, "ask for a compressed response and write it decompressed", FLAG(compressed)},
    {'T', "upload-file", "FILE", "upload FILE to the next URL (\"-\": standard input)", ACTION(opt_upload)},
    {'u', "user", "USER:PASSWORD", "log in with these credentials", ACTION(opt_user)},
    {0, "basic", NULL, "send the credentials with HTTP Basic (the default)", ACTION(opt_auth)},
    {0, "digest", NULL, "answer the server's challenge with HTTP Digest", ACTION(opt_auth)},
    {0, "ntlm", NULL, "authenticate with NTLM (over one kept connection)", ACTION(opt_auth)},
    {0, "anyauth", NULL, "let the server's challenge choose the most secure method offered",
     ACTION(opt_auth)},
    {0, "oauth2-bearer", "TOKEN", "send TOKEN as an OAuth 2.0 bearer token", ACTION(opt_oauth2_bearer)},
    {0, "aws-sigv4", "PROVIDER",
     "sign requests with AWS Signature Version 4; PROVIDER is\n"
     "provider1[:provider2[:region[:service]]], -u gives the keys",
     ACTION(opt_aws_sigv4)},
    {0, "location-trusted", NULL, "like --location, and send the credentials to other hosts too",
     ACTION(opt_location_trusted)},
    {'A', "user-agent", "TEXT", "send TEXT as the User-Agent", ACTION(opt_user_agent)},
    {'b', "cookie", "DATA|FILE",
     "send the cookies NAME=VALUE[; NAME2=VALUE2] (to every host), or read\n"
     "cookies from FILE (\"-\": standard input) and keep those the servers set",
     ACTION(opt_cookie)},
    {'c', "cookie-jar", "FILE", "write every cookie to FILE at the end (\"-\": standard output)",
     ACTION(opt_cookie_jar)},
    {'j', "junk-session-cookies", NULL, "leave the session cookies of the -b file out", FLAG(junk_session)},
    {0, "hsts", "FILE",
     "keep the HSTS cache in FILE: http:// URLs of the hosts it names go to\n"
     "https://, and what HTTPS servers announce is written back",
     ACTION(opt_hsts)},
    {0, "pubkey", "FILE", "SFTP/SCP: the public key of --key (else derived from it)", ACTION(opt_pubkey)},
    {0, "hostpubmd5", "MD5", "SFTP/SCP: accept only the host key with this MD5 (32 hex digits)",
     ACTION(opt_hostpubmd5)},
    {0, "hostpubsha256", "SHA256", "SFTP/SCP: accept only the host key with this SHA-256 (base64)",
     ACTION(opt_hostpubsha256)},
    {0, "known-hosts", "FILE", "SFTP/SCP: check host keys against FILE (default ~/.ssh/known_hosts)",
     ACTION(opt_known_hosts)},
    {'r', "range", "RANGE", "fetch only bytes RANGE (A-B, A- or -N)", ACTION(opt_range)},
    {'C', "continue-at", "N", "resume at byte N, appending to the output file (-: from its size)",
     ACTION(opt_continue_at)},
    {'m', "max-time", "SECS", "give up a transfer after SECS seconds (fractions allowed)",
     ACTION(opt_max_time)},
    {0, "connect-timeout", "SECS", "give up connecting after SECS seconds", ACTION(opt_connect_timeout)},
    {0, "limit-rate", "RATE", "at most RATE bytes per second (suffix k, M or G: powers of 1024)",
     ACTION(opt_limit_rate)},
    {'w', "write-out", "FORMAT",
     "print FORMAT after each transfer, with %{http_code} %{size_download}\n"
     "%{url_effective} %{num_connects} %{time_total} and \\n \\t \\\\ %%",
     ACTION(opt_write_out)},
    {'l', "list-only", NULL, "list only the names of an FTP directory", FLAG(list_only)},
    {0, "ftp-pasv", NULL, "FTP data connections in passive mode (the default; undoes -P)",
     ACTION(opt_ftp_pasv)},
    {'P', "ftp-port", "ADDRESS",
     "FTP data connections in active mode, listening on ADDRESS (an\n"
     "interface, an address or a host, with :PORT or :FIRST-LAST; \"-\": the\n"
     "control connection's own address)",
     ACTION(opt_ftp_port)},
    {0, "ssl", NULL, "try TLS on FTP (AUTH TLS), going on in plain text when refused", ACTION(opt_ssl)},
    {0, "ssl-reqd", NULL, "require TLS on FTP for the commands and the data", ACTION(opt_ssl)},
    {0, "ftp-ssl-reqd", NULL, "the same as --ssl-reqd", ACTION(opt_ssl)},
    {0, "ftp-create-dirs", NULL, "create the missing directories of an FTP or SFTP upload",
     FLAG(ftp_create_dirs)},
    {0, "ftp-method", "METHOD",
     "how to reach an FTP file: multicwd (one CWD per directory), nocwd\n"
     "(the whole path in the command) or singlecwd",
     ACTION(opt_ftp_method)},
    {'Q', "quote", "CMD",
     "send the raw FTP command CMD before the transfer (repeatable; -CMD:\n"
     "after it, +CMD: right before it; a leading * lets it fail); over SFTP\n"
     "CMD is one of rename, rm, mkdir, rmdir, chmod, chown, chgrp, ln, symlink,\n"
     "atime, mtime, statvfs, pwd",
     ACTION(opt_quote)},
    {0, "mail-from", "ADDRESS", "SMTP: the sender of the mail (MAIL FROM)", ACTION(opt_mail_from)},
    {0, "mail-rcpt", "ADDRESS",
     "SMTP: a recipient (repeatable); without -T, the address VRFY (or -X\n"
     "EXPN) asks about",
     ACTION(opt_mail_rcpt)},
    {0, "mail-rcpt-allowfails", NULL, "SMTP: send the mail when at least one recipient is accepted",
     FLAG(mail_rcpt_allowfails)},
    {0, "mail-auth", "ADDRESS", "SMTP: the AUTH= identity of MAIL FROM", ACTION(opt_mail_auth)},
    {0, "login-options", "OPTIONS", "SMTP, POP3: AUTH=MECHANISM (or AUTH=*; POP3: AUTH=+APOP)",
     ACTION(opt_login_options)},
    {0, "sasl-ir", NULL, "send the SASL initial response with the AUTH command", FLAG(sasl_ir)},
    {0, "sasl-authzid", "IDENTITY", "the SASL authorisation identity (PLAIN)", ACTION(opt_sasl_authzid)},
    {0, "tftp-blksize", "N", "TFTP: ask for blocks of N bytes (8 to 65464; 512 without the option)",
     ACTION(opt_tftp_blksize)},
    {0, "tftp-no-options", NULL, "TFTP: send the request without blksize, tsize and timeout options",
     FLAG(tftp_no_options)},
    {'k', "insecure", NULL, "accept any TLS server certificate: no issuer or host name check",
     FLAG(insecure)},
    {0, "cacert", "FILE", "trust the CA certificates in FILE (PEM) instead of the system's",
     ACTION(opt_cacert)},
    {0, "capath", "DIR", "trust the CA certificates in DIR (hashed names)", ACTION(opt_capath)},
    {0, "cert", "FILE", "present the client certificate in FILE (PEM; it may hold the key too)",
     ACTION(opt_cert)},
    {0, "key", "FILE", "the private key of --cert (PEM); SFTP/SCP: the login key", ACTION(opt_key)},
    {0, "pass", "PHRASE", "the pass phrase of an encrypted key (TLS or SSH)", ACTION(opt_pass)},
    {0, "pinnedpubkey", "PINS",
     "accept only a server key that matches: sha256//HASH[;sha256//HASH...]\n"
     "(base64 SHA-256 of the key) or a key file in PEM or DER",
     ACTION(opt_pinnedpubkey)},
    {0, "tlsv1.2", NULL, "use TLS 1.2 or later", ACTION(opt_tlsv12)},
    {0, "tlsv1.3", NULL, "use TLS 1.3 or later", ACTION(opt_tlsv13)},
    {0, "tls-max", "VERSION", "use at most TLS VERSION (1.0, 1.1, 1.2, 1.3 or default)", ACTION(opt_tls_max)},
    {0, "ciphers", "LIST", "the cipher list for TLS 1.2 and below (OpenSSL names)", ACTION(opt_ciphers)},
    {0, "haproxy-protocol", NULL, "send a PROXY protocol v1 line before the request", FLAG(haproxy)},
    {'x', "proxy", "URL",
     "go through the proxy at URL (http://, https://, socks4://, socks4a://,\n"
     "socks5:// or socks5h://)",
     ACTION(opt_proxy)},
    {'U', "proxy-user", "USER:PASSWORD", "log in to the proxy with these credentials",
     ACTION(opt_proxy_user)},
    {0, "proxy-basic", NULL, "Basic authentication with the proxy", ACTION(opt_proxy_auth)},
    {0, "proxy-digest", NULL, "Digest authentication with the proxy", ACTION(opt_proxy_auth)},
    {0, "proxy-ntlm", NULL, "NTLM authentication with the proxy", ACTION(opt_proxy_auth)},
    {0, "proxy-anyauth", NULL, "the safest method the proxy offers", ACTION(opt_proxy_auth)},
    {'p', "proxytunnel", NULL, "tunnel through the HTTP proxy with CONNECT", FLAG(proxytunnel)},
    {0, "socks4", "HOST[:PORT]", "go through a SOCKS4 proxy", ACTION(opt_socks)},
    {0, "socks4a", "HOST[:PORT]", "go through a SOCKS4a proxy (it resolves the host)", ACTION(opt_socks)},
    {0, "socks5", "HOST[:PORT]", "go through a SOCKS5 proxy", ACTION(opt_socks)},
    {0, "socks5-hostname", "HOST[:PORT]", "go through a SOCKS5 proxy that resolves the host",
     ACTION(opt_socks)},
    {0, "preproxy", "URL", "reach the proxy through this SOCKS proxy", ACTION(opt_preproxy)},
    {0, "noproxy", "LIST", "hosts, domains and address ranges reached directly (\"*\": all)",
     ACTION(opt_noproxy)},
    {0, "proxy-cacert", "FILE", "trust the CA certificates in FILE for an HTTPS proxy",
     ACTION(opt_proxy_cacert)},
    {0, "proxy-insecure", NULL, "accept any certificate of an HTTPS proxy", FLAG(proxy_insecure)},
    {'n', "netrc", NULL, "take the login from ~/.netrc (required)", ACTION(opt_netrc)},
    {0, "netrc-optional", NULL, "take the login from ~/.netrc when it has one", ACTION(opt_netrc)},
    {0, "netrc-file", "FILE", "the netrc file to read instead of ~/.netrc", ACTION(opt_netrc)},
    {'h', "help", NULL, "show this help", FLAG(help)},
    {'V', "version", NULL, "show the version and the features", FLAG(version)},
};

#define OPTION_COUNT (sizeof options / sizeof options[0])

/* One option's help; a '\n' continues it on the next line, under the first. */
static void print_help_text(FILE* out, const char* text)
{
    for (; *text; ++text) {
        /* The 33 columns are the 32 of the padded option name plus the space after it in
           tool_show_help, so the two widths must change together. The text is written character by
           character and not used as a format, so the percent signs in the --write-out help come
           out as they are. */
        if (*text == '\n')
            fprintf(out, "\n%33s", "");
        else
            fputc(*text, out);
    }
    fputc('\n', out);
}

void tool_show_help(FILE* out)
{
    size_t i;
    fputs("Usage: telk [OPTION]... URL...\n"
          "Transfers each URL (downloads, or uploads with -T): one after the other, or in parallel with\n"
          "-Z. Bodies go to standard output unless -o or -O name a file. A progress bar shows on a\n"
          "terminal for transfers that take a while (not with -s or -v).\n\n"
          "Options:\n",
          out);
    for (i = 0; i < OPTION_COUNT; ++i) {
        const struct option_def* d = &options[i];
        char head[64];
        int n;
        /* Both formats put the long name in the same column, with or without a letter. */
        if (d->letter)
            n = snprintf(head, sizeof head, "  -%c, --%s", d->letter, d->name);
        else
            n = snprintf(head, sizeof head, "      --%s", d->name);
        /* n is the length written so far, so the argument name continues there, over the
           terminating zero. This relies on the option's name fitting in head, since snprintf
           returns the full length even when it truncates. */
        if (d->arg_name)
            snprintf(head + n, sizeof head - (size_t)n, " %s", d->arg_name);
        fprintf(out, "%-32s ", head);
        print_help_text(out, d->help);
    }
    fputs("\nExit status: 0 when every transfer worked; 2 when the command line cannot be used\n"
          "(unknown option, missing argument, bad number); otherwise the result code of the first URL\n"
          "that failed, in command-line order (for example 6: host not found, 7: cannot connect, 22: HTTP\n"
          "error with -f, 28: timeout, 37: file:// file not readable). A failure prints one line\n"
          "\"telk: (CODE) MESSAGE\" on standard error.\n",
          out);
}

static const struct option_def* find_long(const char* name, size_t len)
{
    size_t i;
    /* Length and bytes must both match, because in --name=value the name is not terminated at len.
       Abbreviations are therefore not accepted: --out does not find output. */
    for (i = 0; i < OPTION_COUNT; ++i)
        if (strlen(options[i].name) == len && !strncmp(options[i].name, name, len))
            return &options[i];
    return NULL;
}

static const struct option_def* find_letter(char letter)
{
    size_t i;
    /* Long-only rows have letter 0 and cannot match here, since parse_short stops at the end of
       the word and so does not look up a zero. */
    for (i = 0; i < OPTION_COUNT; ++i)
        if (options[i].letter == letter)
            return &options[i];
    return NULL;
}

static int apply(struct config* cfg, const struct option_def* d, char* arg)
{
    if (d->apply)
        return d->apply(cfg, d->name, arg);
    *(int*)((char*)cfg + d->flag_offset) = 1;
    return 0;
}

/* "--name", "--name=value" or "--name value". */
static int parse_long(struct config* cfg, int argc, char** argv, int* i)
{
    char* word = argv[*i] + 2;
    /* The first '=' splits the word, so the value may contain more of them: --data=a=b gives the
       name data and the value a=b. */
    char* eq = strchr(word, '=');
    size_t len = eq ? (size_t)(eq - word) : strlen(word);
    const struct option_def* d = find_long(word, len);
    if (!d)
        return usage_error("unknown option '--%.*s' (see telk --help)", (int)len, word);
    if (!d->arg_name) {
        if (eq)
            return usage_error("option --%s takes no argument", d->name);
        return apply(cfg, d, NULL);
    }
    if (eq)
        return apply(cfg, d, eq + 1);
    /* The next word is taken as it stands, even if it begins with a dash. Advancing *i keeps the
       loop in tool_parse_args from reading it again as an option or URL. */
    if (*i + 1 >= argc)
        return usage_error("option --%s needs an argument (%s)", d->name, d->arg_name);
    return apply(cfg, d, argv[++*i]);
}

/* "-abc" (flags together), "-oFILE" or "-o FILE". */
static int parse_short(struct config* cfg, int argc, char** argv, int* i)
{
    char* p = argv[*i] + 1;
    for (; *p; ++p) {
        const struct option_def* d = find_letter(*p);
        int rc;
        if (!d)
            return usage_error("unknown option '-%c' (see telk --help)", *p);
        if (!d->arg_name) {
            rc = apply(cfg, d, NULL);
            if (rc)
                return rc;
            continue;
        }
        /* The first option that takes an argument ends the group: in -vofile, v is set as a flag
           and "file" is the argument of o. With nothing after the letter, the next word is used
           instead. */
        if (p[1])
            return apply(cfg, d, p + 1);
        if (*i + 1 >= argc)
            return usage_error("option -%c (--%s) needs an argument (%s)", *p, d->name, d->arg_name);
        return apply(cfg, d, argv[++*i]);
    }
    return 0;
}

static int every_url_has_a_file(const struct config* cfg)
{
    size_t i;
    /* This test must come first, as it guarantees that outputs[i] exists for each URL in the loop.
       There, remote_name is tested before file because a -O entry has a NULL file. */
    if (cfg->output_count < cfg->url_count)
        return 0;
    for (i = 0; i < cfg->url_count; ++i)
        if (!cfg->outputs[i].remote_name && !strcmp(cfg->outputs[i].file, "-"))
            return 0;
    return 1;
}

/* Combinations the tool refuses once everything is read. */
static int check_config(const struct config* cfg)
{
    /* Help and version need no URL, so they skip the tests below. A bad option still fails,
       because this function runs only when parsing succeeded. */
    if (cfg->help || cfg->version)
        return 0;
    if (!cfg->url_count)
        return usage_error("no URL given (see telk --help)");
    /* Having fewer outputs than URLs is allowed: entries pair up from the first URL on, and the
       remaining URLs have none. An extra entry would have no URL to pair with. */
    if (cfg->output_count > cfg->url_count)
        return usage_error("more -o/-O options than URLs");
    if (cfg->upload_count > cfg->url_count)
        return usage_error("more -T options than URLs");
    if (cfg->has_data && cfg->upload_count)
        return usage_error("-d/--data and -T/--upload-file cannot be combined");
    if (cfg->head && (cfg->has_data || cfg->upload_count))
        return usage_error("-I/--head cannot be combined with -d/--data or -T/--upload-file");
    if (cfg->resume_auto && !every_url_has_a_file(cfg))
        return usage_error("--continue-at - needs an output file (-o FILE or -O) for every URL");
    return 0;
}

int tool_parse_args(int argc, char** argv, struct config* cfg)
{
    int i, rc = 0, options_done = 0;
    /* Zeroing first makes unset pointers NULL, so tool_config_free can be used after a failed
       parse too. The -2 lies below the lowest value --max-redirs accepts, so it cannot be confused
       with a given one. */
    memset(cfg, 0, sizeof *cfg);
    cfg->parallel_max = 50;
    cfg->max_redirs = -2;
    for (i = 1; i < argc && !rc; ++i) {
        char* a = argv[i];
        /* A lone "-" is taken as a URL, and so is each word after "--", even one with a leading
           dash. Options and URLs may be mixed freely before that. */
        if (options_done || a[0] != '-' || !a[1]) {
            const char* url = a;
            rc = push(&cfg->urls, &cfg->url_count, sizeof url, &url);
        } else if (!strcmp(a, "--")) {
            options_done = 1;
        } else if (a[1] == '-') {
            rc = parse_long(cfg, argc, argv, &i);
        } else {
            rc = parse_short(cfg, argc, argv, &i);
        }
    }
    if (cfg->head)
        cfg->include = 1; /* the headers are all -I shows */
    return rc ? rc : check_config(cfg);
}

void tool_config_free(struct config* cfg)
{
    free(cfg->urls);
    free(cfg->outputs);
    free(cfg->uploads);
    free(cfg->data);
    free(cfg->form);
    free(cfg->userpwd);
    free(cfg->proxy_userpwd);
    free(cfg->key_pass);
    telk_slist_free_all(cfg->headers);
    telk_slist_free_all(cfg->quote);
    telk_slist_free_all(cfg->prequote);
    telk_slist_free_all(cfg->postquote);
    telk_slist_free_all(cfg->mail_rcpt);
    memset(cfg, 0, sizeof *cfg);
}

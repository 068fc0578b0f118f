/* telk: the command-line tool bundled with libtelk, a small downloader.
 *
 *   telk [OPTION]... URL...     transfer each URL (see telk --help)
 *
 * Every URL becomes one job with its own easy handle. All jobs run through one multi handle, so
 * connections are reused between them: one at a time by default, up to --parallel-max at once with
 * --parallel. The exit status is 0, 2 for an unusable command line, or the result code of the first
 * URL (in command-line order) whose transfer failed. */
#define _POSIX_C_SOURCE 200809L
#include "tool.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct run;

struct job {
    struct run* run;
    const char* url;
    const char* upload; /* -T file, NULL without */
    char* out_name;     /* owned; NULL for standard output */
    char* own_url;      /* owned; the URL an upload goes to when it differs from the command line's */
    int append;         /* resuming: add to the output file instead of replacing it */
    FILE* out;          /* opened at the first byte, so a failed transfer leaves the file alone */
    FILE* in;
    TELK* easy;
    telk_mime* form;              /* -F fields, owned */
    char errbuf[TELK_ERROR_SIZE]; /* the library's message */
    char note[512];               /* the tool's own message, preferred when set */
    telk_off_t dlnow, dltotal, ulnow, ultotal;
    TELKcode result;
    int started, done;
};

struct run {
    const struct config* cfg;
    struct job* jobs;
    size_t count;
    TELKM* multi;
    TELKSH* share; /* the cookies of every transfer, when cookies are read or written */
    struct meter meter;
    int meter_wanted;
};

static int report_errors(const struct config* cfg)
{
    return !cfg->silent || cfg->show_error;
}

/* ---- output and input files ---- */

static int uses_stdout(const struct config* cfg, size_t i)
{
    return i >= cfg->output_count || (!cfg->outputs[i].remote_name && !strcmp(cfg->outputs[i].file, "-"));
}

/* A name taken from a URL is used only when it stays in the current directory. */
static int plain_file_name(const char* name)
{
    return name[0] && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/') &&
           !tool_has_control(name);
}

/* -O: the percent-decoded last segment of the URL's path. */
static TELKcode remote_file_name(struct job* j)
{
    TELKU* u = telk_url();
    char* path = NULL;
    char* name;
    const char* segment;
    int len = 0;
    TELKUcode uc;
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    uc = telk_url_set(u, TELKUPART_URL, j->url, TELKU_GUESS_SCHEME);
    if (!uc)
        uc = telk_url_get(u, TELKUPART_PATH, &path, 0);
    telk_url_cleanup(u);
    if (uc == TELKUE_OUT_OF_MEMORY)
        return TELKE_OUT_OF_MEMORY;
    if (uc) {
        snprintf(j->note, sizeof j->note, "cannot take a file name from %s: %s", j->url,
                 telk_url_strerror(uc));
        return TELKE_URL_MALFORMAT;
    }
    segment = strrchr(path, '/');
    segment = segment ? segment + 1 : path;
    name = telk_easy_unescape(NULL, segment, 0, &len);
    telk_free(path);
    if (!name)
        return TELKE_OUT_OF_MEMORY;
    /* A decoded NUL would cut the name short: refuse it like a '/'. */
    if ((size_t)len != strlen(name) || !plain_file_name(name)) {
        snprintf(j->note, sizeof j->note,
                 "refusing the file name '%s' from %s: not a plain name in the current directory", name,
                 j->url);
        telk_free(name);
        return TELKE_WRITE_ERROR;
    }
    j->out_name = strdup(name);
    telk_free(name);
    return j->out_name ? TELKE_OK : TELKE_OUT_OF_MEMORY;
}

static TELKcode choose_output(struct job* j, size_t i)
{
    const struct config* cfg = j->run->cfg;
    TELKcode rc;
    if (uses_stdout(cfg, i)) {
        j->out = stdout;
        return TELKE_OK;
    }
    if (cfg->outputs[i].remote_name) {
        rc = remote_file_name(j);
        if (rc)
            return rc;
    } else {
        j->out_name = strdup(cfg->outputs[i].file);
        if (!j->out_name)
            return TELKE_OUT_OF_MEMORY;
    }
    j->append = cfg->resume_set && (cfg->resume_auto || cfg->resume_from > 0);
    return TELKE_OK;
}

static int open_output(struct job* j)
{
    j->out = fopen(j->out_name, j->append ? "ab" : "wb");
    if (!j->out)
        snprintf(j->note, sizeof j->note, "cannot write %s: %s", j->out_name, strerror(errno));
    return j->out != NULL;
}

/* Flushes or closes the output. A successful transfer without a body still leaves an empty file; a
 * write error that shows only now fails the transfer. */
static TELKcode close_output(struct job* j, TELKcode rc)
{
    if (j->out == stdout)
        return fflush(stdout) && !rc ? TELKE_WRITE_ERROR : rc;
    if (!j->out && j->out_name && !rc && !open_output(j))
        return TELKE_WRITE_ERROR;
    if (j->out && fclose(j->out) && !rc) {
        snprintf(j->note, sizeof j->note, "cannot write %s", j->out_name);
        rc = TELKE_WRITE_ERROR;
    }
    j->out = NULL;
    return rc;
}

/* -T FILE to a URL whose path ends in '/': the file's own name (encoded) becomes the last segment.
 * A URL that does not parse is left to the transfer, which reports it. */
static TELKcode upload_target(struct job* j)
{
    const char* base;
    char* path = NULL;
    char* name = NULL;
    char* joined = NULL;
    char* url = NULL;
    TELKcode rc = TELKE_OUT_OF_MEMORY;
    TELKUcode uc;
    TELKU* u;
    if (!strcmp(j->upload, "-"))
        return TELKE_OK;
    base = strrchr(j->upload, '/');
    base = base ? base + 1 : j->upload;
    if (!*base)
        return TELKE_OK;
    u = telk_url();
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    uc = telk_url_set(u, TELKUPART_URL, j->url, TELKU_GUESS_SCHEME);
    if (!uc)
        uc = telk_url_get(u, TELKUPART_PATH, &path, 0);
    if (uc == TELKUE_OUT_OF_MEMORY)
        goto done;
    if (uc || path[strlen(path) - 1] != '/') {
        rc = TELKE_OK;
        goto done;
    }
    name = telk_easy_escape(NULL, base, 0);
    joined = name ? malloc(strlen(path) + strlen(name) + 1) : NULL;
    if (!joined)
        goto done;
    strcpy(joined, path);
    strcat(joined, name);
    if (telk_url_set(u, TELKUPART_PATH, joined, 0) || telk_url_get(u, TELKUPART_URL, &url, 0))
        goto done;
    j->own_url = strdup(url);
    if (j->own_url) {
        j->url = j->own_url;
        rc = TELKE_OK;
    }
done:
    telk_free(url);
    free(joined);
    telk_free(name);
    telk_free(path);
    telk_url_cleanup(u);
    return rc;
}

/* -T: opens the file ("-" is standard input) and learns its size when it has one. */
static TELKcode open_upload(struct job* j, telk_off_t* size)
{
    struct stat st;
    *size = -1;
    j->in = strcmp(j->upload, "-") ? fopen(j->upload, "rb") : stdin;
    if (!j->in) {
        snprintf(j->note, sizeof j->note, "cannot read %s: %s", j->upload, strerror(errno));
        return TELKE_READ_ERROR;
    }
    if (fstat(fileno(j->in), &st) == 0 && S_ISREG(st.st_mode))
        *size = (telk_off_t)st.st_size;
    return TELKE_OK;
}

/* -C -: continue from the current size of the output file (0 when there is none). */
static telk_off_t resume_offset(const struct job* j)
{
    const struct config* cfg = j->run->cfg;
    struct stat st;
    if (!cfg->resume_auto)
        return cfg->resume_from;
    return stat(j->out_name, &st) == 0 ? (telk_off_t)st.st_size : 0;
}

/* ---- callbacks ---- */

static size_t write_body(char* data, size_t size, size_t count, void* userdata)
{
    struct job* j = userdata;
    size_t len = size * count;
    const struct telk_ws_frame* ws = telk_ws_meta(j->easy);
    if (ws && !(ws->flags & (TELKWS_TEXT | TELKWS_BINARY)))
        return len; /* WebSocket control frames are not messages */
    if (!j->out && !open_output(j))
        return 0;
    if (fwrite(data, 1, len, j->out) != len)
        return 0;
    /* A WebSocket text message ends its line. */
    if (ws && (ws->flags & TELKWS_TEXT) && !(ws->flags & TELKWS_CONT) && ws->bytesleft == 0 &&
        fputc('\n', j->out) == EOF)
        return 0;
    return len;
}

/* Sums the bytes of the jobs the bar covers; returns how many of them are still running. */
static size_t meter_totals(const struct run* r, telk_off_t* now, telk_off_t* total)
{
    size_t i, running = 0;
    int unknown = 0;
    *now = *total = 0;
    for (i = 0; i < r->count; ++i) {
        const struct job* j = &r->jobs[i];
        telk_off_t moved = j->dlnow + j->ulnow, size = j->dltotal + j->ultotal;
        if (!j->started || (!r->cfg->parallel && j->done))
            continue;
        *now += moved;
        running += !j->done;
        if (j->done)
            *total += moved;
        else if (size > 0)
            *total += size;
        else
            unknown = 1;
    }
    if (unknown)
        *total = 0;
    return running;
}

static void show_progress(struct run* r, int end)
{
    telk_off_t now, total;
    /* Progress calls come for every read of every job: the sum over all jobs waits for a redraw. */
    if (!r->meter.enabled || (!end && !meter_due(&r->meter)))
        return;
    if (meter_totals(r, &now, &total) == 0 && !end)
        return;
    if (end)
        meter_end(&r->meter, now, total);
    else
        meter_update(&r->meter, now, total);
}

static int on_progress(void* userdata, telk_off_t dltotal, telk_off_t dlnow, telk_off_t ultotal,
                       telk_off_t ulnow)
{
    struct job* j = userdata;
    j->dltotal = dltotal;
    j->dlnow = dlnow;
    j->ultotal = ultotal;
    j->ulnow = ulnow;
    show_progress(j->run, 0);
    return 0;
}

/* ---- one job ---- */

#define SET(option, value)                                                                                   \
    do {                                                                                                     \
        if (!rc)                                                                                             \
            rc = telk_easy_setopt(e, option, value);                                                         \
    } while (0)

/* Options every URL shares, each set from one config field when that field is not zero or null. */
enum setting_kind { SETTING_FLAG, SETTING_LONG, SETTING_OFF_T, SETTING_POINTER };

struct setting {
    TELKoption option;
    enum setting_kind kind;
    size_t offset;
};

#define SETTING(option, kind, field)                                                                         \
    {                                                                                                        \
        option, kind, offsetof(struct config, field)                                                         \
    }

static const struct setting settings[] = {
    SETTING(TELKOPT_VERBOSE, SETTING_FLAG, verbose),
    SETTING(TELKOPT_HEADER, SETTING_FLAG, include),
    SETTING(TELKOPT_NOBODY, SETTING_FLAG, head),
    SETTING(TELKOPT_FAILONERROR, SETTING_FLAG, fail),
    SETTING(TELKOPT_FOLLOWLOCATION, SETTING_FLAG, location),
    SETTING(TELKOPT_CUSTOMREQUEST, SETTING_POINTER, method),
    SETTING(TELKOPT_HTTPHEADER, SETTING_POINTER, headers),
    SETTING(TELKOPT_POSTFIELDSIZE_LARGE, SETTING_OFF_T, data_len),
    SETTING(TELKOPT_POSTFIELDS, SETTING_POINTER, data),
    SETTING(TELKOPT_USERPWD, SETTING_POINTER, userpwd),
    SETTING(TELKOPT_HTTPAUTH, SETTING_LONG, httpauth),
    SETTING(TELKOPT_UNRESTRICTED_AUTH, SETTING_FLAG, location_trusted),
    SETTING(TELKOPT_XOAUTH2_BEARER, SETTING_POINTER, oauth_bearer),
    SETTING(TELKOPT_AWS_SIGV4, SETTING_POINTER, aws_sigv4),
    SETTING(TELKOPT_USERAGENT, SETTING_POINTER, user_agent),
    SETTING(TELKOPT_COOKIE, SETTING_POINTER, cookie),
    SETTING(TELKOPT_COOKIEFILE, SETTING_POINTER, cookie_file),
    SETTING(TELKOPT_COOKIEJAR, SETTING_POINTER, cookie_jar),
    SETTING(TELKOPT_COOKIESESSION, SETTING_FLAG, junk_session),
    SETTING(TELKOPT_HSTS, SETTING_POINTER, hsts),
    SETTING(TELKOPT_RANGE, SETTING_POINTER, range),
    SETTING(TELKOPT_SSH_PRIVATE_KEYFILE, SETTING_POINTER, key),
    SETTING(TELKOPT_SSH_PUBLIC_KEYFILE, SETTING_POINTER, pubkey),
    SETTING(TELKOPT_SSH_HOST_PUBLIC_KEY_MD5, SETTING_POINTER, hostpubmd5),
    SETTING(TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, SETTING_POINTER, hostpubsha256),
    SETTING(TELKOPT_SSH_KNOWNHOSTS, SETTING_POINTER, known_hosts),
    SETTING(TELKOPT_TIMEOUT_MS, SETTING_LONG, timeout_ms),
    SETTING(TELKOPT_CONNECTTIMEOUT_MS, SETTING_LONG, connect_timeout_ms),
    SETTING(TELKOPT_MAX_RECV_SPEED_LARGE, SETTING_OFF_T, limit_rate),
    SETTING(TELKOPT_MAX_SEND_SPEED_LARGE, SETTING_OFF_T, limit_rate),
    SETTING(TELKOPT_DIRLISTONLY, SETTING_FLAG, list_only),
    SETTING(TELKOPT_FTPPORT, SETTING_POINTER, ftp_port),
    SETTING(TELKOPT_USE_SSL, SETTING_LONG, use_ssl),
    SETTING(TELKOPT_FTP_CREATE_MISSING_DIRS, SETTING_FLAG, ftp_create_dirs),
    SETTING(TELKOPT_FTP_FILEMETHOD, SETTING_LONG, ftp_method),
    SETTING(TELKOPT_QUOTE, SETTING_POINTER, quote),
    SETTING(TELKOPT_PREQUOTE, SETTING_POINTER, prequote),
    SETTING(TELKOPT_POSTQUOTE, SETTING_POINTER, postquote),
    SETTING(TELKOPT_MAIL_FROM, SETTING_POINTER, mail_from),
    SETTING(TELKOPT_MAIL_AUTH, SETTING_POINTER, mail_auth),
    SETTING(TELKOPT_MAIL_RCPT, SETTING_POINTER, mail_rcpt),
    SETTING(TELKOPT_MAIL_RCPT_ALLOWFAILS, SETTING_FLAG, mail_rcpt_allowfails),
    SETTING(TELKOPT_LOGIN_OPTIONS, SETTING_POINTER, login_options),
    SETTING(TELKOPT_SASL_IR, SETTING_FLAG, sasl_ir),
    SETTING(TELKOPT_SASL_AUTHZID, SETTING_POINTER, sasl_authzid),
    SETTING(TELKOPT_TFTP_BLKSIZE, SETTING_LONG, tftp_blksize),
    SETTING(TELKOPT_TFTP_NO_OPTIONS, SETTING_FLAG, tftp_no_options),
    SETTING(TELKOPT_CAINFO, SETTING_POINTER, cacert),
    SETTING(TELKOPT_CAPATH, SETTING_POINTER, capath),
    SETTING(TELKOPT_SSLCERT, SETTING_POINTER, cert),
    SETTING(TELKOPT_SSLKEY, SETTING_POINTER, key),
    SETTING(TELKOPT_KEYPASSWD, SETTING_POINTER, key_pass),
    SETTING(TELKOPT_PINNEDPUBLICKEY, SETTING_POINTER, pinnedpubkey),
    SETTING(TELKOPT_SSL_CIPHER_LIST, SETTING_POINTER, ciphers),
    SETTING(TELKOPT_HAPROXYPROTOCOL, SETTING_FLAG, haproxy),
    SETTING(TELKOPT_PROXY, SETTING_POINTER, proxy),
    SETTING(TELKOPT_PROXYUSERPWD, SETTING_POINTER, proxy_userpwd),
    SETTING(TELKOPT_PROXYAUTH, SETTING_LONG, proxyauth),
    SETTING(TELKOPT_HTTPPROXYTUNNEL, SETTING_FLAG, proxytunnel),
    SETTING(TELKOPT_PRE_PROXY, SETTING_POINTER, preproxy),
    SETTING(TELKOPT_NOPROXY, SETTING_POINTER, noproxy),
    SETTING(TELKOPT_PROXY_CAINFO, SETTING_POINTER, proxy_cacert),
    SETTING(TELKOPT_NETRC, SETTING_LONG, netrc),
    SETTING(TELKOPT_NETRC_FILE, SETTING_POINTER, netrc_file),
};

static TELKcode apply_setting(TELK* e, const struct config* cfg, const struct setting* s)
{
    const char* field = (const char*)cfg + s->offset;
    switch (s->kind) {
    case SETTING_FLAG: return *(const int*)field ? telk_easy_setopt(e, s->option, 1L) : TELKE_OK;
    case SETTING_LONG:
        return *(const long*)field ? telk_easy_setopt(e, s->option, *(const long*)field) : TELKE_OK;
    case SETTING_OFF_T:
        return *(const telk_off_t*)field ? telk_easy_setopt(e, s->option, *(const telk_off_t*)field)
                                         : TELKE_OK;
    case SETTING_POINTER:
        return *(void* const*)field ? telk_easy_setopt(e, s->option, *(void* const*)field) : TELKE_OK;
    }
    return TELKE_OK;
}

static TELKcode set_common(TELK* e, const struct config* cfg)
{
    TELKcode rc = TELKE_OK;
    size_t i;
    char agent[64];
    /* The tool names itself unless told otherwise (-A replaces this below). */
    snprintf(agent, sizeof agent, "telk/%s", telk_version_info(11)->version_text);
    SET(TELKOPT_USERAGENT, agent);
    if (cfg->max_redirs != -2)
        SET(TELKOPT_MAXREDIRS, cfg->max_redirs);
    if (cfg->insecure) {
        SET(TELKOPT_SSL_VERIFYPEER, 0L);
        SET(TELKOPT_SSL_VERIFYHOST, 0L);
    }
    if (cfg->proxy_insecure) {
        SET(TELKOPT_PROXY_SSL_VERIFYPEER, 0L);
        SET(TELKOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    if (cfg->proxytype >= 0 && cfg->proxy)
        SET(TELKOPT_PROXYTYPE, cfg->proxytype);
    if (cfg->tls_min || cfg->tls_max)
        SET(TELKOPT_SSLVERSION, cfg->tls_min | cfg->tls_max);
    for (i = 0; i < sizeof settings / sizeof settings[0] && !rc; ++i)
        rc = apply_setting(e, cfg, &settings[i]);
    return rc;
}

/* Copies the len bytes at text into a new C string; NULL without memory. */
static char* copy_text(const char* text, size_t len)
{
    char* copy = malloc(len + 1);
    if (copy) {
        memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

/* One -F field: "name=value", "name=@file", each with ";type=..." and (files) ";filename=..." after
 * it. --form-string takes the value as it is. */
static TELKcode add_form_field(struct job* j, const struct form_field* f)
{
    const char* eq = strchr(f->spec, '=');
    const char* value = eq + 1;
    size_t vlen = strlen(value);
    const char* params = NULL;
    telk_mimepart* part = telk_mime_addpart(j->form);
    char* name = copy_text(f->spec, (size_t)(eq - f->spec));
    char* text = NULL;
    TELKcode rc = part && name ? telk_mime_name(part, name) : TELKE_OUT_OF_MEMORY;
    free(name);
    if (!f->literal && (params = strchr(value, ';')) != NULL)
        vlen = (size_t)(params - value);
    if (!rc && !f->literal && value[0] == '@') {
        text = copy_text(value + 1, vlen - 1);
        rc = text ? telk_mime_filedata(part, text) : TELKE_OUT_OF_MEMORY;
        if (rc == TELKE_READ_ERROR)
            snprintf(j->note, sizeof j->note, "cannot read the form file '%s'", text);
        free(text);
    } else if (!rc) {
        rc = telk_mime_data(part, value, vlen);
    }
    while (!rc && params) {
        const char* item = params + 1;
        const char* next = strchr(item, ';');
        size_t len = next ? (size_t)(next - item) : strlen(item);
        params = next;
        if (len > 5 && !strncmp(item, "type=", 5)) {
            text = copy_text(item + 5, len - 5);
            rc = text ? telk_mime_type(part, text) : TELKE_OUT_OF_MEMORY;
        } else if (len > 9 && !strncmp(item, "filename=", 9)) {
            text = copy_text(item + 9, len - 9);
            rc = text ? telk_mime_filename(part, text) : TELKE_OUT_OF_MEMORY;
        } else {
            snprintf(j->note, sizeof j->note, "unknown form field parameter '%.*s'", (int)len, item);
            rc = TELKE_BAD_FUNCTION_ARGUMENT;
        }
        free(text);
        text = NULL;
    }
    return rc;
}

static TELKcode set_form(TELK* e, struct job* j)
{
    const struct config* cfg = j->run->cfg;
    size_t i;
    TELKcode rc = TELKE_OK;
    if (!cfg->form_count)
        return TELKE_OK;
    j->form = telk_mime_init(e);
    if (!j->form)
        return TELKE_OUT_OF_MEMORY;
    for (i = 0; i < cfg->form_count && !rc; ++i)
        rc = add_form_field(j, &cfg->form[i]);
    return rc ? rc : telk_easy_setopt(e, TELKOPT_MIMEPOST, j->form);
}

/* The options of this URL: where the data goes and comes from, and the progress callback. */
static TELKcode set_job(TELK* e, struct job* j)
{
    TELKcode rc = j->upload ? upload_target(j) : TELKE_OK;
    SET(TELKOPT_URL, j->url);
    SET(TELKOPT_ERRORBUFFER, j->errbuf);
    SET(TELKOPT_PRIVATE, (void*)j);
    SET(TELKOPT_WRITEFUNCTION, write_body);
    SET(TELKOPT_WRITEDATA, (void*)j);
    if (j->run->cfg->compressed)
        SET(TELKOPT_ACCEPT_ENCODING, "");
    if (!rc)
        rc = set_form(e, j);
    if (j->run->cfg->resume_set)
        SET(TELKOPT_RESUME_FROM_LARGE, resume_offset(j));
    if (j->upload) {
        telk_off_t size = -1;
        if (!rc)
            rc = open_upload(j, &size);
        SET(TELKOPT_UPLOAD, 1L);
        SET(TELKOPT_READDATA, (void*)j->in);
        if (size >= 0)
            SET(TELKOPT_INFILESIZE_LARGE, size);
    }
    if (j->run->meter.enabled) {
        SET(TELKOPT_XFERINFOFUNCTION, on_progress);
        SET(TELKOPT_XFERINFODATA, (void*)j);
        SET(TELKOPT_NOPROGRESS, 0L);
    }
    return rc;
}

#undef SET

static void report_failure(struct run* r, const struct job* j)
{
    const char* message = j->note[0] ? j->note : j->errbuf[0] ? j->errbuf : telk_easy_strerror(j->result);
    if (!report_errors(r->cfg))
        return;
    show_progress(r, 1); /* end the bar's line first */
    tool_message("(%d) %s", (int)j->result, message);
}

static void finish_job(struct run* r, struct job* j, TELKcode rc)
{
    j->result = close_output(j, rc);
    if (j->in && j->in != stdin)
        fclose(j->in);
    j->in = NULL;
    if (!r->cfg->parallel)
        show_progress(r, 1);
    j->done = 1;
    if (j->result)
        report_failure(r, j);
    if (r->cfg->write_out && j->easy)
        writeout_print(stdout, r->cfg->write_out, j->easy);
    telk_easy_cleanup(j->easy);
    j->easy = NULL;
    telk_mime_free(j->form);
    j->form = NULL;
    free(j->out_name);
    j->out_name = NULL;
    free(j->own_url);
    j->own_url = NULL;
}

/* Sets the job up and adds it to the multi handle; returns 0 when it runs. A job that cannot start
 * is finished here with its error. */
static int start_job(struct run* r, struct job* j, size_t index)
{
    TELKcode rc;
    j->started = 1;
    if (!r->cfg->parallel)
        meter_begin(&r->meter, r->meter_wanted, stderr);
    j->easy = telk_easy_init();
    rc = j->easy ? choose_output(j, index) : TELKE_OUT_OF_MEMORY;
    if (!rc && r->share)
        rc = telk_easy_setopt(j->easy, TELKOPT_SHARE, r->share);
    if (!rc)
        rc = set_common(j->easy, r->cfg);
    if (!rc)
        rc = set_job(j->easy, j);
    if (!rc && telk_multi_add_handle(r->multi, j->easy) != TELKM_OK)
        rc = TELKE_OUT_OF_MEMORY;
    if (rc) {
        finish_job(r, j, rc);
        return -1;
    }
    return 0;
}

/* ---- the run ---- */

static TELKcode multi_failure(TELKMcode mc)
{
    return mc == TELKM_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_BAD_FUNCTION_ARGUMENT;
}

/* Finishes the jobs whose transfers completed; returns how many. */
static size_t collect_done(struct run* r)
{
    size_t finished = 0;
    TELKMsg* msg;
    int queued;
    while ((msg = telk_multi_info_read(r->multi, &queued))) {
        struct job* j = NULL;
        TELK* easy = msg->easy_handle;
        TELKcode result = msg->result; /* the message goes away with the handle */
        if (msg->msg != TELKMSG_DONE)
            continue;
        telk_easy_getinfo(easy, TELKINFO_PRIVATE, (char**)&j);
        telk_multi_remove_handle(r->multi, easy);
        finish_job(r, j, result);
        ++finished;
    }
    return finished;
}

/* Fails every running job after the multi handle itself failed. */
static void abort_running(struct run* r, TELKMcode mc)
{
    size_t i;
    for (i = 0; i < r->count; ++i) {
        struct job* j = &r->jobs[i];
        if (j->started && !j->done) {
            telk_multi_remove_handle(r->multi, j->easy);
            snprintf(j->note, sizeof j->note, "%s", telk_multi_strerror(mc));
            finish_job(r, j, multi_failure(mc));
        }
    }
}

static void run_jobs(struct run* r)
{
    size_t next = 0, active = 0;
    size_t limit = r->cfg->parallel ? (size_t)r->cfg->parallel_max : 1;
    if (r->cfg->parallel)
        meter_begin(&r->meter, r->meter_wanted, stderr);
    while (next < r->count || active) {
        int running = 0;
        TELKMcode mc;
        while (active < limit && next < r->count) {
            if (start_job(r, &r->jobs[next], next) == 0)
                ++active;
            ++next;
        }
        if (!active)
            continue;
        mc = telk_multi_perform(r->multi, &running);
        if (!mc)
            active -= collect_done(r);
        if (!mc && active)
            mc = telk_multi_poll(r->multi, NULL, 0, r->meter.enabled ? 200 : 1000, NULL);
        if (mc) {
            abort_running(r, mc);
            active = 0;
        }
        show_progress(r, 0);
    }
    if (r->cfg->parallel)
        show_progress(r, 1);
}

/* The bar goes to a terminal only, not when told to be quiet or to trace, and not when a download's
 * body is written to that same terminal (an upload's answer is short and may share it). */
static int want_meter(const struct config* cfg)
{
    size_t i;
    if (cfg->silent || cfg->verbose || !isatty(STDERR_FILENO))
        return 0;
    for (i = 0; i < cfg->url_count; ++i)
        if (uses_stdout(cfg, i) && i >= cfg->upload_count && isatty(STDOUT_FILENO))
            return 0;
    return 1;
}

static int transfer_all(const struct config* cfg)
{
    struct run r;
    size_t i;
    int status = 0;
    memset(&r, 0, sizeof r);
    r.cfg = cfg;
    r.count = cfg->url_count;
    r.meter_wanted = want_meter(cfg);
    r.jobs = calloc(r.count, sizeof *r.jobs);
    r.multi = telk_multi_init();
    if (cfg->cookie_file || cfg->cookie_jar) {
        /* One cookie store for all URLs: each sees what the earlier ones were sent. */
        r.share = telk_share_init();
        if (r.share && telk_share_setopt(r.share, TELKSHOPT_SHARE, TELK_LOCK_DATA_COOKIE) != TELKSHE_OK) {
            telk_share_cleanup(r.share);
            r.share = NULL;
        }
    }
    if (!r.jobs || !r.multi || ((cfg->cookie_file || cfg->cookie_jar) && !r.share)) {
        tool_message("(%d) %s", TELKE_OUT_OF_MEMORY, telk_easy_strerror(TELKE_OUT_OF_MEMORY));
        free(r.jobs);
        telk_multi_cleanup(r.multi);
        telk_share_cleanup(r.share);
        return TELKE_OUT_OF_MEMORY;
    }
    for (i = 0; i < r.count; ++i) {
        r.jobs[i].run = &r;
        r.jobs[i].url = cfg->urls[i];
        r.jobs[i].upload = i < cfg->upload_count ? cfg->uploads[i] : NULL;
    }
    run_jobs(&r);
    for (i = 0; i < r.count && !status; ++i)
        status = (int)r.jobs[i].result;
    telk_multi_cleanup(r.multi);
    telk_share_cleanup(r.share);
    free(r.jobs);
    return status;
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

int main(int argc, char** argv)
{
    struct config cfg;
    int rc = tool_parse_args(argc, argv, &cfg);
    if (!rc && cfg.help) {
        tool_show_help(stdout);
    } else if (!rc) {
        if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK) {
            fprintf(stderr, "telk: the library failed to initialise\n");
            rc = TELKE_FAILED_INIT;
        } else {
            rc = cfg.version ? show_version() : transfer_all(&cfg);
            telk_global_cleanup();
        }
    }
    tool_config_free(&cfg);
    return rc;
}

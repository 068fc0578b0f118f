/* Shared declarations of the telk command-line tool: the parsed command line, the progress bar and
 * the --write-out formatter. The tool uses the public API only. */
#ifndef TELK_TOOL_H
#define TELK_TOOL_H

#include <stddef.h>
#include <stdio.h>
#include <telk/telk.h>

/* Exit status of a command line the tool cannot use (unknown option, missing argument, bad number). */
#define TOOL_USAGE_ERROR 2

/* Upper bound of --parallel-max. */
#define TOOL_PARALLEL_MAX 300

/* The output of one URL: a file name, "use the URL's name" (-O), or nothing (standard output). */
struct output_spec {
    const char* file; /* borrowed from argv; "-" is standard output */
    int remote_name;  /* -O: derive the name from the URL */
};

/* The command line, parsed. Strings are borrowed from argv unless noted. */
/* One -F or --form-string field: "name=value" (borrowed from argv). */
struct form_field {
    const char* spec;
    int literal; /* --form-string: the value is taken as it is */
};

struct config {
    const char** urls;
    size_t url_count;
    struct output_spec* outputs; /* -o / -O, matched with the URLs in order */
    size_t output_count;
    const char** uploads; /* -T, matched with the URLs in order */
    size_t upload_count;

    int parallel;
    long parallel_max;
    int verbose;
    int silent;
    int show_error;
    int include; /* also set by -I */
    int head;
    int fail;
    int location;
    long max_redirs; /* -2 when not given */
    const char* method;
    struct telk_slist* headers; /* owned */
    char* data;                 /* owned; the -d pieces joined by '&' (NULL without -d) */
    telk_off_t data_len;
    int has_data;
    struct form_field* form; /* -F / --form-string, in order */
    size_t form_count;
    int compressed;       /* --compressed: ask for every coding the library decodes */
    char* userpwd;        /* owned copy: the argv text is blanked */
    long httpauth;        /* TELKAUTH_* methods allowed (--basic, --digest, --ntlm, --anyauth); 0: default */
    int location_trusted; /* credentials follow redirects to other hosts */
    const char* oauth_bearer; /* --oauth2-bearer */
    const char* aws_sigv4;    /* --aws-sigv4 provider words */
    const char* user_agent;
    const char* cookie;      /* -b NAME=VALUE[; ...]: sent as they are */
    const char* cookie_file; /* -b FILE: cookies read from FILE ("-": standard input) */
    const char* cookie_jar;  /* -c FILE: the cookies written to FILE at the end */
    int junk_session;        /* -j: session cookies from the file are left out */
    const char* hsts;        /* --hsts FILE: the HSTS cache read from and written back to FILE */
    const char* range;
    telk_off_t resume_from;
    int resume_auto; /* -C -: continue from the size of the output file */
    int resume_set;
    /* SFTP and SCP */
    const char* pubkey;     /* --pubkey (the login key is --key, its pass phrase --pass) */
    const char* hostpubmd5; /* --hostpubmd5 */
    const char* hostpubsha256;
    const char* known_hosts; /* --known-hosts; -Q and --ftp-create-dirs are under FTP */
    long timeout_ms;
    long connect_timeout_ms;
    telk_off_t limit_rate;
    const char* write_out;
    /* FTP */
    int list_only;                /* -l: names only */
    const char* ftp_port;         /* -P: active mode from this address ("-": the control connection's) */
    long use_ssl;                 /* --ssl 1 (try), --ssl-reqd 3 (required for everything) */
    int ftp_create_dirs;          /* --ftp-create-dirs */
    long ftp_method;              /* --ftp-method: 1 multicwd, 2 nocwd, 3 singlecwd; 0 default */
    struct telk_slist* quote;     /* -Q CMD, before the transfer (owned) */
    struct telk_slist* prequote;  /* -Q +CMD, right before the transfer command (owned) */
    struct telk_slist* postquote; /* -Q -CMD, after the transfer (owned) */
    /* SMTP, POP3 */
    const char* mail_from;        /* --mail-from */
    const char* mail_auth;        /* --mail-auth */
    struct telk_slist* mail_rcpt; /* --mail-rcpt, repeatable (owned) */
    int mail_rcpt_allowfails;     /* --mail-rcpt-allowfails */
    const char* login_options;    /* --login-options */
    int sasl_ir;                  /* --sasl-ir */
    const char* sasl_authzid;     /* --sasl-authzid */
    /* TFTP */
    long tftp_blksize;   /* --tftp-blksize, 0 default */
    int tftp_no_options; /* --tftp-no-options */
    /* TLS */
    int insecure;             /* -k: no peer or host verification */
    const char* cacert;       /* CA file */
    const char* capath;       /* CA directory */
    const char* cert;         /* client certificate */
    const char* key;          /* its private key */
    char* key_pass;           /* owned copy: the argv text is blanked */
    const char* pinnedpubkey; /* "sha256//..." hashes or a key file */
    const char* ciphers;      /* cipher list for TLS 1.2 and below */
    long tls_min;             /* TELK_SSLVERSION_* minimum, 0 default */
    long tls_max;             /* TELK_SSLVERSION_MAX_*, 0 default */
    int haproxy;              /* send a PROXY protocol line first */
    /* Proxies and the netrc file */
    const char* proxy;        /* -x, or the host of --socks4/4a/5/5-hostname */
    long proxytype;           /* TELKPROXY_* from --socks*; -1 after -x (the URL says) */
    char* proxy_userpwd;      /* -U (owned copy: the argv text is blanked) */
    long proxyauth;           /* --proxy-basic/-digest/-ntlm/-anyauth */
    int proxytunnel;          /* -p */
    const char* preproxy;     /* --preproxy */
    const char* noproxy;      /* --noproxy */
    const char* proxy_cacert; /* --proxy-cacert */
    int proxy_insecure;       /* --proxy-insecure */
    long netrc;               /* TELK_NETRC_*: -n required, --netrc-optional optional */
    const char* netrc_file;   /* --netrc-file */
    int help;
    int version;
};

/* Prints "telk: " and the formatted message with a line feed to standard error. Control bytes (and
 * the UTF-8 forms of the C1 controls) are written as \xHH, so text quoted from a URL, a server or a
 * file name cannot drive the terminal. */
void tool_message(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* True when name holds a control byte (or the UTF-8 form of a C1 control). */
int tool_has_control(const char* name);

/* Parses the command line into cfg. Returns 0, or the exit status after printing the reason. */
int tool_parse_args(int argc, char** argv, struct config* cfg);
void tool_config_free(struct config* cfg);
void tool_show_help(FILE* out);

/* The progress bar: one line on a terminal, redrawn at most five times a second, shown only once a
 * transfer has lasted long enough to be worth watching. */
struct meter {
    int enabled;
    int shown;    /* a bar line is on the screen and not yet ended */
    double start; /* seconds on the monotonic clock */
    double last_draw;
    FILE* out;
};

double tool_now(void);
void meter_begin(struct meter* m, int enabled, FILE* out);
/* Whether meter_update would redraw now. */
int meter_due(const struct meter* m);
/* Redraws when due; `total` is 0 when unknown. */
void meter_update(struct meter* m, telk_off_t now, telk_off_t total);
/* Ends the bar's line (drawing the final state first) so other text can follow. */
void meter_end(struct meter* m, telk_off_t now, telk_off_t total);

/* --write-out: checks FORMAT (returns 0, or prints why and returns TOOL_USAGE_ERROR), and prints it
 * for a finished transfer. */
int writeout_check(const char* format);
void writeout_print(FILE* out, const char* format, TELK* easy);

#endif

/*
 * libtelk: client-side URL transfers.
 *
 * The one public header of the library. It is plain C (C99) and may be
 * included from C++. Everything the library exports is declared here; no
 * internal type leaks through it.
 */
#ifndef TELK_TELK_H
#define TELK_TELK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TELK_BUILDING_LIBRARY)
#define TELK_EXPORT __attribute__((visibility("default")))
#else
#define TELK_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Handles                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct Telk_easy TELK;   /* an easy handle: one transfer */
typedef struct Telk_multi TELKM; /* a multi handle: many concurrent transfers */
typedef struct Telk_share TELKSH; /* data shared between easy handles */
typedef struct Telk_url TELKU;   /* a parsed URL */

/* ------------------------------------------------------------------------ */
/* Result codes                                                              */
/* ------------------------------------------------------------------------ */

/* Easy interface result codes. Numbers are part of the ABI. */
typedef enum {
    TELKE_OK = 0,
    TELKE_UNSUPPORTED_PROTOCOL = 1,
    TELKE_FAILED_INIT = 2,
    TELKE_URL_MALFORMAT = 3,
    TELKE_NOT_BUILT_IN = 4,
    TELKE_COULDNT_RESOLVE_PROXY = 5,
    TELKE_COULDNT_RESOLVE_HOST = 6,
    TELKE_COULDNT_CONNECT = 7,
    TELKE_WEIRD_SERVER_REPLY = 8,
    TELKE_REMOTE_ACCESS_DENIED = 9,
    TELKE_FTP_ACCEPT_FAILED = 10,
    TELKE_FTP_WEIRD_PASS_REPLY = 11,
    TELKE_FTP_ACCEPT_TIMEOUT = 12,
    TELKE_FTP_WEIRD_PASV_REPLY = 13,
    TELKE_FTP_WEIRD_227_FORMAT = 14,
    TELKE_FTP_CANT_GET_HOST = 15,
    TELKE_HTTP2 = 16,
    TELKE_FTP_COULDNT_SET_TYPE = 17,
    TELKE_PARTIAL_FILE = 18,
    TELKE_FTP_COULDNT_RETR_FILE = 19,
    TELKE_OBSOLETE20 = 20,
    TELKE_QUOTE_ERROR = 21,
    TELKE_HTTP_RETURNED_ERROR = 22,
    TELKE_WRITE_ERROR = 23,
    TELKE_OBSOLETE24 = 24,
    TELKE_UPLOAD_FAILED = 25,
    TELKE_READ_ERROR = 26,
    TELKE_OUT_OF_MEMORY = 27,
    TELKE_OPERATION_TIMEDOUT = 28,
    TELKE_OBSOLETE29 = 29,
    TELKE_FTP_PORT_FAILED = 30,
    TELKE_FTP_COULDNT_USE_REST = 31,
    TELKE_OBSOLETE32 = 32,
    TELKE_RANGE_ERROR = 33,
    TELKE_OBSOLETE34 = 34,
    TELKE_SSL_CONNECT_ERROR = 35,
    TELKE_BAD_DOWNLOAD_RESUME = 36,
    TELKE_FILE_COULDNT_READ_FILE = 37,
    TELKE_LDAP_CANNOT_BIND = 38,
    TELKE_LDAP_SEARCH_FAILED = 39,
    TELKE_OBSOLETE40 = 40,
    TELKE_OBSOLETE41 = 41,
    TELKE_ABORTED_BY_CALLBACK = 42,
    TELKE_BAD_FUNCTION_ARGUMENT = 43,
    TELKE_OBSOLETE44 = 44,
    TELKE_INTERFACE_FAILED = 45,
    TELKE_OBSOLETE46 = 46,
    TELKE_TOO_MANY_REDIRECTS = 47,
    TELKE_UNKNOWN_OPTION = 48,
    TELKE_SETOPT_OPTION_SYNTAX = 49,
    TELKE_OBSOLETE50 = 50,
    TELKE_OBSOLETE51 = 51,
    TELKE_GOT_NOTHING = 52,
    TELKE_SSL_ENGINE_NOTFOUND = 53,
    TELKE_SSL_ENGINE_SETFAILED = 54,
    TELKE_SEND_ERROR = 55,
    TELKE_RECV_ERROR = 56,
    TELKE_OBSOLETE57 = 57,
    TELKE_SSL_CERTPROBLEM = 58,
    TELKE_SSL_CIPHER = 59,
    TELKE_PEER_FAILED_VERIFICATION = 60,
    TELKE_BAD_CONTENT_ENCODING = 61,
    TELKE_OBSOLETE62 = 62,
    TELKE_FILESIZE_EXCEEDED = 63,
    TELKE_USE_SSL_FAILED = 64,
    TELKE_SEND_FAIL_REWIND = 65,
    TELKE_SSL_ENGINE_INITFAILED = 66,
    TELKE_LOGIN_DENIED = 67,
    TELKE_TFTP_NOTFOUND = 68,
    TELKE_TFTP_PERM = 69,
    TELKE_REMOTE_DISK_FULL = 70,
    TELKE_TFTP_ILLEGAL = 71,
    TELKE_TFTP_UNKNOWNID = 72,
    TELKE_REMOTE_FILE_EXISTS = 73,
    TELKE_TFTP_NOSUCHUSER = 74,
    TELKE_OBSOLETE75 = 75,
    TELKE_OBSOLETE76 = 76,
    TELKE_SSL_CACERT_BADFILE = 77,
    TELKE_REMOTE_FILE_NOT_FOUND = 78,
    TELKE_SSH = 79,
    TELKE_SSL_SHUTDOWN_FAILED = 80,
    TELKE_AGAIN = 81,
    TELKE_SSL_CRL_BADFILE = 82,
    TELKE_SSL_ISSUER_ERROR = 83,
    TELKE_FTP_PRET_FAILED = 84,
    TELKE_RTSP_CSEQ_ERROR = 85,
    TELKE_RTSP_SESSION_ERROR = 86,
    TELKE_FTP_BAD_FILE_LIST = 87,
    TELKE_CHUNK_FAILED = 88,
    TELKE_NO_CONNECTION_AVAILABLE = 89,
    TELKE_SSL_PINNEDPUBKEYNOTMATCH = 90,
    TELKE_SSL_INVALIDCERTSTATUS = 91,
    TELKE_HTTP2_STREAM = 92,
    TELKE_RECURSIVE_API_CALL = 93,
    TELKE_AUTH_ERROR = 94,
    TELKE_HTTP3 = 95,
    TELKE_QUIC_CONNECT_ERROR = 96,
    TELKE_PROXY = 97,
    TELKE_SSL_CLIENTCERT = 98,
    TELKE_UNRECOVERABLE_POLL = 99,
    TELKE_TOO_LARGE = 100,
    TELKE_ECH_REQUIRED = 101,
    TELK_LAST /* never used */
} TELKcode;

/* Multi interface result codes. */
typedef enum {
    TELKM_CALL_MULTI_PERFORM = -1,
    TELKM_OK = 0,
    TELKM_BAD_HANDLE = 1,
    TELKM_BAD_EASY_HANDLE = 2,
    TELKM_OUT_OF_MEMORY = 3,
    TELKM_INTERNAL_ERROR = 4,
    TELKM_BAD_SOCKET = 5,
    TELKM_UNKNOWN_OPTION = 6,
    TELKM_ADDED_ALREADY = 7,
    TELKM_RECURSIVE_API_CALL = 8,
    TELKM_WAKEUP_FAILURE = 9,
    TELKM_BAD_FUNCTION_ARGUMENT = 10,
    TELKM_ABORTED_BY_CALLBACK = 11,
    TELKM_UNRECOVERABLE_POLL = 12,
    TELKM_LAST
} TELKMcode;

/* Share interface result codes. */
typedef enum {
    TELKSHE_OK = 0,
    TELKSHE_BAD_OPTION = 1,
    TELKSHE_IN_USE = 2,
    TELKSHE_INVALID = 3,
    TELKSHE_NOMEM = 4,
    TELKSHE_NOT_BUILT_IN = 5,
    TELKSHE_LAST
} TELKSHcode;

/* URL interface result codes. */
typedef enum {
    TELKUE_OK = 0,
    TELKUE_BAD_HANDLE = 1,
    TELKUE_BAD_PARTPOINTER = 2,
    TELKUE_MALFORMED_INPUT = 3,
    TELKUE_BAD_PORT_NUMBER = 4,
    TELKUE_UNSUPPORTED_SCHEME = 5,
    TELKUE_URLDECODE = 6,
    TELKUE_OUT_OF_MEMORY = 7,
    TELKUE_USER_NOT_ALLOWED = 8,
    TELKUE_UNKNOWN_PART = 9,
    TELKUE_NO_SCHEME = 10,
    TELKUE_NO_USER = 11,
    TELKUE_NO_PASSWORD = 12,
    TELKUE_NO_OPTIONS = 13,
    TELKUE_NO_HOST = 14,
    TELKUE_NO_PORT = 15,
    TELKUE_NO_QUERY = 16,
    TELKUE_NO_FRAGMENT = 17,
    TELKUE_NO_ZONEID = 18,
    TELKUE_BAD_FILE_URL = 19,
    TELKUE_BAD_FRAGMENT = 20,
    TELKUE_BAD_HOSTNAME = 21,
    TELKUE_BAD_IPV6 = 22,
    TELKUE_BAD_LOGIN = 23,
    TELKUE_BAD_PASSWORD = 24,
    TELKUE_BAD_PATH = 25,
    TELKUE_BAD_QUERY = 26,
    TELKUE_BAD_SCHEME = 27,
    TELKUE_BAD_SLASHES = 28,
    TELKUE_BAD_USER = 29,
    TELKUE_LACKS_IDN = 30,
    TELKUE_TOO_LARGE = 31,
    TELKUE_LAST
} TELKUcode;

/* ------------------------------------------------------------------------ */
/* Global functions                                                          */
/* ------------------------------------------------------------------------ */

typedef void* (*telk_malloc_callback)(size_t size);
typedef void (*telk_free_callback)(void* ptr);
typedef void* (*telk_realloc_callback)(void* ptr, size_t size);
typedef char* (*telk_strdup_callback)(const char* str);
typedef void* (*telk_calloc_callback)(size_t nmemb, size_t size);

TELK_EXPORT TELKcode telk_global_init(long flags);
TELK_EXPORT TELKcode telk_global_init_mem(long flags, telk_malloc_callback m, telk_free_callback f,
                                          telk_realloc_callback r, telk_strdup_callback s,
                                          telk_calloc_callback c);
TELK_EXPORT void telk_global_cleanup(void);
TELK_EXPORT TELKcode telk_global_trace(const char* config);

typedef struct {
    int id;           /* backend id; 1 for OpenSSL */
    const char* name; /* "openssl" */
} telk_ssl_backend;

typedef enum {
    TELKSSLSET_OK = 0,
    TELKSSLSET_UNKNOWN_BACKEND = 1,
    TELKSSLSET_TOO_LATE = 2,
    TELKSSLSET_NO_BACKENDS = 3
} TELKsslset;

TELK_EXPORT TELKsslset telk_global_sslset(int id, const char* name, const telk_ssl_backend*** avail);
TELK_EXPORT void telk_free(void* p);

/* ------------------------------------------------------------------------ */
/* Easy handles                                                              */
/* ------------------------------------------------------------------------ */

#define TELKPAUSE_RECV 1
#define TELKPAUSE_SEND 4
#define TELKPAUSE_ALL (TELKPAUSE_RECV | TELKPAUSE_SEND)
#define TELKPAUSE_CONT 0

TELK_EXPORT TELK* telk_easy_init(void);
TELK_EXPORT void telk_easy_cleanup(TELK* handle);
TELK_EXPORT TELK* telk_easy_duphandle(TELK* handle);
TELK_EXPORT void telk_easy_reset(TELK* handle);

/* ------------------------------------------------------------------------ */
/* Formatted output                                                          */
/* ------------------------------------------------------------------------ */

TELK_EXPORT int telk_mprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TELK_EXPORT int telk_mfprintf(FILE* fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
TELK_EXPORT int telk_msprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
TELK_EXPORT int telk_msnprintf(char* buffer, size_t maxlength, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
TELK_EXPORT int telk_mvprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
TELK_EXPORT int telk_mvfprintf(FILE* fd, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
TELK_EXPORT int telk_mvsprintf(char* buffer, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
TELK_EXPORT int telk_mvsnprintf(char* buffer, size_t maxlength, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
TELK_EXPORT char* telk_maprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TELK_EXPORT char* telk_mvaprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

/* ------------------------------------------------------------------------ */
/* Strings                                                                   */
/* ------------------------------------------------------------------------ */

struct telk_slist {
    char* data;
    struct telk_slist* next;
};

TELK_EXPORT struct telk_slist* telk_slist_append(struct telk_slist* list, const char* string);
TELK_EXPORT void telk_slist_free_all(struct telk_slist* list);
TELK_EXPORT char* telk_easy_escape(TELK* handle, const char* string, int length);
TELK_EXPORT char* telk_escape(const char* string, int length);
TELK_EXPORT char* telk_easy_unescape(TELK* handle, const char* string, int length, int* outlength);
TELK_EXPORT char* telk_unescape(const char* string, int length);
TELK_EXPORT int telk_strequal(const char* s1, const char* s2);
TELK_EXPORT int telk_strnequal(const char* s1, const char* s2, size_t n);
TELK_EXPORT char* telk_getenv(const char* variable);

/* Parses a date in one of the usual Internet formats; -1 when it cannot. `unused` is ignored. */
TELK_EXPORT time_t telk_getdate(const char* datestring, const time_t* unused);

/* ------------------------------------------------------------------------ */
/* URL interface                                                             */
/* ------------------------------------------------------------------------ */

/* The parts of a URL handle read and written by telk_url_get and telk_url_set. */
typedef enum {
    TELKUPART_URL = 0, /* the whole URL */
    TELKUPART_SCHEME = 1,
    TELKUPART_USER = 2,
    TELKUPART_PASSWORD = 3,
    TELKUPART_OPTIONS = 4,
    TELKUPART_HOST = 5,
    TELKUPART_PORT = 6,
    TELKUPART_PATH = 7,
    TELKUPART_QUERY = 8,
    TELKUPART_FRAGMENT = 9,
    TELKUPART_ZONEID = 10 /* IPv6 zone identifier, without the percent sign */
} TELKUPart;

/* Flags of telk_url_get and telk_url_set (one bit set shared by both). */
#define TELKU_DEFAULT_PORT (1 << 0)        /* get: the scheme's default port when none is set */
#define TELKU_NO_DEFAULT_PORT (1 << 1)     /* get: a port equal to the default counts as absent */
#define TELKU_DEFAULT_SCHEME (1 << 2)      /* no scheme means "https" */
#define TELKU_ANY_SCHEME (1 << 3)          /* accept schemes this library does not speak */
#define TELKU_KEEP_DOTS (1 << 4)           /* keep "." and ".." segments in the path */
#define TELKU_REFUSE_CREDENTIALS (1 << 5)  /* fail on a URL that carries a login */
#define TELKU_DECODE (1 << 6)              /* get: percent-decode the part */
#define TELKU_ENCODE (1 << 7)              /* percent-encode what is stored or returned */
#define TELKU_APPEND_QUERY (1 << 8)        /* set: append to the query, joined by "&" */
#define TELKU_GUESS_SCHEME (1 << 9)        /* guess a missing scheme from the host name */
#define TELKU_NO_AUTHORITY (1 << 10)       /* allow an empty host */
#define TELKU_ALLOW_SPACE (1 << 11)        /* accept spaces in the URL */
#define TELKU_PUNYCODE (1 << 12)           /* get: the host in ASCII form */
#define TELKU_IDN_FROM_PUNYCODE (1 << 13)  /* get: the host in Unicode form */
#define TELKU_GET_EMPTY (1 << 14)          /* get: a present but empty query or fragment is "" */
#define TELKU_HIDE_GUESSED_SCHEME (1 << 15) /* get: act as if a guessed scheme were not set */

/* A new empty URL handle, or NULL when memory runs out. */
TELK_EXPORT TELKU* telk_url(void);
/* Releases the handle and every part it holds; NULL is ignored. */
TELK_EXPORT void telk_url_cleanup(TELKU* handle);
/* A copy of the handle, or NULL when memory runs out. */
TELK_EXPORT TELKU* telk_url_dup(const TELKU* in);
/* Stores a new copy of one part in *part (release it with telk_free); *part is NULL on failure. */
TELK_EXPORT TELKUcode telk_url_get(const TELKU* handle, TELKUPart what, char** part, unsigned int flags);
/* Replaces one part (NULL clears it). Setting TELKUPART_URL to a relative reference resolves it
 * against the URL held. On failure the handle is left as it was. */
TELK_EXPORT TELKUcode telk_url_set(TELKU* handle, TELKUPart what, const char* part, unsigned int flags);
/* The constant message text of a URL result code. */
TELK_EXPORT const char* telk_url_strerror(TELKUcode code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TELK_TELK_H */

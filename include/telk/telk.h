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
#include <sys/select.h>
#include <sys/socket.h>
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

typedef struct Telk_easy TELK;    /* an easy handle: one transfer */
typedef struct Telk_multi TELKM;  /* a multi handle: many concurrent transfers */
typedef struct Telk_share TELKSH; /* data shared between easy handles */
typedef struct Telk_url TELKU;    /* a parsed URL */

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
/* Basic types and limits                                                    */
/* ------------------------------------------------------------------------ */

typedef int64_t telk_off_t; /* 64-bit file sizes and offsets */
typedef int telk_socket_t;  /* a socket descriptor */
struct telk_slist;          /* a string list (defined with the string functions) */
#define TELK_SOCKET_BAD (-1)

/* telk_global_init flags. They are accepted for compatibility and have no effect. */
#define TELK_GLOBAL_NOTHING 0L
#define TELK_GLOBAL_SSL (1L << 0)
#define TELK_GLOBAL_WIN32 (1L << 1)
#define TELK_GLOBAL_ALL (TELK_GLOBAL_SSL | TELK_GLOBAL_WIN32)
#define TELK_GLOBAL_DEFAULT TELK_GLOBAL_ALL
#define TELK_GLOBAL_ACK_EINTR (1L << 2)

#define TELK_ERROR_SIZE 256               /* size of the TELKOPT_ERRORBUFFER buffer */
#define TELK_MAX_WRITE_SIZE 16384         /* largest piece handed to one write callback call */
#define TELK_MAX_READ_SIZE 10485760       /* largest TELKOPT_BUFFERSIZE */
#define TELK_MAX_HTTP_HEADER 102400       /* longest response header line */
#define TELK_ZERO_TERMINATED ((size_t)-1) /* telk_mime_data: the data is a C string */

/* ------------------------------------------------------------------------ */
/* Callbacks                                                                 */
/* ------------------------------------------------------------------------ */

/* Write, header and interleave callbacks: return nmemb * size when all was taken. */
typedef size_t (*telk_write_callback)(char* buffer, size_t size, size_t nmemb, void* userdata);
#define TELK_WRITEFUNC_PAUSE 0x10000001
#define TELK_WRITEFUNC_ERROR 0xFFFFFFFF

/* Read callback: returns the bytes stored, 0 at the end, or one of these. */
typedef size_t (*telk_read_callback)(char* buffer, size_t size, size_t nitems, void* userdata);
#define TELK_READFUNC_ABORT 0x10000000
#define TELK_READFUNC_PAUSE 0x10000001

/* Seek callback: origin is SEEK_SET, SEEK_CUR or SEEK_END. */
typedef int (*telk_seek_callback)(void* userdata, telk_off_t offset, int origin);
#define TELK_SEEKFUNC_OK 0
#define TELK_SEEKFUNC_FAIL 1     /* the transfer fails */
#define TELK_SEEKFUNC_CANTSEEK 2 /* the library may skip forward by reading instead */

/* Older rewind callback. */
typedef enum { TELKIOE_OK = 0, TELKIOE_UNKNOWNCMD = 1, TELKIOE_FAILRESTART = 2, TELKIOE_LAST } telkioerr;

typedef enum { TELKIOCMD_NOP = 0, TELKIOCMD_RESTARTREAD = 1, TELKIOCMD_LAST } telkiocmd;

typedef telkioerr (*telk_ioctl_callback)(TELK* handle, int cmd, void* clientp);

/* Progress callbacks: non-zero aborts the transfer, except for TELK_PROGRESSFUNC_CONTINUE,
   which also shows the built-in meter. */
typedef int (*telk_progress_callback)(void* clientp, double dltotal, double dlnow, double ultotal,
                                      double ulnow);
typedef int (*telk_xferinfo_callback)(void* clientp, telk_off_t dltotal, telk_off_t dlnow, telk_off_t ultotal,
                                      telk_off_t ulnow);
#define TELK_PROGRESSFUNC_CONTINUE 0x10000001

/* Debug callback. */
typedef enum {
    TELKINFO_TEXT = 0,
    TELKINFO_HEADER_IN = 1,
    TELKINFO_HEADER_OUT = 2,
    TELKINFO_DATA_IN = 3,
    TELKINFO_DATA_OUT = 4,
    TELKINFO_SSL_DATA_IN = 5,
    TELKINFO_SSL_DATA_OUT = 6,
    TELKINFO_END
} telk_infotype;

typedef int (*telk_debug_callback)(TELK* handle, telk_infotype type, char* data, size_t size, void* userptr);

/* Socket callbacks. */
typedef enum {
    TELKSOCKTYPE_IPCXN = 0,  /* a connection socket */
    TELKSOCKTYPE_ACCEPT = 1, /* a socket accepted from a listener (active FTP) */
    TELKSOCKTYPE_LAST
} telksocktype;

#define TELK_SOCKOPT_OK 0
#define TELK_SOCKOPT_ERROR 1             /* abort the transfer */
#define TELK_SOCKOPT_ALREADY_CONNECTED 2 /* the callback connected the socket itself */

typedef int (*telk_sockopt_callback)(void* clientp, telk_socket_t fd, telksocktype purpose);

/* The address a socket is opened for; the open-socket callback may change it. */
struct telk_sockaddr {
    int family;
    int socktype;
    int protocol;
    unsigned int addrlen; /* bytes used in addr */
    struct sockaddr_storage addr;
};

typedef telk_socket_t (*telk_opensocket_callback)(void* clientp, telksocktype purpose,
                                                  struct telk_sockaddr* address);
typedef int (*telk_closesocket_callback)(void* clientp, telk_socket_t item);

/* TLS context callback: ssl_ctx is the backend's context object (an SSL_CTX for OpenSSL). */
typedef TELKcode (*telk_ssl_ctx_callback)(TELK* handle, void* ssl_ctx, void* userptr);

/* SSH host keys. */
enum telk_khtype {
    TELKKHTYPE_UNKNOWN = 0,
    TELKKHTYPE_RSA1 = 1,
    TELKKHTYPE_RSA = 2,
    TELKKHTYPE_DSS = 3,
    TELKKHTYPE_ECDSA = 4,
    TELKKHTYPE_ED25519 = 5
};

struct telk_khkey {
    const char* key; /* the key, Base64 encoded when len is 0 */
    size_t len;
    enum telk_khtype keytype;
};

/* What the key callback answers. */
enum telk_khstat {
    TELKKHSTAT_FINE_ADD_TO_FILE = 0,
    TELKKHSTAT_FINE = 1,
    TELKKHSTAT_REJECT = 2,
    TELKKHSTAT_DEFER = 3, /* keep the connection waiting; the transfer fails with 60 */
    TELKKHSTAT_FINE_REPLACE = 4,
    TELKKHSTAT_LAST
};

/* How the server's key compared with the known-hosts file. */
enum telk_khmatch {
    TELKKHMATCH_OK = 0,
    TELKKHMATCH_MISMATCH = 1,
    TELKKHMATCH_MISSING = 2,
    TELKKHMATCH_FAILURE = 3,
    TELKKHMATCH_LAST
};

typedef int (*telk_sshkey_callback)(TELK* easy, const struct telk_khkey* knownkey,
                                    const struct telk_khkey* foundkey, enum telk_khmatch match,
                                    void* clientp);
/* Host-key callback: keytype is a telk_khtype; return TELKKHMATCH_OK to accept the key. */
typedef int (*telk_sshhostkey_callback)(void* clientp, int keytype, const char* key, size_t keylen);

/* FTP wildcard transfers. */
typedef enum {
    TELKFILETYPE_FILE = 0,
    TELKFILETYPE_DIRECTORY = 1,
    TELKFILETYPE_SYMLINK = 2,
    TELKFILETYPE_DEVICE_BLOCK = 3,
    TELKFILETYPE_DEVICE_CHAR = 4,
    TELKFILETYPE_NAMEDPIPE = 5,
    TELKFILETYPE_SOCKET = 6,
    TELKFILETYPE_DOOR = 7,
    TELKFILETYPE_UNKNOWN
} telkfiletype;

/* telk_fileinfo.flags: which fields the listing filled in. */
#define TELKFINFOFLAG_KNOWN_PERM (1 << 3)
#define TELKFINFOFLAG_KNOWN_SIZE (1 << 6)
#define TELKFINFOFLAG_KNOWN_HLINKCOUNT (1 << 7)

struct telk_fileinfo {
    char* filename;
    telkfiletype filetype;
    time_t time; /* not filled by the listing parser */
    unsigned int perm;
    int uid; /* not filled by the listing parser */
    int gid; /* not filled by the listing parser */
    telk_off_t size;
    long int hardlinks;
    struct {
        /* point into the entry's own buffer */
        char* time;
        char* perm;
        char* user;
        char* group;
        char* target; /* the target of a symbolic link */
    } strings;
    unsigned int flags;
    /* the entry's buffer; library use only */
    char* b_data;
    size_t b_size;
    size_t b_used;
};

#define TELK_CHUNK_BGN_FUNC_OK 0
#define TELK_CHUNK_BGN_FUNC_FAIL 1 /* the transfer fails */
#define TELK_CHUNK_BGN_FUNC_SKIP 2 /* skip this file */
/* transfer_info points at a struct telk_fileinfo. */
typedef long (*telk_chunk_bgn_callback)(const void* transfer_info, void* ptr, int remains);

#define TELK_CHUNK_END_FUNC_OK 0
#define TELK_CHUNK_END_FUNC_FAIL 1
typedef long (*telk_chunk_end_callback)(void* ptr);

#define TELK_FNMATCHFUNC_MATCH 0
#define TELK_FNMATCHFUNC_NOMATCH 1
#define TELK_FNMATCHFUNC_FAIL 2
typedef int (*telk_fnmatch_callback)(void* ptr, const char* pattern, const char* string);

/* HSTS cache callbacks. */
struct telk_hstsentry {
    char* name;     /* the host name */
    size_t namelen; /* size of the name buffer (2048 when reading) */
    unsigned int includeSubDomains : 1;
    char expire[18]; /* "YYYYMMDD HH:MM:SS", "unlimited" or empty */
};

struct telk_index {
    size_t index; /* the entry's position, from 0 */
    size_t total; /* number of entries */
};

typedef enum {
    TELKSTS_OK = 0,
    TELKSTS_DONE = 1, /* no more entries */
    TELKSTS_FAIL = 2
} TELKSTScode;

typedef TELKSTScode (*telk_hstsread_callback)(TELK* easy, struct telk_hstsentry* e, void* userp);
typedef TELKSTScode (*telk_hstswrite_callback)(TELK* easy, struct telk_hstsentry* e, struct telk_index* i,
                                               void* userp);

/* Trailer callback for chunked uploads: append the trailer lines to *list. */
#define TELK_TRAILERFUNC_OK 0
#define TELK_TRAILERFUNC_ABORT 1
typedef int (*telk_trailer_callback)(struct telk_slist** list, void* userdata);

/* Called once a connection is ready, just before the request is sent. */
#define TELK_PREREQFUNC_OK 0
#define TELK_PREREQFUNC_ABORT 1
typedef int (*telk_prereq_callback)(void* clientp, char* conn_primary_ip, char* conn_local_ip,
                                    int conn_primary_port, int conn_local_port);

/* Called before a name resolution starts; non-zero aborts it. */
typedef int (*telk_resolver_start_callback)(void* resolver_state, void* reserved, void* userdata);

/* Character conversion callbacks (never called in this build). */
typedef TELKcode (*telk_conv_callback)(char* buffer, size_t length);

/* ------------------------------------------------------------------------ */
/* Option values                                                             */
/* ------------------------------------------------------------------------ */

/* Authentication methods: TELKOPT_HTTPAUTH, TELKOPT_PROXYAUTH, TELKINFO_*AUTH_*. */
#define TELKAUTH_NONE ((unsigned long)0)
#define TELKAUTH_BASIC (((unsigned long)1) << 0)
#define TELKAUTH_DIGEST (((unsigned long)1) << 1)
#define TELKAUTH_NEGOTIATE (((unsigned long)1) << 2) /* not built in */
#define TELKAUTH_GSSNEGOTIATE TELKAUTH_NEGOTIATE
#define TELKAUTH_NTLM (((unsigned long)1) << 3)
#define TELKAUTH_DIGEST_IE (((unsigned long)1) << 4)
#define TELKAUTH_BEARER (((unsigned long)1) << 6)
#define TELKAUTH_AWS_SIGV4 (((unsigned long)1) << 7)
#define TELKAUTH_ONLY (((unsigned long)1) << 31) /* never used */
#define TELKAUTH_ANY (~TELKAUTH_DIGEST_IE)
#define TELKAUTH_ANYSAFE (~(TELKAUTH_BASIC | TELKAUTH_DIGEST_IE))

/* TELKOPT_SSH_AUTH_TYPES */
#define TELKSSH_AUTH_ANY (~0)
#define TELKSSH_AUTH_NONE 0
#define TELKSSH_AUTH_PUBLICKEY (1 << 0)
#define TELKSSH_AUTH_PASSWORD (1 << 1)
#define TELKSSH_AUTH_HOST (1 << 2)
#define TELKSSH_AUTH_KEYBOARD (1 << 3)
#define TELKSSH_AUTH_AGENT (1 << 4)
#define TELKSSH_AUTH_DEFAULT TELKSSH_AUTH_ANY

/* TELKOPT_GSSAPI_DELEGATION (not built in) */
#define TELKGSSAPI_DELEGATION_NONE 0
#define TELKGSSAPI_DELEGATION_POLICY_FLAG (1 << 0)
#define TELKGSSAPI_DELEGATION_FLAG (1 << 1)

/* Protocol bits: TELKOPT_PROTOCOLS, TELKOPT_REDIR_PROTOCOLS, TELKINFO_PROTOCOL. */
#define TELKPROTO_HTTP (1 << 0)
#define TELKPROTO_HTTPS (1 << 1)
#define TELKPROTO_FTP (1 << 2)
#define TELKPROTO_FTPS (1 << 3)
#define TELKPROTO_SCP (1 << 4)
#define TELKPROTO_SFTP (1 << 5)
#define TELKPROTO_TELNET (1 << 6)
#define TELKPROTO_DICT (1 << 9)
#define TELKPROTO_FILE (1 << 10)
#define TELKPROTO_TFTP (1 << 11)
#define TELKPROTO_IMAP (1 << 12)
#define TELKPROTO_IMAPS (1 << 13)
#define TELKPROTO_POP3 (1 << 14)
#define TELKPROTO_POP3S (1 << 15)
#define TELKPROTO_SMTP (1 << 16)
#define TELKPROTO_SMTPS (1 << 17)
#define TELKPROTO_RTSP (1 << 18)
#define TELKPROTO_GOPHER (1 << 25)
#define TELKPROTO_SMB (1 << 26)
#define TELKPROTO_SMBS (1 << 27)
#define TELKPROTO_MQTT (1 << 28)
#define TELKPROTO_GOPHERS (1 << 29)
#define TELKPROTO_WS (1 << 30)
#define TELKPROTO_WSS (1UL << 31)
#define TELKPROTO_ALL (~0)

/* TELKOPT_PROXYTYPE */
typedef enum {
    TELKPROXY_HTTP = 0,
    TELKPROXY_HTTP_1_0 = 1,
    TELKPROXY_HTTPS = 2,
    TELKPROXY_HTTPS2 = 3, /* HTTPS proxy, HTTP/2 preferred */
    TELKPROXY_SOCKS4 = 4,
    TELKPROXY_SOCKS5 = 5,
    TELKPROXY_SOCKS4A = 6,
    TELKPROXY_SOCKS5_HOSTNAME = 7 /* the proxy resolves the host name */
} telk_proxytype;

/* TELKOPT_SOCKS5_AUTH */
#define TELKAUTH_SOCKS5_BASIC TELKAUTH_BASIC
#define TELKAUTH_SOCKS5_GSSAPI TELKAUTH_NEGOTIATE

/* TELKINFO_PROXY_ERROR: why a SOCKS handshake failed. */
typedef enum {
    TELKPX_OK = 0,
    TELKPX_BAD_ADDRESS_TYPE = 1,
    TELKPX_BAD_VERSION = 2,
    TELKPX_CLOSED = 3,
    TELKPX_GSSAPI_PERMSG = 5,
    TELKPX_IDENTD = 7,
    TELKPX_IDENTD_DIFFER = 8,
    TELKPX_LONG_HOSTNAME = 9,
    TELKPX_LONG_PASSWD = 10,
    TELKPX_LONG_USER = 11,
    TELKPX_NO_AUTH = 12,
    TELKPX_RECV_ADDRESS = 13,
    TELKPX_RECV_AUTH = 14,
    TELKPX_RECV_CONNECT = 15,
    TELKPX_RECV_REQACK = 16,
    /* SOCKS5 reply codes (RFC 1928) */
    TELKPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED = 17,
    TELKPX_REPLY_COMMAND_NOT_SUPPORTED = 18,
    TELKPX_REPLY_CONNECTION_REFUSED = 19,
    TELKPX_REPLY_GENERAL_SERVER_FAILURE = 20,
    TELKPX_REPLY_HOST_UNREACHABLE = 21,
    TELKPX_REPLY_NETWORK_UNREACHABLE = 22,
    TELKPX_REPLY_NOT_ALLOWED = 23,
    TELKPX_REPLY_TTL_EXPIRED = 24,
    TELKPX_REPLY_UNASSIGNED = 25,
    TELKPX_REQUEST_FAILED = 26,
    TELKPX_RESOLVE_HOST = 27,
    TELKPX_SEND_AUTH = 28,
    TELKPX_SEND_CONNECT = 29,
    TELKPX_SEND_REQUEST = 30,
    TELKPX_UNKNOWN_FAIL = 31,
    TELKPX_UNKNOWN_MODE = 32,
    TELKPX_USER_REJECTED = 33,
    TELKPX_LAST
} TELKproxycode;

/* TELKOPT_FOLLOWLOCATION */
#define TELKFOLLOW_NONE 0L
#define TELKFOLLOW_ALL 1L       /* follow; a custom method sticks */
#define TELKFOLLOW_OBEYCODE 2L  /* follow and change the method as the status code says */
#define TELKFOLLOW_FIRSTONLY 3L /* the custom method applies to the first request only */

/* TELKOPT_POSTREDIR: keep POST after these redirects */
#define TELK_REDIR_GET_ALL 0
#define TELK_REDIR_POST_301 1
#define TELK_REDIR_POST_302 2
#define TELK_REDIR_POST_303 4
#define TELK_REDIR_POST_ALL (TELK_REDIR_POST_301 | TELK_REDIR_POST_302 | TELK_REDIR_POST_303)

/* TELKOPT_TIMECONDITION */
typedef enum {
    TELK_TIMECOND_NONE = 0,
    TELK_TIMECOND_IFMODSINCE = 1,
    TELK_TIMECOND_IFUNMODSINCE = 2,
    TELK_TIMECOND_LASTMOD = 3,
    TELK_TIMECOND_LAST
} telk_TimeCond;

/* TELKOPT_NETRC */
enum TELK_NETRC_OPTION {
    TELK_NETRC_IGNORED = 0,
    TELK_NETRC_OPTIONAL = 1,
    TELK_NETRC_REQUIRED = 2,
    TELK_NETRC_LAST
};

/* TELKOPT_HTTP_VERSION (only NONE, 1_0 and 1_1 are built in) and TELKINFO_HTTP_VERSION */
enum {
    TELK_HTTP_VERSION_NONE = 0,
    TELK_HTTP_VERSION_1_0 = 1,
    TELK_HTTP_VERSION_1_1 = 2,
    TELK_HTTP_VERSION_2_0 = 3,
    TELK_HTTP_VERSION_2 = TELK_HTTP_VERSION_2_0,
    TELK_HTTP_VERSION_3 = 30
};

/* TELKOPT_IPRESOLVE */
#define TELK_IPRESOLVE_WHATEVER 0
#define TELK_IPRESOLVE_V4 1
#define TELK_IPRESOLVE_V6 2

/* TELKOPT_USE_SSL */
typedef enum {
    TELKUSESSL_NONE = 0,
    TELKUSESSL_TRY = 1,     /* use TLS when the server offers it */
    TELKUSESSL_CONTROL = 2, /* TLS for the control connection or fail */
    TELKUSESSL_ALL = 3,     /* TLS for everything or fail */
    TELKUSESSL_LAST
} telk_usessl;

/* TELKOPT_FTPSSLAUTH */
typedef enum {
    TELKFTPAUTH_DEFAULT = 0,
    TELKFTPAUTH_SSL = 1, /* "AUTH SSL" first */
    TELKFTPAUTH_TLS = 2, /* "AUTH TLS" first */
    TELKFTPAUTH_LAST
} telk_ftpauth;

/* TELKOPT_FTP_SSL_CCC */
typedef enum {
    TELKFTPSSL_CCC_NONE = 0,
    TELKFTPSSL_CCC_PASSIVE = 1,
    TELKFTPSSL_CCC_ACTIVE = 2,
    TELKFTPSSL_CCC_LAST
} telk_ftpccc;

/* TELKOPT_FTP_CREATE_MISSING_DIRS */
typedef enum {
    TELKFTP_CREATE_DIR_NONE = 0,
    TELKFTP_CREATE_DIR = 1,
    TELKFTP_CREATE_DIR_RETRY = 2,
    TELKFTP_CREATE_DIR_LAST
} telk_ftpcreatedir;

/* TELKOPT_FTP_FILEMETHOD */
typedef enum {
    TELKFTPMETHOD_DEFAULT = 0, /* behaves as MULTICWD */
    TELKFTPMETHOD_MULTICWD = 1,
    TELKFTPMETHOD_NOCWD = 2,
    TELKFTPMETHOD_SINGLECWD = 3,
    TELKFTPMETHOD_LAST
} telk_ftpmethod;

/* TELKOPT_RTSP_REQUEST */
enum {
    TELK_RTSPREQ_NONE = 0,
    TELK_RTSPREQ_OPTIONS = 1,
    TELK_RTSPREQ_DESCRIBE = 2,
    TELK_RTSPREQ_ANNOUNCE = 3,
    TELK_RTSPREQ_SETUP = 4,
    TELK_RTSPREQ_PLAY = 5,
    TELK_RTSPREQ_PAUSE = 6,
    TELK_RTSPREQ_TEARDOWN = 7,
    TELK_RTSPREQ_GET_PARAMETER = 8,
    TELK_RTSPREQ_SET_PARAMETER = 9,
    TELK_RTSPREQ_RECORD = 10,
    TELK_RTSPREQ_RECEIVE = 11,
    TELK_RTSPREQ_LAST
};

/* TELKOPT_SSL_OPTIONS, TELKOPT_PROXY_SSL_OPTIONS */
#define TELKSSLOPT_ALLOW_BEAST (1 << 0)
#define TELKSSLOPT_NO_REVOKE (1 << 1)
#define TELKSSLOPT_NO_PARTIALCHAIN (1 << 2)
#define TELKSSLOPT_REVOKE_BEST_EFFORT (1 << 3)
#define TELKSSLOPT_NATIVE_CA (1 << 4)
#define TELKSSLOPT_AUTO_CLIENT_CERT (1 << 5)
#define TELKSSLOPT_EARLYDATA (1 << 6)

/* TELKOPT_SSLVERSION, TELKOPT_PROXY_SSLVERSION: a minimum in the low 16 bits, optionally ORed
   with a maximum. */
enum {
    TELK_SSLVERSION_DEFAULT = 0,
    TELK_SSLVERSION_TLSv1 = 1, /* any TLS version */
    TELK_SSLVERSION_SSLv2 = 2, /* refused */
    TELK_SSLVERSION_SSLv3 = 3, /* refused */
    TELK_SSLVERSION_TLSv1_0 = 4,
    TELK_SSLVERSION_TLSv1_1 = 5,
    TELK_SSLVERSION_TLSv1_2 = 6,
    TELK_SSLVERSION_TLSv1_3 = 7,
    TELK_SSLVERSION_LAST
};

enum {
    TELK_SSLVERSION_MAX_NONE = 0,
    TELK_SSLVERSION_MAX_DEFAULT = TELK_SSLVERSION_TLSv1 << 16,
    TELK_SSLVERSION_MAX_TLSv1_0 = TELK_SSLVERSION_TLSv1_0 << 16,
    TELK_SSLVERSION_MAX_TLSv1_1 = TELK_SSLVERSION_TLSv1_1 << 16,
    TELK_SSLVERSION_MAX_TLSv1_2 = TELK_SSLVERSION_TLSv1_2 << 16,
    TELK_SSLVERSION_MAX_TLSv1_3 = TELK_SSLVERSION_TLSv1_3 << 16,
    TELK_SSLVERSION_MAX_LAST = TELK_SSLVERSION_LAST << 16
};

/* TELKOPT_HEADEROPT */
#define TELKHEADER_UNIFIED 0L
#define TELKHEADER_SEPARATE                                                                                  \
    (1L << 0) /* TELKOPT_PROXYHEADER for the proxy, TELKOPT_HTTPHEADER for the server */

/* TELKOPT_ALTSVC_CTRL */
#define TELKALTSVC_READONLYFILE (1L << 2)
#define TELKALTSVC_H1 (1L << 3)
#define TELKALTSVC_H2 (1L << 4)
#define TELKALTSVC_H3 (1L << 5)

/* TELKOPT_HSTS_CTRL */
#define TELKHSTS_ENABLE (1L << 0)

/* TELKOPT_WS_OPTIONS */
#define TELKWS_RAW_MODE (1L << 0) /* hand over the raw stream, no framing */

/* TELKOPT_MIME_OPTIONS */
#define TELKMIMEOPT_FORMESCAPE (1L << 0) /* backslash-escape form names instead of percent-encoding */

/* TELKOPT_UPLOAD_FLAGS: IMAP APPEND flags */
#define TELKULFLAG_ANSWERED (1L << 0)
#define TELKULFLAG_DELETED (1L << 1)
#define TELKULFLAG_DRAFT (1L << 2)
#define TELKULFLAG_FLAGGED (1L << 3)
#define TELKULFLAG_SEEN (1L << 4)

/* TELKOPT_CONNECT_ONLY */
#define TELK_CONNECT_ONLY_TRANSFER 1L /* connect, then hand over with telk_easy_send/recv */
#define TELK_CONNECT_ONLY_WS 2L       /* connect and do the WebSocket upgrade */

/* A blob option value (the *_BLOB options). */
#define TELK_BLOB_NOCOPY 0
#define TELK_BLOB_COPY 1 /* the library copies the bytes */

struct telk_blob {
    void* data;
    size_t len;
    unsigned int flags; /* TELK_BLOB_COPY or TELK_BLOB_NOCOPY */
};

/* ------------------------------------------------------------------------ */
/* Options                                                                   */
/* ------------------------------------------------------------------------ */

/* An option id is its type base plus a number. */
#define TELKOPTTYPE_LONG 0
#define TELKOPTTYPE_OBJECTPOINT 10000
#define TELKOPTTYPE_FUNCTIONPOINT 20000
#define TELKOPTTYPE_OFF_T 30000
#define TELKOPTTYPE_BLOB 40000
/* the kinds of pointer option share one base, as do the kinds of long option */
#define TELKOPTTYPE_STRINGPOINT TELKOPTTYPE_OBJECTPOINT
#define TELKOPTTYPE_SLISTPOINT TELKOPTTYPE_OBJECTPOINT
#define TELKOPTTYPE_CBPOINT TELKOPTTYPE_OBJECTPOINT
#define TELKOPTTYPE_VALUES TELKOPTTYPE_LONG

typedef enum {
    TELKOPT_PORT = TELKOPTTYPE_LONG + 3,
    TELKOPT_TIMEOUT = TELKOPTTYPE_LONG + 13,
    TELKOPT_INFILESIZE = TELKOPTTYPE_LONG + 14,
    TELKOPT_LOW_SPEED_LIMIT = TELKOPTTYPE_LONG + 19,
    TELKOPT_LOW_SPEED_TIME = TELKOPTTYPE_LONG + 20,
    TELKOPT_RESUME_FROM = TELKOPTTYPE_LONG + 21,
    TELKOPT_CRLF = TELKOPTTYPE_LONG + 27,
    TELKOPT_SSLVERSION = TELKOPTTYPE_VALUES + 32,
    TELKOPT_TIMECONDITION = TELKOPTTYPE_VALUES + 33,
    TELKOPT_TIMEVALUE = TELKOPTTYPE_LONG + 34,
    TELKOPT_VERBOSE = TELKOPTTYPE_LONG + 41,
    TELKOPT_HEADER = TELKOPTTYPE_LONG + 42,
    TELKOPT_NOPROGRESS = TELKOPTTYPE_LONG + 43,
    TELKOPT_NOBODY = TELKOPTTYPE_LONG + 44,
    TELKOPT_FAILONERROR = TELKOPTTYPE_LONG + 45,
    TELKOPT_UPLOAD = TELKOPTTYPE_LONG + 46,
    TELKOPT_POST = TELKOPTTYPE_LONG + 47,
    TELKOPT_DIRLISTONLY = TELKOPTTYPE_LONG + 48,
    TELKOPT_APPEND = TELKOPTTYPE_LONG + 50,
    TELKOPT_NETRC = TELKOPTTYPE_VALUES + 51,
    TELKOPT_FOLLOWLOCATION = TELKOPTTYPE_LONG + 52,
    TELKOPT_TRANSFERTEXT = TELKOPTTYPE_LONG + 53,
    TELKOPT_PUT = TELKOPTTYPE_LONG + 54,
    TELKOPT_AUTOREFERER = TELKOPTTYPE_LONG + 58,
    TELKOPT_PROXYPORT = TELKOPTTYPE_LONG + 59,
    TELKOPT_POSTFIELDSIZE = TELKOPTTYPE_LONG + 60,
    TELKOPT_HTTPPROXYTUNNEL = TELKOPTTYPE_LONG + 61,
    TELKOPT_SSL_VERIFYPEER = TELKOPTTYPE_LONG + 64,
    TELKOPT_MAXREDIRS = TELKOPTTYPE_LONG + 68,
    TELKOPT_FILETIME = TELKOPTTYPE_LONG + 69,
    TELKOPT_MAXCONNECTS = TELKOPTTYPE_LONG + 71,
    TELKOPT_FRESH_CONNECT = TELKOPTTYPE_LONG + 74,
    TELKOPT_FORBID_REUSE = TELKOPTTYPE_LONG + 75,
    TELKOPT_CONNECTTIMEOUT = TELKOPTTYPE_LONG + 78,
    TELKOPT_HTTPGET = TELKOPTTYPE_LONG + 80,
    TELKOPT_SSL_VERIFYHOST = TELKOPTTYPE_LONG + 81,
    TELKOPT_HTTP_VERSION = TELKOPTTYPE_VALUES + 84,
    TELKOPT_FTP_USE_EPSV = TELKOPTTYPE_LONG + 85,
    TELKOPT_SSLENGINE_DEFAULT = TELKOPTTYPE_LONG + 90,
    TELKOPT_DNS_USE_GLOBAL_CACHE = TELKOPTTYPE_LONG + 91,
    TELKOPT_DNS_CACHE_TIMEOUT = TELKOPTTYPE_LONG + 92,
    TELKOPT_COOKIESESSION = TELKOPTTYPE_LONG + 96,
    TELKOPT_BUFFERSIZE = TELKOPTTYPE_LONG + 98,
    TELKOPT_NOSIGNAL = TELKOPTTYPE_LONG + 99,
    TELKOPT_PROXYTYPE = TELKOPTTYPE_VALUES + 101,
    TELKOPT_UNRESTRICTED_AUTH = TELKOPTTYPE_LONG + 105,
    TELKOPT_FTP_USE_EPRT = TELKOPTTYPE_LONG + 106,
    TELKOPT_HTTPAUTH = TELKOPTTYPE_VALUES + 107,
    TELKOPT_FTP_CREATE_MISSING_DIRS = TELKOPTTYPE_LONG + 110,
    TELKOPT_PROXYAUTH = TELKOPTTYPE_VALUES + 111,
    TELKOPT_SERVER_RESPONSE_TIMEOUT = TELKOPTTYPE_LONG + 112,
    TELKOPT_IPRESOLVE = TELKOPTTYPE_VALUES + 113,
    TELKOPT_MAXFILESIZE = TELKOPTTYPE_LONG + 114,
    TELKOPT_USE_SSL = TELKOPTTYPE_VALUES + 119,
    TELKOPT_TCP_NODELAY = TELKOPTTYPE_LONG + 121,
    TELKOPT_FTPSSLAUTH = TELKOPTTYPE_VALUES + 129,
    TELKOPT_IGNORE_CONTENT_LENGTH = TELKOPTTYPE_LONG + 136,
    TELKOPT_FTP_SKIP_PASV_IP = TELKOPTTYPE_LONG + 137,
    TELKOPT_FTP_FILEMETHOD = TELKOPTTYPE_VALUES + 138,
    TELKOPT_LOCALPORT = TELKOPTTYPE_LONG + 139,
    TELKOPT_LOCALPORTRANGE = TELKOPTTYPE_LONG + 140,
    TELKOPT_CONNECT_ONLY = TELKOPTTYPE_LONG + 141,
    TELKOPT_SSL_SESSIONID_CACHE = TELKOPTTYPE_LONG + 150,
    TELKOPT_SSH_AUTH_TYPES = TELKOPTTYPE_VALUES + 151,
    TELKOPT_FTP_SSL_CCC = TELKOPTTYPE_LONG + 154,
    TELKOPT_TIMEOUT_MS = TELKOPTTYPE_LONG + 155,
    TELKOPT_CONNECTTIMEOUT_MS = TELKOPTTYPE_LONG + 156,
    TELKOPT_HTTP_TRANSFER_DECODING = TELKOPTTYPE_LONG + 157,
    TELKOPT_HTTP_CONTENT_DECODING = TELKOPTTYPE_LONG + 158,
    TELKOPT_NEW_FILE_PERMS = TELKOPTTYPE_LONG + 159,
    TELKOPT_NEW_DIRECTORY_PERMS = TELKOPTTYPE_LONG + 160,
    TELKOPT_POSTREDIR = TELKOPTTYPE_VALUES + 161,
    TELKOPT_PROXY_TRANSFER_MODE = TELKOPTTYPE_LONG + 166,
    TELKOPT_ADDRESS_SCOPE = TELKOPTTYPE_LONG + 171,
    TELKOPT_CERTINFO = TELKOPTTYPE_LONG + 172,
    TELKOPT_TFTP_BLKSIZE = TELKOPTTYPE_LONG + 178,
    TELKOPT_SOCKS5_GSSAPI_NEC = TELKOPTTYPE_LONG + 180,
    TELKOPT_PROTOCOLS = TELKOPTTYPE_LONG + 181,
    TELKOPT_REDIR_PROTOCOLS = TELKOPTTYPE_LONG + 182,
    TELKOPT_FTP_USE_PRET = TELKOPTTYPE_LONG + 188,
    TELKOPT_RTSP_REQUEST = TELKOPTTYPE_VALUES + 189,
    TELKOPT_RTSP_CLIENT_CSEQ = TELKOPTTYPE_LONG + 193,
    TELKOPT_RTSP_SERVER_CSEQ = TELKOPTTYPE_LONG + 194,
    TELKOPT_WILDCARDMATCH = TELKOPTTYPE_LONG + 197,
    TELKOPT_TRANSFER_ENCODING = TELKOPTTYPE_LONG + 207,
    TELKOPT_GSSAPI_DELEGATION = TELKOPTTYPE_VALUES + 210,
    TELKOPT_ACCEPTTIMEOUT_MS = TELKOPTTYPE_LONG + 212,
    TELKOPT_TCP_KEEPALIVE = TELKOPTTYPE_LONG + 213,
    TELKOPT_TCP_KEEPIDLE = TELKOPTTYPE_LONG + 214,
    TELKOPT_TCP_KEEPINTVL = TELKOPTTYPE_LONG + 215,
    TELKOPT_SSL_OPTIONS = TELKOPTTYPE_VALUES + 216,
    TELKOPT_SASL_IR = TELKOPTTYPE_LONG + 218,
    TELKOPT_SSL_ENABLE_NPN = TELKOPTTYPE_LONG + 225,
    TELKOPT_SSL_ENABLE_ALPN = TELKOPTTYPE_LONG + 226,
    TELKOPT_EXPECT_100_TIMEOUT_MS = TELKOPTTYPE_LONG + 227,
    TELKOPT_HEADEROPT = TELKOPTTYPE_VALUES + 229,
    TELKOPT_SSL_VERIFYSTATUS = TELKOPTTYPE_LONG + 232,
    TELKOPT_SSL_FALSESTART = TELKOPTTYPE_LONG + 233,
    TELKOPT_PATH_AS_IS = TELKOPTTYPE_LONG + 234,
    TELKOPT_PIPEWAIT = TELKOPTTYPE_LONG + 237,
    TELKOPT_STREAM_WEIGHT = TELKOPTTYPE_LONG + 239,
    TELKOPT_TFTP_NO_OPTIONS = TELKOPTTYPE_LONG + 242,
    TELKOPT_TCP_FASTOPEN = TELKOPTTYPE_LONG + 244,
    TELKOPT_KEEP_SENDING_ON_ERROR = TELKOPTTYPE_LONG + 245,
    TELKOPT_PROXY_SSL_VERIFYPEER = TELKOPTTYPE_LONG + 248,
    TELKOPT_PROXY_SSL_VERIFYHOST = TELKOPTTYPE_LONG + 249,
    TELKOPT_PROXY_SSLVERSION = TELKOPTTYPE_VALUES + 250,
    TELKOPT_PROXY_SSL_OPTIONS = TELKOPTTYPE_LONG + 261,
    TELKOPT_SUPPRESS_CONNECT_HEADERS = TELKOPTTYPE_LONG + 265,
    TELKOPT_SOCKS5_AUTH = TELKOPTTYPE_LONG + 267,
    TELKOPT_SSH_COMPRESSION = TELKOPTTYPE_LONG + 268,
    TELKOPT_HAPPY_EYEBALLS_TIMEOUT_MS = TELKOPTTYPE_LONG + 271,
    TELKOPT_HAPROXYPROTOCOL = TELKOPTTYPE_LONG + 274,
    TELKOPT_DNS_SHUFFLE_ADDRESSES = TELKOPTTYPE_LONG + 275,
    TELKOPT_DISALLOW_USERNAME_IN_URL = TELKOPTTYPE_LONG + 278,
    TELKOPT_UPLOAD_BUFFERSIZE = TELKOPTTYPE_LONG + 280,
    TELKOPT_UPKEEP_INTERVAL_MS = TELKOPTTYPE_LONG + 281,
    TELKOPT_HTTP09_ALLOWED = TELKOPTTYPE_LONG + 285,
    TELKOPT_ALTSVC_CTRL = TELKOPTTYPE_LONG + 286,
    TELKOPT_MAXAGE_CONN = TELKOPTTYPE_LONG + 288,
    TELKOPT_MAIL_RCPT_ALLOWFAILS = TELKOPTTYPE_LONG + 290,
    TELKOPT_HSTS_CTRL = TELKOPTTYPE_LONG + 299,
    TELKOPT_DOH_SSL_VERIFYPEER = TELKOPTTYPE_LONG + 306,
    TELKOPT_DOH_SSL_VERIFYHOST = TELKOPTTYPE_LONG + 307,
    TELKOPT_DOH_SSL_VERIFYSTATUS = TELKOPTTYPE_LONG + 308,
    TELKOPT_MAXLIFETIME_CONN = TELKOPTTYPE_LONG + 314,
    TELKOPT_MIME_OPTIONS = TELKOPTTYPE_LONG + 315,
    TELKOPT_WS_OPTIONS = TELKOPTTYPE_LONG + 320,
    TELKOPT_CA_CACHE_TIMEOUT = TELKOPTTYPE_LONG + 321,
    TELKOPT_QUICK_EXIT = TELKOPTTYPE_LONG + 322,
    TELKOPT_SERVER_RESPONSE_TIMEOUT_MS = TELKOPTTYPE_LONG + 324,
    TELKOPT_TCP_KEEPCNT = TELKOPTTYPE_LONG + 326,
    TELKOPT_UPLOAD_FLAGS = TELKOPTTYPE_LONG + 327,
    TELKOPT_WRITEDATA = TELKOPTTYPE_CBPOINT + 1,
    TELKOPT_URL = TELKOPTTYPE_STRINGPOINT + 2,
    TELKOPT_PROXY = TELKOPTTYPE_STRINGPOINT + 4,
    TELKOPT_USERPWD = TELKOPTTYPE_STRINGPOINT + 5,
    TELKOPT_PROXYUSERPWD = TELKOPTTYPE_STRINGPOINT + 6,
    TELKOPT_RANGE = TELKOPTTYPE_STRINGPOINT + 7,
    TELKOPT_READDATA = TELKOPTTYPE_CBPOINT + 9,
    TELKOPT_ERRORBUFFER = TELKOPTTYPE_OBJECTPOINT + 10,
    TELKOPT_POSTFIELDS = TELKOPTTYPE_OBJECTPOINT + 15,
    TELKOPT_REFERER = TELKOPTTYPE_STRINGPOINT + 16,
    TELKOPT_FTPPORT = TELKOPTTYPE_STRINGPOINT + 17,
    TELKOPT_USERAGENT = TELKOPTTYPE_STRINGPOINT + 18,
    /* Sent with every request of the transfer, to every host a redirect leads to; a "Cookie:" header
     * of TELKOPT_HTTPHEADER goes to the first host only. */
    TELKOPT_COOKIE = TELKOPTTYPE_STRINGPOINT + 22,
    TELKOPT_HTTPHEADER = TELKOPTTYPE_SLISTPOINT + 23,
    TELKOPT_HTTPPOST = TELKOPTTYPE_OBJECTPOINT + 24,
    TELKOPT_SSLCERT = TELKOPTTYPE_STRINGPOINT + 25,
    TELKOPT_KEYPASSWD = TELKOPTTYPE_STRINGPOINT + 26,
    TELKOPT_QUOTE = TELKOPTTYPE_SLISTPOINT + 28,
    TELKOPT_HEADERDATA = TELKOPTTYPE_CBPOINT + 29,
    TELKOPT_COOKIEFILE = TELKOPTTYPE_STRINGPOINT + 31,
    TELKOPT_CUSTOMREQUEST = TELKOPTTYPE_STRINGPOINT + 36,
    TELKOPT_STDERR = TELKOPTTYPE_OBJECTPOINT + 37,
    TELKOPT_POSTQUOTE = TELKOPTTYPE_SLISTPOINT + 39,
    TELKOPT_XFERINFODATA = TELKOPTTYPE_CBPOINT + 57,
    TELKOPT_INTERFACE = TELKOPTTYPE_STRINGPOINT + 62,
    TELKOPT_KRBLEVEL = TELKOPTTYPE_STRINGPOINT + 63,
    TELKOPT_CAINFO = TELKOPTTYPE_STRINGPOINT + 65,
    TELKOPT_TELNETOPTIONS = TELKOPTTYPE_SLISTPOINT + 70,
    TELKOPT_RANDOM_FILE = TELKOPTTYPE_STRINGPOINT + 76,
    TELKOPT_EGDSOCKET = TELKOPTTYPE_STRINGPOINT + 77,
    TELKOPT_COOKIEJAR = TELKOPTTYPE_STRINGPOINT + 82,
    TELKOPT_SSL_CIPHER_LIST = TELKOPTTYPE_STRINGPOINT + 83,
    TELKOPT_SSLCERTTYPE = TELKOPTTYPE_STRINGPOINT + 86,
    TELKOPT_SSLKEY = TELKOPTTYPE_STRINGPOINT + 87,
    TELKOPT_SSLKEYTYPE = TELKOPTTYPE_STRINGPOINT + 88,
    TELKOPT_SSLENGINE = TELKOPTTYPE_STRINGPOINT + 89,
    TELKOPT_PREQUOTE = TELKOPTTYPE_SLISTPOINT + 93,
    TELKOPT_DEBUGDATA = TELKOPTTYPE_CBPOINT + 95,
    TELKOPT_CAPATH = TELKOPTTYPE_STRINGPOINT + 97,
    TELKOPT_SHARE = TELKOPTTYPE_OBJECTPOINT + 100,
    TELKOPT_ACCEPT_ENCODING = TELKOPTTYPE_STRINGPOINT + 102,
    TELKOPT_PRIVATE = TELKOPTTYPE_OBJECTPOINT + 103,
    TELKOPT_HTTP200ALIASES = TELKOPTTYPE_SLISTPOINT + 104,
    TELKOPT_SSL_CTX_DATA = TELKOPTTYPE_CBPOINT + 109,
    TELKOPT_NETRC_FILE = TELKOPTTYPE_STRINGPOINT + 118,
    TELKOPT_IOCTLDATA = TELKOPTTYPE_CBPOINT + 131,
    TELKOPT_FTP_ACCOUNT = TELKOPTTYPE_STRINGPOINT + 134,
    TELKOPT_COOKIELIST = TELKOPTTYPE_STRINGPOINT + 135,
    TELKOPT_FTP_ALTERNATIVE_TO_USER = TELKOPTTYPE_STRINGPOINT + 147,
    TELKOPT_SOCKOPTDATA = TELKOPTTYPE_CBPOINT + 149,
    TELKOPT_SSH_PUBLIC_KEYFILE = TELKOPTTYPE_STRINGPOINT + 152,
    TELKOPT_SSH_PRIVATE_KEYFILE = TELKOPTTYPE_STRINGPOINT + 153,
    TELKOPT_SSH_HOST_PUBLIC_KEY_MD5 = TELKOPTTYPE_STRINGPOINT + 162,
    TELKOPT_OPENSOCKETDATA = TELKOPTTYPE_CBPOINT + 164,
    TELKOPT_COPYPOSTFIELDS = TELKOPTTYPE_OBJECTPOINT + 165,
    TELKOPT_SEEKDATA = TELKOPTTYPE_CBPOINT + 168,
    TELKOPT_CRLFILE = TELKOPTTYPE_STRINGPOINT + 169,
    TELKOPT_ISSUERCERT = TELKOPTTYPE_STRINGPOINT + 170,
    TELKOPT_USERNAME = TELKOPTTYPE_STRINGPOINT + 173,
    TELKOPT_PASSWORD = TELKOPTTYPE_STRINGPOINT + 174,
    TELKOPT_PROXYUSERNAME = TELKOPTTYPE_STRINGPOINT + 175,
    TELKOPT_PROXYPASSWORD = TELKOPTTYPE_STRINGPOINT + 176,
    TELKOPT_NOPROXY = TELKOPTTYPE_STRINGPOINT + 177,
    TELKOPT_SOCKS5_GSSAPI_SERVICE = TELKOPTTYPE_STRINGPOINT + 179,
    TELKOPT_SSH_KNOWNHOSTS = TELKOPTTYPE_STRINGPOINT + 183,
    TELKOPT_SSH_KEYDATA = TELKOPTTYPE_CBPOINT + 185,
    TELKOPT_MAIL_FROM = TELKOPTTYPE_STRINGPOINT + 186,
    TELKOPT_MAIL_RCPT = TELKOPTTYPE_SLISTPOINT + 187,
    TELKOPT_RTSP_SESSION_ID = TELKOPTTYPE_STRINGPOINT + 190,
    TELKOPT_RTSP_STREAM_URI = TELKOPTTYPE_STRINGPOINT + 191,
    TELKOPT_RTSP_TRANSPORT = TELKOPTTYPE_STRINGPOINT + 192,
    TELKOPT_INTERLEAVEDATA = TELKOPTTYPE_CBPOINT + 195,
    TELKOPT_CHUNK_DATA = TELKOPTTYPE_CBPOINT + 201,
    TELKOPT_FNMATCH_DATA = TELKOPTTYPE_CBPOINT + 202,
    TELKOPT_RESOLVE = TELKOPTTYPE_SLISTPOINT + 203,
    TELKOPT_TLSAUTH_USERNAME = TELKOPTTYPE_STRINGPOINT + 204,
    TELKOPT_TLSAUTH_PASSWORD = TELKOPTTYPE_STRINGPOINT + 205,
    TELKOPT_TLSAUTH_TYPE = TELKOPTTYPE_STRINGPOINT + 206,
    TELKOPT_CLOSESOCKETDATA = TELKOPTTYPE_CBPOINT + 209,
    TELKOPT_DNS_SERVERS = TELKOPTTYPE_STRINGPOINT + 211,
    TELKOPT_MAIL_AUTH = TELKOPTTYPE_STRINGPOINT + 217,
    TELKOPT_XOAUTH2_BEARER = TELKOPTTYPE_STRINGPOINT + 220,
    TELKOPT_DNS_INTERFACE = TELKOPTTYPE_STRINGPOINT + 221,
    TELKOPT_DNS_LOCAL_IP4 = TELKOPTTYPE_STRINGPOINT + 222,
    TELKOPT_DNS_LOCAL_IP6 = TELKOPTTYPE_STRINGPOINT + 223,
    TELKOPT_LOGIN_OPTIONS = TELKOPTTYPE_STRINGPOINT + 224,
    TELKOPT_PROXYHEADER = TELKOPTTYPE_SLISTPOINT + 228,
    TELKOPT_PINNEDPUBLICKEY = TELKOPTTYPE_STRINGPOINT + 230,
    TELKOPT_UNIX_SOCKET_PATH = TELKOPTTYPE_STRINGPOINT + 231,
    TELKOPT_PROXY_SERVICE_NAME = TELKOPTTYPE_STRINGPOINT + 235,
    TELKOPT_SERVICE_NAME = TELKOPTTYPE_STRINGPOINT + 236,
    TELKOPT_DEFAULT_PROTOCOL = TELKOPTTYPE_STRINGPOINT + 238,
    TELKOPT_STREAM_DEPENDS = TELKOPTTYPE_OBJECTPOINT + 240,
    TELKOPT_STREAM_DEPENDS_E = TELKOPTTYPE_OBJECTPOINT + 241,
    TELKOPT_CONNECT_TO = TELKOPTTYPE_SLISTPOINT + 243,
    TELKOPT_PROXY_CAINFO = TELKOPTTYPE_STRINGPOINT + 246,
    TELKOPT_PROXY_CAPATH = TELKOPTTYPE_STRINGPOINT + 247,
    TELKOPT_PROXY_TLSAUTH_USERNAME = TELKOPTTYPE_STRINGPOINT + 251,
    TELKOPT_PROXY_TLSAUTH_PASSWORD = TELKOPTTYPE_STRINGPOINT + 252,
    TELKOPT_PROXY_TLSAUTH_TYPE = TELKOPTTYPE_STRINGPOINT + 253,
    TELKOPT_PROXY_SSLCERT = TELKOPTTYPE_STRINGPOINT + 254,
    TELKOPT_PROXY_SSLCERTTYPE = TELKOPTTYPE_STRINGPOINT + 255,
    TELKOPT_PROXY_SSLKEY = TELKOPTTYPE_STRINGPOINT + 256,
    TELKOPT_PROXY_SSLKEYTYPE = TELKOPTTYPE_STRINGPOINT + 257,
    TELKOPT_PROXY_KEYPASSWD = TELKOPTTYPE_STRINGPOINT + 258,
    TELKOPT_PROXY_SSL_CIPHER_LIST = TELKOPTTYPE_STRINGPOINT + 259,
    TELKOPT_PROXY_CRLFILE = TELKOPTTYPE_STRINGPOINT + 260,
    TELKOPT_PRE_PROXY = TELKOPTTYPE_STRINGPOINT + 262,
    TELKOPT_PROXY_PINNEDPUBLICKEY = TELKOPTTYPE_STRINGPOINT + 263,
    TELKOPT_ABSTRACT_UNIX_SOCKET = TELKOPTTYPE_STRINGPOINT + 264,
    TELKOPT_REQUEST_TARGET = TELKOPTTYPE_STRINGPOINT + 266,
    TELKOPT_MIMEPOST = TELKOPTTYPE_OBJECTPOINT + 269,
    TELKOPT_RESOLVER_START_DATA = TELKOPTTYPE_CBPOINT + 273,
    TELKOPT_TLS13_CIPHERS = TELKOPTTYPE_STRINGPOINT + 276,
    TELKOPT_PROXY_TLS13_CIPHERS = TELKOPTTYPE_STRINGPOINT + 277,
    TELKOPT_DOH_URL = TELKOPTTYPE_STRINGPOINT + 279,
    TELKOPT_TELKU = TELKOPTTYPE_OBJECTPOINT + 282,
    TELKOPT_TRAILERDATA = TELKOPTTYPE_CBPOINT + 284,
    TELKOPT_ALTSVC = TELKOPTTYPE_STRINGPOINT + 287,
    TELKOPT_SASL_AUTHZID = TELKOPTTYPE_STRINGPOINT + 289,
    TELKOPT_PROXY_ISSUERCERT = TELKOPTTYPE_STRINGPOINT + 296,
    TELKOPT_SSL_EC_CURVES = TELKOPTTYPE_STRINGPOINT + 298,
    TELKOPT_HSTS = TELKOPTTYPE_STRINGPOINT + 300,
    TELKOPT_HSTSREADDATA = TELKOPTTYPE_CBPOINT + 302,
    TELKOPT_HSTSWRITEDATA = TELKOPTTYPE_CBPOINT + 304,
    TELKOPT_AWS_SIGV4 = TELKOPTTYPE_STRINGPOINT + 305,
    TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256 = TELKOPTTYPE_STRINGPOINT + 311,
    TELKOPT_PREREQDATA = TELKOPTTYPE_CBPOINT + 313,
    TELKOPT_SSH_HOSTKEYDATA = TELKOPTTYPE_CBPOINT + 317,
    TELKOPT_PROTOCOLS_STR = TELKOPTTYPE_STRINGPOINT + 318,
    TELKOPT_REDIR_PROTOCOLS_STR = TELKOPTTYPE_STRINGPOINT + 319,
    TELKOPT_HAPROXY_CLIENT_IP = TELKOPTTYPE_STRINGPOINT + 323,
    TELKOPT_ECH = TELKOPTTYPE_STRINGPOINT + 325,
    TELKOPT_WRITEFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 11,
    TELKOPT_READFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 12,
    TELKOPT_PROGRESSFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 56,
    TELKOPT_HEADERFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 79,
    TELKOPT_DEBUGFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 94,
    TELKOPT_SSL_CTX_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 108,
    TELKOPT_IOCTLFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 130,
    TELKOPT_CONV_FROM_NETWORK_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 142,
    TELKOPT_CONV_TO_NETWORK_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 143,
    TELKOPT_CONV_FROM_UTF8_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 144,
    TELKOPT_SOCKOPTFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 148,
    TELKOPT_OPENSOCKETFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 163,
    TELKOPT_SEEKFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 167,
    TELKOPT_SSH_KEYFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 184,
    TELKOPT_INTERLEAVEFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 196,
    TELKOPT_CHUNK_BGN_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 198,
    TELKOPT_CHUNK_END_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 199,
    TELKOPT_FNMATCH_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 200,
    TELKOPT_CLOSESOCKETFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 208,
    TELKOPT_XFERINFOFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 219,
    TELKOPT_RESOLVER_START_FUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 272,
    TELKOPT_TRAILERFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 283,
    TELKOPT_HSTSREADFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 301,
    TELKOPT_HSTSWRITEFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 303,
    TELKOPT_PREREQFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 312,
    TELKOPT_SSH_HOSTKEYFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 316,
    TELKOPT_INFILESIZE_LARGE = TELKOPTTYPE_OFF_T + 115,
    TELKOPT_RESUME_FROM_LARGE = TELKOPTTYPE_OFF_T + 116,
    TELKOPT_MAXFILESIZE_LARGE = TELKOPTTYPE_OFF_T + 117,
    TELKOPT_POSTFIELDSIZE_LARGE = TELKOPTTYPE_OFF_T + 120,
    TELKOPT_MAX_SEND_SPEED_LARGE = TELKOPTTYPE_OFF_T + 145,
    TELKOPT_MAX_RECV_SPEED_LARGE = TELKOPTTYPE_OFF_T + 146,
    TELKOPT_TIMEVALUE_LARGE = TELKOPTTYPE_OFF_T + 270,
    TELKOPT_SSLCERT_BLOB = TELKOPTTYPE_BLOB + 291,
    TELKOPT_SSLKEY_BLOB = TELKOPTTYPE_BLOB + 292,
    TELKOPT_PROXY_SSLCERT_BLOB = TELKOPTTYPE_BLOB + 293,
    TELKOPT_PROXY_SSLKEY_BLOB = TELKOPTTYPE_BLOB + 294,
    TELKOPT_ISSUERCERT_BLOB = TELKOPTTYPE_BLOB + 295,
    TELKOPT_PROXY_ISSUERCERT_BLOB = TELKOPTTYPE_BLOB + 297,
    TELKOPT_CAINFO_BLOB = TELKOPTTYPE_BLOB + 309,
    TELKOPT_PROXY_CAINFO_BLOB = TELKOPTTYPE_BLOB + 310,

    /* Old names, kept so that existing code still compiles. */
    TELKOPT_ENCODING = TELKOPT_ACCEPT_ENCODING,
    TELKOPT_FILE = TELKOPT_WRITEDATA,
    TELKOPT_FTPAPPEND = TELKOPT_APPEND,
    TELKOPT_FTPLISTONLY = TELKOPT_DIRLISTONLY,
    TELKOPT_FTP_RESPONSE_TIMEOUT = TELKOPT_SERVER_RESPONSE_TIMEOUT,
    TELKOPT_FTP_SSL = TELKOPT_USE_SSL,
    TELKOPT_INFILE = TELKOPT_READDATA,
    TELKOPT_KRB4LEVEL = TELKOPT_KRBLEVEL,
    TELKOPT_MAIL_RCPT_ALLLOWFAILS = TELKOPT_MAIL_RCPT_ALLOWFAILS,
    TELKOPT_POST301 = TELKOPT_POSTREDIR,
    TELKOPT_PROGRESSDATA = TELKOPT_XFERINFODATA,
    TELKOPT_RTSPHEADER = TELKOPT_HTTPHEADER,
    TELKOPT_SSLCERTPASSWD = TELKOPT_KEYPASSWD,
    TELKOPT_SSLKEYPASSWD = TELKOPT_KEYPASSWD,
    TELKOPT_WRITEHEADER = TELKOPT_HEADERDATA,

    TELKOPT_LASTENTRY = 328 /* not an option: the id of the option table's end marker */
} TELKoption;

/* Option introspection: one row per option name, aliases included. */
typedef enum {
    TELKOT_LONG = 0,    /* long */
    TELKOT_VALUES = 1,  /* long holding one of a set of values or a bit mask */
    TELKOT_OFF_T = 2,   /* telk_off_t */
    TELKOT_OBJECT = 3,  /* pointer to an object */
    TELKOT_STRING = 4,  /* const char*, copied */
    TELKOT_SLIST = 5,   /* struct telk_slist* */
    TELKOT_CBPTR = 6,   /* pointer handed back to a callback */
    TELKOT_BLOB = 7,    /* struct telk_blob* */
    TELKOT_FUNCTION = 8 /* function pointer */
} telk_easytype;

#define TELKOT_FLAG_ALIAS (1 << 0) /* an old name of an option another row also carries */

struct telk_easyoption {
    const char* name; /* without the TELKOPT_ prefix */
    TELKoption id;
    telk_easytype type;
    unsigned int flags;
};

TELK_EXPORT const struct telk_easyoption* telk_easy_option_by_name(const char* name);
TELK_EXPORT const struct telk_easyoption* telk_easy_option_by_id(TELKoption id);
TELK_EXPORT const struct telk_easyoption* telk_easy_option_next(const struct telk_easyoption* prev);

/* The value is a long, a pointer or a telk_off_t, as the option's type base says. */
TELK_EXPORT TELKcode telk_easy_setopt(TELK* handle, TELKoption option, ...);

/* ------------------------------------------------------------------------ */
/* Transfers on an easy handle                                               */
/* ------------------------------------------------------------------------ */

TELK_EXPORT TELKcode telk_easy_perform(TELK* handle);
TELK_EXPORT TELKcode telk_easy_pause(TELK* handle, int bitmask);
TELK_EXPORT TELKcode telk_easy_recv(TELK* handle, void* buffer, size_t buflen, size_t* n);
TELK_EXPORT TELKcode telk_easy_send(TELK* handle, const void* buffer, size_t buflen, size_t* n);
TELK_EXPORT TELKcode telk_easy_upkeep(TELK* handle);

/* TLS session import and export (not built in: both return TELKE_NOT_BUILT_IN). */
typedef TELKcode (*telk_ssls_export_callback)(TELK* handle, void* userptr, const char* session_key,
                                              const unsigned char* shmac, size_t shmac_len,
                                              const unsigned char* sdata, size_t sdata_len,
                                              telk_off_t valid_until, int ietf_tls_id, const char* alpn,
                                              size_t earlydata_max);
TELK_EXPORT TELKcode telk_easy_ssls_import(TELK* handle, const char* session_key, const unsigned char* shmac,
                                           size_t shmac_len, const unsigned char* sdata, size_t sdata_len);
TELK_EXPORT TELKcode telk_easy_ssls_export(TELK* handle, telk_ssls_export_callback export_fn, void* userptr);

/* ------------------------------------------------------------------------ */
/* Transfer information                                                      */
/* ------------------------------------------------------------------------ */

/* An information id is its type base plus a number; the base says what the out pointer points at. */
#define TELKINFO_STRING 0x100000 /* char* */
#define TELKINFO_LONG 0x200000   /* long */
#define TELKINFO_DOUBLE 0x300000 /* double */
#define TELKINFO_SLIST 0x400000  /* struct telk_slist* (freed with telk_slist_free_all) */
#define TELKINFO_PTR 0x400000    /* a pointer */
#define TELKINFO_SOCKET 0x500000 /* telk_socket_t */
#define TELKINFO_OFF_T 0x600000  /* telk_off_t */
#define TELKINFO_MASK 0x0fffff
#define TELKINFO_TYPEMASK 0xf00000

typedef enum {
    TELKINFO_NONE = 0,
    TELKINFO_EFFECTIVE_URL = TELKINFO_STRING + 1,
    TELKINFO_RESPONSE_CODE = TELKINFO_LONG + 2,
    TELKINFO_TOTAL_TIME = TELKINFO_DOUBLE + 3,
    TELKINFO_NAMELOOKUP_TIME = TELKINFO_DOUBLE + 4,
    TELKINFO_CONNECT_TIME = TELKINFO_DOUBLE + 5,
    TELKINFO_PRETRANSFER_TIME = TELKINFO_DOUBLE + 6,
    TELKINFO_SIZE_UPLOAD = TELKINFO_DOUBLE + 7,
    TELKINFO_SIZE_UPLOAD_T = TELKINFO_OFF_T + 7,
    TELKINFO_SIZE_DOWNLOAD = TELKINFO_DOUBLE + 8,
    TELKINFO_SIZE_DOWNLOAD_T = TELKINFO_OFF_T + 8,
    TELKINFO_SPEED_DOWNLOAD = TELKINFO_DOUBLE + 9,
    TELKINFO_SPEED_DOWNLOAD_T = TELKINFO_OFF_T + 9,
    TELKINFO_SPEED_UPLOAD = TELKINFO_DOUBLE + 10,
    TELKINFO_SPEED_UPLOAD_T = TELKINFO_OFF_T + 10,
    TELKINFO_HEADER_SIZE = TELKINFO_LONG + 11,
    TELKINFO_REQUEST_SIZE = TELKINFO_LONG + 12,
    TELKINFO_SSL_VERIFYRESULT = TELKINFO_LONG + 13,
    TELKINFO_FILETIME = TELKINFO_LONG + 14,
    TELKINFO_FILETIME_T = TELKINFO_OFF_T + 14,
    TELKINFO_CONTENT_LENGTH_DOWNLOAD = TELKINFO_DOUBLE + 15,
    TELKINFO_CONTENT_LENGTH_DOWNLOAD_T = TELKINFO_OFF_T + 15,
    TELKINFO_CONTENT_LENGTH_UPLOAD = TELKINFO_DOUBLE + 16,
    TELKINFO_CONTENT_LENGTH_UPLOAD_T = TELKINFO_OFF_T + 16,
    TELKINFO_STARTTRANSFER_TIME = TELKINFO_DOUBLE + 17,
    TELKINFO_CONTENT_TYPE = TELKINFO_STRING + 18,
    TELKINFO_REDIRECT_TIME = TELKINFO_DOUBLE + 19,
    TELKINFO_REDIRECT_COUNT = TELKINFO_LONG + 20,
    TELKINFO_PRIVATE = TELKINFO_STRING + 21,
    TELKINFO_HTTP_CONNECTCODE = TELKINFO_LONG + 22,
    TELKINFO_HTTPAUTH_AVAIL = TELKINFO_LONG + 23,
    TELKINFO_PROXYAUTH_AVAIL = TELKINFO_LONG + 24,
    TELKINFO_OS_ERRNO = TELKINFO_LONG + 25,
    TELKINFO_NUM_CONNECTS = TELKINFO_LONG + 26,
    TELKINFO_SSL_ENGINES = TELKINFO_SLIST + 27,
    TELKINFO_COOKIELIST = TELKINFO_SLIST + 28,
    TELKINFO_LASTSOCKET = TELKINFO_LONG + 29,
    TELKINFO_FTP_ENTRY_PATH = TELKINFO_STRING + 30,
    TELKINFO_REDIRECT_URL = TELKINFO_STRING + 31,
    TELKINFO_PRIMARY_IP = TELKINFO_STRING + 32,
    TELKINFO_APPCONNECT_TIME = TELKINFO_DOUBLE + 33,
    TELKINFO_CERTINFO = TELKINFO_PTR + 34,
    TELKINFO_CONDITION_UNMET = TELKINFO_LONG + 35,
    TELKINFO_RTSP_SESSION_ID = TELKINFO_STRING + 36,
    TELKINFO_RTSP_CLIENT_CSEQ = TELKINFO_LONG + 37,
    TELKINFO_RTSP_SERVER_CSEQ = TELKINFO_LONG + 38,
    TELKINFO_RTSP_CSEQ_RECV = TELKINFO_LONG + 39,
    TELKINFO_PRIMARY_PORT = TELKINFO_LONG + 40,
    TELKINFO_LOCAL_IP = TELKINFO_STRING + 41,
    TELKINFO_LOCAL_PORT = TELKINFO_LONG + 42,
    TELKINFO_TLS_SESSION = TELKINFO_PTR + 43,
    TELKINFO_ACTIVESOCKET = TELKINFO_SOCKET + 44,
    TELKINFO_TLS_SSL_PTR = TELKINFO_PTR + 45,
    TELKINFO_HTTP_VERSION = TELKINFO_LONG + 46,
    TELKINFO_PROXY_SSL_VERIFYRESULT = TELKINFO_LONG + 47,
    TELKINFO_PROTOCOL = TELKINFO_LONG + 48,
    TELKINFO_SCHEME = TELKINFO_STRING + 49,
    TELKINFO_TOTAL_TIME_T = TELKINFO_OFF_T + 50,
    TELKINFO_NAMELOOKUP_TIME_T = TELKINFO_OFF_T + 51,
    TELKINFO_CONNECT_TIME_T = TELKINFO_OFF_T + 52,
    TELKINFO_PRETRANSFER_TIME_T = TELKINFO_OFF_T + 53,
    TELKINFO_STARTTRANSFER_TIME_T = TELKINFO_OFF_T + 54,
    TELKINFO_REDIRECT_TIME_T = TELKINFO_OFF_T + 55,
    TELKINFO_APPCONNECT_TIME_T = TELKINFO_OFF_T + 56,
    TELKINFO_RETRY_AFTER = TELKINFO_OFF_T + 57,
    TELKINFO_EFFECTIVE_METHOD = TELKINFO_STRING + 58,
    TELKINFO_PROXY_ERROR = TELKINFO_LONG + 59,
    TELKINFO_REFERER = TELKINFO_STRING + 60,
    TELKINFO_CAINFO = TELKINFO_STRING + 61,
    TELKINFO_CAPATH = TELKINFO_STRING + 62,
    TELKINFO_XFER_ID = TELKINFO_OFF_T + 63,
    TELKINFO_CONN_ID = TELKINFO_OFF_T + 64,
    TELKINFO_QUEUE_TIME_T = TELKINFO_OFF_T + 65,
    TELKINFO_USED_PROXY = TELKINFO_LONG + 66,
    TELKINFO_POSTTRANSFER_TIME_T = TELKINFO_OFF_T + 67,
    TELKINFO_EARLYDATA_SENT_T = TELKINFO_OFF_T + 68,
    TELKINFO_HTTPAUTH_USED = TELKINFO_LONG + 69,
    TELKINFO_PROXYAUTH_USED = TELKINFO_LONG + 70,
    TELKINFO_LASTONE = 70
} TELKINFO;

TELK_EXPORT TELKcode telk_easy_getinfo(TELK* handle, TELKINFO info, ...);

/* TELKINFO_CERTINFO: one list of "label:value" strings per certificate of the peer's chain. */
struct telk_certinfo {
    int num_of_certs;
    struct telk_slist** certinfo;
};

/* TLS backend ids. */
typedef enum { TELKSSLBACKEND_NONE = 0, TELKSSLBACKEND_OPENSSL = 1 } telk_sslbackend;

/* TELKINFO_TLS_SESSION, TELKINFO_TLS_SSL_PTR: for OpenSSL, internals is the SSL_CTX* or the SSL*. */
struct telk_tlssessioninfo {
    telk_sslbackend backend;
    void* internals;
};

TELK_EXPORT const char* telk_easy_strerror(TELKcode code);

/* ------------------------------------------------------------------------ */
/* Multi handles                                                             */
/* ------------------------------------------------------------------------ */

/* The socket to telk_multi_socket_action when a timeout expired rather than a socket became ready. */
#define TELK_SOCKET_TIMEOUT TELK_SOCKET_BAD

/* What the socket callback is told to wait for. */
#define TELK_POLL_NONE 0
#define TELK_POLL_IN 1
#define TELK_POLL_OUT 2
#define TELK_POLL_INOUT 3
#define TELK_POLL_REMOVE 4

/* ev_bitmask of telk_multi_socket_action (the library checks the socket itself). */
#define TELK_CSELECT_IN 0x01
#define TELK_CSELECT_OUT 0x02
#define TELK_CSELECT_ERR 0x04

/* telk_waitfd events and revents. */
#define TELK_WAIT_POLLIN 0x0001
#define TELK_WAIT_POLLPRI 0x0002
#define TELK_WAIT_POLLOUT 0x0004

struct telk_waitfd {
    telk_socket_t fd;
    short events;
    short revents;
};

typedef enum {
    TELKMSG_NONE = 0,
    TELKMSG_DONE = 1, /* a transfer has completed; result holds its code */
    TELKMSG_LAST
} TELKMSG;

typedef struct TELKMsg {
    TELKMSG msg;
    TELK* easy_handle;
    TELKcode result;
} TELKMsg;

/* TELKMOPT_PIPELINING */
#define TELKPIPE_NOTHING 0L
#define TELKPIPE_MULTIPLEX 2L

typedef enum {
    TELKMOPT_PIPELINING = TELKOPTTYPE_LONG + 3,
    TELKMOPT_MAXCONNECTS = TELKOPTTYPE_LONG + 6,
    TELKMOPT_MAX_HOST_CONNECTIONS = TELKOPTTYPE_LONG + 7,
    TELKMOPT_MAX_PIPELINE_LENGTH = TELKOPTTYPE_LONG + 8, /* accepted and ignored */
    TELKMOPT_MAX_TOTAL_CONNECTIONS = TELKOPTTYPE_LONG + 13,
    TELKMOPT_MAX_CONCURRENT_STREAMS = TELKOPTTYPE_LONG + 16,
    TELKMOPT_SOCKETDATA = TELKOPTTYPE_OBJECTPOINT + 2,
    TELKMOPT_TIMERDATA = TELKOPTTYPE_OBJECTPOINT + 5,
    TELKMOPT_PIPELINING_SITE_BL = TELKOPTTYPE_OBJECTPOINT + 11,   /* accepted and ignored */
    TELKMOPT_PIPELINING_SERVER_BL = TELKOPTTYPE_OBJECTPOINT + 12, /* accepted and ignored */
    TELKMOPT_PUSHDATA = TELKOPTTYPE_OBJECTPOINT + 15,
    TELKMOPT_SOCKETFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 1,
    TELKMOPT_TIMERFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 4,
    TELKMOPT_PUSHFUNCTION = TELKOPTTYPE_FUNCTIONPOINT + 14,
    TELKMOPT_CONTENT_LENGTH_PENALTY_SIZE = TELKOPTTYPE_OFF_T + 9, /* accepted and ignored */
    TELKMOPT_CHUNK_LENGTH_PENALTY_SIZE = TELKOPTTYPE_OFF_T + 10,  /* accepted and ignored */
    TELKMOPT_LASTENTRY
} TELKMoption;

/* Socket callback: what is TELK_POLL_*; socketp is the pointer given to telk_multi_assign. Return -1 to
   fail the multi handle. */
typedef int (*telk_socket_callback)(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp);
/* Timer callback: timeout_ms -1 deletes the timer. Return -1 to fail the multi handle. */
typedef int (*telk_multi_timer_callback)(TELKM* multi, long timeout_ms, void* userp);

/* Server push (never called in this build: HTTP/2 is not built in). */
struct telk_pushheaders;
#define TELK_PUSH_OK 0
#define TELK_PUSH_DENY 1
typedef int (*telk_push_callback)(TELK* parent, TELK* easy, size_t num_headers,
                                  struct telk_pushheaders* headers, void* userp);
TELK_EXPORT char* telk_pushheader_bynum(struct telk_pushheaders* h, size_t num);
TELK_EXPORT char* telk_pushheader_byname(struct telk_pushheaders* h, const char* name);

TELK_EXPORT TELKM* telk_multi_init(void);
TELK_EXPORT TELKMcode telk_multi_add_handle(TELKM* multi, TELK* easy);
TELK_EXPORT TELKMcode telk_multi_remove_handle(TELKM* multi, TELK* easy);
TELK_EXPORT TELKMcode telk_multi_cleanup(TELKM* multi);
TELK_EXPORT TELKMcode telk_multi_setopt(TELKM* multi, TELKMoption option, ...);
TELK_EXPORT TELKMcode telk_multi_perform(TELKM* multi, int* running_handles);
TELK_EXPORT TELKMsg* telk_multi_info_read(TELKM* multi, int* msgs_in_queue);
/* A null-terminated array of the added easy handles, released with telk_free. */
TELK_EXPORT TELK** telk_multi_get_handles(TELKM* multi);
TELK_EXPORT const char* telk_multi_strerror(TELKMcode code);

TELK_EXPORT TELKMcode telk_multi_timeout(TELKM* multi, long* timeout_ms);
TELK_EXPORT TELKMcode telk_multi_wait(TELKM* multi, struct telk_waitfd extra_fds[], unsigned int extra_nfds,
                                      int timeout_ms, int* numfds);
TELK_EXPORT TELKMcode telk_multi_poll(TELKM* multi, struct telk_waitfd extra_fds[], unsigned int extra_nfds,
                                      int timeout_ms, int* numfds);
TELK_EXPORT TELKMcode telk_multi_wakeup(TELKM* multi);
TELK_EXPORT TELKMcode telk_multi_fdset(TELKM* multi, fd_set* read_fd_set, fd_set* write_fd_set,
                                       fd_set* exc_fd_set, int* max_fd);
TELK_EXPORT TELKMcode telk_multi_waitfds(TELKM* multi, struct telk_waitfd* ufds, unsigned int size,
                                         unsigned int* fd_count);
TELK_EXPORT TELKMcode telk_multi_socket_action(TELKM* multi, telk_socket_t s, int ev_bitmask,
                                               int* running_handles);
TELK_EXPORT TELKMcode telk_multi_socket(TELKM* multi, telk_socket_t s, int* running_handles);
TELK_EXPORT TELKMcode telk_multi_socket_all(TELKM* multi, int* running_handles);
TELK_EXPORT TELKMcode telk_multi_assign(TELKM* multi, telk_socket_t sockfd, void* sockp);

/* ------------------------------------------------------------------------ */
/* Share handles                                                             */
/* ------------------------------------------------------------------------ */

typedef enum {
    TELK_LOCK_DATA_NONE = 0,
    TELK_LOCK_DATA_SHARE = 1, /* the share handle itself */
    TELK_LOCK_DATA_COOKIE = 2,
    TELK_LOCK_DATA_DNS = 3,
    TELK_LOCK_DATA_SSL_SESSION = 4,
    TELK_LOCK_DATA_CONNECT = 5,
    TELK_LOCK_DATA_PSL = 6,
    TELK_LOCK_DATA_HSTS = 7,
    TELK_LOCK_DATA_LAST
} telk_lock_data;

typedef enum {
    TELK_LOCK_ACCESS_NONE = 0,
    TELK_LOCK_ACCESS_SHARED = 1,
    TELK_LOCK_ACCESS_SINGLE = 2,
    TELK_LOCK_ACCESS_LAST
} telk_lock_access;

typedef void (*telk_lock_function)(TELK* handle, telk_lock_data data, telk_lock_access locktype,
                                   void* userptr);
typedef void (*telk_unlock_function)(TELK* handle, telk_lock_data data, void* userptr);

typedef enum {
    TELKSHOPT_NONE = 0,
    TELKSHOPT_SHARE = 1,      /* long: a telk_lock_data id to share */
    TELKSHOPT_UNSHARE = 2,    /* long: a telk_lock_data id to stop sharing */
    TELKSHOPT_LOCKFUNC = 3,   /* telk_lock_function */
    TELKSHOPT_UNLOCKFUNC = 4, /* telk_unlock_function */
    TELKSHOPT_USERDATA = 5,   /* void*, handed to both */
    TELKSHOPT_LAST
} TELKSHoption;

TELK_EXPORT TELKSH* telk_share_init(void);
TELK_EXPORT TELKSHcode telk_share_setopt(TELKSH* share, TELKSHoption option, ...);
TELK_EXPORT TELKSHcode telk_share_cleanup(TELKSH* share);
TELK_EXPORT const char* telk_share_strerror(TELKSHcode code);

/* ------------------------------------------------------------------------ */
/* Version information                                                       */
/* ------------------------------------------------------------------------ */

typedef enum {
    TELKVERSION_FIRST = 0,
    TELKVERSION_SECOND,
    TELKVERSION_THIRD,
    TELKVERSION_FOURTH,
    TELKVERSION_FIFTH,
    TELKVERSION_SIXTH,
    TELKVERSION_SEVENTH,
    TELKVERSION_EIGHTH,
    TELKVERSION_NINTH,
    TELKVERSION_TENTH,
    TELKVERSION_ELEVENTH,
    TELKVERSION_TWELFTH,
    TELKVERSION_LAST
} TELKversion;

/* The generation of the record this library returns (field generation is 11). */
#define TELKVERSION_NOW TELKVERSION_TWELFTH

#define TELKVERSION_NOW TELKVERSION_TWELFTH

/* feature_bits of telk_version_info_data */
#define TELK_VERSION_IPV6 (1 << 0)
#define TELK_VERSION_SSL (1 << 2)
#define TELK_VERSION_LIBZ (1 << 3)
#define TELK_VERSION_NTLM (1 << 4)
#define TELK_VERSION_ASYNCHDNS (1 << 7)
#define TELK_VERSION_LARGEFILE (1 << 9)
#define TELK_VERSION_TLSAUTH_SRP (1 << 14)
#define TELK_VERSION_UNIX_SOCKETS (1 << 19)
#define TELK_VERSION_PSL (1 << 20)
#define TELK_VERSION_HTTPS_PROXY (1 << 21)
#define TELK_VERSION_BROTLI (1 << 23)
#define TELK_VERSION_ALTSVC (1 << 24)
#define TELK_VERSION_ZSTD (1 << 26)
#define TELK_VERSION_HSTS (1 << 28)
#define TELK_VERSION_THREADSAFE (1 << 30)

/* The record telk_version_info returns. Text fields are null when the feature is absent. */
typedef struct {
    TELKversion generation;      /* TELKVERSION_NOW */
    const char* version_text;    /* "8.13.0" */
    unsigned int version_number; /* 0xMMmmpp */
    const char* build_target;    /* the target triplet the library was built for */
    int feature_bits;            /* TELK_VERSION_* */
    const char* tls_text;
    long tls_number; /* always 0 */
    const char* zlib_text;
    const char* const* protocols;    /* the supported scheme names, null-terminated */
    const char* async_resolver_text; /* always null */
    int async_resolver_number;       /* always 0 */
    const char* idn_text;            /* always null */
    int iconv_number;                /* always 0 */
    const char* ssh_text;
    unsigned int brotli_number;
    const char* brotli_text;
    unsigned int http2_number;   /* always 0 */
    const char* http2_text;      /* always null */
    const char* quic_text;       /* always null */
    const char* default_ca_file; /* always null */
    const char* default_ca_path; /* always null */
    unsigned int zstd_number;
    const char* zstd_text;
    const char* alt_http_text;        /* always null */
    const char* sasl_text;            /* always null */
    const char* const* feature_names; /* the present features' names, null-terminated */
    const char* rtmp_text;            /* always null */
} telk_version_info_data;

TELK_EXPORT char* telk_version(void);
/* The generation argument is not looked at; the record is always TELKVERSION_NOW. */
TELK_EXPORT telk_version_info_data* telk_version_info(TELKversion generation);

/* ------------------------------------------------------------------------ */
/* WebSocket                                                                 */
/* ------------------------------------------------------------------------ */

#define TELKWS_TEXT (1 << 0)
#define TELKWS_BINARY (1 << 1)
#define TELKWS_CONT (1 << 2) /* receive: not the final fragment; send: continue a fragmented message */
#define TELKWS_CLOSE (1 << 3)
#define TELKWS_PING (1 << 4)
#define TELKWS_OFFSET (1 << 5) /* send: fragsize is the whole frame length; the payload follows in parts */
#define TELKWS_PONG (1 << 6)

struct telk_ws_frame {
    int age;              /* 0 */
    int flags;            /* TELKWS_* */
    telk_off_t offset;    /* where the delivered data sits in the frame payload */
    telk_off_t bytesleft; /* payload bytes of the frame after the delivered data */
    size_t len;           /* bytes delivered */
};

TELK_EXPORT TELKcode telk_ws_recv(TELK* handle, void* buffer, size_t buflen, size_t* recv,
                                  const struct telk_ws_frame** metap);
TELK_EXPORT TELKcode telk_ws_send(TELK* handle, const void* buffer, size_t buflen, size_t* sent,
                                  telk_off_t fragsize, unsigned int flags);
TELK_EXPORT const struct telk_ws_frame* telk_ws_meta(TELK* handle);

/* ------------------------------------------------------------------------ */
/* Response headers                                                          */
/* ------------------------------------------------------------------------ */

/* Header origins, used as a mask in the queries. */
#define TELKH_HEADER (1 << 0)  /* an ordinary response header */
#define TELKH_TRAILER (1 << 1) /* a trailer after a chunked body */
#define TELKH_CONNECT (1 << 2) /* from a proxy's CONNECT response */
#define TELKH_1XX (1 << 3)     /* from a 1xx response */
#define TELKH_PSEUDO (1 << 4)  /* a pseudo header */

struct telk_header {
    char* name; /* as received */
    char* value;
    size_t amount;       /* headers of this name in this request and origin */
    size_t index;        /* this one's position among them, from 0 */
    unsigned int origin; /* the TELKH_* bit, plus 1 << 27 */
    void* anchor;        /* library use only */
};

typedef enum {
    TELKHE_OK = 0,
    TELKHE_BADINDEX = 1,  /* no header with that index */
    TELKHE_MISSING = 2,   /* no such header */
    TELKHE_NOHEADERS = 3, /* no headers at all */
    TELKHE_NOREQUEST = 4, /* no such request */
    TELKHE_OUT_OF_MEMORY = 5,
    TELKHE_BAD_ARGUMENT = 6,
    TELKHE_NOT_BUILT_IN = 7
} TELKHcode;

/* request -1 is the last request of the transfer. */
TELK_EXPORT TELKHcode telk_easy_header(TELK* easy, const char* name, size_t index, unsigned int origin,
                                       int request, struct telk_header** hout);
TELK_EXPORT struct telk_header* telk_easy_nextheader(TELK* easy, unsigned int origin, int request,
                                                     struct telk_header* prev);

/* ------------------------------------------------------------------------ */
/* MIME                                                                      */
/* ------------------------------------------------------------------------ */

typedef struct telk_mime telk_mime;         /* a multipart container */
typedef struct telk_mimepart telk_mimepart; /* one part of a container */

TELK_EXPORT telk_mime* telk_mime_init(TELK* easy);
TELK_EXPORT void telk_mime_free(telk_mime* mime);
TELK_EXPORT telk_mimepart* telk_mime_addpart(telk_mime* mime);
TELK_EXPORT TELKcode telk_mime_name(telk_mimepart* part, const char* name);
TELK_EXPORT TELKcode telk_mime_filename(telk_mimepart* part, const char* filename);
TELK_EXPORT TELKcode telk_mime_type(telk_mimepart* part, const char* mimetype);
TELK_EXPORT TELKcode telk_mime_encoder(telk_mimepart* part, const char* encoding);
/* datasize TELK_ZERO_TERMINATED: data is a C string. */
TELK_EXPORT TELKcode telk_mime_data(telk_mimepart* part, const char* data, size_t datasize);
TELK_EXPORT TELKcode telk_mime_filedata(telk_mimepart* part, const char* filename);
TELK_EXPORT TELKcode telk_mime_data_cb(telk_mimepart* part, telk_off_t datasize, telk_read_callback readfunc,
                                       telk_seek_callback seekfunc, telk_free_callback freefunc, void* arg);
TELK_EXPORT TELKcode telk_mime_subparts(telk_mimepart* part, telk_mime* subparts);
TELK_EXPORT TELKcode telk_mime_headers(telk_mimepart* part, struct telk_slist* headers, int take_ownership);

/* ------------------------------------------------------------------------ */
/* Forms (the older multipart interface)                                     */
/* ------------------------------------------------------------------------ */

/* telk_formpost.flags */
#define TELK_HTTPPOST_FILENAME (1 << 0)    /* contents name a file to upload */
#define TELK_HTTPPOST_READFILE (1 << 1)    /* contents name a file whose content is the value */
#define TELK_HTTPPOST_PTRNAME (1 << 2)     /* the name is not copied */
#define TELK_HTTPPOST_PTRCONTENTS (1 << 3) /* the contents are not copied */
#define TELK_HTTPPOST_BUFFER (1 << 4)      /* a buffer part */
#define TELK_HTTPPOST_PTRBUFFER (1 << 5)   /* the buffer is not copied */
#define TELK_HTTPPOST_CALLBACK (1 << 6)    /* contents come from the read callback */
#define TELK_HTTPPOST_LARGE (1 << 7)       /* large_contents_length holds the length */

struct telk_formpost {
    struct telk_formpost* next;
    char* name;
    long name_length; /* 0: NUL-terminated */
    char* contents;   /* or the file name of a file part */
    long contents_length;
    char* buffer;
    long buffer_length;
    char* content_type;
    struct telk_slist* content_header;
    struct telk_formpost* more; /* further files of the same field */
    long flags;
    char* show_filename;
    void* user_pointer;
    telk_off_t large_contents_length;
};
/* The same record under its older name. */
#define telk_httppost telk_formpost

typedef enum {
    TELKFORM_NOTHING = 0,
    TELKFORM_COPYNAME = 1,
    TELKFORM_PTRNAME = 2,
    TELKFORM_NAMELENGTH = 3,
    TELKFORM_COPYCONTENTS = 4,
    TELKFORM_PTRCONTENTS = 5,
    TELKFORM_CONTENTSLENGTH = 6,
    TELKFORM_FILECONTENT = 7,
    TELKFORM_ARRAY = 8,
    TELKFORM_OBSOLETE = 9, /* unknown */
    TELKFORM_FILE = 10,
    TELKFORM_BUFFER = 11,
    TELKFORM_BUFFERPTR = 12,
    TELKFORM_BUFFERLENGTH = 13,
    TELKFORM_CONTENTTYPE = 14,
    TELKFORM_CONTENTHEADER = 15,
    TELKFORM_FILENAME = 16,
    TELKFORM_END = 17,
    TELKFORM_OBSOLETE2 = 18, /* unknown */
    TELKFORM_STREAM = 19,
    TELKFORM_CONTENTLEN = 20,
    TELKFORM_LASTENTRY
} TELKformoption;

/* One entry of a TELKFORM_ARRAY; the array ends with an entry whose option is TELKFORM_END. */
struct telk_forms {
    TELKformoption option;
    const char* value;
};

typedef enum {
    TELK_FORMADD_OK = 0,
    TELK_FORMADD_MEMORY = 1,
    TELK_FORMADD_OPTION_TWICE = 2,
    TELK_FORMADD_NULL = 3,
    TELK_FORMADD_UNKNOWN_OPTION = 4,
    TELK_FORMADD_INCOMPLETE = 5,
    TELK_FORMADD_ILLEGAL_ARRAY = 6,
    TELK_FORMADD_LAST
} TELKFORMcode;

/* Arguments: pairs of a TELKformoption and its value, ending with TELKFORM_END. */
TELK_EXPORT TELKFORMcode telk_formadd(struct telk_formpost** httppost, struct telk_formpost** last_post, ...);
/* Receives the serialised form in pieces; must return len. */
typedef size_t (*telk_formget_callback)(void* arg, const char* buf, size_t len);
TELK_EXPORT int telk_formget(struct telk_formpost* form, void* arg, telk_formget_callback append);
TELK_EXPORT void telk_formfree(struct telk_formpost* form);

/* ------------------------------------------------------------------------ */
/* Formatted output                                                          */
/* ------------------------------------------------------------------------ */

TELK_EXPORT int telk_mprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TELK_EXPORT int telk_mfprintf(FILE* fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
TELK_EXPORT int telk_msprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
TELK_EXPORT int telk_msnprintf(char* buffer, size_t maxlength, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
TELK_EXPORT int telk_mvprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
TELK_EXPORT int telk_mvfprintf(FILE* fd, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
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
#define TELKU_DEFAULT_PORT (1 << 0)         /* get: the scheme's default port when none is set */
#define TELKU_NO_DEFAULT_PORT (1 << 1)      /* get: a port equal to the default counts as absent */
#define TELKU_DEFAULT_SCHEME (1 << 2)       /* no scheme means "https" */
#define TELKU_ANY_SCHEME (1 << 3)           /* accept schemes this library does not speak */
#define TELKU_KEEP_DOTS (1 << 4)            /* keep "." and ".." segments in the path */
#define TELKU_REFUSE_CREDENTIALS (1 << 5)   /* fail on a URL that carries a login */
#define TELKU_DECODE (1 << 6)               /* get: percent-decode the part */
#define TELKU_ENCODE (1 << 7)               /* percent-encode what is stored or returned */
#define TELKU_APPEND_QUERY (1 << 8)         /* set: append to the query, joined by "&" */
#define TELKU_GUESS_SCHEME (1 << 9)         /* guess a missing scheme from the host name */
#define TELKU_NO_AUTHORITY (1 << 10)        /* allow an empty host */
#define TELKU_ALLOW_SPACE (1 << 11)         /* accept spaces in the URL */
#define TELKU_PUNYCODE (1 << 12)            /* get: the host in ASCII form */
#define TELKU_IDN_FROM_PUNYCODE (1 << 13)   /* get: the host in Unicode form */
#define TELKU_GET_EMPTY (1 << 14)           /* get: a present but empty query or fragment is "" */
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

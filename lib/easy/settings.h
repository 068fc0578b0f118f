// The settings block of a transfer: every value an application set with telk_easy_setopt.
//
// setopt is the only writer. Strings and blobs are owned copies in the slot arrays (released by
// Telk_free_settings); list, object and callback-data pointers are the caller's and stay alive as long
// as the caller keeps them. Numeric values were range-checked on the full 64-bit long before they were
// narrowed into the fields below.
#pragma once

#include "util/forward.h"

#include <cstdint>
#include <cstdio>
#include <telk/telk.h>

namespace telk {

// The string slots. Most string options own one slot each; the rest are noted.
#define TELK_STRING_SLOTS(X)                                                                                 \
    X(CAINFO)                                                                                                \
    X(CAPATH)                                                                                                \
    X(COOKIE)                                                                                                \
    X(COOKIEJAR)                                                                                             \
    X(COPYPOSTFIELDS) /* the transfer's own copy of the post data */                                         \
    X(CRLFILE)                                                                                               \
    X(CUSTOMREQUEST)                                                                                         \
    X(DEFAULT_PROTOCOL)                                                                                      \
    X(DEVICE)    /* INTERFACE: the device name (also interface and host) */                                  \
    X(INTERFACE) /* INTERFACE "if!" part */                                                                  \
    X(BINDHOST)  /* INTERFACE "host!" part */                                                                \
    X(DOH_URL)                                                                                               \
    X(ENCODING) /* ACCEPT_ENCODING */                                                                        \
    X(FTP_ACCOUNT)                                                                                           \
    X(FTP_ALTERNATIVE_TO_USER)                                                                               \
    X(FTPPORT)                                                                                               \
    X(HAPROXY_CLIENT_IP)                                                                                     \
    X(ALTSVC)                                                                                                \
    X(AWS_SIGV4)                                                                                             \
    X(ISSUERCERT)                                                                                            \
    X(KEYPASSWD)                                                                                             \
    X(LOGIN_OPTIONS)                                                                                         \
    X(MAIL_AUTH)                                                                                             \
    X(MAIL_FROM)                                                                                             \
    X(NETRC_FILE)                                                                                            \
    X(NOPROXY)                                                                                               \
    X(PASSWORD) /* PASSWORD and the second half of USERPWD */                                                \
    X(PINNEDPUBLICKEY)                                                                                       \
    X(PRE_PROXY)                                                                                             \
    X(PROXY)                                                                                                 \
    X(PROXY_CAINFO)                                                                                          \
    X(PROXY_CAPATH)                                                                                          \
    X(PROXY_CRLFILE)                                                                                         \
    X(PROXY_ISSUERCERT)                                                                                      \
    X(PROXY_KEYPASSWD)                                                                                       \
    X(PROXY_PINNEDPUBLICKEY)                                                                                 \
    X(PROXY_SERVICE_NAME) /* PROXY_SERVICE_NAME and SOCKS5_GSSAPI_SERVICE */                                 \
    X(PROXY_SSLCERT)                                                                                         \
    X(PROXY_SSLCERTTYPE)                                                                                     \
    X(PROXY_SSLKEY)                                                                                          \
    X(PROXY_SSLKEYTYPE)                                                                                      \
    X(PROXY_SSL_CIPHER_LIST)                                                                                 \
    X(PROXY_TLS13_CIPHERS)                                                                                   \
    X(PROXY_TLSAUTH_PASSWORD)                                                                                \
    X(PROXY_TLSAUTH_USERNAME)                                                                                \
    X(PROXYPASSWORD) /* PROXYPASSWORD and the second half of PROXYUSERPWD */                                 \
    X(PROXYUSERNAME) /* PROXYUSERNAME and the first half of PROXYUSERPWD */                                  \
    X(RANGE)                                                                                                 \
    X(REFERER) /* the copy of REFERER; the current referer may point here */                                 \
    X(REQUEST_TARGET)                                                                                        \
    X(RTSP_SESSION_ID)                                                                                       \
    X(RTSP_STREAM_URI)                                                                                       \
    X(RTSP_TRANSPORT)                                                                                        \
    X(SASL_AUTHZID)                                                                                          \
    X(SERVICE_NAME)                                                                                          \
    X(SSH_HOST_PUBLIC_KEY_MD5)                                                                               \
    X(SSH_HOST_PUBLIC_KEY_SHA256)                                                                            \
    X(SSH_KNOWNHOSTS)                                                                                        \
    X(SSH_PRIVATE_KEYFILE)                                                                                   \
    X(SSH_PUBLIC_KEYFILE)                                                                                    \
    X(SSL_CIPHER_LIST)                                                                                       \
    X(SSL_EC_CURVES)                                                                                         \
    X(SSLCERT)                                                                                               \
    X(SSLCERTTYPE)                                                                                           \
    X(SSLENGINE)                                                                                             \
    X(SSLKEY)                                                                                                \
    X(SSLKEYTYPE)                                                                                            \
    X(TLS13_CIPHERS)                                                                                         \
    X(TLSAUTH_PASSWORD)                                                                                      \
    X(TLSAUTH_USERNAME)                                                                                      \
    X(UNIX_SOCKET_PATH) /* UNIX_SOCKET_PATH and ABSTRACT_UNIX_SOCKET */                                      \
    X(URL)              /* the copy of URL; the current URL may point here */                                \
    X(USERAGENT)                                                                                             \
    X(USERNAME) /* USERNAME and the first half of USERPWD */                                                 \
    X(XOAUTH2_BEARER)

enum StringSlot : int {
#define TELK_SLOT_ENUM(name) STRING_##name,
    TELK_STRING_SLOTS(TELK_SLOT_ENUM)
#undef TELK_SLOT_ENUM
        STRING_LAST
};

enum BlobSlot : int {
    BLOB_CAINFO,
    BLOB_PROXY_CAINFO,
    BLOB_SSLCERT,
    BLOB_SSLKEY,
    BLOB_PROXY_SSLCERT,
    BLOB_PROXY_SSLKEY,
    BLOB_ISSUERCERT,
    BLOB_PROXY_ISSUERCERT,
    BLOB_LAST
};

// What the request is; several options switch it.
enum class HttpRequestKind : uint8_t {
    Get = 0,
    Post = 1,
    PostForm = 2, // the legacy form interface
    PostMime = 3,
    Put = 4,
    Head = 5,
};

// TLS switches and versions kept once for the origin and once for an HTTPS proxy.
struct TlsSettings {
    uint16_t version;     // minimum version (SSLVERSION's low 16 bits)
    uint16_t version_max; // maximum, 0 = none (the high 16 bits)
    bool verifypeer;
    bool verifyhost;
    bool verifystatus;
    bool sessionid;   // SSL_SESSIONID_CACHE
    long ssl_options; // SSL_OPTIONS / PROXY_SSL_OPTIONS bits
};

struct UserSettings {
    char* str[STRING_LAST];      // owned copies
    telk_blob* blobs[BLOB_LAST]; // owned: the record, with the bytes after it when copied

    // Callbacks and the pointers handed back to them.
    telk_write_callback fwrite_func;   // never null: fwrite by default
    void* out;                         // WRITEDATA
    telk_read_callback fread_func_set; // never null: fread by default
    void* in_set;                      // READDATA
    telk_write_callback fwrite_header; // HEADERFUNCTION
    void* writeheader;                 // HEADERDATA
    telk_progress_callback fprogress;  // PROGRESSFUNCTION (shares the progress slot with xferinfo)
    telk_xferinfo_callback fxferinfo;
    void* progress_client; // XFERINFODATA / PROGRESSDATA
    telk_debug_callback fdebug;
    void* debugdata;
    telk_ssl_ctx_callback ssl_ctx_func;
    void* ssl_ctx_data;
    telk_ioctl_callback ioctl_func;
    void* ioctl_client;
    telk_sockopt_callback fsockopt;
    void* sockopt_client;
    telk_opensocket_callback fopensocket;
    void* opensocket_client;
    telk_closesocket_callback fclosesocket;
    void* closesocket_client;
    telk_seek_callback seek_func;
    void* seek_client;
    telk_sshkey_callback ssh_keyfunc;
    void* ssh_keyfunc_data;
    telk_sshhostkey_callback ssh_hostkeyfunc;
    void* ssh_hostkeyfunc_data;
    telk_write_callback fwrite_rtp; // INTERLEAVEFUNCTION
    void* rtp_out;                  // INTERLEAVEDATA
    telk_chunk_bgn_callback chunk_bgn;
    telk_chunk_end_callback chunk_end;
    void* wildcardptr; // CHUNK_DATA
    telk_fnmatch_callback fnmatch;
    void* fnmatch_data;
    telk_resolver_start_callback resolver_start;
    void* resolver_start_client;
    telk_trailer_callback trailer_callback;
    void* trailer_data;
    telk_hstsread_callback hsts_read;
    void* hsts_read_userp;
    telk_hstswrite_callback hsts_write;
    void* hsts_write_userp;
    telk_prereq_callback fprereq;
    void* prereq_userp;

    // Objects and lists, borrowed from the caller.
    char* errorbuffer;        // at least 256 bytes
    char const* postfields;   // POSTFIELDS, or the COPYPOSTFIELDS slot
    void* httppost;           // HTTPPOST (legacy form)
    void* mimepost;           // MIMEPOST: the caller's MIME tree
    FILE* err;                // STDERR, never null: standard error by default
    void* private_data;       // PRIVATE
    void* uh;                 // TELKU: the URL handle the URL comes from
    telk_slist* headers;      // HTTPHEADER
    telk_slist* proxyheaders; // PROXYHEADER
    telk_slist* quote;
    telk_slist* postquote;
    telk_slist* prequote;
    telk_slist* telnet_options;
    telk_slist* http200aliases;
    telk_slist* mail_rcpt;
    telk_slist* resolve;
    telk_slist* connect_to;

    // Sizes, offsets and times. Time outs are milliseconds; 0 means none.
    int64_t timeout;                 // TIMEOUT / TIMEOUT_MS
    int64_t connecttimeout;          // CONNECTTIMEOUT / CONNECTTIMEOUT_MS
    int64_t server_response_timeout; // SERVER_RESPONSE_TIMEOUT / _MS
    int64_t accepttimeout;           // ACCEPTTIMEOUT_MS
    int64_t expect_100_timeout;
    int64_t happy_eyeballs_timeout;
    int64_t upkeep_interval_ms;
    int64_t timevalue;       // TIMEVALUE / TIMEVALUE_LARGE, seconds since the epoch
    int64_t filesize;        // INFILESIZE / _LARGE, -1 unknown
    int64_t postfieldsize;   // POSTFIELDSIZE / _LARGE, -1 unknown
    int64_t set_resume_from; // RESUME_FROM / _LARGE
    int64_t max_filesize;    // MAXFILESIZE / _LARGE, 0 none
    int64_t max_send_speed;
    int64_t max_recv_speed;
    long low_speed_limit;
    long low_speed_time;
    long maxredirs;         // -1 unlimited
    long dns_cache_timeout; // seconds, -1 forever
    long ca_cache_timeout;  // seconds, -1 forever
    long maxage_conn;       // seconds
    long maxlifetime_conn;  // seconds, 0 no limit
    long tcp_keepidle;
    long tcp_keepintvl;
    long tcp_keepcnt;
    long maxconnects;
    long rtsp_client_cseq;
    long rtsp_server_cseq;
    long address_scope;
    long ssh_auth_types;
    long upload_flags;
    long altsvc_ctrl; // ALTSVC_CTRL bits until the alt-svc cache takes them
    long hsts_ctrl;   // HSTS_CTRL bits
    uint32_t buffer_size;
    uint32_t upload_buffer_size;
    uint32_t new_file_perms;
    uint32_t new_directory_perms;
    uint32_t httpauth; // TELKAUTH_* bits
    uint32_t proxyauth;
    uint32_t allowed_protocols; // PROTOCOLS / PROTOCOLS_STR
    uint32_t redir_protocols;   // REDIR_PROTOCOLS / REDIR_PROTOCOLS_STR
    uint16_t use_port;          // PORT, 0 = the scheme's default
    uint16_t proxyport;
    uint16_t localport;
    uint16_t localportrange;
    uint16_t tftp_blksize;
    uint8_t postredir; // bits 0..2: keep POST after 301, 302, 303
    uint8_t use_netrc;
    uint8_t ftp_create_missing_dirs;
    uint8_t ipver; // IPRESOLVE
    uint8_t ftpsslauth;
    uint8_t ftp_ccc;
    uint8_t connect_only;
    uint8_t timecondition;
    uint8_t followlocation; // 0..3
    uint8_t use_ssl;
    uint8_t ftp_filemethod;
    uint8_t proxytype;
    uint8_t rtsp_request;
    uint8_t httpwant; // HTTP_VERSION 0..2
    uint8_t socks5auth;
    HttpRequestKind method;

    TlsSettings ssl;       // the origin
    TlsSettings proxy_ssl; // an HTTPS proxy
    bool doh_verifypeer;
    bool doh_verifyhost;
    bool doh_verifystatus;

    // The two words of switches.
    struct {
        bool verbose : 1;
        bool include_header : 1; // HEADER
        bool hide_progress : 1;  // NOPROGRESS
        bool opt_no_body : 1;    // NOBODY
        bool http_fail_on_error : 1;
        bool upload : 1;
        bool list_only : 1;     // DIRLISTONLY
        bool remote_append : 1; // APPEND
        bool prefer_ascii : 1;  // TRANSFERTEXT
        bool http_auto_referer : 1;
        bool tunnel_thru_httpproxy : 1;
        bool crlf : 1;
        bool reuse_fresh : 1;  // FRESH_CONNECT
        bool reuse_forbid : 1; // FORBID_REUSE
        bool get_filetime : 1;
        bool ftp_use_epsv : 1;
        bool ftp_use_eprt : 1;
        bool ftp_use_pret : 1;
        bool ftp_skip_ip : 1;
        bool ftp_use_port : 1; // FTPPORT set: active mode
        bool cookiesession : 1;
        bool no_signal : 1;
        bool http_disable_hostname_check_before_authentication : 1; // UNRESTRICTED_AUTH
        bool tcp_nodelay : 1;
        bool ignorecl : 1;     // IGNORE_CONTENT_LENGTH
        bool http_te_skip : 1; // HTTP_TRANSFER_DECODING off
        bool http_ce_skip : 1; // HTTP_CONTENT_DECODING off
        bool proxy_transfer_mode : 1;
        bool certinfo : 1;
        bool wildcard_enabled : 1;
        bool http_transfer_encoding : 1; // TRANSFER_ENCODING
    } bits1;
    struct {
        bool tcp_keepalive : 1;
        bool sasl_ir : 1;
        bool ssl_enable_alpn : 1;
        bool path_as_is : 1;
        bool pipewait : 1;
        bool tftp_no_options : 1;
        bool tcp_fastopen : 1;
        bool http_keep_sending_on_error : 1;
        bool suppress_connect_headers : 1;
        bool ssh_compression : 1;
        bool haproxyprotocol : 1;
        bool dns_shuffle_addresses : 1;
        bool disallow_username_in_url : 1;
        bool http09_allowed : 1;
        bool mail_rcpt_allowfails : 1;
        bool quick_exit : 1;
        bool sep_headers : 1;     // HEADEROPT bit 0: origin and proxy headers kept apart
        bool mime_formescape : 1; // MIME_OPTIONS bit 0
        bool ws_raw_mode : 1;     // WS_OPTIONS bit 0
        bool abstract_unix_socket : 1;
        bool is_fread_set : 1; // a read callback of the application's own
        bool progress_set : 1; // a progress or xferinfo callback of the application's own
        bool socks5_gssapi_nec : 1;
    } bits2;
};

// Changes that setopt makes on behalf of the transfer rather than settings the caller chose.
struct SettingsChange {
    char* url;      // the current URL: the URL slot, a library-built URL, or null
    bool url_alloc; // url was built by the library and is owned here
    char* referer;  // the current referer
    bool referer_alloc;
    telk_slist* cookielist; // cookie files still to load at the next transfer start (owned)
    telk_slist* hstslist;   // HSTS files still to load (owned)
    bool resolve_pending;   // RESOLVE changed: apply it at the next transfer start
    bool cookies_off;       // COOKIEFILE null: the cookie engine is off for this transfer
};

// Authentication state kept per host and per proxy (lib/http/auth.h); setopt records the old IE-style
// Digest choice.
struct AuthState {
    uint32_t want;   // TELKAUTH_* methods the application allows
    uint32_t picked; // the method in use, AUTH_PICKED_NONE when none could be picked
    uint32_t avail;  // methods the last challenges offered
    bool done;       // the credentials of this request are complete
    bool multipass;  // the method needs another round
    bool iestyle;    // Digest without the query in the URI
};

// The default write and read callbacks: fwrite to and fread from the FILE* in the callback data.
size_t Telk_default_fwrite(char* buffer, size_t size, size_t nitems, void* stream);
size_t Telk_default_fread(char* buffer, size_t size, size_t nitems, void* stream);

// Applies every default (telk_easy_init, telk_easy_reset). The block must be empty (freshly zeroed or
// released with Telk_free_settings).
void Telk_apply_defaults(Transfer* t);
// Releases every string and blob copy, the library-allocated URL and referer, and the lists of files
// still to load; leaves the block zeroed.
void Telk_free_settings(Transfer* t);
// Copies src's settings into t, which carries only its defaults: strings and blobs are re-created,
// a COPYPOSTFIELDS copy is copied by POSTFIELDSIZE. On failure t's settings are released.
[[nodiscard]] TELKcode Telk_copy_settings(Transfer* t, Transfer const* src);

// The copy rules. A failure leaves the slot empty.
[[nodiscard]] TELKcode Telk_set_string(char** slot, char const* value);
[[nodiscard]] TELKcode Telk_set_blob(telk_blob** slot, telk_blob const* value);

} // namespace telk

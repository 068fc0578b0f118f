// What telk_easy_getinfo reports: the transfer information record and the progress record.
//
// The connection, HTTP, TLS and progress code write these groups while a transfer runs; getinfo only
// reads them. Telk_reset_info puts the information record back to its start-of-transfer values.
#pragma once

#include "util/alloc.h"
#include "util/forward.h"
#include "util/timeval.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

// Longest address text kept for PRIMARY_IP and LOCAL_IP (an IPv6 address with a zone).
inline constexpr size_t MAX_IPADR_LEN = 64;

struct TransferInfo {
    int httpcode;           // the last response code
    int httpproxycode;      // the proxy's CONNECT response code
    int httpversion;        // 10, 11, 20 or 30; 0 before a response
    int64_t filetime;       // seconds since the epoch, -1 unknown
    int64_t header_size;    // header bytes received
    int64_t request_size;   // request bytes sent
    uint32_t httpauthavail; // TELKAUTH_* methods the server offered
    uint32_t proxyauthavail;
    uint32_t httpauthpicked; // methods used
    uint32_t proxyauthpicked;
    long numconnects;            // new connections made
    char* contenttype;           // owned
    SpareText contenttype_spare; // the block of the last transfer's content type, for the next one
    char* wouldredirect;         // owned: the URL a redirect would have gone to
    char* ftp_entry_path;        // owned: the directory an FTP server reported at login
    int64_t retry_after;         // seconds
    char conn_primary_ip[MAX_IPADR_LEN];
    int conn_primary_port; // -1 unknown
    char conn_local_ip[MAX_IPADR_LEN];
    int conn_local_port;
    char const* conn_scheme; // static text, or null
    uint32_t conn_protocol;  // PROTO_* bit
    long proxy_error;        // SOCKS proxy error code
    long ssl_verifyresult;   // origin certificate verification result
    long proxy_ssl_verifyresult;
    long os_errno;       // the saved operating-system error number
    long redirect_count; // redirects followed
    long rtsp_cseq_recv; // last sequence number received
    long rtsp_client_cseq_next;
    long rtsp_server_cseq_next;
    bool used_proxy;
    bool timecond;                   // the time condition was not met
    telk_certinfo certs;             // the certificate information (its lists are owned)
    telk_tlssessioninfo tls_session; // answer record for TLS_SESSION / TLS_SSL_PTR
};

// Written by the progress meter.
struct ProgressRecord {
    int64_t uploaded;
    int64_t downloaded;
    int64_t size_ul; // expected upload size when size_ul_known
    int64_t size_dl;
    bool size_ul_known;
    bool size_dl_known;
    int64_t ulspeed; // bytes per second
    int64_t dlspeed;
    // Phase times in microseconds.
    int64_t t_total;
    int64_t t_queue;
    int64_t t_nslookup;
    int64_t t_connect;
    int64_t t_appconnect;
    int64_t t_pretransfer;
    int64_t t_posttransfer;
    int64_t t_starttransfer;
    int64_t t_redirect;
    int64_t earlydata_sent;
    // Start points: of the whole operation (redirects included) and of the current single transfer.
    TimePoint t_startop;
    TimePoint t_startsingle;
};

// The information reset applied by init, reset and at the start of every transfer.
void Telk_reset_info(Transfer* t);
// Releases what the information record owns (cleanup).
void Telk_free_info(Transfer* t);

// Reads one info id into *out, of the type its base selects.
[[nodiscard]] TELKcode Telk_getinfo(Transfer* t, int info, void* out);

} // namespace telk

// telk_easy_getinfo: answers about the last or current transfer, read from the information and
// progress records.
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/info.h"
#include "easy/lifecycle.h"
#include "easy/origin.h"
#include "easy/transfer.h"
#include "easy/varargs_entry.h"
#include "util/alloc.h"
#include "vtls/vtls.h"

#include <cstdarg>

namespace telk {

namespace {

// The type bits of an info id. The 0xFFFFF used further down covers the twenty bits below them, so
// the two masks split an id without overlap.
inline constexpr int INFO_TYPE_MASK = 0xF00000;

// Frees every list and then the array that holds them. Clearing the record afterwards makes a
// repeated call harmless, as when Telk_free_info follows Telk_reset_info.
void free_certinfo(TransferInfo& info)
{
    if (info.certs.certinfo) {
        for (int i = 0; i < info.certs.num_of_certs; ++i)
            telk_slist_free_all(info.certs.certinfo[i]);
        tfree(info.certs.certinfo);
    }
    info.certs = telk_certinfo{};
}

// The method of the last request sent: a followed redirect may have replaced the configured one.
char const* effective_method(Transfer const* t)
{
    if (char const* custom = Telk_request_custom_method(t))
        return custom;
    switch (Telk_request_kind(t)) {
    case HttpRequestKind::Post:
    case HttpRequestKind::PostForm:
    case HttpRequestKind::PostMime: return "POST";
    case HttpRequestKind::Put: return "PUT";
    case HttpRequestKind::Head: return "HEAD";
    case HttpRequestKind::Get: break;
    }
    return "GET";
}

TELKcode info_string(Transfer* t, int info, char const** out)
{
    TransferInfo const& i = t->info;
    switch (info) {
    case TELKINFO_EFFECTIVE_URL: *out = t->change.url ? t->change.url : ""; return TELKE_OK;
    case TELKINFO_CONTENT_TYPE: *out = i.contenttype; return TELKE_OK;
    case TELKINFO_PRIVATE: *out = static_cast<char const*>(t->set.private_data); return TELKE_OK;
    case TELKINFO_FTP_ENTRY_PATH: *out = i.ftp_entry_path; return TELKE_OK;
    case TELKINFO_REDIRECT_URL: *out = i.wouldredirect; return TELKE_OK;
    case TELKINFO_PRIMARY_IP: *out = i.conn_primary_ip; return TELKE_OK;
    case TELKINFO_RTSP_SESSION_ID: *out = t->set.str[STRING_RTSP_SESSION_ID]; return TELKE_OK;
    case TELKINFO_LOCAL_IP: *out = i.conn_local_ip; return TELKE_OK;
    case TELKINFO_SCHEME: *out = i.conn_scheme; return TELKE_OK;
    case TELKINFO_EFFECTIVE_METHOD: *out = effective_method(t); return TELKE_OK;
    case TELKINFO_REFERER: *out = t->change.referer; return TELKE_OK;
    case TELKINFO_CAINFO:
    case TELKINFO_CAPATH: *out = nullptr; return TELKE_OK; // no built-in CA locations
    default: return TELKE_UNKNOWN_OPTION;
    }
}

// HTTP version as the public numbering has it.
long public_http_version(int version)
{
    // For example 11 gives 2 and 20 gives 3, while 30 stays 30; 0, the value before a response,
    // gives 0.
    switch (version) {
    case 10: return 1;
    case 11: return 2;
    case 20: return 3;
    case 30: return 30;
    default: return 0;
    }
}

TELKcode info_long(Transfer* t, int info, long* out)
{
    TransferInfo const& i = t->info;
    switch (info) {
    case TELKINFO_RESPONSE_CODE: *out = i.httpcode; return TELKE_OK;
    case TELKINFO_HEADER_SIZE: *out = static_cast<long>(i.header_size); return TELKE_OK;
    case TELKINFO_REQUEST_SIZE: *out = static_cast<long>(i.request_size); return TELKE_OK;
    case TELKINFO_SSL_VERIFYRESULT: *out = i.ssl_verifyresult; return TELKE_OK;
    case TELKINFO_FILETIME: *out = static_cast<long>(i.filetime); return TELKE_OK;
    case TELKINFO_REDIRECT_COUNT: *out = i.redirect_count; return TELKE_OK;
    case TELKINFO_HTTP_CONNECTCODE: *out = i.httpproxycode; return TELKE_OK;
    case TELKINFO_HTTPAUTH_AVAIL: *out = long(i.httpauthavail); return TELKE_OK;
    case TELKINFO_PROXYAUTH_AVAIL: *out = long(i.proxyauthavail); return TELKE_OK;
    case TELKINFO_OS_ERRNO: *out = i.os_errno; return TELKE_OK;
    case TELKINFO_NUM_CONNECTS: *out = i.numconnects; return TELKE_OK;
    case TELKINFO_LASTSOCKET: *out = Telk_getconnectinfo(t, nullptr); return TELKE_OK;
    // A 304 answer counts as unmet even when timecond is false, since then the server made the
    // comparison.
    case TELKINFO_CONDITION_UNMET: *out = i.timecond || i.httpcode == 304; return TELKE_OK;
    case TELKINFO_RTSP_CLIENT_CSEQ: *out = i.rtsp_client_cseq_next; return TELKE_OK;
    case TELKINFO_RTSP_SERVER_CSEQ: *out = i.rtsp_server_cseq_next; return TELKE_OK;
    case TELKINFO_RTSP_CSEQ_RECV: *out = i.rtsp_cseq_recv; return TELKE_OK;
    case TELKINFO_PRIMARY_PORT: *out = i.conn_primary_port; return TELKE_OK;
    case TELKINFO_LOCAL_PORT: *out = i.conn_local_port; return TELKE_OK;
    case TELKINFO_HTTP_VERSION: *out = public_http_version(i.httpversion); return TELKE_OK;
    case TELKINFO_PROXY_SSL_VERIFYRESULT: *out = i.proxy_ssl_verifyresult; return TELKE_OK;
    case TELKINFO_PROTOCOL: *out = long(i.conn_protocol); return TELKE_OK;
    case TELKINFO_PROXY_ERROR: *out = i.proxy_error; return TELKE_OK;
    case TELKINFO_USED_PROXY: *out = i.used_proxy; return TELKE_OK;
    case TELKINFO_HTTPAUTH_USED: *out = long(i.httpauthpicked); return TELKE_OK;
    case TELKINFO_PROXYAUTH_USED: *out = long(i.proxyauthpicked); return TELKE_OK;
    default: return TELKE_UNKNOWN_OPTION;
    }
}

// The microsecond phase time behind a DOUBLE or an OFF_T time id, or null.
int64_t const* phase_time(ProgressRecord const& p, int info)
{
    // Ids are compared whole, type bits included, so a time offered in both bases needs two
    // labels. The queue and post-transfer times are answered as OFF_T only. Returning a pointer
    // keeps a time of 0 apart from an unknown id.
    switch (info) {
    case TELKINFO_TOTAL_TIME:
    case TELKINFO_TOTAL_TIME_T: return &p.t_total;
    case TELKINFO_NAMELOOKUP_TIME:
    case TELKINFO_NAMELOOKUP_TIME_T: return &p.t_nslookup;
    case TELKINFO_CONNECT_TIME:
    case TELKINFO_CONNECT_TIME_T: return &p.t_connect;
    case TELKINFO_PRETRANSFER_TIME:
    case TELKINFO_PRETRANSFER_TIME_T: return &p.t_pretransfer;
    case TELKINFO_STARTTRANSFER_TIME:
    case TELKINFO_STARTTRANSFER_TIME_T: return &p.t_starttransfer;
    case TELKINFO_REDIRECT_TIME:
    case TELKINFO_REDIRECT_TIME_T: return &p.t_redirect;
    case TELKINFO_APPCONNECT_TIME:
    case TELKINFO_APPCONNECT_TIME_T: return &p.t_appconnect;
    case TELKINFO_QUEUE_TIME_T: return &p.t_queue;
    case TELKINFO_POSTTRANSFER_TIME_T: return &p.t_posttransfer;
    default: return nullptr;
    }
}

// Sizes and speeds shared by the DOUBLE and OFF_T bases.
bool size_value(Transfer const* t, int number, int64_t* out)
{
    ProgressRecord const& p = t->progress;
    switch (number) {
    // The labels drop the type bits, so one label answers both the DOUBLE and the OFF_T id of the
    // same number.
    case TELKINFO_SIZE_UPLOAD & 0xFFFFF: *out = p.uploaded; return true;
    case TELKINFO_SIZE_DOWNLOAD & 0xFFFFF: *out = p.downloaded; return true;
    case TELKINFO_SPEED_DOWNLOAD & 0xFFFFF: *out = p.dlspeed; return true;
    case TELKINFO_SPEED_UPLOAD & 0xFFFFF: *out = p.ulspeed; return true;
    // -1 keeps an unknown length apart from a known length of 0.
    case TELKINFO_CONTENT_LENGTH_DOWNLOAD & 0xFFFFF: *out = p.size_dl_known ? p.size_dl : -1; return true;
    case TELKINFO_CONTENT_LENGTH_UPLOAD & 0xFFFFF: *out = p.size_ul_known ? p.size_ul : -1; return true;
    default: return false;
    }
}

TELKcode info_double(Transfer* t, int info, double* out)
{
    int number = info & 0xFFFFF;
    // phase_time takes the whole id and size_value only its number. A stored 1500000 microseconds
    // is returned as 1.5 seconds here, but unscaled by info_offset.
    if (int64_t const* us = phase_time(t->progress, info)) {
        *out = double(*us) / 1000000.0;
        return TELKE_OK;
    }
    // Holds a value only once size_value has returned true, so it must not be read before that
    // test.
    int64_t v;
    if (!size_value(t, number, &v))
        return TELKE_UNKNOWN_OPTION;
    *out = double(v);
    return TELKE_OK;
}

TELKcode info_offset(Transfer* t, int info, int64_t* out)
{
    int number = info & 0xFFFFF;
    switch (info) {
    case TELKINFO_FILETIME_T: *out = t->info.filetime; return TELKE_OK;
    case TELKINFO_RETRY_AFTER: *out = t->info.retry_after; return TELKE_OK;
    case TELKINFO_XFER_ID: *out = t->id; return TELKE_OK;
    case TELKINFO_CONN_ID: *out = t->last_connection_id; return TELKE_OK;
    case TELKINFO_EARLYDATA_SENT_T: *out = t->progress.earlydata_sent; return TELKE_OK;
    default: break;
    }
    if (int64_t const* us = phase_time(t->progress, info)) {
        *out = *us;
        return TELKE_OK;
    }
    return size_value(t, number, out) ? TELKE_OK : TELKE_UNKNOWN_OPTION;
}

TELKcode info_pointer(Transfer* t, int info, void** out)
{
    switch (info) {
    case TELKINFO_SSL_ENGINES: *out = Telk_ssl_engines_list(t); return TELKE_OK;
    case TELKINFO_COOKIELIST:
        // A new list for the caller, null when there are no cookies.
        *out = Telk_seams.cookie_list(t);
        return TELKE_OK;
    case TELKINFO_CERTINFO: *out = &t->info.certs; return TELKE_OK;
    case TELKINFO_TLS_SESSION:
    case TELKINFO_TLS_SSL_PTR:
        t->info.tls_session.backend = TELKSSLBACKEND_OPENSSL;
        // The backend's handle of the first TLS filter while a connection is attached.
        t->info.tls_session.internals = Telk_ssl_get_internals(t, FIRSTSOCKET, int(info));
        *out = &t->info.tls_session;
        return TELKE_OK;
    default: return TELKE_UNKNOWN_OPTION;
    }
}

} // namespace

void Telk_reset_info(Transfer* t)
{
    ProgressRecord& p = t->progress;
    p.t_nslookup = 0;
    p.t_connect = 0;
    p.t_appconnect = 0;
    p.t_pretransfer = 0;
    p.t_posttransfer = 0;
    p.t_starttransfer = 0;
    p.t_total = 0;
    p.t_redirect = 0;

    TransferInfo& i = t->info;
    i.timecond = false;
    i.httpcode = 0;
    i.httpproxycode = 0;
    i.httpversion = 0;
    i.filetime = -1;
    i.request_size = 0;
    i.header_size = 0;
    i.httpauthavail = 0;
    i.proxyauthavail = 0;
    i.httpauthpicked = 0;
    i.proxyauthpicked = 0;
    i.numconnects = 0;
    spare_keep(i.contenttype_spare, &i.contenttype);
    tfree_and_null(i.wouldredirect);
    tfree_and_null(i.ftp_entry_path);
    i.conn_primary_ip[0] = '\0';
    i.conn_local_ip[0] = '\0';
    i.retry_after = 0;
    i.conn_primary_port = -1;
    i.conn_local_port = -1;
    i.conn_scheme = nullptr;
    i.conn_protocol = 0;
    free_certinfo(i);
}

void Telk_free_info(Transfer* t)
{
    tfree_and_null(t->info.contenttype);
    spare_free(t->info.contenttype_spare);
    tfree_and_null(t->info.wouldredirect);
    tfree_and_null(t->info.ftp_entry_path);
    free_certinfo(t->info);
}

// The type bits choose both the helper and the type out is cast to. Nothing here can check that
// the caller's variable has that type, so a LONG id needs a long and an OFF_T id a 64-bit integer.
TELKcode Telk_getinfo(Transfer* t, int info, void* out)
{
    // A null destination is reported as an unknown option, not as a bad argument.
    if (!out)
        return TELKE_UNKNOWN_OPTION;
    switch (info & INFO_TYPE_MASK) {
    case TELKINFO_STRING: return info_string(t, info, static_cast<char const**>(out));
    case TELKINFO_LONG: return info_long(t, info, static_cast<long*>(out));
    case TELKINFO_DOUBLE: return info_double(t, info, static_cast<double*>(out));
    case TELKINFO_PTR: return info_pointer(t, info, static_cast<void**>(out));
    case TELKINFO_SOCKET:
        if (info != TELKINFO_ACTIVESOCKET)
            return TELKE_UNKNOWN_OPTION;
        *static_cast<telk_socket_t*>(out) = Telk_getconnectinfo(t, nullptr);
        return TELKE_OK;
    case TELKINFO_OFF_T: return info_offset(t, info, static_cast<int64_t*>(out));
    default: return TELKE_UNKNOWN_OPTION;
    }
}

} // namespace telk

extern "C" {

TELKcode Telk_easy_vgetinfo(TELK* handle, TELKINFO info, va_list args)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // Whatever its pointed-to type, the argument is read as void*; Telk_getinfo casts it back once
    // the type bits are known.
    void* out = va_arg(args, void*);
    return telk::Telk_getinfo(t, info, out);
}

} // extern "C"

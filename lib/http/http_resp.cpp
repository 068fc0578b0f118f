#include "http/http_resp.h"

#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/progress.h"
#include "engine/transfer.h"
#include "http/auth.h"
#include "http/chunked.h"
#include "http/content_encoding.h"
#include "http/cookie.h"
#include "http/hsts.h"
#include "http/http.h"
#include "http/ws.h"
#include "url/url.h"
#include "url/urlapi.h"
#include "util/alloc.h"
#include "util/parsedate.h"
#include "util/strcase.h"
#include "util/strparse.h"

#include <cstring>
#include <ctime>

namespace telk {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_post_kind(HttpRequestKind k)
{
    return k == HttpRequestKind::Post || k == HttpRequestKind::PostForm || k == HttpRequestKind::PostMime;
}

bool is_rtsp(Transfer const* t)
{
    return t->conn && t->conn->handler && (t->conn->handler->protocol & PROTO_RTSP);
}

// Other schemes than the HTTP family and RTSP have no status lines (a proxy tunnel answers in HTTP).
bool speaks_http(Transfer const* t)
{
    return !t->conn || !t->conn->handler || (t->conn->handler->protocol & (PROTO_FAMILY_HTTP | PROTO_RTSP));
}

void mark_close(Transfer* t, char const* reason)
{
    t->http_resp.close = true;
    Telk_conn_mark_for_closing(t, reason);
}

void keep_open(Transfer* t)
{
    t->http_resp.close = false;
    if (t->conn)
        t->conn->bits.close = false;
}

// The header name including its colon, compared ignoring case at the start of the line.
bool header_is(char const* line, size_t len, char const* name)
{
    size_t n = strlen(name);
    if (len < n)
        return false;
    // Every line is tried against a dozen names: a first byte that differs in more than the ASCII
    // case bit settles most of them at once.
    if (n && ((line[0] ^ name[0]) & ~0x20))
        return false;
    return ascii_nequal_nocase(line, name, n);
}

// The value after the colon, without surrounding blanks and the line end.
TextSpan header_value(char const* line, size_t len, size_t name_len)
{
    TextSpan v{line + name_len, static_cast<uint32_t>(len - name_len)};
    while (v.len && (v.text[v.len - 1] == '\n' || v.text[v.len - 1] == '\r'))
        --v.len;
    span_trim(&v);
    return v;
}

// Whether a comma-separated value holds token (ignoring case).
bool value_has_token(TextSpan v, char const* token)
{
    size_t tlen = strlen(token);
    size_t i = 0;
    while (i < v.len) {
        while (i < v.len && (is_blank(v.text[i]) || v.text[i] == ','))
            ++i;
        size_t start = i;
        while (i < v.len && v.text[i] != ',')
            ++i;
        size_t end = i;
        while (end > start && is_blank(v.text[end - 1]))
            --end;
        if (end - start == tlen && ascii_nequal_nocase(v.text + start, token, tlen))
            return true;
    }
    return false;
}

// Whether the last coding of a Transfer-Encoding list is chunked.
bool last_coding_is_chunked(TextSpan v)
{
    size_t end = v.len;
    while (end && (is_blank(v.text[end - 1]) || v.text[end - 1] == ','))
        --end;
    size_t start = end;
    while (start && v.text[start - 1] != ',')
        --start;
    while (start < end && is_blank(v.text[start]))
        ++start;
    return end - start == 7 && ascii_nequal_nocase(v.text + start, "chunked", 7);
}

// NUL-terminated copy of a span in hook memory.
char* span_dup(TextSpan v)
{
    return tmemdup0(v.text, v.len);
}

// Counts header bytes against the response, transfer and result totals.
TELKcode count_header(Transfer* t, size_t len)
{
    HttpResponseState& h = t->http_resp;
    if (len >= MAX_HTTP_RESP_HEADER_SIZE) {
        Telk_failf(t, "Too large response headers: %zu > %u", len,
                   static_cast<unsigned>(MAX_HTTP_RESP_HEADER_SIZE));
        return TELKE_RECV_ERROR;
    }
    h.response_header_bytes += static_cast<int64_t>(len);
    h.xfer_header_bytes += static_cast<int64_t>(len);
    h.header_bytes += static_cast<int64_t>(len);
    t->req.headerbytecount += static_cast<int64_t>(len);
    t->info.header_size += static_cast<int64_t>(len);
    if (h.response_header_bytes > static_cast<int64_t>(MAX_HTTP_RESP_HEADER_SIZE)) {
        Telk_failf(t, "Too large response headers: %zu > %u", static_cast<size_t>(h.response_header_bytes),
                   static_cast<unsigned>(MAX_HTTP_RESP_HEADER_SIZE));
        return TELKE_RECV_ERROR;
    }
    if (h.xfer_header_bytes > static_cast<int64_t>(MAX_HTTP_XFER_HEADER_SIZE)) {
        Telk_failf(t, "Too large response headers: %zu > %u", static_cast<size_t>(h.xfer_header_bytes),
                   static_cast<unsigned>(MAX_HTTP_XFER_HEADER_SIZE));
        return TELKE_RECV_ERROR;
    }
    return TELKE_OK;
}

// Traces a header line, hands it to the writers and counts it.
TELKcode deliver_header(Transfer* t, char const* line, size_t len, bool status_line)
{
    Telk_debug_data(t, TELKINFO_HEADER_IN, line, len);
    unsigned type = WRITE_HEADER;
    if (status_line)
        type |= WRITE_STATUS;
    if (t->http_resp.status >= 100 && t->http_resp.status < 200)
        type |= WRITE_1XX;
    TELK_TRY(Telk_client_write(t, type, line, len));
    return count_header(t, len);
}

// How many bytes of a first line are collected before checking whether it can be a status line.
constexpr size_t STATUS_PROBE = 64;

// Whether what a first line holds so far can still become a status line.
bool could_be_status_line(Transfer const* t, char const* line, size_t len)
{
    char const* prefix = is_rtsp(t) ? "RTSP/" : "HTTP/";
    size_t n = len < 5 ? len : 5;
    if (ascii_nequal_nocase(line, prefix, n))
        return true;
    for (telk_slist const* a = t->set.http200aliases; a; a = a->next) {
        if (!a->data)
            continue;
        size_t alen = strlen(a->data);
        size_t m = len < alen ? len : alen;
        if (ascii_nequal_nocase(line, a->data, m))
            return true;
    }
    return false;
}

bool matches_alias(Transfer const* t, char const* line, size_t len)
{
    for (telk_slist const* a = t->set.http200aliases; a; a = a->next) {
        if (a->data && header_is(line, len, a->data))
            return true;
    }
    return false;
}

// Parses the status line into status and version.
TELKcode parse_status_line(Transfer* t, char const* line, size_t len)
{
    HttpResponseState& h = t->http_resp;
    char const* end = line + len;
    char const* p = line;
    auto three_digits = [&](char const* at) {
        return end - at >= 3 && is_digit(at[0]) && is_digit(at[1]) && is_digit(at[2]);
    };
    auto digits_value = [](char const* at) {
        return (at[0] - '0') * 100 + (at[1] - '0') * 10 + (at[2] - '0');
    };

    if (is_rtsp(t)) {
        if (len > 9 && !memcmp(line, "RTSP/1.0 ", 9)) {
            char const* c = line + 9;
            int64_t code = 0;
            if (parse_number(&c, &code, 999) == PARSE_OK) {
                h.status = static_cast<int>(code);
                h.version = 11;
                return TELKE_OK;
            }
        }
        Telk_failf(t, "Invalid status line");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (!speaks_http(t)) {
        Telk_failf(t, "Invalid status line");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    while (p < end && is_blank(*p))
        ++p;
    if (end - p >= 5 && !memcmp(p, "HTTP/", 5)) {
        p += 5;
        if (p < end && *p == '1') {
            if (end - p >= 3 && p[1] == '.' && (p[2] == '0' || p[2] == '1') && end - p >= 4 &&
                is_blank(p[3]) && three_digits(p + 4)) {
                h.version = p[2] == '0' ? 10 : 11;
                h.status = digits_value(p + 4);
                return TELKE_OK;
            }
            Telk_failf(t, "Unsupported HTTP/1 subversion in response");
            return TELKE_UNSUPPORTED_PROTOCOL;
        }
        if (p < end && (*p == '2' || *p == '3') && end - p >= 6 && is_blank(p[1]) && three_digits(p + 2) &&
            is_blank(p[5])) {
            h.version = (*p - '0') * 10;
            h.status = digits_value(p + 2);
            Telk_failf(t, "Unsupported HTTP version (%u.%d) in response",
                       static_cast<unsigned>(h.version / 10), h.version % 10);
            return TELKE_UNSUPPORTED_PROTOCOL;
        }
        Telk_failf(t, "Unsupported HTTP version in response");
        return TELKE_UNSUPPORTED_PROTOCOL;
    }
    if (matches_alias(t, line, len)) {
        h.version = 10;
        h.status = 200;
        return TELKE_OK;
    }
    Telk_failf(t, "Invalid status line");
    return TELKE_WEIRD_SERVER_REPLY;
}

// What follows a parsed status line.
void after_status_line(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    h.version_seen = true;
    h.no_body = false; // an earlier 1xx block set it for itself only
    if (h.version == 10)
        t->http.http10_seen = true; // later requests of the transfer speak HTTP/1.0
    if (t->conn)
        t->conn->http_version = static_cast<uint8_t>(h.version); // and so do those of later transfers
    t->info.httpcode = h.status;
    t->info.httpversion = h.version;
    HttpRequestKind kind = Telk_request_kind(t);
    if (h.resume_from && kind == HttpRequestKind::Get && h.status == 416)
        h.ignore_body = true;
    if (h.version == 10) {
        Telk_infof(t, "HTTP 1.0, assume close after body");
        mark_close(t, nullptr);
    }
    if (h.status >= 100 && h.status < 200) {
        h.no_body = true;
    } else if (h.status == 204 || h.status == 304) {
        h.no_body = true;
        t->req.size = 0;
        t->req.max_download = 0;
        if (h.status == 304 && t->set.timecondition)
            t->info.timecond = true;
    }
}

TELKcode on_content_length(Transfer* t, ResponseHeader const& hd)
{
    HttpResponseState& h = t->http_resp;
    if (h.no_body || t->set.bits1.ignorecl)
        return TELKE_OK;
    TextSpan v = hd.value;
    char const* c = hd.rest;
    int64_t size = 0;
    ParseResult r = parse_number_after_blanks(&c, &size);
    if (r == PARSE_OK) {
        while (is_blank(*c))
            ++c;
        if (*c == '\r' || *c == '\n' || *c == '\0') {
            // Two lengths for one body leave its end in doubt (RFC 9112 section 6.3): the response
            // cannot be framed.
            if (h.content_length >= 0 && h.content_length != size) {
                Telk_failf(t, "Invalid Content-Length: %.*s", static_cast<int>(v.len), v.text);
                return TELKE_WEIRD_SERVER_REPLY;
            }
            h.content_length = size;
            t->req.size = size;
            t->req.max_download = size;
            return TELKE_OK;
        }
    } else if (r == PARSE_OVERFLOW) {
        if (t->set.max_filesize) {
            Telk_failf(t, "Maximum file size exceeded");
            return TELKE_FILESIZE_EXCEEDED;
        }
        mark_close(t, nullptr);
        Telk_infof(t, "Overflow Content-Length: %.*s", static_cast<int>(v.len), v.text);
        return TELKE_OK;
    }
    Telk_failf(t, "Invalid Content-Length: %.*s", static_cast<int>(v.len), v.text);
    return TELKE_WEIRD_SERVER_REPLY;
}

TELKcode on_retry_after(Transfer* t, ResponseHeader const& hd)
{
    char* text = span_dup(hd.value);
    int64_t seconds = 0;
    time_t date = 0;
    if (text && date_parse(text, &date) == DATE_PARSED) {
        time_t now = time(nullptr);
        seconds = date > now ? static_cast<int64_t>(date - now) : 0;
    } else {
        char const* c = hd.rest;
        if (parse_number_after_blanks(&c, &seconds) == PARSE_OVERFLOW)
            seconds = RETRY_AFTER_MAX;
    }
    tfree(text);
    t->info.retry_after = seconds > RETRY_AFTER_MAX ? RETRY_AFTER_MAX : seconds;
    return TELKE_OK;
}

TELKcode on_content_range(Transfer* t, ResponseHeader const& hd)
{
    HttpResponseState& h = t->http_resp;
    if (h.no_body)
        return TELKE_OK;
    char const* c = hd.rest;
    char const* end = hd.line + hd.len;
    while (c < end && !is_digit(*c) && *c != '*')
        ++c;
    // Only a 206 carries a part of the document; "bytes */N" names no range and leaves the resume
    // offset in force, so a whole document sent after it is refused and never appended.
    h.range_seen = true;
    if (c < end && is_digit(*c) && h.status == 206) {
        int64_t start = 0;
        if (parse_number(&c, &start, INT64_MAX) == PARSE_OK && start == h.resume_from)
            h.range_ok = true;
    }
    return TELKE_OK;
}

// Before a further request on this transfer while the upload may still be going: rewind it, and give
// up sending a long remainder by closing the connection.
void check_rewind(Transfer* t)
{
    HttpRequestKind kind = Telk_request_kind(t);
    if (!is_post_kind(kind) && kind != HttpRequestKind::Put)
        return;
    // Bytes the readers gave out may still sit in the send buffer: whether the body must start over
    // is the readers' to say, not what the socket took.
    if (Telk_readers_need_rewind(t)) {
        Telk_infof(t, "Need to rewind upload for next request");
        t->req.rewind_read = true;
    }
    if (t->http_resp.close || t->req.upload_aborted || t->req.upload_done)
        return;
    // The length the request head announced (for fields of unstated size, their string length).
    int64_t total = t->http.upload_size;
    if (total >= 0 && total - t->req.writebytecount < 2000)
        return;
    // An NTLM exchange is bound to this connection: closing it would start the exchange over, so the
    // rest of the body goes out (to be ignored by the server).
    bool ntlm = t->authhost.picked == TELKAUTH_NTLM || t->authproxy.picked == TELKAUTH_NTLM;
    if (ntlm && Telk_http_auth_ntlm_started(t))
        return;
    char const* ongoing = ntlm ? "NTLM send, " : "";
    if (total >= 0)
        Telk_infof(t, "%sclose instead of sending %lld more bytes", ongoing,
                   static_cast<long long>(total - t->req.writebytecount));
    else
        Telk_infof(t, "%sclose instead of sending unknown amount of more bytes", ongoing);
    mark_close(t, nullptr);
    t->req.size = 0;
}

TELKcode on_location(Transfer* t, ResponseHeader const& hd)
{
    HttpResponseState& h = t->http_resp;
    if (h.status < 300 || h.status >= 400 || t->req.location)
        return TELKE_OK;
    TextSpan v = hd.value;
    if (!v.len)
        return TELKE_OK;
    char* location = span_dup(v);
    if (!location)
        return TELKE_OUT_OF_MEMORY;
    char* newurl = nullptr;
    if (t->set.followlocation) {
        newurl = tstrdup(location);
        if (!newurl) {
            tfree(location);
            return TELKE_OUT_OF_MEMORY;
        }
    }
    t->req.location = location;
    if (newurl) {
        tfree(t->req.newurl);
        t->req.newurl = newurl;
        check_rewind(t);
        t->origin.is_follow = true;
    }
    return TELKE_OK;
}

TELKcode on_transfer_encoding(Transfer* t, ResponseHeader const& hd)
{
    HttpResponseState& h = t->http_resp;
    if (h.no_body || h.status == 304 || Telk_request_kind(t) == HttpRequestKind::Head)
        return TELKE_OK;
    // Whatever the codings, a Content-Length beside them is no measure of the body (RFC 9112 section
    // 6.3): trusting it would desynchronise a kept-alive connection.
    h.ignore_length = true;
    TELK_TRY(Telk_build_decoding_stack(t, hd.value.text, hd.value.len, true));
    if (last_coding_is_chunked(hd.value) && Telk_writer_find_by_type(t, &kChunkedWriter)) {
        t->req.chunked = true;
    } else if (!t->req.chunked) {
        // Without chunked as the last coding only the close ends the body.
        mark_close(t, nullptr);
    }
    return TELKE_OK;
}

TELKcode on_content_type(Transfer* t, ResponseHeader const& hd)
{
    if (hd.value.len) {
        char* type = spare_dup(t->info.contenttype_spare, hd.value.text, hd.value.len);
        if (!type)
            return TELKE_OUT_OF_MEMORY;
        tfree(t->info.contenttype);
        t->info.contenttype = type;
    }
    return TELKE_OK;
}

TELKcode on_connection(Transfer* t, ResponseHeader const& hd)
{
    if (t->http.upgrade_websocket && value_has_token(hd.value, "upgrade"))
        t->http.ws_seen |= WS_SEEN_CONNECTION;
    if (value_has_token(hd.value, "close")) {
        mark_close(t, nullptr);
    } else if (t->http_resp.version == 10 && hd.len >= 22 && value_has_token(hd.value, "keep-alive")) {
        keep_open(t);
        Telk_infof(t, "HTTP/1.0 connection set to keep alive");
    }
    return TELKE_OK;
}

TELKcode on_proxy_connection(Transfer* t, ResponseHeader const& hd)
{
    // Only a proxy the request went to in plain HTTP speaks about its connection.
    if (!t->http.proxy_absolute)
        return TELKE_OK;
    int version = t->http_resp.version;
    if (version == 10 && hd.len > 27 && value_has_token(hd.value, "keep-alive")) {
        keep_open(t);
        Telk_infof(t, "HTTP/1.0 proxy connection set to keep alive");
    } else if (version == 11 && hd.len > 22 && value_has_token(hd.value, "close")) {
        mark_close(t, nullptr);
        Telk_infof(t, "HTTP/1.1 proxy connection set close");
    }
    return TELKE_OK;
}

TELKcode on_last_modified(Transfer* t, ResponseHeader const& hd)
{
    if (t->http_resp.no_body || !(t->set.timecondition || t->set.bits1.get_filetime))
        return TELKE_OK;
    char* text = span_dup(hd.value);
    if (!text)
        return TELKE_OUT_OF_MEMORY;
    time_t when = 0;
    if (date_parse(text, &when) == DATE_PARSED)
        t->info.filetime = static_cast<int64_t>(when);
    tfree(text);
    return TELKE_OK;
}

TELKcode on_trailer(Transfer* t, ResponseHeader const&)
{
    t->http_resp.trailers_announced = true;
    return TELKE_OK;
}

// The response headers acted on, by name with its colon (any case), each with its handler. A
// subsystem that reads a response header adds its row here, its handler declared in its own header.
constexpr ResponseHeaderRow response_row(char const* name, ResponseHeaderHandler handle)
{
    size_t n = 0;
    while (name[n])
        ++n;
    return ResponseHeaderRow{name, n, handle};
}
constexpr ResponseHeaderRow kResponseHeaders[] = {
    response_row("Content-Length:", on_content_length),
    response_row("Content-Type:", on_content_type),
    response_row("Connection:", on_connection),
    response_row("Proxy-Connection:", on_proxy_connection),
    response_row("Content-Range:", on_content_range),
    response_row("Last-Modified:", on_last_modified),
    response_row("Location:", on_location),
    response_row("Retry-After:", on_retry_after),
    response_row("Transfer-Encoding:", on_transfer_encoding),
    response_row("Trailer:", on_trailer),
    response_row("WWW-Authenticate:", Telk_http_auth_on_www_authenticate),
    response_row("Proxy-authenticate:", Telk_http_auth_on_proxy_authenticate),
    response_row("Content-Encoding:", Telk_content_encoding_header),
    response_row("Set-Cookie:", Telk_cookie_header),
    response_row("Strict-Transport-Security:", Telk_hsts_header),
    response_row("Upgrade:", Telk_ws_on_upgrade),
    response_row("Sec-WebSocket-Accept:", Telk_ws_on_accept),
};

// The row of a header line's name, or null for a header nobody here acts on.
ResponseHeaderRow const* response_header_row(char const* line, size_t len)
{
    for (ResponseHeaderRow const& row : kResponseHeaders) {
        // Every line is tried against each name: a first byte that differs in more than the ASCII
        // case bit settles most of them at once.
        if (len >= row.name_len && !((line[0] ^ row.name[0]) & ~0x20) &&
            ascii_nequal_nocase(line, row.name, row.name_len))
            return &row;
    }
    return nullptr;
}

// Acts on one header line (not a status line, not the end of the block).
TELKcode handle_header(Transfer* t, char const* line, size_t len)
{
    ResponseHeaderRow const* row = response_header_row(line, len);
    if (!row)
        return TELKE_OK;
    ResponseHeader hd{line, len, line + row->name_len, header_value(line, len, row->name_len)};
    return row->handle(t, hd);
}

// The "not new enough" / "not old enough" test of a time condition against the file time; a document
// of unknown time, or a range request, is not judged.
bool time_condition_unmet(Transfer* t)
{
    if (t->info.filetime < 0 || t->set.str[STRING_RANGE])
        return false;
    return !Telk_meets_timecondition(t, t->info.filetime);
}

// FAILONERROR: a status of 400 or more fails, except a 416 to a resumed GET (the document may be
// complete) and a challenge that the next request answers.
TELKcode fail_on_error(Transfer* t, HttpRequestKind kind)
{
    HttpResponseState const& h = t->http_resp;
    if (!t->set.bits1.http_fail_on_error || h.status < 400)
        return TELKE_OK;
    if (h.status == 416 && kind == HttpRequestKind::Get && h.resume_from)
        return TELKE_OK;
    if (!h.auth_problem && h.newurl_is_retry && (h.status == 401 || h.status == 407))
        return TELKE_OK; // answered with credentials in the next request
    Telk_failf(t, "The requested URL returned error: %d", h.status);
    return TELKE_HTTP_RETURNED_ERROR;
}

// An error answer arrived while the request body is still being sent.
TELKcode stop_or_keep_sending(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    if (h.status == 417 && Telk_reader_find_by_type(t, &kExpect100Reader)) {
        if (t->req.writebytecount > 0 || !t->http.expect100_waiting) {
            Telk_infof(t, "Got HTTP failure 417 while sending data");
            mark_close(t, nullptr);
            check_rewind(t);
        } else {
            Telk_infof(t, "Got HTTP failure 417 while waiting for a 100");
        }
        // The same request once more, without asking for 100-continue.
        // Without memory for it the request cannot be sent again: the transfer fails rather than
        // passing the refusal off as the answer.
        char* again = t->change.url ? tstrdup(t->change.url) : nullptr;
        if (t->change.url && !again)
            return TELKE_OUT_OF_MEMORY;
        t->http.expect100_disabled = true;
        tfree(t->req.newurl);
        t->req.newurl = again;
        t->http_resp.newurl_is_retry = true;
        t->req.keepon &= ~KEEP_SEND;
        t->req.upload_done = true;
        return TELKE_OK;
    }
    if (t->set.bits2.http_keep_sending_on_error) {
        Telk_infof(t, "HTTP error before end of send, keep sending");
        Telk_http_exp100_send_anyway(t);
        Telk_infof(t, "Keep sending data to get tossed away");
        return TELKE_OK;
    }
    Telk_infof(t, "HTTP error before end of send, stop sending");
    mark_close(t, nullptr);
    t->req.keepon &= ~KEEP_SEND;
    t->req.upload_done = true;
    return TELKE_OK;
}

// The decisions once the header block of a final response is complete.
TELKcode final_response(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    RequestState& req = t->req;
    HttpRequestKind kind = Telk_request_kind(t);
    h.in_headers = false;
    req.header = false;

    if (req.size < 0 && !req.chunked && !h.close && h.version == 11 && !is_rtsp(t) &&
        kind != HttpRequestKind::Head) {
        Telk_infof(t, "no chunk, no close, no size. Assume close to signal end");
        mark_close(t, nullptr);
    }
    if (t->http.upgrade_websocket) {
        // A final answer to an upgrade request: the server does not speak WebSocket here.
        Telk_failf(t, "Refused WebSockets upgrade: %d", h.status);
        return TELKE_HTTP_RETURNED_ERROR;
    }
    // The authentication decision: a challenge that an allowed method answers repeats the request
    // (a retry, not a redirect); one that none answers is an authentication problem, and the status
    // stands as the answer (or fails the transfer under FAILONERROR).
    bool repeat = false;
    TELK_TRY(Telk_http_auth_act(t, &repeat));
    if (repeat) {
        char* again = tstrdup(t->change.url ? t->change.url : "");
        if (!again)
            return TELKE_OUT_OF_MEMORY;
        tfree(req.newurl);
        req.newurl = again;
        h.newurl_is_retry = true;
        check_rewind(t);
    }
    TELK_TRY(fail_on_error(t, kind));
    if (h.status >= 300 && (is_post_kind(kind) || kind == HttpRequestKind::Put) && (req.keepon & KEEP_SEND) &&
        !req.upload_done && !h.close)
        TELK_TRY(stop_or_keep_sending(t));
    if (req.max_download == 0 && h.version < 20) {
        req.done = true;
        req.download_done = true;
    }
    if (req.newurl) {
        if (h.close) {
            // Nothing more is read; what came with the header block is not the application's either.
            req.keepon &= ~KEEP_RECV;
            req.done = true;
            req.download_done = true;
            h.ignore_body = true;
        } else {
            h.ignore_body = true;
            Telk_infof(t, "Ignoring the response-body");
        }
    }
    if (!h.resume_from || h.range_ok || kind != HttpRequestKind::Get || h.ignore_body) {
        if (t->set.timecondition && time_condition_unmet(t)) {
            t->info.httpcode = 304;
            t->info.timecond = true;
            Telk_infof(t, "Simulate an HTTP 304 response");
            req.done = true;
            req.download_done = true;
            mark_close(t, nullptr);
        }
    } else {
        if (h.status == 206) {
            Telk_failf(t, "HTTP server sent a partial response without the requested byte range");
            return TELKE_WEIRD_SERVER_REPLY;
        }
        // A whole document as long as the part already held means there is nothing left to get,
        // unless the response speaks of ranges: then its length is no such proof.
        if (req.size != h.resume_from || h.range_seen) {
            Telk_failf(t, "HTTP server does not seem to support byte ranges. Cannot resume.");
            return TELKE_RANGE_ERROR;
        }
        Telk_infof(t, "The entire document is already downloaded");
        mark_close(t, nullptr);
        req.done = true;
        req.download_done = true;
    }
    if (req.chunked || h.ignore_length) {
        req.size = -1;
        req.max_download = -1;
    } else if (req.size >= 0) {
        if (t->set.max_filesize && !h.ignore_body && req.size > t->set.max_filesize) {
            Telk_failf(t, "Maximum file size exceeded");
            return TELKE_FILESIZE_EXCEEDED;
        }
        Telk_pgrs_set_download_size(t, req.size);
        req.max_download = req.size;
        if (h.ignore_body)
            Telk_infof(t, "setting size while ignoring");
    }
    if (h.ignore_body)
        req.discard_body = true;
    // Nothing follows the header block of a HEAD response, a 204 or 304, or a zero Content-Length:
    // the request ends here, leaving the connection ready for the next one.
    if (kind == HttpRequestKind::Head || h.no_body || req.max_download == 0) {
        req.keepon &= ~KEEP_RECV;
        req.done = true;
        req.download_done = true;
    }
    return TELKE_OK;
}

// The empty line that ends a header block.
TELKcode end_of_block(Transfer* t, char const* line, size_t len)
{
    HttpResponseState& h = t->http_resp;
    if (h.status >= 100 && h.status < 200) {
        TELK_TRY(deliver_header(t, line, len, false));
        h.deducted_header_bytes = h.header_bytes;
        h.header_count = 0;
        if (h.status == 100)
            Telk_http_exp100_send_anyway(t);
        if (h.status == 101) {
            if (h.version != 11) {
                Telk_failf(t, "unexpected 101 response code");
                return TELKE_WEIRD_SERVER_REPLY;
            }
            h.in_headers = false;
            t->req.header = false;
            // What follows is WebSocket framing when the upgrade was asked for and is confirmed,
            // else the connection's own.
            if (t->http.upgrade_websocket)
                TELK_TRY(Telk_ws_switch(t));
        }
        return TELKE_OK;
    }
    if (h.status < 100) {
        Telk_failf(t, "Unsupported response code in HTTP response");
        return TELKE_UNSUPPORTED_PROTOCOL;
    }
    TELK_TRY(final_response(t));
    // The end line belongs to the final response's block.
    return deliver_header(t, line, len, false);
}

// One complete line of the header block, line feed included.
TELKcode header_line(Transfer* t, char const* line, size_t len)
{
    HttpResponseState& h = t->http_resp;
    if (memchr(line, '\0', len)) {
        Telk_failf(t, "Nul byte in header");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (h.header_count > 0 && (len == 1 || (len == 2 && line[0] == '\r')))
        return end_of_block(t, line, len);

    bool status_line = h.header_count == 0;
    if (status_line) {
        TELK_TRY(parse_status_line(t, line, len));
        after_status_line(t);
    } else if (!memchr(line, ':', len)) {
        if (h.header_count < 2 || !is_blank(line[0])) {
            Telk_failf(t, "Header without colon");
            return TELKE_WEIRD_SERVER_REPLY;
        }
        // A continuation line (RFC 9112 section 5.2): delivered as it came.
    } else {
        TELK_TRY(handle_header(t, line, len));
    }
    ++h.header_count;
    return deliver_header(t, line, len, status_line);
}

// The first line cannot be a status line: HTTP/0.9, or a broken server.
TELKcode not_a_status_line(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    mark_close(t, nullptr);
    h.in_headers = false;
    t->req.header = false;
    if (h.version_seen) {
        Telk_failf(t, "Invalid status line");
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (t->conn && t->conn->bits.reuse) {
        // Bytes the server sent after its previous response, not an answer to this request: the
        // connection is spent, and the request is tried again on a fresh one.
        Telk_infof(t, "Invalid status line on a reused connection");
        return TELKE_RECV_ERROR;
    }
    if (!t->set.bits2.http09_allowed) {
        Telk_failf(t, "Received HTTP/0.9 when not allowed");
        return TELKE_UNSUPPORTED_PROTOCOL;
    }
    h.http09 = true;
    h.version = 9;
    t->info.httpversion = 9;
    return TELKE_OK;
}

TELKcode write_body(Transfer* t, char const* buf, size_t len, bool eos)
{
    if (!len && !eos)
        return TELKE_OK;
    return Telk_client_write(t, WRITE_BODY | (eos ? WRITE_EOS : 0u), buf, len);
}

// The port a URL record names, with the scheme's default.
unsigned port_of(UrlRecord const* u)
{
    if (u->portnum)
        return u->portnum;
    ProtocolHandler const* h = u->scheme.get() ? Telk_lookup_scheme_string(u->scheme.get()) : nullptr;
    return h ? h->default_port : 0;
}

// The transfer's URL handle, made from the current URL on first use.
TELKcode current_url_handle(Transfer* t, UrlRecord** out)
{
    HttpResponseState& h = t->http_resp;
    if (!h.uh) {
        UrlRecord* u = create<UrlRecord>();
        if (!u)
            return TELKE_OUT_OF_MEMORY;
        TELKUcode uc = t->change.url ? Telk_url_set(u, TELKUPART_URL, t->change.url, TELKU_ANY_SCHEME)
                                     : TELKUE_MALFORMED_INPUT;
        if (uc != TELKUE_OK) {
            destroy(u);
            return uc == TELKUE_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_URL_MALFORMAT;
        }
        h.uh = u;
    }
    *out = h.uh;
    return TELKE_OK;
}

// The port a request for u goes to: TELKOPT_PORT until a redirect dropped it, else the URL's.
int request_port(Transfer const* t, UrlRecord const* u)
{
    return int(t->set.use_port && !t->origin.port_dropped ? t->set.use_port : port_of(u));
}

// Before the first follow: where the transfer started is known from its first request, or else
// taken from the current URL.
TELKcode record_first_host(Transfer* t, UrlRecord const* u)
{
    if (Telk_origin_recorded(t))
        return TELKE_OK;
    ProtocolHandler const* handler = u->scheme.get() ? Telk_lookup_scheme_string(u->scheme.get()) : nullptr;
    return Telk_origin_record(t, u->host.get() ? u->host.get() : "", request_port(t, u),
                              handler ? handler->protocol : 0);
}

// The scheme name of a protocol bit, for messages.
char const* scheme_of(uint32_t protocol)
{
    ProtocolList all = Telk_all_protocols();
    for (size_t i = 0; i < all.count; ++i) {
        if (all.entries[i]->protocol == protocol)
            return all.entries[i]->scheme;
    }
    return "";
}

// The referer for AUTOREFERER: the current URL without fragment, user and password.
TELKcode auto_referer(Transfer* t, UrlRecord const* current)
{
    UrlRecord* copy = Telk_url_dup(current);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    char* referer = nullptr;
    TELKUcode uc = Telk_url_set(copy, TELKUPART_FRAGMENT, nullptr, 0);
    if (uc == TELKUE_OK)
        uc = Telk_url_set(copy, TELKUPART_USER, nullptr, 0);
    if (uc == TELKUE_OK)
        uc = Telk_url_set(copy, TELKUPART_PASSWORD, nullptr, 0);
    if (uc == TELKUE_OK)
        uc = Telk_url_get(copy, TELKUPART_URL, &referer, 0);
    destroy(copy);
    if (uc != TELKUE_OK)
        return TELKE_OUT_OF_MEMORY;
    if (t->change.referer_alloc)
        tfree(t->change.referer);
    t->change.referer = referer;
    t->change.referer_alloc = true;
    return TELKE_OK;
}

// Drops the user name and password when the target leaves the first host, port or scheme.
void check_credentials(Transfer* t, UrlRecord const* target)
{
    OriginRecord& o = t->origin;
    if (t->set.bits1.http_disable_hostname_check_before_authentication || o.credentials_dropped)
        return;
    int port = request_port(t, target);
    char const* scheme = target->scheme.get() ? target->scheme.get() : "";
    char const* host = target->host.get() ? target->host.get() : "";
    ProtocolHandler const* handler = Telk_lookup_scheme_string(scheme);
    switch (Telk_origin_compare(t, host, port, handler ? handler->protocol : 0)) {
    case OriginChange::Same: return;
    case OriginChange::Port:
        Telk_infof(t, "Clear auth, redirects to port from %d to %d", o.port, port);
        break;
    case OriginChange::Protocol:
        Telk_infof(t, "Clear auth, redirects scheme from %s to %s", scheme_of(o.protocol), scheme);
        break;
    case OriginChange::Host:
        // Credentials the application gave for one host are never offered to another.
        Telk_infof(t, "Clear auth, redirects host from %s to %s", o.host.get(), host);
        break;
    }
    o.credentials_dropped = true;
}

// The method of the next request after a 301, 302 or 303.
void change_method(Transfer* t, int status)
{
    HttpRequestKind kind = Telk_request_kind(t);
    bool change = false;
    if ((status == 301 || status == 302) && is_post_kind(kind))
        change = !(t->set.postredir & (status == 301 ? 1 : 2));
    else if (status == 303 && kind != HttpRequestKind::Get)
        change = !(is_post_kind(kind) && (t->set.postredir & 4));
    if (!change)
        return;
    char const* custom = Telk_request_custom_method(t);
    if (custom && t->set.followlocation == 1) {
        Telk_infof(t, "Stick to %s instead of GET", custom);
    } else if (t->set.followlocation == 2) {
        if (custom || kind != HttpRequestKind::Get)
            Telk_infof(t, "Switch to GET because of %d response", status);
        t->origin.custom_method_dropped = true;
    }
    t->origin.method = HttpRequestKind::Get;
    t->origin.method_changed = true;
    t->req.rewind_read = false;
}

} // namespace

TELKcode Telk_http_follow(Transfer* t, char const* url, FollowKind kind)
{
    HttpResponseState& h = t->http_resp;
    UrlRecord* current = nullptr;
    TELK_TRY(current_url_handle(t, &current));
    // The transfer loop follows every new URL as a redirect; one that only repeats the request is a
    // retry, which counts no redirect and changes neither method nor referer.
    if (kind == FollowKind::Redirect && h.newurl_is_retry)
        kind = FollowKind::Retry;
    bool limit_hit = false;
    if (kind == FollowKind::Redirect) {
        if (t->set.maxredirs == -1 || t->info.redirect_count < t->set.maxredirs) {
            if (t->set.bits1.http_auto_referer)
                TELK_TRY(auto_referer(t, current));
            ++t->info.redirect_count;
        } else {
            kind = FollowKind::Fake;
            limit_hit = true;
        }
    }
    bool absolute = false;
    if (h.status != 401 && h.status != 407)
        absolute = Telk_scheme_length_of(url, nullptr, false) > 0;

    if (kind == FollowKind::Fake) {
        UrlRecord* copy = Telk_url_dup(current);
        if (!copy)
            return TELKE_OUT_OF_MEMORY;
        char* target = nullptr;
        if (Telk_url_set(copy, TELKUPART_URL, url, TELKU_ANY_SCHEME) != TELKUE_OK ||
            Telk_url_get(copy, TELKUPART_URL, &target, 0) != TELKUE_OK)
            target = tstrdup(url);
        destroy(copy);
        if (!target)
            return TELKE_OUT_OF_MEMORY;
        tfree(t->info.wouldredirect);
        t->info.wouldredirect = target;
        if (limit_hit) {
            Telk_failf(t, "Maximum (%ld) redirects followed", t->set.maxredirs);
            return TELKE_TOO_MANY_REDIRECTS;
        }
        return TELKE_OK;
    }

    // Resolve into a copy so that a failure leaves the transfer's URL as it was.
    TELK_TRY(record_first_host(t, current));
    UrlRecord* next = Telk_url_dup(current);
    if (!next)
        return TELKE_OUT_OF_MEMORY;
    unsigned flags = TELKU_ALLOW_SPACE;
    if (kind == FollowKind::Redirect)
        flags |= TELKU_ENCODE;
    if (t->set.bits2.path_as_is)
        flags |= TELKU_KEEP_DOTS;
    TELKUcode uc = Telk_url_set(next, TELKUPART_URL, url, flags);
    if (uc != TELKUE_OK) {
        destroy(next);
        Telk_failf(t, "The redirect target URL could not be parsed: %s", telk_url_strerror(uc));
        return Telk_uc_to_telkcode(uc);
    }
    char* text = nullptr;
    uc = Telk_url_get(next, TELKUPART_URL, &text, 0);
    if (uc != TELKUE_OK) {
        destroy(next);
        return Telk_uc_to_telkcode(uc);
    }
    if (kind == FollowKind::Redirect) {
        // Refused here already, so the target never reaches a connection.
        char const* scheme = next->scheme.get() ? next->scheme.get() : "";
        ProtocolHandler const* handler = Telk_lookup_scheme_string(scheme);
        if (!handler || !(handler->protocol & t->set.redir_protocols)) {
            Telk_failf(t, "Protocol \"%s\" %s%s", scheme, handler ? "disabled" : "not supported",
                       " (in redirect)");
            destroy(next);
            tfree(text);
            return TELKE_UNSUPPORTED_PROTOCOL;
        }
    }

    // Commit.
    // An absolute target names its own port: TELKOPT_PORT applies no more, from this request on,
    // and the credentials are judged by the port the request really goes to. A retry keeps it.
    if (absolute && kind == FollowKind::Redirect)
        t->origin.port_dropped = true;
    check_credentials(t, next);
    destroy(h.uh);
    h.uh = next;
    if (t->change.url_alloc)
        tfree(t->change.url);
    t->change.url = text;
    t->change.url_alloc = true;
    MaskedUrl masked = Telk_mask_url_password(text);
    Telk_infof(t, "Issue another request to this URL: '%.*s%s%s'", masked.head, text, masked.mask,
               masked.tail);
    // Mode 3 keeps the custom method for the first request only; a retry repeats that request as it was.
    if (kind == FollowKind::Redirect && t->set.followlocation == 3 && Telk_request_custom_method(t)) {
        Telk_infof(t, "Drop custom request method for next request");
        t->origin.custom_method_dropped = true;
    }
    if (kind == FollowKind::Redirect)
        change_method(t, h.status);
    Telk_pgrs_record_time(t, ProgressTimer::Redirect);
    return TELKE_OK;
}

void Telk_http_transfer_init(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    Telk_http_resp_free(t);
    h = HttpResponseState{};
    Telk_http_request_init(t);
}

void Telk_http_request_init(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    h.status = 0;
    h.version = 0;
    h.header_count = 0;
    h.in_headers = true;
    h.ws_leftover = false;
    h.version_seen = false;
    h.no_body = false;
    h.ignore_length = false;
    h.ignore_body = false;
    h.range_ok = false;
    h.range_seen = false;
    h.trailers_announced = false;
    h.auth_problem = false;
    h.close = false;
    h.http09 = false;
    h.resume_from = t->set.set_resume_from;
    h.content_length = -1;
    h.header_bytes = 0;
    h.deducted_header_bytes = 0;
    h.response_header_bytes = 0;
    h.newurl_is_retry = false;
    t->req.header = true;
    t->header_buf.reset();
}

void Telk_http_resp_free(Transfer* t)
{
    HttpResponseState& h = t->http_resp;
    destroy(h.uh);
    h.uh = nullptr;
}

TELKcode Telk_http_write_response(Transfer* t, char const* buf, size_t len, bool eos)
{
    HttpResponseState& h = t->http_resp;
    DynBuf& line = t->header_buf;
    while (h.in_headers && len) {
        char const* lf = static_cast<char const*>(memchr(buf, '\n', len));
        size_t take = lf ? static_cast<size_t>(lf - buf) + 1 : len;
        // Whether a first line can be a status line shows in its first bytes: those are looked at
        // before the rest is collected, so that a body without a head is never taken for an
        // oversized header line.
        if (h.header_count == 0 && line.length() < STATUS_PROBE && take > STATUS_PROBE - line.length()) {
            take = STATUS_PROBE - line.length();
            lf = nullptr;
        }
        TELKcode rc = line.add(buf, take);
        if (rc != TELKE_OK) {
            if (rc == TELKE_TOO_LARGE)
                Telk_failf(t, "Too large response header line: more than %zu bytes", MAX_HEADER_BUFFER - 1);
            return rc;
        }
        buf += take;
        len -= take;
        if (h.header_count == 0 && !could_be_status_line(t, line.data(), line.length())) {
            TELK_TRY(not_a_status_line(t));
            // Everything received so far is body; the rest of this block follows below, with the
            // end of the stream.
            TELKcode wrc = write_body(t, line.data(), line.length(), false);
            line.reset();
            TELK_TRY(wrc);
            break;
        }
        if (!lf)
            continue; // all taken, or the rest of a first line after its probe
        TELKcode hrc = header_line(t, line.data(), line.length());
        line.reset();
        TELK_TRY(hrc);
    }
    if (h.in_headers) {
        // A stream that ends before any header line arrived is an empty reply, judged by the done
        // slot; one that ends inside a header block lost the rest of the response.
        if (eos && h.header_count > 0) {
            Telk_failf(t, "Connection closed inside the response headers");
            mark_close(t, nullptr);
            return TELKE_RECV_ERROR;
        }
        return TELKE_OK;
    }
    // A response that ended with its header block (a HEAD, 204 or 304, a simulated 304, a document
    // that is already complete) has no body: bytes that came along with the headers are not one, and
    // the end of the stream does not cut a body short. Bytes the server sent after such a response
    // answer no request: the connection cannot carry another one.
    if (h.ws_leftover) {
        h.ws_leftover = false;
        return Telk_ws_leftover(t, buf, len);
    }
    if (t->req.done) {
        if (len)
            mark_close(t, "bytes after a response without body");
        return TELKE_OK;
    }
    return write_body(t, buf, len, eos);
}

TELKcode Telk_http_write_response_header(Transfer* t, char const* buf, size_t len)
{
    TELK_TRY(header_line(t, buf, len));
    return write_body(t, nullptr, 0, true);
}

TELKcode Telk_http_done(Transfer* t, TELKcode status, bool premature)
{
    t->header_buf.reset();
    if (status != TELKE_OK || premature)
        return status;
    // A request about to go out again on a fresh connection has its answer still to come.
    bool retried = t->conn && t->conn->bits.retry;
    if (!retried && !t->set.connect_only &&
        t->req.bytecount + t->http_resp.header_bytes - t->http_resp.deducted_header_bytes == 0) {
        Telk_failf(t, "Empty reply from server");
        mark_close(t, nullptr);
        return TELKE_GOT_NOTHING;
    }
    return TELKE_OK;
}

char const* Telk_http_user(Transfer const* t)
{
    return t->origin.credentials_dropped ? nullptr : t->set.str[STRING_USERNAME];
}

char const* Telk_http_password(Transfer const* t)
{
    return t->origin.credentials_dropped ? nullptr : t->set.str[STRING_PASSWORD];
}

} // namespace telk

/*
 * Builds the head of an HTTP/1.x request, sends it and holds an upload back while a 100-continue
 * answer is awaited. Telk_http_do resets the per-request state, has the head assembled in
 * HttpState::head and starts sending; Telk_http_doing goes on from head_sent until nothing is
 * left. The assembly first settles destination, method, target, body reader and range in a Build
 * record, because the lines written afterwards depend on those choices. The "cr-exp100" reader
 * compares head_sent with the head's length to know when its wait may begin.
 */
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/timers.h"
#include "engine/transfer.h"
#include "http/altsvc.h"
#include "http/auth.h"
#include "http/chunked.h"
#include "http/content_encoding.h"
#include "http/cookie.h"
#include "http/headers.h"
#include "http/http.h"
#include "http/http_mime.h"
#include "http/http_request.h"
#include "http/http_resp.h"
#include "http/ws.h"
#include "url/url.h"
#include "url/urlapi.h"
#include "util/parsedate.h"
#include "util/slist.h"
#include "util/strcase.h"
#include "util/timeval.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace telk {

namespace {

// Indexed by the numeric value of HttpRequestKind in choose_method, so the order must follow that
// enum, and a new kind needs an entry here or the lookup runs past the end.
constexpr char const* kMethodText[] = {"GET", "POST", "POST", "POST", "PUT", "HEAD"};

// Header injection: a value with CR or LF would end its line early and start lines of its own.
TELKcode refuse_crlf(Transfer* t, char const* what)
{
    Telk_failf(t, "%s contains CR or LF, refused", what);
    return TELKE_BAD_FUNCTION_ARGUMENT;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The user header name, or null. Through an HTTP proxy without a tunnel the proxy's own list goes
// out with the request as well, so its headers replace the library's just like the origin list's.
char const* user_header(Transfer* t, char const* name)
{
    size_t n = std::strlen(name);
    if (char const* h = Telk_http_find_user_header(t, name, n))
        return h;
    // The proxy list is searched second, so an entry in the origin list wins. When the lists are
    // not kept apart there is nothing more to search.
    if (t->http.proxy_absolute && t->set.bits2.sep_headers)
        return slist_find_header(t->set.proxyheaders, name, n);
    return nullptr;
}

bool is_kind(HttpRequestKind k, std::initializer_list<HttpRequestKind> kinds)
{
    for (HttpRequestKind x : kinds) {
        if (k == x)
            return true;
    }
    return false;
}

bool is_body_kind(HttpRequestKind k)
{
    return is_kind(k, {HttpRequestKind::Post, HttpRequestKind::PostForm, HttpRequestKind::PostMime,
                       HttpRequestKind::Put});
}

// Where the request goes, from the connection when there is one, else from the URL.
struct Destination {
    UrlRecord const* url = nullptr; // the transfer's memo of its URL
    Own<UrlRecord> edited;          // a copy, when the request target needs the URL changed
    ProtocolHandler const* handler = nullptr;
    char const* host = nullptr; // without brackets
    OwnedString host_copy;      // backs host when it came from the URL
    int port = 0;
    bool ipv6 = false;
};

TELKcode find_destination(Transfer* t, Destination* d)
{
    if (!t->change.url) {
        Telk_failf(t, "No URL set");
        return TELKE_URL_MALFORMAT;
    }
    TELKUcode uc = Telk_url_memo_parse(t->url_request, t->change.url, TELKU_GUESS_SCHEME, &d->url);
    if (uc == TELKUE_OUT_OF_MEMORY)
        return TELKE_OUT_OF_MEMORY;
    if (uc != TELKUE_OK) {
        Telk_failf(t, "URL rejected while building the request");
        return TELKE_URL_MALFORMAT;
    }
    Connection* c = t->conn;
    char const* scheme = d->url->scheme.get();
    d->handler = c && c->handler ? c->handler : Telk_lookup_scheme_string(scheme ? scheme : "http");
    if (!d->handler)
        return TELKE_UNSUPPORTED_PROTOCOL;
    if (c && c->host.name) {
        d->host = c->host.name;
        d->port = c->remote_port > 0 ? c->remote_port : int(d->handler->default_port);
    } else {
        char const* h = d->url->host ? d->url->host.get() : "";
        size_t n = std::strlen(h);
        // Strips the brackets of an IPv6 literal: "[::1]" has n = 5, and moving h by one and
        // taking 2 from n leaves "::1". make_host_line puts the brackets back.
        if (n >= 2 && h[0] == '[') {
            ++h;
            n -= 2;
        }
        TELK_TRY(d->host_copy.assign(h, n));
        d->host = d->host_copy.get();
        d->port = d->url->portnum ? d->url->portnum : int(d->handler->default_port);
    }
    // The port and the brackets are already gone here, so a colon left in the host can only belong
    // to an IPv6 address.
    d->ipv6 = std::strchr(d->host, ':') != nullptr;
    return TELKE_OK;
}

bool default_port_for(ProtocolHandler const* h, int port)
{
    if (h->protocol & (PROTO_HTTP | PROTO_WS))
        return port == 80;
    if (h->protocol & (PROTO_HTTPS | PROTO_WSS))
        return port == 443;
    // For another scheme, such as ftp through an HTTP proxy, the answer is false, so the Host line
    // spells the port out even when it is that scheme's usual one.
    return false;
}

// What the request head is assembled from.
struct Build {
    Transfer* t;
    DynBuf* out;
    Destination dest;
    HttpRequestKind kind = HttpRequestKind::Get;
    char const* method = nullptr;
    bool http10 = false;
    // Set when host_line holds a line; skipped_by_name then drops the user's Host entry, which
    // would otherwise go out a second time.
    bool host_line_made = false;
    bool te_line_made = false;
    bool chunked = false;
    // Tells who asked for chunked framing. When it was the library, build must write the
    // Transfer-Encoding line; when it was the user's header, that line goes out with the user's
    // list.
    bool chunked_generated = false;
    bool range_used = false;
    bool resume_negative = false;
    int64_t resume_from = 0;
    // The number of body bytes this request sends: 0 for a request without a body, -1 when
    // unknown.
    int64_t upload_length = -1;
    DynBuf authorization{HTTP_REQUEST_HEAD_MAX};
    DynBuf proxy_authorization{HTTP_REQUEST_HEAD_MAX};
    DynBuf range_line{HTTP_REQUEST_HEAD_MAX};
    DynBuf te_line{HTTP_REQUEST_HEAD_MAX};
    DynBuf mime_headers{HTTP_REQUEST_HEAD_MAX};
    // The transfer's scratch buffers (HttpState), emptied before the build.
    DynBuf& host_line;
    DynBuf& path; // path and query, for authentication
    DynBuf& target;
};

// Empties a buffer kept between requests; one that grew past an ordinary head's size is released.
void empty_kept(DynBuf& b)
{
    if (b.allocated() > HTTP_HEAD_KEEP_MAX)
        b.free();
    else
        b.reset();
}

// Prepares the Host line and, from a user's Host header, the host name that cookies are matched
// against. Without such a name cookiehost stays empty and write_cookie_line falls back to the
// destination host.
TELKcode make_host_line(Build& b)
{
    Transfer* t = b.t;
    HttpState& s = t->http;
    s.cookiehost.reset();
    // Only the origin list names the host: a Host line in the proxy's list is not the target's.
    char const* user = Telk_http_find_user_header(t, "Host", 4);
    // After a redirect to a different host the user's Host header would name the wrong server, so
    // it gives way to a generated line. The comparison looks at the name alone: the same host on
    // another port keeps the user's header.
    bool other_host = t->origin.is_follow && !ascii_equal_nocase(t->origin.host.get(), b.dest.host);
    if (user && !other_host) {
        OwnedString value;
        value.adopt(Telk_http_header_value_copy(user));
        if (!value)
            return TELKE_OUT_OF_MEMORY;
        char const* v = value.get();
        size_t n = 0;
        // Cookies are matched without the port: "example.com:8080" yields "example.com", and
        // "[::1]:8080" yields "::1".
        if (v[0] == '[') {
            ++v;
            n = std::strcspn(v, "]");
        } else {
            n = std::strcspn(v, ":");
        }
        if (n)
            TELK_TRY(s.cookiehost.assign(v, n));
        if (ascii_equal_nocase(user, "Host:"))
            return TELKE_OK; // the Host line is removed
        b.host_line_made = true;
        // The finder guarantees that "Host" is followed directly by ":" or ";", so user + 5 is
        // always inside the string. The user's spacing is kept, and the form "Host;" sends a Host
        // line with an empty value.
        return b.host_line.add_printf("Host:%s\r\n", user + 5);
    }
    b.host_line_made = true;
    char const* open = b.dest.ipv6 ? "[" : "";
    char const* close = b.dest.ipv6 ? "]" : "";
    TELK_TRY(b.host_line.add_strings({"Host: ", open, b.dest.host, close}));
    // An https request to port 8443 gets "Host: example.com:8443", while port 443 is left off.
    if (!default_port_for(b.dest.handler, b.dest.port)) {
        TELK_TRY(b.host_line.add_string(":"));
        TELK_TRY(b.host_line.add_decimal(b.dest.port));
    }
    return b.host_line.add_string("\r\n");
}

// Sets two independent things: kind decides about body, range and content headers, method is just
// the word in the request line. With a custom "PATCH" on a Post kind the line says PATCH while the
// body is handled as for a POST.
TELKcode choose_method(Build& b)
{
    Transfer* t = b.t;
    b.kind = Telk_request_kind(t);
    // An upload is a PUT, unless a redirect (a 303) turned the transfer into a GET: the body is then
    // not sent again.
    if ((b.dest.handler->family & (PROTO_FAMILY_HTTP | PROTO_FTP)) && t->set.bits1.upload &&
        !t->origin.method_changed)
        b.kind = HttpRequestKind::Put;
    char const* custom = Telk_request_custom_method(t);
    if (custom) {
        if (Telk_http_has_crlf(custom))
            return refuse_crlf(t, "Custom request method");
        b.method = custom;
    } else if (t->set.bits1.opt_no_body) {
        b.method = "HEAD";
    } else {
        b.method = kMethodText[static_cast<int>(b.kind)];
    }
    return TELKE_OK;
}

// Fills path with the URL's path and query in every case, because the authentication step is given
// that, and target with what the request line shows. The two differ for a custom target and for
// the absolute form sent to a proxy.
TELKcode make_path_and_target(Build& b)
{
    Transfer* t = b.t;
    UrlRecord const& u = *b.dest.url;
    char const* path = u.path ? u.path.get() : "/";
    TELK_TRY(b.path.add_string(path));
    // The presence flag is tested rather than the text, so a URL ending in a bare "?" keeps it:
    // "/a?" stays "/a?".
    if (u.query_present)
        TELK_TRY(b.path.add_printf("?%s", u.query.get() ? u.query.get() : ""));

    char const* custom = t->set.str[STRING_REQUEST_TARGET];
    if (!t->http.proxy_absolute) {
        if (custom)
            TELK_TRY(b.target.add_string(custom));
        else
            TELK_TRY(b.target.add(b.path.c_str(), b.path.length()));
    } else if (custom) {
        TELK_TRY(b.target.add_string(custom));
    } else {
        // The absolute form (RFC 9112 section 3.2.2): the full URL without fragment, default port and,
        // for http, without credentials.
        b.dest.edited.reset(Telk_url_dup(&u));
        if (!b.dest.edited)
            return TELKE_OUT_OF_MEMORY;
        UrlRecord& e = *b.dest.edited;
        Connection* c = t->conn;
        // When the two names of the connection's host differ, the target takes c->host.name, the
        // same one a generated Host line uses, so that both name the same host.
        if (c && c->host.name && c->host.dispname && std::strcmp(c->host.name, c->host.dispname) != 0)
            TELK_TRY(e.host.assign(c->host.name));
        e.fragment.reset();
        e.fragment_present = false;
        // Another scheme, such as ftp, keeps user and password in the target.
        if (e.scheme && ascii_equal_nocase(e.scheme.get(), "http")) {
            e.user.reset();
            e.password.reset();
        }
        TELKUcode uc = Telk_url_compose(&e, TELKU_NO_DEFAULT_PORT, b.target, nullptr);
        if (uc != TELKUE_OK)
            return TELKE_OUT_OF_MEMORY;
    }
    if (t->http.proxy_absolute && (b.dest.handler->protocol & PROTO_FTP) &&
        t->set.bits1.proxy_transfer_mode) {
        char const* text = b.target.c_str();
        size_t n = b.target.length();
        bool typed = n >= 7 && ascii_nequal_nocase(text + n - 7, ";type=", 6) &&
                     std::strchr("AaDdIi", text[n - 1]) != nullptr;
        if (!typed)
            TELK_TRY(b.target.add_printf(";type=%c", t->state.prefer_ascii ? 'a' : 'i'));
    }
    // This check stands last so that it covers the finished target, whether it came from the URL,
    // the custom option or the composed absolute form.
    if (Telk_http_has_crlf(b.target.c_str()))
        return refuse_crlf(t, "Request target");
    return TELKE_OK;
}

// TE applies to a single hop, so the Connection header has to name it. The user's own Connection
// value is merged in, not replaced: "close" gives "Connection: close, TE". te_line_made then makes
// skipped_by_name drop the user's original line.
TELKcode make_te_line(Build& b)
{
    Transfer* t = b.t;
    if (!t->set.bits1.http_transfer_encoding || user_header(t, "TE"))
        return TELKE_OK;
    OwnedString conn_value;
    if (char const* c = user_header(t, "Connection")) {
        conn_value.adopt(Telk_http_header_value_copy(c));
        if (!conn_value)
            return TELKE_OUT_OF_MEMORY;
    }
    char const* v = conn_value ? conn_value.get() : "";
    b.te_line_made = true;
    return b.te_line.add_printf("Connection: %s%sTE\r\nTE: gzip\r\n", v, v[0] ? ", " : "");
}

// Chooses the upload reader and decides on chunked framing.
TELKcode setup_body(Build& b)
{
    Transfer* t = b.t;
    HttpState const& s = t->http;
    HttpRequestKind k = b.kind;
    // While authentication is still being negotiated the body is held back, and an upload length
    // of 0 makes write_body_headers announce "Content-Length: 0" for a body kind. Returning here
    // also leaves the resume fields of Build at their defaults.
    if (s.auth_negotiating || is_kind(k, {HttpRequestKind::Get, HttpRequestKind::Head})) {
        TELK_TRY(Telk_reader_set_null(t));
        b.upload_length = 0;
        return TELKE_OK;
    }
    char const* te = user_header(t, "Transfer-Encoding");
    if (k == HttpRequestKind::PostForm || k == HttpRequestKind::PostMime) {
        int64_t size = -1;
        TELK_TRY(Telk_http_mime_setup(t, &b.mime_headers, &size));
    } else if (k == HttpRequestKind::Post && t->set.postfields) {
        int64_t size = t->set.postfieldsize;
        // A negative size means the data ends at its first zero byte: "a=1" counts as 3. Data that
        // contains zero bytes needs an explicit size.
        if (size < 0)
            size = int64_t(std::strlen(t->set.postfields));
        if (size == 0)
            TELK_TRY(Telk_reader_set_null(t));
        else
            TELK_TRY(Telk_reader_set_buf(t, t->set.postfields, size_t(size)));
    } else {
        // Reached for a Put and for a Post without postfields, whose bytes come from the read
        // callback. A user's chunked header turns the size into unknown, -1, even when a size was
        // set.
        int64_t size = k == HttpRequestKind::Put ? t->set.filesize : t->set.postfieldsize;
        if (te && Telk_http_header_has_token(te, "Transfer-Encoding:", "chunked"))
            size = -1;
        if (size == 0)
            TELK_TRY(Telk_reader_set_null(t));
        else
            TELK_TRY(Telk_reader_set_fread(t, size));
    }

    // A negative offset leaves the reader as it is and affects just the Content-Range line; a
    // positive one moves the reader forward. This must follow the choice of reader and precede the
    // length query below, which make_range_line takes as the number of bytes still to send.
    if (t->set.set_resume_from < 0) {
        b.resume_negative = true;
    } else if (t->set.set_resume_from > 0) {
        b.resume_from = t->set.set_resume_from;
        TELKcode rc = Telk_reader_resume_from(t, b.resume_from);
        if (rc != TELKE_OK) {
            Telk_failf(t, "Unable to resume from offset %lld", static_cast<long long>(b.resume_from));
            return rc;
        }
    }
    b.upload_length = Telk_upload_length(t);

    // The user's Transfer-Encoding header decides the framing by itself. chunked_generated stays
    // false here, or build would write a second Transfer-Encoding line.
    if (te) {
        b.chunked = Telk_http_header_has_token(te, "Transfer-Encoding:", "chunked");
    } else if (b.upload_length < 0) {
        if (b.http10) {
            Telk_failf(t, "Chunky upload is not supported by HTTP 1.0");
            return TELKE_UPLOAD_FAILED;
        }
        b.chunked = true;
        b.chunked_generated = true;
    }
    return TELKE_OK;
}

// Makes a Range line for a download or a Content-Range line for an upload. It must run after
// setup_body, which sets upload_length and the resume fields. For a download the offset is read
// from the settings, because setup_body returns before it copies it.
TELKcode make_range_line(Build& b)
{
    Transfer* t = b.t;
    char const* range = t->set.str[STRING_RANGE];
    OwnedString resume_range;
    bool download = is_kind(b.kind, {HttpRequestKind::Get, HttpRequestKind::Head});
    int64_t offset = download ? t->set.set_resume_from : b.resume_from;
    // An explicit range wins over the resume offset. Without one, an offset of 500 becomes the
    // open range "500-", which a download sends as "Range: bytes=500-".
    if (!range && offset > 0) {
        DynBuf r(64);
        TELK_TRY(r.add_printf("%lld-", static_cast<long long>(offset)));
        resume_range.adopt(r.take(nullptr));
        range = resume_range.get();
    }
    if (!range && !(b.resume_negative && !download))
        return TELKE_OK;
    if (Telk_http_has_crlf(range))
        return refuse_crlf(t, "Range");
    // Set before the checks for the user's own header, so range_used may be true while range_line
    // is still empty; build then appends nothing.
    b.range_used = true;
    if (download) {
        if (user_header(t, "Range"))
            return TELKE_OK;
        return b.range_line.add_printf("Range: bytes=%s\r\n", range);
    }
    if (user_header(t, "Content-Range"))
        return TELKE_OK;
    long long length = b.upload_length;
    // A resumed upload names its last byte and the total (RFC 9110 section 14.4): neither is known
    // when the upload's length is not, and a range that cannot be told is not guessed at.
    if (length < 0 && (b.resume_negative || b.resume_from)) {
        Telk_failf(t, "Cannot resume an upload of unknown size");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    // A negative offset describes the upload as a whole: with a length of 1000 the line reads
    // "bytes 0-999/1000".
    if (b.resume_negative)
        return b.range_line.add_printf("Content-Range: bytes 0-%lld/%lld\r\n", length - 1, length);
    if (b.resume_from) {
        // The range starts where the upload resumes, whatever TELKOPT_RANGE says.
        long long total = t->http.auth_negotiating ? t->set.filesize : length + b.resume_from;
        // For a file of 1000 bytes resumed at 200, length is the remaining 800, total is 800 + 200
        // = 1000, and the line reads "bytes 200-999/1000".
        return b.range_line.add_printf("Content-Range: bytes %lld-%lld/%lld\r\n",
                                       static_cast<long long>(b.resume_from), total - 1, total);
    }
    if (length < 0)
        return b.range_line.add_printf("Content-Range: bytes %s/*\r\n", range);
    return b.range_line.add_printf("Content-Range: bytes %s/%lld\r\n", range, length);
}

// Puts stored cookies and the cookie option on one line. written tells whether a stored cookie
// already opened that line, so the option continues it with "; " or starts it with "Cookie: ". A
// stop reported by the cookie step leaves the option out as well.
TELKcode write_cookie_line(Build& b)
{
    Transfer* t = b.t;
    DynBuf& out = *b.out;
    char const* option = user_header(t, "Cookie") ? nullptr : t->set.str[STRING_COOKIE];
    if (Telk_http_has_crlf(option))
        return refuse_crlf(t, "Cookie");
    size_t start = out.length();
    size_t written = 0;
    size_t running = 8;
    bool stopped = false;
    if (!t->change.cookies_off) {
        char const* host = t->http.cookiehost ? t->http.cookiehost.get() : b.dest.host;
        bool secure = (b.dest.handler->protocol & (PROTO_HTTPS | PROTO_WSS)) ||
                      ascii_equal_nocase(host, "localhost") || std::strcmp(host, "127.0.0.1") == 0 ||
                      std::strcmp(host, "::1") == 0;
        char const* path = b.dest.url->path ? b.dest.url->path.get() : "/";
        TELK_TRY(Telk_cookie_append_request(t, host, path, secure, &out, &written, &running, &stopped));
    }
    if (option && !stopped && option[0]) {
        TELK_TRY(out.add_string(written ? "; " : "Cookie: "));
        TELK_TRY(out.add_string(option));
        ++written;
    }
    // The line end is written when something was added since start; with no cookies at all the
    // head gets no stray empty line, which would end it early.
    if (out.length() > start)
        TELK_TRY(out.add("\r\n", 2));
    return TELKE_OK;
}

TELKcode write_time_condition(Build& b)
{
    Transfer* t = b.t;
    static constexpr char const* kNames[] = {nullptr, "If-Modified-Since", "If-Unmodified-Since",
                                             "Last-Modified"};
    uint8_t cond = t->set.timecondition;
    if (cond == TELK_TIMECOND_NONE)
        return TELKE_OK;
    // Keeps the index into kNames within its four entries; entry 0 is never read because the none
    // case has already returned.
    if (cond > TELK_TIMECOND_LASTMOD)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    struct tm tm {};
    // An HTTP date has a year of four digits (RFC 9110 section 5.6.7).
    if (time_to_utc(time_t(t->set.timevalue), &tm) != TELKE_OK || tm.tm_year < -1900 ||
        tm.tm_year > 9999 - 1900) {
        Telk_failf(t, "Invalid TIMEVALUE");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    char const* name = kNames[cond];
    if (user_header(t, name))
        return TELKE_OK;
    // tm_year counts from 1900, hence the addition. A time value of 0 with the first condition
    // gives "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT".
    return b.out->add_printf("%s: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", name,
                             weekday_names_short[weekday_index(tm)], tm.tm_mday, month_names[tm.tm_mon],
                             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool skipped_by_name(Build const& b, char const* entry, size_t name_len, bool allowed)
{
    // The name as a server reads it: blanks before the colon are no part of it.
    while (name_len && is_blank(entry[name_len - 1]))
        --name_len;
    auto is = [&](char const* n) {
        return std::strlen(n) == name_len && ascii_nequal_nocase(entry, n, name_len);
    };
    // Each case is a header that would clash with the head or must stay back: the Host line and
    // the merged Connection line are already made, a form's type comes with the MIME headers, the
    // user's length is wrong for the empty body of a negotiation, and the last two names need
    // permission for this host.
    return (is("Host") && b.host_line_made) ||
           (is("Content-Type") &&
            (b.kind == HttpRequestKind::PostForm || b.kind == HttpRequestKind::PostMime)) ||
           (is("Content-Length") && b.t->http.auth_negotiating) || (is("Connection") && b.te_line_made) ||
           ((is("Authorization") || is("Cookie")) && !allowed);
}

// An entry "X-A: 1" goes out as it stands, "X-A;" sends "X-A:" with an empty value, and "X-A:"
// sends nothing. Text such as "X-A" or "X-A;b" is passed over. The CR and LF check comes first, so
// even an entry that would be skipped makes the request fail.
TELKcode write_user_list(Build& b, telk_slist const* list, bool allowed)
{
    for (telk_slist const* e = list; e; e = e->next) {
        char const* entry = e->data;
        if (!entry)
            continue;
        if (Telk_http_has_crlf(entry))
            return refuse_crlf(b.t, "Custom header");
        char const* colon = std::strchr(entry, ':');
        if (!colon) {
            char const* semi = std::strchr(entry, ';');
            if (!semi || semi[1] || semi == entry)
                continue;
            size_t n = size_t(semi - entry);
            if (!skipped_by_name(b, entry, n, allowed))
                TELK_TRY(b.out->add_printf("%.*s:\r\n", int(n), entry));
            continue;
        }
        char const* v = colon + 1;
        while (is_blank(*v))
            ++v;
        if (!*v)
            continue; // only removes the library's own header of that name
        if (skipped_by_name(b, entry, size_t(colon - entry), allowed))
            continue;
        TELK_TRY(b.out->add_printf("%s\r\n", entry));
    }
    return TELKE_OK;
}

TELKcode write_body_headers(Build& b, bool* wait_for_100)
{
    Transfer* t = b.t;
    HttpState& s = t->http;
    DynBuf& out = *b.out;
    *wait_for_100 = false;
    if (!is_body_kind(b.kind))
        return TELKE_OK;
    // During a negotiation the length is written although the user gave one, since skipped_by_name
    // has dropped the user's line.
    if (b.upload_length >= 0 && !b.chunked && (!user_header(t, "Content-Length") || s.auth_negotiating))
        TELK_TRY(out.add_printf("Content-Length: %lld\r\n", static_cast<long long>(b.upload_length)));
    if (b.kind == HttpRequestKind::PostForm || b.kind == HttpRequestKind::PostMime)
        TELK_TRY(out.add(b.mime_headers.c_str(), b.mime_headers.length()));
    if (b.kind == HttpRequestKind::Post && !user_header(t, "Content-Type"))
        TELK_TRY(out.add_string("Content-Type: application/x-www-form-urlencoded\r\n"));
    // A WebSocket upgrade or an authentication round has no body to hold back, so neither an
    // Expect line nor a wait is needed.
    if (s.upgrade_websocket || s.auth_negotiating)
        return TELKE_OK;
    if (char const* expect = user_header(t, "Expect")) {
        // After a 417 the application's header still goes out, but the body no longer waits: a
        // second refusal is then the final answer instead of another retry.
        *wait_for_100 =
            !s.expect100_disabled && Telk_http_header_has_token(expect, "Expect:", "100-continue");
    } else if (!b.http10 && !s.expect100_disabled &&
               (b.upload_length < 0 || b.upload_length > EXPECT_100_THRESHOLD)) {
        // The threshold itself does not trigger this: a body of 1048576 bytes goes out at once,
        // one of 1048577 bytes asks first.
        TELK_TRY(out.add_string("Expect: 100-continue\r\n"));
        *wait_for_100 = true;
    }
    return TELKE_OK;
}

// The reader belongs to the transfer's stack once Telk_reader_add succeeds. If adding fails it is
// still owned here and has to be freed.
TELKcode add_reader(Transfer* t, ReaderType const* type, ReaderPhase phase)
{
    ClientReader* r = TELK_TRY_VALUE(Telk_reader_create(t, type, phase));
    TELKcode rc = Telk_reader_add(t, r);
    if (rc != TELKE_OK)
        Telk_reader_free(t, r);
    return rc;
}

// Gathers first and writes second: up to the request line just Build, the readers and the
// transfer's state change. Later steps can still fail with part of the head in out;
// Telk_http_build_request cuts that off again.
TELKcode build(Build& b)
{
    Transfer* t = b.t;
    HttpState& s = t->http;
    DynBuf& out = *b.out;

    TELK_TRY(Telk_headers_init(t));
    TELK_TRY(find_destination(t, &b.dest));
    // Credentials and cookies set by the user go only to the first host, port and protocol, decided
    // before anything that may carry them is produced.
    Destination const& d = b.dest;
    // The first request records the origin that later ones are compared with. Recording on a
    // followed request would make the redirect's target the origin, and credentials would then be
    // allowed there.
    if (!t->origin.is_follow)
        TELK_TRY(Telk_origin_record(t, d.host, d.port, d.handler->protocol));
    s.credentials_allowed = Telk_origin_credentials_allowed(t, d.host, d.port, d.handler->protocol);
    TELK_TRY(make_host_line(b));
    TELK_TRY(choose_method(b));
    TELK_TRY(make_path_and_target(b));
    // The authentication step receives the method and the path, so it has to run after both are
    // known.
    TELK_TRY(Telk_http_auth_output(t, t->conn, b.method, b.kind, b.path.c_str(), false, &b.authorization,
                                   &b.proxy_authorization));

    // A user entry of the same name suppresses the library's value, even an entry without a value:
    // "Referer:" is found here, and write_user_list then sends nothing for it. The lines for
    // encoding and agent below work the same way.
    char const* referer = user_header(t, "Referer") ? nullptr : t->change.referer;
    if (Telk_http_has_crlf(referer))
        return refuse_crlf(t, "Referer");
    char const* encoding = user_header(t, "Accept-Encoding") ? nullptr : t->set.str[STRING_ENCODING];
    if (encoding && !encoding[0])
        encoding = Telk_supported_codings_text();
    if (Telk_http_has_crlf(encoding))
        return refuse_crlf(t, "Accept-Encoding");
    char const* agent = user_header(t, "User-Agent") ? nullptr : t->set.str[STRING_USERAGENT];
    if (Telk_http_has_crlf(agent))
        return refuse_crlf(t, "User-Agent");
    TELK_TRY(make_te_line(b));

    // HTTP/1.0 once this transfer, or an earlier one on the same connection, got an HTTP/1.0 answer.
    b.http10 =
        s.http10_seen || (t->conn && t->conn->http_version == 10) || t->set.httpwant == TELK_HTTP_VERSION_1_0;
    // http10 must be settled before this call, because setup_body refuses an upload of unknown
    // length to HTTP/1.0 instead of choosing chunked framing.
    TELK_TRY(setup_body(b));
    TELK_TRY(make_range_line(b));

    TELK_TRY(
        out.add_strings({b.method, " ", b.target.c_str(), b.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n"}));
    TELK_TRY(out.add(b.host_line.c_str(), b.host_line.length()));
    TELK_TRY(out.add(b.proxy_authorization.c_str(), b.proxy_authorization.length()));
    TELK_TRY(out.add(b.authorization.c_str(), b.authorization.length()));
    b.authorization.free();
    b.proxy_authorization.free();
    if (b.range_used)
        TELK_TRY(out.add(b.range_line.c_str(), b.range_line.length()));
    if (agent && agent[0])
        TELK_TRY(out.add_printf("User-Agent: %s\r\n", agent));
    if (!user_header(t, "Accept"))
        TELK_TRY(out.add_string("Accept: */*\r\n"));
    TELK_TRY(out.add(b.te_line.c_str(), b.te_line.length()));
    if (encoding && encoding[0])
        TELK_TRY(out.add_printf("Accept-Encoding: %s\r\n", encoding));
    if (referer)
        TELK_TRY(out.add_printf("Referer: %s\r\n", referer));
    if (s.proxy_absolute && !user_header(t, "Proxy-Connection"))
        TELK_TRY(out.add_string("Proxy-Connection: Keep-Alive\r\n"));
    if (b.chunked && b.chunked_generated)
        TELK_TRY(out.add_string("Transfer-Encoding: chunked\r\n"));
    TELK_TRY(Telk_altsvc_used_line(t, &out));

    TELK_TRY(write_cookie_line(b));
    if (b.dest.handler->protocol & (PROTO_WS | PROTO_WSS))
        TELK_TRY(Telk_ws_request_lines(t, &out));
    TELK_TRY(write_time_condition(b));
    TELK_TRY(write_user_list(b, t->set.headers, s.credentials_allowed));
    if (s.proxy_absolute && t->set.bits2.sep_headers)
        TELK_TRY(write_user_list(b, t->set.proxyheaders, s.credentials_allowed));

    bool wait_for_100 = false;
    TELK_TRY(write_body_headers(b, &wait_for_100));
    TELK_TRY(out.add("\r\n", 2));

    // The head is complete: only now does the reader stack change further.
    if (b.chunked)
        TELK_TRY(add_reader(t, &kChunkedReader, READER_PHASE_TRANSFER_ENCODE));
    if (wait_for_100)
        TELK_TRY(add_reader(t, &kExpect100Reader, READER_PHASE_PROTOCOL));
    s.chunked_upload = b.chunked;
    s.expect100_waiting = wait_for_100;
    // Telk_http_do reads this after the build: 0 means there is no body to send, while -1, an
    // unknown length, still counts as one.
    s.upload_size = b.upload_length;
    t->req.chunked_upload = b.chunked;
    Telk_pgrs_set_upload_size(t, b.upload_length);
    return TELKE_OK;
}

// Sends what is left of the head; *done once all of it went out.
TELKcode send_head(Transfer* t, bool* done)
{
    HttpState& s = t->http;
    *done = false;
    while (s.head_sent < s.head.length()) {
        size_t n = 0;
        TELKcode rc = Telk_conn_send(t, FIRSTSOCKET, s.head.c_str() + s.head_sent,
                                     s.head.length() - s.head_sent, false, &n);
        // A socket that takes no more is not an error: the call returns with *done false and
        // Telk_http_doing continues later. If 300 of 500 bytes went out, the next send starts at
        // offset 300.
        if (rc == TELKE_AGAIN)
            return TELKE_OK;
        TELK_TRY(rc);
        if (n == 0)
            return TELKE_OK;
        // Just the n bytes accepted in this round are traced and counted, so a head sent in pieces
        // is not reported twice.
        Telk_debug_data(t, TELKINFO_HEADER_OUT, s.head.c_str() + s.head_sent, n);
        s.head_sent += n;
        t->info.request_size += int64_t(n);
    }
    *done = true;
    return TELKE_OK;
}

// ---- "cr-exp100"

struct Expect100Ctx {
    ClientReader base;
    Expect100State state;
    // Set on the change to Waiting; it has no meaning in the states before that.
    TimePoint start;
};

Expect100Ctx& exp100_ctx(ClientReader* r)
{
    return Telk_stack_ctx<Expect100Ctx>(r);
}

// The reader is added while the head is merely built, so it cannot start its clock yet.
TELKcode exp100_init(Transfer*, ClientReader* r)
{
    exp100_ctx(r).state = Expect100State::AwaitingHead;
    return TELKE_OK;
}

// Ends the wait, whether by timeout or by an answer. Both hold flags must go, or sending would
// stay paused, and the timer of 0 ms makes the transfer run again soon instead of waiting for the
// next socket event.
void exp100_go(Transfer* t, Expect100Ctx& c)
{
    c.state = Expect100State::BodyFlows;
    t->req.keepon &= ~(KEEP_SEND_HOLD | KEEP_SEND_TIMED);
    t->http.expect100_waiting = false;
    Telk_expire_done(t, TIMEOUT_EXPECT_100);
    Telk_expire(t, 0, TIMEOUT_RUN_NOW);
}

// Reports no bytes and no end of stream while the body is held, which tells the caller to come
// back later. The states run from AwaitingHead through Waiting to BodyFlows, after which reads
// pass to the next reader.
TELKcode exp100_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    Expect100Ctx& c = exp100_ctx(r);
    *nread = 0;
    *eos = false;
    switch (c.state) {
    case Expect100State::AwaitingHead:
        // The clock starts when the last byte of the head is out, so a slow send of the head does
        // not use up the waiting time.
        if (t->http.head_sent < t->http.head.length())
            return TELKE_OK;
        c.start = Telk_now();
        Telk_expire(t, t->set.expect_100_timeout, TIMEOUT_EXPECT_100);
        t->req.keepon |= KEEP_SEND_TIMED;
        c.state = Expect100State::Waiting;
        return TELKE_OK;
    case Expect100State::Waiting:
        // A read may come before the time is up, so the hold flag is set again. With a timeout of
        // 1000 ms, a read after 400 ms returns nothing and one after 1000 ms lets the body go.
        if (Telk_timediff_ms(Telk_now(), c.start) < t->set.expect_100_timeout) {
            t->req.keepon |= KEEP_SEND_TIMED;
            return TELKE_OK;
        }
        exp100_go(t, c);
        Telk_infof(t, "Done waiting for 100-continue");
        break;
    case Expect100State::Failed: return TELKE_READ_ERROR;
    case Expect100State::BodyFlows: break;
    }
    // The timeout case breaks out of the switch to here, so the same call that ends the wait
    // already delivers body bytes.
    return Telk_reader_read(t, r->next, buf, len, nread, eos);
}

// After a premature end the state is Failed, so a later read returns an error and cannot send body
// bytes for a request that was given up.
void exp100_done(Transfer* t, ClientReader* r, bool premature)
{
    Expect100Ctx& c = exp100_ctx(r);
    t->req.keepon &= ~KEEP_SEND_TIMED;
    Telk_expire_done(t, TIMEOUT_EXPECT_100);
    c.state = premature ? Expect100State::Failed : Expect100State::BodyFlows;
    Telk_expire(t, 0, TIMEOUT_RUN_NOW);
}

} // namespace

constinit ReaderType const kExpect100Reader = {
    .name = "cr-exp100",
    .init = exp100_init,
    .read = exp100_read,
    .close = Telk_reader_def_close,
    .needs_rewind = Telk_reader_def_needs_rewind,
    .total_length = Telk_reader_def_total_length,
    .resume_from = Telk_reader_def_resume_from,
    .rewind = Telk_reader_def_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = exp100_done,
    .context_size = sizeof(Expect100Ctx),
};

// Without the reader the request never waited, and there is nothing to do. AwaitingHead is
// accepted too, since an answer can arrive before the first read has started the clock. Failed is
// left alone, so a late answer does not revive an ended upload.
void Telk_http_exp100_send_anyway(Transfer* t)
{
    ClientReader* r = Telk_reader_find_by_type(t, &kExpect100Reader);
    if (!r)
        return;
    Expect100Ctx& c = exp100_ctx(r);
    if (c.state == Expect100State::Waiting || c.state == Expect100State::AwaitingHead)
        exp100_go(t, c);
}

void Telk_http_state_reset(HttpState* s)
{
    // The next request's head is about as long as this one: keep an ordinary head's storage, so
    // requests on a kept-alive connection do not allocate it anew.
    empty_kept(s->head);
    // Must go back to 0 together with the head: a leftover offset would make send_head skip the
    // start of the next one.
    s->head_sent = 0;
    s->cookiehost.reset();
    s->credentials_allowed = false;
    s->expect100_waiting = false;
    s->chunked_upload = false;
    s->upload_size = -1;
}

void Telk_http_transfer_start(HttpState* s)
{
    Telk_http_state_reset(s);
    Telk_headers_clear(&s->headers);
    // Telk_http_state_reset leaves these flags alone because they must survive from one request to
    // the next within a transfer: a retry after a 417, for example, has to find expect100_disabled
    // still set.
    s->expect100_disabled = false;
    s->http10_seen = false;
    s->proxy_absolute = false;
    s->auth_negotiating = false;
    s->upgrade_websocket = false;
}

bool Telk_http_auth_allowed_to_host(Transfer const* t)
{
    return t->http.credentials_allowed;
}

char const* Telk_http_find_user_header(Transfer* t, char const* name, size_t length)
{
    return slist_find_header(t->set.headers, name, length);
}

char const* Telk_http_find_proxy_header(Transfer* t, char const* name, size_t length)
{
    bool separate = t->http.proxy_absolute && t->set.bits2.sep_headers;
    return slist_find_header(separate ? t->set.proxyheaders : t->set.headers, name, length);
}

// "Accept:  a/b " gives "a/b", and "Host;" gives an empty string, not null. Callers that pass a
// line found by name can therefore read null as lack of memory. The caller owns the copy and
// releases it with tfree or an OwnedString.
char* Telk_http_header_value_copy(char const* line)
{
    size_t sep = std::strcspn(line, ":;");
    if (!line[sep])
        return nullptr;
    char const* v = line + sep + 1;
    while (is_blank(*v))
        ++v;
    size_t n = std::strlen(v);
    while (n && (is_blank(v[n - 1]) || v[n - 1] == '\r' || v[n - 1] == '\n'))
        --n;
    if (n > HTTP_HEADER_VALUE_MAX)
        n = HTTP_HEADER_VALUE_MAX;
    return static_cast<char*>(tmemdup0(v, n));
}

bool Telk_http_header_has_token(char const* line, char const* prefix, char const* token)
{
    size_t plen = std::strlen(prefix);
    // The prefixes used here end in a colon, so an entry in the "Name;" form does not match.
    if (!ascii_nequal_nocase(line, prefix, plen) || std::strlen(line) < plen)
        return false;
    char const* v = line + plen;
    while (is_blank(*v))
        ++v;
    size_t n = std::strlen(v);
    while (n && is_blank(v[n - 1]))
        --n;
    size_t tlen = std::strlen(token);
    // The token is searched as plain text, so "chunked" is found in "gzip, chunked". Writing the
    // bound as i + tlen <= n avoids n - tlen, which would wrap around for a value shorter than the
    // token.
    for (size_t i = 0; i + tlen <= n; ++i) {
        if (ascii_nequal_nocase(v + i, token, tlen))
            return true;
    }
    return false;
}

// Appends to out, and on failure cuts it back to the length it had on entry, so earlier content
// survives and no partial head remains. The scratch buffers are emptied first because the build
// steps append to them.
TELKcode Telk_http_build_request(Transfer* t, DynBuf* out)
{
    size_t start = out->length();
    HttpState& s = t->http;
    for (DynBuf* scratch : {&s.build_host_line, &s.build_path, &s.build_target})
        empty_kept(*scratch);
    Build b{.t = t,
            .out = out,
            .dest = {},
            .host_line = s.build_host_line,
            .path = s.build_path,
            .target = s.build_target};
    TELKcode rc = build(b);
    if (rc == TELKE_OK)
        return TELKE_OK;
    if (rc == TELKE_TOO_LARGE)
        Telk_failf(t, "HTTP request too large");
    if (out->length() > start)
        (void)out->set_length(start);
    return rc;
}

TELKcode Telk_http_do(Transfer* t, bool* done)
{
    HttpState& s = t->http;
    *done = false;
    // Every request of a transfer (a followed redirect included) starts with fresh progress and
    // size: what the previous response announced or ignored does not carry over.
    TELK_TRY(Telk_req_start(t));
    t->req.max_download = -1;
    t->req.discard_body = false;
    Telk_http_state_reset(&s);
    Telk_http_request_init(t); // the response to this request starts with a status line
    // A new connection starts marked for closing; HTTP/1.1 keeps it unless the response says
    // otherwise (RFC 9112 section 9.3).
    if (t->conn)
        Telk_conncontrol(t->conn, CONNCTRL_KEEP);
    // A request to an HTTP proxy that does not tunnel names its target in absolute form and may
    // carry the proxy's own header list (RFC 9112 section 3.2.2).
    s.proxy_absolute = t->conn && t->conn->bits.httpproxy && !t->conn->bits.tunnel_proxy;
    // proxy_absolute has to be set before this call, which chooses the form of the target and the
    // header lists by it. The reset above must come earlier too, since the head is appended to
    // s.head.
    TELK_TRY(Telk_http_build_request(t, &s.head));
    t->req.keepon = 0;
    // Receiving is enabled from the start, sending just when there is a body: an upload size of 0
    // leaves KEEP_SEND out, 10 or -1 includes it.
    Telk_xfer_setup1(t, KEEP_RECV | (s.upload_size != 0 ? KEEP_SEND : 0), -1, true);
    return send_head(t, done);
}

// Called again while *done is false. The head must stay unchanged between calls, because head_sent
// is an offset into it.
TELKcode Telk_http_doing(Transfer* t, bool* done)
{
    return send_head(t, done);
}

} // namespace telk

// Server push needs HTTP/2, which this build does not speak: there are never pushed headers to read.
extern "C" {

// A caller that counts up from index 0 until it gets null stops at once.
TELK_EXPORT char* telk_pushheader_bynum(struct telk_pushheaders*, size_t)
{
    return nullptr;
}

TELK_EXPORT char* telk_pushheader_byname(struct telk_pushheaders*, const char*)
{
    return nullptr;
}

} // extern "C"

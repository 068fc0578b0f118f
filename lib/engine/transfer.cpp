#include "engine/transfer.h"

#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "url/urlapi.h"
#include "util/alloc.h"

namespace telk {

namespace {

inline constexpr int MAX_RETRIES = 5;

// The URL of the TELKOPT_TELKU handle becomes the current URL.
TELKcode url_from_handle(Transfer* t)
{
    char* url = nullptr;
    if (Telk_url_get(static_cast<UrlRecord const*>(t->set.uh), TELKUPART_URL, &url, 0) != TELKUE_OK) {
        Telk_failf(t, "No URL set");
        return TELKE_URL_MALFORMAT;
    }
    if (t->change.url_alloc)
        tfree(t->change.url);
    t->change.url = url;
    t->change.url_alloc = true;
    return TELKE_OK;
}

bool speaks_http(ProtocolHandler const* h)
{
    return h && (h->protocol & (PROTO_FAMILY_HTTP | PROTO_RTSP));
}

} // namespace

TELKcode Telk_pretransfer(Transfer* t)
{
    if (t->set.uh) {
        TELK_TRY(url_from_handle(t));
    } else if (!t->set.str[STRING_URL]) {
        Telk_failf(t, "No URL set");
        return TELKE_URL_MALFORMAT;
    } else if (t->change.url != t->set.str[STRING_URL]) {
        if (t->change.url_alloc)
            tfree(t->change.url);
        t->change.url = t->set.str[STRING_URL];
        t->change.url_alloc = false;
    }
    // Cookies, HSTS, the RESOLVE list, the User-Agent line and the credential copies join here with
    // the subsystems that own them.
    Telk_reset_info(t);
    Telk_http_transfer_init(t); // a new transfer forgets the redirects and first host of the last
    Telk_pgrs_reset_sizes(t);
    Telk_pgrs_start_now(t);
    // Until requests get their own start, each transfer begins with an empty one of unknown size.
    t->req.size = -1;
    t->req.max_download = -1;
    t->req.bytecount = 0;
    t->req.writebytecount = 0;
    t->req.headerbytecount = 0;
    t->req.keepon = 0;
    return TELKE_OK;
}

TELKcode Telk_xfer_step(Transfer* t, TimePoint, bool* done)
{
    *done = false;
    return Telk_protocol_unsupported(t, t->conn && t->conn->handler ? t->conn->handler->scheme : "");
}

TELKcode Telk_retry_request(Transfer* t, char** url)
{
    *url = nullptr;
    Connection* conn = t->conn;
    if (!conn)
        return TELKE_OK;
    ProtocolHandler const* h = conn->handler;
    // A body already sent elsewhere than over HTTP cannot be replayed, and a request whose response
    // began is not repeated.
    if (t->state.upload && !speaks_http(h))
        return TELKE_OK;
    if (t->req.bytecount + t->req.headerbytecount != 0)
        return TELKE_OK;
    if (!conn->bits.reuse || (t->req.no_body && !(h && (h->protocol & PROTO_FAMILY_HTTP))))
        return TELKE_OK;
    if (t->retrycount++ >= MAX_RETRIES) {
        Telk_failf(t, "Connection died, tried %d times before giving up", MAX_RETRIES);
        t->retrycount = 0;
        return TELKE_SEND_ERROR;
    }
    Telk_infof(t, "Connection died, retrying a fresh connect (retry count: %d)", t->retrycount);
    *url = tstrdup(t->change.url);
    if (!*url)
        return TELKE_OUT_OF_MEMORY;
    Telk_conn_mark_for_closing(t, "retrying a fresh connect");
    t->req.rewind_read = true;
    return TELKE_OK;
}

TELKcode Telk_req_done(Transfer* t, bool)
{
    Telk_client_reset(t);
    return TELKE_OK;
}

} // namespace telk

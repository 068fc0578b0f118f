// The HTTP state a transfer record embeds: what one transfer keeps between and across its requests
// (HttpState, lib/http/http_req.cpp) and of its responses (HttpResponseState, lib/http/http_resp.cpp).
// Only the records: the operations on them are in http.h and http_resp.h.
#pragma once

#include "easy/settings.h"
#include "http/headers.h"
#include "mime/mime.h"
#include "util/alloc.h"
#include "util/dynbuf.h"

#include <cstddef>
#include <cstdint>

struct Telk_url;

namespace telk {

struct CookieTransfer; // http/cookie.cpp
struct HstsCache;      // http/hsts.cpp

// The request head holds at most this many bytes, the terminating NUL included.
inline constexpr size_t HTTP_REQUEST_HEAD_MAX = 1048576;

// What one transfer keeps between and across its HTTP requests. Embedded in the Transfer record
// (zero-initialised with it); Telk_http_state_reset clears the per-request part.
struct HttpState {
    // The head of the current request and how much of it went out.
    DynBuf head{HTTP_REQUEST_HEAD_MAX};
    size_t head_sent;
    // Scratch space of the head builder (the Host line, the path with query, the request target),
    // kept between requests like the head itself.
    DynBuf build_host_line{HTTP_REQUEST_HEAD_MAX};
    DynBuf build_path{HTTP_REQUEST_HEAD_MAX};
    DynBuf build_target{HTTP_REQUEST_HEAD_MAX};

    // The host a user "Host" header named, for the cookie lookup; absent when none.
    OwnedString cookiehost;
    // The transfer's cookie state (owned by lib/http/cookie.cpp; null until cookies are used).
    CookieTransfer* cookie;
    // The transfer's own HSTS cache (owned by lib/http/hsts.cpp; null when none or shared).
    HstsCache* hsts;

    // Set by others, read here:
    bool expect100_disabled; // the server answered 417: retry without "Expect" (response handling)
    bool http10_seen;        // an HTTP/1.0 response arrived on this transfer or its connection
    bool proxy_absolute;     // the request goes to an HTTP proxy without a tunnel (connection set-up)
    bool auth_negotiating;   // an authentication negotiation round: no body (authentication)
    bool upgrade_websocket;  // a protocol upgrade is requested (WebSocket)
    // The WebSocket handshake of the current request: the key sent and what the answer confirmed
    // (WS_SEEN_* bits), set by the WebSocket module.
    char ws_key[25];
    unsigned ws_seen;

    // Set while building, read by the transfer loop and response handling:
    bool credentials_allowed; // user credentials may go to this request's host (see below)
    bool expect100_waiting;   // the body is held back until 100 or the timeout
    bool chunked_upload;      // the body goes out chunked
    int64_t upload_size;      // the body length the head announces, -1 unknown

    // The response headers of every request of the transfer (telk_easy_header).
    HeaderStore headers;
    // The top part of a MIMEPOST or HTTPPOST body, made for each request that sends one.
    MimePost mimepost;
};

struct HttpResponseState {
    // Of the current request (Telk_http_request_init).
    int status;       // three-digit status code
    int version;      // 9, 10 or 11 (20 and 30 while refusing them)
    int header_count; // lines of the current block; 0 means the next line is a status line
    bool in_headers;
    bool ws_leftover;  // the bytes after a 101 header block belong to the WebSocket receive queue
    bool version_seen; // a status line was parsed in this request (a 1xx block came before)
    bool no_body;      // 1xx, 204, 304
    bool ignore_length;
    bool ignore_body;
    bool range_ok;
    bool range_seen; // a Content-Range came with the response
    bool trailers_announced;
    bool auth_problem;
    bool close;  // the connection is to be closed after this response
    bool http09; // the response is an HTTP/0.9 body without headers
    int64_t resume_from;
    int64_t content_length;        // the Content-Length of this response, -1 before one was seen
    int64_t header_bytes;          // counted for the result
    int64_t deducted_header_bytes; // bytes of 1xx blocks
    int64_t response_header_bytes; // all header bytes of this request
    bool newurl_is_retry;          // the URL to follow repeats this request (417), no Location

    // Of the whole transfer (Telk_http_transfer_init). The flags request building reads
    // (expect100_disabled, http10_seen) live in HttpState; where the transfer started and what its
    // redirects changed, in the transfer's OriginRecord (easy/origin.h).
    int64_t xfer_header_bytes;
    Telk_url* uh; // owned: the current URL, redirect targets are resolved against it
};

} // namespace telk

// The response side of HTTP/1.x: the resumable status line and header parser behind the handler's
// write_response slot, the decisions at the end of a header block (fail, follow, receive a body), the
// done slot's empty-reply check and the follow slot that moves a transfer to a redirect target.
//
// Everything works on the Transfer alone, so a test can feed response bytes without a connection; when
// the transfer has a connection, closing decisions are also marked on it.
#pragma once

#include "easy/settings.h"
#include "engine/protocol.h"
#include "http/http_state.h"
#include "util/strparse.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

struct Telk_url;

namespace telk {

struct Transfer;

// One header line (its line feed included) must fit into the transfer's header buffer of
// MAX_HEADER_BUFFER bytes; these limit what one response and one transfer may send in total.
inline constexpr size_t MAX_HTTP_RESP_HEADER_SIZE = 307200;
inline constexpr size_t MAX_HTTP_XFER_HEADER_SIZE = 6144000;
// Retry-After values above this many seconds are capped.
inline constexpr int64_t RETRY_AFTER_MAX = 21600;

// One response header line as the handlers of the response-header table see it.
struct ResponseHeader {
    char const* line; // the whole line, its line end included
    size_t len;
    char const* rest; // the bytes right after the name's colon
    TextSpan value;   // the value without surrounding blanks and the line end
};
// Acts on one header line whose name matched; an error fails the response.
using ResponseHeaderHandler = TELKcode (*)(Transfer* t, ResponseHeader const& header);
// A row of the table: the header name with its colon, matched ignoring case.
struct ResponseHeaderRow {
    char const* name;
    size_t name_len;
    ResponseHeaderHandler handle;
};

// Resets the transfer-wide state when a transfer starts (releasing what an earlier one left).
void Telk_http_transfer_init(Transfer* t);
// Resets the per-request state before a request's response is read (the first request and every
// follow-up): the next bytes are parsed as a status line.
void Telk_http_request_init(Transfer* t);
// Releases what the state owns (handle clean-up).
void Telk_http_resp_free(Transfer* t);

// The write_response slot: headers first, the rest as body (the end of the stream flagged with eos).
// Any split of the response gives the same result. Errors: 1 for a refused version or HTTP/0.9, 8 for
// a malformed status or header line, 100 for a header line that does not fit the 102400-byte buffer,
// 56 for too many header bytes, 22 for FAILONERROR, 33 and 63 from the body decision, 27.
[[nodiscard]] TELKcode Telk_http_write_response(Transfer* t, char const* buf, size_t len, bool eos);
// The write_response_header slot: one complete header line through the header line handler.
[[nodiscard]] TELKcode Telk_http_write_response_header(Transfer* t, char const* buf, size_t len);
// The done slot: an empty reply (no header and no body byte) is error 52.
[[nodiscard]] TELKcode Telk_http_done(Transfer* t, TELKcode status, bool premature);
// The follow slot: Fake records where url (resolved against the current URL) would lead; Retry and
// Redirect make it the transfer's URL, a Redirect counting against MAXREDIRS (47 past it, the target
// still recorded), refused outside REDIR_PROTOCOLS (1), changing the method after 301/302/303 and
// dropping the credentials when it leaves the first host, port or scheme. A failure keeps the URL.
[[nodiscard]] TELKcode Telk_http_follow(Transfer* t, char const* url, FollowKind kind);

// The user name and password to send on the current request (null once a redirect left the first
// host, port or scheme without UNRESTRICTED_AUTH).
char const* Telk_http_user(Transfer const* t);
char const* Telk_http_password(Transfer const* t);

} // namespace telk

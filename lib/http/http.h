// HTTP/1.x requests: the per-transfer HTTP state, the request head builder and the operations of the
// http and https protocol handlers.
//
// The request head is built in one buffer (Telk_http_build_request), which the handler's do slot then
// sends through the connection's filter chain. Response handling keeps its own state next to this one.
#pragma once

#include "engine/creader.h"
#include "util/alloc.h"
#include "util/dynbuf.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ClientReader;
struct Connection;
struct Pollset;
struct ProtocolHandler;

// The descriptors of the http and https schemes (listed by the scheme registry).
extern ProtocolHandler const Telk_http_handler;
extern ProtocolHandler const Telk_https_handler;

// The request head holds at most this many bytes, the terminating NUL included.
inline constexpr size_t HTTP_REQUEST_HEAD_MAX = 1048576;
// Between requests a head buffer up to this size keeps its storage; a larger one is released.
inline constexpr size_t HTTP_HEAD_KEEP_MAX = 4096;
// Uploads larger than this (or of unknown size) ask the server for "100-continue" first.
inline constexpr int64_t EXPECT_100_THRESHOLD = 1048576;
// header_value_copy never returns more than this.
inline constexpr size_t HTTP_HEADER_VALUE_MAX = 307200;

// States of the "cr-exp100" reader.
enum class Expect100State : uint8_t {
    BodyFlows = 0,    // reads pass straight to the next reader
    Waiting = 1,      // the request head is out, the body is held until 100 or the timeout
    AwaitingHead = 2, // the request head is not sent yet
    Failed = 3,
};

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

    // The first host of the transfer (taken from the connection for every request that is not a
    // redirect follow): credentials and cookies go only there.
    OwnedString first_host;
    OwnedString first_host_kept; // the previous transfer's, reused when the next one names the same host
    int first_remote_port;
    uint32_t first_remote_protocol;
    // The host a user "Host" header named, for the cookie lookup; absent when none.
    OwnedString cookiehost;

    // Set by others, read here:
    bool this_is_a_follow;    // the request follows a redirect (response handling)
    bool drop_custom_request; // the redirect asked to use the plain method (response handling)
    bool expect100_disabled;  // the server answered 417: retry without "Expect" (response handling)
    bool http10_seen;         // an HTTP/1.0 response arrived on this transfer or its connection
    bool proxy_absolute;      // the request goes to an HTTP proxy without a tunnel (connection set-up)
    bool auth_negotiating;    // an authentication negotiation round: no body (authentication)
    bool upgrade_websocket;   // a protocol upgrade is requested (WebSocket)

    // Set while building, read by the transfer loop and response handling:
    bool credentials_allowed; // user credentials may go to this request's host (see below)
    bool expect100_waiting;   // the body is held back until 100 or the timeout
    bool chunked_upload;      // the body goes out chunked
    int64_t upload_size;      // the body length the head announces, -1 unknown
};

// Clears what belongs to one request, keeping the first-host memory and the flags others set.
void Telk_http_state_reset(HttpState* s);
// Clears everything, for the start of a new transfer (or a handle reset): the first host, the
// redirect and 417 flags and what an HTTP/1.0 server taught.
void Telk_http_transfer_start(HttpState* s);

// Builds the complete request head of t's current request into out (appending) and installs the
// upload readers. Works without a connection: the host and port then come from the URL. Errors: 43
// for a value that would put CR or LF into the head, 100 "HTTP request too large", 25 for an upload of
// unknown size over HTTP/1.0, 27, and the errors of reader set-up.
[[nodiscard]] TELKcode Telk_http_build_request(Transfer* t, DynBuf* out);

// The handler slots: do builds the head and starts sending it; doing sends what is left.
[[nodiscard]] TELKcode Telk_http_do(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_http_doing(Transfer* t, bool* done);
// setup_connection: nothing to prepare per connection for HTTP/1.x over TCP.
[[nodiscard]] TELKcode Telk_http_setup_connection(Transfer* t, Connection* c);
// protocol_connect: plain HTTP has no protocol-level handshake, so it is done at once.
[[nodiscard]] TELKcode Telk_http_connect(Transfer* t, bool* done);
// pollset_doing: the rest of the request head waits for the socket to take more.
[[nodiscard]] TELKcode Telk_http_pollset_doing(Transfer* t, Connection* c, Pollset* ps);

// The first TELKOPT_HTTPHEADER entry whose name (length bytes, any case) is followed directly by ":"
// or ";"; null when none.
char const* Telk_http_find_user_header(Transfer* t, char const* name, size_t length);
// The same on TELKOPT_PROXYHEADER when the lists are kept apart and the request goes to the proxy.
char const* Telk_http_find_proxy_header(Transfer* t, char const* name, size_t length);
// A new string with the trimmed value after the first ":" or ";" of line (at most
// HTTP_HEADER_VALUE_MAX bytes); null without a separator or when memory runs out.
[[nodiscard]] char* Telk_http_header_value_copy(char const* line);
// True when line starts with prefix (any case) and token occurs in its trimmed value (any case).
bool Telk_http_header_has_token(char const* line, char const* prefix, char const* token);

// Whether credentials given for the transfer may go with the request being built (or last built):
// always for the first request and with TELKOPT_UNRESTRICTED_AUTH; after a redirect only when the
// request goes to the first host (any case), its port and protocol. User Authorization and Cookie
// headers obey it, and so must every credential the authentication step adds.
bool Telk_http_auth_allowed_to_host(Transfer const* t);

// The 100-continue wait: a status 100 arrived, or the response says to send the body anyway.
void Telk_http_exp100_send_anyway(Transfer* t);
extern ReaderType const kExpect100Reader; // "cr-exp100", phase READER_PHASE_PROTOCOL

} // namespace telk

// HTTP/1.x requests: the per-transfer HTTP state, the request head builder and the operations of the
// http and https protocol handlers.
//
// The request head is built in one buffer (Telk_http_build_request), which the handler's do slot then
// sends through the connection's filter chain. Response handling keeps its own state next to this one.
#pragma once

#include "engine/creader.h"
#include "http/http_state.h"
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
struct SubsystemLifecycle;

// The descriptors of the http and https schemes (listed by the scheme registry).
extern ProtocolHandler const Telk_http_handler;
extern ProtocolHandler const Telk_https_handler;
// HTTP's row of the subsystem lifecycle: a transfer starts without the 417 and HTTP/1.0 lessons and
// the response state of the last; reset and destroy release the response side's URL.
extern SubsystemLifecycle const Telk_http_lifecycle;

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

// Clears what belongs to one request, keeping the flags others set.
void Telk_http_state_reset(HttpState* s);
// Clears everything, for the start of a new transfer: the 417 flag and what an HTTP/1.0 server taught.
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
// Telk_origin_credentials_allowed for the request's host, port and protocol, decided when the head is
// built. User Authorization and Cookie headers obey it, and so must every credential the
// authentication step adds.
bool Telk_http_auth_allowed_to_host(Transfer const* t);

// The 100-continue wait: a status 100 arrived, or the response says to send the body anyway.
void Telk_http_exp100_send_anyway(Transfer* t);
extern ReaderType const kExpect100Reader; // "cr-exp100", phase READER_PHASE_PROTOCOL

} // namespace telk

// The points where request building meets the subsystems that contribute to a request head:
// authentication, cookies, content codings, MIME posts, WebSocket upgrades, the header collector and
// alternative services. Each subsystem replaces its point's body in http_seams.cpp; until it does, the
// point contributes nothing (MIME posts, which cannot be sent without their encoder, are refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
enum class HttpRequestKind : uint8_t;
class DynBuf;

// Adds the header-collecting writer unless the transfer already has one.
[[nodiscard]] TELKcode Telk_http_seam_header_collector(Transfer* t);
// Appends the Authorization and Proxy-Authorization lines (each ending in CR LF) for the request
// method, kind and path to authorization and proxy_authorization. Host credentials go only where
// Telk_http_auth_allowed_to_host allows them (decided for this request before the call). Defined
// by the authentication module (http/auth.cpp).
[[nodiscard]] TELKcode Telk_http_seam_output_auth(Transfer* t, char const* method, HttpRequestKind kind,
                                                  char const* path, DynBuf* authorization,
                                                  DynBuf* proxy_authorization);
// The content codings this build decodes, for an empty TELKOPT_ACCEPT_ENCODING ("" for none).
char const* Telk_http_seam_builtin_encodings();
// Prepares a legacy-form or MIME body: installs its reader, *size its total length, and appends the
// top part's header lines to headers.
[[nodiscard]] TELKcode Telk_http_seam_mime_setup(Transfer* t, DynBuf* headers, int64_t* size);
// Appends the cookies of the store matching host, path and security to out, which already holds
// *written cookies; *running is the line length so far. Sets *stopped when the line is full.
[[nodiscard]] TELKcode Telk_http_seam_cookie_store(Transfer* t, char const* host, char const* path,
                                                   bool secure, DynBuf* out, size_t* written, size_t* running,
                                                   bool* stopped);
// Appends the WebSocket upgrade lines.
[[nodiscard]] TELKcode Telk_http_seam_websocket_lines(Transfer* t, DynBuf* out);
// Appends "Alt-Used: host:port\r\n" when the connection was made to an alternative service.
[[nodiscard]] TELKcode Telk_http_seam_alt_used(Transfer* t, DynBuf* out);

} // namespace telk

// The point where request building meets authentication, which has no module yet: until it moves
// into its own, it contributes nothing. The other contributors to a request head have their entry
// points in their modules (cookie.h, ws.h, altsvc.h, headers.h, content_encoding.h, http_mime.h).
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
class DynBuf;

// Appends the Authorization and Proxy-Authorization lines (each ending in CR LF) for the request
// method and path to authorization and proxy_authorization. Host credentials go only where
// Telk_http_auth_allowed_to_host allows them (decided for this request before the call).
[[nodiscard]] TELKcode Telk_http_seam_output_auth(Transfer* t, char const* method, char const* path,
                                                  DynBuf* authorization, DynBuf* proxy_authorization);

} // namespace telk

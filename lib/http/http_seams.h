// The points where request building meets the subsystems that contribute to a request head and have
// no module yet: authentication, content codings, MIME posts and the header collector. Each subsystem
// moves its point into its own module; until it does, the point contributes nothing (MIME posts, which
// cannot be sent without their encoder, are refused). Cookies, WebSocket upgrades and alternative
// services have theirs in cookie.h, ws.h and altsvc.h.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
class DynBuf;

// Adds the header-collecting writer unless the transfer already has one.
[[nodiscard]] TELKcode Telk_http_seam_header_collector(Transfer* t);
// Appends the Authorization and Proxy-Authorization lines (each ending in CR LF) for the request
// method and path to authorization and proxy_authorization. Host credentials go only where
// Telk_http_auth_allowed_to_host allows them (decided for this request before the call).
[[nodiscard]] TELKcode Telk_http_seam_output_auth(Transfer* t, char const* method, char const* path,
                                                  DynBuf* authorization, DynBuf* proxy_authorization);
// The content codings this build decodes, for an empty TELKOPT_ACCEPT_ENCODING ("" for none).
char const* Telk_http_seam_builtin_encodings();
// Prepares a legacy-form or MIME body: installs its reader, *size its total length, and appends the
// top part's header lines to headers.
[[nodiscard]] TELKcode Telk_http_seam_mime_setup(Transfer* t, DynBuf* headers, int64_t* size);

} // namespace telk

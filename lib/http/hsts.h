// HTTP Strict Transport Security (RFC 6797): the cache of hosts that must be reached over HTTPS. The
// cache is not built yet: no URL is upgraded.
#pragma once

#include <telk/telk.h>

struct Telk_url;

namespace telk {

struct Transfer;

// Connection set-up, before the URL is taken apart: an "http" URL whose host the cache knows becomes
// "https" ("Switched from HTTP to HTTPS due to HSTS => %s"). The rewrite works on a copy: url may be
// the transfer's memo of its URL.
[[nodiscard]] TELKcode Telk_hsts_upgrade(Transfer* t, ::Telk_url const* url);

} // namespace telk

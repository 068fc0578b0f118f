// The URL handle operations behind the exported telk_url_* functions, for library code that holds a
// record directly.
#pragma once

#include "url/url.h"

#include <telk/telk.h>

namespace telk {

// telk_url_get: *part receives a new string (release with telk_free) or null on failure.
[[nodiscard]] TELKUcode Telk_url_get(UrlRecord const* u, unsigned what, char** part, unsigned flags);
// telk_url_set: content null clears the part; a relative TELKUPART_URL is resolved against u.
[[nodiscard]] TELKUcode Telk_url_set(UrlRecord* u, unsigned what, char const* content, unsigned flags);
// A deep copy, or null when memory runs out.
[[nodiscard]] UrlRecord* Telk_url_dup(UrlRecord const* in);

} // namespace telk

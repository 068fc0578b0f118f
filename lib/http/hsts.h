// HTTP Strict Transport Security (RFC 6797): the cache of hosts that must be reached over HTTPS. A
// cache belongs to one transfer or, through a share handle, to every transfer attached to it (used
// under the share's HSTS lock). Entries come from Strict-Transport-Security headers over TLS and from
// the files of TELKOPT_HSTS; the last file named is written back when the handle goes.
#pragma once

#include "easy/lifecycle.h"

#include <cstdint>
#include <telk/telk.h>

struct Telk_url;

namespace telk {

struct Transfer;
struct ResponseHeader;
struct HstsCache;

inline constexpr int64_t HSTS_UNLIMITED = INT64_MAX; // an entry that never expires
inline constexpr size_t HSTS_HOST_MAX = 2048;

struct HstsEntry {
    HstsEntry* next;
    char* host; // without a trailing dot
    bool include_subdomains;
    int64_t expires; // seconds since 1970, or HSTS_UNLIMITED
};

[[nodiscard]] HstsCache* Telk_hsts_new();
void Telk_hsts_free(HstsCache* cache);
size_t Telk_hsts_count(HstsCache const* cache);

// One Strict-Transport-Security value received from host: 43 for a value that breaks the rules (no
// max-age, a directive twice, a bad number), 27 without memory.
[[nodiscard]] TELKcode Telk_hsts_parse(HstsCache* cache, char const* host, char const* value);
// The entry that applies to host (a trailing dot ignored), or null; expired entries go on the way.
// With subdomain, an include-subdomains entry for a parent domain applies too (the longest wins).
HstsEntry const* Telk_hsts_lookup(HstsCache* cache, char const* host, bool subdomain);
// Loads a cache file (a file that cannot be opened loads nothing) and remembers it as the save target.
[[nodiscard]] TELKcode Telk_hsts_load(HstsCache* cache, char const* file);
// Writes the cache to file (null: the remembered one; none: nothing to do), never truncating it.
[[nodiscard]] TELKcode Telk_hsts_save(Transfer* t, HstsCache* cache, char const* file);

// Connection set-up: an "http" URL whose host the cache knows becomes "https" ("Switched from HTTP to
// HTTPS due to HSTS => %s"): the record's scheme and the transfer's URL text both change.
[[nodiscard]] TELKcode Telk_hsts_upgrade(Transfer* t, ::Telk_url const* url);
// The "Strict-Transport-Security:" row of the response-header table (acted on over TLS only).
[[nodiscard]] TELKcode Telk_hsts_header(Transfer* t, ResponseHeader const& header);

// The HSTS row of the subsystem lifecycle: makes the cache (HSTS_CTRL or a file named) and loads the
// files when a transfer starts, writes the file and releases the cache when the handle goes.
extern SubsystemLifecycle const Telk_hsts_lifecycle;

} // namespace telk

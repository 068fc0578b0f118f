// Cookies (RFC 6265): the cookie store a transfer sends from and stores into, the cookie file reader,
// the cookie jar writer and the COOKIELIST commands. A store belongs to one transfer or, through a share
// handle, to every transfer attached to it; a shared store is used under the share's cookie lock.
#pragma once

#include "easy/lifecycle.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ResponseHeader;
class DynBuf;
struct CookieStore;

// Limits.
inline constexpr size_t COOKIE_LINE_MAX = 5000;     // a Set-Cookie value or a cookie file line
inline constexpr size_t COOKIE_NAME_MAX = 4094;     // name, and value, each
inline constexpr size_t COOKIE_PAIR_MAX = 4096;     // name and value together
inline constexpr unsigned COOKIES_PER_REQUEST = 50; // accepted from the responses of one request
inline constexpr size_t COOKIES_SENT_MAX = 150;     // returned for one request
inline constexpr size_t COOKIE_HEADER_MAX = 8190;   // the Cookie request line

// One cookie as stored.
struct Cookie {
    Cookie* next; // in the bucket
    char* name;
    char* value;     // "" when empty
    char* path;      // as supplied or derived from the request path; may be null
    char* spath;     // the sanitised path used for matching; may be null
    char* domain;    // without a leading dot; null when none
    int64_t expires; // seconds since 1970; 0 a session cookie, 1 already expired
    uint32_t creationtime;
    bool tailmatch;
    bool secure;
    bool livecookie;
    bool httponly;
    bool prefix_secure;
    bool prefix_host;
};

// A new empty store, or null when memory fails; freed with Telk_cookie_store_free (null is ignored).
[[nodiscard]] CookieStore* Telk_cookie_store_new();
void Telk_cookie_store_free(CookieStore* store);
// The number of cookies in the store.
size_t Telk_cookie_count(CookieStore const* store);

// Parses one Set-Cookie value (header) or one cookie file line and stores the cookie. *stored tells
// whether it was kept; a dropped cookie is not an error, lack of memory is (27). domain and path are
// those of the request (null when unknown); secure tells whether the context is secure.
[[nodiscard]] TELKcode Telk_cookie_add(Transfer* t, CookieStore* store, bool header, bool noexpire,
                                       char const* line, char const* domain, char const* path, bool secure,
                                       bool* stored = nullptr);

// Loads a cookie file ("-" is standard input) into the store; a file that cannot be opened is noted
// and loads nothing. Marks the store running.
[[nodiscard]] TELKcode Telk_cookie_load(Transfer* t, CookieStore* store, char const* file, bool newsession);

// The matching cookies for a request, sorted (longer path, longer domain, longer name, newer first),
// at most COOKIES_SENT_MAX, in *out (an array the caller releases with tfree); *count their number.
[[nodiscard]] TELKcode Telk_cookie_getlist(Transfer* t, CookieStore* store, char const* host,
                                           char const* path, bool secure, Cookie*** out, size_t* count);

// Writes every cookie that has a domain to file ("-" is standard output) in the cookie file format,
// newest first. The target is never truncated: a temporary file in the same directory, created
// exclusively, flushed and synced, is renamed over it; on any failure the target stays as it was.
[[nodiscard]] TELKcode Telk_cookie_save(Transfer* t, CookieStore* store, char const* file);

// A cookie as one cookie file line (without line end), or null when memory fails.
[[nodiscard]] char* Telk_cookie_file_line(Cookie const* c);

// Request building: appends the cookies of the store matching host, path and security to out, which
// already holds *written cookies; *running is the line length so far. Sets *stopped when the line is
// full. Remembers host, path and security for the Set-Cookie headers of the response.
[[nodiscard]] TELKcode Telk_cookie_append_request(Transfer* t, char const* host, char const* path,
                                                  bool secure, DynBuf* out, size_t* written, size_t* running,
                                                  bool* stopped);

// The "Set-Cookie:" row of the response-header table.
[[nodiscard]] TELKcode Telk_cookie_header(Transfer* t, ResponseHeader const& header);

// TELKOPT_COOKIELIST, TELKOPT_COOKIEJAR (creates the store) and TELKOPT_COOKIEFILE null (clears and
// releases a store that is the transfer's own), called by the option code after its own checks.
[[nodiscard]] TELKcode Telk_cookie_option(Transfer* t, TELKoption option, char const* value);
// TELKINFO_COOKIELIST: every cookie with a domain as a cookie file line, or null when none.
[[nodiscard]] telk_slist* Telk_cookie_list(Transfer* t);

// The cookie row of the subsystem lifecycle: loads the cookie files named since the last transfer,
// gives a duplicate an empty store, saves the jar and releases the store when the handle goes.
extern SubsystemLifecycle const Telk_cookie_lifecycle;

} // namespace telk

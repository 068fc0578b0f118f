// Cookies (RFC 6265): the cookie store a transfer sends from and stores into. The store is not built
// yet: no cookie is sent.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
class DynBuf;

// Request building: appends the cookies of the store matching host, path and security to out, which
// already holds *written cookies; *running is the line length so far. Sets *stopped when the line is
// full.
[[nodiscard]] TELKcode Telk_cookie_append_request(Transfer* t, char const* host, char const* path,
                                                  bool secure, DynBuf* out, size_t* written, size_t* running,
                                                  bool* stopped);

} // namespace telk

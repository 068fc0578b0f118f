// The TLS backend seen from the rest of the library. This build has one backend, OpenSSL.
#pragma once

#include <telk/telk.h>

#include <cstddef>

namespace telk {

// Initialises the backend once per process (with the global lock held); reports success.
[[nodiscard]] TELKcode Telk_ssl_global_init();
// Undoes Telk_ssl_global_init when it ran; marks the backend uninitialised.
void Telk_ssl_global_cleanup();
// Backend selection: OpenSSL (id 1, "openssl") is always the selected one.
TELKsslset Telk_ssl_select(int id, char const* name, telk_ssl_backend const*** avail);
// Fills buf with len bytes from the backend's cryptographically secure generator.
[[nodiscard]] TELKcode Telk_ssl_random(unsigned char* buf, size_t len);

} // namespace telk

// The TLS backend seen from the rest of the library. This build has one backend, OpenSSL.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// Initialises the backend once per process (with the global lock held); reports success.
[[nodiscard]] TELKcode Telk_ssl_global_init();
// Undoes Telk_ssl_global_init when it ran; marks the backend uninitialised.
void Telk_ssl_global_cleanup();
// Backend selection: OpenSSL (id 1, "openssl") is always the selected one.
TELKsslset Telk_ssl_select(int id, char const* name, telk_ssl_backend const*** avail);
// What a TLS backend can do beyond the basics; options that need a missing capability are refused with
// TELKE_NOT_BUILT_IN.
inline constexpr unsigned SSLSUPP_CA_PATH = 1 << 0;      // a CA certificate directory
inline constexpr unsigned SSLSUPP_CERTINFO = 1 << 1;     // certificate information for getinfo
inline constexpr unsigned SSLSUPP_PINNEDPUBKEY = 1 << 2; // public key pinning
inline constexpr unsigned SSLSUPP_SSL_CTX = 1 << 3;      // the context callback
inline constexpr unsigned SSLSUPP_TLS13_CIPHERSUITES = 1 << 4;
inline constexpr unsigned SSLSUPP_CAINFO_BLOB = 1 << 5; // CA certificates from memory
inline constexpr unsigned SSLSUPP_CA_CACHE = 1 << 6;    // a cached CA store
inline constexpr unsigned SSLSUPP_CIPHER_LIST = 1 << 7;
inline constexpr unsigned SSLSUPP_CERT_STATUS = 1 << 8; // OCSP stapling request
inline constexpr unsigned SSLSUPP_FALSE_START = 1 << 9;
// True when the selected backend has every capability in bits.
bool Telk_ssl_supports(unsigned bits);

// Fills buf with len bytes from the backend's cryptographically secure generator.
[[nodiscard]] TELKcode Telk_ssl_random(unsigned char* buf, size_t len);

} // namespace telk

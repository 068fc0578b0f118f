// The TLS layer seen from the rest of the library: the "SSL" and "SSL-PROXY" connection filters, the
// TLS settings of a transfer and their copies on a connection, and the library-level operations of the
// backend. Nothing outside lib/vtls talks to the TLS implementation itself; everything goes through the
// filter chain or through the functions here, which forward to the current backend's descriptor.
#pragma once

#include "util/timeval.h"
#include "vtls/tls_config.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
struct ConnFilter;
struct FilterType;
struct Pollset;
class DynBuf;

// ---- The transfer's TLS settings

// TlsConfig::flags.
inline constexpr uint16_t TLSCFG_CERTINFO = 1;
inline constexpr uint16_t TLSCFG_FALSESTART = 2;
inline constexpr uint16_t TLSCFG_EARLYDATA = 4;
inline constexpr uint16_t TLSCFG_ENABLE_BEAST = 8;
inline constexpr uint16_t TLSCFG_NO_REVOKE = 16;
inline constexpr uint16_t TLSCFG_NO_PARTIALCHAIN = 32;
inline constexpr uint16_t TLSCFG_REVOKE_BEST_EFFORT = 64;
inline constexpr uint16_t TLSCFG_NATIVE_CA = 128;
inline constexpr uint16_t TLSCFG_AUTO_CLIENT_CERT = 256;

// One of the transfer's two TLS records (origin or HTTPS proxy): every pointer is borrowed from the
// option store and valid until the option changes.
struct TlsConfig {
    TlsPrimaryConfig primary;
    long* certverifyresult;        // where the verification result goes (the transfer information)
    telk_ssl_ctx_callback fsslctx; // the origin's, used for both
    void* fsslctxp;
    char const* cert_type;
    char const* key;
    telk_blob const* key_blob;
    char const* key_type;
    char const* key_passwd;
    uint16_t flags; // TLSCFG_*
};

// The record of t for the origin or the proxy, filled from the current option values.
void Telk_ssl_easy_config(Transfer* t, bool proxy, TlsConfig* out);

// Deep copies of both of t's primary records into conn; TELKE_OUT_OF_MEMORY leaves conn without any.
[[nodiscard]] TELKcode Telk_ssl_conn_config_init(Transfer* t, Connection* conn);
// Views of t's primary records in conn, copying nothing: enough for a connection built only to be
// matched against the pool, valid while t's options stay as they are. A connection that never
// speaks TLS (plain HTTP without an HTTPS proxy) keeps empty records.
void Telk_ssl_conn_config_borrow(Transfer* t, Connection* conn);
// Turns borrowed views into conn's own copies (nothing to do when it owns them already);
// TELKE_OUT_OF_MEMORY leaves the views as they were.
[[nodiscard]] TELKcode Telk_ssl_conn_config_own(Connection* conn);
void Telk_ssl_conn_config_cleanup(Connection* conn);
// Whether two primary records allow sharing a connection.
bool Telk_ssl_config_equal(TlsPrimaryConfig const& a, TlsPrimaryConfig const& b);
// After a verify option changed: a looser setting is copied into the attached connection's record; a
// stricter one marks that connection not to be reused, since it was not verified the stricter way.
void Telk_ssl_conn_config_update(Transfer* t, bool proxy);

// ---- Filters

extern FilterType const kTlsFilter;      // "SSL"
extern FilterType const kTlsProxyFilter; // "SSL-PROXY"

// A new "SSL" (or "SSL-PROXY") filter directly above cf_at.
[[nodiscard]] TELKcode Telk_ssl_cf_insert_after(ConnFilter* cf_at, Transfer* t);
[[nodiscard]] TELKcode Telk_ssl_proxy_cf_insert_after(ConnFilter* cf_at, Transfer* t);
// A new "SSL" filter on top of the chain sockindex of conn: upgrading a plain connection (STARTTLS-style
// commands). The caller connects the chain afterwards (Telk_conn_connect) until it reports done.
[[nodiscard]] TELKcode Telk_ssl_cf_add(Transfer* t, Connection* conn, int sockindex);
// Shuts TLS on sockindex down (sending close-notify when asked), waiting at most the shutdown timeout,
// and takes the "SSL" filter out of the chain; the filters below stay open.
[[nodiscard]] TELKcode Telk_ssl_cf_remove(Transfer* t, int sockindex, bool send_shutdown);

bool Telk_ssl_cf_is_proxy(ConnFilter const* cf);
// The backend's internal handle (SSL_CTX for TELKINFO_TLS_SESSION, SSL otherwise) of the first TLS
// filter of the chain, or null.
void* Telk_ssl_get_internals(Transfer* t, int sockindex, int info);

// ---- Library level

[[nodiscard]] TELKcode Telk_ssl_global_init();
void Telk_ssl_global_cleanup();
TELKsslset Telk_ssl_select(int id, char const* name, telk_ssl_backend const*** avail);
// "OpenSSL/3.0.x" into buf.
size_t Telk_ssl_version(char* buf, size_t size);
int Telk_ssl_backend_id();

// What a TLS backend can do beyond the basics; options that need a missing capability are refused with
// TELKE_NOT_BUILT_IN.
inline constexpr unsigned SSLSUPP_CA_PATH = 1 << 0;      // a CA certificate directory
inline constexpr unsigned SSLSUPP_CERTINFO = 1 << 1;     // certificate information for getinfo
inline constexpr unsigned SSLSUPP_PINNEDPUBKEY = 1 << 2; // public key pinning
inline constexpr unsigned SSLSUPP_SSL_CTX = 1 << 3;      // the context callback
inline constexpr unsigned SSLSUPP_HTTPS_PROXY = 1 << 4;
inline constexpr unsigned SSLSUPP_TLS13_CIPHERSUITES = 1 << 5;
inline constexpr unsigned SSLSUPP_CAINFO_BLOB = 1 << 6; // CA certificates from memory
inline constexpr unsigned SSLSUPP_CA_CACHE = 1 << 8;    // a cached CA store
inline constexpr unsigned SSLSUPP_CIPHER_LIST = 1 << 9;
// Not backend mask bits: answered by the backend's slots.
inline constexpr unsigned SSLSUPP_CERT_STATUS = 1 << 16; // OCSP stapling request
inline constexpr unsigned SSLSUPP_FALSE_START = 1 << 17;
// True when the selected backend has every capability in bits.
bool Telk_ssl_supports(unsigned bits);

// Fills buf with len bytes from the backend's cryptographically secure generator; t (may be null) is
// the transfer asking.
[[nodiscard]] TELKcode Telk_ssl_random(Transfer* t, unsigned char* buf, size_t len);
[[nodiscard]] TELKcode Telk_ssl_random(unsigned char* buf, size_t len);
[[nodiscard]] TELKcode Telk_ssl_sha256(unsigned char const* in, size_t len, unsigned char* out,
                                       size_t outsize);
// TELKOPT_SSLENGINE and TELKOPT_SSLENGINE_DEFAULT.
[[nodiscard]] TELKcode Telk_ssl_set_engine(Transfer* t, char const* name);
[[nodiscard]] TELKcode Telk_ssl_set_engine_default(Transfer* t);
// The engine names for TELKINFO_SSL_ENGINES (the caller frees the list), or null.
telk_slist* Telk_ssl_engines_list(Transfer* t);
// Releases what the backend keeps per transfer (the engine).
void Telk_ssl_close_all(Transfer* t);
// "tls-server-end-point:" and the certificate digest for channel binding.
[[nodiscard]] TELKcode Telk_ssl_channel_binding(Transfer* t, int sockindex, DynBuf* out);

// ---- Certificate information and pinning

// Frees what there was and makes count empty lists.
[[nodiscard]] TELKcode Telk_ssl_certinfo_init(Transfer* t, int count);
// Appends "label:value" to list index; on failure every list is freed.
[[nodiscard]] TELKcode Telk_ssl_certinfo_push(Transfer* t, int index, char const* label, char const* value,
                                              size_t valuelen);
void Telk_ssl_certinfo_free(Transfer* t);

// Checks the DER public key against a pinned key: a "sha256//" list of base64 hashes separated by ';', or
// the name of a file holding the key as DER or PEM. TELKE_SSL_PINNEDPUBKEYNOTMATCH when it does not match.
[[nodiscard]] TELKcode Telk_pin_peer_pubkey(Transfer* t, char const* pinnedpubkey,
                                            unsigned char const* pubkey, size_t pubkeylen);

// True when the certificate name pattern matches host: one trailing dot ignored on either, ASCII case
// ignored, a leading "*." standing for exactly one label of a name (never of an address) with at least
// two more labels after it.
bool Telk_cert_hostcheck(char const* pattern, size_t patternlen, char const* host, size_t hostlen);

} // namespace telk

#include "vtls/vtls.h"

#include "vtls/openssl/openssl.h"

#include <strings.h>

namespace telk {

namespace {

bool backend_initialised = false; // guarded by the global lock

constinit telk_ssl_backend const kOpensslBackendInfo = {1, "openssl"};
constinit telk_ssl_backend const* kAvailableBackends[] = {&kOpensslBackendInfo, nullptr};

} // namespace

bool Telk_ssl_supports(unsigned bits)
{
    // OpenSSL offers everything but false start.
    constexpr unsigned openssl_caps = SSLSUPP_CA_PATH | SSLSUPP_CERTINFO | SSLSUPP_PINNEDPUBKEY |
                                      SSLSUPP_SSL_CTX | SSLSUPP_TLS13_CIPHERSUITES | SSLSUPP_CAINFO_BLOB |
                                      SSLSUPP_CA_CACHE | SSLSUPP_CIPHER_LIST | SSLSUPP_CERT_STATUS;
    return (openssl_caps & bits) == bits;
}

TELKcode Telk_ssl_global_init()
{
    if (backend_initialised)
        return TELKE_OK;
    TELK_TRY(Telk_ossl_global_init());
    backend_initialised = true;
    return TELKE_OK;
}

void Telk_ssl_global_cleanup()
{
    if (!backend_initialised)
        return;
    Telk_ossl_global_cleanup();
    backend_initialised = false;
}

TELKsslset Telk_ssl_select(int id, char const* name, telk_ssl_backend const*** avail)
{
    if (avail)
        *avail = kAvailableBackends;
    if (id == kOpensslBackendInfo.id || (name && strcasecmp(name, kOpensslBackendInfo.name) == 0))
        return TELKSSLSET_OK;
    return TELKSSLSET_UNKNOWN_BACKEND;
}

TELKcode Telk_ssl_random(unsigned char* buf, size_t len)
{
    return Telk_ossl_random(buf, len);
}

} // namespace telk

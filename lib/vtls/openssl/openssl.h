// The OpenSSL backend: shared between its files, never included above the TLS layer.
#pragma once

#include "vtls/vtls_int.h"

#include <cstddef>
#include <openssl/ssl.h>
#include <telk/telk.h>

namespace telk {

// The backend data of one TLS filter.
struct OsslBackendData {
    SSL_CTX* ctx;
    SSL* ssl;
    X509* server_cert; // while it is checked
    BIO_METHOD* bio_method;
    TELKcode io_result;    // of the last BIO transfer
    TELKcode store_result; // of setting the certificate store up, once that ran
    bool x509_store_setup : 1;
    bool reused_session : 1;
};

inline OsslBackendData* ossl_data(ConnFilter const* cf)
{
    return static_cast<OsslBackendData*>(tls_ctx(cf)->backend_data);
}

// "OpenSSL/<version>: <reason>" of error into buf (size bytes, at least 1); returns buf.
char* Telk_ossl_strerror(unsigned long error, char* buf, size_t size);

// Fills (or shares) the context's certificate store once: CA file, path, blob and CRL file.
[[nodiscard]] TELKcode Telk_ossl_ca_store_setup(ConnFilter* cf, Transfer* t);
// The checks after the handshake: host name, issuer, verification result, OCSP, pinned key; and the
// certificate information when asked.
[[nodiscard]] TELKcode Telk_ossl_check_server_cert(ConnFilter* cf, Transfer* t);
// Loads the client certificate and key into the context; false (the message logged) on failure.
bool Telk_ossl_client_cert(Transfer* t, SSL_CTX* ctx, TlsConfig const& cfg);
[[nodiscard]] TELKcode Telk_ossl_channel_binding(Transfer* t, int sockindex, DynBuf* out);

} // namespace telk

#include "vtls/openssl/openssl.h"

#include <openssl/ssl.h>

namespace telk {

TELKcode Telk_ossl_global_init()
{
    // OpenSSL 3 cleans up by itself at process exit; loading the configuration file is part of init.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
        return TELKE_FAILED_INIT;
    return TELKE_OK;
}

void Telk_ossl_global_cleanup()
{
    // Nothing to undo: OpenSSL 3 keeps its global state until process exit.
}

} // namespace telk

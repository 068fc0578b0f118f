#include "vtls/openssl/openssl.h"

#include <climits>
#include <openssl/rand.h>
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

TELKcode Telk_ossl_random(unsigned char* buf, size_t len)
{
    // An unseeded generator would hand out predictable bytes: refuse instead.
    if (RAND_status() != 1)
        return TELKE_FAILED_INIT;
    while (len) {
        int n = len > size_t(INT_MAX) ? INT_MAX : int(len);
        if (RAND_bytes(buf, n) != 1)
            return TELKE_FAILED_INIT;
        buf += n;
        len -= size_t(n);
    }
    return TELKE_OK;
}

} // namespace telk

// The OpenSSL backend.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

[[nodiscard]] TELKcode Telk_ossl_global_init();
void Telk_ossl_global_cleanup();
// len bytes from OpenSSL's generator; TELKE_FAILED_INIT when it is not seeded or fails.
[[nodiscard]] TELKcode Telk_ossl_random(unsigned char* buf, size_t len);

} // namespace telk

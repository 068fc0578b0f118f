// The OpenSSL backend.
#pragma once

#include <telk/telk.h>

#include "util/result.h"

namespace telk {

[[nodiscard]] TELKcode Telk_ossl_global_init();
void Telk_ossl_global_cleanup();

} // namespace telk

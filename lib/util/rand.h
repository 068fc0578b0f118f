// Random bytes and random text, in 32-bit draws from the installed source: the TLS backend's generator,
// which global initialisation installs, and the kernel's (getrandom(2)) while none is.
#pragma once

#include "util/forward.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// A generator of len random bytes; an error when it cannot give them.
using RandomSource = TELKcode (*)(unsigned char* buf, size_t len);
// Installs the source the draws come from; null goes back to the kernel's.
void Telk_random_set_source(RandomSource source);

// count random bytes; TELKE_BAD_FUNCTION_ARGUMENT for 0, the generator's error unchanged.
[[nodiscard]] TELKcode fill_random(Transfer* t, unsigned char* buffer, size_t count);
// size - 1 random lowercase hex digits and a NUL; size must be odd and below 256.
[[nodiscard]] TELKcode random_hex_text(Transfer* t, char* buffer, size_t size);
// size - 1 random ASCII letters and digits and a NUL; size must be at least 1.
[[nodiscard]] TELKcode random_alnum_text(Transfer* t, char* buffer, size_t size);

} // namespace telk

// Random bytes and random text, drawn from the TLS backend's generator in 32-bit draws.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;

// count random bytes; TELKE_BAD_FUNCTION_ARGUMENT for 0, the generator's error unchanged.
[[nodiscard]] TELKcode fill_random(Transfer* t, unsigned char* buffer, size_t count);
// size - 1 random lowercase hex digits and a NUL; size must be odd and below 256.
[[nodiscard]] TELKcode random_hex_text(Transfer* t, char* buffer, size_t size);
// size - 1 random ASCII letters and digits and a NUL; size must be at least 1.
[[nodiscard]] TELKcode random_alnum_text(Transfer* t, char* buffer, size_t size);

} // namespace telk

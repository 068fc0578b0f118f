// Lowercase hexadecimal encoding.
#pragma once

#include <cstddef>

namespace telk {

// Writes two lowercase hex digits per byte (high nibble first) into out, for as long as input remains
// and room remains for another pair and the NUL; always NUL-terminates when out_size > 0. With no
// bytes or out_size below 3 only the NUL is written.
void hex_encode(unsigned char const* bytes, size_t count, char* out, size_t out_size);

} // namespace telk

/*
 * Turns bytes into hex text, cutting the output at whole digit pairs.
 */
#include "util/hex.h"

namespace telk {

void hex_encode(unsigned char const* bytes, size_t count, char* out, size_t out_size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    if (out_size == 0)
        return;
    size_t used = 0;
    if (bytes) {
        // With out_size 6, two bytes fit: four digits and the NUL.
        for (size_t i = 0; i < count && out_size - used >= 3; ++i) {
            out[used++] = kDigits[bytes[i] >> 4];
            out[used++] = kDigits[bytes[i] & 0x0F];
        }
    }
    out[used] = '\0';
}

} // namespace telk

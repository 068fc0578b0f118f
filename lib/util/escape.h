// Percent-encoding and -decoding (RFC 3986 section 2.1).
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// What a decoder accepts among the bytes it produces.
enum DecodeMode : int {
    DECODE_ACCEPT_ALL = 2,     // every decoded byte
    DECODE_REJECT_CONTROL = 3, // a byte below 0x20 fails the decode
    DECODE_REJECT_ZERO = 4,    // a zero byte fails the decode
};

// Decodes length bytes of text (0: its own length) into a new NUL-terminated string. "%" followed by
// two hex digits (either case) becomes one byte; every other byte, a "%" without two hex digits after
// it included, is copied. Returns TELKE_OUT_OF_MEMORY, or TELKE_URL_MALFORMAT when the mode refuses a
// byte; on any failure *out is null. out_len may be null.
[[nodiscard]] TELKcode url_decode(char const* text, size_t length, char** out, size_t* out_len,
                                  DecodeMode mode);

// Percent-encodes everything but ASCII letters, digits and "-._~" with uppercase hex; null on failure.
[[nodiscard]] char* url_escape(char const* text, int length);

} // namespace telk

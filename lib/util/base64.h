// Base64 (RFC 4648): the standard alphabet with "=" padding, the URL-safe alphabet without it, and a
// strict decoder of the standard form.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// Input at or beyond this size is refused: its encoding would not fit the 32-bit lengths the peers of
// this code use.
inline constexpr size_t BASE64_INPUT_MAX = size_t(1) << 30;

// Encodes length bytes into a new NUL-terminated text (freed with tfree) in *out and its length in
// *out_length. A length of 0 means that bytes is NUL-terminated text whose length is measured (null
// counts as empty); an empty input gives an empty text. TELKE_OUT_OF_MEMORY for input of
// BASE64_INPUT_MAX bytes or more, or a failed allocation; *out is then null.
[[nodiscard]] TELKcode base64_encode(void const* bytes, size_t length, char** out, size_t* out_length);
// The same with the URL and file name alphabet ("-" and "_" for "+" and "/") and no padding.
[[nodiscard]] TELKcode base64url_encode(void const* bytes, size_t length, char** out, size_t* out_length);

// Decodes the NUL-terminated standard-alphabet text into a new buffer (a NUL is stored after the bytes
// and not counted). The text must be non-empty, a multiple of 4 long, and carry at most two "=" and only
// at its end; no blanks. TELKE_BAD_CONTENT_ENCODING for any syntax error, TELKE_OUT_OF_MEMORY; on
// failure *out is null and *out_length 0.
[[nodiscard]] TELKcode base64_decode(char const* text, unsigned char** out, size_t* out_length);

} // namespace telk

// Content and transfer codings of HTTP responses (RFC 9110 section 8.4, RFC 9112 section 7).
//
// A Content-Encoding or Transfer-Encoding list becomes a stack of decoding client writers: the first
// coding named is the innermost, so each new decoder goes in front of the ones added before it (the
// writer stack puts the newest of a phase first). The decoders are streaming: each keeps a fixed
// 16 KiB output buffer. When the application pauses receiving while a decoder expands its input, the
// decoder stops and keeps the rest of that input until the stack resumes it, so a small compressed
// piece never turns into an unbounded amount of held output.
#pragma once

#include "engine/cwriter.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ResponseHeader;

// The most decoding writers one phase of the stack may hold.
inline constexpr unsigned MAX_ENCODE_STACK = 4;

extern WriterType const kIdentityWriter; // "identity", alias "none"
extern WriterType const kDeflateWriter;  // "deflate": zlib format, or raw deflate
extern WriterType const kGzipWriter;     // "gzip", alias "x-gzip"
extern WriterType const kBrotliWriter;   // "br"
extern WriterType const kZstdWriter;     // "zstd"
extern WriterType const kCeErrorWriter;  // "ce-error": a coding this build does not decode

// Writes the names of the codings this build decodes, in table order and separated by ", ", as a
// C string into buf. When the list does not fit, buf holds "" (size 0: nothing is written); without
// any coding it is "identity". Returns the length written.
size_t Telk_supported_codings(char* buf, size_t size);

// The same list as a constant string.
char const* Telk_supported_codings_text();

// Adds the decoders for a Content-Encoding (is_transfer false) or Transfer-Encoding (is_transfer
// true) value of len bytes. 61 for a list the response cannot be decoded by (too many codings, a
// coding after "chunked"), 27 for memory.
[[nodiscard]] TELKcode Telk_build_decoding_stack(Transfer* t, char const* value, size_t len,
                                                 bool is_transfer);

// The "Content-Encoding:" row of the response-header table: with TELKOPT_ACCEPT_ENCODING set, a
// response that can have a body gets its content decoders.
[[nodiscard]] TELKcode Telk_content_encoding_header(Transfer* t, ResponseHeader const& header);

} // namespace telk

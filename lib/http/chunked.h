// The chunked transfer coding of HTTP/1.1 (RFC 9112 section 7.1).
//
// Three pieces: the chunk decoder, a resumable byte-wise state machine that can be fed any split of a
// chunked body (the CONNECT tunnel uses it on its own to skip a response body); the "chunked" client
// writer, which decodes received bodies with it; and the "chunked" client reader, which frames an upload
// of unknown size into chunks, ending with the last chunk and the application's trailers.
#pragma once

#include "engine/creader.h"
#include "engine/cwriter.h"
#include "util/dynbuf.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;

// At most this many hex digits in a chunk size.
inline constexpr size_t CHUNK_HEX_DIGITS_MAX = 16;
// The limit of one trailer line, counting the NUL the buffer keeps after it.
inline constexpr size_t CHUNK_TRAILER_MAX = 4096;

enum class ChunkState : uint8_t {
    Hex = 0,           // reading the chunk-size digits
    Lf = 1,            // skipping to the line feed that ends the size line (extensions are ignored)
    Data = 2,          // copying chunk data
    PostLf = 3,        // expecting CR LF after the chunk data
    Stop = 4,          // expecting the final line feed
    Trailer = 5,       // collecting a trailer line
    TrailerCr = 6,     // a trailer line ended with CR, expecting LF
    TrailerPostCr = 7, // after a trailer line: another trailer or the end
    Done = 8,          // the body is complete
    Failed = 9,        // a failure was seen; every further call fails
};

// Why the decoder failed.
enum class ChunkError : uint8_t {
    Ok = 0,
    TooLongHex = 1,
    IllegalHex = 2,
    BadChunk = 3,
    BadEncoding = 4,
    OutOfMemory = 5,
    PassthruError = 6, // the next writer failed
};

struct ChunkDecoder {
    int64_t datasize = 0; // bytes left in the current chunk; once Done, the bytes that followed the end
    ChunkState state = ChunkState::Hex;
    ChunkError last_error = ChunkError::Ok;
    DynBuf trailer{CHUNK_TRAILER_MAX}; // the trailer line being collected
    uint8_t hexindex = 0;              // hex digits collected
    char hexbuffer[CHUNK_HEX_DIGITS_MAX + 1] = {};
    uint8_t bad_byte = 0;     // the byte that was no hex digit, for the message
    bool extension = false;   // the size line has reached its ";" extensions
    bool ignore_body = false; // decode but do not deliver the body
};

// Sets up a decoder for a new body; ignore_body decodes without delivering the data.
void Telk_chunk_decoder_init(ChunkDecoder* d, bool ignore_body);
// Starts over for a new body, keeping the trailer buffer's allocation.
void Telk_chunk_decoder_reset(ChunkDecoder* d, bool ignore_body);
// Releases the trailer buffer.
void Telk_chunk_decoder_free(ChunkDecoder* d);
// Runs the state machine over len bytes; *consumed counts the bytes it used (fewer than len only once
// the body is complete). Data goes as body and trailer lines as header lines to next, or to the
// transfer's client writers when next is null. A failure is sticky: 56 for malformed input, the trailer
// buffer's error when a trailer line does not fit, the writer's error when delivery failed.
[[nodiscard]] TELKcode Telk_chunk_decoder_feed(Transfer* t, ChunkDecoder* d, ClientWriter* next,
                                               char const* buf, size_t len, size_t* consumed);
// True once the body is complete.
bool Telk_chunk_decoder_done(ChunkDecoder const* d);
// The words of the "%s in chunked-encoding" message for a failure reason.
char const* Telk_chunk_strerror(ChunkError e);

extern WriterType const kChunkedWriter; // "chunked", phase WRITER_PHASE_TRANSFER_DECODE
extern ReaderType const kChunkedReader; // "chunked", phase READER_PHASE_TRANSFER_ENCODE

} // namespace telk

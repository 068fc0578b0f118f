#include "http/content_encoding.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "http/chunked.h"
#include "http/http_resp.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/strcase.h"

#include <brotli/decode.h>
#include <cstring>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY // the allocation hooks of a stream
#include <zstd.h>
#include <zstd_errors.h>

namespace telk {

namespace {

// The output buffer of every decoder.
constexpr size_t DECODE_BUFFER = 16384;
// The most input a paused decoder keeps: what one receive and the pieces behind it can bring.
constexpr size_t HELD_INPUT_LIMIT = CW_OUT_BUF_LIMIT;

constexpr char kUnknownFailure[] = "Unknown failure within decompression software.";

// --- what every decoder shares ------------------------------------------------------------------------

// The head of every decoder's record.
struct DecoderCtx {
    ClientWriter base;
    DynBuf* held;      // input not decoded yet because the application paused, or null
    int64_t delivered; // decoded body bytes passed on
    bool stalled;      // stopped by a pause: may have output pending even without input
    bool eos_pending;  // the end of the body arrived while input was held
    bool eos_passed;   // the end mark went on
    bool got_input;    // any body byte arrived
};

// The operations one coding adds to the shared write logic.
struct Codec {
    // Decodes len bytes; *used is what it took, fewer than len only when the application paused.
    TELKcode (*decode)(Transfer* t, ClientWriter* w, unsigned char const* in, size_t len, size_t* used);
    // Whether the compressed stream reached its proper end.
    bool (*complete)(ClientWriter* w);
};

DecoderCtx& dctx(ClientWriter* w)
{
    return Telk_stack_ctx<DecoderCtx>(w);
}

TELKcode unencoding_error(Transfer* t, char const* why)
{
    Telk_failf(t, "Error while processing content unencoding: %s", why && *why ? why : kUnknownFailure);
    return TELKE_BAD_CONTENT_ENCODING;
}

// Passes decoded bytes on. A content decoder's output is the body the application gets: MAXFILESIZE
// bounds it as it bounds any body, so that a small compressed body cannot expand without limit.
TELKcode deliver(Transfer* t, ClientWriter* w, char const* buf, size_t len)
{
    DecoderCtx& d = dctx(w);
    if (!len)
        return TELKE_OK;
    int64_t limit = t->set.max_filesize;
    if (w->phase == WRITER_PHASE_CONTENT_DECODE && limit > 0 &&
        static_cast<uint64_t>(d.delivered) + len > static_cast<uint64_t>(limit)) {
        size_t room = d.delivered < limit ? static_cast<size_t>(limit - d.delivered) : 0;
        if (room)
            TELK_TRY(Telk_writer_pass_on(t, w, WRITE_BODY, buf, room));
        d.delivered += static_cast<int64_t>(room);
        Telk_failf(t, "Exceeded the maximum allowed file size (%lld) with %lld bytes",
                   static_cast<long long>(limit),
                   static_cast<long long>(d.delivered + static_cast<int64_t>(len - room)));
        return TELKE_FILESIZE_EXCEEDED;
    }
    d.delivered += static_cast<int64_t>(len);
    return Telk_writer_pass_on(t, w, WRITE_BODY, buf, len);
}

// After passing output on: whether to stop because the application paused.
bool should_stop(Transfer* t, ClientWriter* w)
{
    if (!Telk_writers_paused(t))
        return false;
    dctx(w).stalled = true;
    return true;
}

TELKcode hold(DecoderCtx& d, char const* buf, size_t len)
{
    if (!d.held) {
        d.held = create<DynBuf>(HELD_INPUT_LIMIT);
        if (!d.held)
            return TELKE_OUT_OF_MEMORY;
    }
    return d.held->add(buf, len);
}

TELKcode pass_end(Transfer* t, ClientWriter* w, Codec const& codec)
{
    DecoderCtx& d = dctx(w);
    d.eos_pending = false;
    if (d.eos_passed)
        return TELKE_OK;
    d.eos_passed = true;
    // A body that ends inside the compressed stream lost data: that is no success.
    if (d.got_input && !codec.complete(w))
        return unencoding_error(t, "unexpected end of file");
    return Telk_writer_pass_on(t, w, WRITE_BODY | WRITE_EOS, "", 0);
}

// Goes on with held input (and with output a pause left inside the decompressor).
TELKcode resume(Transfer* t, ClientWriter* w, Codec const& codec)
{
    DecoderCtx& d = dctx(w);
    size_t have = d.held ? d.held->length() : 0;
    if (!have && !d.stalled)
        return TELKE_OK;
    d.stalled = false;
    size_t used = 0;
    TELK_TRY(
        codec.decode(t, w, reinterpret_cast<unsigned char const*>(have ? d.held->data() : ""), have, &used));
    if (have)
        TELK_TRY(d.held->tail(have - used));
    return TELKE_OK;
}

TELKcode decoder_write(Transfer* t, ClientWriter* w, Codec const& codec, unsigned type, char const* buf,
                       size_t len)
{
    if (!(type & WRITE_BODY))
        return Telk_writer_pass_on(t, w, type, buf, len);
    DecoderCtx& d = dctx(w);
    if (len)
        d.got_input = true;
    if ((d.held && d.held->length()) || d.stalled) {
        // Older input first: the new bytes go behind it.
        if (len)
            TELK_TRY(hold(d, buf, len));
        if (type & WRITE_EOS)
            d.eos_pending = true;
        TELK_TRY(resume(t, w, codec));
    } else if (len) {
        size_t used = 0;
        TELK_TRY(codec.decode(t, w, reinterpret_cast<unsigned char const*>(buf), len, &used));
        if (used < len)
            TELK_TRY(hold(d, buf + used, len - used));
        if (type & WRITE_EOS)
            d.eos_pending = true;
    } else if (type & WRITE_EOS) {
        d.eos_pending = true;
    }
    if ((d.held && d.held->length()) || d.stalled)
        return TELKE_OK;
    if (d.eos_pending)
        return pass_end(t, w, codec);
    return TELKE_OK;
}

void decoder_close(DecoderCtx& d)
{
    if (d.held) {
        destroy(d.held);
        d.held = nullptr;
    }
}

// --- deflate and gzip -------------------------------------------------------------------------------------

enum ZlibState : uint8_t {
    ZLIB_UNINIT = 0,           // the stream ended or failed
    ZLIB_INIT = 1,             // deflate: nothing decoded yet, the format is still open
    ZLIB_INFLATING = 2,        // inflating
    ZLIB_EXTERNAL_TRAILER = 3, // waiting for the rest of a trailer
    ZLIB_INIT_GZIP = 4,        // inflating gzip
};

struct ZlibCtx {
    DecoderCtx base;
    z_stream z;
    ZlibState state;
    uint8_t trailer_len;
    uint8_t head_len; // bytes kept while fewer than a zlib header arrived
    unsigned char head[2];
    char out[DECODE_BUFFER];
};

ZlibCtx& zctx(ClientWriter* w)
{
    return Telk_stack_ctx<ZlibCtx>(w);
}

voidpf zlib_alloc(voidpf, uInt items, uInt size)
{
    return tcalloc(items, size);
}

void zlib_free(voidpf, voidpf p)
{
    tfree(p);
}

TELKcode zlib_init_failed(Transfer* t, ZlibCtx& c, int rc)
{
    c.state = ZLIB_UNINIT;
    if (rc == Z_MEM_ERROR)
        return TELKE_OUT_OF_MEMORY;
    return unencoding_error(t, c.z.msg);
}

TELKcode zlib_setup(Transfer* t, ClientWriter* w, int window_bits, ZlibState state)
{
    ZlibCtx& c = zctx(w);
    c.z.zalloc = zlib_alloc;
    c.z.zfree = zlib_free;
    int rc = inflateInit2(&c.z, window_bits);
    if (rc != Z_OK)
        return zlib_init_failed(t, c, rc);
    c.state = state;
    return TELKE_OK;
}

TELKcode deflate_init(Transfer* t, ClientWriter* w)
{
    return zlib_setup(t, w, MAX_WBITS, ZLIB_INIT);
}

TELKcode gzip_init(Transfer* t, ClientWriter* w)
{
    return zlib_setup(t, w, MAX_WBITS + 32, ZLIB_INIT_GZIP);
}

void zlib_end(ZlibCtx& c)
{
    if (c.state != ZLIB_UNINIT) {
        inflateEnd(&c.z);
        c.state = ZLIB_UNINIT;
    }
}

TELKcode zlib_fail(ZlibCtx& c, TELKcode rc)
{
    zlib_end(c);
    return rc;
}

TELKcode extra_bytes(Transfer* t, ZlibCtx& c)
{
    Telk_failf(t, "Unexpected data after the end of the compressed stream");
    return zlib_fail(c, TELKE_WRITE_ERROR);
}

// The bytes after the end of a raw deflate stream may hold a 4-byte check value that zlib does not
// read for that format; anything beyond it is an error.
TELKcode trailer_check(Transfer* t, ZlibCtx& c)
{
    if (c.z.avail_in >= c.trailer_len) {
        size_t extra = c.z.avail_in - c.trailer_len;
        c.z.avail_in = 0;
        c.trailer_len = 0;
        zlib_end(c);
        if (extra) {
            Telk_failf(t, "Unexpected data after the end of the compressed stream");
            return TELKE_WRITE_ERROR;
        }
        return TELKE_OK;
    }
    c.trailer_len = static_cast<uint8_t>(c.trailer_len - c.z.avail_in);
    c.z.avail_in = 0;
    c.state = ZLIB_EXTERNAL_TRAILER;
    return TELKE_OK;
}

// Inflates the input set in c.z; started is the state once output appeared. Sets *restart when the
// data turned out to be raw deflate and has to be fed again from its start.
TELKcode inflate_loop(Transfer* t, ClientWriter* w, ZlibState started, bool* restart)
{
    ZlibCtx& c = zctx(w);
    while (c.state == ZLIB_INIT || c.state == ZLIB_INFLATING || c.state == ZLIB_INIT_GZIP) {
        c.z.next_out = reinterpret_cast<Bytef*>(c.out);
        c.z.avail_out = sizeof c.out;
        int status = inflate(&c.z, Z_BLOCK);
        size_t produced = sizeof c.out - c.z.avail_out;
        if (produced && (status == Z_OK || status == Z_STREAM_END)) {
            c.state = started;
            TELKcode rc = deliver(t, w, c.out, produced);
            if (rc != TELKE_OK)
                return zlib_fail(c, rc);
        }
        switch (status) {
        case Z_OK:
            if (produced && should_stop(t, w))
                return TELKE_OK;
            continue;
        case Z_STREAM_END: return trailer_check(t, c);
        case Z_BUF_ERROR: return TELKE_OK; // more input needed
        case Z_DATA_ERROR:
            if (c.state == ZLIB_INIT) {
                // No zlib header: the server sent raw deflate data. Start over on the same bytes.
                if (inflateReset2(&c.z, -MAX_WBITS) != Z_OK) {
                    zlib_end(c);
                    return unencoding_error(t, c.z.msg);
                }
                c.state = ZLIB_INFLATING;
                c.trailer_len = 4;
                *restart = true;
                return TELKE_OK;
            }
            break;
        case Z_MEM_ERROR: return zlib_fail(c, TELKE_OUT_OF_MEMORY);
        default: break;
        }
        TELKcode rc = unencoding_error(t, c.z.msg);
        return zlib_fail(c, rc);
    }
    return TELKE_OK;
}

TELKcode zlib_decode(Transfer* t, ClientWriter* w, unsigned char const* in, size_t len, size_t* used,
                     ZlibState started)
{
    ZlibCtx& c = zctx(w);
    *used = 0;
    if (c.state == ZLIB_INIT && c.head_len + len < 2) {
        // Whether a zlib header comes shows only with its second byte: keep a lone first one.
        memcpy(c.head + c.head_len, in, len);
        c.head_len = static_cast<uint8_t>(c.head_len + len);
        *used = len;
        return TELKE_OK;
    }
    // At most one restart: after it the stream is raw deflate and cannot restart again.
    for (int round = 0; round < 2; ++round) {
        bool restart = false;
        if (c.head_len) {
            c.z.next_in = c.head;
            c.z.avail_in = c.head_len;
            TELK_TRY(inflate_loop(t, w, started, &restart));
            if (restart)
                continue;
        }
        c.z.next_in = const_cast<Bytef*>(in);
        c.z.avail_in = static_cast<uInt>(len);
        TELK_TRY(inflate_loop(t, w, started, &restart));
        if (restart)
            continue;
        *used = len - c.z.avail_in;
        if (c.state == ZLIB_INIT && *used)
            c.state = started; // the format is decided once a whole header went through
        c.head_len = 0;
        return TELKE_OK;
    }
    return unencoding_error(t, c.z.msg);
}

TELKcode deflate_decode(Transfer* t, ClientWriter* w, unsigned char const* in, size_t len, size_t* used)
{
    ZlibCtx& c = zctx(w);
    *used = 0;
    if (c.state == ZLIB_EXTERNAL_TRAILER) {
        c.z.next_in = const_cast<Bytef*>(in);
        c.z.avail_in = static_cast<uInt>(len);
        *used = len;
        return trailer_check(t, c);
    }
    if (c.state == ZLIB_UNINIT) {
        if (!len && !dctx(w).stalled)
            return TELKE_OK;
        return extra_bytes(t, c);
    }
    return zlib_decode(t, w, in, len, used, ZLIB_INFLATING);
}

TELKcode gzip_decode(Transfer* t, ClientWriter* w, unsigned char const* in, size_t len, size_t* used)
{
    ZlibCtx& c = zctx(w);
    *used = 0;
    if (c.state == ZLIB_UNINIT) {
        if (!len && !dctx(w).stalled)
            return TELKE_OK;
        return extra_bytes(t, c);
    }
    if (c.state != ZLIB_INIT_GZIP)
        return zlib_fail(c, TELKE_WRITE_ERROR);
    return zlib_decode(t, w, in, len, used, ZLIB_INIT_GZIP);
}

bool zlib_complete(ClientWriter* w)
{
    ZlibState s = zctx(w).state;
    return s == ZLIB_UNINIT || s == ZLIB_EXTERNAL_TRAILER;
}

constexpr Codec kDeflateCodec = {deflate_decode, zlib_complete};
constexpr Codec kGzipCodec = {gzip_decode, zlib_complete};

TELKcode deflate_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    return decoder_write(t, w, kDeflateCodec, type, buf, len);
}

TELKcode gzip_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    return decoder_write(t, w, kGzipCodec, type, buf, len);
}

void zlib_close(Transfer*, ClientWriter* w)
{
    ZlibCtx& c = zctx(w);
    zlib_end(c);
    decoder_close(c.base);
}

// The allocation hooks in the form brotli and zstd take them.
void* hook_alloc(void*, size_t size)
{
    return tmalloc(size);
}

void hook_free(void*, void* p)
{
    tfree(p);
}

// --- br ---------------------------------------------------------------------------------------------------

struct BrotliCtx {
    DecoderCtx base;
    BrotliDecoderState* br; // null once the stream ended
    bool finished;
    char out[DECODE_BUFFER];
};

BrotliCtx& bctx(ClientWriter* w)
{
    return Telk_stack_ctx<BrotliCtx>(w);
}

TELKcode brotli_init(Transfer*, ClientWriter* w)
{
    BrotliCtx& c = bctx(w);
    c.br = BrotliDecoderCreateInstance(hook_alloc, hook_free, nullptr);
    return c.br ? TELKE_OK : TELKE_OUT_OF_MEMORY;
}

TELKcode brotli_error(Transfer* t, BrotliDecoderErrorCode code)
{
    int n = static_cast<int>(code);
    TELKcode rc = TELKE_WRITE_ERROR;
    if (n == -1 || (n <= -3 && n >= -15) || n == -20)
        rc = TELKE_BAD_CONTENT_ENCODING;
    else if (n == -21 || n == -22 || n == -25 || n == -26 || n == -27 || n == -30)
        rc = TELKE_OUT_OF_MEMORY;
    Telk_failf(t, "Error while processing content unencoding: %s", BrotliDecoderErrorString(code));
    return rc;
}

void brotli_end(BrotliCtx& c)
{
    if (c.br) {
        BrotliDecoderDestroyInstance(c.br);
        c.br = nullptr;
    }
}

TELKcode brotli_decode(Transfer* t, ClientWriter* w, unsigned char const* in, size_t len, size_t* used)
{
    BrotliCtx& c = bctx(w);
    *used = 0;
    if (!c.br) {
        if (!len && !dctx(w).stalled)
            return TELKE_OK;
        Telk_failf(t, "Unexpected data after the end of the compressed stream");
        return TELKE_WRITE_ERROR;
    }
    size_t avail_in = len;
    uint8_t const* next_in = in;
    for (;;) {
        size_t avail_out = sizeof c.out;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(c.out);
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(c.br, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        size_t produced = sizeof c.out - avail_out;
        TELKcode rc = deliver(t, w, c.out, produced);
        if (rc != TELKE_OK) {
            brotli_end(c);
            return rc;
        }
        *used = len - avail_in;
        switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            brotli_end(c);
            c.finished = true;
            if (avail_in) {
                Telk_failf(t, "Unexpected data after the end of the compressed stream");
                return TELKE_WRITE_ERROR;
            }
            return TELKE_OK;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            if (!avail_in && r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                return TELKE_OK;
            if (produced && should_stop(t, w))
                return TELKE_OK;
            continue;
        default: {
            TELKcode erc = brotli_error(t, BrotliDecoderGetErrorCode(c.br));
            brotli_end(c);
            return erc;
        }
        }
    }
}

bool brotli_complete(ClientWriter* w)
{
    return bctx(w).finished;
}

constexpr Codec kBrotliCodec = {brotli_decode, brotli_complete};

TELKcode brotli_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    return decoder_write(t, w, kBrotliCodec, type, buf, len);
}

void brotli_close(Transfer*, ClientWriter* w)
{
    BrotliCtx& c = bctx(w);
    brotli_end(c);
    decoder_close(c.base);
}

// --- zstd -------------------------------------------------------------------------------------------------

struct ZstdCtx {
    DecoderCtx base;
    ZSTD_DStream* zds;
    bool frame_open; // inside a frame: its end has not been decoded yet
    char out[DECODE_BUFFER];
};

ZstdCtx& zsctx(ClientWriter* w)
{
    return Telk_stack_ctx<ZstdCtx>(w);
}

TELKcode zstd_init(Transfer*, ClientWriter* w)
{
    ZstdCtx& c = zsctx(w);
    ZSTD_customMem mem = {hook_alloc, hook_free, nullptr};
    c.zds = ZSTD_createDStream_advanced(mem);
    if (!c.zds)
        return TELKE_OUT_OF_MEMORY;
    if (ZSTD_isError(ZSTD_initDStream(c.zds))) {
        ZSTD_freeDStream(c.zds);
        c.zds = nullptr;
        return TELKE_OUT_OF_MEMORY;
    }
    return TELKE_OK;
}

TELKcode zstd_decode(Transfer* t, ClientWriter* w, unsigned char const* in, size_t len, size_t* used)
{
    ZstdCtx& c = zsctx(w);
    ZSTD_inBuffer input = {in, len, 0};
    *used = 0;
    for (;;) {
        ZSTD_outBuffer output = {c.out, sizeof c.out, 0};
        size_t before = input.pos;
        size_t r = ZSTD_decompressStream(c.zds, &output, &input);
        *used = input.pos;
        if (ZSTD_isError(r)) {
            if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation)
                return TELKE_OUT_OF_MEMORY;
            return unencoding_error(t, ZSTD_getErrorName(r));
        }
        // A call that moved nothing says what a next frame would need, not that this one is open.
        if (!r)
            c.frame_open = false;
        else if (input.pos > before || output.pos)
            c.frame_open = true;
        TELK_TRY(deliver(t, w, c.out, output.pos));
        if (input.pos == input.size && output.pos < output.size)
            return TELKE_OK;
        if (output.pos && should_stop(t, w))
            return TELKE_OK;
    }
}

bool zstd_complete(ClientWriter* w)
{
    return !zsctx(w).frame_open;
}

constexpr Codec kZstdCodec = {zstd_decode, zstd_complete};

TELKcode zstd_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    return decoder_write(t, w, kZstdCodec, type, buf, len);
}

void zstd_close(Transfer*, ClientWriter* w)
{
    ZstdCtx& c = zsctx(w);
    if (c.zds) {
        ZSTD_freeDStream(c.zds);
        c.zds = nullptr;
    }
    decoder_close(c.base);
}

// --- ce-error ---------------------------------------------------------------------------------------------

TELKcode error_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    if (!(type & WRITE_BODY) || !len)
        return Telk_writer_pass_on(t, w, type, buf, len);
    Telk_failf(t, "Unrecognized content encoding type. libtelk understands %s content encodings.",
               Telk_supported_codings_text());
    return TELKE_BAD_CONTENT_ENCODING;
}

// The decoders in table order, which is the order of the supported-codings list.
constexpr WriterType const* kDecoders[] = {&kIdentityWriter, &kDeflateWriter, &kGzipWriter, &kBrotliWriter,
                                           &kZstdWriter};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool token_is(char const* token, size_t len, char const* name)
{
    return name && strlen(name) == len && ascii_nequal_nocase(token, name, len);
}

WriterType const* find_decoder(char const* token, size_t len)
{
    for (WriterType const* type : kDecoders) {
        if (token_is(token, len, type->name) || token_is(token, len, type->alias))
            return type;
    }
    return nullptr;
}

// One coding of a list: *at moves past it; false at the end of the list.
bool next_token(char const*& at, char const* end, char const** token, size_t* len)
{
    while (at < end && (is_blank(*at) || *at == ','))
        ++at;
    if (at >= end)
        return false;
    char const* start = at;
    while (at < end && *at != ',')
        ++at;
    char const* stop = at;
    while (stop > start && static_cast<unsigned char>(stop[-1]) < '!')
        --stop;
    *token = start;
    *len = static_cast<size_t>(stop - start);
    return true;
}

bool last_is_chunked(char const* value, size_t len)
{
    char const* at = value;
    char const* token = nullptr;
    size_t tlen = 0;
    bool chunked = false;
    while (next_token(at, value + len, &token, &tlen)) {
        if (tlen)
            chunked = token_is(token, tlen, "chunked");
    }
    return chunked;
}

TELKcode add_decoder(Transfer* t, WriterType const* type, WriterPhase phase, bool is_transfer)
{
    Result<ClientWriter*> w = Telk_writer_create(t, type, phase);
    if (!w.is_ok())
        return w.code();
    TELKcode rc = Telk_writer_add(t, w.value());
    if (rc != TELKE_OK) {
        Telk_writer_free(t, w.value());
        return rc;
    }
    Telk_trace_feature(t, &Telk_trace_write, "added %s decoder %s -> %d",
                       is_transfer ? "transfer" : "content", type->name, static_cast<int>(phase));
    return TELKE_OK;
}

} // namespace

constinit WriterType const kIdentityWriter = {
    .name = "identity",
    .alias = "none",
    .init = Telk_writer_def_init,
    .write = Telk_writer_def_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

constinit WriterType const kDeflateWriter = {
    .name = "deflate",
    .alias = nullptr,
    .init = deflate_init,
    .write = deflate_write,
    .close = zlib_close,
    .context_size = sizeof(ZlibCtx),
};

constinit WriterType const kGzipWriter = {
    .name = "gzip",
    .alias = "x-gzip",
    .init = gzip_init,
    .write = gzip_write,
    .close = zlib_close,
    .context_size = sizeof(ZlibCtx),
};

constinit WriterType const kBrotliWriter = {
    .name = "br",
    .alias = nullptr,
    .init = brotli_init,
    .write = brotli_write,
    .close = brotli_close,
    .context_size = sizeof(BrotliCtx),
};

constinit WriterType const kZstdWriter = {
    .name = "zstd",
    .alias = nullptr,
    .init = zstd_init,
    .write = zstd_write,
    .close = zstd_close,
    .context_size = sizeof(ZstdCtx),
};

constinit WriterType const kCeErrorWriter = {
    .name = "ce-error",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = error_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

size_t Telk_supported_codings(char* buf, size_t size)
{
    if (!size)
        return 0;
    size_t used = 0;
    buf[0] = '\0';
    for (WriterType const* type : kDecoders) {
        if (type == &kIdentityWriter)
            continue;
        size_t n = strlen(type->name);
        size_t sep = used ? 2 : 0;
        if (used + sep + n + 1 > size) {
            buf[0] = '\0';
            return 0;
        }
        if (sep)
            memcpy(buf + used, ", ", 2);
        memcpy(buf + used + sep, type->name, n);
        used += sep + n;
        buf[used] = '\0';
    }
    if (!used) {
        if (size < sizeof "identity")
            return 0;
        memcpy(buf, "identity", sizeof "identity");
        used = strlen("identity");
    }
    return used;
}

char const* Telk_supported_codings_text()
{
    static char const* const text = [] {
        static char list[64];
        Telk_supported_codings(list, sizeof list);
        return list;
    }();
    return text;
}

TELKcode Telk_build_decoding_stack(Transfer* t, char const* value, size_t len, bool is_transfer)
{
    WriterPhase phase = is_transfer ? WRITER_PHASE_TRANSFER_DECODE : WRITER_PHASE_CONTENT_DECODE;
    char const* kind = is_transfer ? "transfer" : "content";
    // Without TRANSFER_ENCODING only a final "chunked" is decoded (the codings before it reach the
    // application as they are); a list that does not end in "chunked" frames nothing.
    bool only_chunked = is_transfer && !t->set.bits1.http_transfer_encoding;
    bool chunked_last = only_chunked && last_is_chunked(value, len);
    char const* at = value;
    char const* end = value + len;
    char const* token = nullptr;
    size_t tlen = 0;
    while (next_token(at, end, &token, &tlen)) {
        if (!tlen)
            continue;
        Telk_trace_feature(t, &Telk_trace_write, "looking for %s decoder: %.*s", kind, static_cast<int>(tlen),
                           token);
        bool is_chunked = is_transfer && token_is(token, tlen, "chunked");
        if (!is_transfer && t->set.bits1.http_ce_skip) {
            Telk_trace_feature(t, &Telk_trace_write, "decoder not requested, ignored: %.*s",
                               static_cast<int>(tlen), token);
            return TELKE_OK;
        }
        if (only_chunked && !is_chunked) {
            Telk_trace_feature(t, &Telk_trace_write, "decoder not requested, ignored: %.*s",
                               static_cast<int>(tlen), token);
            if (!chunked_last)
                return TELKE_OK;
            continue;
        }
        bool have_chunked = Telk_writer_find_by_type(t, &kChunkedWriter) != nullptr;
        if (is_chunked && have_chunked) {
            Telk_infof(t, "ignoring duplicate 'chunked' decoder");
            return TELKE_OK;
        }
        if (Telk_writers_in_phase(t, phase) >= MAX_ENCODE_STACK) {
            Telk_failf(t, "Reject response due to more than %u content encodings", MAX_ENCODE_STACK);
            return TELKE_BAD_CONTENT_ENCODING;
        }
        WriterType const* type = is_chunked ? &kChunkedWriter : find_decoder(token, tlen);
        if (is_transfer && !is_chunked && have_chunked) {
            Telk_failf(t, "Reject response due to 'chunked' not being the last Transfer-Encoding");
            return TELKE_BAD_CONTENT_ENCODING;
        }
        if (!type)
            type = &kCeErrorWriter;
        TELK_TRY(add_decoder(t, type, phase, is_transfer));
    }
    return TELKE_OK;
}

TELKcode Telk_content_encoding_header(Transfer* t, ResponseHeader const& header)
{
    if (header.len < 17 || t->http_resp.no_body || !t->set.str[STRING_ENCODING])
        return TELKE_OK;
    return Telk_build_decoding_stack(t, header.value.text, header.value.len, false);
}

} // namespace telk

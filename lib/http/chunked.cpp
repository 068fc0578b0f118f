#include "http/chunked.h"

#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "util/alloc.h"
#include "util/bufq.h"
#include "util/mprintf.h"
#include "util/strparse.h"

#include <cstring>

namespace telk {

namespace {

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decoded output goes to the given writer, or into the whole stack when there is none (a CONNECT
// response body skipped outside the stack).
TELKcode deliver(Transfer* t, ClientWriter* next, unsigned type, char const* buf, size_t len)
{
    if (next)
        return next->type->write(t, next, type, buf, len);
    return Telk_client_write(t, type, buf, len);
}

TELKcode decoder_fail(ChunkDecoder* d, ChunkError reason, TELKcode rc = TELKE_RECV_ERROR)
{
    d->state = ChunkState::Failed;
    d->last_error = reason;
    return rc;
}

// The chunk-size digits are complete: their value becomes the chunk's size.
TELKcode decoder_end_hex(ChunkDecoder* d)
{
    d->hexbuffer[d->hexindex] = '\0';
    char const* cursor = d->hexbuffer;
    int64_t size = 0;
    if (parse_hex_number(&cursor, &size, INT64_MAX) != PARSE_OK)
        return decoder_fail(d, ChunkError::IllegalHex);
    d->datasize = size;
    d->state = ChunkState::Lf;
    return TELKE_OK;
}

// The message of a malformed chunk size, once the bytes before it were delivered.
void report_size_failure(Transfer* t, ChunkDecoder const* d)
{
    if (d->last_error == ChunkError::TooLongHex)
        Telk_failf(t, "chunk hex-length longer than %d", static_cast<int>(CHUNK_HEX_DIGITS_MAX));
    else if (d->last_error == ChunkError::IllegalHex && !d->hexindex)
        Telk_failf(t, "chunk hex-length char not a hex digit: 0x%x", static_cast<unsigned>(d->bad_byte));
    else if (d->last_error == ChunkError::IllegalHex)
        Telk_failf(t, "invalid chunk size: '%s'", d->hexbuffer);
}

// A trailer line ended: deliver it with its CR LF and collect the next one.
TELKcode decoder_end_trailer(Transfer* t, ChunkDecoder* d, ClientWriter* next, bool raw)
{
    if (TELKcode rc = d->trailer.add("\r\n", 2); rc != TELKE_OK)
        return decoder_fail(d, ChunkError::OutOfMemory, rc);
    if (!raw) {
        TELKcode rc = deliver(t, next, WRITE_HEADER | WRITE_TRAILER, d->trailer.data(), d->trailer.length());
        if (rc != TELKE_OK)
            return decoder_fail(d, ChunkError::PassthruError, rc);
    }
    d->trailer.reset();
    d->state = ChunkState::TrailerCr;
    return TELKE_OK;
}

// One step of the state machine at buf[*pos]; moves *pos past what it consumed.
TELKcode decoder_step(Transfer* t, ChunkDecoder* d, ClientWriter* next, bool raw, char const* buf, size_t len,
                      size_t* pos)
{
    char c = buf[*pos];
    switch (d->state) {
    case ChunkState::Hex:
        if (is_hex_digit(c)) {
            if (d->hexindex >= CHUNK_HEX_DIGITS_MAX)
                return decoder_fail(d, ChunkError::TooLongHex);
            d->hexbuffer[d->hexindex++] = c;
            ++*pos;
            return TELKE_OK;
        }
        if (!d->hexindex) {
            d->bad_byte = static_cast<uint8_t>(c);
            return decoder_fail(d, ChunkError::IllegalHex);
        }
        // The byte that ended the digits is looked at again in the next state.
        return decoder_end_hex(d);

    case ChunkState::Lf:
        // After the digits only blanks, the CR and ";" extensions (RFC 9112 section 7.1.1, which carry
        // nothing this client uses) may come: "0x5" is no chunk of size 0.
        if (c == ';')
            d->extension = true;
        if (!d->extension && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            d->bad_byte = static_cast<uint8_t>(c);
            d->hexindex = 0; // the message names the byte
            return decoder_fail(d, ChunkError::IllegalHex);
        }
        if (c == '\n') {
            d->extension = false;
            if (d->datasize > 0) {
                d->state = ChunkState::Data;
                Telk_trace_feature(t, &Telk_trace_write, "http_chunked, chunk start of %lld bytes",
                                   static_cast<long long>(d->datasize));
            } else {
                d->state = ChunkState::Trailer;
            }
        }
        ++*pos;
        return TELKE_OK;

    case ChunkState::Data: {
        size_t avail = len - *pos;
        size_t n = static_cast<uint64_t>(d->datasize) < avail ? static_cast<size_t>(d->datasize) : avail;
        if (!raw && !d->ignore_body) {
            TELKcode rc = deliver(t, next, WRITE_BODY, buf + *pos, n);
            if (rc != TELKE_OK)
                return decoder_fail(d, ChunkError::PassthruError, rc);
        }
        d->datasize -= static_cast<int64_t>(n);
        *pos += n;
        Telk_trace_feature(t, &Telk_trace_write,
                           "http_chunked, write %zu body bytes, %lld bytes in chunk remain", n,
                           static_cast<long long>(d->datasize));
        if (!d->datasize)
            d->state = ChunkState::PostLf;
        return TELKE_OK;
    }

    case ChunkState::PostLf:
        if (c == '\r') {
            ++*pos;
            return TELKE_OK;
        }
        if (c != '\n')
            return decoder_fail(d, ChunkError::BadChunk);
        d->state = ChunkState::Hex;
        d->hexindex = 0;
        d->last_error = ChunkError::Ok;
        d->trailer.reset();
        ++*pos;
        return TELKE_OK;

    case ChunkState::Trailer:
        if (c != '\r' && c != '\n') {
            if (TELKcode rc = d->trailer.add(&c, 1); rc != TELKE_OK)
                return decoder_fail(d, ChunkError::OutOfMemory, rc);
            ++*pos;
            return TELKE_OK;
        }
        if (!d->trailer.length()) {
            // An empty line: the end of the trailer section, decided in TrailerPostCr.
            d->state = ChunkState::TrailerPostCr;
            return TELKE_OK;
        }
        TELK_TRY(decoder_end_trailer(t, d, next, raw));
        // A CR is taken here; an LF is left for TrailerCr to take.
        if (c == '\r')
            ++*pos;
        return TELKE_OK;

    case ChunkState::TrailerCr:
        if (c != '\n')
            return decoder_fail(d, ChunkError::BadChunk);
        d->state = ChunkState::TrailerPostCr;
        ++*pos;
        return TELKE_OK;

    case ChunkState::TrailerPostCr:
        if (c == '\r') {
            ++*pos;
            d->state = ChunkState::Stop;
        } else if (c == '\n') {
            d->state = ChunkState::Stop;
        } else {
            d->state = ChunkState::Trailer;
        }
        return TELKE_OK;

    case ChunkState::Stop:
        if (c != '\n') {
            Telk_trace_feature(t, &Telk_trace_write, "http_chunk error, expected 0x0a, seeing 0x%ux",
                               static_cast<unsigned>(static_cast<unsigned char>(c)));
            return decoder_fail(d, ChunkError::BadChunk);
        }
        ++*pos;
        d->state = ChunkState::Done;
        d->datasize = static_cast<int64_t>(len - *pos);
        Telk_trace_feature(t, &Telk_trace_write, "http_chunk, response complete");
        return TELKE_OK;

    case ChunkState::Done:
    case ChunkState::Failed: break;
    }
    return TELKE_OK;
}

} // namespace

void Telk_chunk_decoder_init(ChunkDecoder* d, bool ignore_body)
{
    d->trailer.init(CHUNK_TRAILER_MAX);
    Telk_chunk_decoder_reset(d, ignore_body);
}

void Telk_chunk_decoder_reset(ChunkDecoder* d, bool ignore_body)
{
    d->datasize = 0;
    d->state = ChunkState::Hex;
    d->last_error = ChunkError::Ok;
    d->trailer.reset();
    d->hexindex = 0;
    d->hexbuffer[0] = '\0';
    d->bad_byte = 0;
    d->extension = false;
    d->ignore_body = ignore_body;
}

void Telk_chunk_decoder_free(ChunkDecoder* d)
{
    d->trailer.free();
}

bool Telk_chunk_decoder_done(ChunkDecoder const* d)
{
    return d->state == ChunkState::Done;
}

TELKcode Telk_chunk_decoder_feed(Transfer* t, ChunkDecoder* d, ClientWriter* next, char const* buf,
                                 size_t len, size_t* consumed)
{
    *consumed = 0;
    if (d->state == ChunkState::Done)
        return TELKE_OK;
    if (d->state == ChunkState::Failed)
        return TELKE_RECV_ERROR;

    // With transfer decoding switched off the application gets the coded bytes as they came; decoding
    // goes on only to find where the body ends. Only the bytes the decoder took belong to the body:
    // what follows its end, or a malformed byte, is not delivered, however the reads were cut.
    bool raw = t->set.bits1.http_te_skip && !d->ignore_body;
    size_t pos = 0;
    TELKcode rc = TELKE_OK;
    while (pos < len && d->state != ChunkState::Done && rc == TELKE_OK)
        rc = decoder_step(t, d, next, raw, buf, len, &pos);
    *consumed = pos;
    // The delivered bytes come before any malformed one, so a failed delivery is the first fault.
    if (raw && pos) {
        if (TELKcode wrc = deliver(t, next, WRITE_BODY, buf, pos); wrc != TELKE_OK)
            return decoder_fail(d, ChunkError::PassthruError, wrc);
    }
    if (rc != TELKE_OK)
        report_size_failure(t, d);
    return rc;
}

char const* Telk_chunk_strerror(ChunkError e)
{
    switch (e) {
    case ChunkError::TooLongHex: return "Too long hexadecimal number";
    case ChunkError::IllegalHex: return "Illegal or missing hexadecimal sequence";
    case ChunkError::BadChunk: return "Malformed encoding found";
    case ChunkError::BadEncoding: return "Bad content-encoding found";
    case ChunkError::OutOfMemory: return "Out of memory";
    case ChunkError::PassthruError: return "Failed reading the chunked-encoded stream";
    case ChunkError::Ok: break;
    }
    return "OK";
}

// --- the "chunked" writer -----------------------------------------------------------------------------

namespace {

struct ChunkedWriterCtx {
    ClientWriter base;
    ChunkDecoder* decoder; // own allocation: the decoder's buffer needs construction
    bool eos_passed;       // the end of the body went on to the next writer
};

ChunkedWriterCtx& writer_ctx(ClientWriter* w)
{
    return Telk_stack_ctx<ChunkedWriterCtx>(w);
}

TELKcode chunked_writer_init(Transfer* t, ClientWriter* w)
{
    ChunkedWriterCtx& c = writer_ctx(w);
    c.decoder = create<ChunkDecoder>();
    if (!c.decoder)
        return TELKE_OUT_OF_MEMORY;
    Telk_chunk_decoder_init(c.decoder, false);
    t->req.chunked = true;
    return TELKE_OK;
}

TELKcode chunked_writer_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    if (!(type & WRITE_BODY))
        return Telk_writer_pass_on(t, w, type, buf, len);
    if (!w->next)
        return TELKE_WRITE_ERROR; // the decoded data has nowhere to go

    ChunkedWriterCtx& c = writer_ctx(w);
    size_t consumed = 0;
    TELKcode rc = Telk_chunk_decoder_feed(t, c.decoder, w->next, buf, len, &consumed);
    if (rc != TELKE_OK) {
        if (c.decoder->last_error == ChunkError::PassthruError)
            Telk_failf(t, "Failed reading the chunked-encoded stream");
        else
            Telk_failf(t, "%s in chunked-encoding", Telk_chunk_strerror(c.decoder->last_error));
        return rc;
    }

    if (Telk_chunk_decoder_done(c.decoder)) {
        t->req.download_done = true;
        if (consumed < len) {
            Telk_infof(t, "Leftovers after chunking: %zu bytes", len - consumed);
            // They answer no request: the connection cannot carry another one.
            Telk_conn_mark_for_closing(t, "bytes after the chunked body");
        }
        // The writers behind learn here that the body is complete (a content decoder checks its own
        // end against it), once, however the bytes after the end arrive.
        if (!c.eos_passed) {
            c.eos_passed = true;
            return Telk_writer_pass_on(t, w, WRITE_BODY | WRITE_EOS, "", 0);
        }
        return TELKE_OK;
    }
    if ((type & WRITE_EOS) && !t->req.no_body) {
        Telk_failf(t, "transfer closed with outstanding read data remaining");
        return TELKE_PARTIAL_FILE;
    }
    return TELKE_OK;
}

void chunked_writer_close(Transfer*, ClientWriter* w)
{
    ChunkedWriterCtx& c = writer_ctx(w);
    if (c.decoder) {
        Telk_chunk_decoder_free(c.decoder);
        destroy(c.decoder);
        c.decoder = nullptr;
    }
}

} // namespace

constinit WriterType const kChunkedWriter = {
    .name = "chunked",
    .alias = nullptr,
    .init = chunked_writer_init,
    .write = chunked_writer_write,
    .close = chunked_writer_close,
    .context_size = sizeof(ChunkedWriterCtx),
};

// --- the "chunked" reader -----------------------------------------------------------------------------

namespace {

// The largest chunk made, and the smallest read asked of the reader behind.
constexpr size_t CHUNK_MAX_LEN = 65536;
constexpr size_t CHUNK_MIN_LEN = 1024;
// What framing adds to a chunk of at most CHUNK_MAX_LEN bytes: up to 8 hex digits and two CR LF.
constexpr size_t CHUNK_OVERHEAD = 8 + 2 + 2;

struct ChunkedReaderCtx {
    ClientReader base;
    BufQ* q;              // framed bytes not yet handed out
    bool source_finished; // the reader behind reported the end
    bool all_sent;        // the last chunk and trailers were handed out
};

ChunkedReaderCtx& reader_ctx(ClientReader* r)
{
    return Telk_stack_ctx<ChunkedReaderCtx>(r);
}

TELKcode queue_bytes(BufQ& q, void const* bytes, size_t n)
{
    size_t written = 0;
    return n ? q.write(bytes, n, &written) : TELKE_OK;
}

TELKcode queue_string(BufQ& q, char const* s)
{
    return queue_bytes(q, s, strlen(s));
}

// A trailer line goes out as given followed by CR LF: it must look like "name: value" and must not
// carry line breaks of its own, which would let it end the trailer section early or add lines.
bool trailer_line_ok(char const* line)
{
    char const* colon = strchr(line, ':');
    return colon && colon[1] == ' ' && !strpbrk(line, "\r\n");
}

TELKcode queue_trailers(Transfer* t, ChunkedReaderCtx& c)
{
    TELK_TRY(queue_string(*c.q, "0\r\n"));
    telk_slist* trailers = nullptr;
    int answer;
    {
        ClientCallbackScope in_callback(t);
        answer = t->set.trailer_callback(&trailers, t->set.trailer_data);
    }
    if (answer != TELK_TRAILERFUNC_OK) {
        telk_slist_free_all(trailers);
        Telk_failf(t, "operation aborted by trailing headers callback");
        return TELKE_ABORTED_BY_CALLBACK;
    }
    TELKcode rc = TELKE_OK;
    for (telk_slist const* l = trailers; l && rc == TELKE_OK; l = l->next) {
        if (!l->data || !trailer_line_ok(l->data)) {
            Telk_infof(t, "Malformatted trailing header, skipping trailer");
            continue;
        }
        rc = queue_string(*c.q, l->data);
        if (rc == TELKE_OK)
            rc = queue_bytes(*c.q, "\r\n", 2);
    }
    if (rc == TELKE_OK)
        rc = queue_bytes(*c.q, "\r\n", 2);
    telk_slist_free_all(trailers);
    Telk_trace_feature(t, &Telk_trace_read, "http_chunk, added last chunk with trailers from client -> %d",
                       rc);
    return rc;
}

TELKcode queue_last_chunk(Transfer* t, ChunkedReaderCtx& c)
{
    if (t->set.trailer_callback)
        return queue_trailers(t, c);
    TELKcode rc = queue_string(*c.q, "0\r\n\r\n");
    Telk_trace_feature(t, &Telk_trace_read, "http_chunk, added last, empty chunk");
    return rc;
}

// Reads from the reader behind and queues what came as one chunk, followed by the last chunk when the
// data ended.
TELKcode queue_chunk(Transfer* t, ChunkedReaderCtx& c, char* buf, size_t len)
{
    char local[CHUNK_MIN_LEN];
    size_t want = len < CHUNK_MAX_LEN ? len : CHUNK_MAX_LEN;
    char* into = buf;
    if (want < CHUNK_MIN_LEN) {
        // A small read would make a chunk mostly of framing: gather a decent amount here instead.
        into = local;
        want = sizeof local;
    } else {
        // Read straight into the caller's buffer, leaving room for the framing so that the chunk still
        // fits there when it is handed back.
        want -= CHUNK_OVERHEAD;
    }

    size_t nread = 0;
    bool eos = false;
    TELK_TRY(Telk_reader_read(t, c.base.next, into, want, &nread, &eos));
    if (eos)
        c.source_finished = true;

    if (nread) {
        char head[24];
        int head_len = Telk_msnprintf(head, sizeof head, "%zx\r\n", nread);
        if (head_len <= 0)
            return TELKE_READ_ERROR;
        TELKcode rc = queue_bytes(*c.q, head, static_cast<size_t>(head_len));
        if (rc == TELKE_OK)
            rc = queue_bytes(*c.q, into, nread);
        if (rc == TELKE_OK)
            rc = queue_bytes(*c.q, "\r\n", 2);
        Telk_trace_feature(t, &Telk_trace_read, "http_chunk, made chunk of %zu bytes -> %d", nread, rc);
        TELK_TRY(rc);
    }
    if (c.source_finished)
        return queue_last_chunk(t, c);
    return TELKE_OK;
}

TELKcode chunked_reader_init(Transfer*, ClientReader* r)
{
    ChunkedReaderCtx& c = reader_ctx(r);
    c.q = create<BufQ>();
    if (!c.q)
        return TELKE_OUT_OF_MEMORY;
    // A soft limit: one chunk made from a full read, with its framing and the last chunk, always fits.
    c.q->init_with_options(CHUNK_MAX_LEN, 2, BUFQ_ALLOW_OVERFLOW);
    return TELKE_OK;
}

void chunked_reader_close(Transfer*, ClientReader* r)
{
    ChunkedReaderCtx& c = reader_ctx(r);
    destroy(c.q);
    c.q = nullptr;
}

TELKcode chunked_reader_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    ChunkedReaderCtx& c = reader_ctx(r);
    *nread = 0;
    *eos = false;
    if (c.all_sent) {
        *eos = true;
        return TELKE_OK;
    }
    if (!c.source_finished && c.q->is_empty())
        TELK_TRY(queue_chunk(t, c, buf, len));

    size_t copied = 0;
    if (len && !c.q->is_empty())
        TELK_TRY(c.q->read(buf, len, &copied));
    *nread = copied;
    if (c.source_finished && c.q->is_empty()) {
        c.all_sent = true;
        *eos = true;
    }
    return TELKE_OK;
}

int64_t chunked_reader_total_length(Transfer*, ClientReader*)
{
    // The framing depends on how the data arrives.
    return -1;
}

} // namespace

constinit ReaderType const kChunkedReader = {
    .name = "chunked",
    .init = chunked_reader_init,
    .read = chunked_reader_read,
    .close = chunked_reader_close,
    .needs_rewind = Telk_reader_def_needs_rewind,
    .total_length = chunked_reader_total_length,
    .resume_from = Telk_reader_def_resume_from,
    .rewind = Telk_reader_def_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(ChunkedReaderCtx),
};

} // namespace telk

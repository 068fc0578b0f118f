#include "engine/cwriter.h"

#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "util/alloc.h"
#include "util/bufq.h"
#include "util/dynbuf.h"

#include <cstddef>
#include <cstring>
#include <sys/types.h>

namespace telk {

namespace {

// Ctx has to be the record whose size the writer's own type gives as context_size; another one
// would read foreign fields. The init slots in use here set nothing, so flags and list heads rely
// on the record starting out zeroed.
template <class Ctx> Ctx& ctx(ClientWriter* w)
{
    return Telk_stack_ctx<Ctx>(w);
}

// Pieces passed through a content decoder, so that a pause requested while decoding takes effect after
// at most this much input.
constexpr size_t PAUSE_DECODE_PIECE = 4096;
// The largest piece handed to the write callback in one call.
constexpr size_t OUT_BODY_PIECE = 16384;
// Chunk size of the "cw-pause" body buffers.
constexpr size_t PAUSE_CHUNK = 16384;

// False while the transfer has no connection or the connection no handler. out_deliver asks this
// to refuse a pause.
bool nonetwork(Transfer* t)
{
    return t->conn && t->conn->handler && (t->conn->handler->flags & PROTO_FLAG_NONETWORK);
}

// --- "raw": the bytes as received, shown to the debug callback -------------------------------------

TELKcode raw_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    // Only body bytes are shown from here, and not those of a body being discarded. Whatever the
    // type, the write goes on unchanged.
    if ((type & WRITE_BODY) && t->set.bits1.verbose && !t->req.discard_body)
        Telk_debug_data(t, TELKINFO_DATA_IN, buf, len);
    return Telk_writer_pass_on(t, w, type, buf, len);
}

// --- "protocol": download limits --------------------------------------------------------------------

struct ProtocolCtx {
    // base comes first because the private record begins with the generic writer fields.
    ClientWriter base;
    bool first_byte_seen;
};

// How many more body bytes fit under limit.
size_t room_under(Transfer* t, int64_t limit)
{
    // bytecount may already have reached or passed the limit, so zero and negative room both give
    // 0. With limit 100 and bytecount 90 the result is 10. Where size_t is narrower than 64 bits,
    // a larger room is clamped instead of truncated.
    int64_t room = limit - t->req.bytecount;
    if (room <= 0)
        return 0;
    return static_cast<uint64_t>(room) < SIZE_MAX ? static_cast<size_t>(room) : SIZE_MAX;
}

TELKcode protocol_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    ProtocolCtx& c = ctx<ProtocolCtx>(w);
    bool is_connect = type & WRITE_CONNECT;

    if (is_connect && !(type & WRITE_BODY) && t->set.bits2.suppress_connect_headers)
        return TELKE_OK;
    if (!is_connect && !c.first_byte_seen) {
        Telk_pgrs_record_time(t, ProgressTimer::StartTransfer);
        c.first_byte_seen = true;
    }
    if (!(type & WRITE_BODY)) {
        TELKcode rc = Telk_writer_pass_on(t, w, type, buf, len);
        Telk_trace_feature(t, &Telk_trace_write, "download_write header(type=%x, blen=%zu) -> %d", type, len,
                           rc);
        return rc;
    }

    if (t->req.no_body && len > 0) {
        Telk_conn_mark_for_closing(t, "ignoring body");
        Telk_trace_feature(t, &Telk_trace_write,
                           "download_write body(type=%x, blen=%zu), did not want a BODY", type, len);
        t->req.download_done = true;
        return t->info.header_size ? TELKE_OK : TELKE_WEIRD_SERVER_REPLY;
    }

    size_t nwrite = len;
    size_t excess = 0;
    if (t->req.max_download != -1) {
        size_t allowed = room_under(t, t->req.max_download);
        if (nwrite > allowed) {
            excess = nwrite - allowed;
            nwrite = allowed;
        }
        if (len >= allowed) {
            t->req.download_done = true;
            // The writers behind learn that the body is complete (a decoder checks its own end).
            type |= WRITE_EOS;
        }
        // The body ends here: what this write brings counts towards the expected amount, so a body that
        // completes exactly with its end mark is whole.
        int64_t missing = t->req.max_download - t->req.bytecount - static_cast<int64_t>(nwrite);
        if ((type & WRITE_EOS) && !t->req.no_body && missing > 0) {
            Telk_failf(t, "end of response with %lld bytes missing", static_cast<long long>(missing));
            return TELKE_PARTIAL_FILE;
        }
    }

    bool cut_by_filesize = false;
    if (!t->req.discard_body) {
        if (t->set.max_filesize > 0) {
            size_t allowed = room_under(t, t->set.max_filesize);
            if (nwrite > allowed) {
                nwrite = allowed;
                cut_by_filesize = true;
            }
        }
        if (nwrite || (type & WRITE_EOS)) {
            TELKcode rc = Telk_writer_pass_on(t, w, type, buf, nwrite);
            Telk_trace_feature(t, &Telk_trace_write, "download_write body(type=%x, blen=%zu) -> %d", type,
                               len, rc);
            if (rc != TELKE_OK)
                return rc;
        }
    }

    t->req.bytecount += static_cast<int64_t>(nwrite);
    TELK_TRY(Telk_pgrs_set_download_counter(t, t->req.bytecount));

    if (excess) {
        if (t->req.discard_body)
            return TELKE_OK;
        Telk_trace_feature(t, &Telk_trace_write,
                           "Excess found writing body: excess = %zu, size = %lld, maxdownload = %lld, "
                           "bytecount = %lld",
                           excess, static_cast<long long>(t->req.size),
                           static_cast<long long>(t->req.max_download),
                           static_cast<long long>(t->req.bytecount));
        Telk_conn_mark_for_closing(t, "excess found in a read");
        return TELKE_OK;
    }
    if (cut_by_filesize) {
        Telk_failf(t, "Exceeded the maximum allowed file size (%lld) with %lld bytes",
                   static_cast<long long>(t->set.max_filesize), static_cast<long long>(t->req.bytecount));
        return TELKE_FILESIZE_EXCEEDED;
    }
    return TELKE_OK;
}

// --- "cw-out": the application's callbacks, and the buffers kept while it paused -------------------

enum class OutKind : uint8_t { Body = 1, Header = 2 };

// One run of undelivered bytes with a single destination. The list grows at its head, so the
// oldest buffer, which is due first, is the one whose next is null.
struct OutBuf {
    OutBuf* next; // the next older buffer
    OutKind kind;
    DynBuf b;
};

struct OutCtx {
    ClientWriter base;
    OutBuf* buf; // pending buffers, newest first
    // Set in out_deliver and cleared in Telk_writers_unpause. Telk_writers_paused reads it, which
    // is how "cw-pause" learns of the pause.
    bool paused;
    // Stays set once a delivery failed: out_deliver and out_unpause_flush then answer
    // TELKE_WRITE_ERROR without calling the application.
    bool errored;
    bool flushing; // the pending buffers are being delivered (a callback may unpause meanwhile)
};

// Drops the bytes undelivered. The head is moved on before each buffer is destroyed and ends up
// null, so releasing after an error and again at close is harmless.
void out_release_all(OutCtx& c)
{
    while (OutBuf* b = c.buf) {
        c.buf = b->next;
        destroy(b);
    }
}

size_t out_pending(OutCtx const& c)
{
    size_t total = 0;
    for (OutBuf const* b = c.buf; b; b = b->next)
        total += b->b.length();
    return total;
}

struct Destination {
    telk_write_callback cb;
    void* data;
    size_t piece; // the most bytes per call, 0 for the whole buffer at once
};

// Read at every call: the application may change its callbacks between calls.
Destination destination(Transfer* t, OutKind kind)
{
    // Body goes to the write callback in bounded pieces. A header goes whole to the header
    // callback if there is one, else to the write callback with the header's data pointer. With
    // neither set the callback is null, and out_deliver counts the header as consumed.
    if (kind == OutKind::Body)
        return {t->set.fwrite_func, t->set.out, OUT_BODY_PIECE};
    if (t->set.fwrite_header)
        return {t->set.fwrite_header, t->set.writeheader, 0};
    if (t->set.writeheader)
        return {t->set.fwrite_func, t->set.writeheader, 0};
    return {nullptr, nullptr, 0};
}

// Offers buf to the application until it took everything or paused; *consumed is what it took.
TELKcode out_deliver(Transfer* t, OutCtx& c, OutKind kind, char const* buf, size_t len, size_t* consumed)
{
    *consumed = 0;
    if (c.errored)
        return TELKE_WRITE_ERROR;
    Destination d = destination(t, kind);
    if (!d.cb) {
        *consumed = len;
        return TELKE_OK;
    }
    // If already paused, nothing is offered and *consumed stays 0, so the caller buffers
    // everything. Example: a 40000 byte body is offered as 16384, 16384 and 7232; a pause on the
    // second leaves *consumed at 16384 and 23616 bytes to keep.
    while (len && !c.paused) {
        size_t piece = d.piece && len > d.piece ? d.piece : len;
        size_t n;
        {
            // The inner block ends this scope as soon as the callback returns, before its result
            // is handled.
            ClientCallbackScope in_callback(t);
            n = d.cb(const_cast<char*>(buf), 1, piece, d.data);
        }
        Telk_trace_feature(t, &Telk_trace_write, "[OUT] wrote %zu %s bytes -> %zu", piece,
                           kind == OutKind::Body ? "body" : "header", n);
        // The two special results have to be tested before the count, or they would be taken for a
        // short write. A pausing callback has taken nothing of this piece, so *consumed is left
        // alone and the same bytes are offered again later.
        if (n == TELK_WRITEFUNC_PAUSE) {
            if (nonetwork(t)) {
                Telk_failf(t, "Write callback asked for PAUSE when not supported");
                return TELKE_WRITE_ERROR;
            }
            t->req.keepon |= KEEP_RECV_PAUSE;
            c.paused = true;
            Telk_trace_feature(t, &Telk_trace_write, "[OUT] PAUSE requested by client");
            break;
        }
        if (n == TELK_WRITEFUNC_ERROR) {
            Telk_failf(t, "client returned ERROR on write of %zu bytes", piece);
            return TELKE_WRITE_ERROR;
        }
        // A partial count is a failure, not a request to be called again with the rest.
        if (n != piece) {
            Telk_failf(t, "Failure writing output to destination, passed %zu returned %zd", piece,
                       static_cast<ssize_t>(n));
            return TELKE_WRITE_ERROR;
        }
        *consumed += n;
        buf += n;
        len -= n;
    }
    return TELKE_OK;
}

TELKcode out_append(Transfer* t, OutCtx& c, OutKind kind, char const* buf, size_t len)
{
    size_t pending = out_pending(c);
    Telk_trace_feature(t, &Telk_trace_write, "[OUT] paused, buffering %zu more bytes (%zu/%d)", len, pending,
                       static_cast<int>(CW_OUT_BUF_LIMIT));
    // Pending bytes never exceed the limit, since they grow only behind this check; the
    // subtraction therefore cannot wrap, and no sum of pending and len can overflow.
    if (len > CW_OUT_BUF_LIMIT - pending) {
        Telk_failf(t, "pause buffer not large enough -> TELKE_TOO_LARGE");
        return TELKE_TOO_LARGE;
    }
    // Body bytes join a newest body buffer; every header gets its own, so that each header line still
    // reaches the header callback in a call of its own.
    if (c.buf && c.buf->kind == OutKind::Body && kind == OutKind::Body)
        return c.buf->b.add(buf, len);
    OutBuf* b = create<OutBuf>();
    if (!b)
        return TELKE_OUT_OF_MEMORY;
    b->kind = kind;
    b->b.init(CW_OUT_BUF_LIMIT + 1); // DynBuf keeps a NUL after the bytes: room for the whole limit
    if (TELKcode rc = b->b.add(buf, len); rc != TELKE_OK) {
        destroy(b);
        return rc;
    }
    // Linked only after the bytes are stored, so a failed append leaves the list as it was.
    b->next = c.buf;
    c.buf = b;
    return TELKE_OK;
}

// Delivers pending buffers, oldest first, until they are gone or the application pauses again.
TELKcode out_flush_chain(Transfer* t, OutCtx& c)
{
    if (c.flushing)
        return TELKE_OK; // a callback unpaused from inside this very loop, which goes on by itself
    c.flushing = true;
    TELKcode rc = TELKE_OK;
    // Both conditions are read again each round, because the callback run by out_deliver can
    // pause. Walking the links until next is null leaves plast at the link that holds the oldest
    // buffer, ready to be cut.
    while (c.buf && !c.paused) {
        OutBuf** plast = &c.buf;
        while ((*plast)->next)
            plast = &(*plast)->next;
        OutBuf* oldest = *plast;
        size_t consumed = 0;
        rc = out_deliver(t, c, oldest->kind, oldest->b.data(), oldest->b.length(), &consumed);
        if (rc != TELKE_OK)
            break;
        // A partly taken buffer stays in place with its remainder. Of 20000 body bytes, 16384 may
        // be taken before a pause; the last 3616 are kept and start the next flush.
        if (consumed == oldest->b.length()) {
            *plast = nullptr;
            destroy(oldest);
            continue;
        }
        rc = oldest->b.tail(oldest->b.length() - consumed); // keep the unsent tail: cannot fail
        if (rc != TELKE_OK)
            break;
    }
    c.flushing = false;
    return rc;
}

// Keeps bytes in arrival order across both kinds: new bytes go straight to the application only
// when no older ones wait. On failure the held bytes are dropped and the writer stays in its error
// state.
TELKcode out_do_write(Transfer* t, OutCtx& c, OutKind kind, char const* buf, size_t len)
{
    TELKcode rc = TELKE_OK;
    // The head is the newest buffer. When the kind changes, older bytes are pushed out first; if
    // that empties the list, the new ones can be delivered directly, and if a pause stops it they
    // are appended below.
    if (c.buf && c.buf->kind != kind)
        rc = out_flush_chain(t, c);
    if (rc == TELKE_OK) {
        if (c.buf) {
            // Older bytes are still waiting: these go behind them.
            rc = out_append(t, c, kind, buf, len);
            if (rc == TELKE_OK)
                rc = out_flush_chain(t, c);
        } else {
            size_t consumed = 0;
            rc = out_deliver(t, c, kind, buf, len, &consumed);
            if (rc == TELKE_OK && consumed < len)
                rc = out_append(t, c, kind, buf + consumed, len - consumed);
        }
    }
    if (rc != TELKE_OK) {
        // The application is not called again for this request once a delivery failed.
        c.errored = true;
        out_release_all(c);
    }
    return rc;
}

TELKcode out_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    OutCtx& c = ctx<OutCtx>(w);
    // With include_header set, a header line is delivered twice: first as body data, then to the
    // header destination by the next test. Info lines go to the header destination only.
    if ((type & WRITE_BODY) || ((type & WRITE_HEADER) && t->set.bits1.include_header))
        TELK_TRY(out_do_write(t, c, OutKind::Body, buf, len));
    if (type & (WRITE_HEADER | WRITE_INFO))
        TELK_TRY(out_do_write(t, c, OutKind::Header, buf, len));
    return TELKE_OK;
}

// Bytes still held at this point are discarded, not delivered.
void out_close(Transfer*, ClientWriter* w)
{
    out_release_all(ctx<OutCtx>(w));
}

// Also reached from Telk_writers_finish, where the pause may still be on: the flush then delivers
// nothing and returns TELKE_OK with the buffers kept. After an earlier failure it reports the
// error even though nothing is held any more.
TELKcode out_unpause_flush(Transfer* t, ClientWriter* w)
{
    OutCtx& c = ctx<OutCtx>(w);
    if (c.errored)
        return TELKE_WRITE_ERROR;
    TELKcode rc = out_flush_chain(t, c);
    if (rc != TELKE_OK) {
        c.errored = true;
        out_release_all(c);
    }
    return rc;
}

// --- "cw-pause": holds what arrives while "cw-out" is paused ---------------------------------------

struct PauseBuf {
    PauseBuf* next; // the next older buffer
    // The complete write flags, including any end mark, so that a later flush can repeat the write
    // as it came in.
    unsigned type;
    BufQ q;
};

struct PauseCtx {
    ClientWriter base;
    PauseBuf* buf; // pending buffers, newest first
    size_t total;  // bytes buffered
    bool flushing; // the buffers are being passed on (a callback may unpause meanwhile)
};

void pause_release_all(PauseCtx& c)
{
    while (PauseBuf* b = c.buf) {
        c.buf = b->next;
        destroy(b);
    }
    c.total = 0;
}

// How much of len to pass on at once: through a content decoder body goes in small pieces, so that a
// pause the application asks for while the decoder expands it stops the flow soon.
size_t pause_piece(Transfer* t, unsigned type, size_t len)
{
    if ((type & WRITE_BODY) && len > PAUSE_DECODE_PIECE && Telk_has_content_decoder(t))
        return PAUSE_DECODE_PIECE;
    return len;
}

// Stops at a new pause and keeps the rest. The pause is checked before each piece, so one
// requested while a decoder expands 4096 bytes holds back the following piece.
TELKcode pause_flush_buffers(Transfer* t, ClientWriter* w, PauseCtx& c)
{
    while (c.buf && !Telk_writers_paused(t)) {
        PauseBuf** plast = &c.buf;
        while ((*plast)->next)
            plast = &(*plast)->next;
        PauseBuf* oldest = *plast;
        unsigned char const* data = nullptr;
        size_t avail = 0;
        TELKcode rc = TELKE_OK;
        if (oldest->q.peek(&data, &avail)) {
            size_t piece = pause_piece(t, oldest->type, avail);
            // The end mark travels with the last bytes of the buffer only.
            unsigned type = oldest->type;
            // Example: 10000 bytes with the end mark, peeked in one run and passed through a
            // decoder, leave as 4096, 4096 and 1808, and only the last piece has the mark. Sent
            // earlier, it would announce the end with data still to come.
            if (piece < oldest->q.length())
                type &= ~WRITE_EOS;
            rc = Telk_writer_pass_on(t, w, type, reinterpret_cast<char const*>(data), piece);
            Telk_trace_feature(t, &Telk_trace_write, "[PAUSE] flushed %zu/%zu bytes, type=%x -> %d", piece,
                               c.total, type, rc);
            // The piece is removed whatever rc says. If the application paused on it, "cw-out"
            // already holds the refused part, so keeping it here would deliver it twice.
            oldest->q.skip(piece);
            c.total -= piece;
        } else if (oldest->type & WRITE_EOS) {
            // The end mark may have arrived without bytes; an empty write is then what tells the
            // writers behind. An empty buffer without the mark is simply dropped.
            rc = Telk_writer_pass_on(t, w, oldest->type, "", 0);
            Telk_trace_feature(t, &Telk_trace_write, "[PAUSE] flushed 0/%zu bytes, type=%x -> %d", c.total,
                               oldest->type, rc);
        }
        if (oldest->q.is_empty()) {
            *plast = nullptr;
            destroy(oldest);
        }
        if (rc != TELKE_OK)
            return rc;
    }
    return TELKE_OK;
}

TELKcode pause_flush(Transfer* t, ClientWriter* w)
{
    PauseCtx& c = ctx<PauseCtx>(w);
    if (c.flushing)
        return TELKE_OK; // a callback unpaused from inside this very loop, which goes on by itself
    c.flushing = true;
    TELKcode rc = pause_flush_buffers(t, w, c);
    c.flushing = false;
    return rc;
}

TELKcode pause_buffer(Transfer* t, PauseCtx& c, unsigned type, char const* buf, size_t len)
{
    size_t written = 0;
    TELKcode rc = TELKE_OK;
    // Body joins the newest buffer only if the flags are identical. Plain body followed by body
    // with the end mark makes two buffers, which keeps the mark off the earlier bytes. Other types
    // get a buffer per write, so header lines stay separate.
    if (c.buf && c.buf->type == type && (type & WRITE_BODY)) {
        if (len)
            rc = c.buf->q.write(buf, len, &written);
    } else {
        PauseBuf* b = create<PauseBuf>();
        if (!b)
            return TELKE_OUT_OF_MEMORY;
        b->type = type;
        // The body queue may outgrow its one chunk, and no total limit is checked here. Other
        // types get a chunk of exactly their length, with 1 standing in for an empty write so that
        // the chunk size is not zero.
        if (type & WRITE_BODY)
            b->q.init_with_options(PAUSE_CHUNK, 1, BUFQ_ALLOW_OVERFLOW | BUFQ_FREE_EMPTIED);
        else
            b->q.init(len ? len : 1, 1);
        if (len)
            rc = b->q.write(buf, len, &written);
        if (rc != TELKE_OK) {
            destroy(b);
            return rc;
        }
        b->next = c.buf;
        c.buf = b;
    }
    c.total += written;
    Telk_trace_feature(t, &Telk_trace_write, "[PAUSE] buffer %zu more bytes of type %x, total=%zu -> %d",
                       written, type, c.total, rc);
    return rc;
}

// Passes input straight on while nothing is held and no pause is on; otherwise it queues behind
// what waits, whatever its type, so headers cannot overtake body bytes.
TELKcode pause_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    PauseCtx& c = ctx<PauseCtx>(w);
    // Held bytes are older and have to leave first. If the flush pauses again, or one is already
    // running, buffers remain and the loop below is skipped.
    if (c.buf && !Telk_writers_paused(t))
        TELK_TRY(pause_flush(t, w));
    // Runs once even for len 0, which lets an empty write with the end mark through. If the
    // application pauses after 4096 of 10000 bytes, the other 5904 are buffered with the original
    // flags, end mark included.
    while (!c.buf && !Telk_writers_paused(t)) {
        size_t piece = pause_piece(t, type, len);
        unsigned ptype = piece < len ? type & ~WRITE_EOS : type;
        TELKcode rc = Telk_writer_pass_on(t, w, ptype, buf, piece);
        Telk_trace_feature(t, &Telk_trace_write, "[PAUSE] writing %zu/%zu bytes of type %x -> %d", piece, len,
                           ptype, rc);
        if (rc != TELKE_OK)
            return rc;
        buf += piece;
        len -= piece;
        if (!len)
            return TELKE_OK;
    }
    return pause_buffer(t, c, type, buf, len);
}

void pause_close(Transfer*, ClientWriter* w)
{
    pause_release_all(ctx<PauseCtx>(w));
}

// --- the stack --------------------------------------------------------------------------------------

void insert_by_phase(Transfer* t, ClientWriter* w)
{
    Telk_stack_insert(&t->writer_stack, w);
}

// The stack a request starts with: "raw", "protocol", "cw-pause", "cw-out". All four are created before
// any is linked, so a failure leaves the transfer without a stack, as before.
TELKcode create_default_stack(Transfer* t)
{
    struct Entry {
        WriterType const* type;
        WriterPhase phase;
    } const entries[] = {
        {&kOutWriter, WRITER_PHASE_CLIENT},
        {&kPauseWriter, WRITER_PHASE_PROTOCOL},
        {&kProtocolWriter, WRITER_PHASE_PROTOCOL},
        {&kRawWriter, WRITER_PHASE_RAW},
    };
    // Holds the writers until all exist. As none is linked yet, a failure frees just those made so
    // far, one by one.
    ClientWriter* made[std::size(entries)] = {};
    for (size_t i = 0; i < std::size(entries); ++i) {
        Result<ClientWriter*> w = Telk_writer_create(t, entries[i].type, entries[i].phase);
        if (!w.is_ok()) {
            for (size_t j = 0; j < i; ++j)
                Telk_writer_free(t, made[j]);
            return w.code();
        }
        made[i] = w.value();
    }
    // The order of entries matters: "protocol" and "cw-pause" share a phase, and the one inserted
    // later lands in front. Swapping them would put the download limits behind the pause buffers.
    for (ClientWriter* w : made)
        insert_by_phase(t, w);
    return TELKE_OK;
}

} // namespace

TELKcode Telk_writer_def_init(Transfer*, ClientWriter*)
{
    return TELKE_OK;
}

TELKcode Telk_writer_def_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    return Telk_writer_pass_on(t, w, type, buf, len);
}

void Telk_writer_def_close(Transfer*, ClientWriter*) {}

// Keeps no state of its own, so its record is just the generic writer.
constinit WriterType const kRawWriter = {
    .name = "raw",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = raw_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

constinit WriterType const kProtocolWriter = {
    .name = "protocol",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = protocol_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ProtocolCtx),
};

constinit WriterType const kPauseWriter = {
    .name = "cw-pause",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = pause_write,
    .close = pause_close,
    .context_size = sizeof(PauseCtx),
};

// Lookups compare the address of this object, so the pause state is found only in a writer created
// with it.
constinit WriterType const kOutWriter = {
    .name = "cw-out",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = out_write,
    .close = out_close,
    .context_size = sizeof(OutCtx),
};

TELKcode Telk_client_write(Transfer* t, unsigned type, char const* buf, size_t len)
{
    if (!t->writer_stack)
        TELK_TRY(create_default_stack(t));
    TELKcode rc = t->writer_stack->type->write(t, t->writer_stack, type, buf, len);
    Telk_trace_feature(t, &Telk_trace_write, "client_write(type=%x, len=%zu) -> %d", type, len, rc);
    return rc;
}

TELKcode Telk_writer_add_new(Transfer* t, WriterType const* type, WriterPhase phase)
{
    Result<ClientWriter*> w = Telk_writer_create(t, type, phase);
    if (!w.is_ok())
        return w.code();
    TELKcode rc = Telk_writer_add(t, w.value());
    if (rc != TELKE_OK)
        Telk_writer_free(t, w.value());
    return rc;
}

Result<ClientWriter*> Telk_writer_create(Transfer* t, WriterType const* type, WriterPhase phase)
{
    return Telk_stack_node_create<ClientWriter>(t, type, phase);
}

// The default stack is built first so that w finds its place among those writers. If building it
// fails, w is not linked and not released: the caller still has it.
TELKcode Telk_writer_add(Transfer* t, ClientWriter* w)
{
    if (!t->writer_stack)
        TELK_TRY(create_default_stack(t));
    insert_by_phase(t, w);
    return TELKE_OK;
}

void Telk_writer_free(Transfer* t, ClientWriter* w)
{
    if (!w)
        return;
    // close needs the private record to free the buffers hanging from it, so it runs before the
    // node is released. The stack is not touched: a linked writer has to be taken out first.
    w->type->close(t, w);
    Telk_stack_node_release(Telk_stack_node_cache(t), w);
}

void Telk_writers_free_all(Transfer* t)
{
    while (ClientWriter* w = t->writer_stack) {
        // The head moves on before the writer is freed, so the stack does not point at a released
        // one while its close runs.
        t->writer_stack = w->next;
        Telk_writer_free(t, w);
    }
}

TELKcode Telk_writer_pass_on(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    // The end of the stack is an error, not a silent drop: a writer that passes data on must have
    // another behind it. "cw-out" consumes what it gets and does not call this.
    if (!w->next)
        return TELKE_WRITE_ERROR;
    return w->next->type->write(t, w->next, type, buf, len);
}

ClientWriter* Telk_writer_find_by_name(Transfer* t, char const* name)
{
    // Searches from the head and compares the name only; the alias is not considered. Without a
    // stack the result is null.
    for (ClientWriter* w = t->writer_stack; w; w = w->next) {
        if (!strcmp(w->type->name, name))
            return w;
    }
    return nullptr;
}

ClientWriter* Telk_writer_find_by_type(Transfer* t, WriterType const* type)
{
    for (ClientWriter* w = t->writer_stack; w; w = w->next) {
        if (w->type == type)
            return w;
    }
    return nullptr;
}

size_t Telk_writers_in_phase(Transfer* t, WriterPhase phase)
{
    size_t n = 0;
    for (ClientWriter* w = t->writer_stack; w; w = w->next) {
        if (w->phase == phase)
            ++n;
    }
    return n;
}

bool Telk_has_content_decoder(Transfer* t)
{
    return Telk_writers_in_phase(t, WRITER_PHASE_CONTENT_DECODE) > 0;
}

// False before a stack exists. Only "cw-out" is asked, so bytes held in "cw-pause" alone do not
// count as a pause.
bool Telk_writers_paused(Transfer* t)
{
    ClientWriter* w = Telk_writer_find_by_type(t, &kOutWriter);
    return w && ctx<OutCtx>(w).paused;
}

namespace {

// Decoding writers stop when the application pauses and keep the input they did not decode yet; an
// empty body write lets them go on. Within a phase the writer nearest the application goes first, as
// what it holds is older than the output of the writers before it.
TELKcode resume_phase(Transfer* t, WriterPhase phase)
{
    ClientWriter* found[8];
    size_t n = 0;
    for (ClientWriter* w = t->writer_stack; w && n < std::size(found); w = w->next) {
        if (w->phase == phase)
            found[n++] = w;
    }
    while (n-- && !Telk_writers_paused(t))
        TELK_TRY(found[n]->type->write(t, found[n], WRITE_BODY, "", 0));
    return TELKE_OK;
}

TELKcode flush_held(Transfer* t)
{
    // Content decoders hold input older than what "cw-pause" buffered, which is older than what the
    // transfer decoders hold.
    TELK_TRY(resume_phase(t, WRITER_PHASE_CONTENT_DECODE));
    if (ClientWriter* w = Telk_writer_find_by_type(t, &kPauseWriter))
        TELK_TRY(pause_flush(t, w));
    TELK_TRY(resume_phase(t, WRITER_PHASE_TRANSFER_DECODE));
    if (ClientWriter* w = Telk_writer_find_by_type(t, &kOutWriter))
        return out_unpause_flush(t, w);
    return TELKE_OK;
}

} // namespace

TELKcode Telk_writers_unpause(Transfer* t)
{
    Telk_trace_feature(t, &Telk_trace_write, "[OUT] unpause");
    // Must come before the flush, as both stores stay shut while the flag is set. The callback may
    // pause again during the flush; what is left then stays held and the result is still TELKE_OK.
    if (ClientWriter* w = Telk_writer_find_by_type(t, &kOutWriter))
        ctx<OutCtx>(w).paused = false;
    return flush_held(t);
}

TELKcode Telk_writers_finish(Transfer* t)
{
    Telk_trace_feature(t, &Telk_trace_write, "[OUT] done");
    return flush_held(t);
}

} // namespace telk

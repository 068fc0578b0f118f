/*
 * Feeds the body of an upload through a linked stack of readers, one stack per transfer.
 * Telk_client_read calls the head; a converting reader pulls from the node behind it, down to the
 * source, which is the application's callback, a buffer or nothing. Each reader acts through its
 * type's function table, with shared defaults for slots it has no use for. Telk_reader_set
 * replaces the stack and Telk_reader_add inserts by phase. Read positions live in the nodes, so
 * checking for and performing a rewind must come before the readers are freed.
 */
#include "engine/creader.h"

#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/protocol.h"
#include "util/alloc.h"
#include "util/bufq.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace telk {

namespace {

// The caller must name the record that belongs to r's type; nothing checks this at run time, and a
// wrong one would reinterpret another reader's fields.
template <class Ctx> Ctx& ctx(ClientReader* r)
{
    return Telk_stack_ctx<Ctx>(r);
}

// Bytes read and thrown away per call when an upload resumes without a seek callback.
constexpr size_t RESUME_SKIP_PIECE = 4096;
// Chunk size of the line conversion queue.
constexpr size_t LINECONV_CHUNK = 16384;

// False while there is no connection or no handler. When true, the read callback may not pause the
// transfer.
bool nonetwork(Transfer* t)
{
    return t->conn && t->conn->handler && (t->conn->handler->flags & PROTO_FLAG_NONETWORK);
}

// --- "cr-in": the application's read callback -------------------------------------------------------

struct InCtx {
    // Node and record are the same allocation, so the node fields have to come first.
    ClientReader base;
    telk_read_callback read_callback;
    void* read_data;
    int64_t total_len; // -1 unknown
    // Counts only what in_read delivered. Bytes skipped by a resume are left out, because
    // total_len is reduced by them instead.
    int64_t read_len;
    TELKcode error_result;
    // Once set, the callback is not called by in_read again.
    bool seen_eos;
    bool errored;
    // Set after the first callback call made by a read, even if that call paused or gave no bytes.
    bool used_callback;
    bool paused;
};

// Takes its own copy of the callback and its data pointer, so later changes to the transfer's
// fields do not reach a reader that already exists. The length stays unknown until
// Telk_reader_set_fread fills it in.
TELKcode in_init(Transfer* t, ClientReader* r)
{
    InCtx& c = ctx<InCtx>(r);
    c.read_callback = t->fread_func;
    c.read_data = t->in;
    c.total_len = -1;
    c.read_len = 0;
    return TELKE_OK;
}

// The end of the callback's data: an error when fewer bytes came than were declared.
TELKcode in_end(Transfer* t, InCtx& c, bool* eos)
{
    // With 100 bytes declared and 60 read this fails, since the peer may have been promised 100.
    // An unknown length (-1) accepts any end.
    if (c.total_len >= 0 && c.read_len < c.total_len) {
        Telk_failf(t, "client read function EOF fail, only %lld/%lld of needed bytes read",
                   static_cast<long long>(c.read_len), static_cast<long long>(c.total_len));
        return TELKE_READ_ERROR;
    }
    c.seen_eos = true;
    *eos = true;
    return TELKE_OK;
}

// Relies on in_read having zeroed both outputs: a branch that returns without touching them
// reports no bytes and no end.
TELKcode in_read_step(Transfer* t, InCtx& c, char* buf, size_t len, size_t* nread, bool* eos)
{
    c.paused = false;
    // An abort or an oversized count is final: later reads repeat the same code without calling
    // the application again.
    if (c.errored)
        return c.error_result;
    if (c.seen_eos) {
        *eos = true;
        return TELKE_OK;
    }
    if (c.total_len >= 0) {
        int64_t remain = c.total_len - c.read_len;
        if (remain <= 0)
            return in_end(t, c, eos);
        // Never asks for more than was declared: with 10 bytes in total, 8 read and a 4096-byte
        // buffer, the callback is asked for 2. The comparison is made in 64 bits, so a large
        // remainder is not truncated where size_t is narrower.
        if (static_cast<uint64_t>(remain) < len)
            len = static_cast<size_t>(remain);
    }
    if (!c.read_callback || !len)
        return in_end(t, c, eos);

    size_t n;
    {
        // The block ends the in-callback mark right after the call, before the result is judged.
        ClientCallbackScope in_callback(t);
        n = c.read_callback(buf, 1, len, c.read_data);
    }
    c.used_callback = true;

    // The pause and abort codes are tested before the size check, so that they are not reported as
    // a bad byte count.
    if (n == TELK_READFUNC_PAUSE) {
        if (nonetwork(t)) {
            Telk_failf(t, "Read callback asked for PAUSE when not supported");
            return TELKE_READ_ERROR;
        }
        Telk_trace_feature(t, &Telk_trace_read, "cr_in_read, callback returned TELK_READFUNC_PAUSE");
        c.paused = true;
        // The pause is noted both in the reader, where Telk_readers_paused finds it, and in the
        // request's keepon bits. The result is success with 0 bytes and no end, so a caller must
        // not take 0 bytes alone for the end of the body.
        t->req.keepon |= KEEP_SEND_PAUSE;
        return TELKE_OK;
    }
    if (n == TELK_READFUNC_ABORT) {
        Telk_failf(t, "operation aborted by callback");
        c.error_result = TELKE_ABORTED_BY_CALLBACK;
        c.errored = true;
        return c.error_result;
    }
    // A count above the offered size cannot describe bytes in buf, so it must not reach read_len
    // or the caller.
    if (n > len) {
        Telk_failf(t, "read function returned funny value");
        c.error_result = TELKE_READ_ERROR;
        c.errored = true;
        return c.error_result;
    }
    if (n == 0)
        return in_end(t, c, eos);
    c.read_len += static_cast<int64_t>(n);
    // The end is reported together with the last bytes, which saves a further callback call. For
    // 10 declared bytes arriving as 4, 4 and 2, the third read already carries eos.
    if (c.total_len >= 0 && c.read_len >= c.total_len) {
        c.seen_eos = true;
        *eos = true;
    }
    *nread = n;
    return TELKE_OK;
}

TELKcode in_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    InCtx& c = ctx<InCtx>(r);
    *nread = 0;
    *eos = false;
    TELKcode rc = in_read_step(t, c, buf, len, nread, eos);
    Telk_trace_feature(
        t, &Telk_trace_read, "cr_in_read(len=%zu, total=%lld, read=%lld) -> %d, nread=%zu, eos=%d", len,
        static_cast<long long>(c.total_len), static_cast<long long>(c.read_len), rc, *nread, *eos);
    return rc;
}

// A callback that was never called still stands at its start, so the next request can use it as it
// is.
bool in_needs_rewind(Transfer*, ClientReader* r)
{
    return ctx<InCtx>(r).used_callback;
}

int64_t in_total_length(Transfer*, ClientReader* r)
{
    return ctx<InCtx>(r).total_len;
}

// Moves the source forward before the first read. The seek callback is tried first; if there is
// none or it cannot seek, the leading bytes are read and discarded. Afterwards the declared length
// shrinks to what remains.
TELKcode in_resume_from(Transfer* t, ClientReader* r, int64_t offset)
{
    InCtx& c = ctx<InCtx>(r);
    // After data was delivered, offset would no longer count from the start of the source.
    if (c.read_len)
        return TELKE_READ_ERROR;

    int seek = TELK_SEEKFUNC_CANTSEEK;
    if (t->set.seek_func) {
        ClientCallbackScope in_callback(t);
        seek = t->set.seek_func(t->set.seek_client, offset, SEEK_SET);
    }
    if (seek != TELK_SEEKFUNC_OK && seek != TELK_SEEKFUNC_CANTSEEK) {
        Telk_failf(t, "Could not seek stream");
        return TELKE_READ_ERROR;
    }
    if (seek == TELK_SEEKFUNC_CANTSEEK) {
        // Without a way to seek, the bytes before the offset are read and dropped.
        int64_t passed = 0;
        while (passed < offset) {
            char scratch[RESUME_SKIP_PIECE];
            int64_t left = offset - passed;
            // An offset of 10000 is skipped in requests of 4096, 4096 and 1808 bytes, if the
            // callback fills each one. Asking for no more than what is left keeps the first wanted
            // byte unread.
            size_t want =
                left > static_cast<int64_t>(sizeof scratch) ? sizeof scratch : static_cast<size_t>(left);
            size_t n = 0;
            if (c.read_callback) {
                ClientCallbackScope in_callback(t);
                n = c.read_callback(scratch, 1, want, c.read_data);
            }
            // An early end or an impossible count both stop the skip; without the test for 0 the
            // loop would never finish.
            if (n == 0 || n > want) {
                Telk_failf(t, "Could only read %lld bytes from the input", static_cast<long long>(passed));
                return TELKE_READ_ERROR;
            }
            passed += static_cast<int64_t>(n);
        }
    }
    // With 1000 bytes declared, offset 400 leaves 600 to send. Offset 1000 leaves none, which is
    // reported as an error rather than as an empty upload. Unknown and zero lengths are left
    // alone.
    if (c.total_len > 0) {
        c.total_len -= offset;
        if (c.total_len <= 0) {
            Telk_failf(t, "File already completely uploaded");
            return TELKE_PARTIAL_FILE;
        }
    }
    return TELKE_OK;
}

// Uses the first means available: seek callback, ioctl callback, then fseek for the default
// callback. If an application callback fails, the others are not tried. Only the source is moved;
// read_len and seen_eos keep their values, so the reader has to be replaced before the next read,
// as Telk_client_start does by freeing the stack.
TELKcode in_rewind(Transfer* t, ClientReader* r)
{
    InCtx& c = ctx<InCtx>(r);
    if (!c.used_callback)
        return TELKE_OK;
    if (t->set.seek_func) {
        int err;
        {
            ClientCallbackScope in_callback(t);
            err = t->set.seek_func(t->set.seek_client, 0, SEEK_SET);
        }
        Telk_trace_feature(t, &Telk_trace_read, "cr_in, rewind via set.seek_func -> %d", err);
        if (err) {
            Telk_failf(t, "seek callback returned error %d", err);
            return TELKE_SEND_FAIL_REWIND;
        }
        return TELKE_OK;
    }
    if (t->set.ioctl_func) {
        telkioerr err;
        {
            ClientCallbackScope in_callback(t);
            err = t->set.ioctl_func(Telk_handle_of(t), TELKIOCMD_RESTARTREAD, t->set.ioctl_client);
        }
        Telk_trace_feature(t, &Telk_trace_read, "cr_in, rewind via set.ioctl_func -> %d",
                           static_cast<int>(err));
        if (err) {
            Telk_failf(t, "ioctl callback returned error %d", static_cast<int>(err));
            return TELKE_SEND_FAIL_REWIND;
        }
        return TELKE_OK;
    }
    // The default callback reads a FILE*, which can be rewound here.
    if (c.read_callback == Telk_default_fread && c.read_data) {
        // Reached only for the default callback, because with any other one read_data could point
        // to something that is not a FILE.
        int err = fseek(static_cast<FILE*>(c.read_data), 0, SEEK_SET);
        Telk_trace_feature(t, &Telk_trace_read, "cr_in, rewind via fseek -> %d(%d)", err, errno);
        if (err != -1)
            return TELKE_OK;
    }
    Telk_failf(t, "necessary data rewind was not possible");
    return TELKE_SEND_FAIL_REWIND;
}

// Clears only the reader's own flag; the request's KEEP_SEND_PAUSE bit is not touched here.
TELKcode in_unpause(Transfer*, ClientReader* r)
{
    ctx<InCtx>(r).paused = false;
    return TELKE_OK;
}

bool in_is_paused(Transfer*, ClientReader* r)
{
    return ctx<InCtx>(r).paused;
}

// --- "cr-buf": a caller's buffer --------------------------------------------------------------------

struct BufCtx {
    ClientReader base;
    char const* buffer; // borrowed
    size_t length;
    // Reading advances this and leaves buffer where it is, so a rewind only has to set it back to
    // 0.
    size_t index;
};

// The end comes with the last bytes: 10 bytes read through an 8-byte buffer give 8 without eos,
// then 2 with it. A null buffer reports the end at once.
TELKcode buf_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    BufCtx& c = ctx<BufCtx>(r);
    size_t n = 0;
    if (c.buffer && c.index < c.length) {
        n = c.length - c.index;
        if (n > len)
            n = len;
        memcpy(buf, c.buffer + c.index, n);
        c.index += n;
    }
    *nread = n;
    *eos = !c.buffer || c.index >= c.length;
    Telk_trace_feature(t, &Telk_trace_read, "cr_buf_read(len=%zu) -> 0, nread=%zu, eos=%d", len, n, *eos);
    return TELKE_OK;
}

bool buf_needs_rewind(Transfer*, ClientReader* r)
{
    return ctx<BufCtx>(r).index > 0;
}

int64_t buf_total_length(Transfer*, ClientReader* r)
{
    return static_cast<int64_t>(ctx<BufCtx>(r).length);
}

TELKcode buf_resume_from(Transfer*, ClientReader* r, int64_t offset)
{
    BufCtx& c = ctx<BufCtx>(r);
    if (c.index > 0)
        return TELKE_READ_ERROR;
    if (offset <= 0)
        return TELKE_OK;
    // An offset equal to the length is accepted and leaves an empty body.
    if (static_cast<uint64_t>(offset) > c.length)
        return TELKE_READ_ERROR;
    // Moves the start itself rather than index, so the total length and a later rewind both refer
    // to the remaining part. For 100 bytes and offset 30, the length becomes 70 and a rewind
    // returns to original byte 30.
    c.buffer += offset;
    c.length -= static_cast<size_t>(offset);
    return TELKE_OK;
}

TELKcode buf_rewind(Transfer*, ClientReader* r)
{
    ctx<BufCtx>(r).index = 0;
    return TELKE_OK;
}

// --- "cr-null": no data at all ----------------------------------------------------------------------

TELKcode null_read(Transfer*, ClientReader*, char*, size_t, size_t* nread, bool* eos)
{
    *nread = 0;
    *eos = true;
    return TELKE_OK;
}

// The known length 0 also keeps Telk_reader_set from putting a line converter in front of this
// reader.
int64_t null_total_length(Transfer*, ClientReader*)
{
    return 0;
}

// --- "cr-lineconv": LF to CRLF ----------------------------------------------------------------------

struct LineconvCtx {
    ClientReader base;
    // Allocated separately because a record may hold only trivial members; lc_close destroys it.
    BufQ* q;       // converted bytes not yet handed out
    // Can be set while q still holds bytes; eos follows only when those are handed out.
    bool read_eos; // the reader behind reported the end
    bool eos;      // the end was handed out
    bool prev_cr;  // the last byte read from behind was a CR
};

TELKcode lc_init(Transfer*, ClientReader* r)
{
    LineconvCtx& c = ctx<LineconvCtx>(r);
    c.q = create<BufQ>();
    if (!c.q)
        return TELKE_OUT_OF_MEMORY;
    // A read made up only of LFs doubles in size, and lc_queue does not look at how much was
    // written, so the queue has to accept everything one read expands to.
    c.q->init_with_options(LINECONV_CHUNK, 1, BUFQ_ALLOW_OVERFLOW);
    return TELKE_OK;
}

void lc_close(Transfer*, ClientReader* r)
{
    LineconvCtx& c = ctx<LineconvCtx>(r);
    destroy(c.q);
    c.q = nullptr;
}

TELKcode lc_queue(BufQ& q, char const* bytes, size_t n)
{
    size_t written = 0;
    // Empty pieces are common, for example between two adjacent LFs, and are not passed to the
    // queue.
    return n ? q.write(bytes, n, &written) : TELKE_OK;
}

// Uses the caller's buf twice: first to receive raw bytes from the reader behind, then, once they
// are converted into the queue, to carry the result. With len 3, "a\nb" becomes the four bytes
// "a\r\nb"; this call returns "a\r\n" and the next one "b".
TELKcode lc_read_step(Transfer* t, LineconvCtx& c, char* buf, size_t len, size_t* nread, bool* eos)
{
    if (c.eos) {
        *eos = true;
        return TELKE_OK;
    }
    // New data is read only when the queue is empty; otherwise the fast path below could hand out
    // new bytes ahead of older queued ones.
    if (c.q->is_empty()) {
        if (c.read_eos) {
            c.eos = true;
            *eos = true;
            return TELKE_OK;
        }
        size_t n = 0;
        bool behind_eos = false;
        TELK_TRY(Telk_reader_read(t, c.base.next, buf, len, &n, &behind_eos));
        c.read_eos = behind_eos;
        // A paused source also comes through here: 0 bytes without an end are passed on unchanged
        // and prev_cr keeps its value.
        if (!n || !memchr(buf, '\n', n)) {
            // Nothing to convert: hand the bytes over as they are, but remember how they ended, since a
            // CR at the end of this read pairs with an LF at the start of the next.
            if (n)
                c.prev_cr = buf[n - 1] == '\r';
            c.eos = c.read_eos;
            *nread = n;
            *eos = c.eos;
            return TELKE_OK;
        }
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            // An LF that follows a CR is already a proper line end and stays in the pending piece.
            // In "a\r\nb\n" the first LF is kept; at the second one "a\r\nb" is queued, then
            // "\r\n", which gives "a\r\nb\r\n".
            if (buf[i] != '\n' || c.prev_cr) {
                c.prev_cr = buf[i] == '\r';
                continue;
            }
            c.prev_cr = false;
            TELK_TRY(lc_queue(*c.q, buf + start, i - start));
            TELK_TRY(lc_queue(*c.q, "\r\n", 2));
            start = i + 1;
        }
        // Whatever follows the last converted LF, possibly nothing.
        TELK_TRY(lc_queue(*c.q, buf + start, n - start));
    }
    size_t copied = 0;
    if (len)
        TELK_TRY(c.q->read(buf, len, &copied));
    *nread = copied;
    // The end seen behind is passed on only with the last queued byte; reporting it earlier would
    // cut off converted data.
    if (c.read_eos && c.q->is_empty()) {
        c.eos = true;
        *eos = true;
    }
    return TELKE_OK;
}

TELKcode lc_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    *nread = 0;
    *eos = false;
    TELKcode rc = lc_read_step(t, ctx<LineconvCtx>(r), buf, len, nread, eos);
    Telk_trace_feature(t, &Telk_trace_read, "cr_lc_read(len=%zu) -> %d, nread=%zu, eos=%d", len, rc, *nread,
                       *eos);
    return rc;
}

int64_t lc_total_length(Transfer*, ClientReader*)
{
    // Conversion changes the length by an amount known only once the data was read.
    return -1;
}

// --- the stack --------------------------------------------------------------------------------------

void insert_by_phase(Transfer* t, ClientReader* r)
{
    // Among readers of the same phase the newest goes in front, so it sees the data last, after
    // the older ones.
    Telk_stack_insert(&t->reader_stack, r);
}

// Finds the source of the body, skipping any converters before it.
ClientReader* first_client_reader(Transfer* t)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next) {
        if (r->phase == READER_PHASE_CLIENT)
            return r;
    }
    return nullptr;
}

} // namespace

// The stack functions call the slots of a type without checking for null, so a type that needs no
// special behaviour in a slot must name one of these defaults.
TELKcode Telk_reader_def_init(Transfer*, ClientReader*)
{
    return TELKE_OK;
}

TELKcode Telk_reader_def_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    return Telk_reader_read(t, r->next, buf, len, nread, eos);
}

void Telk_reader_def_close(Transfer*, ClientReader*) {}

bool Telk_reader_def_needs_rewind(Transfer*, ClientReader*)
{
    return false;
}

// Suits a reader that leaves the size unchanged: it gives the length of the one behind. One that
// alters the size needs its own version, as the line converter has.
int64_t Telk_reader_def_total_length(Transfer* t, ClientReader* r)
{
    return r->next ? r->next->type->total_length(t, r->next) : -1;
}

// Refusing is the default because skipping ahead only makes sense for a reader that holds the
// source position.
TELKcode Telk_reader_def_resume_from(Transfer*, ClientReader*, int64_t)
{
    return TELKE_READ_ERROR;
}

TELKcode Telk_reader_def_rewind(Transfer*, ClientReader*)
{
    return TELKE_OK;
}

TELKcode Telk_reader_def_unpause(Transfer*, ClientReader*)
{
    return TELKE_OK;
}

bool Telk_reader_def_is_paused(Transfer*, ClientReader*)
{
    return false;
}

void Telk_reader_def_done(Transfer*, ClientReader*, bool) {}

constinit ReaderType const kInReader = {
    .name = "cr-in",
    .init = in_init,
    .read = in_read,
    .close = Telk_reader_def_close,
    .needs_rewind = in_needs_rewind,
    .total_length = in_total_length,
    .resume_from = in_resume_from,
    .rewind = in_rewind,
    .unpause = in_unpause,
    .is_paused = in_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(InCtx),
};

constinit ReaderType const kBufReader = {
    .name = "cr-buf",
    .init = Telk_reader_def_init,
    .read = buf_read,
    .close = Telk_reader_def_close,
    .needs_rewind = buf_needs_rewind,
    .total_length = buf_total_length,
    .resume_from = buf_resume_from,
    .rewind = buf_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(BufCtx),
};

constinit ReaderType const kNullReader = {
    .name = "cr-null",
    .init = Telk_reader_def_init,
    .read = null_read,
    .close = Telk_reader_def_close,
    .needs_rewind = Telk_reader_def_needs_rewind,
    .total_length = null_total_length,
    .resume_from = Telk_reader_def_resume_from,
    .rewind = Telk_reader_def_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(ClientReader),
};

// Both rewind slots are defaults, as the source behind answers for its own position. Queued bytes
// and flags therefore survive a rewind, and the converter must be rebuilt along with the source.
constinit ReaderType const kLineconvReader = {
    .name = "cr-lineconv",
    .init = lc_init,
    .read = lc_read,
    .close = lc_close,
    .needs_rewind = Telk_reader_def_needs_rewind,
    .total_length = lc_total_length,
    .resume_from = Telk_reader_def_resume_from,
    .rewind = Telk_reader_def_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(LineconvCtx),
};

// Running off the end of the stack counts as the end of the data, so a converter with nothing
// behind it sees an empty body. Both outputs are set before the type's read runs, so they hold
// defined values even if it fails early.
TELKcode Telk_reader_read(Transfer* t, ClientReader* r, char* buf, size_t len, size_t* nread, bool* eos)
{
    *nread = 0;
    *eos = false;
    if (!r) {
        *eos = true;
        return TELKE_OK;
    }
    return r->type->read(t, r, buf, len, nread, eos);
}

TELKcode Telk_client_read(Transfer* t, char* buf, size_t len, size_t* nread, bool* eos)
{
    *nread = 0;
    *eos = false;
    // A request that chose no source of its own gets the application's read callback on its first
    // read.
    if (!t->reader_stack)
        TELK_TRY(Telk_reader_set_fread(t, t->infile_size));
    TELKcode rc = Telk_reader_read(t, t->reader_stack, buf, len, nread, eos);
    Telk_trace_feature(t, &Telk_trace_read, "client_read(len=%zu) -> %d, nread=%zu, eos=%d", len, rc, *nread,
                       *eos);
    return rc;
}

Result<ClientReader*> Telk_reader_create(Transfer* t, ReaderType const* type, ReaderPhase phase)
{
    return Telk_stack_node_create<ClientReader>(t, type, phase);
}

// Does not unlink r, so the caller must have taken it off the stack or never put it there. The
// close function runs first because it still needs the record.
void Telk_reader_free(Transfer* t, ClientReader* r)
{
    if (!r)
        return;
    r->type->close(t, r);
    Telk_stack_node_release(Telk_stack_node_cache(t), r);
}

void Telk_readers_free_all(Transfer* t)
{
    while (ClientReader* r = t->reader_stack) {
        // The head moves on before the free, since r->next may not be read once the storage is
        // given back.
        t->reader_stack = r->next;
        Telk_reader_free(t, r);
    }
}

// An empty stack first gets the callback source, otherwise the new reader would have nothing to
// read from. If that fails, r has not been added and still belongs to the caller.
TELKcode Telk_reader_add(Transfer* t, ClientReader* r)
{
    if (!t->reader_stack)
        TELK_TRY(Telk_reader_set_fread(t, t->infile_size));
    insert_by_phase(t, r);
    return TELKE_OK;
}

// Takes ownership of r whether it succeeds or fails. The line converter is created before the old
// stack is freed, so when that allocation fails the old stack is still whole and only r is
// released.
TELKcode Telk_reader_set(Transfer* t, ClientReader* r)
{
    // Must be cleared before the length is asked for, because a type's total_length may follow
    // next.
    r->next = nullptr;
    ClientReader* lineconv = nullptr;
    // Only a length known to be 0 rules out conversion; an unknown length of -1 may still bring
    // lines.
    if (r->type->total_length(t, r) != 0 && (t->set.bits1.crlf || t->state.prefer_ascii)) {
        Result<ClientReader*> lc = Telk_reader_create(t, &kLineconvReader, READER_PHASE_CONTENT_ENCODE);
        if (!lc.is_ok()) {
            Telk_reader_free(t, r);
            return lc.code();
        }
        lineconv = lc.value();
    }
    Telk_readers_free_all(t);
    t->reader_stack = r;
    if (lineconv)
        insert_by_phase(t, lineconv);
    return TELKE_OK;
}

namespace {

TELKcode set_source(Transfer* t, ReaderType const* type,
                    void (*setup)(ClientReader* r, void const* arg, int64_t n), void const* arg, int64_t n)
{
    Result<ClientReader*> r = Telk_reader_create(t, type, READER_PHASE_CLIENT);
    if (!r.is_ok())
        return r.code();
    // The setup has to run before Telk_reader_set, which asks for the length to decide on line
    // conversion. A buffer reader without its setup would report 0 and go unconverted.
    if (setup)
        setup(r.value(), arg, n);
    return Telk_reader_set(t, r.value());
}

} // namespace

TELKcode Telk_reader_set_fread(Transfer* t, int64_t len)
{
    TELKcode rc = set_source(
        t, &kInReader, [](ClientReader* r, void const*, int64_t n) { ctx<InCtx>(r).total_len = n; }, nullptr,
        len);
    Telk_trace_feature(t, &Telk_trace_read, "add fread reader, len=%lld -> %d", static_cast<long long>(len),
                       rc);
    return rc;
}

TELKcode Telk_reader_set_null(Transfer* t)
{
    return set_source(t, &kNullReader, nullptr, nullptr, 0);
}

// The bytes are borrowed, not copied, so buf must stay valid and unchanged as long as the reader
// may be read or rewound.
TELKcode Telk_reader_set_buf(Transfer* t, char const* buf, size_t len)
{
    TELKcode rc = set_source(
        t, &kBufReader,
        [](ClientReader* r, void const* b, int64_t n) {
            BufCtx& c = ctx<BufCtx>(r);
            c.buffer = static_cast<char const*>(b);
            c.length = static_cast<size_t>(n);
        },
        buf, static_cast<int64_t>(len));
    Telk_trace_feature(t, &Telk_trace_read, "add buf reader, len=%zu -> %d", len, rc);
    return rc;
}

// The size as the head of the stack sees it, after conversion. A 500-byte buffer behind the line
// converter gives -1 here, while Telk_client_length still gives 500.
int64_t Telk_upload_length(Transfer* t)
{
    ClientReader* r = t->reader_stack;
    return r ? r->type->total_length(t, r) : -1;
}

int64_t Telk_client_length(Transfer* t)
{
    ClientReader* r = first_client_reader(t);
    return r ? r->type->total_length(t, r) : -1;
}

// Acts on the source alone and counts offset in unconverted bytes. It has to come before the first
// read, since the callback and buffer sources refuse once data was delivered.
TELKcode Telk_reader_resume_from(Transfer* t, int64_t offset)
{
    ClientReader* r = first_client_reader(t);
    return r ? r->type->resume_from(t, r, offset) : TELKE_READ_ERROR;
}

bool Telk_readers_need_rewind(Transfer* t)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next) {
        if (r->type->needs_rewind(t, r)) {
            Telk_trace_feature(t, &Telk_trace_read, "client reader needs rewind before next request");
            return true;
        }
    }
    return false;
}

// Stops at the first reader that fails, leaving those behind it as they were.
TELKcode Telk_readers_unpause(Transfer* t)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next)
        TELK_TRY(r->type->unpause(t, r));
    return TELKE_OK;
}

bool Telk_readers_paused(Transfer* t)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next) {
        if (r->type->is_paused(t, r))
            return true;
    }
    return false;
}

void Telk_readers_done(Transfer* t, bool premature)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next)
        r->type->done(t, r, premature);
}

// Works from the head towards the source and stops at the first failure, so readers further back
// may not have been rewound when an error is returned.
TELKcode Telk_readers_rewind(Transfer* t)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next) {
        if (TELKcode rc = r->type->rewind(t, r); rc != TELKE_OK) {
            Telk_failf(t, "rewind of client reader '%s' failed: %d", r->type->name, rc);
            return rc;
        }
    }
    return TELKE_OK;
}

// Compares descriptor addresses, not names, and returns the match nearest the head, or null.
ClientReader* Telk_reader_find_by_type(Transfer* t, ReaderType const* type)
{
    for (ClientReader* r = t->reader_stack; r; r = r->next) {
        if (r->type == type)
            return r;
    }
    return nullptr;
}

} // namespace telk

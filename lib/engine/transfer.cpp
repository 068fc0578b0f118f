#include "engine/transfer.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/lifecycle.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/wildcard.h"
#include "resolve/dnscache.h"
#include "url/urlapi.h"
#include "util/alloc.h"

#include <algorithm>
#include <cstring>

namespace telk {

namespace {

// Compared with the count before it is raised, so five retries pass and the sixth attempt fails.
inline constexpr int MAX_RETRIES = 5;
// Receive rounds in one PERFORMING step before the transfer yields to the others.
inline constexpr int MAX_RECV_ROUNDS = 10;

// The URL of the TELKOPT_TELKU handle becomes the current URL.
TELKcode url_from_handle(Transfer* t)
{
    char* url = nullptr;
    // On failure the current URL is left as it was, because the old one is freed only after a new
    // one was obtained.
    if (Telk_url_get(static_cast<UrlRecord const*>(t->set.uh), TELKUPART_URL, &url, 0) != TELKUE_OK) {
        Telk_failf(t, "No URL set");
        return TELKE_URL_MALFORMAT;
    }
    if (t->change.url_alloc)
        tfree(t->change.url);
    t->change.url = url;
    // The transfer now owns this string. The flag is what lets a later URL change free it, in
    // contrast to a URL borrowed from the options.
    t->change.url_alloc = true;
    return TELKE_OK;
}

// RTSP counts as HTTP here, so Telk_retry_request may repeat its uploads too. Without a handler
// the answer is false.
bool speaks_http(ProtocolHandler const* h)
{
    return h && (h->protocol & (PROTO_FAMILY_HTTP | PROTO_RTSP));
}

ProtocolHandler const* handler_of(Transfer const* t)
{
    return t->conn ? t->conn->handler : nullptr;
}

// The size of the upload: nothing for GET and HEAD, the file size for PUT, else the post data.
int64_t upload_size(Transfer const* t)
{
    switch (t->set.method) {
    case HttpRequestKind::Get:
    case HttpRequestKind::Head: return 0;
    case HttpRequestKind::Put: return t->set.filesize;
    default: break;
    }
    int64_t size = t->set.postfieldsize;
    // A size of -1 means the length was not given, so text such as "a=1" is measured as 3. Data
    // holding zero bytes needs an explicit size, since strlen stops at the first one. Without post
    // data the -1 stays, for an unknown length.
    if (size == -1 && t->set.postfields)
        size = static_cast<int64_t>(strlen(t->set.postfields));
    return size;
}

bool multiplexed(Transfer const* t)
{
    return t->conn && Telk_conn_is_multiplex(t->conn, FIRSTSOCKET);
}

// Leaves an empty send buffer for the next request. The buffer is built anew only when the
// configured chunk size changed; otherwise its storage is kept and just its content dropped.
TELKcode sendbuf_setup(Transfer* t)
{
    size_t chunk = t->set.upload_buffer_size;
    RequestState& req = t->req;
    if (!req.sendbuf_init || req.sendbuf_chunk != chunk) {
        // Overflow is allowed because headers must be queued whole whatever their length:
        // Telk_req_send treats a partial write as out of memory.
        req.sendbuf.init_with_options(chunk, 1, BUFQ_ALLOW_OVERFLOW);
        req.sendbuf_chunk = chunk;
        req.sendbuf_init = true;
    } else {
        req.sendbuf.reset();
    }
    return TELKE_OK;
}

// The end of the upload, completed or aborted.
void upload_done(Transfer* t)
{
    RequestState& req = t->req;
    req.keepon &= ~(KEEP_SEND | KEEP_SEND_TIMED);
    req.upload_done = true;
    Telk_pgrs_record_time(t, ProgressTimer::PostTransfer);
    Telk_readers_done(t, req.upload_aborted);
    if (req.upload_aborted) {
        req.sendbuf.reset();
        if (req.writebytecount)
            Telk_infof(t, "abort upload after having sent %lld bytes",
                       static_cast<long long>(req.writebytecount));
        else
            Telk_infof(t, "abort upload");
    } else if (req.writebytecount) {
        Telk_infof(t, "upload completely sent off: %lld bytes", static_cast<long long>(req.writebytecount));
    } else if (!req.download_done) {
        Telk_infof(t, Telk_client_length(t) > 0 ? "We are completely uploaded and fine"
                                                : "Request completely sent off");
    }
    Telk_conn_ev_data_done_send(t);
}

// An unset index (-1) falls back to the first socket, so leftover bytes can still be flushed when
// the request declared no send direction.
int send_index(Transfer const* t)
{
    return t->req.send_sockindex >= 0 ? t->req.send_sockindex : FIRSTSOCKET;
}

// Sends one piece of the send buffer: the queued headers plus, with a send speed limit, at most that
// many body bytes. *all: the piece went out whole.
TELKcode send_piece(Transfer* t, bool* all)
{
    RequestState& req = t->req;
    *all = false;
    unsigned char const* data = nullptr;
    size_t avail = 0;
    if (!req.sendbuf.peek(&data, &avail))
        return TELKE_OK;
    size_t hds = std::min(req.sendbuf_hds_len, avail);
    size_t len = avail;
    if (t->set.max_send_speed > 0 &&
        static_cast<uint64_t>(len - hds) > static_cast<uint64_t>(t->set.max_send_speed))
        len = hds + static_cast<size_t>(t->set.max_send_speed);
    bool eos = req.eos_read && len == req.sendbuf.length();
    size_t sent = 0;
    TELK_TRY(Telk_xfer_send(t, reinterpret_cast<char const*>(data), len, eos, &sent));
    size_t hds_sent = std::min(sent, hds);
    if (hds_sent)
        Telk_debug_data(t, TELKINFO_HEADER_OUT, reinterpret_cast<char const*>(data), hds_sent);
    if (sent > hds_sent) {
        Telk_debug_data(t, TELKINFO_DATA_OUT, reinterpret_cast<char const*>(data) + hds_sent,
                        sent - hds_sent);
        req.writebytecount += static_cast<int64_t>(sent - hds_sent);
        TELK_TRY(Telk_pgrs_set_upload_counter(t, req.writebytecount));
    }
    req.sendbuf_hds_len -= hds_sent;
    req.sendbuf.skip(sent);
    if (eos && sent == len)
        req.eos_sent = true;
    *all = sent == len;
    return TELKE_OK;
}

// Fills the send buffer from the reader stack.
struct ReadCtx {
    Transfer* t;
};
ssize_t read_into_sendbuf(void* ctx, unsigned char* buf, size_t len, TELKcode* err)
{
    Transfer* t = static_cast<ReadCtx*>(ctx)->t;
    size_t nread = 0;
    bool eos = false;
    *err = Telk_client_read(t, reinterpret_cast<char*>(buf), len, &nread, &eos);
    if (*err != TELKE_OK)
        return -1;
    // Recorded on the request because the return value cannot tell the end from an ordinary read:
    // the last bytes and the end may arrive in the same call.
    if (eos)
        t->req.eos_read = true;
    // Nothing read without the end means the reader has no data yet. Returning 0 would look like
    // the end of the body, so it is reported as "try again".
    if (nread == 0 && !eos) {
        *err = TELKE_AGAIN;
        return -1;
    }
    return static_cast<ssize_t>(nread);
}

// Tops up the buffer, then sends. A paused upload reads no new body, but bytes already queued
// still go out.
TELKcode send_more(Transfer* t)
{
    RequestState& req = t->req;
    if (!req.eos_read && !req.upload_aborted && !(req.keepon & KEEP_SEND_PAUSE) && !req.sendbuf.is_full()) {
        ReadCtx ctx{t};
        size_t nread = 0;
        TELKcode rc = req.sendbuf.slurp_n(0, read_into_sendbuf, &ctx, &nread);
        // A reader without data is no failure: the headers or earlier body bytes in the buffer
        // still have to be flushed.
        if (rc != TELKE_OK && rc != TELKE_AGAIN)
            return rc;
    }
    TELKcode rc = Telk_req_flush(t);
    // Bytes the socket would not take stay queued for the next step, so the caller sees success.
    return rc == TELKE_AGAIN ? TELKE_OK : rc;
}

// The flags that follow a request's progress: done, the end-of-stream marks and the upload's end.
void clear_progress_flags(RequestState& req)
{
    req.done = false;
    req.download_done = false;
    req.eos_written = false;
    req.eos_read = false;
    req.eos_sent = false;
    req.upload_done = false;
    req.upload_aborted = false;
}

// The shutdown a request asked for, once the body of its receive socket has ended. It runs under
// the shutdown timeout and takes more steps on later rounds until it completes.
TELKcode shutdown_receive(Transfer* t, int rindex, bool* done)
{
    if (!Telk_shutdown_started(t, rindex))
        Telk_shutdown_start(t, rindex, -1, nullptr);
    TELKcode rc = Telk_conn_shutdown(t, rindex, done);
    if (rc != TELKE_OK && t->req.shutdown_err_ignore) {
        Telk_infof(t, "Shutdown receive direction error: %d. Proceeding as if everything is ok.", int(rc));
        *done = true;
        return TELKE_OK;
    }
    return rc;
}

// The receive part of a PERFORMING step.
TELKcode receive(Transfer* t, bool* done_now)
{
    RequestState& req = t->req;
    *done_now = false;
    char* buf = nullptr;
    size_t bufsize = 0;
    TELK_TRY(Telk_multi_xfer_buf_borrow(t, &buf, &bufsize));
    TELKcode rc = TELKE_OK;
    bool multiplex = multiplexed(t);
    int rounds = 0;
    size_t total = 0;
    int rindex = req.recv_sockindex >= 0 ? req.recv_sockindex : FIRSTSOCKET;
    for (; rounds < MAX_RECV_ROUNDS; ++rounds) {
        size_t want = bufsize;
        if (t->set.max_recv_speed > 0) {
            if (total > 0)
                break;
            if (static_cast<uint64_t>(t->set.max_recv_speed) < want)
                want = static_cast<size_t>(t->set.max_recv_speed);
        }
        bool eos = false;
        size_t nread = 0;
        if (!multiplex && !req.header && req.size >= 0) {
            int64_t left = req.size - req.bytecount;
            if (left <= 0)
                eos = true;
            else if (static_cast<uint64_t>(left) < want)
                want = static_cast<size_t>(left);
        } else if (t->conn && (t->conn->shutdown_start[rindex].seconds ||
                               t->conn->shutdown_start[rindex].microseconds)) {
            eos = true;
        }
        if (!eos) {
            rc = Telk_xfer_recv(t, buf, want, &nread);
            if (rc == TELKE_AGAIN) {
                // Nothing has arrived yet: wait for the socket. Only the peer ends the body.
                rc = TELKE_OK;
                break;
            }
            if (rc != TELKE_OK)
                break;
            eos = nread == 0;
        }
        if (eos && req.shutdown && !req.eos_written) {
            bool sdone = false;
            rc = shutdown_receive(t, rindex, &sdone);
            if (rc != TELKE_OK || !sdone)
                break;
        }
        if (eos) {
            Telk_req_stop_send_recv(t);
            if (req.eos_written)
                break;
        }
        total += nread;
        rc = Telk_xfer_write_resp(t, buf, nread, eos);
        if (rc != TELKE_OK)
            break;
        if (req.done)
            break;
        if (eos || (req.download_done && !multiplex))
            req.keepon &= ~KEEP_RECV;
        if (!(req.keepon & KEEP_RECV) || (req.keepon & KEEP_RECV_PAUSE))
            break;
    }
    if (rc == TELKE_OK) {
        ProtocolHandler const* h = handler_of(t);
        bool ssh = h && (h->protocol & (PROTO_SCP | PROTO_SFTP));
        int pending_index = h && (h->family & PROTO_FTP) ? SECONDARYSOCKET : FIRSTSOCKET;
        if (rounds >= MAX_RECV_ROUNDS || ssh || (t->conn && Telk_conn_data_pending(t, pending_index))) {
            t->select_bits = SELECT_READABLE;
            if ((req.keepon & KEEP_SENDBITS) == KEEP_SEND)
                t->select_bits |= SELECT_WRITABLE;
        }
        if ((req.keepon & KEEP_SEND) && !(req.keepon & KEEP_RECV) &&
            (multiplex || (t->conn && t->conn->bits.close))) {
            Telk_infof(t, "we are done reading and this is set to close, stop send");
            Telk_req_abort_sending(t);
        }
    }
    Telk_multi_xfer_buf_release(t, buf);
    *done_now = rc == TELKE_OK && req.done;
    return rc;
}

} // namespace

TELKcode Telk_pretransfer(Transfer* t)
{
    if (t->set.uh) {
        TELK_TRY(url_from_handle(t));
    } else if (!t->set.str[STRING_URL]) {
        Telk_failf(t, "No URL set");
        return TELKE_URL_MALFORMAT;
    } else if (t->change.url != t->set.str[STRING_URL]) {
        if (t->change.url_alloc)
            tfree(t->change.url);
        t->change.url = t->set.str[STRING_URL];
        t->change.url_alloc = false;
    }
    if (t->set.postfields && t->set.set_resume_from) {
        Telk_failf(t, "cannot mix POSTFIELDS with RESUME_FROM");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    t->state.prefer_ascii = t->set.bits1.prefer_ascii;
    t->state.upload = false;
    t->infile_size = upload_size(t);
    t->req.resume_from = t->set.set_resume_from;
    t->req.use_range = t->set.str[STRING_RANGE] != nullptr;
    // The retry limit bounds the fresh connects of one transfer; retries an earlier transfer of this
    // handle needed do not count against it.
    t->retrycount = 0;

    if (t->change.resolve_pending)
        TELK_TRY(Telk_loadhostpairs(t));

    Telk_reset_info(t);
    // The subsystems with per-transfer state (cookies, HSTS and the credential copies as they land)
    // forget what the last transfer of the handle left, through their lifecycle rows.
    TELK_TRY(Telk_lifecycle_transfer_start(t));
    Telk_pgrs_reset_sizes(t);
    Telk_pgrs_start_now(t);
    Telk_req_hard_reset(t);
    t->req.headerbytecount = 0;
    return Telk_wildcard_prepare(t);
}

TELKcode Telk_req_start(Transfer* t)
{
    // The timeout message in Telk_xfer_step measures its elapsed time from here.
    t->req.start = Telk_now();
    return Telk_req_soft_reset(t);
}

TELKcode Telk_req_soft_reset(Transfer* t)
{
    RequestState& req = t->req;
    // Parsing headers is the default. A later Telk_xfer_setup without get_header turns it off; in
    // the opposite order the flag would stay on and receive would ignore the known body size.
    req.header = true;
    clear_progress_flags(req);
    req.chunked_upload = false;
    req.chunked = false; // the framing of the last response does not carry over to the next
    req.bytecount = 0;
    req.writebytecount = 0;
    req.sendbuf_hds_len = 0;
    TELK_TRY(Telk_client_start(t));
    // Drops whatever the previous request left queued, so it must precede Telk_req_send.
    return sendbuf_setup(t);
}

void Telk_req_hard_reset(Transfer* t)
{
    RequestState& req = t->req;
    tfree_and_null(req.newurl);
    tfree_and_null(req.location);
    Telk_client_reset(t);
    // Before its first set-up the buffer has no content to drop.
    if (req.sendbuf_init)
        req.sendbuf.reset();
    req.size = -1;
    req.max_download = -1;
    req.bytecount = 0;
    req.writebytecount = 0;
    req.headerbytecount = 0;
    req.sendbuf_hds_len = 0;
    // No direction is active until Telk_xfer_setup adds bits again.
    req.keepon = 0;
    req.recv_sockindex = -1;
    req.send_sockindex = -1;
    req.header = false;
    clear_progress_flags(req);
    req.discard_body = false;
    req.chunked = false;
    req.get_header = false;
    req.rewind_read = false;
    req.chunked_upload = false;
    req.shutdown = false;
    req.shutdown_err_ignore = false;
    req.no_body = t->set.bits1.opt_no_body;
}

void Telk_req_proto_release(Transfer* t)
{
    if (t->req.proto && t->req.proto_release)
        t->req.proto_release(t->req.proto);
    t->req.proto = nullptr;
    t->req.proto_release = nullptr;
}

void Telk_req_free(Transfer* t)
{
    Telk_req_proto_release(t);
    tfree_and_null(t->req.newurl);
    tfree_and_null(t->req.location);
    t->req.sendbuf.free();
    t->req.sendbuf_init = false;
}

void Telk_xfer_setup(Transfer* t, int recv_index, int64_t size, bool get_header, int send_index,
                     bool shutdown, bool shutdown_err_ignore)
{
    RequestState& req = t->req;
    bool want_send = Telk_req_want_send(t);
    if (multiplexed(t) || want_send) {
        int one = recv_index >= 0 ? recv_index : send_index;
        req.recv_sockindex = recv_index >= 0 ? one : -1;
        req.send_sockindex = send_index >= 0 || want_send ? (one >= 0 ? one : FIRSTSOCKET) : -1;
        if (want_send && recv_index < 0 && send_index < 0)
            req.recv_sockindex = -1;
    } else {
        req.recv_sockindex = recv_index;
        req.send_sockindex = send_index;
    }
    req.size = size;
    req.get_header = get_header;
    req.shutdown = shutdown;
    req.shutdown_err_ignore = shutdown_err_ignore;
    if (!get_header) {
        req.header = false;
        if (size > 0)
            Telk_pgrs_set_download_size(t, size);
    }
    if (req.no_body && !get_header)
        return;
    if (req.recv_sockindex >= 0)
        req.keepon |= KEEP_RECV;
    if (req.send_sockindex >= 0)
        req.keepon |= KEEP_SEND;
}

void Telk_xfer_setup_nop(Transfer* t)
{
    Telk_xfer_setup(t, -1, -1, false, -1, false, false);
}

void Telk_xfer_setup1(Transfer* t, unsigned directions, int64_t size, bool get_header)
{
    Telk_xfer_setup(t, directions & KEEP_RECV ? FIRSTSOCKET : -1, size, get_header,
                    directions & KEEP_SEND ? FIRSTSOCKET : -1, false, false);
}

void Telk_xfer_setup2(Transfer* t, unsigned directions, int64_t size, bool shutdown, bool shutdown_err_ignore)
{
    Telk_xfer_setup(t, directions & KEEP_RECV ? SECONDARYSOCKET : -1, size, false,
                    directions & KEEP_SEND ? SECONDARYSOCKET : -1, shutdown, shutdown_err_ignore);
}

TELKcode Telk_xfer_step(Transfer* t, TimePoint now, bool* done)
{
    RequestState& req = t->req;
    *done = false;
    if (t->select_bits) {
        bool recv_paused = !(t->select_bits & SELECT_READABLE) || (req.keepon & KEEP_RECV_PAUSE);
        bool send_paused = !(t->select_bits & SELECT_WRITABLE) || (req.keepon & KEEP_SEND_PAUSE);
        if (recv_paused && send_paused)
            return TELKE_OK;
        t->select_bits = 0;
    }

    if (req.keepon & KEEP_RECV) {
        bool finished = false;
        TELK_TRY(receive(t, &finished));
        if (finished) {
            *done = true;
            return TELKE_OK;
        }
    }

    if (Telk_req_want_send(t) || (req.eos_read && !req.upload_done && !req.upload_aborted)) {
        TELK_TRY(send_more(t));
    } else if (t->conn && Telk_conn_needs_flush(t, send_index(t))) {
        TELKcode rc = Telk_conn_flush(t, send_index(t));
        if (rc != TELKE_OK && rc != TELKE_AGAIN)
            return rc;
    }

    TELK_TRY(Telk_pgrs_update(t));
    TELK_TRY(Telk_pgrs_speedcheck(t, now));

    if (req.keepon) {
        if (Telk_timeleft(t, &now, false) < 0) {
            auto elapsed = static_cast<long long>(Telk_timediff_ms(now, req.start));
            auto received = static_cast<long long>(req.bytecount);
            if (req.size != -1)
                Telk_failf(t,
                           "Operation timed out after %lld milliseconds with %lld out of %lld bytes received",
                           elapsed, received, static_cast<long long>(req.size));
            else
                Telk_failf(t, "Operation timed out after %lld milliseconds with %lld bytes received", elapsed,
                           received);
            return TELKE_OPERATION_TIMEDOUT;
        }
    } else {
        if (!req.no_body && req.size != -1 && req.bytecount != req.size && !req.newurl) {
            Telk_failf(t, "transfer closed with %lld bytes remaining to read",
                       static_cast<long long>(req.size - req.bytecount));
            return TELKE_PARTIAL_FILE;
        }
        TELK_TRY(Telk_pgrs_update(t));
    }

    if (!(req.keepon & (KEEP_RECVBITS | KEEP_SENDBITS)))
        req.done = true;
    *done = req.done;
    return TELKE_OK;
}

TELKcode Telk_xfer_write_resp(Transfer* t, char const* buf, size_t len, bool eos)
{
    ProtocolHandler const* h = handler_of(t);
    TELKcode rc = TELKE_OK;
    if (h && h->write_response)
        rc = h->write_response(t, buf, len, eos);
    else if (len > 0 || eos)
        rc = Telk_client_write(t, WRITE_BODY | (eos ? WRITE_EOS : 0), buf, len);
    if (rc == TELKE_OK && eos) {
        t->req.download_done = true;
        t->req.eos_written = true;
    }
    Telk_trace_feature(t, &Telk_trace_write, "xfer_write_resp(len=%zu, eos=%d) -> %d", len, int(eos),
                       int(rc));
    return rc;
}

TELKcode Telk_xfer_recv(Transfer* t, char* buf, size_t len, size_t* nread)
{
    *nread = 0;
    if (!t->conn)
        return TELKE_FAILED_INIT;
    // An index of -1 reads from the first socket.
    int index = t->req.recv_sockindex == SECONDARYSOCKET ? SECONDARYSOCKET : FIRSTSOCKET;
    if (t->set.buffer_size > 0 && len > t->set.buffer_size)
        len = t->set.buffer_size;
    TELKcode err = TELKE_OK;
    ConnRecvFunction fn = t->conn->recv[index] ? t->conn->recv[index] : Telk_cf_recv;
    ssize_t n = fn(t, index, buf, len, &err);
    // "Try again" is passed on as an error code, unlike in Telk_xfer_send, so that zero bytes can
    // stand for the end of the stream.
    if (n < 0)
        return err != TELKE_OK ? err : TELKE_RECV_ERROR;
    *nread = static_cast<size_t>(n);
    return TELKE_OK;
}

TELKcode Telk_xfer_send(Transfer* t, char const* buf, size_t len, bool eos, size_t* nwritten)
{
    *nwritten = 0;
    if (!t->conn)
        return TELKE_FAILED_INIT;
    int index = send_index(t);
    TELKcode err = TELKE_OK;
    ConnSendFunction fn = t->conn->send[index] ? t->conn->send[index] : Telk_cf_send;
    ssize_t n = fn(t, index, buf, len, eos, &err);
    if (n < 0) {
        if (err == TELKE_AGAIN)
            return TELKE_OK;
        return err != TELKE_OK ? err : TELKE_SEND_ERROR;
    }
    *nwritten = static_cast<size_t>(n);
    // Counts headers and body alike.
    t->info.request_size += n;
    return TELKE_OK;
}

TELKcode Telk_req_send(Transfer* t, char const* headers, size_t hds_len)
{
    RequestState& req = t->req;
    if (!req.sendbuf_init)
        TELK_TRY(sendbuf_setup(t));
    Telk_trace_feature(t, &Telk_trace_write, "req_send(hds_len=%zu)", hds_len);
    size_t sent = 0;
    if (Telk_upload_length(t) == 0) {
        // Set before send_more runs, so that no body is asked of the readers.
        req.eos_read = true;
        if (req.sendbuf.is_empty()) {
            // With nothing queued ahead, the headers go straight to the connection and skip the
            // buffer. The end mark goes along because no body follows.
            TELK_TRY(Telk_xfer_send(t, headers, hds_len, true, &sent));
            if (sent)
                Telk_debug_data(t, TELKINFO_HEADER_OUT, headers, sent);
            if (sent == hds_len)
                req.eos_sent = true;
        }
    }
    // Holds what the direct send left over, or all headers when a body follows. If 200 of 300
    // bytes went out, 100 are queued and counted as headers; the final piece then carries the end
    // mark.
    if (sent < hds_len) {
        size_t queued = 0;
        TELKcode rc = req.sendbuf.write(headers + sent, hds_len - sent, &queued);
        if (rc == TELKE_OK && queued != hds_len - sent)
            rc = TELKE_OUT_OF_MEMORY;
        if (rc != TELKE_OK)
            return rc;
        req.sendbuf_hds_len += queued;
    }
    return send_more(t);
}

TELKcode Telk_req_flush(Transfer* t)
{
    RequestState& req = t->req;
    if (!t->conn)
        return TELKE_FAILED_INIT;
    while (!req.sendbuf.is_empty()) {
        bool all = false;
        TELK_TRY(send_piece(t, &all));
        if (!all)
            break;
    }
    if (!req.sendbuf.is_empty())
        return TELKE_AGAIN;
    if (Telk_conn_needs_flush(t, send_index(t))) {
        TELKcode rc = Telk_conn_flush(t, send_index(t));
        if (rc != TELKE_OK)
            return rc;
    }
    if (req.eos_read && !req.eos_sent) {
        size_t sent = 0;
        TELK_TRY(Telk_xfer_send(t, "", 0, true, &sent));
        req.eos_sent = true;
    }
    if (req.eos_read && req.eos_sent && !req.upload_done) {
        if (req.shutdown) {
            bool sdone = false;
            TELKcode rc = Telk_conn_shutdown(t, send_index(t), &sdone);
            if (rc != TELKE_OK) {
                if (!req.shutdown_err_ignore)
                    return rc;
                Telk_infof(
                    t, "Shutdown send direction error: %d. Broken server? Proceeding as if everything is ok.",
                    int(rc));
            } else if (!sdone) {
                return TELKE_AGAIN;
            }
        }
        upload_done(t);
    }
    return TELKE_OK;
}

bool Telk_req_want_send(Transfer* t)
{
    RequestState const& req = t->req;
    if (req.done)
        return false;
    // Equality with KEEP_SEND means sending is on and no other bit of the mask, such as a pause,
    // holds it back.
    if ((req.keepon & KEEP_SENDBITS) == KEEP_SEND)
        return true;
    if (req.sendbuf_init && !req.sendbuf.is_empty())
        return true;
    return t->conn && Telk_conn_needs_flush(t, send_index(t));
}

void Telk_req_abort_sending(Transfer* t)
{
    RequestState& req = t->req;
    if (req.upload_done)
        return;
    req.sendbuf.reset();
    req.keepon &= ~KEEP_SENDBITS;
    // Has to come before upload_done, which passes the flag to the readers and chooses its message
    // by it. The check above makes repeated calls harmless.
    req.upload_aborted = true;
    upload_done(t);
}

void Telk_req_stop_send_recv(Transfer* t)
{
    // The send bits are cleared here as well because Telk_req_abort_sending returns early when the
    // upload is already done.
    t->req.keepon &= ~(KEEP_RECV | KEEP_SEND | KEEP_SEND_HOLD | KEEP_SEND_PAUSE);
    Telk_req_abort_sending(t);
}

TELKcode Telk_retry_request(Transfer* t, char** url)
{
    *url = nullptr;
    Connection* conn = t->conn;
    if (!conn)
        return TELKE_OK;
    ProtocolHandler const* h = conn->handler;
    // A body already sent elsewhere than over HTTP cannot be replayed, and a request whose response
    // began is not repeated.
    if (t->state.upload && !speaks_http(h))
        return TELKE_OK;
    if (t->req.bytecount + t->req.headerbytecount != 0)
        return TELKE_OK;
    if (!conn->bits.reuse || (t->req.no_body && !(h && (h->protocol & PROTO_FAMILY_HTTP))))
        return TELKE_OK;
    if (h && (h->protocol & PROTO_RTSP) && t->set.rtsp_request == TELK_RTSPREQ_RECEIVE)
        return TELKE_OK;
    if (t->retrycount++ >= MAX_RETRIES) {
        Telk_failf(t, "Connection died, tried %d times before giving up", MAX_RETRIES);
        t->retrycount = 0;
        return TELKE_SEND_ERROR;
    }
    Telk_infof(t, "Connection died, retrying a fresh connect (retry count: %d)", t->retrycount);
    *url = tstrdup(t->change.url);
    if (!*url)
        return TELKE_OUT_OF_MEMORY;
    Telk_conn_mark_for_closing(t, "retrying a fresh connect");
    conn->bits.retry = true;
    t->req.rewind_read = true;
    // What failed belonged to the dead connection: a transfer that then succeeds shows no error, and
    // one that fails again shows why the fresh attempt failed.
    Telk_clear_errorbuffer(t);
    return TELKE_OK;
}

TELKcode Telk_req_done(Transfer* t, bool premature)
{
    TELKcode rc = TELKE_OK;
    if (!premature && t->req.sendbuf_init && !t->req.sendbuf.is_empty() && t->conn) {
        rc = Telk_req_flush(t);
        // Bytes the socket will not take now do not fail the request. The reset below runs
        // whatever the flush returned.
        if (rc == TELKE_AGAIN)
            rc = TELKE_OK;
    }
    Telk_client_reset(t);
    return rc;
}

bool Telk_meets_timecondition(Transfer* t, int64_t doc_time)
{
    // Without a document time or a time to compare with, there is nothing to judge and the
    // document is accepted.
    if (doc_time == 0 || t->set.timevalue == 0)
        return true;
    if (t->set.timecondition == TELK_TIMECOND_IFUNMODSINCE) {
        if (doc_time < t->set.timevalue)
            return true;
        Telk_infof(t, "The requested document is not old enough");
    } else {
        // Every condition other than IFUNMODSINCE is handled as "modified since". Both comparisons
        // are strict: with timevalue 1000, a document of time 1000 fails either way.
        if (doc_time > t->set.timevalue)
            return true;
        Telk_infof(t, "The requested document is not new enough");
    }
    t->info.timecond = true;
    return false;
}

} // namespace telk

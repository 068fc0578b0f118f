#include "http/ws.h"

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/sigpipe.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "engine/select.h"
#include "http/http.h"
#include "http/http_descriptor.h"
#include "http/http_resp.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/dynbuf.h"
#include "util/rand.h"
#include "util/strcase.h"

#include <cstring>

namespace telk {

namespace {

constexpr size_t kChunk = 65535;
// The receive queue holds what one read brings; the send queue one encoded chunk and a header.
constexpr size_t kRecvLimit = 2 * kChunk;
constexpr size_t kSendLimit = 2 * kChunk;
constexpr int64_t kBlockingWaitMs = 500;
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum : int { WS_DEC_INIT = 0, WS_DEC_HEAD = 1, WS_DEC_PAYLOAD = 2 };

// The WebSocket state of a connection, made at its first 101.
struct WsConn {
    DynBuf recvq{kRecvLimit};
    DynBuf sendq{kSendLimit};
    WsDecoder dec{};
    int64_t enc_remain = 0;      // payload bytes of the frame being sent still to encode
    bool enc_fragmented = false; // a fragmented message is being sent
    unsigned char mask[4]{};     // the masking key of the frame being sent
    unsigned enc_pos = 0;        // masking position, 0 to 3
    telk_ws_frame frame{};       // the meta of the frame being delivered
    unsigned char ping[125]{};   // a PING payload collected across reads
    size_t ping_len = 0;
};

char const* opcode_name(unsigned op)
{
    switch (op) {
    case 0: return "CONT";
    case 1: return "TEXT";
    case 2: return "BIN";
    case 8: return "CLOSE";
    case 9: return "PING";
    case 10: return "PONG";
    default: return "???";
    }
}

WsConn* ws_of(Connection const* conn)
{
    return conn ? static_cast<WsConn*>(Telk_conn_proto_data(conn, &Telk_ws_handler)) : nullptr;
}

MultiHandle* multi_of(Transfer const* t)
{
    return t->multi ? t->multi : t->private_multi;
}

// The decoder runs without a transfer in tests and fuzzing: its reasons are told only with one.
#define WS_FAILF(t, ...)                                                                                     \
    do {                                                                                                     \
        if (t)                                                                                               \
            Telk_failf(t, __VA_ARGS__);                                                                      \
    } while (0)

// The first header byte into frame flags; false for a byte this client must refuse.
bool first_byte(Transfer* t, WsDecoder* d, unsigned char b)
{
    bool fin = b & 0x80;
    unsigned op = b & 0x0f;
    if (b & 0x70) {
        WS_FAILF(t, "WS: unknown reserved bit: %x", b & 0x70);
        WS_FAILF(t, "WS: invalid first byte: %x", b);
        return false;
    }
    int flags = 0;
    switch (op) {
    case 0:
        if (!d->cont_flags) {
            WS_FAILF(t, "WS: invalid first byte: %x", b);
            return false;
        }
        flags = fin ? (d->cont_flags & ~TELKWS_CONT) : d->cont_flags;
        break;
    case 1: flags = TELKWS_TEXT; break;
    case 2: flags = TELKWS_BINARY; break;
    case 8: flags = TELKWS_CLOSE; break;
    case 9: flags = TELKWS_PING; break;
    case 10: flags = TELKWS_PONG; break;
    default:
        WS_FAILF(t, "WS: unknown opcode: %x", op);
        WS_FAILF(t, "WS: invalid first byte: %x", b);
        return false;
    }
    bool control = op >= 8;
    if (!fin) {
        if (control) {
            WS_FAILF(t, "WS: fragmented control frame: %x", b);
            return false;
        }
        flags |= TELKWS_CONT;
    }
    // A new TEXT or BINARY frame while a fragmented message is ongoing breaks the message.
    if (!control && op != 0 && d->cont_flags) {
        WS_FAILF(t, "WS: new message during a fragmented one: %x", b);
        return false;
    }
    if (!control)
        d->cont_flags = (flags & TELKWS_CONT) ? flags : 0;
    d->frame_flags = flags;
    return true;
}

// The header is complete in d->head: its length.
bool header_length(Transfer* t, WsDecoder* d)
{
    unsigned char const* h = d->head;
    if (d->head_need == 10) {
        if (h[2] & 0x80) {
            if (t)
                Telk_failf(t, "WS: frame length longer than 64 signed not supported");
            return false;
        }
        uint64_t v = 0;
        for (int i = 2; i < 10; ++i)
            v = (v << 8) | h[i];
        d->payload_len = static_cast<int64_t>(v);
    } else if (d->head_need == 4) {
        d->payload_len = (int64_t(h[2]) << 8) | h[3];
    } else {
        d->payload_len = h[1] & 0x7f;
    }
    if ((d->frame_flags & (TELKWS_CLOSE | TELKWS_PING | TELKWS_PONG)) && d->payload_len > 125) {
        if (t)
            Telk_failf(t, "WS: control frame with a payload of %lld bytes",
                       static_cast<long long>(d->payload_len));
        return false;
    }
    return true;
}

} // namespace

void Telk_ws_decoder_reset(WsDecoder* d)
{
    *d = WsDecoder{};
}

TELKcode Telk_ws_decode(WsDecoder* d, Transfer* t, unsigned char const* in, size_t len, size_t* consumed,
                        WsPayloadFunction fn, void* user)
{
    size_t used = 0;
    auto fail = [&]() {
        Telk_ws_decoder_reset(d);
        if (t)
            Telk_infof(t, "WS: decode error %d", int(TELKE_RECV_ERROR));
        *consumed = used;
        return TELKE_RECV_ERROR;
    };
    for (;;) {
        if (d->state == WS_DEC_INIT) {
            int cont = d->cont_flags;
            *d = WsDecoder{};
            d->cont_flags = cont;
            d->state = WS_DEC_HEAD;
        }
        if (d->state == WS_DEC_HEAD) {
            while (used < len && (d->head_len < 2 || d->head_len < d->head_need)) {
                unsigned char b = in[used++];
                d->head[d->head_len++] = b;
                if (d->head_len == 1 && !first_byte(t, d, b))
                    return fail();
                if (d->head_len == 2) {
                    if (b & 0x80) {
                        if (t)
                            Telk_failf(t, "WS: masked input frame");
                        return fail();
                    }
                    unsigned l = b & 0x7f;
                    d->head_need = l == 127 ? 10 : l == 126 ? 4 : 2;
                }
            }
            if (d->head_len < 2 || d->head_len < d->head_need)
                break; // more header bytes to come
            if (!header_length(t, d))
                return fail();
            if (t)
                Telk_trace_feature(t, &Telk_trace_ws, "websocket, decoded %s [%s%s payload=%lld/%lld]",
                                   opcode_name(d->head[0] & 0x0f), (d->head[0] & 0x80) ? "" : "CONT",
                                   (d->head[0] & 0x80) ? "" : " ", 0LL,
                                   static_cast<long long>(d->payload_len));
            d->state = WS_DEC_PAYLOAD;
        }
        if (d->state == WS_DEC_PAYLOAD && d->payload_len == 0) {
            size_t taken = 0;
            TELKcode rc = fn(user, d->frame_flags, 0, 0, nullptr, 0, &taken);
            if (rc != TELKE_OK) {
                *consumed = used;
                return rc;
            }
            d->state = WS_DEC_INIT;
            continue;
        }
        if (d->state == WS_DEC_PAYLOAD) {
            int64_t left = d->payload_len - d->payload_offset;
            size_t avail = len - used;
            if (!avail)
                break;
            size_t n = static_cast<uint64_t>(left) < avail ? static_cast<size_t>(left) : avail;
            size_t taken = 0;
            TELKcode rc = fn(user, d->frame_flags, d->payload_offset, d->payload_len, in + used, n, &taken);
            if (rc != TELKE_OK) {
                *consumed = used;
                return rc;
            }
            used += taken;
            d->payload_offset += static_cast<int64_t>(taken);
            if (t)
                Telk_trace_feature(t, &Telk_trace_ws, "websocket, passed %zu bytes payload, %lld remain",
                                   taken, static_cast<long long>(d->payload_len - d->payload_offset));
            if (d->payload_offset == d->payload_len)
                d->state = WS_DEC_INIT;
            if (taken < n) {
                *consumed = used;
                return TELKE_AGAIN;
            }
        }
    }
    *consumed = used;
    return TELKE_OK;
}

TELKcode Telk_ws_frame_head(Transfer* t, int flags, bool* fragmented, int64_t payload_len,
                            unsigned char const mask[4], unsigned char out[14], size_t* out_len)
{
    *out_len = 0;
    int f = flags & ~TELKWS_OFFSET;
    bool frag = *fragmented;
    unsigned char first = 0;
    TELKcode refused = TELKE_OK;
    switch (f) {
    case TELKWS_TEXT: first = frag ? 0x80 : 0x81; break;
    case TELKWS_BINARY: first = frag ? 0x80 : 0x82; break;
    case TELKWS_TEXT | TELKWS_CONT: first = frag ? 0x00 : 0x01; break;
    case TELKWS_BINARY | TELKWS_CONT: first = frag ? 0x00 : 0x02; break;
    case TELKWS_CONT:
        if (frag) {
            Telk_infof(t, "WS: setting TELKWS_CONT flag without message type is supported for compatibility "
                          "but highly discouraged");
            first = 0x00;
        } else {
            Telk_failf(t, "WS: No ongoing fragmented message to continue");
            refused = TELKE_SEND_ERROR;
        }
        break;
    case 0:
        if (frag) {
            Telk_infof(t, "WS: no flags given; interpreting as continuation fragment for compatibility");
            first = 0x80;
        } else {
            Telk_failf(t, "WS: no flags given");
            refused = TELKE_SEND_ERROR;
        }
        break;
    case TELKWS_CLOSE: first = 0x88; break;
    case TELKWS_PING: first = 0x89; break;
    case TELKWS_PONG: first = 0x8a; break;
    case TELKWS_CLOSE | TELKWS_CONT:
        Telk_failf(t, "WS: CLOSE frame must not be fragmented");
        refused = TELKE_BAD_FUNCTION_ARGUMENT;
        break;
    case TELKWS_PING | TELKWS_CONT:
        Telk_failf(t, "WS: PING frame must not be fragmented");
        refused = TELKE_BAD_FUNCTION_ARGUMENT;
        break;
    case TELKWS_PONG | TELKWS_CONT:
        Telk_failf(t, "WS: PONG frame must not be fragmented");
        refused = TELKE_BAD_FUNCTION_ARGUMENT;
        break;
    default:
        Telk_failf(t, "WS: unknown flags: %x", unsigned(flags));
        refused = TELKE_SEND_ERROR;
        break;
    }
    if (refused == TELKE_OK && (f & (TELKWS_CLOSE | TELKWS_PING | TELKWS_PONG)) && payload_len > 125) {
        Telk_failf(t, "WS: control frame payload of %lld bytes, at most 125",
                   static_cast<long long>(payload_len));
        refused = TELKE_BAD_FUNCTION_ARGUMENT;
    }
    if (refused != TELKE_OK) {
        Telk_infof(t, "WS: provided flags not valid: %x", unsigned(flags));
        return refused;
    }
    if (f & (TELKWS_TEXT | TELKWS_BINARY))
        *fragmented = (f & TELKWS_CONT) != 0;
    else if (!(f & (TELKWS_CLOSE | TELKWS_PING | TELKWS_PONG)))
        *fragmented = (f & TELKWS_CONT) != 0; // a continuation, final when CONT is absent
    size_t n = 0;
    out[n++] = first;
    if (payload_len > 65535) {
        out[n++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i)
            out[n++] = static_cast<unsigned char>(uint64_t(payload_len) >> (8 * i));
    } else if (payload_len > 125) {
        out[n++] = 0x80 | 126;
        out[n++] = static_cast<unsigned char>(payload_len >> 8);
        out[n++] = static_cast<unsigned char>(payload_len);
    } else {
        out[n++] = static_cast<unsigned char>(0x80 | payload_len);
    }
    memcpy(out + n, mask, 4);
    n += 4;
    *out_len = n;
    Telk_trace_feature(t, &Telk_trace_ws, "WS-ENC: %s [%s%s payload=%lld/%lld]", opcode_name(first & 0x0f),
                       (first & 0x80) ? "" : "CONT", (first & 0x80) ? "" : " ", 0LL,
                       static_cast<long long>(payload_len));
    return TELKE_OK;
}

namespace {

// Sends the send queue: all of it when blocking (waiting for the socket), else what the connection
// takes now. TELKE_AGAIN when bytes remain.
TELKcode flush(Transfer* t, WsConn* ws, bool blocking)
{
    while (ws->sendq.length()) {
        TELKcode err = TELKE_OK;
        ssize_t n = Telk_cf_send(t, FIRSTSOCKET, ws->sendq.data(), ws->sendq.length(), false, &err);
        if (n < 0 && err != TELKE_AGAIN) {
            Telk_failf(t, "WS: flush, write error %d", int(err));
            return err == TELKE_OK ? TELKE_SEND_ERROR : err;
        }
        if (n > 0) {
            TELK_TRY(ws->sendq.tail(ws->sendq.length() - size_t(n)));
            continue;
        }
        if (!blocking)
            return TELKE_AGAIN;
        Telk_infof(t, "ws_send_raw_blocking() partial, %zu left to send", ws->sendq.length());
        int rc =
            Telk_socket_check(TELK_SOCKET_BAD, TELK_SOCKET_BAD, t->conn->sock[FIRSTSOCKET], kBlockingWaitMs);
        if (rc < 0) {
            Telk_failf(t, "Error while waiting for socket becoming writable");
            return TELKE_SEND_ERROR;
        }
        if (rc == 0) {
            Telk_failf(t, "Timeout waiting for socket becoming writable");
            return TELKE_SEND_ERROR;
        }
    }
    return TELKE_OK;
}

// Appends masked payload bytes of the current frame to the send queue, as many as fit.
TELKcode encode_payload(WsConn* ws, unsigned char const* buf, size_t len, size_t* used)
{
    size_t room = ws->sendq.limit() - ws->sendq.length() - 1;
    size_t n = len < room ? len : room;
    if (static_cast<uint64_t>(ws->enc_remain) < n)
        n = static_cast<size_t>(ws->enc_remain);
    unsigned char tmp[4096];
    size_t done = 0;
    while (done < n) {
        size_t k = n - done < sizeof(tmp) ? n - done : sizeof(tmp);
        for (size_t i = 0; i < k; ++i) {
            tmp[i] = buf[done + i] ^ ws->mask[ws->enc_pos];
            ws->enc_pos = (ws->enc_pos + 1) & 3;
        }
        TELK_TRY(ws->sendq.add(tmp, k));
        done += k;
    }
    ws->enc_remain -= static_cast<int64_t>(n);
    *used = n;
    return TELKE_OK;
}

// Starts a new frame: its header, with a fresh masking key, into the send queue.
TELKcode start_frame(Transfer* t, WsConn* ws, int flags, int64_t payload_len)
{
    unsigned char mask[4];
    TELK_TRY(fill_random(t, mask, sizeof(mask)));
    unsigned char head[14];
    size_t head_len = 0;
    bool fragmented = ws->enc_fragmented;
    TELK_TRY(Telk_ws_frame_head(t, flags, &fragmented, payload_len, mask, head, &head_len));
    TELK_TRY(ws->sendq.add(head, head_len));
    ws->enc_fragmented = fragmented;
    memcpy(ws->mask, mask, 4);
    ws->enc_pos = 0;
    ws->enc_remain = payload_len;
    return TELKE_OK;
}

// The send of a whole frame (or the rest of one), len payload bytes: *sent tells how many were taken.
TELKcode ws_send(Transfer* t, WsConn* ws, unsigned char const* buf, size_t len, size_t* sent,
                 int64_t fragsize, int flags, bool blocking)
{
    *sent = 0;
    if (ws->enc_remain > 0) {
        if (static_cast<uint64_t>(ws->enc_remain) < len) {
            Telk_failf(t, "WS: unaligned frame size (sending %zu instead of %lld)", len,
                       static_cast<long long>(ws->enc_remain));
            return TELKE_BAD_FUNCTION_ARGUMENT;
        }
    } else {
        TELKcode rc = flush(t, ws, blocking);
        if (rc != TELKE_OK) {
            if (rc == TELKE_AGAIN)
                Telk_infof(t, "EAGAIN flushing sendbuf, payload_encoded: %zu/%zu", size_t(0), len);
            return rc;
        }
        int64_t frame_len = (flags & TELKWS_OFFSET) ? fragsize : static_cast<int64_t>(len);
        if (frame_len < 0) {
            Telk_failf(t, "WS: starting new frame with negative payload length %lld",
                       static_cast<long long>(frame_len));
            return TELKE_SEND_ERROR;
        }
        if ((flags & TELKWS_OFFSET) && static_cast<uint64_t>(frame_len) < len) {
            Telk_failf(t, "WS: unaligned frame size (sending %zu instead of %lld)", len,
                       static_cast<long long>(frame_len));
            return TELKE_BAD_FUNCTION_ARGUMENT;
        }
        TELK_TRY(start_frame(t, ws, flags, frame_len));
    }
    size_t done = 0;
    for (;;) {
        size_t used = 0;
        TELK_TRY(encode_payload(ws, buf + done, len - done, &used));
        done += used;
        TELKcode rc = flush(t, ws, blocking);
        if (rc == TELKE_AGAIN) {
            // What was encoded is the library's to send now: reported as sent, queued for the next
            // call. Nothing taken at all is "again".
            *sent = done;
            if (done || len == 0)
                return TELKE_OK;
            Telk_infof(t, "EAGAIN flushing sendbuf, payload_encoded: %zu/%zu", done, len);
            return TELKE_AGAIN;
        }
        TELK_TRY(rc);
        if (done == len)
            break;
    }
    *sent = done;
    return TELKE_OK;
}

// A piece of PING payload: collected, and answered with a PONG of the whole payload once complete.
TELKcode ping_piece(Transfer* t, WsConn* ws, int64_t offset, int64_t payload_len, unsigned char const* buf,
                    size_t n)
{
    if (offset == 0)
        ws->ping_len = 0;
    if (n)
        memcpy(ws->ping + ws->ping_len, buf, n); // a control payload is at most 125 bytes
    ws->ping_len += n;
    if (offset + static_cast<int64_t>(n) < payload_len)
        return TELKE_OK;
    Telk_infof(t, "WS: auto-respond to PING with a PONG");
    // A frame being sent in parts cannot take a control frame in its middle: the PONG waits until
    // then only in the sense that it is dropped; RFC 6455 allows answering the latest PING only.
    if (ws->enc_remain > 0)
        return TELKE_OK;
    size_t sent = 0;
    return ws_send(t, ws, ws->ping, ws->ping_len, &sent, 0, TELKWS_PONG, true);
}

// The "ws-decode" writer: body bytes decoded into frame payload for the next writer.
struct DecodeWriter {
    ClientWriter base;
    unsigned type; // the write type being passed on
};

struct WriterCall {
    Transfer* t;
    ClientWriter* w;
    WsConn* ws;
    unsigned type;
};

TELKcode writer_payload(void* user, int flags, int64_t offset, int64_t payload_len, unsigned char const* buf,
                        size_t n, size_t* taken)
{
    auto* c = static_cast<WriterCall*>(user);
    *taken = n;
    if (flags & TELKWS_PING)
        return ping_piece(c->t, c->ws, offset, payload_len, buf, n);
    c->ws->frame = telk_ws_frame{0, flags, offset, payload_len - offset - static_cast<int64_t>(n), n};
    return Telk_writer_pass_on(c->t, c->w, c->type, reinterpret_cast<char const*>(buf), n);
}

TELKcode decode_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    if (!(type & WRITE_BODY) || t->set.bits2.ws_raw_mode)
        return Telk_writer_pass_on(t, w, type, buf, len);
    WsConn* ws = ws_of(t->conn);
    if (!ws) {
        Telk_failf(t, "WS: not a websocket transfer");
        return TELKE_FAILED_INIT;
    }
    WriterCall call{t, w, ws, type & ~WRITE_EOS};
    size_t used = 0;
    TELK_TRY(Telk_ws_decode(&ws->dec, t, reinterpret_cast<unsigned char const*>(buf), len, &used,
                            writer_payload, &call));
    if (ws->dec.state == WS_DEC_HEAD && ws->dec.head_len)
        Telk_trace_feature(t, &Telk_trace_ws, "websocket, buffered incomplete frame head");
    if (type & WRITE_EOS) {
        if (ws->dec.state != WS_DEC_INIT && (ws->dec.state != WS_DEC_HEAD || ws->dec.head_len)) {
            Telk_failf(t, "WS: decode ending with %zd frame bytes remaining", ssize_t(ws->dec.head_len));
            return TELKE_RECV_ERROR;
        }
        return Telk_writer_pass_on(t, w, WRITE_BODY | WRITE_EOS, nullptr, 0);
    }
    return TELKE_OK;
}

constinit WriterType const kWsDecodeWriter = {
    .name = "ws-decode",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = decode_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(DecodeWriter),
};

TELKcode ws_disconnect(Transfer*, Connection* conn, bool)
{
    auto* ws = static_cast<WsConn*>(Telk_conn_proto_take(conn, &Telk_ws_handler));
    destroy(ws);
    return TELKE_OK;
}

TELKcode ws_setup_connection(Transfer* t, Connection* c)
{
    // The upgrade is an HTTP/1.1 mechanism, the only version requests are made in.
    return Telk_http_setup_connection(t, c);
}

// As HTTP: credentials go with each request and may hold control bytes; wss adds TLS from the start.
constexpr uint32_t kWsFlags = PROTO_FLAG_CREDSPERREQUEST | PROTO_FLAG_USERPWDCTRL;
constexpr uint32_t kWssFlags = kWsFlags | PROTO_FLAG_SSL;
static_assert(kWsFlags == 0x2080 && kWssFlags == 0x2081);

constexpr ProtocolHandler ws_descriptor(char const* scheme, uint32_t port, uint32_t protocol, uint32_t flags)
{
    ProtocolHandler h = Telk_http_family_descriptor(scheme, port, protocol, flags);
    h.setup_connection = ws_setup_connection;
    h.disconnect = ws_disconnect;
    return h;
}

bool span_is(TextSpan v, char const* word)
{
    size_t n = strlen(word);
    return v.len == n && ascii_nequal_nocase(v.text, word, n);
}

} // namespace

constinit ProtocolHandler const Telk_ws_handler = ws_descriptor("WS", 80, PROTO_WS, kWsFlags);
constinit ProtocolHandler const Telk_wss_handler = ws_descriptor("WSS", 443, PROTO_WSS, kWssFlags);

TELKcode Telk_ws_request_lines(Transfer* t, DynBuf* out)
{
    unsigned char raw[16];
    TELK_TRY(fill_random(t, raw, sizeof(raw)));
    char* key = nullptr;
    size_t key_len = 0;
    TELK_TRY(base64_encode(raw, sizeof(raw), &key, &key_len));
    memcpy(t->http.ws_key, key, key_len < 24 ? key_len : 24);
    t->http.ws_key[24] = '\0';
    tfree(key);
    struct {
        char const* name;
        char const* value;
    } const lines[] = {
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", t->http.ws_key},
    };
    for (auto const& l : lines) {
        if (!Telk_http_find_user_header(t, l.name, strlen(l.name)))
            TELK_TRY(out->add_printf("%s: %s\r\n", l.name, l.value));
    }
    // A key the application supplied is the one the answer must match.
    if (char const* user = Telk_http_find_user_header(t, "Sec-WebSocket-Key", 17)) {
        char* value = Telk_http_header_value_copy(user);
        if (!value)
            return TELKE_OUT_OF_MEMORY;
        size_t n = strlen(value);
        if (n == 24)
            memcpy(t->http.ws_key, value, 25);
        else
            t->http.ws_key[0] = '\0';
        tfree(value);
    }
    t->http.upgrade_websocket = true;
    t->http.ws_seen = 0;
    return TELKE_OK;
}

TELKcode Telk_ws_on_upgrade(Transfer* t, ResponseHeader const& hd)
{
    if (t->http.upgrade_websocket && span_is(hd.value, "websocket"))
        t->http.ws_seen |= WS_SEEN_UPGRADE;
    return TELKE_OK;
}

TELKcode Telk_ws_on_accept(Transfer* t, ResponseHeader const& hd)
{
    if (!t->http.upgrade_websocket)
        return TELKE_OK;
    if (strlen(t->http.ws_key) != 24)
        return TELKE_OK; // no key of the RFC's size was sent: nothing can match
    char text[24 + sizeof(kGuid)];
    memcpy(text, t->http.ws_key, 24);
    memcpy(text + 24, kGuid, sizeof(kGuid) - 1);
    unsigned char sha[SHA1_DIGEST_LENGTH];
    TELK_TRY(sha1_digest(sha, text, 24 + sizeof(kGuid) - 1));
    char* want = nullptr;
    size_t want_len = 0;
    TELK_TRY(base64_encode(sha, sizeof(sha), &want, &want_len));
    bool match = hd.value.len == want_len && !memcmp(hd.value.text, want, want_len);
    tfree(want);
    if (match)
        t->http.ws_seen |= WS_SEEN_ACCEPT;
    return TELKE_OK;
}

TELKcode Telk_ws_switch(Transfer* t)
{
    unsigned seen = t->http.ws_seen;
    t->http.upgrade_websocket = false;
    char const* missing = !(seen & WS_SEEN_UPGRADE)      ? "no \"Upgrade: websocket\""
                          : !(seen & WS_SEEN_CONNECTION) ? "no \"Connection: Upgrade\""
                          : !(seen & WS_SEEN_ACCEPT)     ? "no matching Sec-WebSocket-Accept"
                                                         : nullptr;
    if (missing) {
        Telk_failf(t, "Refused WebSockets upgrade: 101 with %s", missing);
        return TELKE_HTTP_RETURNED_ERROR;
    }
    Connection* conn = t->conn;
    WsConn* ws = ws_of(conn);
    if (!ws) {
        ws = create<WsConn>();
        if (!ws)
            return TELKE_OUT_OF_MEMORY;
        Telk_conn_proto_set(t, conn, &Telk_ws_handler, ws);
        Telk_infof(t, "WS, using chunk size %zu", kChunk);
    } else {
        ws->recvq.reset();
        ws->sendq.reset();
    }
    Telk_ws_decoder_reset(&ws->dec);
    ws->enc_remain = 0;
    ws->enc_fragmented = false;
    ws->ping_len = 0;
    Telk_infof(t, "Received 101, switch to WebSocket");
    if (!t->set.connect_only) {
        if (!Telk_writer_find_by_type(t, &kWsDecodeWriter)) {
            Result<ClientWriter*> w = Telk_writer_create(t, &kWsDecodeWriter, WRITER_PHASE_CONTENT_DECODE);
            if (!w.is_ok())
                return w.code();
            TELKcode rc = Telk_writer_add(t, w.value());
            if (rc != TELKE_OK) {
                Telk_writer_free(t, w.value());
                return rc;
            }
        }
        // The body is the frame stream until the connection ends.
        t->req.size = -1;
        t->req.max_download = -1;
        return TELKE_OK;
    }
    // Connect-only: the transfer ends with the handshake; the application reads and writes frames.
    t->http_resp.ws_leftover = true;
    t->req.keepon &= ~KEEP_RECV;
    t->req.done = true;
    t->req.download_done = true;
    Telk_conncontrol(conn, CONNCTRL_KEEP);
    return TELKE_OK;
}

TELKcode Telk_ws_leftover(Transfer* t, char const* buf, size_t len)
{
    WsConn* ws = ws_of(t->conn);
    if (!ws || !len)
        return TELKE_OK;
    Telk_infof(t, "%zu bytes websocket payload", len);
    return ws->recvq.add(buf, len);
}

} // namespace telk

// The public calls.
namespace telk {
namespace {

// The connection of a handle for telk_ws_recv and telk_ws_send; null with the error told.
Connection* handle_connection(Transfer* t, TELKcode* err, TELKcode not_found)
{
    if (t->conn)
        return t->conn;
    if (!t->set.connect_only) {
        *err = not_found == TELKE_SEND_ERROR ? TELKE_SEND_ERROR : TELKE_UNSUPPORTED_PROTOCOL;
        Telk_failf(t,
                   not_found == TELKE_SEND_ERROR ? "No associated connection" : "CONNECT_ONLY is required");
        return nullptr;
    }
    Connection* conn = nullptr;
    if (Telk_getconnectinfo(t, &conn) == TELK_SOCKET_BAD || !conn) {
        *err = not_found;
        Telk_failf(t, not_found == TELKE_SEND_ERROR ? "No associated connection" : "connection not found");
        return nullptr;
    }
    Telk_attach_connection(t, conn);
    return t->conn;
}

struct RecvCall {
    Transfer* t;
    WsConn* ws;
    unsigned char* out;
    size_t room;
    size_t copied;
    bool delivered; // a frame (or an empty one) was given to the application
    int flags;
    int64_t offset;
    int64_t payload_len;
};

TELKcode recv_payload(void* user, int flags, int64_t offset, int64_t payload_len, unsigned char const* buf,
                      size_t n, size_t* taken)
{
    auto* c = static_cast<RecvCall*>(user);
    *taken = 0;
    if (c->delivered)
        return TELKE_AGAIN; // one frame per call: the next waits
    if (flags & TELKWS_PING) {
        *taken = n;
        return ping_piece(c->t, c->ws, offset, payload_len, buf, n);
    }
    size_t k = n < c->room ? n : c->room;
    if (n && !k)
        return TELKE_AGAIN;
    if (k)
        memcpy(c->out, buf, k);
    c->copied = k;
    c->delivered = true;
    c->flags = flags;
    c->offset = offset;
    c->payload_len = payload_len;
    *taken = k;
    return TELKE_OK;
}

} // namespace
} // namespace telk

using namespace telk;

extern "C" {

TELK_EXPORT TELKcode telk_ws_recv(TELK* handle, void* buffer, size_t buflen, size_t* nread,
                                  const struct telk_ws_frame** metap)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t || !nread || !metap || (!buffer && buflen))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    *nread = 0;
    *metap = nullptr;
    TELKcode err = TELKE_OK;
    telk::Connection* conn = telk::handle_connection(t, &err, TELKE_UNSUPPORTED_PROTOCOL);
    if (!conn)
        return err == TELKE_UNSUPPORTED_PROTOCOL && t->set.connect_only ? TELKE_BAD_FUNCTION_ARGUMENT : err;
    telk::WsConn* ws = telk::ws_of(conn);
    if (!ws) {
        telk::Telk_failf(t, "connection is not setup for websocket");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    telk::RecvCall call{t, ws, static_cast<unsigned char*>(buffer), buflen, 0, false, 0, 0, 0};
    for (;;) {
        if (!ws->recvq.length()) {
            char tmp[telk::kChunk];
            ssize_t n = telk::Telk_cf_recv(t, telk::FIRSTSOCKET, tmp, sizeof(tmp), &err);
            if (n < 0)
                return err == TELKE_OK ? TELKE_RECV_ERROR : err;
            if (n == 0) {
                telk::Telk_infof(t, "connection expectedly closed?");
                return TELKE_GOT_NOTHING;
            }
            TELK_TRY(ws->recvq.add(tmp, size_t(n)));
            Telk_trace_feature(t, &Telk_trace_ws, "telk_ws_recv, added %zu bytes from network", size_t(n));
        }
        size_t used = 0;
        TELKcode rc =
            telk::Telk_ws_decode(&ws->dec, t, reinterpret_cast<unsigned char const*>(ws->recvq.data()),
                                 ws->recvq.length(), &used, telk::recv_payload, &call);
        TELKcode trc = ws->recvq.tail(ws->recvq.length() - used);
        if (rc != TELKE_OK && rc != TELKE_AGAIN)
            return rc;
        TELK_TRY(trc);
        if (call.delivered)
            break;
    }
    ws->frame =
        telk_ws_frame{0, call.flags, call.offset,
                      call.payload_len - call.offset - static_cast<int64_t>(call.copied), call.copied};
    *nread = call.copied;
    *metap = &ws->frame;
    Telk_trace_feature(t, &Telk_trace_ws, "telk_ws_recv(len=%zu) -> %zu bytes (frame at %lld, %lld left)",
                       buflen, call.copied, static_cast<long long>(ws->frame.offset),
                       static_cast<long long>(ws->frame.bytesleft));
    return TELKE_OK;
}

TELK_EXPORT TELKcode telk_ws_send(TELK* handle, const void* buffer, size_t buflen, size_t* sent,
                                  telk_off_t fragsize, unsigned int flags)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t || !sent || (!buffer && buflen))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    *sent = 0;
    TELKcode err = TELKE_OK;
    telk::Connection* conn = telk::handle_connection(t, &err, TELKE_SEND_ERROR);
    if (!conn)
        return TELKE_SEND_ERROR;
    telk::WsConn* ws = telk::ws_of(conn);
    if (!ws) {
        telk::Telk_failf(t, "Not a websocket transfer");
        return TELKE_SEND_ERROR;
    }
    bool blocking = telk::Telk_multi_in_callback(telk::multi_of(t));
    telk::SigpipeState pipe = telk::Telk_sigpipe_none();
    telk::Telk_sigpipe_ignore(t, &pipe);
    TELKcode rc = TELKE_OK;
    if (t->set.bits2.ws_raw_mode) {
        if (fragsize || flags) {
            telk::Telk_failf(t, "ws_send, raw mode: fragsize and flags cannot be non-zero");
            rc = TELKE_BAD_FUNCTION_ARGUMENT;
        } else {
            rc = telk::flush(t, ws, blocking);
            if (rc == TELKE_OK) {
                rc = ws->sendq.add(buffer, buflen);
                if (rc == TELKE_OK) {
                    rc = telk::flush(t, ws, blocking);
                    *sent = buflen;
                    if (rc == TELKE_AGAIN)
                        rc = TELKE_OK; // queued, sent with the next call
                }
            }
            Telk_trace_feature(t, &Telk_trace_ws, "ws_send_raw(len=%zu) -> %d, %zu", buflen, int(rc), *sent);
        }
    } else {
        rc = telk::ws_send(t, ws, static_cast<unsigned char const*>(buffer), buflen, sent, fragsize,
                           int(flags), blocking);
    }
    telk::Telk_sigpipe_restore(&pipe);
    Telk_trace_feature(t, &Telk_trace_ws, "telk_ws_send(len=%zu, fragsize=%lld, flags=%x, raw=%d) -> %d, %zu",
                       buflen, static_cast<long long>(fragsize), flags, int(t->set.bits2.ws_raw_mode),
                       int(rc), *sent);
    return rc;
}

TELK_EXPORT const struct telk_ws_frame* telk_ws_meta(TELK* handle)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t || !telk::Telk_multi_in_callback(telk::multi_of(t)) || t->set.bits2.ws_raw_mode)
        return nullptr;
    telk::WsConn* ws = telk::ws_of(t->conn);
    return ws ? &ws->frame : nullptr;
}

} // extern "C"

#include "proto/mqtt.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/pollset.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/timers.h"
#include "engine/transfer.h"
#include "proto/oneshot.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/escape.h"
#include "util/rand.h"
#include "util/timeval.h"

#include <cstring>

namespace telk {

namespace {

constexpr unsigned char MQTT_CONNECT = 0x10;
constexpr unsigned char MQTT_CONNACK = 0x20;
constexpr unsigned char MQTT_PUBLISH = 0x30;
constexpr unsigned char MQTT_SUBSCRIBE = 0x82;
constexpr unsigned char MQTT_SUBACK = 0x90;
constexpr unsigned char MQTT_PINGREQ = 0xC0;
constexpr unsigned char MQTT_DISCONNECT = 0xE0;

constexpr int64_t KEEPALIVE_MS = 60000; // the keep-alive the CONNECT announces
constexpr size_t SEND_MAX = 0xFFFFFFF;
constexpr size_t RECV_MAX = 65536;
constexpr size_t CLIENT_ID_LEN = 12;

enum class St : uint8_t {
    First = 0,           // the first byte of a packet
    RemainingLength = 1, // its remaining-length field
    Connack = 2,
    Suback = 3,
    SubackComing = 4,
    Pubwait = 5,
    PubRemain = 6,
    NoState = 7,
};

// Per connection.
struct MqttConn {
    St state;
    St next_state; // where a packet's body is handled once its length is known
    uint16_t packet_id;
};

// Per transfer.
struct MqttTransfer {
    DynBuf sendbuf;       // the unsent rest of a packet
    DynBuf recvbuf;       // CONNACK and SUBACK bodies
    size_t npacket = 0;   // PUBLISH body bytes still to read
    size_t remaining = 0; // the remaining length of the packet being read
    size_t length_value = 0;
    unsigned length_bytes = 0;
    unsigned char first = 0;
    TimePoint last_sent{};
    bool closing = false; // PUBLISH and DISCONNECT queued: done once they went out
};

void transfer_release(void* p)
{
    destroy(static_cast<MqttTransfer*>(p));
}

MqttTransfer* xfer_of(Transfer* t)
{
    return t->req.proto_release == transfer_release ? static_cast<MqttTransfer*>(t->req.proto) : nullptr;
}

MqttConn* conn_of(Transfer* t)
{
    return t->conn ? static_cast<MqttConn*>(Telk_conn_proto_data(t->conn, &Telk_mqtt_handler)) : nullptr;
}

void change_state(MqttConn* mc, St state, St next)
{
    mc->state = state;
    if (state == St::First)
        mc->next_state = next;
}

// Sends buf (which may be the send buffer's own bytes); what does not go out stays in the send
// buffer, which is otherwise emptied.
TELKcode mqtt_send(Transfer* t, MqttTransfer* mt, char const* buf, size_t len)
{
    size_t n = 0;
    TELKcode rc = Telk_conn_send(t, FIRSTSOCKET, buf, len, false, &n);
    if (rc == TELKE_AGAIN)
        rc = TELKE_OK;
    if (rc != TELKE_OK)
        return rc;
    if (n)
        Telk_debug_data(t, TELKINFO_HEADER_OUT, buf, n);
    mt->last_sent = Telk_now();
    Telk_expire(t, KEEPALIVE_MS, TIMEOUT_MQTT_KEEPALIVE);
    bool own = len && buf == mt->sendbuf.data();
    if (n == len) {
        mt->sendbuf.reset();
        return TELKE_OK;
    }
    if (own)
        return mt->sendbuf.tail(len - n);
    mt->sendbuf.reset();
    return mt->sendbuf.add(buf + n, len - n);
}

TELKcode add_u16(DynBuf* b, size_t v)
{
    unsigned char two[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return b->add(two, 2);
}

// The fixed header: the first byte and the remaining length, checked against the field's largest.
TELKcode add_fixed_header(Transfer* t, DynBuf* b, unsigned char first, size_t remaining)
{
    unsigned char enc[4];
    size_t n = Telk_mqtt_encode_length(remaining, enc);
    if (!n) {
        Telk_failf(t, "MQTT packet too large: remaining length %zu", remaining);
        return TELKE_WEIRD_SERVER_REPLY;
    }
    TELK_TRY(b->add(&first, 1));
    return b->add(enc, n);
}

// The topic of the URL: its path after the leading "/", percent-decoded. Released with tfree.
TELKcode get_topic(Transfer* t, char** topic, size_t* len)
{
    char* path = nullptr;
    TELK_TRY(Telk_oneshot_url_path(t, false, &path));
    TELKcode rc = TELKE_OK;
    if (std::strlen(path) < 2) {
        Telk_failf(t, "No MQTT topic found. Forgot to URL encode it?");
        rc = TELKE_URL_MALFORMAT;
    } else
        rc = url_decode(path + 1, 0, topic, len, DECODE_ACCEPT_ALL);
    tfree(path);
    if (rc == TELKE_OK && *len >= 65536) {
        Telk_failf(t, "Too long MQTT topic");
        tfree(*topic);
        *topic = nullptr;
        rc = TELKE_URL_MALFORMAT;
    }
    return rc;
}

TELKcode send_connect(Transfer* t, MqttTransfer* mt)
{
    char id[CLIENT_ID_LEN + 1] = "telk";
    TELK_TRY(random_alnum_text(t, id + 4, sizeof id - 4));
    if (std::strlen(id) != CLIENT_ID_LEN) {
        Telk_failf(t, "Client ID length mismatched: [%zu]", std::strlen(id));
        return TELKE_WEIRD_SERVER_REPLY;
    }
    Telk_infof(t, "Using client id '%s'", id);
    char const* user = t->conn->user && *t->conn->user ? t->conn->user : nullptr;
    char const* passwd = t->conn->passwd && *t->conn->passwd ? t->conn->passwd : nullptr;
    size_t ulen = user ? std::strlen(user) : 0;
    size_t plen = passwd ? std::strlen(passwd) : 0;
    if (ulen > 0xFFFF) {
        Telk_failf(t, "Username too long: [%zu]", ulen);
        return TELKE_WEIRD_SERVER_REPLY;
    }
    if (plen > 0xFFFF) {
        Telk_failf(t, "Password too long: [%zu]", plen);
        return TELKE_WEIRD_SERVER_REPLY;
    }
    size_t remaining = 10 + 2 + CLIENT_ID_LEN + (user ? 2 + ulen : 0) + (passwd ? 2 + plen : 0);
    unsigned char flags = 0x02 | (user ? 0x80 : 0) | (passwd ? 0x40 : 0);
    unsigned char const variable[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, flags, 0x00, 0x3C};
    DynBuf packet(SEND_MAX);
    TELK_TRY(add_fixed_header(t, &packet, MQTT_CONNECT, remaining));
    TELK_TRY(packet.add(variable, sizeof variable));
    TELK_TRY(add_u16(&packet, CLIENT_ID_LEN));
    TELK_TRY(packet.add(id, CLIENT_ID_LEN));
    if (user) {
        TELK_TRY(add_u16(&packet, ulen));
        TELK_TRY(packet.add(user, ulen));
    }
    if (passwd) {
        TELK_TRY(add_u16(&packet, plen));
        TELK_TRY(packet.add(passwd, plen));
    }
    return mqtt_send(t, mt, packet.data(), packet.length());
}

TELKcode send_publish(Transfer* t, MqttTransfer* mt)
{
    char const* payload = t->set.postfields;
    if (!payload)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    size_t plen = t->set.postfieldsize >= 0 ? size_t(t->set.postfieldsize) : std::strlen(payload);
    char* topic = nullptr;
    size_t tlen = 0;
    TELK_TRY(get_topic(t, &topic, &tlen));
    DynBuf packet(SEND_MAX);
    TELKcode rc = add_fixed_header(t, &packet, MQTT_PUBLISH, plen + tlen + 2);
    if (rc == TELKE_OK)
        rc = add_u16(&packet, tlen);
    if (rc == TELKE_OK)
        rc = packet.add(topic, tlen);
    if (rc == TELKE_OK)
        rc = packet.add(payload, plen);
    // The DISCONNECT goes out right behind it.
    if (rc == TELKE_OK)
        rc = packet.add("\xE0\x00", 2);
    tfree(topic);
    if (rc == TELKE_OK)
        rc = mqtt_send(t, mt, packet.data(), packet.length());
    return rc == TELKE_TOO_LARGE ? TELKE_OUT_OF_MEMORY : rc;
}

TELKcode send_subscribe(Transfer* t, MqttTransfer* mt, MqttConn* mc)
{
    char* topic = nullptr;
    size_t tlen = 0;
    TELK_TRY(get_topic(t, &topic, &tlen));
    ++mc->packet_id;
    DynBuf packet(SEND_MAX);
    TELKcode rc = add_fixed_header(t, &packet, MQTT_SUBSCRIBE, tlen + 5);
    if (rc == TELKE_OK)
        rc = add_u16(&packet, mc->packet_id);
    if (rc == TELKE_OK)
        rc = add_u16(&packet, tlen);
    if (rc == TELKE_OK)
        rc = packet.add(topic, tlen);
    if (rc == TELKE_OK)
        rc = packet.add("\0", 1);
    tfree(topic);
    if (rc == TELKE_OK)
        rc = mqtt_send(t, mt, packet.data(), packet.length());
    return rc;
}

// Receives up to n packet-header bytes (traced as incoming header data); *got 0 when none are there
// yet. A closed connection is TELKE_RECV_ERROR.
TELKcode recv_header(Transfer* t, char* buf, size_t n, size_t* got)
{
    TELKcode rc = Telk_conn_recv(t, FIRSTSOCKET, buf, n, got);
    if (rc == TELKE_AGAIN)
        return TELKE_OK;
    TELK_TRY(rc);
    if (*got == 0) {
        Telk_failf(t, "Connection disconnected");
        return TELKE_RECV_ERROR;
    }
    Telk_debug_data(t, TELKINFO_HEADER_IN, buf, *got);
    return TELKE_OK;
}

// Reads into the receive buffer until it holds n bytes; *ready is false while it is short.
TELKcode gather(Transfer* t, MqttTransfer* mt, size_t n, bool* ready)
{
    *ready = false;
    size_t have = mt->recvbuf.length();
    if (have < n) {
        char buf[8];
        size_t got = 0;
        TELK_TRY(recv_header(t, buf, n - have, &got));
        TELK_TRY(mt->recvbuf.add(buf, got));
    }
    *ready = mt->recvbuf.length() >= n;
    return TELKE_OK;
}

// One step of the state machine; *blocked when it waits for the socket, *done at the end.
TELKcode step(Transfer* t, MqttTransfer* mt, MqttConn* mc, bool* blocked, bool* done)
{
    unsigned char byte = 0;
    size_t got = 0;
    bool ready = false;
    switch (mc->state) {
    case St::First: {
        TELK_TRY(recv_header(t, reinterpret_cast<char*>(&byte), 1, &got));
        if (!got) {
            *blocked = true;
            return TELKE_OK;
        }
        mt->first = byte;
        mt->length_bytes = 0;
        mt->length_value = 0;
        mc->state = St::RemainingLength;
        return TELKE_OK;
    }
    case St::RemainingLength: {
        TELK_TRY(recv_header(t, reinterpret_cast<char*>(&byte), 1, &got));
        if (!got) {
            *blocked = true;
            return TELKE_OK;
        }
        bool complete = false;
        TELKcode rc = Telk_mqtt_length_byte(byte, &mt->length_bytes, &mt->length_value, &complete);
        if (rc != TELKE_OK) {
            Telk_failf(t, "Malformed MQTT remaining length");
            return rc;
        }
        if (!complete)
            return TELKE_OK;
        mt->remaining = mt->length_value;
        if (mt->remaining) {
            St next = mc->next_state;
            mc->state = next;
            if (next == St::First)
                mc->next_state = St::NoState;
            return TELKE_OK;
        }
        // A packet without a body: PINGRESP, or the server's DISCONNECT.
        mc->state = St::First;
        if ((mt->first & 0xF0) == MQTT_DISCONNECT) {
            Telk_infof(t, "Got DISCONNECT");
            *done = true;
        }
        return TELKE_OK;
    }
    case St::Connack: {
        if ((mt->first & 0xF0) != MQTT_CONNACK || mt->remaining != 2) {
            Telk_failf(t, "Expected a CONNACK but got packet 0x%02x of %zu bytes", mt->first, mt->remaining);
            return TELKE_WEIRD_SERVER_REPLY;
        }
        TELK_TRY(gather(t, mt, 2, &ready));
        if (!ready) {
            *blocked = true;
            return TELKE_OK;
        }
        unsigned char const* p = reinterpret_cast<unsigned char const*>(mt->recvbuf.data());
        if (p[0] || p[1]) {
            Telk_failf(t, "Expected %02x%02x but got %02x%02x", 0, 0, p[0], p[1]);
            return TELKE_WEIRD_SERVER_REPLY;
        }
        mt->recvbuf.reset();
        if (t->set.method == HttpRequestKind::Post) {
            TELK_TRY(send_publish(t, mt));
            change_state(mc, St::First, St::First);
            mt->closing = true;
            *done = mt->sendbuf.length() == 0;
            *blocked = true;
            return TELKE_OK;
        }
        TELK_TRY(send_subscribe(t, mt, mc));
        change_state(mc, St::First, St::Suback);
        return TELKE_OK;
    }
    case St::Suback:
    case St::Pubwait: {
        unsigned type = mt->first & 0xF0;
        if (type == MQTT_PUBLISH) {
            Telk_infof(t, "Remaining length: %zu bytes", mt->remaining);
            if (t->set.max_filesize && t->set.max_filesize < int64_t(mt->remaining)) {
                Telk_failf(t, "Maximum file size exceeded");
                return TELKE_FILESIZE_EXCEEDED;
            }
            Telk_pgrs_set_download_size(t, int64_t(mt->remaining));
            TELK_TRY(Telk_pgrs_set_download_counter(t, 0));
            mt->npacket = mt->remaining;
            mc->state = St::PubRemain;
            return TELKE_OK;
        }
        if (type == MQTT_SUBACK) {
            mc->state = St::SubackComing;
            return TELKE_OK;
        }
        if (type == MQTT_DISCONNECT) {
            Telk_infof(t, "Got DISCONNECT");
            *done = true;
            return TELKE_OK;
        }
        Telk_failf(t, "Unexpected MQTT packet 0x%02x", mt->first);
        return TELKE_WEIRD_SERVER_REPLY;
    }
    case St::SubackComing: {
        if (mt->remaining != 3) {
            Telk_failf(t, "Unexpected SUBACK length %zu", mt->remaining);
            return TELKE_WEIRD_SERVER_REPLY;
        }
        TELK_TRY(gather(t, mt, 3, &ready));
        if (!ready) {
            *blocked = true;
            return TELKE_OK;
        }
        unsigned char const* p = reinterpret_cast<unsigned char const*>(mt->recvbuf.data());
        if (p[0] != (mc->packet_id >> 8) || p[1] != (mc->packet_id & 0xFF) || p[2] != 0) {
            Telk_failf(t, "Unexpected SUBACK: %02x%02x%02x", p[0], p[1], p[2]);
            return TELKE_WEIRD_SERVER_REPLY;
        }
        mt->recvbuf.reset();
        change_state(mc, St::First, St::Pubwait);
        return TELKE_OK;
    }
    case St::PubRemain: {
        char buf[4096];
        size_t want = mt->npacket < sizeof buf ? mt->npacket : sizeof buf;
        TELKcode rc = Telk_conn_recv(t, FIRSTSOCKET, buf, want, &got);
        if (rc == TELKE_AGAIN) {
            *blocked = true;
            return TELKE_OK;
        }
        TELK_TRY(rc);
        if (got == 0) {
            Telk_failf(t, "server disconnected");
            return TELKE_PARTIAL_FILE;
        }
        TELK_TRY(Telk_client_write(t, WRITE_BODY, buf, got));
        mt->npacket -= got;
        if (!mt->npacket)
            change_state(mc, St::First, St::Pubwait);
        return TELKE_OK;
    }
    case St::NoState: break;
    }
    Telk_failf(t, "State not handled yet");
    *done = true;
    return TELKE_WEIRD_SERVER_REPLY;
}

TELKcode mqtt_setup_connection(Transfer* t, Connection* c)
{
    Telk_req_proto_release(t);
    MqttTransfer* mt = create<MqttTransfer>();
    if (!mt)
        return TELKE_OUT_OF_MEMORY;
    mt->sendbuf.init(SEND_MAX);
    mt->recvbuf.init(RECV_MAX);
    t->req.proto = mt;
    t->req.proto_release = transfer_release;
    if (!Telk_conn_proto_data(c, &Telk_mqtt_handler)) {
        MqttConn* mc = create<MqttConn>();
        if (!mc)
            return TELKE_OUT_OF_MEMORY;
        Telk_conn_proto_set(t, c, &Telk_mqtt_handler, mc);
    }
    return TELKE_OK;
}

TELKcode mqtt_do(Transfer* t, bool* done)
{
    *done = false;
    MqttTransfer* mt = xfer_of(t);
    MqttConn* mc = conn_of(t);
    if (!mt || !mc)
        return TELKE_FAILED_INIT;
    TELK_TRY(Telk_req_start(t));
    Telk_xfer_setup_nop(t);
    // A session ends with this transfer: the server closes it after DISCONNECT, and a subscription
    // that was stopped must not carry its messages into the next transfer.
    Telk_conn_mark_for_closing(t, "MQTT session ends with the transfer");
    TELKcode rc = send_connect(t, mt);
    if (rc != TELKE_OK) {
        Telk_failf(t, "Error %d sending MQTT CONNECT request", int(rc));
        return rc;
    }
    change_state(mc, St::First, St::Connack);
    return TELKE_OK;
}

TELKcode mqtt_doing(Transfer* t, bool* done)
{
    *done = false;
    MqttTransfer* mt = xfer_of(t);
    MqttConn* mc = conn_of(t);
    if (!mt || !mc)
        return TELKE_FAILED_INIT;
    if (mt->sendbuf.length() != 0) {
        TELK_TRY(mqtt_send(t, mt, mt->sendbuf.data(), mt->sendbuf.length()));
        if (mt->sendbuf.length() != 0)
            return TELKE_OK;
    }
    if (mt->closing) {
        *done = true;
        Telk_expire_done(t, TIMEOUT_MQTT_KEEPALIVE);
        return TELKE_OK;
    }
    // Waiting for messages with nothing sent for the keep-alive period: a PINGREQ keeps the session.
    if (mc->state == St::First && mc->next_state == St::Pubwait &&
        Telk_timediff_ms(Telk_now(), mt->last_sent) >= KEEPALIVE_MS) {
        unsigned char const ping[2] = {MQTT_PINGREQ, 0x00};
        TELK_TRY(mqtt_send(t, mt, reinterpret_cast<char const*>(ping), 2));
    }
    bool blocked = false;
    while (!blocked && !*done) {
        TELKcode rc = step(t, mt, mc, &blocked, done);
        if (rc != TELKE_OK) {
            *done = true;
            return rc;
        }
    }
    if (*done)
        Telk_expire_done(t, TIMEOUT_MQTT_KEEPALIVE);
    return TELKE_OK;
}

TELKcode mqtt_pollset_doing(Transfer* t, Connection* c, Pollset* ps)
{
    MqttTransfer* mt = xfer_of(t);
    bool out = mt && mt->sendbuf.length() != 0;
    Telk_pollset_set(t, ps, c->sock[FIRSTSOCKET], true, out);
    return TELKE_OK;
}

TELKcode mqtt_done(Transfer* t, TELKcode status, bool)
{
    Telk_expire_done(t, TIMEOUT_MQTT_KEEPALIVE);
    Telk_req_proto_release(t);
    return status;
}

TELKcode mqtt_disconnect(Transfer*, Connection* c, bool)
{
    destroy(static_cast<MqttConn*>(Telk_conn_proto_take(c, &Telk_mqtt_handler)));
    return TELKE_OK;
}

} // namespace

size_t Telk_mqtt_encode_length(size_t len, unsigned char* out)
{
    if (len > MQTT_MAX_REMAINING)
        return 0;
    size_t n = 0;
    do {
        unsigned char b = len & 0x7F;
        len >>= 7;
        out[n++] = b | (len ? 0x80 : 0);
    } while (len);
    return n;
}

TELKcode Telk_mqtt_length_byte(unsigned char byte, unsigned* count, size_t* value, bool* complete)
{
    *value |= size_t(byte & 0x7F) << (7 * *count);
    ++*count;
    *complete = !(byte & 0x80);
    if (!*complete && *count == 4)
        return TELKE_WEIRD_SERVER_REPLY;
    return TELKE_OK;
}

constexpr ProtocolHandler mqtt_descriptor()
{
    ProtocolHandler h = Telk_protocol_descriptor("mqtt", 1883, PROTO_MQTT, PROTO_MQTT, 0);
    h.setup_connection = mqtt_setup_connection;
    h.do_it = mqtt_do;
    h.done = mqtt_done;
    h.doing = mqtt_doing;
    h.pollset_doing = mqtt_pollset_doing;
    h.disconnect = mqtt_disconnect;
    return h;
}

constinit ProtocolHandler const Telk_mqtt_handler = mqtt_descriptor();

} // namespace telk

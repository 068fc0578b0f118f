/*
 * Moves one file over TFTP with a small state machine that works in lock-step: a packet goes out,
 * and the next one waits for its answer. tftp_connect allocates the TftpConn and binds the socket,
 * tftp_do sends the request, and tftp_doing then runs one receive_step per call. receive_step
 * either fires the retransmission timer or takes one packet, and passes the resulting event to
 * run_state, which answers according to the state. Both directions share block, retries and the
 * packet buffers. Reaching Fin ends the transfer, and translate turns the error field into the
 * result code.
 */
#include "proto/tftp.h"

#include "conn/cf_socket.h"
#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/strerror.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/pollset.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/select.h"
#include "engine/timers.h"
#include "engine/transfer.h"
#include "proto/oneshot.h"
#include "util/alloc.h"
#include "util/escape.h"
#include "util/mprintf.h"
#include "util/strcase.h"
#include "util/timeval.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace telk {

namespace {

// Packet types as they stand in the first two bytes of a packet, high byte first.
enum Opcode : uint16_t { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5, OP_OACK = 6 };
// What the state functions react to. Packet events have the same numbers as their opcodes, because
// receive_packet casts the opcode straight to an event.
enum Event : int {
    EV_INIT = 0,
    EV_DATA = 3,
    EV_ACK = 4,
    EV_ERROR = 5,
    EV_OACK = 6,
    EV_TIMEOUT = 7,
    EV_NONE = 8
};
// Start waits for the first answer to the request, Rx and Tx are the download and upload loops,
// and Fin ends the transfer whatever the outcome.
enum class TState : uint8_t { Start, Rx, Tx, Fin };

// error: a server's code (0 and up) or one of these.
constexpr int ERR_NONE = -1;
// The overall deadline passed, or the retries ran out after the server had answered.
constexpr int ERR_TIMEOUT = -2;
// The request was repeated up to retry_max without a usable answer.
constexpr int ERR_NORESPONSE = -3;

// In force whenever no OACK confirms another size, so the buffers must hold this much even when a
// smaller size was requested.
constexpr int DEFAULT_BLKSIZE = 512;
constexpr int MIN_BLKSIZE = 8;
constexpr int MAX_BLKSIZE = 65464;

// State of one transfer, kept with the connection under Telk_tftp_handler and freed by
// tftp_disconnect. rpacket and spacket are owned and hold bufsize bytes each.
struct TftpConn {
    TState state = TState::Start;
    int error = ERR_NONE;
    int event = EV_NONE;
    telk_socket_t sock = TELK_SOCKET_BAD;
    // Repeats since the last progress. Progress sets it back to 0, so retry_max limits a single
    // stall and not the whole transfer.
    int retries = 0;
    int retry_max = 0;
    int64_t retry_time = 0; // seconds
    // Start of the current wait; receive_step measures the retransmission interval from here.
    TimePoint rx_time{};
    sockaddr_storage remote{}; // where answers go: the server, then its transfer port
    socklen_t remote_len = 0;
    bool remote_pinned = false; // the server's transfer port is known
    // Size of the last packet received, including its 4-byte head.
    size_t rbytes = 0;
    // Payload of the last DATA sent, without the head. It gives the length of a resend and shows
    // whether that block was the short, final one.
    size_t sbytes = 0;
    // The size in force. requested_blksize is only what the request offers, and the ceiling for
    // the server's answer.
    int blksize = DEFAULT_BLKSIZE;
    int requested_blksize = DEFAULT_BLKSIZE;
    // Downloading: the last block acknowledged. Uploading: the block that awaits its ACK.
    uint16_t block = 0;
    size_t bufsize = 0;
    unsigned char* rpacket = nullptr;
    unsigned char* spacket = nullptr;
};

TftpConn* conn_of(Transfer* t)
{
    return t->conn ? static_cast<TftpConn*>(Telk_conn_proto_data(t->conn, &Telk_tftp_handler)) : nullptr;
}

// Null is accepted, so tftp_disconnect can pass on whatever it took from the connection.
void conn_free(TftpConn* tc)
{
    if (!tc)
        return;
    tfree(tc->rpacket);
    tfree(tc->spacket);
    destroy(tc);
}

// Network byte order whatever the host uses: 0x0102 is stored as 01 02. Only the low 16 bits of v
// are kept.
void put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

unsigned get16(unsigned char const* p)
{
    return (unsigned(p[0]) << 8) | p[1];
}

// Negative values are local outcomes and the others are codes from the server's ERROR packet, so
// one int carries both without overlap.
TELKcode translate(int error)
{
    switch (error) {
    case ERR_NONE: return TELKE_OK;
    case ERR_TIMEOUT: return TELKE_OPERATION_TIMEDOUT;
    case ERR_NORESPONSE: return TELKE_COULDNT_CONNECT;
    case 0:
    case 4: return TELKE_TFTP_ILLEGAL;
    case 1: return TELKE_TFTP_NOTFOUND;
    case 2: return TELKE_TFTP_PERM;
    case 3: return TELKE_REMOTE_DISK_FULL;
    case 5: return TELKE_TFTP_UNKNOWNID;
    case 6: return TELKE_REMOTE_FILE_EXISTS;
    case 7: return TELKE_TFTP_NOSUCHUSER;
    default: return TELKE_ABORTED_BY_CALLBACK;
    }
}

// Splits the time left into tries. With 300000 ms left, total is 300 s, 300 / 5 = 60 tries are
// capped at 50, and each waits 300 / 50 = 6 s. With 10000 ms left, 2 tries are raised to 3, with
// 10 / 3 = 3 s each. The wait is at least one second.
TELKcode set_timeouts(Transfer* t, TftpConn* tc)
{
    int64_t left = Telk_timeleft(t, nullptr, tc->state == TState::Start);
    if (left < 0) {
        Telk_failf(t, "Connection time-out");
        return TELKE_OPERATION_TIMEDOUT;
    }
    // Zero is taken as no limit, for which an hour is assumed. Otherwise milliseconds are rounded
    // to the nearest second, so 1500 becomes 2.
    int64_t total = left ? (left + 500) / 1000 : 3600;
    int64_t maxtry = total / 5;
    maxtry = maxtry < 3 ? 3 : (maxtry > 50 ? 50 : maxtry);
    tc->retry_max = int(maxtry);
    tc->retry_time = total / maxtry < 1 ? 1 : total / maxtry;
    Telk_infof(t, "set timeouts for state %d; Total % " PRId64 ", retry %d maxtry %d", int(tc->state), total,
               int(tc->retry_time), tc->retry_max);
    tc->rx_time = Telk_now();
    Telk_expire(t, tc->retry_time * 1000, TIMEOUT_TFTP_RETRY);
    return TELKE_OK;
}

// Sends len bytes of the send packet to the server; false when the system refused it.
bool send_packet(TftpConn* tc, size_t len)
{
    // The socket is not connected, so each send names the destination, which changes to the
    // server's transfer port after the first answer.
    ssize_t n = sendto(tc->sock, tc->spacket, len, MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr const*>(&tc->remote), tc->remote_len);
    return n == ssize_t(len);
}

// For packets where a refused send ends the transfer at once, unlike the request.
TELKcode send_or_fail(Transfer* t, TftpConn* tc, size_t len)
{
    if (send_packet(tc, len))
        return TELKE_OK;
    char buf[128];
    Telk_failf(t, "%s", Telk_os_error_text(errno, buf, sizeof buf));
    return TELKE_SEND_ERROR;
}

void send_error_head(TftpConn* tc)
{
    put16(tc->spacket, OP_ERROR);
    put16(tc->spacket + 2, tc->block);
    (void)send_packet(tc, 4);
}

// Acknowledges tc->block, so callers set block first. Called with block unchanged it repeats the
// last ACK, which is how a download retries.
TELKcode send_ack(Transfer* t, TftpConn* tc)
{
    put16(tc->spacket, OP_ACK);
    put16(tc->spacket + 2, tc->block);
    return send_or_fail(t, tc, 4);
}

// The file name of the URL (past the "/", decoded) and whether ";mode=" asks for ASCII.
TELKcode file_name(Transfer* t, char** name, bool* ascii)
{
    char* path = nullptr;
    TELK_TRY(Telk_oneshot_url_path(t, false, &path));
    *ascii = false;
    // The suffix is cut off before url_decode runs, so it does not become part of the file name.
    if (char* mode = std::strstr(path, ";mode=")) {
        // "ascii" and "netascii" are told by their first letter. With nothing after the "=" this
        // reads the terminating zero, which selects binary.
        char c = mode[6];
        *ascii = c == 'a' || c == 'A' || c == 'n' || c == 'N';
        *mode = '\0';
    }
    // A decoded zero byte is refused because the name travels zero-terminated and would end early
    // at that byte.
    TELKcode rc = url_decode(path[0] == '/' ? path + 1 : path, 0, name, nullptr, DECODE_REJECT_ZERO);
    tfree(path);
    return rc;
}

// Builds the packet from the URL anew on each attempt, since state_start calls it again after a
// timeout.
TELKcode send_request(Transfer* t, TftpConn* tc)
{
    bool upload = t->state.upload;
    char* name = nullptr;
    bool ascii = false;
    TELK_TRY(file_name(t, &name, &ascii));
    char const* mode = ascii ? "netascii" : "octet";
    size_t nlen = std::strlen(name);
    size_t mlen = std::strlen(mode);
    // Leaves room for the 2-byte opcode and two terminating zeros within 512 bytes: with "octet"
    // the name may have 512 - 5 - 4 = 503 characters.
    if (nlen > 512 - mlen - 4) {
        tfree(name);
        Telk_failf(t, "TFTP filename too long");
        return TELKE_TFTP_ILLEGAL;
    }
    int64_t upsize = Telk_upload_length(t);
    if (upload)
        Telk_pgrs_set_upload_size(t, upsize);
    unsigned char* p = tc->spacket;
    put16(p, upload ? OP_WRQ : OP_RRQ);
    size_t len = 2;
    std::memcpy(p + len, name, nlen + 1);
    len += nlen + 1;
    tfree(name);
    std::memcpy(p + len, mode, mlen + 1);
    len += mlen + 1;
    if (!t->set.bits2.tftp_no_options) {
        char tsize[32];
        char blksize[16];
        char timeout[24];
        // A download sends 0 to ask for the size; an upload announces its own, or 0 when it is
        // unknown.
        Telk_msnprintf(tsize, sizeof tsize, "%" PRId64, upload && upsize >= 0 ? upsize : int64_t(0));
        Telk_msnprintf(blksize, sizeof blksize, "%d", tc->requested_blksize);
        Telk_msnprintf(timeout, sizeof timeout, "%d", int(tc->retry_time));
        char const* opts[] = {"tsize", tsize, "blksize", blksize, "timeout", timeout};
        for (char const* o : opts) {
            size_t olen = std::strlen(o) + 1;
            if (len + olen > 512) {
                Telk_failf(t, "TFTP buffer too small for options");
                return TELKE_TFTP_ILLEGAL;
            }
            std::memcpy(p + len, o, olen);
            len += olen;
        }
    }
    // A refused send is only logged, since the retry timer sends the request again until retry_max
    // is reached.
    if (!send_packet(tc, len)) {
        char buf[128];
        Telk_infof(t, "%s", Telk_os_error_text(errno, buf, sizeof buf));
    }
    return TELKE_OK;
}

// Sends block n of the upload (or ends it after a short block).
TELKcode send_block(Transfer* t, TftpConn* tc, unsigned n)
{
    tc->retries = 0;
    // A short block was the last one, so its ACK ends the upload. With 512-byte blocks, 1000 bytes
    // go as 512 and 488, and the ACK of block 2 ends here. 1024 bytes need an empty block 3,
    // because two full blocks do not show the end. Block 1 has no predecessor to judge by.
    if (n >= 2 && tc->sbytes < size_t(tc->blksize)) {
        tc->state = TState::Fin;
        return TELKE_OK;
    }
    tc->block = static_cast<uint16_t>(n);
    size_t filled = 0;
    // One read may bring less than asked for. Sending a partly filled block too early would tell
    // the server that the file has ended.
    while (filled < size_t(tc->blksize)) {
        size_t nread = 0;
        bool eos = false;
        TELK_TRY(Telk_client_read(t, reinterpret_cast<char*>(tc->spacket) + 4 + filled, tc->blksize - filled,
                                  &nread, &eos));
        filled += nread;
        if (!nread || eos)
            break;
    }
    tc->sbytes = filled;
    put16(tc->spacket, OP_DATA);
    put16(tc->spacket + 2, tc->block);
    TELK_TRY(send_or_fail(t, tc, 4 + filled));
    // Resends do not pass through here, so a repeated block is counted once.
    return Telk_pgrs_set_upload_counter(t, t->progress.uploaded + int64_t(filled));
}

// INIT and TIMEOUT send the request. The first suitable answer selects the direction and starts
// its first step.
TELKcode state_start(Transfer* t, TftpConn* tc, int event)
{
    switch (event) {
    case EV_INIT:
    case EV_TIMEOUT:
        // The count before the increment is compared: with retry_max at 3 the request goes out
        // three times and the fourth event gives up.
        if (tc->retries++ >= tc->retry_max) {
            tc->state = TState::Fin;
            tc->error = ERR_NORESPONSE;
            return TELKE_OK;
        }
        return send_request(t, tc);
    case EV_OACK:
    case EV_ACK:
    case EV_DATA: {
        bool tx = t->state.upload;
        if ((event == EV_ACK && !tx) || (event == EV_DATA && tx))
            break;
        Telk_infof(t, tx ? "Connected for transmit" : "Connected for receive");
        tc->state = tx ? TState::Tx : TState::Rx;
        // The state has already changed, so the intervals are worked out for the transfer and no
        // longer for the connect phase.
        TELK_TRY(set_timeouts(t, tc));
        // An OACK or a plain ACK opens the upload. receive_packet has already stored the block
        // size of an OACK, so block 1 uses it.
        if (tx)
            return send_block(t, tc, 1);
        // ACK 0 accepts the server's options and asks for block 1.
        if (event == EV_OACK) {
            tc->block = 0;
            tc->retries = 0;
            tc->rx_time = Telk_now();
            return send_ack(t, tc);
        }
        return TELKE_OK; // DATA: handled by the receive state below
    }
    case EV_ERROR: tc->state = TState::Fin; return TELKE_OK;
    default: break;
    }
    Telk_failf(t, "tftp_send_first: internal error");
    return TELKE_OK;
}

// After a counted timeout: true when the retries are used up, the transfer then ends as timed out.
bool retries_used_up(TftpConn* tc)
{
    // Callers raise the count first, so retry_max repeats are made and the timeout after them ends
    // the transfer.
    if (tc->retries <= tc->retry_max)
        return false;
    tc->error = ERR_TIMEOUT;
    tc->state = TState::Fin;
    return true;
}

// The server's ERROR ends the transfer; it is answered with an ERROR head.
TELKcode end_on_error(TftpConn* tc)
{
    send_error_head(tc);
    tc->state = TState::Fin;
    return TELKE_OK;
}

// Only answers the packet: receive_packet has already delivered the payload of an expected block.
TELKcode state_rx(Transfer* t, TftpConn* tc, int event)
{
    switch (event) {
    case EV_DATA: {
        unsigned rblock = get16(tc->rpacket + 2);
        // Block numbers have 16 bits, so 65535 is followed by 0.
        unsigned next = (tc->block + 1u) & 0xFFFF;
        // A repeat of the last block is acknowledged again, since its ACK may have been lost. A
        // block that is neither gets no answer, and the timer repeats the last ACK later.
        if (rblock == next)
            tc->retries = 0;
        else if (rblock == tc->block)
            Telk_infof(t, "Received last DATA packet block %u again.", rblock);
        else {
            Telk_infof(t, "Received unexpected DATA packet block %u, expecting block %u", rblock, next);
            return TELKE_OK;
        }
        tc->block = static_cast<uint16_t>(rblock);
        TELK_TRY(send_ack(t, tc));
        // A block that is not full is the last one: with blksize 512 that is a packet below 516
        // bytes, down to a bare 4-byte head.
        if (tc->rbytes < size_t(tc->blksize) + 4)
            tc->state = TState::Fin;
        tc->rx_time = Telk_now();
        return TELKE_OK;
    }
    case EV_OACK:
        tc->block = 0;
        tc->retries = 0;
        tc->rx_time = Telk_now();
        return send_ack(t, tc);
    case EV_TIMEOUT:
        ++tc->retries;
        Telk_infof(t, "Timeout waiting for block %d ACK. Retries = %d", tc->block + 1, tc->retries);
        if (retries_used_up(tc))
            return TELKE_OK;
        return send_ack(t, tc);
    case EV_ERROR: return end_on_error(tc);
    default: Telk_failf(t, "tftp_rx: internal error"); return TELKE_TFTP_ILLEGAL;
    }
}

// spacket still holds the last DATA, so a resend needs only its length, 4 + sbytes, and no new
// read from the client.
TELKcode state_tx(Transfer* t, TftpConn* tc, int event)
{
    switch (event) {
    case EV_ACK: {
        unsigned ablock = get16(tc->rpacket + 2);
        // While block 0 is out after a wrap, an ACK of 65535 is accepted for it too.
        if (ablock == tc->block || (tc->block == 0 && ablock == 65535)) {
            tc->rx_time = Telk_now();
            return send_block(t, tc, (tc->block + 1u) & 0xFFFF);
        }
        Telk_infof(t, "Received ACK for block %u, expecting %u", ablock, unsigned(tc->block));
        // A wrong ACK counts against the same limit as a timeout, so a run of them ends the
        // upload.
        if (++tc->retries > tc->retry_max) {
            Telk_failf(t, "tftp_tx: giving up waiting for block %u ack", unsigned(tc->block));
            return TELKE_SEND_ERROR;
        }
        return send_or_fail(t, tc, 4 + tc->sbytes);
    }
    case EV_OACK: return send_block(t, tc, 1);
    case EV_TIMEOUT:
        ++tc->retries;
        Telk_infof(t, "Timeout waiting for block %d ACK.  Retries = %d", tc->block + 1, tc->retries);
        if (retries_used_up(tc))
            return TELKE_OK;
        return send_or_fail(t, tc, 4 + tc->sbytes);
    case EV_ERROR: return end_on_error(tc);
    default: Telk_failf(t, "tftp_tx: internal error, event: %i", event); return TELKE_OK;
    }
}

TELKcode run_state(Transfer* t, TftpConn* tc, int event)
{
    switch (tc->state) {
    case TState::Start: {
        TState before = tc->state;
        TELK_TRY(state_start(t, tc, event));
        // A DATA that opened the receive direction is handled by it as well.
        if (before == TState::Start && tc->state == TState::Rx && event == EV_DATA)
            return state_rx(t, tc, event);
        return TELKE_OK;
    }
    case TState::Rx: return state_rx(t, tc, event);
    case TState::Tx: return state_tx(t, tc, event);
    case TState::Fin: Telk_infof(t, "TFTP finished"); return TELKE_OK;
    }
    Telk_failf(t, "Internal state machine error");
    return TELKE_TFTP_ILLEGAL;
}

// Compares addresses without ports, because a TFTP server answers from a port other than the one
// the request went to. Families other than IPv4 and IPv6 do not match.
bool same_host(sockaddr_storage const& a, sockaddr_storage const& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return std::memcmp(&reinterpret_cast<sockaddr_in const&>(a).sin_addr,
                           &reinterpret_cast<sockaddr_in const&>(b).sin_addr, sizeof(in_addr)) == 0;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<sockaddr_in6 const&>(a).sin6_addr,
                           &reinterpret_cast<sockaddr_in6 const&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// Stays in network byte order, which is enough for comparing two ports.
uint16_t port_of(sockaddr_storage const& a)
{
    return a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 const&>(a).sin6_port
                                   : reinterpret_cast<sockaddr_in const&>(a).sin_port;
}

// Receives one packet and turns it into an event; EV_NONE when nothing usable came.
TELKcode receive_packet(Transfer* t, TftpConn* tc, int* event)
{
    *event = EV_NONE;
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    // blksize is 512 or a confirmed size no larger than the requested one, so blksize + 4 fits
    // into bufsize.
    ssize_t n = recvfrom(tc->sock, tc->rpacket, size_t(tc->blksize) + 4, 0,
                         reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0)
        return TELKE_OK;
    // Only the server's host, and once its transfer port is known, only that port.
    if (!same_host(from, tc->remote))
        return TELKE_OK;
    if (tc->remote_pinned && port_of(from) != port_of(tc->remote))
        return TELKE_OK;
    // The first packet from the server's host fixes the peer, and later sends go to its port.
    if (!tc->remote_pinned) {
        std::memcpy(&tc->remote, &from, fromlen);
        tc->remote_len = fromlen;
        tc->remote_pinned = true;
    }
    tc->rbytes = size_t(n);
    // Too short for an opcode and a block number. Reported as a timeout, it counts as a retry and
    // repeats the last request, ACK or DATA.
    if (n < 4) {
        Telk_failf(t, "Received too short packet");
        *event = EV_TIMEOUT;
        return TELKE_OK;
    }
    unsigned op = get16(tc->rpacket);
    switch (op) {
    case OP_DATA: {
        unsigned rblock = get16(tc->rpacket + 2);
        bool in_rx = tc->state == TState::Rx || (tc->state == TState::Start && !t->state.upload);
        // The payload is written here, before state_rx moves block on, so a repeated or
        // out-of-order block fails this test and is not written. Start counts too, because a
        // server that ignores the options answers a download request directly with DATA 1.
        if (n > 4 && in_rx && rblock == ((tc->block + 1u) & 0xFFFF)) {
            TELKcode rc =
                Telk_client_write(t, WRITE_BODY, reinterpret_cast<char*>(tc->rpacket) + 4, size_t(n) - 4);
            if (rc != TELKE_OK) {
                send_error_head(tc);
                return rc;
            }
        }
        break;
    }
    case OP_ERROR: {
        tc->error = int(get16(tc->rpacket + 2));
        // The text is logged only if its terminating zero lies within the received bytes;
        // otherwise %s would read past them.
        if (n > 4 && std::memchr(tc->rpacket + 4, '\0', size_t(n) - 4))
            Telk_infof(t, "TFTP error: %s", reinterpret_cast<char*>(tc->rpacket) + 4);
        break;
    }
    case OP_ACK: break;
    case OP_OACK: {
        TftpOack oack;
        char message[128];
        TELKcode rc = Telk_tftp_parse_oack(tc->rpacket + 2, size_t(n) - 2, tc->requested_blksize,
                                           t->state.upload, &oack, message, sizeof message);
        if (rc != TELKE_OK) {
            Telk_failf(t, "%s", message);
            return rc;
        }
        tc->blksize = oack.blksize;
        Telk_infof(t, "blksize parsed from OACK (%d) requested (%d)", tc->blksize, tc->requested_blksize);
        if (oack.tsize >= 0) {
            Telk_infof(t, "tsize parsed from OACK (%" PRId64 ")", oack.tsize);
            Telk_pgrs_set_download_size(t, oack.tsize);
        }
        break;
    }
    default: Telk_failf(t, "Internal error: Unexpected packet"); return TELKE_OK;
    }
    *event = int(op);
    return TELKE_OK;
}

// One receive step: the retransmission timer, then at most one packet.
TELKcode receive_step(Transfer* t, TftpConn* tc, bool* done)
{
    *done = false;
    TimePoint now = Telk_now();
    // The overall deadline comes first and ends the transfer even while packets keep arriving.
    if (Telk_timeleft(t, &now, tc->state == TState::Start) < 0) {
        tc->state = TState::Fin;
        tc->error = ERR_TIMEOUT;
        *done = true;
        Telk_xfer_setup_nop(t);
        return TELKE_OK;
    }
    if (Telk_timediff_ms(now, tc->rx_time) > tc->retry_time * 1000) {
        // Renewed before the event runs, so that the next interval counts from this timeout.
        tc->rx_time = now;
        Telk_expire(t, tc->retry_time * 1000, TIMEOUT_TFTP_RETRY);
        TELK_TRY(run_state(t, tc, EV_TIMEOUT));
        if (tc->state == TState::Fin) {
            *done = true;
            Telk_xfer_setup_nop(t);
        }
        return TELKE_OK;
    }
    // Polls without waiting; the waiting is left to whoever uses the set filled by tftp_pollset.
    int ready = Telk_socket_check(tc->sock, TELK_SOCKET_BAD, TELK_SOCKET_BAD, 0);
    if (ready == 0)
        return TELKE_OK;
    int event = EV_NONE;
    if (ready < 0) {
        char buf[128];
        Telk_failf(t, "%s", Telk_os_error_text(errno, buf, sizeof buf));
        event = EV_ERROR;
    } else
        TELK_TRY(receive_packet(t, tc, &event));
    if (event == EV_NONE)
        return TELKE_OK;
    // Checked before run_state answers, so an abort leaves the packet unacknowledged.
    if (Telk_pgrs_update(t) != TELKE_OK) {
        send_error_head(tc);
        return TELKE_ABORTED_BY_CALLBACK;
    }
    TELK_TRY(run_state(t, tc, event));
    if (tc->state == TState::Fin) {
        *done = true;
        Telk_xfer_setup_nop(t);
    }
    return TELKE_OK;
}

TELKcode tftp_setup_connection(Transfer*, Connection* c)
{
    c->transport = TRANSPORT_UDP;
    return TELKE_OK;
}

// Nothing is exchanged with the server yet, so this step is done at once. tftp_do calls it too
// when the connection has no TFTP state.
TELKcode tftp_connect(Transfer* t, bool* done)
{
    *done = true;
    Connection* conn = t->conn;
    TftpConn* tc = create<TftpConn>();
    if (!tc)
        return TELKE_OUT_OF_MEMORY;
    tc->requested_blksize = t->set.tftp_blksize ? t->set.tftp_blksize : DEFAULT_BLKSIZE;
    // Never below 512 + 4, because a server may ignore a smaller request and send 512-byte blocks.
    tc->bufsize =
        size_t(tc->requested_blksize > DEFAULT_BLKSIZE ? tc->requested_blksize : DEFAULT_BLKSIZE) + 4;
    tc->rpacket = static_cast<unsigned char*>(tmalloc(tc->bufsize));
    tc->spacket = static_cast<unsigned char*>(tmalloc(tc->bufsize));
    if (!tc->rpacket || !tc->spacket) {
        conn_free(tc);
        return TELKE_OUT_OF_MEMORY;
    }
    // From here on the connection holds tc, so later failures return without freeing it.
    Telk_conn_proto_set(t, conn, &Telk_tftp_handler, tc);
    Telk_conn_mark_for_closing(t, "TFTP connections are not reused");
    tc->sock = conn->sock[FIRSTSOCKET];
    if (conn->remote_addr) {
        std::memcpy(&tc->remote, &conn->remote_addr->addr, conn->remote_addr->addrlen);
        tc->remote_len = conn->remote_addr->addrlen;
    }
    TELK_TRY(set_timeouts(t, tc));
    // The all-zero address and port let the system choose both; the family has to match the
    // server's address.
    if (!conn->bits.bound) {
        sockaddr_storage local{};
        local.ss_family = tc->remote.ss_family;
        socklen_t len = local.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(tc->sock, reinterpret_cast<sockaddr*>(&local), len) != 0) {
            char buf[128];
            Telk_failf(t, "bind() failed; %s", Telk_os_error_text(errno, buf, sizeof buf));
            return TELKE_COULDNT_CONNECT;
        }
        conn->bits.bound = true;
    }
    Telk_pgrs_start_now(t);
    return TELKE_OK;
}

TELKcode tftp_connecting(Transfer* t, bool* done)
{
    TftpConn* tc = conn_of(t);
    if (!tc)
        return TELKE_FAILED_INIT;
    return receive_step(t, tc, done);
}

// Sends the request and tries one receive step straight away; what is left falls to tftp_doing.
TELKcode tftp_do(Transfer* t, bool* done)
{
    *done = false;
    TELK_TRY(Telk_req_start(t));
    TftpConn* tc = conn_of(t);
    if (!tc) {
        bool connected = false;
        TELK_TRY(tftp_connect(t, &connected));
        tc = conn_of(t);
        if (!tc)
            return TELKE_TFTP_ILLEGAL;
    }
    Telk_xfer_setup_nop(t);
    TELK_TRY(run_state(t, tc, EV_INIT));
    if (tc->state == TState::Fin) {
        *done = true;
        return translate(tc->error);
    }
    TELK_TRY(receive_step(t, tc, done));
    return *done ? translate(tc->error) : TELKE_OK;
}

TELKcode tftp_doing(Transfer* t, bool* done)
{
    TftpConn* tc = conn_of(t);
    if (!tc)
        return TELKE_FAILED_INIT;
    TELK_TRY(receive_step(t, tc, done));
    if (*done)
        return translate(tc->error);
    if (Telk_pgrs_update(t) != TELKE_OK)
        return TELKE_ABORTED_BY_CALLBACK;
    return Telk_pgrs_speedcheck(t, Telk_now());
}

// Only readability is awaited, since packets are sent directly with sendto.
TELKcode tftp_pollset(Transfer*, Connection* c, Pollset* ps)
{
    Telk_pollset_set(nullptr, ps, c->sock[FIRSTSOCKET], true, false);
    return TELKE_OK;
}

// A failure passed in takes precedence over the error kept in tc. The retry timer is stopped
// first, so that it does not wake a finished transfer.
TELKcode tftp_done(Transfer* t, TELKcode status, bool)
{
    Telk_expire_done(t, TIMEOUT_TFTP_RETRY);
    if (Telk_pgrs_done(t) != TELKE_OK)
        return TELKE_ABORTED_BY_CALLBACK;
    TftpConn* tc = conn_of(t);
    if (status != TELKE_OK || !tc)
        return status;
    return translate(tc->error);
}

TELKcode tftp_disconnect(Transfer*, Connection* c, bool)
{
    conn_free(static_cast<TftpConn*>(Telk_conn_proto_take(c, &Telk_tftp_handler)));
    return TELKE_OK;
}

} // namespace

// Walks pairs of zero-terminated strings: "blksize" and "1024" take 8 + 5 bytes, so pos ends at
// 13. Unknown options are skipped, and absent ones keep the defaults of TftpOack.
TELKcode Telk_tftp_parse_oack(unsigned char const* p, size_t len, int requested, bool upload, TftpOack* out,
                              char* message, size_t message_size)
{
    *out = TftpOack{};
    // message needs room for at least one byte; it stays an empty text on success.
    message[0] = '\0';
    char const* s = reinterpret_cast<char const*>(p);
    size_t pos = 0;
    while (pos < len) {
        char const* name = s + pos;
        // The strlen and strtoll calls below need a zero inside the packet, so it is looked for
        // within the remaining bytes first.
        void const* z1 = std::memchr(name, '\0', len - pos);
        if (!z1) {
            Telk_msnprintf(message, message_size, "%s", "Malformed ACK packet, rejecting");
            return TELKE_TFTP_ILLEGAL;
        }
        pos += std::strlen(name) + 1;
        char const* value = s + pos;
        // A name at the very end leaves pos equal to len, and then there is no value to look for.
        void const* z2 = pos < len ? std::memchr(value, '\0', len - pos) : nullptr;
        if (!z2) {
            Telk_msnprintf(message, message_size, "%s", "Malformed ACK packet, rejecting");
            return TELKE_TFTP_ILLEGAL;
        }
        pos += std::strlen(value) + 1;
        char* end = nullptr;
        // Cleared first because strtoll reports an overflow through errno and leaves an older
        // value there on success.
        errno = 0;
        long long v = std::strtoll(value, &end, 10);
        bool parsed = end != value && errno == 0;
        if (ascii_equal_nocase(name, "blksize")) {
            if (!parsed || v == 0) {
                Telk_msnprintf(message, message_size, "%s", "invalid blocksize value in OACK packet");
                return TELKE_TFTP_ILLEGAL;
            }
            if (v > MAX_BLKSIZE) {
                Telk_msnprintf(message, message_size, "%s", "blksize is larger than max supported (65464)");
                return TELKE_TFTP_ILLEGAL;
            }
            if (v < MIN_BLKSIZE) {
                Telk_msnprintf(message, message_size, "%s", "blksize is smaller than min supported (8)");
                return TELKE_TFTP_ILLEGAL;
            }
            // Larger blocks would not fit into the buffers, which are sized from the requested
            // value.
            if (v > requested) {
                Telk_msnprintf(message, message_size, "server requested blksize larger than allocated (%d)",
                               requested);
                return TELKE_TFTP_ILLEGAL;
            }
            out->blksize = int(v);
        } else if (ascii_equal_nocase(name, "tsize") && !upload) {
            // 0 is the size of an empty file, which a server announces like any other.
            if (parsed && v >= 0)
                out->tsize = v;
        }
    }
    return TELKE_OK;
}

// TLS never applies, and an HTTP proxy cannot carry UDP.
constexpr uint32_t kTftpFlags = PROTO_FLAG_BIT6 | PROTO_FLAG_NOTCPPROXY;

constexpr ProtocolHandler tftp_descriptor()
{
    ProtocolHandler h = Telk_protocol_descriptor("tftp", 69, PROTO_TFTP, PROTO_TFTP, kTftpFlags);
    h.setup_connection = tftp_setup_connection;
    h.do_it = tftp_do;
    h.done = tftp_done;
    h.protocol_connect = tftp_connect;
    h.protocol_connecting = tftp_connecting;
    h.doing = tftp_doing;
    h.pollset_protocol_connect = tftp_pollset;
    h.pollset_doing = tftp_pollset;
    h.disconnect = tftp_disconnect;
    return h;
}

// Initialized at compile time. Its address is also the key under which a connection's TftpConn is
// stored and found.
constinit ProtocolHandler const Telk_tftp_handler = tftp_descriptor();

} // namespace telk

/*
 * Sends one command line at a time and gathers the reply line by line, waiting only where the
 * caller asks for it. Telk_pp_vsendf fills sendbuf and sends what the socket takes;
 * Telk_pp_flushsend finishes the rest on later calls. Telk_pp_statemach waits for the socket or
 * finds buffered data, then calls the protocol's statemachine, which in turn flushes or calls
 * Telk_pp_readresp. Between calls, sendleft, overflow and nfinal record how far the two buffers
 * have been used. Telk_pp_init must come first.
 */
#include "proto/pingpong.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/pollset.h"
#include "engine/progress.h"
#include "engine/select.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace telk {

namespace {

// Marks everything as sent and restarts the response clock.
void sent_all(PingPong* pp)
{
    pp->sendleft = 0;
    pp->sendsize = 0;
    // The allowance for the response starts anew here, so time spent sending does not shorten it.
    pp->response = Telk_now();
}

// Sends len bytes of the send buffer from offset; "not ready" counts as nothing sent.
TELKcode send_part(Transfer* t, PingPong* pp, size_t offset, size_t len, size_t* written)
{
    *written = 0;
    TELKcode rc = Telk_conn_send(t, FIRSTSOCKET, pp->sendbuf.data() + offset, len, false, written);
    if (rc == TELKE_AGAIN) {
        *written = 0;
        rc = TELKE_OK;
    }
    if (rc != TELKE_OK)
        return rc;
    if (*written)
        Telk_debug_data(t, TELKINFO_HEADER_OUT, pp->sendbuf.data() + offset, *written);
    return TELKE_OK;
}

} // namespace

void Telk_pp_init(PingPong* pp)
{
    pp->nread_resp = 0;
    pp->response = Telk_now();
    pp->pending_resp = true;
    pp->sendleft = 0;
    pp->sendsize = 0;
    pp->overflow = 0;
    pp->nfinal = 0;
    pp->sendbuf.init(PINGPONG_BUFFER_MAX);
    pp->recvbuf.init(PINGPONG_BUFFER_MAX);
    pp->initialised = true;
}

TELKcode Telk_pp_vsendf(Transfer* t, PingPong* pp, char const* format, va_list args)
{
    if (!t->conn)
        return TELKE_SEND_ERROR;
    // There is one send buffer, and an unsent remainder of an earlier command would be lost here,
    // so sendleft must be 0 before a new command is formatted.
    pp->sendbuf.reset();
    TELKcode rc = pp->sendbuf.add_vprintf(format, args);
    if (rc != TELKE_OK)
        return rc;
    // The one place every formatted argument passes: a line break or NUL inside the command would end
    // it early and start another one.
    char const* cmd = pp->sendbuf.c_str();
    size_t len = pp->sendbuf.length();
    // strlen stops at the first NUL, so a length that differs from the buffer's reveals one inside
    // the command.
    if (std::memchr(cmd, '\r', len) || std::memchr(cmd, '\n', len) || std::strlen(cmd) != len) {
        pp->sendbuf.reset();
        Telk_failf(t, "A command line would carry a CR, LF or NUL byte: not sent");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    TELK_TRY(pp->sendbuf.add("\r\n", 2));
    pp->pending_resp = true;
    len = pp->sendbuf.length();
    size_t written = 0;
    TELK_TRY(send_part(t, pp, 0, len, &written));
    if (written == len) {
        sent_all(pp);
    } else {
        // For "USER joe" with its CRLF, 10 bytes, of which 4 went out, sendsize is 10 and sendleft
        // 6; Telk_pp_flushsend then resumes at offset 10 - 6 = 4.
        pp->sendsize = len;
        pp->sendleft = len - written;
    }
    return TELKE_OK;
}

TELKcode Telk_pp_sendf(Transfer* t, PingPong* pp, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    TELKcode rc = Telk_pp_vsendf(t, pp, format, args);
    va_end(args);
    return rc;
}

TELKcode Telk_pp_flushsend(Transfer* t, PingPong* pp)
{
    if (!pp->sendleft)
        return TELKE_OK;
    size_t written = 0;
    TELK_TRY(send_part(t, pp, pp->sendsize - pp->sendleft, pp->sendleft, &written));
    if (written == pp->sendleft)
        sent_all(pp);
    else
        pp->sendleft -= written;
    return TELKE_OK;
}

TELKcode Telk_pp_readresp(Transfer* t, int sockindex, PingPong* pp, int* code, size_t* size)
{
    *code = 0;
    *size = 0;
    Connection* conn = t->conn;
    bool keep_reading = true;
    while (keep_reading) {
        keep_reading = false;
        if (pp->nfinal) {
            // The final line of the previous response was left for the protocol to parse.
            TELK_TRY(pp->recvbuf.tail(pp->recvbuf.length() - pp->nfinal));
            pp->nfinal = 0;
        }
        // Leftover bytes may already hold a whole response, so they are scanned before the
        // connection is read again.
        if (!pp->overflow) {
            char buf[PINGPONG_READ_SIZE];
            size_t nread = 0;
            TELKcode rc = Telk_conn_recv(t, sockindex, buf, sizeof buf, &nread);
            if (rc == TELKE_AGAIN)
                return TELKE_OK;
            if (rc != TELKE_OK)
                return rc;
            if (nread == 0) {
                Telk_failf(t, "response reading failed (errno: %d)", errno);
                return TELKE_RECV_ERROR;
            }
            TELK_TRY(pp->recvbuf.add(buf, nread));
            t->req.headerbytecount += int64_t(nread);
            t->info.header_size += int64_t(nread);
            pp->nread_resp += nread;
            // A completely filled buffer hints at more waiting data, so another read follows the
            // scan; a short read ends the loop.
            keep_reading = nread == sizeof buf;
        }
        // Scan the complete lines.
        for (;;) {
            char const* line = pp->recvbuf.c_str();
            size_t avail = pp->recvbuf.length();
            char const* nl = static_cast<char const*>(std::memchr(line, '\n', avail));
            if (!nl) {
                pp->overflow = 0; // a partial line waits for more
                break;
            }
            size_t len = size_t(nl - line) + 1;
            Telk_debug_data(t, TELKINFO_HEADER_IN, line, len);
            TELK_TRY(Telk_client_write(t, WRITE_INFO, line, len));
            line = pp->recvbuf.c_str(); // the writers do not touch recvbuf, but stay safe
            if (pp->endofresp(t, conn, line, len, code)) {
                // The final line stays at the front for the protocol to parse. With a 5-byte final
                // line followed by 3 more bytes, nfinal is 5 and overflow 3; the next call drops
                // the 5 and scans the 3.
                pp->nfinal = len;
                pp->overflow = pp->recvbuf.length() - len;
                *size = pp->nread_resp;
                pp->nread_resp = 0;
                pp->pending_resp = false;
                return TELKE_OK;
            }
            TELK_TRY(pp->recvbuf.tail(avail - len));
        }
    }
    pp->pending_resp = false;
    return TELKE_OK;
}

int64_t Telk_pp_state_timeout(Transfer* t, PingPong* pp, bool disconnecting)
{
    int64_t allowance = t->set.server_response_timeout ? t->set.server_response_timeout : pp->response_time;
    TimePoint now = Telk_now();
    int64_t left = allowance - Telk_timediff_ms(now, pp->response);
    int64_t total = Telk_timeleft(t, &now, false);
    // Zero means the transfer has no overall limit and must not win the minimum. With an allowance
    // of 120000 ms, 30000 elapsed and 5000 left in total, the result is 5000, not 90000.
    if (total != 0) {
        if (disconnecting && total < 0)
            total = 0;
        if (total < left)
            left = total;
    }
    return left;
}

TELKcode Telk_pp_statemach(Transfer* t, PingPong* pp, bool block, bool disconnecting)
{
    int64_t left = Telk_pp_state_timeout(t, pp, disconnecting);
    if (left <= 0) {
        Telk_failf(t, "server response timeout");
        return TELKE_OPERATION_TIMEDOUT;
    }
    Connection* conn = t->conn;
    telk_socket_t sock = conn->sock[FIRSTSOCKET];
    int ready;
    // Data already taken off the socket does not make it readable again, so waiting could stall
    // although there is work to do.
    if (Telk_conn_data_pending(t, FIRSTSOCKET) || pp->overflow) {
        ready = 1;
    } else {
        // Capped at 1000 ms so that the progress and speed checks below keep running during a long
        // wait; with 250 ms left it waits 250.
        int64_t wait = block ? (left < 1000 ? left : 1000) : 0;
        bool out = pp->sendleft > 0;
        ready = Telk_socket_check(out ? TELK_SOCKET_BAD : sock, TELK_SOCKET_BAD, out ? sock : TELK_SOCKET_BAD,
                                  wait);
    }
    if (block) {
        TELK_TRY(Telk_pgrs_update(t));
        TELK_TRY(Telk_pgrs_speedcheck(t, Telk_now()));
    }
    if (ready < 0) {
        Telk_failf(t, "select/poll error");
        return TELKE_OUT_OF_MEMORY;
    }
    if (ready)
        return pp->statemachine(t, conn);
    // While disconnecting, one wait without activity is enough to give up; otherwise the caller
    // simply calls again.
    return disconnecting ? TELKE_OPERATION_TIMEDOUT : TELKE_OK;
}

void Telk_pp_pollset(Transfer* t, PingPong* pp, Pollset* ps)
{
    telk_socket_t sock = t->conn->sock[FIRSTSOCKET];
    if (pp->sendleft)
        Telk_pollset_set(t, ps, sock, false, true);
    else
        Telk_pollset_set(t, ps, sock, true, false);
}

bool Telk_pp_moredata(PingPong const* pp)
{
    // The retained final line does not count: length 8 with nfinal 5 is more data, length 5 is
    // not.
    return !pp->sendleft && pp->recvbuf.length() > pp->nfinal;
}

void Telk_pp_disconnect(PingPong* pp)
{
    // Makes a repeated call do nothing. The function pointers and response_time survive the
    // cleanup below.
    if (!pp->initialised)
        return;
    pp->sendbuf.free();
    pp->recvbuf.free();
    pp->nread_resp = 0;
    pp->pending_resp = false;
    pp->sendleft = 0;
    pp->sendsize = 0;
    pp->overflow = 0;
    pp->nfinal = 0;
    pp->initialised = false;
}

} // namespace telk

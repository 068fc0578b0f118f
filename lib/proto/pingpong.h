// PingPong: the command/response engine of the line-based protocols (FTP now, the mail protocols
// next). One command line goes out, a response of one or more lines comes back; the protocol supplies
// a state machine step and an end-of-response test, the engine the buffering, the timeouts and the
// waiting.
//
// Every command the engine formats is checked once for CR, LF and NUL before any of it is sent: a
// user name, password, path or raw command carrying a line break would otherwise smuggle a second
// command onto the control connection. Such a command fails with TELKE_BAD_FUNCTION_ARGUMENT.
#pragma once

#include "util/dynbuf.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
struct Pollset;

// The limit of a formatted command and of one response line, terminator included.
inline constexpr size_t PINGPONG_BUFFER_MAX = 65536;
// Bytes read from the connection at a time.
inline constexpr size_t PINGPONG_READ_SIZE = 900;

struct PingPong {
    size_t nread_resp;     // bytes read for the response being collected
    bool pending_resp;     // a command was sent and its response is not complete yet
    size_t sendleft;       // bytes of the command still to send (0: nothing pending)
    size_t sendsize;       // full length of the command being sent
    TimePoint response;    // when the last command was completely sent, or the engine initialised
    int64_t response_time; // milliseconds a response may take; set by the protocol
    DynBuf sendbuf;        // the formatted command
    DynBuf recvbuf;        // received bytes not yet consumed
    size_t overflow;       // bytes after the final response line in recvbuf
    size_t nfinal;         // length of the final line, kept at the front of recvbuf until the next read
    // The protocol's step, and its test whether a line ends the response (storing the code).
    TELKcode (*statemachine)(Transfer* t, Connection* conn);
    bool (*endofresp)(Transfer* t, Connection* conn, char const* line, size_t len, int* code);
    bool initialised;
};

// Buffers ready, response pending, last activity now. Set response_time and the two functions first.
void Telk_pp_init(PingPong* pp);
// Formats a command, appends CRLF and starts sending it on the first socket.
[[nodiscard]] TELKcode Telk_pp_sendf(Transfer* t, PingPong* pp, char const* format, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] TELKcode Telk_pp_vsendf(Transfer* t, PingPong* pp, char const* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Sends what is left of the command.
[[nodiscard]] TELKcode Telk_pp_flushsend(Transfer* t, PingPong* pp);
inline bool Telk_pp_needs_flush(PingPong const* pp)
{
    return pp->sendleft > 0;
}
// Reads and scans response lines. *code is the code of a completed response, 0 while none is complete;
// *size the bytes the completed response took.
[[nodiscard]] TELKcode Telk_pp_readresp(Transfer* t, int sockindex, PingPong* pp, int* code, size_t* size);
// Waits (blocking: at most a second at a time) and runs one protocol step.
[[nodiscard]] TELKcode Telk_pp_statemach(Transfer* t, PingPong* pp, bool block, bool disconnecting);
// Milliseconds left for the awaited response (0 or less: timed out).
int64_t Telk_pp_state_timeout(Transfer* t, PingPong* pp, bool disconnecting);
// The first socket, for writing while a command remainder is unsent, else for reading.
void Telk_pp_pollset(Transfer* t, PingPong* pp, Pollset* ps);
// True when nothing is left to send and more than the final line is buffered.
bool Telk_pp_moredata(PingPong const* pp);
// The final line of the last completed response (valid until the next read), and its length.
inline char const* Telk_pp_final_line(PingPong const* pp)
{
    return pp->recvbuf.c_str();
}
// Frees the buffers and clears the record (when initialised).
void Telk_pp_disconnect(PingPong* pp);

} // namespace telk

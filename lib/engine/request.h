// RequestState: the state of one request of a transfer (the first one, and each redirect, retry or
// authentication round). It lives inside Transfer as `req` and is reset for every request.
//
// The client writer and reader stacks read and write the byte counters, the download limits and the
// end-of-body flags here; the transfer loop owns the rest.
#pragma once

#include "util/bufq.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>

namespace telk {

// Bits of RequestState::keepon.
inline constexpr unsigned KEEP_RECV = 0x01;
inline constexpr unsigned KEEP_SEND = 0x02;
inline constexpr unsigned KEEP_SEND_HOLD = 0x08;
inline constexpr unsigned KEEP_RECV_PAUSE = 0x10; // the application paused receiving
inline constexpr unsigned KEEP_SEND_PAUSE = 0x20; // the application paused sending
inline constexpr unsigned KEEP_SEND_TIMED = 0x40;
inline constexpr unsigned KEEP_RECVBITS = KEEP_RECV | KEEP_RECV_PAUSE;
inline constexpr unsigned KEEP_SENDBITS = KEEP_SEND | KEEP_SEND_HOLD | KEEP_SEND_PAUSE;

struct RequestState {
    int64_t size;            // expected response body size, -1 when unknown
    int64_t max_download;    // cut-off for the body, -1 for none
    int64_t bytecount;       // body bytes received
    int64_t writebytecount;  // body bytes sent
    int64_t headerbytecount; // header bytes received
    unsigned keepon;         // KEEP_* bits
    TimePoint start;         // when the request started

    // Request headers and body bytes not yet sent: one chunk of TELKOPT_UPLOAD_BUFFERSIZE bytes that
    // may overflow. The first sendbuf_hds_len bytes are headers.
    BufQ sendbuf;
    size_t sendbuf_hds_len;
    size_t sendbuf_chunk; // the chunk size sendbuf was made with

    // The socket indexes that carry the request (FIRSTSOCKET or SECONDARYSOCKET), -1 for none; set by
    // Telk_xfer_setup.
    int recv_sockindex;
    int send_sockindex;

    // Survive the request resets: the transfer's resume offset (negative: that many bytes from the
    // end) and whether a range request is in use, both fixed when the transfer starts.
    int64_t resume_from;
    bool use_range;

    // The protocol state of the transfer, owned by the handler that allocated it in setup_connection
    // and released by its done or disconnect; the request resets leave it alone. proto_release frees
    // a state that no done reached (a connection set-up that failed), at the latest with the handle.
    void* proto;
    void (*proto_release)(void* proto);

    bool header : 1; // response headers are being parsed
    bool done : 1;
    bool download_done : 1;
    bool eos_written : 1; // the end of the body was passed to the writers
    bool eos_read : 1;    // the reader stack reported the end of the upload
    bool eos_sent : 1;
    bool upload_done : 1;
    bool upload_aborted : 1;
    bool discard_body : 1;        // body bytes are counted and thrown away
    bool no_body : 1;             // the request wants no body
    bool get_header : 1;          // the protocol parses headers
    bool rewind_read : 1;         // the readers must rewind before the next request
    bool chunked_upload : 1;      // the chunked upload encoder is installed
    bool shutdown : 1;            // shut the send direction down once the upload is complete
    bool shutdown_err_ignore : 1; // a failing shutdown is only traced
    bool sendbuf_init : 1;        // sendbuf has been set up
    bool chunked : 1;             // the response body uses the chunked transfer coding

    char* newurl;   // the URL to follow next (owned), or null
    char* location; // a location the response named that is not followed (owned), or null
};

} // namespace telk

// RequestState: the state of one request of a transfer (the first one, and each redirect, retry or
// authentication round). It lives inside Transfer as `req` and is reset for every request.
//
// The client writer and reader stacks read and write the byte counters, the download limits and the
// end-of-body flags here; the transfer loop owns the rest.
#pragma once

#include <cstdint>

namespace telk {

// Bits of RequestState::keepon.
inline constexpr unsigned KEEP_RECV = 0x01;
inline constexpr unsigned KEEP_SEND = 0x02;
inline constexpr unsigned KEEP_SEND_HOLD = 0x08;
inline constexpr unsigned KEEP_RECV_PAUSE = 0x10; // the application paused receiving
inline constexpr unsigned KEEP_SEND_PAUSE = 0x20; // the application paused sending
inline constexpr unsigned KEEP_SEND_TIMED = 0x40;

struct RequestState {
    int64_t size;            // expected response body size, -1 when unknown
    int64_t max_download;    // cut-off for the body, -1 for none
    int64_t bytecount;       // body bytes received
    int64_t writebytecount;  // body bytes sent
    int64_t headerbytecount; // header bytes received
    unsigned keepon;         // KEEP_* bits

    bool header : 1; // response headers are being parsed
    bool done : 1;
    bool download_done : 1;
    bool eos_written : 1; // the end of the body was passed to the writers
    bool eos_read : 1;    // the reader stack reported the end of the upload
    bool eos_sent : 1;
    bool upload_done : 1;
    bool upload_aborted : 1;
    bool discard_body : 1;  // body bytes are counted and thrown away
    bool no_body : 1;       // the request wants no body
    bool get_header : 1;    // the protocol parses headers
    bool rewind_read : 1;   // the readers must rewind before the next request
    bool chunked_upload : 1; // the chunked upload encoder is installed

    char* newurl;   // the URL to follow next (owned), or null
    char* location; // a location the response named that is not followed (owned), or null
};

} // namespace telk

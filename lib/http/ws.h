// WebSocket (RFC 6455) over HTTP/1.1: the ws and wss schemes, the upgrade handshake, the frame
// decoder (into the writer stack, or into the application's buffer with telk_ws_recv) and the frame
// encoder behind telk_ws_send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ProtocolHandler;
struct ResponseHeader;
class DynBuf;

// The descriptors of the ws and wss schemes (listed by the scheme registry).
extern ProtocolHandler const Telk_ws_handler;
extern ProtocolHandler const Telk_wss_handler;

// Bits of HttpState::ws_seen: what the answer to an upgrade request confirmed.
inline constexpr unsigned WS_SEEN_UPGRADE = 0x1;    // "Upgrade: websocket"
inline constexpr unsigned WS_SEEN_CONNECTION = 0x2; // "Connection: Upgrade"
inline constexpr unsigned WS_SEEN_ACCEPT = 0x4;     // a Sec-WebSocket-Accept matching the key sent

// Request building: appends the upgrade request's header lines and marks the request as an upgrade.
[[nodiscard]] TELKcode Telk_ws_request_lines(Transfer* t, DynBuf* out);
// The response-header rows of the handshake answer.
[[nodiscard]] TELKcode Telk_ws_on_upgrade(Transfer* t, ResponseHeader const& header);
[[nodiscard]] TELKcode Telk_ws_on_accept(Transfer* t, ResponseHeader const& header);
// A 101 answered an upgrade request: checks the handshake (error 22 when it is not confirmed) and
// switches the connection to framing. A connect-only transfer ends here.
[[nodiscard]] TELKcode Telk_ws_switch(Transfer* t);
// The bytes that came after the 101 header block of a connect-only transfer.
[[nodiscard]] TELKcode Telk_ws_leftover(Transfer* t, char const* buf, size_t len);

// The frame decoder: a state machine fed with any split of the stream.
struct WsDecoder {
    int state; // WS_DEC_*
    int frame_flags;
    int cont_flags; // flags of an ongoing fragmented message, 0 when none
    unsigned char head[10];
    unsigned head_len;  // header bytes collected
    unsigned head_need; // header bytes of this frame, known after the second byte
    int64_t payload_len;
    int64_t payload_offset;
};

// Takes up to n payload bytes of the current frame (flags TELKWS_*, offset of buf in the payload,
// payload_len the whole payload); *taken less than n stops decoding. An error ends decoding with it.
using WsPayloadFunction = TELKcode (*)(void* user, int flags, int64_t offset, int64_t payload_len,
                                       unsigned char const* buf, size_t n, size_t* taken);

void Telk_ws_decoder_reset(WsDecoder* d);
// Decodes len bytes; *consumed tells how many were used. Returns 0 when all were used, 81 when the
// payload function stopped early, 56 for a frame this client must refuse (the reason told through t,
// which may be null), or the payload function's error.
[[nodiscard]] TELKcode Telk_ws_decode(WsDecoder* d, Transfer* t, unsigned char const* in, size_t len,
                                      size_t* consumed, WsPayloadFunction fn, void* user);

// The frame header for a frame of the given TELKWS_* flags and payload length, masked with mask:
// writes 2 to 14 bytes to out and their count to *out_len. *fragmented tells whether a fragmented
// message is ongoing and is updated. Errors: 43 and 55 for flags that make no frame.
[[nodiscard]] TELKcode Telk_ws_frame_head(Transfer* t, int flags, bool* fragmented, int64_t payload_len,
                                          unsigned char const mask[4], unsigned char out[14],
                                          size_t* out_len);

} // namespace telk

// The "pop3" and "pop3s" schemes: the greeting (with its APOP timestamp), CAPA, STLS, the login by
// SASL, APOP or USER/PASS, then LIST, RETR or the application's command. Multi-line answers arrive as
// the transfer's body, the terminating line detected and the dot-stuffing removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;

extern ProtocolHandler const Telk_pop3_handler;
extern ProtocolHandler const Telk_pop3s_handler;

// The end-of-response test: true when the line ends a response, with its code: '-' for "-ERR", '+' for
// "+OK" (and for the "." ending a CAPA list), '*' for a SASL continuation (and a CAPA line).
bool Telk_pop3_endofresp(char const* line, size_t len, bool in_capa, int* code);

// The body decoder's state: the terminator CR LF "." CR LF matched so far and the leading bytes of a
// match not to be written (the CR LF the body counts as preceded by). Starts at {2, 2}.
struct Pop3BodyState {
    size_t eob;
    size_t strip;
};
// Feeds received body bytes: the dot-stuffing removed, the terminator found across calls. out receives
// the message bytes; *ended is set once the terminator was seen (later bytes are ignored).
[[nodiscard]] TELKcode Telk_pop3_body(Pop3BodyState* st, char const* buf, size_t len,
                                      TELKcode (*out)(void* ctx, char const* bytes, size_t n), void* ctx,
                                      bool* ended);

} // namespace telk

#include "http/ws.h"

#include "engine/protocol.h"

namespace telk {

namespace {

// As HTTP: credentials go with each request and may hold control bytes; wss adds TLS from the start.
constexpr uint32_t kWsFlags = PROTO_FLAG_CREDSPERREQUEST | PROTO_FLAG_USERPWDCTRL;
constexpr uint32_t kWssFlags = kWsFlags | PROTO_FLAG_SSL;
static_assert(kWsFlags == 0x2080 && kWssFlags == 0x2081);

} // namespace

constinit ProtocolHandler const Telk_ws_handler =
    Telk_protocol_descriptor("WS", 80, PROTO_WS, PROTO_HTTP, kWsFlags);
constinit ProtocolHandler const Telk_wss_handler =
    Telk_protocol_descriptor("WSS", 443, PROTO_WSS, PROTO_HTTP, kWssFlags);

TELKcode Telk_ws_request_lines(Transfer*, DynBuf*)
{
    return TELKE_OK;
}

} // namespace telk

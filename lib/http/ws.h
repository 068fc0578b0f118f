// WebSocket (RFC 6455) over HTTP/1.1: the ws and wss schemes and the upgrade request. The frame layer is
// not built yet: the schemes are known, and a transfer with them ends as an unsupported protocol.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ProtocolHandler;
class DynBuf;

// The descriptors of the ws and wss schemes (listed by the scheme registry).
extern ProtocolHandler const Telk_ws_handler;
extern ProtocolHandler const Telk_wss_handler;

// Request building: appends the upgrade request's header lines.
[[nodiscard]] TELKcode Telk_ws_request_lines(Transfer* t, DynBuf* out);

} // namespace telk

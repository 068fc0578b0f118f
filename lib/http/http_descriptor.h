// The operations every HTTP/1.x scheme descriptor shares (http, https, ws, wss).
#pragma once

#include "engine/protocol.h"
#include "http/http.h"
#include "http/http_resp.h"

namespace telk {

constexpr ProtocolHandler Telk_http_family_descriptor(char const* scheme, uint32_t port, uint32_t protocol,
                                                      uint32_t flags)
{
    ProtocolHandler h = Telk_protocol_descriptor(scheme, port, protocol, PROTO_HTTP, flags);
    h.setup_connection = Telk_http_setup_connection;
    h.do_it = Telk_http_do;
    h.done = Telk_http_done;
    h.protocol_connect = Telk_http_connect;
    h.doing = Telk_http_doing;
    h.pollset_doing = Telk_http_pollset_doing;
    h.write_response = Telk_http_write_response;
    h.write_response_header = Telk_http_write_response_header;
    h.follow = Telk_http_follow;
    return h;
}

} // namespace telk

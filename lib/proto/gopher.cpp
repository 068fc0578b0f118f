#include "proto/gopher.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/protocol.h"
#include "engine/request.h"
#include "engine/transfer.h"
#include "proto/oneshot.h"
#include "util/alloc.h"
#include "util/escape.h"

#include <cstring>

namespace telk {

namespace {

TELKcode gopher_do(Transfer* t, bool* done)
{
    *done = true;
    TELK_TRY(Telk_req_start(t));
    char* request = nullptr;
    TELK_TRY(Telk_oneshot_url_path(t, true, &request));
    char* selector = nullptr;
    size_t len = 0;
    TELKcode rc = Telk_gopher_selector(request, &selector, &len);
    tfree(request);
    if (rc != TELKE_OK) {
        if (rc == TELKE_URL_MALFORMAT)
            Telk_failf(t, "Gopher selector holds a byte a selector line cannot carry");
        return rc;
    }
    rc = Telk_oneshot_send_all(t, selector, len, true);
    tfree(selector);
    if (rc == TELKE_OK)
        rc = Telk_oneshot_send_all(t, "\r\n", 2, true);
    if (rc != TELKE_OK) {
        Telk_failf(t, "Failed sending Gopher request");
        return rc;
    }
    Telk_xfer_setup1(t, KEEP_RECV, -1, false);
    return TELKE_OK;
}

TELKcode gophers_connect(Transfer*, bool* done)
{
    *done = true;
    return TELKE_OK;
}

TELKcode gophers_connecting(Transfer* t, bool* done)
{
    TELKcode rc = Telk_conn_connect(t, FIRSTSOCKET, Blocking::Yes, done);
    if (rc != TELKE_OK)
        Telk_conn_mark_for_closing(t, "Failed TLS connection");
    *done = true;
    return rc;
}

} // namespace

TELKcode Telk_gopher_selector(char const* request, char** selector, size_t* len)
{
    *selector = nullptr;
    *len = 0;
    char const* from = std::strlen(request) > 2 ? request + 2 : "";
    TELK_TRY(url_decode(from, 0, selector, len, DECODE_REJECT_ZERO));
    if (std::memchr(*selector, '\r', *len) || std::memchr(*selector, '\n', *len)) {
        tfree(*selector);
        *selector = nullptr;
        *len = 0;
        return TELKE_URL_MALFORMAT;
    }
    return TELKE_OK;
}

constexpr ProtocolHandler gopher_descriptor()
{
    ProtocolHandler h = Telk_protocol_descriptor("gopher", 70, PROTO_GOPHER, PROTO_GOPHER, 0);
    h.do_it = gopher_do;
    return h;
}

// TLS from the start: the chain is connected whole before the selector goes out.
constexpr ProtocolHandler gophers_descriptor()
{
    ProtocolHandler h = Telk_protocol_descriptor("gophers", 70, PROTO_GOPHERS, PROTO_GOPHER, PROTO_FLAG_SSL);
    h.do_it = gopher_do;
    h.protocol_connect = gophers_connect;
    h.protocol_connecting = gophers_connecting;
    return h;
}

constinit ProtocolHandler const Telk_gopher_handler = gopher_descriptor();
constinit ProtocolHandler const Telk_gophers_handler = gophers_descriptor();

} // namespace telk

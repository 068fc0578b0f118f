// The http and https protocol handlers: their descriptors and connection-level slots.
#include "conn/connection.h"
#include "easy/lifecycle.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "engine/protocol.h"
#include "http/http.h"
#include "http/http_descriptor.h"
#include "http/http_resp.h"

namespace telk {

TELKcode Telk_http_setup_connection(Transfer*, Connection*)
{
    return TELKE_OK;
}

TELKcode Telk_http_connect(Transfer*, bool* done)
{
    *done = true;
    return TELKE_OK;
}

TELKcode Telk_http_pollset_doing(Transfer* t, Connection* c, Pollset* ps)
{
    Telk_pollset_change(t, ps, c->sock[FIRSTSOCKET], POLL_OUT, 0);
    return TELKE_OK;
}

namespace {

// Credentials go with each request (a connection carries requests of any user) and may hold control
// bytes; https adds TLS from the start and the version choice by ALPN.
constexpr uint32_t kHttpFlags = PROTO_FLAG_CREDSPERREQUEST | PROTO_FLAG_USERPWDCTRL;
constexpr uint32_t kHttpsFlags = kHttpFlags | PROTO_FLAG_SSL | PROTO_FLAG_ALPN;
static_assert(kHttpFlags == 0x2080 && kHttpsFlags == 0x2181);

TELKcode lifecycle_start(Transfer* t)
{
    Telk_http_transfer_start(&t->http);
    Telk_http_transfer_init(t);
    return TELKE_OK;
}

} // namespace

constinit SubsystemLifecycle const Telk_http_lifecycle = {
    .name = "http",
    .transfer_start = lifecycle_start,
    .reset = Telk_http_transfer_init,
    .dup = Telk_lifecycle_dup_nothing,
    .destroy = Telk_http_resp_free,
};

constinit ProtocolHandler const Telk_http_handler =
    Telk_http_family_descriptor("http", 80, PROTO_HTTP, kHttpFlags);
constinit ProtocolHandler const Telk_https_handler =
    Telk_http_family_descriptor("https", 443, PROTO_HTTPS, kHttpsFlags);

} // namespace telk

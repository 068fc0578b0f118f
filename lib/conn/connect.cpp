#include "conn/connect.h"

#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "url/urlapi.h"
#include "util/alloc.h"

namespace telk {

namespace {

// The scheme of the transfer's current URL, parsed the way connection creation parses it (unknown
// schemes allowed, a missing one guessed). *scheme is released with tfree.
TELKcode url_scheme(Transfer* t, char** scheme)
{
    *scheme = nullptr;
    UrlRecord* u = create<UrlRecord>();
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    TELKUcode uc = Telk_url_set(u, TELKUPART_URL, t->change.url, TELKU_ANY_SCHEME | TELKU_GUESS_SCHEME);
    if (uc == TELKUE_OK)
        uc = Telk_url_get(u, TELKUPART_SCHEME, scheme, 0);
    destroy(u);
    if (uc == TELKUE_OK)
        return TELKE_OK;
    if (uc == TELKUE_OUT_OF_MEMORY)
        return TELKE_OUT_OF_MEMORY;
    Telk_failf(t, "URL rejected: %s", telk_url_strerror(uc));
    return Telk_uc_to_telkcode(uc);
}

} // namespace

TELKcode Telk_connect(Transfer* t, bool* async, bool* connected)
{
    *async = false;
    *connected = false;
    char* scheme = nullptr;
    TELKcode rc = url_scheme(t, &scheme);
    if (rc != TELKE_OK)
        return rc;
    // No scheme has its transfers built yet, so every one is reported as a scheme this build does not
    // support.
    rc = Telk_protocol_unsupported(t, scheme);
    tfree(scheme);
    return rc;
}

TELKcode Telk_once_resolved(Transfer* t, bool* connected)
{
    *connected = false;
    TELKcode rc = Telk_protocol_unsupported(t, t->conn && t->conn->handler ? t->conn->handler->scheme : "");
    Telk_detach_connection(t);
    return rc;
}

TELKcode Telk_protocol_unsupported(Transfer* t, char const* scheme)
{
    Telk_failf(t, "Protocol \"%s\" not supported", scheme);
    return TELKE_UNSUPPORTED_PROTOCOL;
}

TELKcode Telk_uc_to_telkcode(TELKUcode uc)
{
    switch (uc) {
    case TELKUE_UNSUPPORTED_SCHEME: return TELKE_UNSUPPORTED_PROTOCOL;
    case TELKUE_OUT_OF_MEMORY: return TELKE_OUT_OF_MEMORY;
    case TELKUE_USER_NOT_ALLOWED: return TELKE_LOGIN_DENIED;
    default: return TELKE_URL_MALFORMAT;
    }
}

void Telk_attach_connection(Transfer* t, Connection* conn)
{
    t->conn = conn;
    ++conn->xfers_attached;
}

void Telk_detach_connection(Transfer* t)
{
    Connection* conn = t->conn;
    if (!conn)
        return;
    if (conn->xfers_attached > 0)
        --conn->xfers_attached;
    t->conn = nullptr;
}

} // namespace telk

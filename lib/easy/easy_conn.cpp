// telk_easy_recv, telk_easy_send and telk_easy_upkeep: raw I/O over the connection a
// TELKOPT_CONNECT_ONLY transfer left open, and the keep-alive work of the pool serving a handle.

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/sigpipe.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"

#include <telk/telk.h>

namespace telk {

namespace {

// t->multi wins over t->private_multi; the result is null when t has neither.
MultiHandle* multi_of(Transfer const* t)
{
    return t->multi ? t->multi : t->private_multi;
}

// The connection of the finished connect-only transfer, attached to t.
TELKcode connect_only_connection(Transfer* t, Connection** out)
{
    *out = nullptr;
    if (!t->set.connect_only) {
        Telk_failf(t, "CONNECT_ONLY is required");
        return TELKE_UNSUPPORTED_PROTOCOL;
    }
    Connection* conn = nullptr;
    if (Telk_getconnectinfo(t, &conn) == TELK_SOCKET_BAD || !conn) {
        Telk_failf(t, "Failed to get recent socket");
        return TELKE_UNSUPPORTED_PROTOCOL;
    }
    // A connection attached by an earlier call is kept, and the result is read from t->conn so
    // that it wins over the one just looked up.
    if (!t->conn)
        Telk_attach_connection(t, conn);
    *out = t->conn;
    return TELKE_OK;
}

// The checks shared by telk_easy_recv and telk_easy_send; *t is the transfer to use on success.
TELKcode raw_io_start(TELK* handle, void const* buffer, size_t buflen, size_t* n, Transfer** t)
{
    *t = Telk_transfer_of(handle);
    // A null buffer passes only with a zero length. The handle is tested first because multi_of
    // reads through it.
    if (!*t || !n || (!buffer && buflen))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    if (Telk_multi_in_callback(multi_of(*t)))
        return TELKE_RECURSIVE_API_CALL;
    Connection* conn = nullptr;
    // *n is zeroed only past this point: an error up to here leaves the caller's count untouched,
    // while a failed read or write afterwards leaves 0.
    TELK_TRY(connect_only_connection(*t, &conn));
    *n = 0;
    return TELKE_OK;
}

} // namespace

} // namespace telk

extern "C" {

TELK_EXPORT TELKcode telk_easy_recv(TELK* handle, void* buffer, size_t buflen, size_t* n)
{
    telk::Transfer* t = nullptr;
    TELK_TRY(telk::raw_io_start(handle, buffer, buflen, n, &t));
    TELKcode err = TELKE_OK;
    ssize_t got = telk::Telk_cf_recv(t, telk::FIRSTSOCKET, static_cast<char*>(buffer), buflen, &err);
    // Zero is a success with *n at 0. A failure that left err at TELKE_OK must still return an
    // error, hence the fallback.
    if (got < 0)
        return err != TELKE_OK ? err : TELKE_RECV_ERROR;
    *n = static_cast<size_t>(got);
    return TELKE_OK;
}

TELK_EXPORT TELKcode telk_easy_send(TELK* handle, const void* buffer, size_t buflen, size_t* n)
{
    telk::Transfer* t = nullptr;
    TELK_TRY(telk::raw_io_start(handle, buffer, buflen, n, &t));
    telk::SigpipeState pipe = telk::Telk_sigpipe_none();
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the
    // process. The signal state must be restored before any return, so the result is examined only
    // after that.
    telk::Telk_sigpipe_ignore(t, &pipe);
    TELKcode err = TELKE_OK;
    ssize_t sent = telk::Telk_cf_send(t, telk::FIRSTSOCKET, buffer, buflen, false, &err);
    telk::Telk_sigpipe_restore(&pipe);
    if (sent < 0) {
        // Only TELKE_AGAIN is passed on, so the caller can tell a retry from a failed send;
        // telk_easy_recv hands on err itself.
        if (err == TELKE_AGAIN)
            return TELKE_AGAIN;
        return TELKE_SEND_ERROR;
    }
    *n = static_cast<size_t>(sent);
    return TELKE_OK;
}

TELK_EXPORT TELKcode telk_easy_upkeep(TELK* handle)
{
    telk::Transfer* t = telk::Telk_transfer_of(handle);
    if (!t)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    if (telk::Telk_multi_in_callback(telk::multi_of(t)))
        return TELKE_RECURSIVE_API_CALL;
    telk::Telk_cpool_upkeep(t);
    return TELKE_OK;
}

} // extern "C"

/*
 * Prepares and sends the single request of a one-request scheme. Telk_oneshot_url_path turns the
 * transfer's current URL into a newly allocated string, and Telk_oneshot_send_all pushes bytes out
 * until none are left, blocking the caller while the socket is full. Neither keeps state between
 * calls.
 */
#include "proto/oneshot.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/select.h"
#include "url/urlapi.h"
#include "util/alloc.h"
#include "util/mprintf.h"

namespace telk {

TELKcode Telk_oneshot_url_path(Transfer* t, bool with_query, char** out)
{
    *out = nullptr;
    UrlRecord* u = create<UrlRecord>();
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    char* path = nullptr;
    char* query = nullptr;
    TELKUcode uc = Telk_url_set(u, TELKUPART_URL, t->change.url, 0);
    if (uc == TELKUE_OK)
        uc = Telk_url_get(u, TELKUPART_PATH, &path, 0);
    if (uc == TELKUE_OK && with_query) {
        uc = Telk_url_get(u, TELKUPART_QUERY, &query, 0);
        // A URL without a query is no error here: query stays null and the plain path becomes the
        // result.
        if (uc == TELKUE_NO_QUERY)
            uc = TELKUE_OK;
    }
    destroy(u);
    if (uc == TELKUE_OK && query) {
        *out = Telk_aprintf("%s?%s", path, query);
        tfree(path);
        if (!*out)
            uc = TELKUE_OUT_OF_MEMORY;
    } else if (uc == TELKUE_OK)
        *out = path;
    else
        tfree(path);
    tfree(query);
    if (uc == TELKUE_OUT_OF_MEMORY)
        return TELKE_OUT_OF_MEMORY;
    return uc == TELKUE_OK ? TELKE_OK : TELKE_URL_MALFORMAT;
}

TELKcode Telk_oneshot_send_all(Transfer* t, char const* buf, size_t len, bool echo_header)
{
    while (len) {
        size_t sent = 0;
        TELKcode rc = Telk_conn_send(t, FIRSTSOCKET, buf, len, false, &sent);
        // Not ready leaves sent at 0, which leads to the wait below instead of an error.
        if (rc == TELKE_AGAIN)
            rc = TELKE_OK;
        if (rc != TELKE_OK)
            return rc;
        if (sent) {
            Telk_debug_data(t, TELKINFO_DATA_OUT, buf, sent);
            if (echo_header)
                TELK_TRY(Telk_client_write(t, WRITE_HEADER, buf, sent));
            buf += sent;
            len -= sent;
            continue;
        }
        // Zero means no time limit and becomes -1 for the wait; a negative value means the time is
        // used up.
        int64_t left = Telk_timeleft(t, nullptr, false);
        if (left < 0)
            return TELKE_OPERATION_TIMEDOUT;
        int ready =
            Telk_socket_check(TELK_SOCKET_BAD, TELK_SOCKET_BAD, t->conn->sock[FIRSTSOCKET], left ? left : -1);
        if (ready < 0)
            return TELKE_SEND_ERROR;
        if (ready == 0)
            return TELKE_OPERATION_TIMEDOUT;
    }
    return TELKE_OK;
}

} // namespace telk

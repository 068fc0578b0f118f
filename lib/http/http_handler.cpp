// The connection-level slots of the http and https handlers.
#include "conn/connection.h"
#include "engine/pollset.h"
#include "http/http.h"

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

} // namespace telk

#include "conn/cpool.h"

#include "conn/connection.h"
#include "easy/transfer.h"

namespace telk {

// Seams: each becomes the pool operation of the same name once the pool exists.

bool Telk_cpool_conn_now_idle(Transfer*, Connection*)
{
    return false;
}

void Telk_cpool_disconnect(Transfer*, Connection*, bool /*aborted*/) {}

void Telk_cshutdn_perform(MultiHandle*, Transfer* /*admin*/) {}

telk_socket_t Telk_getconnectinfo(Transfer*, Connection** conn)
{
    *conn = nullptr;
    return TELK_SOCKET_BAD;
}

} // namespace telk

#include "conn/connection.h"

#include "easy/trace.h"
#include "easy/transfer.h"

namespace telk {

void Telk_conn_mark_for_closing(Transfer* t, char const* reason)
{
    if (!t || !t->conn)
        return;
    t->conn->bits.close = true;
    if (reason)
        Telk_infof(t, "Mark connection for closing: %s", reason);
}

} // namespace telk

#include "conn/connection.h"

namespace telk {

void Telk_conn_mark_for_closing(Transfer*, char const*)
{
    // Transfers have no connections yet: nothing to mark.
}

} // namespace telk

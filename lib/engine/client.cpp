#include "engine/client.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/creader.h"
#include "engine/cwriter.h"

namespace telk {

namespace {

// The multi handle that runs t: the one it was added to, else the one its blocking perform made.
MultiHandle* running_multi(Transfer* t)
{
    return t->multi ? t->multi : t->private_multi;
}

} // namespace

ClientCallbackScope::ClientCallbackScope(Transfer* t) noexcept : scope_(running_multi(t)) {}

void Telk_client_reset(Transfer* t)
{
    if (t->req.rewind_read) {
        Telk_trace_feature(t, &Telk_trace_read, "client_reset, will rewind reader");
    } else {
        Telk_trace_feature(t, &Telk_trace_read, "client_reset, clear readers");
        Telk_readers_free_all(t);
    }
    Telk_writers_free_all(t);
    t->req.bytecount = 0;
}

TELKcode Telk_client_start(Transfer* t)
{
    if (!t->req.rewind_read)
        return TELKE_OK;
    Telk_trace_feature(t, &Telk_trace_read, "client start, rewind readers");
    TELK_TRY(Telk_readers_rewind(t));
    t->req.rewind_read = false;
    Telk_readers_free_all(t);
    return TELKE_OK;
}

void Telk_client_cleanup(Transfer* t)
{
    Telk_readers_free_all(t);
    Telk_writers_free_all(t);
    t->req.bytecount = 0;
}

} // namespace telk

// Seam: telk_multi_poll belongs to the waiting functions of the event interface. Until they are
// built, this stand-in waits only for the next timer (no transfer has sockets to wait on yet, since
// connection creation is not built either). It is weak, so the real definition replaces it.
#include "engine/multi.h"
#include "engine/select.h"
#include "engine/timers.h"

extern "C" TELK_EXPORT __attribute__((weak)) TELKMcode
telk_multi_poll(TELKM* handle, struct telk_waitfd*, unsigned int, int timeout_ms, int* numfds)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    if (timeout_ms < 0)
        return TELKM_BAD_FUNCTION_ARGUMENT;
    if (numfds)
        *numfds = 0;
    int64_t next = telk::Telk_multi_next_timeout(m, telk::Telk_now(), nullptr);
    int64_t wait = next >= 0 && next < timeout_ms ? next : timeout_ms;
    if (wait > 0)
        (void)telk::Telk_poll(nullptr, 0, wait);
    return TELKM_OK;
}

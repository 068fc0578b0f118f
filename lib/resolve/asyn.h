// The threaded resolver: each system lookup runs getaddrinfo on a short-lived thread of its own.
//
// The lookup thread and the transfer share exactly one ResolverShared record, guarded by its mutex.
// Whichever side sets `done` second must not free the record: the thread frees it only when it found
// `done` already set (the transfer abandoned the lookup), the transfer only when it found `done` set
// (the lookup has finished). The thread signals completion on an eventfd that the transfer polls; the
// write happens under the mutex and only while the lookup is not abandoned, so it never reaches a
// descriptor the transfer has closed.
#pragma once

#include "resolve/addrinfo.h"
#include "resolve/thread.h"
#include "util/alloc.h"
#include "util/forward.h"
#include "util/timeval.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct ResolverShared;

// The transfer's lookup state: idle, running (active), finished, or abandoned back to idle.
struct ResolverState {
    Thread* thread;             // the lookup thread; null when not started or already joined
    ResolverShared* shared;     // the running lookup's record; owned while active and not abandoned
    TimePoint started;          // when the lookup started
    int64_t interval_end;       // elapsed ms since started at which the current poll interval ends
    unsigned int poll_interval; // ms; 0 before the first poll
    int port;
    DnsEntry* dns;        // the finished entry, with a reference for the transfer, or null
    OwnedString hostname; // the name of the current or last lookup, for messages and the cache
    bool active;          // a lookup was started and not yet cleaned up
    bool async_done;      // the lookup is finished, successfully or not
};

// Nothing to set up process-wide for POSIX threads; kept as steps of the global init and cleanup.
[[nodiscard]] TELKcode Telk_resolver_global_init();
void Telk_resolver_global_cleanup();
// No resolver instance is created: the resolver-start callback receives a null pointer.
[[nodiscard]] TELKcode Telk_resolver_init(Transfer* t, void** instance);
// Abandons a lookup still running when the transfer goes away.
void Telk_resolver_cleanup(Transfer* t);
[[nodiscard]] TELKcode Telk_resolver_duphandle(Transfer* dst, Transfer const* src);

// Starts a lookup of hostname:port and sets *waitp when it runs. Never answers synchronously: the
// result is always null. Without *waitp the start failed ("getaddrinfo() thread failed to start").
[[nodiscard]] AddressList* Telk_resolver_getaddrinfo(Transfer* t, char const* hostname, int port,
                                                     bool* waitp);
// Non-blocking check. *entry receives the cached entry when the lookup finished with addresses;
// TELKE_COULDNT_RESOLVE_HOST/PROXY when it finished without.
[[nodiscard]] TELKcode Telk_resolver_is_resolved(Transfer* t, DnsEntry** entry);
// Blocks until the lookup ends; entry may be null when the caller does not want it.
[[nodiscard]] TELKcode Telk_resolver_wait_resolv(Transfer* t, DnsEntry** entry);
// The sockets to poll: the eventfd as socket 0 for input while a lookup runs. Returns the bit mask of
// Telk_pollset_add_socks (bit i: socket i for input).
int Telk_resolver_getsock(Transfer* t, int* socks);
// Abandons a running lookup at once.
void Telk_resolver_cancel(Transfer* t);
// Waits for a running lookup (unless the transfer asked for a quick exit), then cleans up.
void Telk_resolver_kill(Transfer* t);

// The host name of the current or last lookup, or null.
char const* Telk_resolver_hostname(Transfer* t);

// Threads started so far, and lookup threads that have not yet returned, in this process.
uint64_t Telk_resolver_threads_started();
int64_t Telk_resolver_threads_running();

} // namespace telk

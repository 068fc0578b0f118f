// Name resolution over DNS-over-HTTPS: the resolver starts a DoH lookup here and asks for its answer
// while the connection's doh bit is set. The DoH resolver is not built yet: no lookup can start, which
// the resolver reports as a resolve error.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct AddressList;
struct DnsEntry;

// Starts a lookup of hostname for port; never returns addresses at once (the answer comes later) and
// sets *waiting while the probes run.
AddressList* Telk_doh_start(Transfer* t, char const* hostname, int port, bool* waiting);
// The answer once every probe completed: *entry receives the cache entry.
[[nodiscard]] TELKcode Telk_doh_is_resolved(Transfer* t, DnsEntry** entry);

} // namespace telk

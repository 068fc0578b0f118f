#include "resolve/doh.h"

#include "resolve/resolve.h"

namespace telk {

AddressList* Telk_doh_start(Transfer*, char const*, int, bool* waiting)
{
    *waiting = false;
    return nullptr;
}

TELKcode Telk_doh_is_resolved(Transfer* t, DnsEntry** entry)
{
    *entry = nullptr;
    return Telk_resolver_error(t);
}

} // namespace telk

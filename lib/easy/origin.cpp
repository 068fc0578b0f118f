#include "easy/origin.h"

#include "easy/lifecycle.h"
#include "easy/transfer.h"
#include "util/strcase.h"

#include <cstring>
#include <utility>

namespace telk {

namespace {

// A host as the origin is kept and compared: an IPv6 literal without its brackets, as a request names
// it (a URL's host keeps them).
struct BareHost {
    char const* text;
    size_t len;
};
BareHost bare_host(char const* host)
{
    size_t n = std::strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']')
        return {host + 1, n - 2};
    return {host, n};
}
bool same_text(OwnedString const& kept, BareHost h)
{
    return kept && std::strlen(kept.get()) == h.len && std::memcmp(kept.get(), h.text, h.len) == 0;
}

void origin_start(Transfer* t)
{
    OriginRecord& o = t->origin;
    if (o.host)
        o.host_kept = std::move(o.host);
    OwnedString kept = std::move(o.host_kept);
    o = OriginRecord{};
    o.host_kept = std::move(kept);
}

TELKcode lifecycle_start(Transfer* t)
{
    origin_start(t);
    return TELKE_OK;
}

} // namespace

constinit SubsystemLifecycle const Telk_origin_lifecycle = {
    .name = "origin",
    .transfer_start = lifecycle_start,
    .reset = origin_start,
    .dup = Telk_lifecycle_dup_nothing,
    .destroy = Telk_lifecycle_destroy_nothing,
};

TELKcode Telk_origin_record(Transfer* t, char const* host, int port, uint32_t protocol)
{
    OriginRecord& o = t->origin;
    BareHost h = bare_host(host);
    if (same_text(o.host_kept, h))
        o.host = std::move(o.host_kept);
    else if (!same_text(o.host, h))
        TELK_TRY(o.host.assign(h.text, h.len));
    o.port = port;
    o.protocol = protocol;
    return TELKE_OK;
}

bool Telk_origin_recorded(Transfer const* t)
{
    return bool(t->origin.host);
}

OriginChange Telk_origin_compare(Transfer const* t, char const* host, int port, uint32_t protocol)
{
    OriginRecord const& o = t->origin;
    if (!o.host)
        return OriginChange::Host;
    if (port != o.port)
        return OriginChange::Port;
    if (protocol && protocol != o.protocol)
        return OriginChange::Protocol;
    BareHost h = bare_host(host);
    if (std::strlen(o.host.get()) != h.len || !ascii_nequal_nocase(h.text, o.host.get(), h.len))
        return OriginChange::Host;
    return OriginChange::Same;
}

bool Telk_origin_credentials_allowed(Transfer const* t, char const* host, int port, uint32_t protocol)
{
    if (t->set.bits1.http_disable_hostname_check_before_authentication || !t->origin.is_follow)
        return true;
    return Telk_origin_compare(t, host, port, protocol) == OriginChange::Same;
}

HttpRequestKind Telk_request_kind(Transfer const* t)
{
    if (t->origin.method_changed)
        return t->origin.method;
    if (t->set.bits1.opt_no_body)
        return HttpRequestKind::Head;
    return t->set.method;
}

char const* Telk_request_custom_method(Transfer const* t)
{
    return t->origin.custom_method_dropped ? nullptr : t->set.str[STRING_CUSTOMREQUEST];
}

} // namespace telk

// The composition of the subsystems: those that keep per-transfer state, in the order their lifecycle
// operations run, and the entry points the connection layer and the engine reach them by.
#include "easy/lifecycle.h"

#include "easy/origin.h"
#include "engine/wildcard.h"
#include "http/altsvc.h"
#include "http/auth.h"
#include "http/cookie.h"
#include "http/hsts.h"
#include "http/http.h"
#include "util/result.h"

#include <atomic>

namespace telk {

namespace {

constexpr SubsystemLifecycle const* kSubsystems[] = {
    &Telk_origin_lifecycle,   &Telk_http_lifecycle,   &Telk_http_auth_lifecycle,
    &Telk_wildcard_lifecycle, &Telk_cookie_lifecycle, &Telk_hsts_lifecycle,
};

std::atomic<SubsystemLifecycle const*> g_test_row{nullptr};

template <typename Fn> TELKcode each_until_failure(Fn fn)
{
    for (SubsystemLifecycle const* row : kSubsystems)
        TELK_TRY(fn(row));
    if (SubsystemLifecycle const* row = g_test_row.load(std::memory_order_acquire))
        TELK_TRY(fn(row));
    return TELKE_OK;
}

} // namespace

TELKcode Telk_lifecycle_start_nothing(Transfer*)
{
    return TELKE_OK;
}
void Telk_lifecycle_reset_nothing(Transfer*) {}
TELKcode Telk_lifecycle_dup_nothing(Transfer*, Transfer const*)
{
    return TELKE_OK;
}
void Telk_lifecycle_destroy_nothing(Transfer*) {}

TELKcode Telk_lifecycle_transfer_start(Transfer* t)
{
    return each_until_failure([t](SubsystemLifecycle const* row) { return row->transfer_start(t); });
}

void Telk_lifecycle_reset(Transfer* t)
{
    (void)each_until_failure([t](SubsystemLifecycle const* row) {
        row->reset(t);
        return TELKE_OK;
    });
}

TELKcode Telk_lifecycle_dup(Transfer* dst, Transfer const* src)
{
    return each_until_failure([dst, src](SubsystemLifecycle const* row) { return row->dup(dst, src); });
}

void Telk_lifecycle_destroy(Transfer* t)
{
    (void)each_until_failure([t](SubsystemLifecycle const* row) {
        row->destroy(t);
        return TELKE_OK;
    });
}

constinit SubsystemSeams const Telk_seams = {
    .hsts_upgrade = Telk_hsts_upgrade,
    .altsvc_connect_to = Telk_altsvc_connect_to,
    .wildcard_pending = Telk_wildcard_next_pass,
    .cookie_option = Telk_cookie_option,
    .cookie_list = Telk_cookie_list,
    .cookie_store_free = Telk_cookie_store_free,
    .hsts_free = Telk_hsts_free,
};

void Telk_lifecycle_set_test_row(SubsystemLifecycle const* row)
{
    g_test_row.store(row, std::memory_order_release);
}

} // namespace telk

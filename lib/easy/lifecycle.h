// The lifecycle of the subsystems that keep per-transfer state (HTTP today; cookies, HSTS, alternative
// services and authentication as they land): each describes itself by one static row of operations,
// and the composition file (lib/compose/lifecycle.cpp) lists the rows. The engine and the easy layer
// run the list at the four points of a transfer's life and never call a subsystem by name.
#pragma once

#include <cstddef>
#include <telk/telk.h>

struct Telk_url;

namespace telk {

struct Transfer;
struct Connection;
struct CookieStore;
struct HstsCache;

struct SubsystemLifecycle {
    char const* name;
    // A transfer starts on the handle (telk_easy_perform or the multi handle taking it): forget what
    // the last transfer of the handle left, keep what the handle keeps.
    TELKcode (*transfer_start)(Transfer* t);
    // telk_easy_reset: back to the state of a new handle.
    void (*reset)(Transfer* t);
    // telk_easy_duphandle: dst holds a copy of src's settings; copy what the subsystem keeps that a
    // duplicate carries. A failure destroys dst.
    TELKcode (*dup)(Transfer* dst, Transfer const* src);
    // The handle goes away (also a duplicate that failed half-way): release what the subsystem owns.
    void (*destroy)(Transfer* t);
};

// The shared defaults of empty slots: nothing to do.
TELKcode Telk_lifecycle_start_nothing(Transfer* t);
void Telk_lifecycle_reset_nothing(Transfer* t);
TELKcode Telk_lifecycle_dup_nothing(Transfer* dst, Transfer const* src);
void Telk_lifecycle_destroy_nothing(Transfer* t);

// The four points: every listed subsystem in order; start and dup stop at the first failure.
[[nodiscard]] TELKcode Telk_lifecycle_transfer_start(Transfer* t);
void Telk_lifecycle_reset(Transfer* t);
[[nodiscard]] TELKcode Telk_lifecycle_dup(Transfer* dst, Transfer const* src);
void Telk_lifecycle_destroy(Transfer* t);

// The points where the connection layer and the engine reach a subsystem above them, filled by the
// composition file with each subsystem's entry point.
struct SubsystemSeams {
    // Connection set-up: the HSTS upgrade of the URL (lib/http/hsts.h).
    TELKcode (*hsts_upgrade)(Transfer* t, ::Telk_url const* url);
    // Connection set-up without a connect-to rule: an alternative service (lib/http/altsvc.h).
    TELKcode (*altsvc_connect_to)(Transfer* t, Connection* conn);
    // The end of a transfer: whether a wildcard transfer has more files to do (FTP wildcard matching).
    bool (*wildcard_pending)(Transfer* t);
    // Cookies (lib/http/cookie.h): the COOKIELIST, COOKIEJAR and null COOKIEFILE options after their
    // checks, TELKINFO_COOKIELIST, and the release of a share handle's store.
    TELKcode (*cookie_option)(Transfer* t, TELKoption option, char const* value);
    telk_slist* (*cookie_list)(Transfer* t);
    void (*cookie_store_free)(CookieStore* store);
    // The release of a share handle's HSTS cache (lib/http/hsts.h).
    void (*hsts_free)(HstsCache* cache);
};
extern SubsystemSeams const Telk_seams;

// Tests add one row of their own after the listed ones (null removes it); the library never does.
void Telk_lifecycle_set_test_row(SubsystemLifecycle const* row);

} // namespace telk

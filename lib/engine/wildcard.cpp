#include "engine/wildcard.h"

#include "easy/lifecycle.h"
#include "easy/transfer.h"
#include "util/alloc.h"

namespace telk {

namespace {

void free_entry(void*, void* payload)
{
    Telk_fileinfo_free(static_cast<FileInfo*>(payload));
}

} // namespace

FileInfo* Telk_fileinfo_alloc()
{
    return create<FileInfo>();
}

void Telk_fileinfo_free(FileInfo* f)
{
    if (!f)
        return;
    tfree(f->info.b_data);
    destroy(f);
}

TELKcode Telk_wildcard_prepare(Transfer* t)
{
    if (!t->set.bits1.wildcard_enabled)
        return TELKE_OK;
    if (!t->wildcard) {
        t->wildcard = create<Wildcard>();
        if (!t->wildcard)
            return TELKE_OUT_OF_MEMORY;
    }
    Wildcard* wc = t->wildcard;
    if (wc->state == WildcardPhase::Clear) {
        Telk_wildcard_clear(wc);
        wc->state = WildcardPhase::Init;
    }
    return TELKE_OK;
}

bool Telk_wildcard_pending(Transfer const* t)
{
    Wildcard const* wc = t->wildcard;
    return t->set.bits1.wildcard_enabled && wc && wc->state != WildcardPhase::Clear &&
           wc->state != WildcardPhase::Done && wc->state != WildcardPhase::Error;
}

bool Telk_wildcard_next_pass(Transfer* t)
{
    if (Telk_wildcard_pending(t))
        return true;
    if (t->wildcard)
        Telk_wildcard_clear(t->wildcard);
    return false;
}

void Telk_wildcard_clear(Wildcard* wc)
{
    if (wc->protdata && wc->protdata_release)
        wc->protdata_release(wc->protdata);
    wc->protdata = nullptr;
    wc->protdata_release = nullptr;
    tfree_and_null(wc->path);
    tfree_and_null(wc->pattern);
    wc->filelist.destroy(nullptr);
    wc->filelist.init(free_entry);
    wc->state = WildcardPhase::Clear;
}

void Telk_wildcard_free(Transfer* t)
{
    if (!t->wildcard)
        return;
    Telk_wildcard_clear(t->wildcard);
    destroy(t->wildcard);
    t->wildcard = nullptr;
}

namespace {

void wildcard_reset(Transfer* t)
{
    Telk_wildcard_free(t);
}

} // namespace

constinit SubsystemLifecycle const Telk_wildcard_lifecycle = {
    .name = "wildcard",
    // Each pass of a wildcard transfer starts as a transfer does: the record lives on across them.
    .transfer_start = Telk_lifecycle_start_nothing,
    .reset = wildcard_reset,
    .dup = Telk_lifecycle_dup_nothing,
    .destroy = Telk_wildcard_free,
};

} // namespace telk

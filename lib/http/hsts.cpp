/*
 * Remembers which hosts asked to be reached over HTTPS only and rewrites plain HTTP URLs for them.
 * Entries come from response headers, parsed by Telk_hsts_parse, and from files loaded when a
 * transfer starts; Telk_hsts_upgrade looks a URL's host up, and the destroy hook saves the cache
 * to the last file loaded. The cache belongs to the transfer or to its share. The start and
 * destroy hooks, the upgrade and the header handler take the share lock; parse, lookup, load and
 * save leave that to their callers.
 */
#include "http/hsts.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/share.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "http/http_resp.h"
#include "http/state_file.h"
#include "resolve/addrinfo.h"
#include "url/url.h"
#include "url/urlapi.h"
#include "util/alloc.h"
#include "util/mprintf.h"
#include "util/parsedate.h"
#include "util/strcase.h"
#include "util/wallclock.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace telk {

struct HstsCache {
    HstsEntry* first;
    // Address of the link that ends the list: &first when it is empty, else the last entry's next.
    // Since it can point into the cache itself, a HstsCache must not be copied or moved.
    HstsEntry** tail;
    size_t count;
    char* file; // the last file loaded: the save target
};

namespace {

constexpr size_t FILE_LINE_MAX = 4094;
constexpr size_t DATE_TEXT_MAX = 256;
constexpr int64_t MAX_AGE_LIMIT = INT32_MAX; // larger: the entry never expires

void entry_free(HstsEntry* e)
{
    tfree(e->host);
    destroy(e);
}

// Appends an entry for host (one trailing dot removed); an empty name makes nothing.
TELKcode add_entry(HstsCache* c, char const* host, size_t len, bool subdomains, int64_t expires)
{
    if (len && host[len - 1] == '.')
        --len;
    if (!len)
        return TELKE_OK;
    HstsEntry* e = create<HstsEntry>();
    if (!e)
        return TELKE_OUT_OF_MEMORY;
    e->host = static_cast<char*>(tmemdup0(host, len));
    if (!e->host) {
        destroy(e);
        return TELKE_OUT_OF_MEMORY;
    }
    e->include_subdomains = subdomains;
    e->expires = expires;
    *c->tail = e;
    c->tail = &e->next;
    ++c->count;
    return TELKE_OK;
}

// link is the pointer that leads to the entry (first or a predecessor's next), so no search is
// needed. If the entry was the last one, tail has to fall back to link, or the next append would
// write into freed memory.
void unlink_entry(HstsCache* c, HstsEntry** link)
{
    HstsEntry* e = *link;
    *link = e->next;
    if (c->tail == &e->next)
        c->tail = link;
    --c->count;
    entry_free(e);
}

// The link to the entry named exactly host (length len, any case), or null.
HstsEntry** exact(HstsCache* c, char const* host, size_t len)
{
    // ascii_nequal_nocase is true when the first len characters are equal; comparing the lengths
    // first keeps "example.com" from matching "example.community".
    for (HstsEntry** link = &c->first; *link; link = &(*link)->next)
        if (std::strlen((*link)->host) == len && ascii_nequal_nocase((*link)->host, host, len))
            return link;
    return nullptr;
}

bool blank(char ch)
{
    return ch == ' ' || ch == '\t';
}

} // namespace

HstsCache* Telk_hsts_new()
{
    HstsCache* c = create<HstsCache>();
    if (c)
        c->tail = &c->first;
    return c;
}

void Telk_hsts_free(HstsCache* c)
{
    if (!c)
        return;
    while (c->first)
        unlink_entry(c, &c->first);
    tfree(c->file);
    destroy(c);
}

size_t Telk_hsts_count(HstsCache const* c)
{
    return c ? c->count : 0;
}

// Applies a header value such as "max-age=31536000; includeSubDomains" to host. Directives end at
// semicolons and unknown ones are skipped; a missing or malformed max-age, or either directive
// given twice, is an error. The cache is touched only after the whole value has been read, so a
// bad header leaves it unchanged. Numeric IP hosts are ignored.
TELKcode Telk_hsts_parse(HstsCache* c, char const* host, char const* p)
{
    if (Telk_host_is_ipnum(host))
        return TELKE_OK;
    bool have_age = false, subdomains = false;
    int64_t age = 0;
    while (*p) {
        while (blank(*p))
            ++p;
        if (ascii_nequal_nocase(p, "max-age", 7)) {
            if (have_age)
                return TELKE_BAD_FUNCTION_ARGUMENT;
            p += 7;
            while (blank(*p))
                ++p;
            if (*p++ != '=')
                return TELKE_BAD_FUNCTION_ARGUMENT;
            while (blank(*p))
                ++p;
            bool quoted = *p == '"';
            if (quoted)
                ++p;
            if (*p < '0' || *p > '9')
                return TELKE_BAD_FUNCTION_ARGUMENT;
            // Digits stop counting once the limit is passed, which keeps age from overflowing
            // however long the number is: 99999999999 stays at 9999999999, which is above
            // 2147483647, so the entry never expires.
            for (; *p >= '0' && *p <= '9'; ++p)
                age = age > MAX_AGE_LIMIT ? age : age * 10 + (*p - '0');
            if (quoted && *p++ != '"')
                return TELKE_BAD_FUNCTION_ARGUMENT;
            have_age = true;
        } else if (ascii_nequal_nocase(p, "includesubdomains", 17)) {
            if (subdomains)
                return TELKE_BAD_FUNCTION_ARGUMENT;
            subdomains = true;
            p += 17;
        }
        while (*p && *p != ';')
            ++p;
        if (*p == ';')
            ++p;
    }
    if (!have_age)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    size_t len = std::strlen(host);
    if (len && host[len - 1] == '.')
        --len;
    HstsEntry** link = exact(c, host, len);
    // max-age=0 forgets the host, but only the entry with exactly this name; a parent domain's
    // entry stays.
    if (!age) {
        if (link)
            unlink_entry(c, link);
        return TELKE_OK;
    }
    int64_t now = Telk_wall_time();
    int64_t expires = age > MAX_AGE_LIMIT ? HSTS_UNLIMITED : now + age;
    // A repeated header replaces both fields, so one without includeSubDomains withdraws it.
    if (link) {
        (*link)->include_subdomains = subdomains;
        (*link)->expires = expires;
        return TELKE_OK;
    }
    return add_entry(c, host, len, subdomains, expires);
}

// Returns the entry named host at once or, if subdomain is set, the longest parent entry that
// includes subdomains. The result points into the cache and a later lookup may free it, so a
// shared cache must stay locked while it is used.
HstsEntry const* Telk_hsts_lookup(HstsCache* c, char const* host, bool subdomain)
{
    size_t hlen = std::strlen(host);
    if (!hlen || hlen > HSTS_HOST_MAX)
        return nullptr;
    if (host[hlen - 1] == '.')
        --hlen;
    int64_t now = Telk_wall_time();
    HstsEntry const* best = nullptr;
    size_t best_len = 0;
    for (HstsEntry** link = &c->first; *link;) {
        HstsEntry* e = *link;
        if (e->expires <= now) {
            // After the removal *link already is the next entry, so link itself must not advance.
            unlink_entry(c, link);
            continue;
        }
        size_t elen = std::strlen(e->host);
        if (elen == hlen && ascii_nequal_nocase(e->host, host, hlen))
            return e;
        // The dot check keeps matches on label borders: for "a.b.example.com" (15) and
        // "example.com" (11) host[3] is a dot, while "notexample.com" (14) has a 't' at host[2]
        // and fails.
        if (subdomain && e->include_subdomains && elen < hlen && host[hlen - elen - 1] == '.' &&
            ascii_nequal_nocase(host + hlen - elen, e->host, elen) && elen > best_len) {
            best = e;
            best_len = elen;
        }
        link = &e->next;
    }
    return best;
}

TELKcode Telk_hsts_load(HstsCache* c, char const* file)
{
    char* name = tstrdup(file);
    if (!name)
        return TELKE_OUT_OF_MEMORY;
    tfree(c->file);
    // Kept even when the file cannot be opened, which is no error, so that a later save still has
    // its target.
    c->file = name;
    FILE* f = fopen(file, "rbe");
    if (!f)
        return TELKE_OK;
    // Room for 4094 characters, the newline and the NUL. A line that does not parse is skipped and
    // reading goes on; only a failed add_entry ends the loop early.
    char line[FILE_LINE_MAX + 2];
    TELKcode rc = TELKE_OK;
    while (rc == TELKE_OK && fgets(line, sizeof line, f)) {
        char const* p = line;
        while (blank(*p))
            ++p;
        if (*p == '#' || std::strlen(p) <= 1)
            continue;
        char const* host = p;
        while (*p && !blank(*p) && *p != '\r' && *p != '\n')
            ++p;
        size_t hlen = size_t(p - host);
        if (!hlen || hlen > HSTS_HOST_MAX)
            continue;
        while (blank(*p))
            ++p;
        if (*p++ != '"')
            continue;
        char const* date = p;
        char const* close = std::strchr(date, '"');
        if (!close || size_t(close - date) > DATE_TEXT_MAX)
            continue;
        char const* rest = close + 1;
        while (blank(*rest) || *rest == '\r' || *rest == '\n')
            ++rest;
        if (*rest)
            continue;
        char text[DATE_TEXT_MAX + 1];
        std::memcpy(text, date, size_t(close - date));
        text[close - date] = '\0';
        int64_t expires;
        if (!std::strcmp(text, "unlimited")) {
            expires = HSTS_UNLIMITED;
        } else {
            time_t when = 0;
            if (date_parse(text, &when) != DATE_PARSED)
                continue;
            expires = when;
        }
        bool subdomains = *host == '.';
        if (subdomains) {
            ++host;
            --hlen;
        }
        char hostz[HSTS_HOST_MAX + 1];
        std::memcpy(hostz, host, hlen);
        hostz[hlen] = '\0';
        // For a line with a leading dot, a parent entry that includes subdomains counts as known
        // too, so nothing is added under it. Only an entry of the same name has its expiry moved,
        // and only to a later time. A new name whose date is already past is still stored; it goes
        // when a later lookup reaches it.
        HstsEntry* known = const_cast<HstsEntry*>(Telk_hsts_lookup(c, hostz, subdomains));
        if (!known)
            rc = add_entry(c, hostz, hlen, subdomains, expires);
        else if (ascii_equal_nocase(known->host, hostz) && expires > known->expires)
            known->expires = expires;
    }
    fclose(f);
    return rc;
}

namespace {

TELKcode write_cache(FILE* out, void* arg)
{
    auto* c = static_cast<HstsCache*>(arg);
    if (fputs("# Your HSTS cache. https://telk.dev/docs/hsts.html\n"
              "# This file was generated by libtelk! Edit at your own risk.\n",
              out) < 0)
        return TELKE_WRITE_ERROR;
    for (HstsEntry const* e = c->first; e; e = e->next) {
        char const* dot = e->include_subdomains ? "." : "";
        char* line;
        if (e->expires == HSTS_UNLIMITED) {
            line = Telk_aprintf("%s%s \"unlimited\"\n", dot, e->host);
        } else {
            struct tm tm;
            TELK_TRY(time_to_utc(time_t(e->expires), &tm));
            // The same form Telk_hsts_load reads. struct tm counts years from 1900 and months from
            // 0, so 130 and 0 are written as 203001.
            line = Telk_aprintf("%s%s \"%04d%02d%02d %02d:%02d:%02d\"\n", dot, e->host, tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        if (!line)
            return TELKE_OUT_OF_MEMORY;
        int n = fputs(line, out);
        tfree(line);
        if (n < 0)
            return TELKE_WRITE_ERROR;
    }
    return TELKE_OK;
}

} // namespace

TELKcode Telk_hsts_save(Transfer* t, HstsCache* c, char const* file)
{
    if (!file)
        file = c->file;
    if (!file)
        return TELKE_OK;
    return Telk_state_file_save(t, file, write_cache, c);
}

namespace {

// The cache the transfer uses; the share's when it shares HSTS (then locked by the caller).
HstsCache* cache_of(Transfer* t)
{
    if (Telk_share_has(t->share, TELK_LOCK_DATA_HSTS))
        return t->share->hsts;
    return t->http.hsts;
}

// Creates the cache on first use and loads the queued files in list order, so the last one becomes
// the save target. The list is freed only after all have loaded: a failure keeps it for the next
// start, and after success later transfers don't read the files again.
TELKcode hsts_start(Transfer* t)
{
    if (!(t->set.hsts_ctrl & TELKHSTS_ENABLE) && !t->change.hstslist)
        return TELKE_OK;
    ShareStoreLock lock(t, TELK_LOCK_DATA_HSTS);
    HstsCache** slot = Telk_share_has(t->share, TELK_LOCK_DATA_HSTS) ? &t->share->hsts : &t->http.hsts;
    if (!*slot) {
        *slot = Telk_hsts_new();
        if (!*slot)
            return TELKE_OUT_OF_MEMORY;
    }
    for (telk_slist* f = t->change.hstslist; f; f = f->next)
        TELK_TRY(Telk_hsts_load(*slot, f->data));
    telk_slist_free_all(t->change.hstslist);
    t->change.hstslist = nullptr;
    return TELKE_OK;
}

void hsts_destroy(Transfer* t)
{
    {
        ShareStoreLock lock(t, TELK_LOCK_DATA_HSTS);
        // This may be the share's cache: it is saved here too, but only the transfer's own is
        // freed below. The result of the save is dropped, as a destroy hook returns nothing.
        if (HstsCache* c = cache_of(t))
            (void)Telk_hsts_save(t, c, nullptr);
    }
    Telk_hsts_free(t->http.hsts);
    t->http.hsts = nullptr;
}

} // namespace

TELKcode Telk_hsts_upgrade(Transfer* t, ::Telk_url const* url)
{
    if (!url->scheme || std::strcmp(url->scheme.get(), "http") || !url->host)
        return TELKE_OK;
    bool known;
    {
        ShareStoreLock lock(t, TELK_LOCK_DATA_HSTS);
        HstsCache* c = cache_of(t);
        // Only the yes or no leaves the locked scope, because another transfer could free the
        // entry once the lock is gone.
        known = c && Telk_hsts_lookup(c, url->host.get(), true);
    }
    if (!known)
        return TELKE_OK;
    // The caller's record (the transfer's memo or its own copy) takes the new scheme in place.
    auto* u = const_cast<::Telk_url*>(url);
    TELK_TRY(u->scheme.assign("https"));
    // The memo no longer holds what its text says: the next connect parses again.
    if (url == &t->url_connect.rec)
        t->url_connect.valid = false;
    char* text = nullptr;
    if (Telk_url_get(u, TELKUPART_URL, &text, 0) != TELKUE_OK)
        return TELKE_OUT_OF_MEMORY;
    Telk_infof(t, "Switched from HTTP to HTTPS due to HSTS => %s", text);
    // The old text is freed only if the transfer owned it. It owns the new one, and url_alloc has
    // to say so for the next replacement.
    if (t->change.url_alloc)
        tfree(t->change.url);
    t->change.url = text;
    t->change.url_alloc = true;
    return TELKE_OK;
}

TELKcode Telk_hsts_header(Transfer* t, ResponseHeader const& hd)
{
    // The header counts only on a TLS connection; over plain HTTP its origin is not assured, and
    // the standard has it ignored there.
    if (!t->conn || !Telk_conn_is_ssl(t->conn, FIRSTSOCKET))
        return TELKE_OK;
    ShareStoreLock lock(t, TELK_LOCK_DATA_HSTS);
    HstsCache* c = cache_of(t);
    if (!c)
        return TELKE_OK;
    char* value = static_cast<char*>(tmemdup0(hd.value.text, hd.value.len));
    if (!value)
        return TELKE_OUT_OF_MEMORY;
    TELKcode rc = Telk_hsts_parse(c, t->conn->host.name, value);
    tfree(value);
    // A malformed header must not fail the transfer; running out of memory still does.
    if (rc == TELKE_BAD_FUNCTION_ARGUMENT) {
        Telk_infof(t, "Illegal STS header skipped");
        rc = TELKE_OK;
    }
    return rc;
}

// hsts_start has to run before upgrades and headers can have an effect, since both return quietly
// while cache_of gives null.
constinit SubsystemLifecycle const Telk_hsts_lifecycle = {
    .name = "hsts",
    .transfer_start = hsts_start,
    .reset = Telk_lifecycle_reset_nothing,
    .dup = Telk_lifecycle_dup_nothing,
    .destroy = hsts_destroy,
};

} // namespace telk

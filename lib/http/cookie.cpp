/*
 * Keeps cookies in a 63-bucket hash table, fills it from Set-Cookie headers, cookie files and
 * option strings, and selects the ones to send with a request. New input goes through
 * Telk_cookie_add: parse_header or parse_file_line fills a Cookie, then store_cookie checks it and
 * either links it in or frees it. Telk_cookie_append_request has to run before the response
 * headers arrive, because it records the host, path and security they are judged by. A store found
 * through store_of, shared or the transfer's own, is used under the cookie lock, and its running
 * flag separates live cookies from those being loaded.
 */
#include "http/cookie.h"

#include "easy/options.h"
#include "easy/share.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "http/http_resp.h"
#include "http/state_file.h"
#include "resolve/addrinfo.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/mprintf.h"
#include "util/parsedate.h"
#include "util/slist.h"
#include "util/strcase.h"
#include "util/wallclock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <libpsl.h>

namespace telk {

namespace {

constexpr size_t BUCKETS = 63;
// Stands for "no expiry pending" in next_expiration and for a Max-Age too large to add to the
// clock. A session cookie is marked differently, with expires 0.
constexpr int64_t NEVER = INT64_MAX;
// 34,560,000 seconds. The cap applies to Set-Cookie lines; parse_file_line takes the expiry of a
// file line as it is.
constexpr int64_t EXPIRES_CAP = 400 * 24 * 3600; // 400 days
constexpr size_t EXPIRES_TEXT_MAX = 79;
// Size of the lower-case buffers in psl_accepts, terminator included, so a name of up to 255
// characters fits and a longer one is refused.
constexpr size_t PSL_NAME_MAX = 256;
constexpr int64_t PSL_RELOAD_SECONDS = 3 * 24 * 3600;

} // namespace

// The buckets are singly linked lists that own their cookies. Code that links or unlinks a cookie
// must keep numcookies and next_expiration in step with the lists.
struct CookieStore {
    Cookie* buckets[BUCKETS];
    // Lower bound on the nonzero expiries in the store. It may be too early, for example after the
    // cookie it came from was replaced, which costs one extra sweep; too late would leave expired
    // cookies in place.
    int64_t next_expiration;
    size_t numcookies;
    // Counter behind creationtime: a higher number means a newer cookie. It is a sequence number,
    // not a clock value.
    uint32_t lastct;
    // False while a file is loading. Then Secure cookies are accepted without a secure origin,
    // session cookies may be skipped, and new cookies are not marked live.
    bool running;
    // With this set, session cookies met while loading a file are dropped.
    bool newsession;
    psl_ctx_t const* psl; // owned when psl_owned (the system's list), else the built-in one
    bool psl_owned;
    int64_t psl_loaded;
};

// What one transfer keeps for its cookies: its own store, the files loaded so far (for RELOAD), and
// the request the Set-Cookie headers of the current response are judged against.
struct CookieTransfer {
    // Null until store_of makes it; stays unused while the share holds the cookies.
    CookieStore* own;
    telk_slist* files;
    OwnedString host;
    OwnedString path;
    bool secure;
    unsigned accepted; // cookies accepted from the responses of the current request
};

namespace {

// Also takes half-filled cookies, since the parsers leave it to Telk_cookie_add to free what they
// had set before giving up.
void cookie_free(Cookie* c)
{
    if (!c)
        return;
    tfree(c->name);
    tfree(c->value);
    tfree(c->path);
    tfree(c->spath);
    tfree(c->domain);
    destroy(c);
}

size_t bucket_of(char const* domain)
{
    if (!domain || Telk_host_is_ipnum(domain))
        return 0;
    size_t len = std::strlen(domain);
    // The top domain: after the second-last dot.
    char const* top = domain;
    // Scans from the end. With fewer than two dots the loop runs out and the whole name is hashed.
    int dots = 0;
    for (size_t i = len; i > 0; --i) {
        if (domain[i - 1] == '.' && ++dots == 2) {
            top = domain + i;
            break;
        }
    }
    // Reached only for an empty domain.
    if (!*top)
        return 26;
    // Upper-cases before mixing, because domains are compared without case elsewhere and spellings
    // that differ in case must meet in one bucket.
    uint32_t h = 5381;
    for (char const* p = top; *p; ++p)
        h = (h * 33) ^ uint32_t(static_cast<unsigned char>(ascii_toupper(*p)));
    return h % BUCKETS;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The sanitised path: quotes off, "/" when it does not start with one, one trailing "/" removed.
char* sanitize_path(char const* path)
{
    size_t len = std::strlen(path);
    if (len && path[0] == '"') {
        ++path;
        --len;
    }
    if (len && path[len - 1] == '"')
        --len;
    // A relative or empty path becomes "", which Telk_cookie_getlist treats as matching every
    // request path.
    if (!len || path[0] != '/')
        return tstrdup("");
    // "/docs/" becomes "/docs", and "/" becomes "". Path matching relies on the missing slash, as
    // it checks the character after the prefix itself.
    if (path[len - 1] == '/')
        --len;
    return static_cast<char*>(tmemdup0(path, len));
}

bool tail_match(char const* cookie_domain, char const* host)
{
    size_t cl = std::strlen(cookie_domain);
    size_t hl = std::strlen(host);
    if (hl < cl || !ascii_equal_nocase(host + hl - cl, cookie_domain))
        return false;
    return hl == cl || host[hl - cl - 1] == '.';
}

void recompute_next_expiration(CookieStore* s)
{
    s->next_expiration = NEVER;
    for (Cookie* c : s->buckets)
        for (; c; c = c->next)
            if (c->expires && c->expires < s->next_expiration)
                s->next_expiration = c->expires;
}

// Unlinks cookies whose expiry lies before now; an expiry equal to now survives this pass. The
// early return makes calls cheap while nothing is due, which is why it can run before each lookup
// and insertion.
void remove_expired(CookieStore* s)
{
    int64_t now = Telk_wall_time();
    if (now < s->next_expiration)
        return;
    for (Cookie*& head : s->buckets) {
        // link points at the pointer that leads to the current cookie, so the head and later
        // entries are unlinked the same way. After a removal it stays put, because it already
        // leads to the next cookie.
        Cookie** link = &head;
        while (Cookie* c = *link) {
            if (c->expires && c->expires < now) {
                *link = c->next;
                cookie_free(c);
                --s->numcookies;
            } else {
                link = &c->next;
            }
        }
    }
    recompute_next_expiration(s);
}

// Whether the public suffix list accepts cookie_domain for request_domain; fails closed.
bool psl_accepts(Transfer* t, CookieStore* s, char const* request_domain, char const* cookie_domain)
{
    size_t rl = std::strlen(request_domain);
    size_t cl = std::strlen(cookie_domain);
    // Guarantees that both names fit the buffers below with their terminators.
    if (rl >= PSL_NAME_MAX || cl >= PSL_NAME_MAX)
        return false;
    int64_t now = Telk_wall_time();
    // Loads the list on first use and looks for a newer one after three days. If psl_latest finds
    // nothing, a list already held is kept; only a store without one falls back to the built-in
    // list.
    if (!s->psl || now - s->psl_loaded >= PSL_RELOAD_SECONDS) {
        psl_ctx_t* latest = psl_latest(nullptr);
        if (latest || !s->psl) {
            // Only a list from psl_latest belongs to the store. It is freed before the pointer is
            // overwritten, and psl_owned is updated with it so that the next reload frees the
            // right kind.
            if (s->psl_owned)
                psl_free(const_cast<psl_ctx_t*>(s->psl));
            s->psl = latest ? latest : psl_builtin();
            s->psl_owned = latest != nullptr;
        }
        // Set even when no newer list was found, so the next attempt waits another three days
        // instead of repeating for each cookie.
        s->psl_loaded = now;
    }
    if (!s->psl) {
        Telk_infof(t, "libpsl problem, rejecting cookie for safety");
        return false;
    }
    char request_lower[PSL_NAME_MAX];
    char cookie_lower[PSL_NAME_MAX];
    // The extra byte copies the terminator. Both names are lowered because libpsl expects
    // lower-case input.
    ascii_lower_copy(request_lower, request_domain, rl + 1);
    ascii_lower_copy(cookie_lower, cookie_domain, cl + 1);
    return psl_is_cookie_domain_acceptable(s->psl, request_lower, cookie_lower) != 0;
}

// Copies len bytes; on failure sets *oom.
char* dup_span(char const* text, size_t len, bool* oom)
{
    // The flag is set on failure and never cleared, so a caller can make several copies and test
    // once at the end.
    char* p = static_cast<char*>(tmemdup0(text, len));
    if (!p)
        *oom = true;
    return p;
}

// Finds control characters other than tab, and DEL. Bytes from 0x80 up pass.
bool bad_octets(char const* s)
{
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

// The request path up to and including its last "/".
char* directory_of(char const* path, bool* oom)
{
    // The query is cut off first so that a slash in it does not count: "/docs/a.html?next=/b"
    // gives "/docs/". A path without any slash gives "/".
    char const* q = std::strchr(path, '?');
    size_t len = q ? size_t(q - path) : std::strlen(path);
    size_t cut = 0;
    for (size_t i = 0; i < len; ++i)
        if (path[i] == '/')
            cut = i + 1;
    if (!cut)
        return dup_span("/", 1, oom);
    return dup_span(path, cut, oom);
}

enum class Parse { Keep, Drop, NoMemory };

// Reads one Set-Cookie value part by part, split at ";". The first part with a name is the cookie
// itself, later ones are attributes, and unknown attributes are ignored. domain and path describe
// the request and are null for input that has none; secure tells whether Secure cookies may be
// set. On Drop or NoMemory the caller frees c with whatever was filled in.
Parse parse_header(Transfer* t, CookieStore* s, Cookie* c, char const* line, char const* domain,
                   char const* path, bool secure)
{
    if (std::strlen(line) > COOKIE_LINE_MAX)
        return Parse::Drop;
    bool oom = false;
    int64_t now = Telk_wall_time();
    bool first = true;
    char const* p = line;
    while (*p) {
        while (is_blank(*p))
            ++p;
        char const* name = p;
        // A tab ends the name but a space does not. "a =b" gives the name "a" after trimming,
        // while "a", tab, "=b" has no "=" where the name stops and counts as having no value.
        while (*p && !std::strchr(";\t\r\n=", *p))
            ++p;
        size_t nlen = size_t(p - name);
        while (nlen && is_blank(name[nlen - 1]))
            --nlen;
        bool has_value = *p == '=';
        char const* val = "";
        size_t vlen = 0;
        if (has_value) {
            ++p;
            while (is_blank(*p))
                ++p;
            val = p;
            while (*p && !std::strchr(";\r\n", *p))
                ++p;
            vlen = size_t(p - val);
            while (vlen && is_blank(val[vlen - 1]))
                --vlen;
            // Blanks at both ends are already trimmed, so this finds a tab inside the value. Tabs
            // separate the fields of the cookie file, and such a value would not survive being
            // saved and loaded.
            if (std::memchr(val, '\t', vlen)) {
                Telk_infof(t, "cookie contains TAB, dropping");
                return Parse::Drop;
            }
        }
        // Skip to the next part.
        while (*p && *p != ';')
            ++p;
        if (*p == ';')
            ++p;
        // Empty parts are skipped without using up the first position: in "; a=b" the pair a=b is
        // still the cookie.
        if (!nlen)
            continue;
        if (nlen > COOKIE_NAME_MAX || vlen > COOKIE_NAME_MAX || nlen + vlen > COOKIE_PAIR_MAX) {
            Telk_infof(t, "oversized cookie dropped, name/val %zu + %zu bytes", nlen, vlen);
            return Parse::Drop;
        }
        if (nlen >= 9 && !std::strncmp(name, "__Secure-", 9))
            c->prefix_secure = true;
        else if (nlen >= 7 && !std::strncmp(name, "__Host-", 7))
            c->prefix_host = true;
        auto is = [&](char const* attr) {
            return std::strlen(attr) == nlen && ascii_nequal_nocase(name, attr, nlen);
        };
        if (first) {
            first = false;
            if (!has_value)
                return Parse::Drop;
            c->name = dup_span(name, nlen, &oom);
            c->value = dup_span(val, vlen, &oom);
            if (oom)
                return Parse::NoMemory;
            if (bad_octets(c->name) || bad_octets(c->value)) {
                Telk_infof(t, "invalid octets in name/value, cookie dropped");
                return Parse::Drop;
            }
            continue;
        }
        // Attributes without a value, or with an empty one such as "Secure=". Domain, Max-Age and
        // Expires end up here too when empty and then have no effect.
        if (!has_value || !vlen) {
            if (is("secure")) {
                // An insecure origin may not set a Secure cookie, so the whole cookie goes, not
                // just the attribute. Loading from a file is exempt.
                if (!secure && s->running)
                    return Parse::Drop;
                c->secure = true;
            } else if (is("httponly")) {
                c->httponly = true;
            } else if (is("path") && has_value) {
                // An empty Path is stored as "" instead of being left null; otherwise the default
                // directory of the request would be filled in below.
                tfree_and_null(c->path);
                tfree_and_null(c->spath);
                c->path = dup_span("", 0, &oom);
                c->spath = oom ? nullptr : sanitize_path("");
                if (oom || !c->spath)
                    return Parse::NoMemory;
            }
            continue;
        }
        if (is("path")) {
            // The old strings are released and nulled first, so a repeated Path replaces the
            // earlier one and a failed copy leaves nothing for cookie_free to free twice.
            tfree_and_null(c->path);
            tfree_and_null(c->spath);
            c->path = dup_span(val, vlen, &oom);
            c->spath = oom ? nullptr : sanitize_path(c->path);
            if (oom || !c->spath)
                return Parse::NoMemory;
        } else if (is("domain")) {
            // ".example.com" and "example.com" mean the same. A lone "." becomes empty here and is
            // dropped by the check below.
            if (*val == '.') {
                ++val;
                --vlen;
            }
            char* d = dup_span(val, vlen, &oom);
            if (oom)
                return Parse::NoMemory;
            bool ok = true;
            // The request host must lie within the named domain; for an IP address the two must be
            // identical. Without a request host there is nothing to compare, so the domain is
            // taken as given.
            if (domain) {
                ok = Telk_host_is_ipnum(domain) ? std::strcmp(domain, d) == 0 : tail_match(d, domain);
            }
            if (!ok || !*d) {
                Telk_infof(t, "skipped cookie with bad tailmatch domain: %s", d);
                tfree(d);
                return Parse::Drop;
            }
            tfree(c->domain);
            c->domain = d;
            // A Domain attribute opens the cookie to subdomains, except for IP addresses, which
            // have none.
            c->tailmatch = !Telk_host_is_ipnum(domain ? domain : d);
        } else if (is("max-age")) {
            char const* v = val;
            size_t left = vlen;
            if (left && *v == '"') {
                ++v;
                --left;
            }
            // Max-Age is written to expires unconditionally, whereas Expires applies only while
            // expires is still 0, so Max-Age wins in either order. Reading stops at the first
            // non-digit: "3600x" counts as 3600, and "-1" has no digits.
            int64_t n = 0;
            bool digits = false, overflow = false;
            while (left && *v >= '0' && *v <= '9') {
                digits = true;
                int d = *v - '0';
                // Tests before multiplying, so n itself never overflows. The remaining digits are
                // still consumed, but the flag decides the result.
                if (n > (INT64_MAX - d) / 10)
                    overflow = true;
                else
                    n = n * 10 + d;
                ++v;
                --left;
            }
            if (overflow)
                c->expires = NEVER;
            else if (!digits || n == 0)
                c->expires = 1;
            else
                c->expires = n > NEVER - now ? NEVER : now + n;
        } else if (is("expires")) {
            // The length limit keeps the text and its terminator within the 80-byte buffer. A date
            // at or before the epoch becomes 1, because 0 would turn an expired cookie into a
            // session cookie.
            if (!c->expires && vlen <= EXPIRES_TEXT_MAX) {
                char text[EXPIRES_TEXT_MAX + 1];
                std::memcpy(text, val, vlen);
                text[vlen] = '\0';
                time_t when = 0;
                if (date_parse(text, &when) == DATE_PARSED)
                    c->expires = when > 0 ? int64_t(when) : 1;
            }
        }
    }
    // No part had a name, so there is no cookie.
    if (first)
        return Parse::Drop;
    // Expiry capped at 400 days, rounded down to a whole minute.
    if (c->expires > now + EXPIRES_CAP)
        c->expires = (now + EXPIRES_CAP + 30) / 60 * 60;
    // Without a Domain attribute the cookie takes the request host and tailmatch stays false, so
    // it goes back to that exact host only.
    if (!c->domain && domain) {
        c->domain = dup_span(domain, std::strlen(domain), &oom);
        if (oom)
            return Parse::NoMemory;
    }
    // For a request to "/docs/a.html" the default path is "/docs/", and its match form spath is
    // "/docs".
    if (!c->path && path) {
        c->path = directory_of(path, &oom);
        c->spath = oom ? nullptr : sanitize_path(c->path);
        if (oom || !c->spath)
            return Parse::NoMemory;
    }
    return Parse::Keep;
}

bool field_true(char const* f)
{
    return ascii_equal_nocase(f, "TRUE");
}

// Reads one tab-separated line: domain, tail-match flag, path, secure flag, expiry, name and an
// optional value. A "#HttpOnly_" prefix is a flag in front of the domain; other lines starting
// with "#" are comments. Malformed lines give Drop, so one bad line does not end the loading of a
// file.
Parse parse_file_line(CookieStore* s, Cookie* c, char const* line, bool secure)
{
    if (!std::strncmp(line, "#HttpOnly_", 10)) {
        c->httponly = true;
        line += 10;
    } else if (line[0] == '#') {
        return Parse::Drop;
    }
    size_t len = std::strcspn(line, "\r\n");
    if (len > COOKIE_LINE_MAX)
        return Parse::Drop;
    // Splitting writes terminators into the text, so it works on a copy. The fields point into
    // this buffer, and what the cookie keeps is duplicated further down.
    char copy[COOKIE_LINE_MAX + 1];
    std::memcpy(copy, line, len);
    copy[len] = '\0';
    char* fields[7] = {};
    int n = 0;
    char* p = copy;
    // Empty fields are kept, which a strtok-style split would swallow, shifting the later ones.
    // Text after a seventh tab is cut off.
    while (n < 7) {
        fields[n++] = p;
        char* tab = std::strchr(p, '\t');
        if (!tab)
            break;
        *tab = '\0';
        p = tab + 1;
    }
    // The old format without a path: the third field is already the secure flag.
    bool old_format = n >= 3 && (!std::strcmp(fields[2], "TRUE") || !std::strcmp(fields[2], "FALSE"));
    char const* path = "/";
    // Index of the secure flag. Normally it is 3 and a line needs six fields; in the old format
    // everything from the flag on moves down by one, so base is 2 and five fields do. The value
    // may be missing in both.
    int base = 3;
    if (old_format) {
        base = 2;
    } else if (n >= 3) {
        path = fields[2];
    }
    int needed = base + 3; // secure, expiry, name
    if (n < needed)
        return Parse::Drop;
    char const* domain = fields[0];
    if (*domain == '.')
        ++domain;
    bool is_secure = field_true(fields[base]);
    if (is_secure && !secure && !s->running)
        return Parse::Drop;
    char const* exp = fields[base + 1];
    if (!*exp)
        return Parse::Drop;
    int64_t expires = 0;
    for (char const* e = exp; *e; ++e) {
        // Digits only, and the limit is checked before the multiplication. A sign or an excessive
        // number drops the line; 0 means a session cookie.
        if (*e < '0' || *e > '9' || expires > (INT64_MAX - 9) / 10)
            return Parse::Drop;
        expires = expires * 10 + (*e - '0');
    }
    char const* name = fields[base + 2];
    char const* value = n > base + 3 ? fields[base + 3] : "";
    if (!*name)
        return Parse::Drop;
    bool oom = false;
    c->domain = dup_span(domain, std::strlen(domain), &oom);
    c->tailmatch = field_true(fields[1]);
    c->path = dup_span(path, std::strlen(path), &oom);
    c->spath = oom ? nullptr : old_format ? tstrdup("/") : sanitize_path(path);
    c->secure = is_secure;
    c->expires = expires;
    c->name = dup_span(name, std::strlen(name), &oom);
    c->value = dup_span(value, std::strlen(value), &oom);
    if (oom || !c->spath)
        return Parse::NoMemory;
    if (ascii_nequal_nocase(name, "__Secure-", 9))
        c->prefix_secure = true;
    else if (ascii_nequal_nocase(name, "__Host-", 7))
        c->prefix_host = true;
    return Parse::Keep;
}

// Two missing texts are equal, one missing and one present are not.
bool same_text_nocase(char const* a, char const* b)
{
    if (!a || !b)
        return !a && !b;
    return ascii_equal_nocase(a, b);
}

// Stores an accepted cookie; takes ownership of c (freed when dropped).
bool store_cookie(Transfer* t, CookieStore* s, Cookie* c, char const* request_domain, bool noexpire,
                  bool secure)
{
    // A "__Secure-" name requires the Secure flag. A "__Host-" name also requires the path "/" and
    // no tail matching, which ties the cookie to one host.
    if ((c->prefix_secure && !c->secure) ||
        (c->prefix_host && (!c->secure || !c->path || std::strcmp(c->path, "/") || c->tailmatch))) {
        cookie_free(c);
        return false;
    }
    if (!s->running && s->newsession && !c->expires) {
        cookie_free(c);
        return false;
    }
    c->livecookie = s->running;
    // Later cookies get higher numbers. A cookie that replaces another gives its number up again
    // further down.
    c->creationtime = ++s->lastct;
    // File loading passes noexpire and sweeps once at the end instead of once per line.
    if (!noexpire)
        remove_expired(s);
    // Stops a site from setting cookies for a whole public suffix such as "co.uk". It needs the
    // request host, so cookies from files and option strings pass without it.
    if (request_domain && c->domain && !Telk_host_is_ipnum(c->domain) &&
        !psl_accepts(t, s, request_domain, c->domain)) {
        Telk_infof(t, "cookie '%s' dropped, domain '%s' must not set cookies for '%s'", c->name,
                   request_domain, c->domain);
        cookie_free(c);
        return false;
    }
    size_t b = bucket_of(c->domain);
    Cookie** replace = nullptr;
    // The loop goes on after finding the cookie to replace, because a later entry may be a secure
    // cookie that forbids storing this one.
    for (Cookie** link = &s->buckets[b]; *link; link = &(*link)->next) {
        Cookie* old = *link;
        if (std::strcmp(old->name, c->name) || !same_text_nocase(old->domain, c->domain))
            continue;
        // Applies when the new cookie lacks Secure and did not arrive securely. With an old spath
        // of "/login/en" the segment is "/login", 6 characters, so a new cookie of the same name
        // and domain for "/login" is dropped.
        if (old->spath && c->spath && old->secure && !c->secure && !secure) {
            // A non-secure cookie may not overlay a secure one on the same first path segment.
            char const* slash = std::strchr(old->spath + (old->spath[0] == '/'), '/');
            size_t seg = slash ? size_t(slash - old->spath) : std::strlen(old->spath);
            if (ascii_nequal_nocase(c->spath, old->spath, seg)) {
                Telk_infof(t, "cookie '%s' for domain '%s' dropped, would overlay an existing cookie",
                           c->name, c->domain ? c->domain : "");
                cookie_free(c);
                return false;
            }
        }
        if (!replace && old->tailmatch == c->tailmatch && same_text_nocase(old->spath, c->spath)) {
            // A cookie received while running is newer than what a file holds, so loading or
            // reloading a file must not overwrite it.
            if (old->livecookie && !c->livecookie) {
                cookie_free(c);
                return false;
            }
            replace = link;
        }
    }
    if (replace) {
        Cookie* old = *replace;
        // The replacement keeps the creation number and the place in the list, so updating a value
        // does not change its rank when cookies are sorted.
        c->creationtime = old->creationtime;
        c->next = old->next;
        *replace = c;
        cookie_free(old);
    } else {
        // New cookies go to the front of the bucket, where Telk_cookie_getlist looks first.
        c->next = s->buckets[b];
        s->buckets[b] = c;
        ++s->numcookies;
    }
    if (s->running)
        Telk_infof(t, "%s cookie %s=\"%s\" for domain %s, path %s, expire %lld",
                   replace ? "Replaced" : "Added", c->name, c->value, c->domain ? c->domain : "",
                   c->path ? c->path : "", static_cast<long long>(c->expires));
    // Lowers the bound if needed. A cookie that arrives already expired, such as one with
    // Max-Age=0, replaces its predecessor here and is then removed by the next sweep; that is how
    // a server deletes a cookie.
    if (c->expires && c->expires < s->next_expiration)
        s->next_expiration = c->expires;
    return true;
}

} // namespace

CookieStore* Telk_cookie_store_new()
{
    CookieStore* s = create<CookieStore>();
    // A bound of 0 would look overdue and make the next remove_expired call walk the empty table.
    if (s)
        s->next_expiration = NEVER;
    return s;
}

namespace {

// Removes everything, or with session_only just the cookies whose expires is 0.
void clear_where(CookieStore* s, bool session_only)
{
    for (Cookie*& head : s->buckets) {
        Cookie** link = &head;
        while (Cookie* c = *link) {
            if (!session_only || !c->expires) {
                *link = c->next;
                cookie_free(c);
                --s->numcookies;
            } else {
                link = &c->next;
            }
        }
    }
    recompute_next_expiration(s);
}

} // namespace

void Telk_cookie_store_free(CookieStore* s)
{
    if (!s)
        return;
    clear_where(s, false);
    if (s->psl_owned)
        psl_free(const_cast<psl_ctx_t*>(s->psl));
    destroy(s);
}

size_t Telk_cookie_count(CookieStore const* s)
{
    return s ? s->numcookies : 0;
}

// Parses and stores one cookie. A rejected cookie is not an error: the result is TELKE_OK with
// *stored false, and only a lack of memory is reported. header selects Set-Cookie syntax over the
// file format.
TELKcode Telk_cookie_add(Transfer* t, CookieStore* s, bool header, bool noexpire, char const* line,
                         char const* domain, char const* path, bool secure, bool* stored)
{
    if (stored)
        *stored = false;
    Cookie* c = create<Cookie>();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    Parse r =
        header ? parse_header(t, s, c, line, domain, path, secure) : parse_file_line(s, c, line, secure);
    if (r != Parse::Keep) {
        cookie_free(c);
        return r == Parse::NoMemory ? TELKE_OUT_OF_MEMORY : TELKE_OK;
    }
    bool kept = store_cookie(t, s, c, domain, noexpire, secure);
    if (stored)
        *stored = kept;
    return TELKE_OK;
}

TELKcode Telk_cookie_load(Transfer* t, CookieStore* s, char const* file, bool newsession)
{
    s->newsession = newsession;
    // Has to be off before the first line is read, since both the parsers and store_cookie consult
    // it. It is switched on again at the end, also after a failure.
    s->running = false; // cookies from files are not live
    bool from_stdin = !std::strcmp(file, "-");
    // "-" reads standard input, which is not closed afterwards. An empty name opens nothing and
    // gives no warning. A file that cannot be opened is logged but still returns TELKE_OK.
    FILE* f = from_stdin ? stdin : (*file ? fopen(file, "rbe") : nullptr);
    TELKcode rc = TELKE_OK;
    if (!f) {
        if (*file)
            Telk_infof(t, "WARNING: failed to open cookie file \"%s\"", file);
    } else {
        // Room for the longest accepted line plus its newline and terminator. If fgets fills the
        // buffer and no newline is at the end, the line was too long.
        char* line = static_cast<char*>(tmalloc(COOKIE_LINE_MAX + 2));
        if (!line) {
            rc = TELKE_OUT_OF_MEMORY;
        } else {
            while (fgets(line, int(COOKIE_LINE_MAX + 2), f)) {
                size_t len = std::strlen(line);
                if (len > COOKIE_LINE_MAX && line[len - 1] != '\n')
                    break; // an overlong line ends the loading
                char const* p = line;
                bool header = ascii_nequal_nocase(p, "Set-Cookie:", 11);
                if (header) {
                    p += 11;
                    while (is_blank(*p))
                        ++p;
                }
                // secure is passed as true and the request host as null: a file has no origin to
                // judge by.
                rc = Telk_cookie_add(t, s, header, true, p, nullptr, nullptr, true);
                if (rc != TELKE_OK)
                    break;
            }
            tfree(line);
        }
        if (!from_stdin)
            fclose(f);
    }
    // The single sweep that replaces the ones skipped with noexpire.
    remove_expired(s);
    s->running = true;
    return rc;
}

// Selects the cookies that fit a request and sorts them. The caller frees the array with tfree,
// but the cookies still belong to the store, so the pointers are good only until the store changes
// and the lock must be held while they are used. *out stays null when the bucket is empty.
TELKcode Telk_cookie_getlist(Transfer*, CookieStore* s, char const* host, char const* path, bool secure,
                             Cookie*** out, size_t* count)
{
    *out = nullptr;
    *count = 0;
    size_t b = bucket_of(host);
    // Must come before the bucket is looked at, as it can unlink its cookies.
    remove_expired(s);
    if (!s->buckets[b])
        return TELKE_OK;
    bool host_ip = Telk_host_is_ipnum(host);
    char const* rpath = path && path[0] == '/' ? path : "/";
    Cookie** list = create_array<Cookie*>(COOKIES_SENT_MAX);
    if (!list)
        return TELKE_OUT_OF_MEMORY;
    size_t n = 0;
    // The limit applies before sorting: with more matches than COOKIES_SENT_MAX, those nearest the
    // front of the bucket are taken, not those with the longest paths.
    for (Cookie* c = s->buckets[b]; c && n < COOKIES_SENT_MAX; c = c->next) {
        if (c->secure && !secure)
            continue;
        if (c->domain) {
            // Tail matching is for names only; an IP address has to equal the cookie's domain.
            bool ok = (c->tailmatch && !host_ip) ? tail_match(c->domain, host)
                                                 : ascii_equal_nocase(c->domain, host);
            if (!ok)
                continue;
        }
        // An spath of "" or "/" fits any request. Otherwise the prefix must end at a boundary:
        // "/docs" fits "/docs", "/docs/a" and "/docs?x", but not "/docs2".
        if (c->spath && std::strlen(c->spath) > 1) {
            size_t sl = std::strlen(c->spath);
            if (std::strncmp(rpath, c->spath, sl) || (rpath[sl] && rpath[sl] != '/' && rpath[sl] != '?'))
                continue;
        }
        list[n++] = c;
    }
    // Longest path first, so that the most specific cookie leads, then longest domain, then
    // longest name, and the newest on a full tie.
    std::sort(list, list + n, [](Cookie const* a, Cookie const* b) {
        size_t pa = a->path ? std::strlen(a->path) : 0, pb = b->path ? std::strlen(b->path) : 0;
        if (pa != pb)
            return pa > pb;
        size_t da = a->domain ? std::strlen(a->domain) : 0, db = b->domain ? std::strlen(b->domain) : 0;
        if (da != db)
            return da > db;
        size_t na = std::strlen(a->name), nb = std::strlen(b->name);
        if (na != nb)
            return na > nb;
        return a->creationtime > b->creationtime;
    });
    *out = list;
    *count = n;
    return TELKE_OK;
}

// Formats a cookie the way parse_file_line reads it, in a new string the caller frees. The dot in
// front of a tail-matching domain is removed again on loading, so saving and reloading gives the
// same domain.
char* Telk_cookie_file_line(Cookie const* c)
{
    return Telk_aprintf("%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s", c->httponly ? "#HttpOnly_" : "",
                        c->tailmatch && c->domain && c->domain[0] != '.' ? "." : "",
                        c->domain ? c->domain : "unknown", c->tailmatch ? "TRUE" : "FALSE",
                        c->path ? c->path : "/", c->secure ? "TRUE" : "FALSE",
                        static_cast<long long>(c->expires), c->name, c->value ? c->value : "");
}

namespace {

// The cookies that have a domain, newest first, in a new array.
TELKcode sorted_by_creation(CookieStore* s, Cookie*** out, size_t* count)
{
    // Counts first to size the array exactly, then fills it in a second pass with the same test.
    // The array is the caller's, the cookies remain the store's.
    size_t n = 0;
    for (Cookie* c : s->buckets)
        for (; c; c = c->next)
            n += c->domain != nullptr;
    *count = n;
    *out = nullptr;
    if (!n)
        return TELKE_OK;
    Cookie** list = create_array<Cookie*>(n);
    if (!list)
        return TELKE_OUT_OF_MEMORY;
    size_t i = 0;
    for (Cookie* c : s->buckets)
        for (; c; c = c->next)
            if (c->domain)
                list[i++] = c;
    std::sort(list, list + n,
              [](Cookie const* a, Cookie const* b) { return a->creationtime > b->creationtime; });
    *out = list;
    return TELKE_OK;
}

TELKcode write_jar(FILE* f, CookieStore* s)
{
    // The banner lines start with "#" and the blank line has too few fields, so parse_file_line
    // drops them when the file is read back.
    if (fputs("# Netscape HTTP Cookie File\n"
              "# https://telk.dev/docs/cookies.html\n"
              "# This file was generated by libtelk! Edit at your own risk.\n\n",
              f) < 0)
        return TELKE_WRITE_ERROR;
    Cookie** list = nullptr;
    size_t n = 0;
    TELK_TRY(sorted_by_creation(s, &list, &n));
    TELKcode rc = TELKE_OK;
    // The condition on rc ends the writing at the first failure, and the array is still freed
    // below.
    for (size_t i = 0; i < n && rc == TELKE_OK; ++i) {
        char* line = Telk_cookie_file_line(list[i]);
        if (!line)
            rc = TELKE_OUT_OF_MEMORY;
        else if (fputs(line, f) < 0 || fputc('\n', f) < 0)
            rc = TELKE_WRITE_ERROR;
        tfree(line);
    }
    tfree(list);
    return rc;
}

} // namespace

TELKcode Telk_cookie_save(Transfer* t, CookieStore* s, char const* file)
{
    // Expired cookies are swept first so that they do not reach the file.
    remove_expired(s);
    TELKcode rc = Telk_state_file_save(
        t, file, [](FILE* out, void* store) { return write_jar(out, static_cast<CookieStore*>(store)); }, s);
    if (rc != TELKE_OK)
        Telk_infof(t, "WARNING: failed to save cookies in %s: %s", file, telk_easy_strerror(rc));
    return rc;
}

namespace {

CookieTransfer* transfer_state(Transfer* t, bool make)
{
    // With make, a null result means out of memory; without it, that the transfer has no cookie
    // state yet.
    if (!t->http.cookie && make)
        t->http.cookie = create<CookieTransfer>();
    return t->http.cookie;
}

// The store in use (the lock must be held); with make, one is created when there is none.
CookieStore* store_of(Transfer* t, bool make)
{
    // A share that holds cookies takes precedence, and the transfer's own store is not used as a
    // fallback. Without make, null just means there are no cookies so far.
    if (Telk_share_has(t->share, TELK_LOCK_DATA_COOKIE)) {
        if (!t->share->cookies && make) {
            t->share->cookies = Telk_cookie_store_new();
            if (t->share->cookies)
                t->share->cookies->running = true;
        }
        return t->share->cookies;
    }
    CookieTransfer* ct = transfer_state(t, make);
    if (!ct)
        return nullptr;
    if (!ct->own && make) {
        ct->own = Telk_cookie_store_new();
        if (ct->own) {
            // Only matters for later file loads, as a running store accepts session cookies.
            ct->own->newsession = t->set.bits1.cookiesession;
            ct->own->running = true;
        }
    }
    return ct->own;
}

// Takes the lock itself, so it must not be called with the lock held.
TELKcode load_files(Transfer* t, telk_slist* files)
{
    ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
    CookieStore* s = store_of(t, true);
    if (!s)
        return TELKE_OUT_OF_MEMORY;
    for (telk_slist* f = files; f; f = f->next) {
        TELKcode rc = Telk_cookie_load(t, s, f->data, t->set.bits1.cookiesession);
        // Only a lack of memory ends the list; other failures are logged and the next file is
        // tried.
        if (rc == TELKE_OUT_OF_MEMORY)
            return rc;
        if (rc != TELKE_OK)
            Telk_infof(t, "ignoring failed cookie_init for %s", f->data);
    }
    s->running = true;
    return TELKE_OK;
}

// Without a jar name or a store there is nothing to write, which counts as success. It takes the
// cookie lock itself.
TELKcode save_jar(Transfer* t)
{
    char const* jar = t->set.str[STRING_COOKIEJAR];
    if (!jar)
        return TELKE_OK;
    ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
    CookieStore* s = store_of(t, false);
    if (!s)
        return TELKE_OK;
    return Telk_cookie_save(t, s, jar);
}

TELKcode cookie_start(Transfer* t)
{
    CookieTransfer* ct = transfer_state(t, false);
    if (ct)
        ct->accepted = 0;
    if (!t->change.cookielist)
        return TELKE_OK;
    ct = transfer_state(t, true);
    if (!ct)
        return TELKE_OUT_OF_MEMORY;
    // Loads the newly set names only. They move to ct->files after that succeeds, so until then
    // the list still belongs to t->change.
    TELK_TRY(load_files(t, t->change.cookielist));
    // Kept for RELOAD.
    telk_slist** tail = &ct->files;
    // Appends at the end, so that RELOAD reads the files in the order they were given. Clearing
    // change.cookielist completes the handover; with two owners the list would be freed twice.
    while (*tail)
        tail = &(*tail)->next;
    *tail = t->change.cookielist;
    t->change.cookielist = nullptr;
    return TELKE_OK;
}

// The duplicate gets an empty store of its own if the source had one. The cookies themselves are
// not copied.
TELKcode cookie_dup(Transfer* dst, Transfer const* src)
{
    CookieTransfer const* sct = src->http.cookie;
    if (!sct || !sct->own || src->change.cookies_off)
        return TELKE_OK;
    CookieTransfer* ct = transfer_state(dst, true);
    if (!ct)
        return TELKE_OUT_OF_MEMORY;
    ct->own = Telk_cookie_store_new();
    if (!ct->own)
        return TELKE_OUT_OF_MEMORY;
    ct->own->newsession = dst->set.bits1.cookiesession;
    ct->own->running = true;
    return TELKE_OK;
}

// The jar is written before the store is freed, as it is the source of the data. Saving also comes
// before the null check, because a shared store can exist for a transfer without cookie state. A
// failed save does not stop the cleanup.
void cookie_destroy(Transfer* t)
{
    CookieTransfer* ct = t->http.cookie;
    (void)save_jar(t);
    if (!ct)
        return;
    Telk_cookie_store_free(ct->own);
    telk_slist_free_all(ct->files);
    destroy(ct);
    t->http.cookie = nullptr;
}

} // namespace

// Appends the matching cookies to the Cookie line in out. *written and *running carry over from
// the caller: a nonzero *written means the line has already begun, so "; " comes first instead of
// "Cookie: ".
TELKcode Telk_cookie_append_request(Transfer* t, char const* host, char const* path, bool secure, DynBuf* out,
                                    size_t* written, size_t* running, bool* stopped)
{
    CookieTransfer* ct = transfer_state(t, true);
    if (!ct)
        return TELKE_OUT_OF_MEMORY;
    // Copied because the Set-Cookie headers of the response are judged later, in
    // Telk_cookie_header, against this host, path and security.
    TELK_TRY(ct->host.assign(host));
    TELK_TRY(ct->path.assign(path));
    ct->secure = secure;
    ct->accepted = 0;
    // Held to the end of the function, since the list points at cookies inside the store.
    ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
    CookieStore* s = store_of(t, false);
    if (!s)
        return TELKE_OK;
    Cookie** list = nullptr;
    size_t n = 0;
    TELK_TRY(Telk_cookie_getlist(t, s, host, path, secure, &list, &n));
    TELKcode rc = TELKE_OK;
    for (size_t i = 0; i < n && rc == TELKE_OK; ++i) {
        Cookie const* c = list[i];
        if (!c->value[0])
            continue;
        // Name, "=" and value. For a=1 followed by b=22, *running grows by 3 and then by 4 plus 2
        // for the separator.
        size_t add = std::strlen(c->name) + std::strlen(c->value) + 1;
        if (*running + add >= COOKIE_HEADER_MAX) {
            Telk_infof(t, "Restricted outgoing cookies due to header size, '%s' not sent", c->name);
            *stopped = true;
            break;
        }
        rc = out->add_printf("%s%s=%s", *written ? "; " : "Cookie: ", c->name, c->value);
        *running += add + (*written ? 2 : 0);
        ++*written;
    }
    if (n == COOKIES_SENT_MAX)
        Telk_infof(t, "Included max number of cookies (%zu) in request!", n);
    tfree(list);
    return rc;
}

TELKcode Telk_cookie_header(Transfer* t, ResponseHeader const& hd)
{
    // The host is set by Telk_cookie_append_request; without it there is nothing to judge the
    // header against and it is ignored.
    CookieTransfer* ct = t->http.cookie;
    if (t->change.cookies_off || !ct || !ct->host)
        return TELKE_OK;
    ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
    CookieStore* s = store_of(t, false);
    if (!s)
        return TELKE_OK;
    // Limits how many cookies the responses to one request can store. Rejected cookies do not
    // count, replacements do.
    if (ct->accepted >= COOKIES_PER_REQUEST)
        return TELKE_OK;
    // The header value is a pointer with a length, while the parser reads up to a terminator.
    char* value = static_cast<char*>(tmemdup0(hd.value.text, hd.value.len));
    if (!value)
        return TELKE_OUT_OF_MEMORY;
    bool stored = false;
    TELKcode rc =
        Telk_cookie_add(t, s, true, false, value, ct->host.get(), ct->path.get(), ct->secure, &stored);
    tfree(value);
    if (stored)
        ++ct->accepted;
    return rc;
}

TELKcode Telk_cookie_option(Transfer* t, TELKoption option, char const* value)
{
    if (option == TELKOPT_COOKIEFILE) {
        // null: the transfer's own store goes; a shared one stays with the share.
        if (CookieTransfer* ct = t->http.cookie) {
            Telk_cookie_store_free(ct->own);
            ct->own = nullptr;
        }
        return TELKE_OK;
    }
    if (option == TELKOPT_COOKIEJAR) {
        // Creates the store right away, so that cookies are collected for the jar even when no
        // cookie file was given.
        ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
        return store_of(t, true) ? TELKE_OK : TELKE_OUT_OF_MEMORY;
    }
    if (option != TELKOPT_COOKIELIST || !value)
        return TELKE_OK;
    // FLUSH and RELOAD are handled before the lock is taken below, because save_jar and load_files
    // take it themselves.
    if (ascii_equal_nocase(value, "FLUSH"))
        return save_jar(t);
    if (ascii_equal_nocase(value, "RELOAD")) {
        CookieTransfer* ct = transfer_state(t, false);
        return ct && ct->files ? load_files(t, ct->files) : TELKE_OK;
    }
    ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
    bool all = ascii_equal_nocase(value, "ALL");
    bool sess = ascii_equal_nocase(value, "SESS");
    // ALL and SESS only remove cookies, so no store is created for them. For other values a null
    // store means out of memory.
    CookieStore* s = store_of(t, !all && !sess);
    if (all || sess) {
        if (s)
            clear_where(s, sess);
        return TELKE_OK;
    }
    if (!s)
        return TELKE_OUT_OF_MEMORY;
    s->newsession = true;
    // A cookie given as text has no origin: host and path are null, so no defaults are filled in
    // and the public suffix check is skipped, and Secure is allowed.
    if (ascii_nequal_nocase(value, "Set-Cookie:", 11)) {
        char const* p = value + 11;
        while (is_blank(*p))
            ++p;
        return Telk_cookie_add(t, s, true, false, p, nullptr, nullptr, true);
    }
    return Telk_cookie_add(t, s, false, false, value, nullptr, nullptr, true);
}

// Returns the cookies as file lines, newest first, in a list the caller frees. Null means no
// cookies or a lack of memory; a partial list is not returned.
telk_slist* Telk_cookie_list(Transfer* t)
{
    ShareStoreLock lock(t, TELK_LOCK_DATA_COOKIE);
    CookieStore* s = store_of(t, false);
    if (!s)
        return nullptr;
    Cookie** list = nullptr;
    size_t n = 0;
    if (sorted_by_creation(s, &list, &n) != TELKE_OK)
        return nullptr;
    telk_slist* out = nullptr;
    for (size_t i = 0; i < n; ++i) {
        char* line = Telk_cookie_file_line(list[i]);
        // On success the list owns the line. On failure the line is still ours and is freed
        // together with what was built so far.
        telk_slist* grown = line ? slist_append_owned(out, line) : nullptr;
        if (!grown) {
            tfree(line);
            telk_slist_free_all(out);
            out = nullptr;
            break;
        }
        out = grown;
    }
    tfree(list);
    return out;
}

// Ties the cookie state to the life of a transfer: pending files load when it starts, and the jar
// is saved when it is destroyed.
constinit SubsystemLifecycle const Telk_cookie_lifecycle = {
    .name = "cookies",
    .transfer_start = cookie_start,
    .reset = Telk_lifecycle_reset_nothing,
    .dup = cookie_dup,
    .destroy = cookie_destroy,
};

} // namespace telk

/*
 * Sets up, releases and duplicates the settings block of a transfer. Defaults are written over a
 * zeroed block, and release returns it to zero, so the two can alternate. Copying starts from a
 * plain struct assignment and then rebuilds what the block owns, while borrowed pointers stay
 * shared with the source. The release function doubles as the copy's error path, so each owned
 * pointer must be null or the target's own before a failure can occur.
 */
#include "easy/settings.h"

#include "easy/share.h"
#include "easy/transfer.h"
#include "util/alloc.h"
#include "util/slist.h"

#include <cstring>

namespace telk {

// Fields not assigned here keep the zero of the emptied block.
void Telk_apply_defaults(Transfer* t)
{
    UserSettings& s = t->set;
    s.out = stdout;
    s.in_set = stdin;
    s.err = stderr;
    s.fwrite_func = Telk_default_fwrite;
    s.fread_func_set = Telk_default_fread;
    s.bits2.is_fread_set = false;
    s.httpauth = TELKAUTH_BASIC;
    s.proxyauth = TELKAUTH_BASIC;
    s.ftp_filemethod = 1; // multicwd
    s.bits1.ftp_use_epsv = true;
    s.bits1.ftp_use_eprt = true;
    s.bits1.ftp_skip_ip = true;
    s.bits1.hide_progress = true;
    t->state.hide_progress = true;
    // -1 marks the size as unknown, because 0 is a valid length; Telk_copy_settings relies on this
    // when it tests for size >= 0.
    s.filesize = -1;
    s.postfieldsize = -1;
    s.maxredirs = 30;
    s.dns_cache_timeout = 60;
    s.ca_cache_timeout = 86400;
    s.socks5auth = TELKAUTH_BASIC | TELKAUTH_NEGOTIATE; // Basic and GSS-API, as the SOCKS5 bits say
    s.proxytype = 0;
    s.proxyport = 0;
    s.httpwant = 0;
    s.method = HttpRequestKind::Get;
    s.redir_protocols = 0x1 | 0x2 | 0x4 | 0x8; // HTTP, HTTPS, FTP, FTPS
    s.allowed_protocols = 0xFFFFFFFFu;
    s.ssh_auth_types = -1; // any
    s.new_file_perms = 0644;
    s.new_directory_perms = 0755;
    s.rtsp_request = 1; // OPTIONS
    s.maxconnects = 5;
    s.upkeep_interval_ms = 60000;
    s.happy_eyeballs_timeout = 200;
    s.tcp_keepidle = 60;
    s.tcp_keepintvl = 60;
    s.tcp_keepcnt = 9;
    s.expect_100_timeout = 1000;
    s.buffer_size = 16384;
    s.upload_buffer_size = 65536;
    s.maxage_conn = 118;
    s.maxlifetime_conn = 0;
    s.bits2.sep_headers = true;
    s.bits1.tcp_nodelay = true;
    s.bits2.ssl_enable_alpn = true;
    s.ssl.verifypeer = true;
    s.ssl.verifyhost = true;
    s.ssl.sessionid = true;
    s.proxy_ssl = s.ssl; // the proxy starts as a copy of the origin's TLS settings
    s.doh_verifypeer = true;
    s.doh_verifyhost = true;
    s.tftp_blksize = 512;
}

void Telk_free_settings(Transfer* t)
{
    UserSettings& s = t->set;
    for (char*& str : s.str)
        tfree_and_null(str);
    for (telk_blob*& blob : s.blobs)
        tfree_and_null(blob);
    SettingsChange& c = t->change;
    // Without the flag, url may point into the URL slot freed above, and freeing it here would be
    // a double free. The referer follows the same rule.
    if (c.url_alloc)
        tfree(c.url);
    if (c.referer_alloc)
        tfree(c.referer);
    telk_slist_free_all(c.cookielist);
    telk_slist_free_all(c.hstslist);
    c = SettingsChange{};
    s = UserSettings{};
    t->authhost = AuthState{};
    t->authproxy = AuthState{};
    Telk_share_detach(t);
}

TELKcode Telk_copy_settings(Transfer* t, Transfer const* src)
{
    // Everything by value first, then every owned copy replaced by a fresh one.
    t->set = src->set;
    UserSettings& s = t->set;
    // These pointers still belong to src. If the third string failed to copy with the rest not
    // cleared, the release below would free src's strings.
    for (char*& str : s.str)
        str = nullptr;
    for (telk_blob*& blob : s.blobs)
        blob = nullptr;
    // Only the setting is copied: what a handshake of src learned stays with src.
    t->authhost.iestyle = src->authhost.iestyle;
    t->authproxy.iestyle = src->authproxy.iestyle;
    t->state.hide_progress = src->state.hide_progress;

    TELKcode rc = TELKE_OK;
    for (int i = 0; i < STRING_LAST && rc == TELKE_OK; ++i) {
        if (i == STRING_COPYPOSTFIELDS)
            continue;
        rc = Telk_set_string(&s.str[i], src->set.str[i]);
    }
    for (int i = 0; i < BLOB_LAST && rc == TELKE_OK; ++i)
        rc = Telk_set_blob(&s.blobs[i], src->set.blobs[i]);
    char const* own_post = src->set.str[STRING_COPYPOSTFIELDS];
    if (rc == TELKE_OK && own_post) {
        // The copy may hold zero bytes: copy as many bytes as the size says, else up to the NUL.
        int64_t size = src->set.postfieldsize;
        // With size 5, the bytes "ab", NUL, "cd" are copied whole, where tstrdup would stop after
        // two.
        char* copy = size >= 0 ? tmemdup0(own_post, static_cast<size_t>(size)) : tstrdup(own_post);
        if (!copy)
            rc = TELKE_OUT_OF_MEMORY;
        s.str[STRING_COPYPOSTFIELDS] = copy;
        // A pointer to the application's own buffer stays shared; only one into src's slot must
        // move, or it would dangle once src is released.
        if (src->set.postfields == own_post)
            s.postfields = copy;
    }
    if (rc == TELKE_OK) {
        // Borrowed from the slot, so url_alloc must stay false, as it is in a fresh t. A URL the
        // library built for src is not carried over.
        t->change.url = s.str[STRING_URL];
        t->change.referer = s.str[STRING_REFERER];
        if (src->change.cookielist) {
            t->change.cookielist = slist_duplicate(src->change.cookielist);
            if (!t->change.cookielist)
                rc = TELKE_OUT_OF_MEMORY;
        }
    }
    if (rc == TELKE_OK && src->change.hstslist) {
        t->change.hstslist = slist_duplicate(src->change.hstslist);
        if (!t->change.hstslist)
            rc = TELKE_OUT_OF_MEMORY;
    }
    t->change.cookies_off = src->change.cookies_off;
    t->change.resolve_pending = src->set.resolve != nullptr;
    // This leaves t zeroed, without even its defaults.
    if (rc != TELKE_OK)
        Telk_free_settings(t);
    return rc;
}

} // namespace telk

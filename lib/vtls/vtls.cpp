/*
 * Builds the TLS settings of transfers and connections, and hands TLS work to one fixed backend.
 * Telk_ssl_easy_config gives a view whose texts and blobs still belong to the transfer's option
 * store. A connection's records start from that view, either deep-copied at once or borrowed and
 * copied later by Telk_ssl_conn_config_own; ssl_config_borrowed tells cleanup whether to free
 * them. Telk_ssl_config_equal compares two such records. The library-level functions forward to
 * backend hooks, many of which may be absent, and the certificate lists must be sized by
 * Telk_ssl_certinfo_init before anything is pushed.
 */
#include "vtls/vtls.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/strcase.h"
#include "vtls/vtls_int.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace telk {

namespace {

bool backend_initialised = false; // guarded by the global lock

// The available backends and the current one; every TLS operation goes through the current one.
constinit telk_ssl_backend const kOpensslBackendInfo = {1, "openssl"};
// The null entry ends the list for callers of Telk_ssl_select, who get the array without a count.
constinit telk_ssl_backend const* kAvailableBackends[] = {&kOpensslBackendInfo, nullptr};
TlsBackend const* const current = &Telk_ossl_backend;

// ---- Configuration

char* borrowed(char* const* str, int slot)
{
    return str[slot];
}

// Null equals only null, so an unset blob differs from an empty one. Two empty blobs are equal
// without their data pointers being read.
bool blob_equal(telk_blob const* a, telk_blob const* b)
{
    if (!a || !b)
        return a == b;
    return a->len == b->len && (a->len == 0 || !memcmp(a->data, b->data, a->len));
}

// Goes through timing_safe_differs, so that the time taken does not tell how much of a secret
// matched. Only whether a value is set at all is decided by a plain test.
bool secret_equal(char const* a, char const* b)
{
    if (!a || !b)
        return a == b;
    return timing_safe_differs(a, b) == 0;
}

bool nocase_equal(char const* a, char const* b)
{
    if (!a || !b)
        return a == b;
    return ascii_equal_nocase(a, b);
}

// A copy of the blob record with its bytes after it; null on failure.
telk_blob* blob_copy(telk_blob const* b)
{
    // Record and bytes share one allocation, so primary_free releases both with a single free.
    // With a length of 0, data points just past the record and must not be read.
    auto* copy = static_cast<telk_blob*>(tmalloc(sizeof(telk_blob) + b->len));
    if (!copy)
        return nullptr;
    copy->data = copy + 1;
    copy->len = b->len;
    copy->flags = TELK_BLOB_COPY;
    if (b->len)
        memcpy(copy->data, b->data, b->len);
    return copy;
}

// Only for records that own their pointers: on a borrowed one it would free the option store's
// memory. Freed pointers become null, so a second call finds nothing to free; numbers and flags
// stay as they were.
void primary_free(TlsPrimaryConfig& c)
{
    for (char** p : {&c.CApath, &c.CAfile, &c.issuercert, &c.clientcert, &c.cipher_list, &c.cipher_list13,
                     &c.pinned_key, &c.CRLfile, &c.username, &c.password, &c.curves})
        if (*p)
            tfree_and_null(*p);
    for (telk_blob** b : {&c.cert_blob, &c.ca_info_blob, &c.issuercert_blob})
        if (*b)
            tfree_and_null(*b);
}

// Plain HTTP, directly or through a proxy spoken to in the clear: no TLS on any filter of the
// connection, so its TLS records stay empty and are never compared.
bool never_tls(Connection const* conn)
{
    // Plain HTTP through an HTTPS proxy gives false, because the leg to the proxy uses TLS. A
    // connection without a handler gives false too, so its records are still maintained.
    return conn->handler && conn->handler->protocol == PROTO_HTTP &&
           !(conn->bits.httpproxy && Telk_proxy_is_https(conn->http_proxy.proxytype));
}

TELKcode primary_clone(TlsPrimaryConfig const& src, TlsPrimaryConfig& dst)
{
    dst = src;
    // The copy owns nothing yet: clear every pointer before allocating.
    char* TlsPrimaryConfig::*texts[] = {
        &TlsPrimaryConfig::CApath,     &TlsPrimaryConfig::CAfile,      &TlsPrimaryConfig::issuercert,
        &TlsPrimaryConfig::clientcert, &TlsPrimaryConfig::cipher_list, &TlsPrimaryConfig::cipher_list13,
        &TlsPrimaryConfig::pinned_key, &TlsPrimaryConfig::CRLfile,     &TlsPrimaryConfig::username,
        &TlsPrimaryConfig::password,   &TlsPrimaryConfig::curves};
    telk_blob* TlsPrimaryConfig::*blobs[] = {&TlsPrimaryConfig::cert_blob, &TlsPrimaryConfig::ca_info_blob,
                                             &TlsPrimaryConfig::issuercert_blob};
    // After the assignment above, dst still points at src's memory. If a later allocation failed
    // with those pointers in place, primary_free would release strings that belong to src.
    for (auto m : texts)
        dst.*m = nullptr;
    for (auto m : blobs)
        dst.*m = nullptr;
    for (auto m : texts) {
        if (src.*m && !(dst.*m = tstrdup(src.*m))) {
            primary_free(dst);
            return TELKE_OUT_OF_MEMORY;
        }
    }
    for (auto m : blobs) {
        if (src.*m && !(dst.*m = blob_copy(src.*m))) {
            primary_free(dst);
            return TELKE_OUT_OF_MEMORY;
        }
    }
    return TELKE_OK;
}

} // namespace

// Allocates nothing and can't fail. The result stays valid only while the option store keeps these
// strings and blobs, and its pointers must not be freed through it; keep a primary_clone for
// longer use.
void Telk_ssl_easy_config(Transfer* t, bool proxy, TlsConfig* out)
{
    UserSettings& s = t->set;
    TlsSettings const& tls = proxy ? s.proxy_ssl : s.ssl;
    *out = TlsConfig{};
    TlsPrimaryConfig& p = out->primary;
    char* const* str = s.str;
    p.CApath = borrowed(str, proxy ? STRING_PROXY_CAPATH : STRING_CAPATH);
    p.CAfile = borrowed(str, proxy ? STRING_PROXY_CAINFO : STRING_CAINFO);
    p.issuercert = borrowed(str, proxy ? STRING_PROXY_ISSUERCERT : STRING_ISSUERCERT);
    p.clientcert = borrowed(str, proxy ? STRING_PROXY_SSLCERT : STRING_SSLCERT);
    p.cipher_list = borrowed(str, proxy ? STRING_PROXY_SSL_CIPHER_LIST : STRING_SSL_CIPHER_LIST);
    p.cipher_list13 = borrowed(str, proxy ? STRING_PROXY_TLS13_CIPHERS : STRING_TLS13_CIPHERS);
    p.pinned_key = borrowed(str, proxy ? STRING_PROXY_PINNEDPUBLICKEY : STRING_PINNEDPUBLICKEY);
    p.CRLfile = borrowed(str, proxy ? STRING_PROXY_CRLFILE : STRING_CRLFILE);
    p.cert_blob = s.blobs[proxy ? BLOB_PROXY_SSLCERT : BLOB_SSLCERT];
    p.ca_info_blob = s.blobs[proxy ? BLOB_PROXY_CAINFO : BLOB_CAINFO];
    p.issuercert_blob = s.blobs[proxy ? BLOB_PROXY_ISSUERCERT : BLOB_ISSUERCERT];
    p.username = borrowed(str, proxy ? STRING_PROXY_TLSAUTH_USERNAME : STRING_TLSAUTH_USERNAME);
    p.password = borrowed(str, proxy ? STRING_PROXY_TLSAUTH_PASSWORD : STRING_TLSAUTH_PASSWORD);
    // The proxy side has no curves setting here, so the field is null, just as verifystatus is
    // false below. Telk_ssl_conn_config_update must treat the proxy's status flag the same way.
    p.curves = proxy ? nullptr : borrowed(str, STRING_SSL_EC_CURVES);
    p.ssl_options = static_cast<uint8_t>(tls.ssl_options & 0xFF);
    // A maximum of 4 is stored as 4 << 16, or 262144. Code that compares or sets this field must
    // use the shifted form.
    p.version_max = uint32_t(tls.version_max) << 16;
    p.version = static_cast<uint8_t>(tls.version);
    p.verifypeer = tls.verifypeer;
    p.verifyhost = tls.verifyhost;
    p.verifystatus = proxy ? false : tls.verifystatus;
    p.cache_session = tls.sessionid;

    // Points into the transfer's own info, so a verify result written through it lands in the
    // origin or the proxy field without further copying.
    out->certverifyresult = proxy ? &t->info.proxy_ssl_verifyresult : &t->info.ssl_verifyresult;
    out->fsslctx = s.ssl_ctx_func;
    out->fsslctxp = s.ssl_ctx_data;
    out->cert_type = borrowed(str, proxy ? STRING_PROXY_SSLCERTTYPE : STRING_SSLCERTTYPE);
    out->key = borrowed(str, proxy ? STRING_PROXY_SSLKEY : STRING_SSLKEY);
    out->key_blob = s.blobs[proxy ? BLOB_PROXY_SSLKEY : BLOB_SSLKEY];
    out->key_type = borrowed(str, proxy ? STRING_PROXY_SSLKEYTYPE : STRING_SSLKEYTYPE);
    out->key_passwd = borrowed(str, proxy ? STRING_PROXY_KEYPASSWD : STRING_KEYPASSWD);
    uint16_t f = 0;
    if (s.bits1.certinfo)
        f |= TLSCFG_CERTINFO;
    // Options 0x05 become flags 0x28. The mask stops at bit 5, as a shifted bit 6 would land on
    // flag bit 9 instead of bit 2.
    long o = tls.ssl_options;
    // Option bits 0 to 5 map onto flag bits 3 to 8, bit 6 onto flag bit 2.
    f |= static_cast<uint16_t>((o & 0x3F) << 3);
    if (o & TELKSSLOPT_EARLYDATA)
        f |= TLSCFG_EARLYDATA;
    out->flags = f;
}

// Gives the connection deep copies of both records. Both are complete before the old ones are
// dropped, so running out of memory leaves the connection as it was.
TELKcode Telk_ssl_conn_config_init(Transfer* t, Connection* conn)
{
    TlsConfig origin;
    TlsConfig proxy;
    Telk_ssl_easy_config(t, false, &origin);
    Telk_ssl_easy_config(t, true, &proxy);
    TlsPrimaryConfig a{};
    TlsPrimaryConfig b{};
    TELK_TRY(primary_clone(origin.primary, a));
    TELKcode rc = primary_clone(proxy.primary, b);
    if (rc != TELKE_OK) {
        primary_free(a);
        return rc;
    }
    // This also clears the borrowed flag, so the copies stored next count as owned and are freed
    // by a later cleanup.
    Telk_ssl_conn_config_cleanup(conn);
    conn->ssl_config = a;
    conn->proxy_ssl_config = b;
    return TELKE_OK;
}

// Saves the copying by pointing the connection at the transfer's option store.
// Telk_ssl_conn_config_own has to run before those options change or go away while the connection
// lives on. Nothing is touched for a connection that never uses TLS.
void Telk_ssl_conn_config_borrow(Transfer* t, Connection* conn)
{
    if (never_tls(conn))
        return;
    TlsConfig origin;
    TlsConfig proxy;
    Telk_ssl_easy_config(t, false, &origin);
    Telk_ssl_easy_config(t, true, &proxy);
    // Must come before the assignments: owned strings would leak if overwritten, and the flag set
    // at the end would be cleared again.
    Telk_ssl_conn_config_cleanup(conn);
    conn->ssl_config = origin.primary;
    conn->proxy_ssl_config = proxy.primary;
    conn->ssl_config_borrowed = true;
}

// Turns borrowed records into owned ones and does nothing if they are owned already. On failure
// the records stay borrowed and usable, and the flag still says so.
TELKcode Telk_ssl_conn_config_own(Connection* conn)
{
    if (!conn->ssl_config_borrowed)
        return TELKE_OK;
    TlsPrimaryConfig a{};
    TlsPrimaryConfig b{};
    TELK_TRY(primary_clone(conn->ssl_config, a));
    TELKcode rc = primary_clone(conn->proxy_ssl_config, b);
    if (rc != TELKE_OK) {
        primary_free(a);
        return rc;
    }
    // The old pointers are overwritten without a free, which is right only because they were
    // borrowed.
    conn->ssl_config = a;
    conn->proxy_ssl_config = b;
    conn->ssl_config_borrowed = false;
    return TELKE_OK;
}

// Borrowed records are emptied, not freed, since the option store still owns their memory. It can
// be called repeatedly, as both branches leave null pointers behind.
void Telk_ssl_conn_config_cleanup(Connection* conn)
{
    if (conn->ssl_config_borrowed) {
        conn->ssl_config = TlsPrimaryConfig{};
        conn->proxy_ssl_config = TlsPrimaryConfig{};
        conn->ssl_config_borrowed = false;
        return;
    }
    primary_free(conn->ssl_config);
    primary_free(conn->proxy_ssl_config);
}

// The numbers and flags come first because they are cheap and settle many cases before any text is
// read. Cipher and curve lists are compared as text without regard to case, so the same names in
// another order count as different, which costs a new connection and nothing more.
bool Telk_ssl_config_equal(TlsPrimaryConfig const& a, TlsPrimaryConfig const& b)
{
    return a.version == b.version && a.version_max == b.version_max && a.ssl_options == b.ssl_options &&
           a.verifypeer == b.verifypeer && a.verifyhost == b.verifyhost && a.verifystatus == b.verifystatus &&
           blob_equal(a.cert_blob, b.cert_blob) && blob_equal(a.ca_info_blob, b.ca_info_blob) &&
           blob_equal(a.issuercert_blob, b.issuercert_blob) && safe_str_equal(a.CApath, b.CApath) &&
           safe_str_equal(a.CAfile, b.CAfile) && safe_str_equal(a.issuercert, b.issuercert) &&
           safe_str_equal(a.clientcert, b.clientcert) && secret_equal(a.username, b.username) &&
           secret_equal(a.password, b.password) && nocase_equal(a.cipher_list, b.cipher_list) &&
           nocase_equal(a.cipher_list13, b.cipher_list13) && nocase_equal(a.curves, b.curves) &&
           nocase_equal(a.CRLfile, b.CRLfile) && nocase_equal(a.pinned_key, b.pinned_key);
}

// Brings the connection's verify flags in line with options changed after it was set up. The proxy
// flag selects which of the two records is updated.
void Telk_ssl_conn_config_update(Transfer* t, bool proxy)
{
    Connection* conn = t->conn;
    if (!conn || never_tls(conn))
        return;
    TlsSettings const& tls = proxy ? t->set.proxy_ssl : t->set.ssl;
    TlsPrimaryConfig& c = proxy ? conn->proxy_ssl_config : conn->ssl_config;
    bool want_status = proxy ? false : tls.verifystatus;
    // Stricter means that at least one check is now wanted that the record lacks, such as
    // verifypeer going from false to true. Dropping another check at the same time does not offset
    // it.
    bool stricter = (tls.verifypeer && !c.verifypeer) || (tls.verifyhost && !c.verifyhost) ||
                    (want_status && !c.verifystatus);
    if (stricter) {
        // The connection was not checked that way: nobody may take it for one that was.
        Telk_conn_mark_for_closing(t, "TLS verification made stricter");
        return;
    }
    // Equal or looser settings are written down. A connection whose verifypeer falls from true to
    // false then no longer equals a strict transfer's record in Telk_ssl_config_equal.
    c.verifypeer = tls.verifypeer;
    c.verifyhost = tls.verifyhost;
    c.verifystatus = want_status;
}

// ---- Library level

bool Telk_ssl_supports(unsigned bits)
{
    // Two features are asked of the backend at run time and added to its fixed bits. All requested
    // bits must be present, so a request for 0 is true.
    unsigned have = current->supports;
    if (current->supports_cert_status && current->supports_cert_status())
        have |= SSLSUPP_CERT_STATUS;
    if (current->false_start_supported && current->false_start_supported())
        have |= SSLSUPP_FALSE_START;
    return (have & bits) == bits;
}

TELKcode Telk_ssl_global_init()
{
    if (backend_initialised)
        return TELKE_OK;
    // The flag is set only after this succeeds, so a failed start can be tried again. A backend
    // without the hook counts as started.
    if (current->global_init && !current->global_init())
        return TELKE_FAILED_INIT;
    backend_initialised = true;
    return TELKE_OK;
}

void Telk_ssl_global_cleanup()
{
    if (!backend_initialised)
        return;
    if (current->global_cleanup)
        current->global_cleanup();
    backend_initialised = false;
}

TELKsslset Telk_ssl_select(int id, char const* name, telk_ssl_backend const*** avail)
{
    if (avail)
        *avail = kAvailableBackends;
    // Either a matching id or a matching name, in any case, is enough. The current backend is a
    // constant, so this confirms a choice and changes nothing; the list is handed out even when
    // the answer is unknown.
    if (id == current->id || (name && strcasecmp(name, current->name) == 0))
        return TELKSSLSET_OK;
    return TELKSSLSET_UNKNOWN_BACKEND;
}

size_t Telk_ssl_version(char* buf, size_t size)
{
    if (!current->version_string || !size)
        return 0;
    return current->version_string(buf, size);
}

int Telk_ssl_backend_id()
{
    return current->id;
}

TELKcode Telk_ssl_random(Transfer* t, unsigned char* buf, size_t len)
{
    if (!current->random_bytes)
        return TELKE_NOT_BUILT_IN;
    return current->random_bytes(t, buf, len);
}

// For callers without a transfer: the backend's hook receives null in its place.
TELKcode Telk_ssl_random(unsigned char* buf, size_t len)
{
    return Telk_ssl_random(nullptr, buf, len);
}

TELKcode Telk_ssl_sha256(unsigned char const* in, size_t len, unsigned char* out, size_t outsize)
{
    if (!current->sha256)
        return TELKE_NOT_BUILT_IN;
    return current->sha256(in, len, out, outsize);
}

TELKcode Telk_ssl_set_engine(Transfer* t, char const* name)
{
    if (!current->select_engine)
        return TELKE_NOT_BUILT_IN;
    return current->select_engine(t, name);
}

TELKcode Telk_ssl_set_engine_default(Transfer* t)
{
    if (!current->engine_as_default)
        return TELKE_NOT_BUILT_IN;
    return current->engine_as_default(t);
}

telk_slist* Telk_ssl_engines_list(Transfer* t)
{
    return current->list_engines ? current->list_engines(t) : nullptr;
}

void Telk_ssl_close_all(Transfer* t)
{
    if (current->close_all)
        current->close_all(t);
}

TELKcode Telk_ssl_channel_binding(Transfer* t, int sockindex, DynBuf* out)
{
    if (!current->channel_binding)
        return TELKE_NOT_BUILT_IN;
    return current->channel_binding(t, sockindex, out);
}

void* Telk_ssl_get_internals(Transfer* t, int sockindex, int info)
{
    Connection* conn = t->conn;
    if (!conn)
        return nullptr;
    for (ConnFilter* cf = conn->cfilter[sockindex]; cf; cf = cf->next) {
        if (cf->type == &kTlsFilter || cf->type == &kTlsProxyFilter) {
            // The first TLS filter met in the chain decides, even if its backend has no such hook.
            // The backend is taken from the filter's context, not from the current one.
            TlsFilterCtx* ctx = tls_ctx(cf);
            return ctx->backend->get_internal_handle ? ctx->backend->get_internal_handle(ctx, info) : nullptr;
        }
    }
    return nullptr;
}

// ---- Session cache points (nothing is cached yet)

bool Telk_ssl_session_take(ConnFilter*, Transfer*, TlsSessionTaken* out)
{
    *out = TlsSessionTaken{};
    return false;
}

void Telk_ssl_session_return(ConnFilter*, Transfer*, TlsSessionTaken* taken)
{
    *taken = TlsSessionTaken{};
}

// Takes over der and releases it, so the caller must not use or free it afterwards.
void Telk_ssl_session_put(ConnFilter*, Transfer*, unsigned char* der, size_t, int, int64_t, size_t)
{
    tfree(der);
}

void Telk_ssl_session_purge(ConnFilter*, Transfer*) {}

// ---- Certificate information

void Telk_ssl_certinfo_free(Transfer* t)
{
    telk_certinfo& ci = t->info.certs;
    if (ci.certinfo) {
        for (int i = 0; i < ci.num_of_certs; ++i)
            telk_slist_free_all(ci.certinfo[i]);
        tfree(ci.certinfo);
    }
    ci = telk_certinfo{};
}

// Drops the lists of an earlier handshake first, even when count is 0 or less, so old certificates
// don't linger.
TELKcode Telk_ssl_certinfo_init(Transfer* t, int count)
{
    Telk_ssl_certinfo_free(t);
    if (count <= 0)
        return TELKE_OK;
    // The slots must start out null: a push appends to whatever its slot holds, and freeing walks
    // all of them, filled or not.
    auto** lists = static_cast<telk_slist**>(tcalloc(size_t(count), sizeof(telk_slist*)));
    if (!lists)
        return TELKE_OUT_OF_MEMORY;
    t->info.certs.certinfo = lists;
    t->info.certs.num_of_certs = count;
    return TELKE_OK;
}

// Adds one line to the list of certificate index: label "Subject" and value "CN=a" give
// "Subject:CN=a". The value comes with a length and needs no terminator.
TELKcode Telk_ssl_certinfo_push(Transfer* t, int index, char const* label, char const* value, size_t valuelen)
{
    telk_certinfo& ci = t->info.certs;
    // With no lists set up num_of_certs is 0, so this refuses any index. The same happens to
    // pushes that follow a failed one.
    if (index < 0 || index >= ci.num_of_certs)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    DynBuf line(100000);
    TELKcode rc = line.add_strings({label, ":"});
    if (rc == TELKE_OK)
        rc = line.add(value, valuelen);
    telk_slist* grown = nullptr;
    if (rc == TELKE_OK) {
        grown = telk_slist_append(ci.certinfo[index], line.c_str());
        if (!grown)
            rc = TELKE_OUT_OF_MEMORY;
    }
    // The slot still holds the old list here, so the call frees that as well. One failed line
    // discards the information on all certificates, and the caller sees out of memory whichever
    // step failed.
    if (rc != TELKE_OK) {
        Telk_ssl_certinfo_free(t);
        return TELKE_OUT_OF_MEMORY;
    }
    // The head has to be stored back, because the first append to an empty slot creates it.
    ci.certinfo[index] = grown;
    return TELKE_OK;
}

} // namespace telk

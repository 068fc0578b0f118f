// Connection creation: a transfer's URL and settings become a Connection, which either gives way to a
// reusable pooled one or is registered in the pool and resolved.
#include "conn/connect.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "conn/netrc.h"
#include "easy/lifecycle.h"
#include "easy/strerror.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "url/urlapi.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/escape.h"
#include "util/mprintf.h"
#include "util/strcase.h"
#include "util/strparse.h"
#include "vtls/vtls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <unistd.h>

namespace telk {

namespace {

using UrlOwn = Own<UrlRecord>;

// ---- Storage kept from the last candidate connection

// The multi handle's storage for candidate connections, or null for a transfer in none.
ConnSpare* spare_of(Transfer* t)
{
    return t->multi ? &t->multi->conn_spare : nullptr;
}

// A candidate that gave way to a pooled connection leaves its record and texts for the next one.
void conn_give_back(Transfer* t, Connection* conn)
{
    if (!spare_of(t)) {
        Telk_conn_free(t, conn);
        return;
    }
    ConnSpare& spare = *spare_of(t);
    spare_keep(spare.host, &conn->host.rawalloc);
    conn->host.name = conn->host.dispname = nullptr;
    spare_keep(spare.user, &conn->user);
    spare_keep(spare.passwd, &conn->passwd);
    spare_keep(spare.destination, &conn->destination);
    if (spare.block) {
        Telk_conn_free(t, conn);
        return;
    }
    Telk_conn_clear(t, conn);
    spare.block = conn;
}

// One of the multi handle's spare texts, or null for a transfer in none.
SpareText* spare_text(Transfer* t, SpareText ConnSpare::*which)
{
    ConnSpare* spare = spare_of(t);
    return spare ? &(spare->*which) : nullptr;
}

// Sets *slot to a copy of value (null clears), in the spare's storage when one is given and it fits.
TELKcode text_set(char** slot, char const* value, SpareText* spare = nullptr)
{
    char* copy = nullptr;
    if (value) {
        copy = spare ? spare_dup(*spare, value, strlen(value)) : tstrdup(value);
        if (!copy)
            return TELKE_OUT_OF_MEMORY;
    }
    tfree(*slot);
    *slot = copy;
    return TELKE_OK;
}

// Sets h to an owned copy of name (length bytes), in the spare's storage when one is given and fits.
TELKcode hostname_set(HostName& h, char const* name, size_t length, SpareText* spare = nullptr)
{
    char* copy = spare ? spare_dup(*spare, name, length) : tmemdup0(name, length);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    tfree(h.rawalloc);
    h.rawalloc = copy;
    h.name = copy;
    h.dispname = copy;
    return TELKE_OK;
}

// An IPv6 zone: a number is the scope id, a name an interface index.
void read_zoneid(Transfer* t, Connection* conn, char const* zone)
{
    if (!zone || !*zone)
        return;
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(zone, &end, 10);
    if (*end == '\0' && errno == 0 && n <= UINT32_MAX) {
        conn->scope_id = static_cast<unsigned>(n);
        return;
    }
    unsigned index = if_nametoindex(zone);
    if (!index) {
        char text[128];
        Telk_infof(t, "Invalid zoneid: %s; %s", zone, Telk_os_error_text(errno, text, sizeof(text)));
    } else {
        conn->scope_id = index;
    }
}

// Copies a host text into h, without brackets when bracketed.
TELKcode host_from_url(HostName& h, char const* text, bool* bracketed, SpareText* spare = nullptr)
{
    size_t len = strlen(text);
    *bracketed = len >= 2 && text[0] == '[' && text[len - 1] == ']';
    if (*bracketed)
        return hostname_set(h, text + 1, len - 2, spare);
    return hostname_set(h, text, len, spare);
}

Connection* allocate_conn(Transfer* t)
{
    ConnSpare* spare = spare_of(t);
    Connection* conn = spare ? spare->block : nullptr;
    if (conn)
        spare->block = nullptr;
    else
        conn = create<Connection>();
    if (!conn)
        return nullptr;
    Telk_conn_cf_init_fields(conn);
    conn->bits.close = true;
    TimePoint now = Telk_now();
    conn->created = conn->lastused = conn->keepalive = now;
    conn->http_proxy.proxytype = t->set.proxytype;
    conn->socks_proxy.proxytype = PROXY_SOCKS4;
    conn->http_proxy.port = conn->socks_proxy.port = -1;
    conn->conn_to_port = -1;
    char const* proxy = t->set.str[STRING_PROXY];
    if (proxy && *proxy) {
        conn->bits.proxy = true;
        if (Telk_proxy_is_socks(t->set.proxytype))
            conn->bits.socksproxy = true;
        else
            conn->bits.httpproxy = true;
    }
    char const* pre = t->set.str[STRING_PRE_PROXY];
    if (pre && *pre) {
        conn->bits.proxy = true;
        conn->bits.socksproxy = true;
    }
    conn->bits.proxy_user_passwd = t->set.str[STRING_PROXYUSERNAME] != nullptr;
    conn->bits.tunnel_proxy = t->set.bits1.tunnel_thru_httpproxy;
    conn->dns.ip_version = t->set.ipver;
    conn->connect_only = t->set.connect_only;
    conn->bits.connect_only = t->set.connect_only != 0;
    conn->localport = t->set.localport;
    conn->localportrange = t->set.localportrange;
    conn->fclosesocket = t->set.fclosesocket;
    conn->closesocket_client = t->set.closesocket_client;
    if (text_set(&conn->localdev, t->set.str[STRING_DEVICE]) != TELKE_OK) {
        Telk_conn_free(t, conn);
        return nullptr;
    }
    return conn;
}

// ---- URL to connection

// The transfer's URL parsed with flags into *out: a copy of TELKOPT_TELKU when set (owned by uh), else
// the transfer's memo of the URL text. The normalised URL replaces the transfer's URL.
TELKcode parse_url_into(Transfer* t, Connection* conn, UrlOwn& uh)
{
    char const* url = t->change.url;
    char* built = nullptr;
    char const* defproto = t->set.str[STRING_DEFAULT_PROTOCOL];
    if (url && defproto && !Telk_is_absolute_url(url, nullptr, 0, true)) {
        built = Telk_aprintf("%s://%s", defproto, url);
        if (!built)
            return TELKE_OUT_OF_MEMORY;
        url = built;
    }
    unsigned flags = TELKU_GUESS_SCHEME | TELKU_ANY_SCHEME;
    if (t->set.bits2.path_as_is)
        flags |= TELKU_KEEP_DOTS;
    if (t->set.bits2.disallow_username_in_url)
        flags |= TELKU_REFUSE_CREDENTIALS;
    UrlRecord const* u = nullptr;
    char const* normal = nullptr;
    TELKUcode uc = TELKUE_OK;
    if (t->set.uh) {
        uh.reset(Telk_url_dup(static_cast<UrlRecord const*>(t->set.uh)));
        if (!uh) {
            tfree(built);
            return TELKE_OUT_OF_MEMORY;
        }
        if (url)
            uc = Telk_url_set(uh.get(), TELKUPART_URL, url, flags);
        u = uh.get();
    } else {
        uc = Telk_url_memo_parse(t->url_connect, url, flags, &u);
    }
    tfree(built);
    if (uc != TELKUE_OK) {
        Telk_failf(t, "URL rejected: %s", telk_url_strerror(uc));
        return Telk_uc_to_telkcode(uc);
    }
    if (url) {
        char* composed = nullptr;
        if (uh) {
            uc = Telk_url_get(uh.get(), TELKUPART_URL, &composed, 0);
        } else {
            uc = Telk_url_memo_normal(t->url_connect, &normal);
            // An unchanged text stays where it is.
            if (uc == TELKUE_OK && strcmp(normal, t->change.url)) {
                composed = tstrdup(normal);
                if (!composed)
                    uc = TELKUE_OUT_OF_MEMORY;
            }
        }
        if (uc != TELKUE_OK)
            return Telk_uc_to_telkcode(uc);
        if (composed) {
            if (t->change.url_alloc)
                tfree(t->change.url);
            t->change.url = composed;
            t->change.url_alloc = true;
        }
    }
    char const* scheme = u->scheme.get();
    if (!scheme)
        return TELKE_URL_MALFORMAT;
    // Only a scheme without network (file) goes without a host.
    ProtocolHandler const* named = Telk_lookup_scheme_string(scheme);
    bool local = named && (named->flags & PROTO_FLAG_NONETWORK);
    if (!u->host || !*u->host.get()) {
        if (!local)
            return TELKE_OUT_OF_MEMORY;
    } else {
        if (strlen(u->host.get()) > MAX_HOSTNAME_LENGTH) {
            Telk_failf(t, "Too long hostname (maximum is %d)", int(MAX_HOSTNAME_LENGTH));
            return TELKE_URL_MALFORMAT;
        }
        bool bracketed = false;
        TELK_TRY(host_from_url(conn->host, u->host.get(), &bracketed, spare_text(t, &ConnSpare::host)));
        conn->bits.ipv6_ip = bracketed;
        if (bracketed)
            read_zoneid(t, conn, u->zoneid.get());
    }
    if (!conn->host.rawalloc)
        TELK_TRY(hostname_set(conn->host, "", 0));

    TELK_TRY(Telk_seams.hsts_upgrade(t, u));
    scheme = u->scheme.get();
    ProtocolHandler const* h = Telk_lookup_scheme_string(scheme);
    if (!h || !(t->set.allowed_protocols & h->protocol)) {
        Telk_failf(t, "Protocol \"%s\" %s%s", scheme, h ? "disabled" : "not supported", "");
        return TELKE_UNSUPPORTED_PROTOCOL;
    }
    conn->handler = conn->given = h;

    DecodeMode mode = (h->flags & PROTO_FLAG_USERPWDCTRL) ? DECODE_ACCEPT_ALL : DECODE_REJECT_CONTROL;
    struct {
        OwnedString const& from;
        char* Connection::*to;
        StringSlot set;
    } const logins[] = {{u->password, &Connection::passwd, STRING_PASSWORD},
                        {u->user, &Connection::user, STRING_USERNAME}};
    for (auto const& l : logins) {
        char const* given = t->set.str[l.set];
        if (given) {
            TELK_TRY(text_set(&(conn->*l.to), given));
        } else if (l.from) {
            char* decoded = nullptr;
            TELKcode rc = url_decode(l.from.get(), 0, &decoded, nullptr, mode);
            if (rc != TELKE_OK)
                return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_URL_MALFORMAT;
            tfree(conn->*l.to);
            conn->*l.to = decoded;
        }
    }
    if (u->options) {
        char* decoded = nullptr;
        TELK_TRY(url_decode(u->options.get(), 0, &decoded, nullptr, DECODE_REJECT_CONTROL));
        tfree(conn->options);
        conn->options = decoded;
    }
    conn->remote_port = u->portnum ? u->portnum : int(h->default_port);
    // TELKOPT_PORT applies until a redirect names an absolute URL, which says where to go.
    if (t->set.use_port && !t->origin.port_dropped)
        conn->remote_port = t->set.use_port;
    if (t->set.address_scope)
        conn->scope_id = static_cast<unsigned>(t->set.address_scope);
    return TELKE_OK;
}

// ---- Proxies

TELKcode parse_proxy(Transfer* t, Connection* conn, char const* proxy, uint8_t type)
{
    UrlOwn u(create<UrlRecord>());
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    TELKUcode uc = Telk_url_set(u.get(), TELKUPART_URL, proxy, TELKU_GUESS_SCHEME | TELKU_ANY_SCHEME);
    if (uc != TELKUE_OK) {
        MaskedUrl m = Telk_mask_url_password(proxy);
        Telk_failf(t, "Unsupported proxy syntax in '%.*s%s%s': %s", m.head, proxy, m.mask, m.tail,
                   telk_url_strerror(uc));
        return uc == TELKUE_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_COULDNT_RESOLVE_PROXY;
    }
    char const* scheme = u->scheme.get();
    if (u->guessed_scheme || !scheme || !strcmp(scheme, "http")) {
        // the starting type stays
    } else if (!strcmp(scheme, "https")) {
        if (type != PROXY_HTTPS2)
            type = PROXY_HTTPS;
    } else if (!strcmp(scheme, "socks5h")) {
        type = PROXY_SOCKS5_HOSTNAME;
    } else if (!strcmp(scheme, "socks5")) {
        type = PROXY_SOCKS5;
    } else if (!strcmp(scheme, "socks4a")) {
        type = PROXY_SOCKS4A;
    } else if (!strcmp(scheme, "socks4") || !strcmp(scheme, "socks")) {
        type = PROXY_SOCKS4;
    } else {
        MaskedUrl m = Telk_mask_url_password(proxy);
        Telk_failf(t, "Unsupported proxy scheme for '%.*s%s%s'", m.head, proxy, m.mask, m.tail);
        return TELKE_COULDNT_CONNECT;
    }
    bool socks = Telk_proxy_is_socks(type);
    ProxyInfo& info = socks ? conn->socks_proxy : conn->http_proxy;
    info.proxytype = type;

    if (u->user) {
        char* user = nullptr;
        char* passwd = nullptr;
        TELK_TRY(url_decode(u->user.get(), 0, &user, nullptr, DECODE_REJECT_ZERO));
        TELKcode rc =
            url_decode(u->password ? u->password.get() : "", 0, &passwd, nullptr, DECODE_REJECT_ZERO);
        if (rc != TELKE_OK) {
            tfree(user);
            return rc;
        }
        tfree(info.user);
        tfree(info.passwd);
        info.user = user;
        info.passwd = passwd;
        conn->bits.proxy_user_passwd = true;
    }

    int port = u->portnum;
    if (!port)
        port = t->set.proxyport ? t->set.proxyport
                                : (Telk_proxy_is_https(type) ? DEFAULT_HTTPS_PROXY_PORT : DEFAULT_PROXY_PORT);
    info.port = port;
    if (conn->primary.remote_port < 0 || socks || !conn->socks_proxy.host.rawalloc)
        conn->primary.remote_port = port;

    char const* host = u->host ? u->host.get() : "";
    char const* path = u->path ? u->path.get() : nullptr;
    if (socks && !strcmp(host, "localhost") && path && strcmp(path, "/")) {
        char* joined = Telk_aprintf("localhost%s", path);
        if (!joined)
            return TELKE_OUT_OF_MEMORY;
        tfree(info.host.rawalloc);
        info.host.rawalloc = joined;
        info.host.name = info.host.dispname = joined;
        return TELKE_OK;
    }
    bool bracketed = false;
    TELK_TRY(host_from_url(info.host, host, &bracketed));
    if (bracketed)
        read_zoneid(t, conn, u->zoneid.get());
    return TELKE_OK;
}

// Environment variables read in one walk over the environment, where getenv would walk it once per
// name: every value is as getenv gives it at the time of the walk.
class EnvLookup {
public:
    // Adds a name; its index for value(). At most MAX names.
    size_t want(char const* name)
    {
        size_t len = strlen(name);
        names_[n_] = {name, len, nullptr};
        unsigned char c = static_cast<unsigned char>(name[0]);
        first_[c] = static_cast<uint8_t>(first_[c] | (1u << n_));
        return n_++;
    }
    void run()
    {
        char** env = environ;
        if (!env)
            return;
        for (; *env; ++env) {
            char const* entry = *env;
            // The names that begin with the entry's first character and have no value yet.
            unsigned candidates = first_[static_cast<unsigned char>(entry[0])];
            for (size_t i = 0; candidates; ++i, candidates >>= 1) {
                Name& w = names_[i];
                if ((candidates & 1) && !w.value && !strncmp(entry, w.name, w.len) && entry[w.len] == '=')
                    w.value = entry + w.len + 1;
            }
        }
    }
    // The value of the name of that index, or null.
    char const* value(size_t index) const { return names_[index].value; }
    char const* name(size_t index) const { return names_[index].name; }

    static constexpr size_t MAX = 8; // two no-proxy names and at most six proxy names

private:
    struct Name {
        char const* name;
        size_t len;
        char const* value;
    };
    Name names_[MAX];
    size_t n_ = 0;
    uint8_t first_[256] = {}; // per first character, a bit for each name beginning with it
};

// The environment variables that name proxies for a handler's scheme, in the order they are consulted:
// "<scheme>_proxy", its upper-case form unless that is "HTTP_PROXY", for the WebSocket schemes
// "http_proxy" (ws) or "https_proxy" and "HTTPS_PROXY" (wss), then "all_proxy" and "ALL_PROXY".
struct ProxyEnvNames {
    char lower[64];
    char upper[64];
    char const* list[6];
    size_t n = 0;

    explicit ProxyEnvNames(ProtocolHandler const* given)
    {
        size_t len = strlen(given->scheme);
        if (len > sizeof(lower) - sizeof("_proxy"))
            len = sizeof(lower) - sizeof("_proxy");
        memcpy(lower, given->scheme, len);
        memcpy(lower + len, "_proxy", sizeof("_proxy"));
        list[n++] = lower;
        if (strcmp(lower, "http_proxy")) {
            ascii_upper_copy(upper, lower, sizeof(upper));
            list[n++] = upper;
        }
        if (given->protocol & PROTO_WS) {
            list[n++] = "http_proxy";
        } else if (given->protocol & PROTO_WSS) {
            list[n++] = "https_proxy";
            list[n++] = "HTTPS_PROXY";
        }
        list[n++] = "all_proxy";
        list[n++] = "ALL_PROXY";
    }
};

// The first of count variables from index first on that is set, or null; with the information line,
// in which a password the value carries is shown as "*****".
char const* first_env_value(Transfer* t, EnvLookup const& env, size_t first, size_t count)
{
    for (size_t i = first; i < first + count; ++i) {
        if (char const* value = env.value(i)) {
            MaskedUrl m = Telk_mask_url_password(value);
            Telk_infof(t, "Uses proxy env variable %s == '%.*s%s%s'", env.name(i), m.head, value, m.mask,
                       m.tail);
            return value;
        }
    }
    return nullptr;
}

TELKcode choose_proxies(Transfer* t, Connection* conn)
{
    if (t->set.str[STRING_PROXYUSERNAME] || t->set.str[STRING_PROXYPASSWORD]) {
        char const* user = t->set.str[STRING_PROXYUSERNAME];
        char const* pass = t->set.str[STRING_PROXYPASSWORD];
        TELK_TRY(text_set(&conn->http_proxy.user, user ? user : ""));
        TELK_TRY(text_set(&conn->http_proxy.passwd, pass ? pass : ""));
    }
    OwnedString proxy;
    OwnedString pre;
    if (proxy.assign(t->set.str[STRING_PROXY]) != TELKE_OK ||
        pre.assign(t->set.str[STRING_PRE_PROXY]) != TELKE_OK) {
        Telk_failf(t, "memory shortage");
        return TELKE_OUT_OF_MEMORY;
    }

    char const* noproxy = t->set.str[STRING_NOPROXY];
    ProxyEnvNames names(conn->given);
    EnvLookup env;
    size_t noproxy_at = 0;
    size_t proxies_at = 0;
    if (!noproxy) {
        noproxy_at = env.want("no_proxy");
        (void)env.want("NO_PROXY");
    }
    if (!proxy && !pre) {
        proxies_at = env.want(names.list[0]);
        for (size_t i = 1; i < names.n; ++i)
            (void)env.want(names.list[i]);
    }
    env.run();
    if (!noproxy)
        noproxy = first_env_value(t, env, noproxy_at, 2);
    if (Telk_noproxy_match(conn->host.name, noproxy)) {
        proxy.reset();
        pre.reset();
    } else if (!proxy && !pre) {
        char const* env_proxy = first_env_value(t, env, proxies_at, names.n);
        if (env_proxy && proxy.assign(env_proxy) != TELKE_OK)
            return TELKE_OUT_OF_MEMORY;
    }

    bool nonetwork = conn->given->flags & PROTO_FLAG_NONETWORK;
    if (proxy && (!*proxy.get() || t->set.str[STRING_UNIX_SOCKET_PATH] || nonetwork))
        proxy.reset();
    if (pre && (!*pre.get() || nonetwork))
        pre.reset();

    if (proxy)
        TELK_TRY(parse_proxy(t, conn, proxy.get(), t->set.proxytype));
    if (pre)
        TELK_TRY(parse_proxy(t, conn, pre.get(), t->set.proxytype));

    if (conn->http_proxy.host.rawalloc) {
        if (!(conn->given->protocol & PROTO_FAMILY_HTTP)) {
            if ((conn->given->flags & PROTO_FLAG_PROXY_AS_HTTP) && !t->set.bits1.tunnel_thru_httpproxy)
                conn->handler = Telk_lookup_scheme_string("http");
            else
                conn->bits.tunnel_proxy = true;
        }
        conn->bits.httpproxy = true;
        conn->bits.socksproxy = conn->socks_proxy.host.rawalloc != nullptr;
    } else {
        conn->bits.httpproxy = false;
        conn->bits.tunnel_proxy = false;
        if (conn->socks_proxy.host.rawalloc) {
            conn->bits.socksproxy = true;
            if (!conn->socks_proxy.user) {
                conn->socks_proxy.user = conn->http_proxy.user;
                conn->socks_proxy.passwd = conn->http_proxy.passwd;
                conn->http_proxy.user = conn->http_proxy.passwd = nullptr;
            }
        } else {
            conn->bits.socksproxy = false;
        }
    }
    conn->bits.proxy = conn->bits.httpproxy || conn->bits.socksproxy;
    if (!conn->bits.proxy) {
        conn->bits.httpproxy = conn->bits.socksproxy = conn->bits.tunnel_proxy = false;
        conn->bits.proxy_user_passwd = false;
        conn->http_proxy.proxytype = 0;
    }
    conn->dns.http_proxy = conn->bits.httpproxy && !conn->bits.socksproxy;
    return TELKE_OK;
}

// ---- Credentials

bool has_control(char const* s)
{
    for (; s && *s; ++s)
        if (static_cast<unsigned char>(*s) < 32)
            return true;
    return false;
}

// Credentials from the netrc file for the connection's host. They stay on this connection: a
// redirect to another host looks that host up afresh and never carries them along.
TELKcode netrc_credentials(Transfer* t, Connection* conn)
{
    conn->bits.netrc = false;
    if (!t->set.use_netrc)
        return TELKE_OK;
    if (t->set.use_netrc == TELK_NETRC_REQUIRED) {
        tfree_and_null(conn->user);
        tfree_and_null(conn->passwd);
    }
    if (t->set.str[STRING_USERNAME] || conn->passwd)
        return TELKE_OK;
    char const* file = t->set.str[STRING_NETRC_FILE];
    char* login = conn->user;
    char* password = nullptr;
    NetrcState state;
    NetrcStatus status = Telk_netrc_lookup(&state, conn->host.name, &login, &password, file);
    Telk_netrc_release(&state);
    if (status == NETRC_NO_MATCH || (status != NETRC_OK && t->set.use_netrc == TELK_NETRC_OPTIONAL)) {
        Telk_infof(t, "Couldn't find host %s in the %s file; using defaults", conn->host.name,
                   file ? file : ".netrc");
        return TELKE_OK;
    }
    if (status != NETRC_OK) {
        Telk_failf(t, ".netrc error: %s", Telk_netrc_message(status));
        return TELKE_READ_ERROR;
    }
    OwnedString found_login;
    found_login.adopt(login != conn->user ? login : nullptr);
    OwnedString found_password;
    found_password.adopt(password);
    if (!(conn->given->flags & PROTO_FLAG_USERPWDCTRL) && (has_control(login) || has_control(password))) {
        Telk_failf(t, "control code detected in .netrc credentials");
        return TELKE_READ_ERROR;
    }
    if (!conn->user) {
        if (found_login) {
            conn->user = found_login.release();
        } else if (password) {
            TELK_TRY(text_set(&conn->user, ""));
        }
    }
    if (password)
        conn->passwd = found_password.release();
    conn->bits.netrc = true;
    return TELKE_OK;
}

TELKcode set_credentials(Transfer* t, Connection* conn)
{
    if (char const* opts = t->set.str[STRING_LOGIN_OPTIONS])
        TELK_TRY(text_set(&conn->options, opts));
    TELK_TRY(netrc_credentials(t, conn));
    if (!conn->user && (conn->given->flags & PROTO_FLAG_NEEDSPWD)) {
        TELK_TRY(text_set(&conn->user, ANONYMOUS_USER));
        TELK_TRY(text_set(&conn->passwd, ANONYMOUS_PASSWORD));
    }
    if (!conn->user)
        TELK_TRY(text_set(&conn->user, "", spare_text(t, &ConnSpare::user)));
    if (!conn->passwd)
        TELK_TRY(text_set(&conn->passwd, "", spare_text(t, &ConnSpare::passwd)));
    return TELKE_OK;
}

// ---- Connect-to

// A port written as decimal digits only (at most five), at most 65535, that fills [p, end) where end
// stands on a byte that is no digit; -1 for anything else (signs and blanks too).
long port_of_digits(char const* p, char const* end)
{
    int64_t v = 0;
    if (end - p > 5 || parse_number(&p, &v, 65535) != PARSE_OK || p != end)
        return -1;
    return static_cast<long>(v);
}

// One rule "host:port:connect-host:connect-port"; *applied when it gave a host or a port.
TELKcode connect_to_rule(Transfer* t, Connection* conn, char const* rule, bool* applied)
{
    *applied = false;
    char const* p = rule;
    if (*p == '[') {
        char const* close = strchr(p, ']');
        if (!close)
            return TELKE_OK;
        size_t len = size_t(close - p - 1);
        if (!conn->bits.ipv6_ip || strlen(conn->host.name) != len ||
            !ascii_nequal_nocase(p + 1, conn->host.name, len))
            return TELKE_OK;
        p = close + 1;
    } else {
        char const* colon = strchr(p, ':');
        if (!colon)
            return TELKE_OK;
        size_t len = size_t(colon - p);
        if (len && (conn->bits.ipv6_ip || strlen(conn->host.name) != len ||
                    !ascii_nequal_nocase(p, conn->host.name, len)))
            return TELKE_OK;
        p = colon;
    }
    if (*p != ':')
        return TELKE_OK;
    ++p;
    char const* colon = strchr(p, ':');
    if (!colon)
        return TELKE_OK;
    if (colon != p && port_of_digits(p, colon) != conn->remote_port)
        return TELKE_OK;
    p = colon + 1;

    char const* host_start = p;
    size_t host_len = 0;
    char const* after = nullptr;
    if (*p == '[') {
        char const* close = strchr(p, ']');
        char const* pct = strchr(p, '%');
        if (pct && pct < (close ? close : p + strlen(p)) && strncmp(pct, "%25", 3)) {
            Telk_infof(t, "Please URL encode %% as %%25, see RFC 6874.");
        }
        if (!close) {
            Telk_infof(t, "Invalid IPv6 address format");
            return TELKE_OK;
        }
        host_start = p + 1;
        host_len = size_t(close - host_start);
        after = close + 1;
    } else {
        char const* c = strchr(p, ':');
        host_len = c ? size_t(c - p) : strlen(p);
        after = p + host_len;
    }
    int port = -1;
    if (*after == ':' && after[1]) {
        long v = port_of_digits(after + 1, after + 1 + strlen(after + 1));
        if (v < 0) {
            Telk_failf(t, "No valid port number in connect to host string (%s)", after + 1);
            return TELKE_SETOPT_OPTION_SYNTAX;
        }
        port = int(v);
    } else if (*after && *after != ':') {
        Telk_failf(t, "No valid port number in connect to host string (%s)", after);
        return TELKE_SETOPT_OPTION_SYNTAX;
    }
    if (host_len) {
        TELK_TRY(hostname_set(conn->conn_to_host, host_start, host_len));
        conn->bits.conn_to_host = true;
        Telk_infof(t, "Connecting to hostname: %s", conn->conn_to_host.name);
        *applied = true;
    }
    if (port >= 0) {
        conn->conn_to_port = port;
        conn->bits.conn_to_port = true;
        Telk_infof(t, "Connecting to port: %d", port);
        *applied = true;
    }
    return TELKE_OK;
}

TELKcode apply_connect_to(Transfer* t, Connection* conn)
{
    for (telk_slist* l = t->set.connect_to; l; l = l->next) {
        bool applied = false;
        TELK_TRY(connect_to_rule(t, conn, l->data, &applied));
        if (applied)
            break;
    }
    bool any_rule = conn->bits.conn_to_host || conn->bits.conn_to_port;
    if (!any_rule && (conn->given->protocol & PROTO_HTTPS))
        TELK_TRY(Telk_seams.altsvc_connect_to(t, conn));
    if (conn->bits.conn_to_host && ascii_equal_nocase(conn->conn_to_host.name, conn->host.name)) {
        conn->bits.conn_to_host = false;
    }
    if (conn->bits.conn_to_port && conn->conn_to_port == conn->remote_port) {
        conn->bits.conn_to_port = false;
        conn->conn_to_port = -1;
    }
    if ((conn->bits.conn_to_host || conn->bits.conn_to_port) && conn->bits.httpproxy)
        conn->bits.tunnel_proxy = true;
    return TELKE_OK;
}

TELKcode build_destination(Transfer* t, Connection* conn)
{
    char const* host;
    int port;
    if (conn->bits.httpproxy && !conn->bits.tunnel_proxy) {
        host = conn->http_proxy.host.name;
        port = conn->primary.remote_port;
    } else {
        host = conn->bits.conn_to_host ? conn->conn_to_host.name : conn->host.name;
        port = conn->remote_port;
    }
    // "%u/%d/" and the host.
    char head[2 * DECIMAL_TEXT_MAX + 2];
    size_t head_len = Telk_decimal_text(head, conn->scope_id);
    head[head_len++] = '/';
    head_len += Telk_decimal_text(head + head_len, port);
    head[head_len++] = '/';
    if (!host)
        host = "";
    size_t host_len = strlen(host);
    size_t size = head_len + host_len + 1;
    SpareText* spare = spare_text(t, &ConnSpare::destination);
    char* dest = spare ? spare_take(*spare, size) : nullptr;
    if (!dest)
        dest = static_cast<char*>(tmalloc(size));
    if (!dest)
        return TELKE_OUT_OF_MEMORY;
    memcpy(dest, head, head_len);
    memcpy(dest + head_len, host, host_len + 1);
    for (char* p = dest; *p; ++p)
        *p = ascii_tolower(*p);
    tfree(conn->destination);
    conn->destination = dest;
    return TELKE_OK;
}

// ---- Reuse

// The settings of the new connection move into the reused one; the new one is freed.
void reuse_conn(Transfer* t, Connection* old, Connection* needle)
{
    if (needle->user && *needle->user) {
        std::swap(old->user, needle->user);
        std::swap(old->passwd, needle->passwd);
    }
    if (needle->bits.proxy_user_passwd) {
        std::swap(old->http_proxy.user, needle->http_proxy.user);
        std::swap(old->http_proxy.passwd, needle->http_proxy.passwd);
        std::swap(old->socks_proxy.user, needle->socks_proxy.user);
        std::swap(old->socks_proxy.passwd, needle->socks_proxy.passwd);
    }
    std::swap(old->host, needle->host);
    std::swap(old->conn_to_host, needle->conn_to_host);
    old->remote_port = needle->remote_port;
    old->conn_to_port = needle->conn_to_port;
    std::swap(old->hostname_resolve, needle->hostname_resolve);
    old->bits.reuse = true;
    conn_give_back(t, needle);
}

char const* shown_host(Connection const* conn)
{
    return Telk_conn_peer_host(conn)->dispname;
}

// Attaches conn to t and registers it in the pool; on failure t is detached and conn freed.
TELKcode attach_and_pool(Transfer* t, Connection* conn)
{
    Telk_attach_connection(t, conn);
    TELKcode rc = Telk_cpool_add(t, conn);
    if (rc != TELKE_OK) {
        Telk_detach_connection(t);
        Telk_conn_free(t, conn);
    }
    return rc;
}

// ---- Resolving

TELKcode resolve_server(Transfer* t, Connection* conn, bool* async)
{
    *async = false;
    int64_t timeout_ms = Telk_timeleft(t, nullptr, true);
    char const* unix_path = conn->unix_domain_socket;
    if (!unix_path && conn->bits.socksproxy && conn->socks_proxy.host.name &&
        !strncmp(conn->socks_proxy.host.name, "localhost/", 10))
        unix_path = conn->socks_proxy.host.name + 9;
    if (unix_path) {
        conn->transport = TRANSPORT_UNIX;
        bool too_long = false;
        AddressList* addr = Telk_unix2addr(unix_path, &too_long, conn->bits.abstract_unix_socket);
        if (!addr) {
            if (too_long) {
                Telk_failf(t, "Unix socket path too long: '%s'", unix_path);
                return TELKE_COULDNT_RESOLVE_HOST;
            }
            return TELKE_OUT_OF_MEMORY;
        }
        auto* entry = static_cast<DnsEntry*>(tcalloc(1, sizeof(DnsEntry) + 1));
        if (!entry) {
            Telk_freeaddrinfo(addr);
            return TELKE_OUT_OF_MEMORY;
        }
        entry->addr = addr;
        entry->refcount = 1;
        entry->hostname = reinterpret_cast<char*>(entry + 1);
        Telk_resolv_unlink(t, &conn->dns.dns_entry);
        conn->dns.dns_entry = entry;
        return TELKE_OK;
    }

    HostName const* host;
    char const* word;
    int port;
    if (conn->bits.proxy) {
        bool socks = conn->bits.socksproxy;
        host = socks ? &conn->socks_proxy.host : &conn->http_proxy.host;
        port = socks ? conn->socks_proxy.port : conn->http_proxy.port;
        conn->primary.remote_port = port;
        word = "proxy";
    } else {
        host = conn->bits.conn_to_host ? &conn->conn_to_host : &conn->host;
        port = conn->bits.conn_to_port ? conn->conn_to_port : conn->remote_port;
        conn->primary.remote_port = port;
        word = "host";
    }
    TELK_TRY(text_set(&conn->hostname_resolve, host->name));
    DnsEntry* entry = nullptr;
    ResolveResult rr = Telk_resolv_timeout(t, conn->hostname_resolve, port, &entry, timeout_ms);
    switch (rr) {
    case ResolveResult::Resolved:
        Telk_resolv_unlink(t, &conn->dns.dns_entry);
        conn->dns.dns_entry = entry;
        return TELKE_OK;
    case ResolveResult::Pending: *async = true; return TELKE_OK;
    case ResolveResult::TimedOut:
        Telk_failf(t, "Failed to resolve %s '%s' with timeout after %lld ms", word, host->dispname,
                   static_cast<long long>(Telk_timediff_ms(Telk_now(), t->progress.t_startsingle)));
        return TELKE_OPERATION_TIMEDOUT;
    case ResolveResult::OutOfMemory: return TELKE_OUT_OF_MEMORY;
    case ResolveResult::Error: break;
    }
    Telk_failf(t, "Could not resolve %s: %s", word, host->dispname);
    return conn->bits.proxy ? TELKE_COULDNT_RESOLVE_PROXY : TELKE_COULDNT_RESOLVE_HOST;
}

// Everything up to the reuse decision; conn is the new connection.
TELKcode create_conn(Transfer* t, Connection* conn)
{
    UrlOwn uh;
    TELK_TRY(parse_url_into(t, conn, uh));
    TELK_TRY(text_set(&conn->oauth_bearer, t->set.str[STRING_XOAUTH2_BEARER]));
    TELK_TRY(text_set(&conn->sasl_authzid, t->set.str[STRING_SASL_AUTHZID]));
    TELK_TRY(text_set(&conn->unix_domain_socket, t->set.str[STRING_UNIX_SOCKET_PATH]));
    conn->bits.abstract_unix_socket = t->set.bits2.abstract_unix_socket;
    TELK_TRY(choose_proxies(t, conn));
    if ((conn->given->flags & PROTO_FLAG_SSL) && conn->bits.httpproxy)
        conn->bits.tunnel_proxy = true;
    TELK_TRY(set_credentials(t, conn));
    TELK_TRY(apply_connect_to(t, conn));
    if (conn->handler->setup_connection)
        TELK_TRY(conn->handler->setup_connection(t, conn));
    if (conn->primary.remote_port < 0)
        conn->primary.remote_port = int(conn->handler->default_port);
    Telk_ssl_conn_config_borrow(t, conn);
    conn->bits.haproxy = t->set.bits2.haproxyprotocol;
    if (conn->bits.haproxy)
        TELK_TRY(text_set(&conn->haproxy_client_ip, t->set.str[STRING_HAPROXY_CLIENT_IP]));
    return build_destination(t, conn);
}

// The transfer's information about the connection it is about to use.
void record_info(Transfer* t, Connection* conn)
{
    t->info.conn_scheme = conn->handler->scheme;
    t->info.conn_protocol = conn->handler->protocol;
    t->info.used_proxy = conn->bits.proxy;
}

} // namespace

TELKcode Telk_protocol_unsupported(Transfer* t, char const* scheme)
{
    Telk_failf(t, "Protocol \"%s\" not supported", scheme);
    return TELKE_UNSUPPORTED_PROTOCOL;
}

TELKcode Telk_uc_to_telkcode(TELKUcode uc)
{
    switch (uc) {
    case TELKUE_UNSUPPORTED_SCHEME: return TELKE_UNSUPPORTED_PROTOCOL;
    case TELKUE_URLDECODE: return TELKE_URL_MALFORMAT;
    case TELKUE_OUT_OF_MEMORY: return TELKE_OUT_OF_MEMORY;
    case TELKUE_USER_NOT_ALLOWED: return TELKE_LOGIN_DENIED;
    default: return TELKE_URL_MALFORMAT;
    }
}

size_t Telk_is_absolute_url(char const* url, char* buf, size_t size, bool guess_scheme)
{
    if (buf && size)
        buf[0] = '\0';
    size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!url || !alpha(url[0]))
        return 0;
    for (i = 1; i < 40; ++i) {
        char c = url[i];
        if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            break;
    }
    if (url[i] != ':' || (guess_scheme && url[i + 1] != '/'))
        return 0;
    if (buf && size > i) {
        for (size_t k = 0; k < i; ++k)
            buf[k] = ascii_tolower(url[k]);
        buf[i] = '\0';
    }
    return i;
}

TELKcode Telk_parse_login_details(char const* text, size_t length, char** user, char** password,
                                  char** options)
{
    char const* end = text + length;
    char const* psep = password ? static_cast<char const*>(memchr(text, ':', length)) : nullptr;
    char const* osep = options ? static_cast<char const*>(memchr(text, ';', length)) : nullptr;
    // The user ends at the first separator; the password runs to a ";" after it, the options to a
    // ":" after them.
    char const* uend = psep && (!osep || psep < osep) ? psep : (osep ? osep : end);
    char const* pend = psep && osep && osep > psep ? osep : end;
    char const* oend = osep && psep && psep > osep ? psep : end;
    Own<char> u;
    Own<char> p;
    Own<char> o;
    if (user) {
        u.reset(tmemdup0(text, size_t(uend - text)));
        if (!u)
            return TELKE_OUT_OF_MEMORY;
    }
    if (psep) {
        p.reset(tmemdup0(psep + 1, size_t(pend - psep - 1)));
        if (!p)
            return TELKE_OUT_OF_MEMORY;
    }
    if (osep) {
        o.reset(tmemdup0(osep + 1, size_t(oend - osep - 1)));
        if (!o)
            return TELKE_OUT_OF_MEMORY;
    }
    if (user)
        *user = u.release();
    if (password)
        *password = p.release();
    if (options)
        *options = o.release();
    return TELKE_OK;
}

HostName const* Telk_conn_peer_host(Connection const* conn)
{
    if (conn->bits.socksproxy)
        return &conn->socks_proxy.host;
    if (conn->bits.httpproxy)
        return &conn->http_proxy.host;
    if (conn->bits.conn_to_host)
        return &conn->conn_to_host;
    return &conn->host;
}

void Telk_conncontrol(Connection* conn, int mode)
{
    bool multiplex = Telk_conn_is_multiplex(conn, FIRSTSOCKET);
    if (mode == CONNCTRL_STREAM && multiplex)
        return;
    conn->bits.close = mode == CONNCTRL_CONNECTION || mode == CONNCTRL_STREAM;
}

void Telk_verboseconnect(Transfer* t, Connection* conn, int sockindex)
{
    if (!t->set.bits1.verbose)
        return;
    if (sockindex == SECONDARYSOCKET) {
        Telk_infof(t, "Connected 2nd connection to %s port %u", conn->secondary.remote_ip,
                   unsigned(conn->secondary.remote_port));
        return;
    }
    char const* version = "";
    if (conn->handler && (conn->handler->protocol & PROTO_FAMILY_HTTP))
        version = conn->alpn == 3 ? " using HTTP/2" : conn->alpn == 30 ? " using HTTP/3" : " using HTTP/1.x";
    Telk_infof(t, "Connected to %s (%s) port %u%s", shown_host(conn), conn->primary.remote_ip,
               unsigned(conn->primary.remote_port), version);
}

bool Telk_conn_seems_dead(Connection* conn, Transfer* t, TimePoint now)
{
    if (conn->xfers_attached)
        return false;
    bool dead = false;
    long maxage = t->set.maxage_conn;
    int64_t idle = Telk_timediff_ms(now, conn->lastused) / 1000;
    int64_t age = Telk_timediff_ms(now, conn->created) / 1000;
    if (idle > maxage) {
        Telk_infof(t, "Too old connection (%lld seconds idle), disconnect it", static_cast<long long>(idle));
        dead = true;
    } else if (t->set.maxlifetime_conn && age > t->set.maxlifetime_conn) {
        Telk_infof(t, "Too old connection (%lld seconds since creation), disconnect it",
                   static_cast<long long>(age));
        dead = true;
    } else {
        Connection* saved = t->conn;
        t->conn = conn;
        if (conn->handler && conn->handler->check_connection) {
            dead = conn->handler->check_connection(t, conn, CONNCHECK_ISDEAD) & CONNRESULT_DEAD;
        } else {
            bool input_pending = false;
            dead = !Telk_conn_is_alive(t, conn, &input_pending) || input_pending;
        }
        t->conn = saved;
    }
    if (dead)
        Telk_infof(t, "Connection %lld seems to be dead", static_cast<long long>(conn->connection_id));
    return dead;
}

TELKcode Telk_conn_upkeep(Transfer* t, Connection* conn, TimePoint now)
{
    int64_t interval = t->set.upkeep_interval_ms;
    if (Telk_timediff_ms(now, conn->keepalive) <= interval)
        return TELKE_OK;
    TELKcode rc = TELKE_OK;
    Connection* saved = t->conn;
    t->conn = conn;
    if (conn->handler && conn->handler->check_connection) {
        if (conn->handler->check_connection(t, conn, CONNCHECK_KEEPALIVE) & CONNRESULT_DEAD)
            rc = TELKE_RECV_ERROR;
    } else {
        rc = Telk_conn_keep_alive(t, conn, FIRSTSOCKET);
    }
    t->conn = saved;
    conn->keepalive = now;
    return rc;
}

TELKcode Telk_setup_conn(Transfer* t, bool* protocol_done)
{
    *protocol_done = false;
    Connection* conn = t->conn;
    if (!conn)
        return TELKE_FAILED_INIT;
    Telk_pgrs_record_time(t, ProgressTimer::NameLookup);
    if (conn->handler->flags & PROTO_FLAG_NONETWORK) {
        *protocol_done = true;
        return TELKE_OK;
    }
    if (!conn->bits.reuse)
        TELK_TRY(Telk_conn_setup(t, conn, FIRSTSOCKET, conn->dns.dns_entry, -1));
    return TELKE_OK;
}

void Telk_conn_spare_free(ConnSpare& spare)
{
    for (SpareText* text : {&spare.host, &spare.user, &spare.passwd, &spare.destination})
        spare_free(*text);
    destroy(spare.block);
    spare = ConnSpare{};
}

TELKcode Telk_conn_build(Transfer* t, Connection** out)
{
    *out = nullptr;
    Connection* conn = allocate_conn(t);
    if (!conn)
        return TELKE_OUT_OF_MEMORY;
    TELKcode rc = create_conn(t, conn);
    if (rc != TELKE_OK) {
        Telk_conn_free(t, conn);
        return rc;
    }
    *out = conn;
    return TELKE_OK;
}

TELKcode Telk_connect(Transfer* t, bool* async, bool* protocol_done)
{
    *async = false;
    *protocol_done = false;
    if (!t->change.url && !t->set.uh)
        return TELKE_URL_MALFORMAT;

    Connection* conn = nullptr;
    TELKcode rc = Telk_conn_build(t, &conn);
    if (rc != TELKE_OK)
        return rc;

    if (conn->handler->flags & PROTO_FLAG_NONETWORK) {
        TELK_TRY(attach_and_pool(t, conn));
        if (conn->handler->protocol_connect) {
            bool done = false;
            rc = conn->handler->protocol_connect(t, &done);
            if (rc != TELKE_OK && conn->handler->done)
                (void)conn->handler->done(t, rc, false);
        }
        if (rc == TELKE_OK) {
            record_info(t, conn);
            *protocol_done = true;
            return TELKE_OK;
        }
    } else {
        conn->bits.tcp_fastopen = t->set.bits2.tcp_fastopen;
        Telk_cpool_prune_dead(t);

        Connection* found = nullptr;
        bool force_reuse = false;
        bool waitpipe = false;
        bool reuse = false;
        // FRESH_CONNECT is about the transfer's own connection: the requests of its redirects may
        // reuse one.
        bool fresh = t->set.bits1.reuse_fresh && !t->origin.is_follow;
        if (!fresh && !t->set.connect_only)
            reuse = Telk_find_reusable(t, conn, &found, &force_reuse, &waitpipe);

        if (reuse) {
            reuse_conn(t, found, conn);
            conn = found;
            bool upgraded = !(conn->given->flags & PROTO_FLAG_SSL) && Telk_conn_is_ssl(conn, FIRSTSOCKET);
            Telk_infof(t, "Re-using existing %s: connection%s with %s %s", conn->handler->scheme,
                       upgraded ? " (upgraded to SSL)" : "", conn->bits.proxy ? "proxy" : "host",
                       shown_host(conn));
        } else {
            if ((conn->handler->flags & PROTO_FLAG_ALPN) && t->set.bits2.ssl_enable_alpn)
                conn->bits.tls_enable_alpn = true;
            char const* refusal = nullptr;
            if (waitpipe) {
                refusal = "";
            } else {
                switch (Telk_cpool_check_limits(t, conn)) {
                case CPOOL_LIMIT_TOTAL:
                    if (conn->bits.doh)
                        Telk_infof(t, "Allowing DoH to override max connection limit");
                    else
                        refusal = "No connections available in cache";
                    break;
                case CPOOL_LIMIT_DEST: refusal = "No more connections allowed to host"; break;
                case CPOOL_LIMIT_OK: break;
                }
            }
            if (refusal) {
                if (*refusal)
                    Telk_infof(t, "%s", refusal);
                Telk_infof(t, "No connections available.");
                Telk_conn_free(t, conn);
                return TELKE_NO_CONNECTION_AVAILABLE;
            }
            TELK_TRY(attach_and_pool(t, conn));
        }
        if (!reuse)
            rc = resolve_server(t, conn, async);
        if (rc == TELKE_OK) {
            record_info(t, conn);
            rc = Telk_conn_ev_data_setup(t);
        }
    }

    if (rc == TELKE_OK) {
        if (conn->xfers_attached > 1)
            *protocol_done = true;
        else if (!*async)
            rc = Telk_setup_conn(t, protocol_done);
    }
    if (rc != TELKE_OK && t->conn) {
        Connection* c = t->conn;
        Telk_detach_connection(t);
        Telk_cpool_disconnect(t, c, true);
    }
    return rc;
}

} // namespace telk

#include "http/auth.h"

#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "http/bearer.h"
#include "http/http.h"
#include "http/http_request.h"
#include "http/http_resp.h"
#include "http/ntlm.h"
#include "http/sigv4.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/dynbuf.h"
#include "util/strcase.h"

#include <cstring>

namespace telk {

namespace {

constexpr uint32_t kBasic = TELKAUTH_BASIC;
constexpr uint32_t kDigest = TELKAUTH_DIGEST;
constexpr uint32_t kNegotiate = TELKAUTH_NEGOTIATE;
constexpr uint32_t kNtlm = TELKAUTH_NTLM;
constexpr uint32_t kBearer = TELKAUTH_BEARER;
constexpr uint32_t kSigv4 = TELKAUTH_AWS_SIGV4;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Picks the first allowed and offered method in order of preference; the offer is used up either way.
bool pick_method(AuthState& s, uint32_t mask)
{
    static constexpr uint32_t kOrder[] = {kNegotiate, kBearer, kDigest, kNtlm, kBasic, kSigv4};
    uint32_t candidates = s.want & s.avail & mask;
    s.picked = AUTH_PICKED_NONE;
    for (uint32_t m : kOrder) {
        if (candidates & m) {
            s.picked = m;
            break;
        }
    }
    s.avail = 0;
    return s.picked != AUTH_PICKED_NONE;
}

char const* method_name(uint32_t m)
{
    switch (m) {
    case kBasic: return "Basic";
    case kDigest: return "Digest";
    case kNtlm: return "NTLM";
    case kBearer: return "Bearer";
    case kSigv4: return "AWS_SIGV4";
    default: return "";
    }
}

bool bearer_set(Transfer const* t)
{
    return t->set.str[STRING_XOAUTH2_BEARER] != nullptr;
}

// Credentials for the server: given as options or in the URL, or found in the netrc file for the
// connection's host. Once a redirect left the first host, port or scheme, the given ones no longer
// count.
bool host_credentials(Transfer const* t, Connection const* c)
{
    if (c && c->bits.netrc)
        return true;
    if (Telk_http_user(t) || Telk_http_password(t))
        return true;
    if (t->origin.credentials_dropped)
        return false;
    return c && ((c->user && c->user[0]) || (c->passwd && c->passwd[0]));
}

// netrc credentials belong to the host they were looked up for, which is the host of the connection
// that looked them up: they go to it, and to no other, whatever the first-host rule says.
bool host_side_allowed(Transfer const* t, Connection const* c)
{
    return Telk_http_auth_allowed_to_host(t) || (c && c->bits.netrc);
}

char const* host_user(Transfer const* t, Connection const* c)
{
    if (c && c->user)
        return c->user;
    char const* u = Telk_http_user(t);
    return u ? u : "";
}

char const* host_password(Transfer const* t, Connection const* c)
{
    if (c && c->passwd)
        return c->passwd;
    char const* p = Telk_http_password(t);
    return p ? p : "";
}

bool proxy_credentials(Connection const* c)
{
    return c && c->bits.httpproxy && c->bits.proxy_user_passwd;
}

// The application's own header of that name takes the place of the library's credentials.
bool user_supplied(Transfer* t, bool proxy)
{
    return proxy ? Telk_http_find_proxy_header(t, "Proxy-authorization", 19) != nullptr
                 : Telk_http_find_user_header(t, "Authorization", 13) != nullptr;
}

TELKcode output_basic(bool proxy, char const* user, char const* password, DynBuf* out, bool* produced)
{
    DynBuf pair(2 * 8000000 + 2);
    TELK_TRY(pair.add_strings({user, ":", password}));
    char* text = nullptr;
    size_t len = 0;
    TELK_TRY(base64_encode(pair.c_str(), pair.length(), &text, &len));
    OwnedString encoded;
    encoded.adopt(text);
    if (!len)
        return TELKE_REMOTE_ACCESS_DENIED;
    TELK_TRY(out->add_strings({proxy ? "Proxy-" : "", "Authorization: Basic ", text, "\r\n"}));
    *produced = true;
    return TELKE_OK;
}

// The credentials line of one side for the method picked there.
TELKcode output_side(Transfer* t, Connection* conn, bool proxy, char const* method, HttpRequestKind kind,
                     char const* path, DynBuf* out)
{
    AuthState& st = proxy ? t->authproxy : t->authhost;
    char const* user = proxy ? (conn->http_proxy.user ? conn->http_proxy.user : "") : host_user(t, conn);
    char const* password =
        proxy ? (conn->http_proxy.passwd ? conn->http_proxy.passwd : "") : host_password(t, conn);
    bool produced = false;
    // The proxy side runs only with proxy credentials; the server's methods but Bearer need its own.
    bool credentials = proxy || host_credentials(t, conn);
    switch (credentials ? st.picked : (st.picked == kBearer ? kBearer : 0)) {
    case kSigv4:
        if (!proxy) {
            TELK_TRY(Telk_aws_sigv4_sign(t, conn, user, password, method, kind, path, out, &produced));
            if (produced)
                st.done = true;
        }
        break;
    case kBasic:
        if (!user_supplied(t, proxy))
            TELK_TRY(output_basic(proxy, user, password, out, &produced));
        st.done = true;
        break;
    case kDigest: {
        DigestState* d = proxy ? &t->http_auth.digest_proxy : &t->http_auth.digest_host;
        // The old IE style leaves the query out of the URI it hashes.
        OwnedString uri;
        TELK_TRY(uri.assign(path, st.iestyle ? strcspn(path, "?") : strlen(path)));
        TELK_TRY(Telk_digest_output(t, d, proxy, user, password, method, uri.get(), out, &produced));
        st.done = produced;
        break;
    }
    case kNtlm: {
        if (!conn)
            break;
        bool done = false;
        TELK_TRY(Telk_http_ntlm_output(t, conn, proxy, user, password, out, &done, &produced));
        st.done = done;
        if (done && !produced)
            (proxy ? t->info.proxyauthpicked : t->info.httpauthpicked) = kNtlm; // the exchange is over
        break;
    }
    case kBearer:
        if (!proxy) {
            if (bearer_set(t) && !user_supplied(t, false))
                TELK_TRY(Telk_bearer_output(t, t->set.str[STRING_XOAUTH2_BEARER], out, &produced));
            st.done = true;
        }
        break;
    default: break;
    }
    if (produced) {
        Telk_infof(t, "%s auth using %s with user '%s'", proxy ? "Proxy" : "Server", method_name(st.picked),
                   user);
        st.multipass = !st.done;
        (proxy ? t->info.proxyauthpicked : t->info.httpauthpicked) = st.picked;
    } else {
        st.multipass = false;
    }
    return TELKE_OK;
}

// A challenge name at p: equal to name ignoring case and not followed by a letter or digit.
bool challenge_is(char const* p, char const* name)
{
    // A shorter text differs at its NUL, so p holds n bytes when the names compare equal.
    size_t n = strlen(name);
    return ascii_nequal_nocase(p, name, n) && !is_alnum(p[n]);
}

// The start of the next challenge: after the next comma outside a quoted string, and its blanks.
char const* next_challenge(char const* p)
{
    bool quoted = false;
    for (; *p; ++p) {
        if (quoted && *p == '\\' && p[1])
            ++p;
        else if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            break;
    }
    if (*p == ',')
        ++p;
    while (is_blank(*p))
        ++p;
    return p;
}

// A refusal of what the side sent: the offer is withdrawn and the problem noted.
void refused(Transfer* t, AuthState& st, char const* method)
{
    st.avail = 0;
    t->http_resp.auth_problem = true;
    Telk_infof(t, "%s authentication problem, ignoring.", method);
}

} // namespace

TELKcode Telk_http_auth_transfer_start(Transfer* t)
{
    for (AuthState* st : {&t->authhost, &t->authproxy}) {
        st->want = st == &t->authhost ? t->set.httpauth : t->set.proxyauth;
        // A method picked by an earlier transfer of this handle stays in use while it is allowed.
        st->picked &= st->want;
        st->avail = 0;
        st->done = false;
        st->multipass = false;
    }
    t->http_auth.digest_host.sent = false;
    t->http_auth.digest_proxy.sent = false;
    return TELKE_OK;
}

void Telk_http_auth_reset(Transfer* t)
{
    Telk_digest_clear(&t->http_auth.digest_host);
    Telk_digest_clear(&t->http_auth.digest_proxy);
}

// What a handle keeps is its own: a duplicate starts without challenges, and the records release
// themselves with the transfer.
constinit SubsystemLifecycle const Telk_http_auth_lifecycle = {
    .name = "http-auth",
    .transfer_start = Telk_http_auth_transfer_start,
    .reset = Telk_http_auth_reset,
    .dup = Telk_lifecycle_dup_nothing,
    .destroy = Telk_lifecycle_destroy_nothing,
};

TELKcode Telk_http_auth_on_www_authenticate(Transfer* t, ResponseHeader const& header)
{
    if (t->http_resp.status != 401)
        return TELKE_OK;
    return Telk_http_auth_input(t, false, header.value.text, header.value.len);
}

TELKcode Telk_http_auth_on_proxy_authenticate(Transfer* t, ResponseHeader const& header)
{
    if (t->http_resp.status != 407)
        return TELKE_OK;
    return Telk_http_auth_input(t, true, header.value.text, header.value.len);
}

TELKcode Telk_http_auth_output(Transfer* t, Connection* conn, char const* method, HttpRequestKind kind,
                               char const* path, bool for_tunnel, DynBuf* authorization,
                               DynBuf* proxy_authorization)
{
    AuthState& host = t->authhost;
    AuthState& proxy = t->authproxy;
    bool body = kind != HttpRequestKind::Get && kind != HttpRequestKind::Head;
    if (!for_tunnel)
        t->http.auth_negotiating = false;
    if (!proxy_credentials(conn) && !host_credentials(t, conn) && !bearer_set(t)) {
        host.done = true;
        proxy.done = true;
        return TELKE_OK;
    }
    // Several allowed methods act as none until a challenge says which one the peer takes.
    if (host.want && !host.picked)
        host.picked = host.want;
    if (proxy.want && !proxy.picked)
        proxy.picked = proxy.want;

    if (conn && conn->bits.httpproxy && conn->bits.tunnel_proxy == for_tunnel && proxy_credentials(conn))
        TELK_TRY(output_side(t, conn, true, method, kind, path, proxy_authorization));
    else
        proxy.done = true;
    // A CONNECT carries proxy credentials only: the server's are for the requests inside the tunnel.
    if (!for_tunnel && host_side_allowed(t, conn))
        TELK_TRY(output_side(t, conn, false, method, kind, path, authorization));
    else if (!for_tunnel)
        host.done = true;

    if (!for_tunnel) {
        t->http.auth_negotiating =
            body && ((host.multipass && !host.done) || (proxy.multipass && !proxy.done));
        t->http_auth.body_request = body;
    }
    return TELKE_OK;
}

TELKcode Telk_http_auth_input(Transfer* t, bool proxy, char const* value, size_t length)
{
    AuthState& st = proxy ? t->authproxy : t->authhost;
    uint32_t& offered = proxy ? t->info.proxyauthavail : t->info.httpauthavail;
    OwnedString copy;
    TELK_TRY(copy.assign(value, length));
    for (char const* p = copy.get(); *p; p = next_challenge(p)) {
        if (challenge_is(p, "NTLM")) {
            st.avail |= kNtlm;
            offered |= kNtlm;
            if (st.picked == kNtlm && t->conn) {
                TELKcode rc = Telk_http_ntlm_input(t, t->conn, proxy, p + 4);
                if (rc == TELKE_OUT_OF_MEMORY)
                    return rc;
                t->http_resp.auth_problem = rc != TELKE_OK;
                if (rc != TELKE_OK)
                    Telk_infof(t, "NTLM authentication problem, ignoring.");
            }
        } else if (challenge_is(p, "Digest")) {
            if (st.avail & kDigest) {
                Telk_infof(t, "Ignoring duplicate digest auth header.");
                continue;
            }
            st.avail |= kDigest;
            offered |= kDigest;
            TELKcode rc =
                Telk_digest_decode(proxy ? &t->http_auth.digest_proxy : &t->http_auth.digest_host, p + 6);
            if (rc == TELKE_OUT_OF_MEMORY)
                return rc;
            if (rc != TELKE_OK) {
                t->http_resp.auth_problem = true;
                Telk_infof(t, "Digest authentication problem, ignoring.");
            }
        } else if (challenge_is(p, "Basic")) {
            st.avail |= kBasic;
            offered |= kBasic;
            if (st.picked == kBasic)
                refused(t, st, "Basic");
        } else if (challenge_is(p, "Bearer")) {
            st.avail |= kBearer;
            offered |= kBearer;
            if (st.picked == kBearer)
                refused(t, st, "Bearer");
        }
    }
    return TELKE_OK;
}

TELKcode Telk_http_auth_act(Transfer* t, bool* repeat)
{
    *repeat = false;
    HttpResponseState& h = t->http_resp;
    int status = h.status;
    if (status >= 100 && status < 200)
        return TELKE_OK;
    if (h.auth_problem)
        return TELKE_OK; // the fail-on-error rule judges the response
    Connection* conn = t->conn;
    bool authneg = t->http.auth_negotiating;
    bool picked = false;
    if ((host_credentials(t, conn) || bearer_set(t)) && host_side_allowed(t, conn) &&
        (status == 401 || (authneg && status < 300))) {
        uint32_t mask = bearer_set(t) ? ~0u : ~kBearer;
        if (pick_method(t->authhost, mask))
            picked = true;
        else
            h.auth_problem = true;
    }
    if (proxy_credentials(conn) && (status == 407 || (authneg && status < 300))) {
        if (pick_method(t->authproxy, ~kBearer))
            picked = true;
        else
            h.auth_problem = true;
    }
    // An NTLM challenge is bound to its connection: when the server closes the connection with it, the
    // next request would start the exchange over, and over again.
    if (picked && conn && (h.close || conn->bits.close)) {
        bool host_lost = t->authhost.picked == kNtlm && conn->http_ntlm_state == NTLMSTATE_TYPE2;
        bool proxy_lost = t->authproxy.picked == kNtlm && conn->proxy_ntlm_state == NTLMSTATE_TYPE2;
        if (host_lost || proxy_lost) {
            Telk_infof(t, "NTLM handshake failure (the connection closes with the challenge)");
            h.auth_problem = true;
            picked = false;
        }
    }
    if (picked) {
        *repeat = true;
    } else if (status < 300 && !t->authhost.done && authneg && t->http_auth.body_request) {
        // The negotiation is over without a further challenge: the request goes again, with its body.
        *repeat = true;
        t->authhost.done = true;
    }
    return TELKE_OK;
}

bool Telk_http_auth_ntlm_started(Transfer const* t)
{
    Connection const* c = t->conn;
    if (!c)
        return false;
    return (t->authhost.picked == kNtlm && c->http_ntlm_state != NTLMSTATE_NONE) ||
           (t->authproxy.picked == kNtlm && c->proxy_ntlm_state != NTLMSTATE_NONE);
}

} // namespace telk

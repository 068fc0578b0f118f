// The "SOCKS-PROXYY" filter: once the transport to a SOCKS proxy is up, runs the SOCKS4, SOCKS4a,
// SOCKS5 (RFC 1928, user/password per RFC 1929) or SOCKS5-with-remote-names handshake so that the
// connection continues to the target, then passes everything through. Every step sends or receives
// what the socket allows and returns, to be called again when the socket is ready.
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "resolve/addrinfo.h"
#include "resolve/resolve.h"
#include "util/alloc.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace telk {

namespace {

// Both handshakes walk these states. SOCKS4 goes ConnectInit, Resolving and Resolved (skipped for
// SOCKS4a), ReqInit, ReqSending, Read, Done. SOCKS5 puts the greeting and the optional Auth states
// before ReqInit, then takes either the local lookup or Socks5ResolveRemote. Read is shared, so
// its meaning depends on which of the two functions runs.
enum class SocksState {
    Init,
    ConnectInit,
    Socks5GreetingSend,
    Read, // the SOCKS5 method reply, or the SOCKS4 reply
    Socks5AuthInit,
    Socks5AuthSend,
    Socks5AuthRead,
    ReqInit,
    Resolving,
    Resolved,
    Socks5ResolveRemote,
    ReqSending,
    Socks5ReqRead,     // the first 5 bytes of the SOCKS5 reply
    Socks5ReqReadMore, // exactly the rest of it
    Done,
};

// Holds the largest message either handshake can build: a SOCKS4a request of 8 + 256 + 255 = 519
// bytes, or SOCKS5 credentials of 3 + 255 + 255 = 513 bytes.
constexpr size_t SOCKS_BUFFER_SIZE = 600;
// SOCKS5 method numbers and the bits of TELKOPT_SOCKS5_AUTH.
constexpr unsigned char SOCKS5_NO_AUTH = 0;
// The greeting does not offer this method. The number is here so that a proxy selecting it anyway
// gets its own error.
constexpr unsigned char SOCKS5_GSSAPI = 1;
constexpr unsigned char SOCKS5_USERPASS = 2;
constexpr unsigned char SOCKS5_NONE_ACCEPTABLE = 255;
// These option bits are not method numbers: 1 means user/password here, while method 1 above is
// GSSAPI.
constexpr unsigned SOCKS5_AUTH_BASIC_BIT = 1;
constexpr unsigned SOCKS5_AUTH_GSSAPI_BIT = 4;
// The SOCKS5 reply is read as its fixed part up to the first address byte, then exactly the rest.
constexpr size_t SOCKS5_REPLY_HEAD = 5;

// Handshake progress that has to survive between connect calls. It exists from the first call made
// with the transport up until the handshake completes or the filter is closed or destroyed.
struct SocksCtx {
    SocksState state = SocksState::Init;
    // Bytes of the current message still to be sent or received. outp moves forward as this
    // shrinks, so a partial transfer resumes at the right byte.
    size_t outstanding = 0;
    unsigned char buffer[SOCKS_BUFFER_SIZE] = {};
    unsigned char* outp = nullptr;
    // Used by the SOCKS5 request only, whose address part varies in length. It keeps its value
    // while a local lookup is pending.
    size_t reqlen = 0;              // bytes of the request built so far
    char const* hostname = nullptr; // target host (borrowed from the connection)
    int remote_port = 0;
    char const* proxy_user = nullptr; // borrowed from the connection's SOCKS proxy record
    char const* proxy_password = nullptr;
    DnsEntry* dns = nullptr; // a local lookup's answer, with a reference
    // Set when the target is an HTTP proxy behind the SOCKS proxy. It adds a log line and turns
    // off the IPv6 literal case in Socks5ResolveRemote.
    bool via_http_proxy = false;
};

SocksCtx* sctx(ConnFilter* cf)
{
    return static_cast<SocksCtx*>(cf->ctx);
}

// Runs after a completed handshake and again on close and destroy, so the context may already be
// null. The lookup reference is given back first, because the pointer to it is lost with the
// context.
void free_state(ConnFilter* cf, Transfer* t)
{
    SocksCtx* c = sctx(cf);
    if (c && c->dns)
        Telk_resolv_unlink(t, &c->dns);
    destroy(c);
    cf->ctx = nullptr;
}

// The outcome of one step.
enum class Step { Complete, Again, Failed };

// Sends the outstanding request bytes, or receives the outstanding reply bytes, into c.outp.
Step io_step(ConnFilter* cf, Transfer* t, SocksCtx& c, bool sending, int fail_code, char const* description,
             int* px)
{
    // Loops until the whole message has moved, since one call may transfer only part of it. With
    // nothing outstanding it completes at once, without touching the socket.
    while (c.outstanding) {
        TELKcode err = TELKE_OK;
        ssize_t n =
            sending ? Telk_conn_cf_send(cf->next, t, c.outp, c.outstanding, false, &err)
                    : Telk_conn_cf_recv(cf->next, t, reinterpret_cast<char*>(c.outp), c.outstanding, &err);
        if (n < 0) {
            // Not an error: outp and outstanding already describe the remainder, and the state is
            // unchanged, so the next connect call continues the same message.
            if (err == TELKE_AGAIN)
                return Step::Again;
            Telk_failf(t, sending ? "Failed to send %s: %s" : "SOCKS: Failed receiving %s: %s", description,
                       telk_easy_strerror(err));
            *px = fail_code;
            return Step::Failed;
        }
        // Zero bytes while some are still outstanding counts as a closed connection, in both
        // directions. Without this check the loop would spin.
        if (n == 0) {
            Telk_failf(t, "connection to proxy closed");
            *px = TELKPX_CLOSED;
            return Step::Failed;
        }
        c.outp += n;
        c.outstanding -= size_t(n);
    }
    return Step::Complete;
}
Step send_step(ConnFilter* cf, Transfer* t, SocksCtx& c, int fail_code, char const* description, int* px)
{
    return io_step(cf, t, c, true, fail_code, description, px);
}
Step recv_step(ConnFilter* cf, Transfer* t, SocksCtx& c, int fail_code, char const* description, int* px)
{
    return io_step(cf, t, c, false, fail_code, description, px);
}

// Prepares the next read: n bytes stored from offset at, then the state that consumes them. The
// caller keeps at + n within the buffer. Earlier contents from that offset on are overwritten, so
// they must no longer be needed.
void expect(SocksCtx& c, size_t at, size_t n, SocksState next)
{
    c.outp = c.buffer + at;
    c.outstanding = n;
    c.state = next;
}

// Starts a local lookup of the target: Resolved, Resolving, or a failure with TELKPX_RESOLVE_HOST.
Step start_resolve(Transfer* t, SocksCtx& c, char const* what, int* px)
{
    // An immediate answer sets Resolved and the caller's loop goes straight on. A pending one sets
    // Resolving, and check_resolve takes over on later calls.
    ResolveResult r = Telk_resolv(t, c.hostname, c.remote_port, true, &c.dns);
    if (r == ResolveResult::Pending) {
        Telk_infof(t, "%s non-blocking resolve of %s", what, c.hostname);
        c.state = SocksState::Resolving;
        return Step::Again;
    }
    if (r != ResolveResult::Resolved) {
        *px = TELKPX_RESOLVE_HOST;
        return Step::Failed;
    }
    c.state = SocksState::Resolved;
    return Step::Complete;
}

// Polls a lookup begun by start_resolve. Success without an entry means it is still running, so
// the state stays Resolving and the caller tries again later.
Step check_resolve(Transfer* t, SocksCtx& c, int* px)
{
    if (Telk_resolv_check(t, &c.dns) != TELKE_OK) {
        *px = TELKPX_RESOLVE_HOST;
        return Step::Failed;
    }
    if (!c.dns)
        return Step::Again;
    c.state = SocksState::Resolved;
    return Step::Complete;
}

// The first address of family (AF_UNSPEC: any) in the lookup's answer.
AddressList const* first_address(DnsEntry const* dns, int family)
{
    // A null entry gives an empty loop and so a null result, which lets callers treat "no answer"
    // and "no address of this family" alike. AF_UNSPEC takes whichever IPv4 or IPv6 address comes
    // first and skips other families.
    for (AddressList const* a = dns ? dns->addr : nullptr; a; a = a->next)
        if (a->family == family || (family == AF_UNSPEC && (a->family == AF_INET || a->family == AF_INET6)))
            return a;
    return nullptr;
}

// Runs the SOCKS4 or SOCKS4a handshake from the saved state until it completes, fails or has to
// wait. Each case either returns or sets the next state and continues, so several steps can finish
// in a single call.
Step socks4_run(ConnFilter* cf, Transfer* t, SocksCtx& c, bool socks4a, int* px)
{
    char const* a = socks4a ? "a" : "";
    for (;;) {
        switch (c.state) {
        case SocksState::ConnectInit: {
            // A SOCKS4 request has room for just four address bytes, so the connection is limited
            // to IPv4 before a lookup starts.
            cf->conn->dns.ip_version = TELK_IPRESOLVE_V4;
            if (c.via_http_proxy)
                Telk_infof(t, "SOCKS4%s: connecting to HTTP proxy %s port %d", a, c.hostname, c.remote_port);
            Telk_infof(t, "SOCKS4 communication to %s:%d", c.hostname, c.remote_port);
            // Version 4, command 1 (connect), then the port with its high byte first. Port 8080 is
            // 0x1f90 and becomes the bytes 31 and 144. The address in bytes 4 to 7 is filled in
            // later.
            c.buffer[0] = 4;
            c.buffer[1] = 1;
            c.buffer[2] = static_cast<unsigned char>((c.remote_port >> 8) & 0xff);
            c.buffer[3] = static_cast<unsigned char>(c.remote_port & 0xff);
            // With SOCKS4a the proxy looks the name up, so both lookup states are skipped.
            if (socks4a) {
                c.state = SocksState::ReqInit;
                continue;
            }
            Step s = start_resolve(t, c, "SOCKS4", px);
            // On success start_resolve has already moved the state to Resolved, so continuing
            // lands in that case. Resolving below relies on the same arrangement.
            if (s != Step::Complete)
                return s;
            continue;
        }
        case SocksState::Resolving: {
            Step s = check_resolve(t, c, px);
            if (s != Step::Complete)
                return s;
            continue;
        }
        case SocksState::Resolved: {
            if (!c.dns) {
                Telk_failf(t, "Failed to resolve \"%s\" for SOCKS4 connect.", c.hostname);
                *px = TELKPX_RESOLVE_HOST;
                return Step::Failed;
            }
            // The answer may hold addresses of other families too; only an IPv4 one fits the
            // request.
            AddressList const* addr = first_address(c.dns, AF_INET);
            if (!addr) {
                Telk_failf(t, "SOCKS4 connection to %s not supported", c.hostname);
                *px = TELKPX_RESOLVE_HOST;
                return Step::Failed;
            }
            auto const* sin = reinterpret_cast<sockaddr_in const*>(addr->addr);
            memcpy(c.buffer + 4, &sin->sin_addr, 4);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
            Telk_infof(t, "SOCKS4 connect to IPv4 %s (locally resolved)", text);
            // The address has been copied into the request and the log text by now. addr and sin
            // point into the entry and must not be used after the reference is dropped.
            Telk_resolv_unlink(t, &c.dns);
            c.state = SocksState::ReqInit;
            continue;
        }
        case SocksState::ReqInit: {
            // The fixed part is 8 bytes: version, command, port and address. The user id follows
            // with a closing zero byte, so "bob" gives a length of 8 + 4 = 12.
            size_t len = 8;
            if (c.proxy_user) {
                size_t ulen = strlen(c.proxy_user);
                if (ulen > 255) {
                    Telk_failf(t, "Too long SOCKS proxy username");
                    *px = TELKPX_LONG_USER;
                    return Step::Failed;
                }
                memcpy(c.buffer + 8, c.proxy_user, ulen + 1);
                len += ulen + 1;
            } else {
                // Without a user the id is still sent as an empty string, because the proxy needs
                // the zero byte to find where it ends.
                c.buffer[8] = 0;
                len += 1;
            }
            if (socks4a) {
                // Address 0.0.0.1 asks the proxy to resolve the name that follows the user id.
                c.buffer[4] = c.buffer[5] = c.buffer[6] = 0;
                c.buffer[7] = 1;
                size_t hlen = strlen(c.hostname);
                // The name goes after the user id with its own zero byte. Limiting the name to 254
                // and the user to 255 characters keeps the sum at 519 or less, and the second test
                // guards the buffer should those limits change.
                if (hlen > 254 || len + hlen + 1 >= SOCKS_BUFFER_SIZE) {
                    Telk_failf(t, "SOCKS4: too long hostname");
                    *px = TELKPX_LONG_HOSTNAME;
                    return Step::Failed;
                }
                memcpy(c.buffer + len, c.hostname, hlen + 1);
                len += hlen + 1;
            }
            c.outp = c.buffer;
            c.outstanding = len;
            c.state = SocksState::ReqSending;
            continue;
        }
        case SocksState::ReqSending: {
            Step s = send_step(cf, t, c, TELKPX_SEND_CONNECT, "SOCKS4 connect request", px);
            if (s != Step::Complete)
                return s;
            // A SOCKS4 reply is 8 bytes long. Reading just those leaves anything the target sends
            // afterwards in the stream for the filters above.
            expect(c, 0, 8, SocksState::Read);
            continue;
        }
        case SocksState::Read: {
            Step s = recv_step(cf, t, c, TELKPX_RECV_CONNECT, "connect request ack", px);
            if (s != Step::Complete)
                return s;
            c.state = SocksState::Done;
            unsigned char const* b = c.buffer;
            if (b[0] != 0) {
                Telk_failf(t, "SOCKS4 reply has wrong version, version should be 0.");
                *px = TELKPX_BAD_VERSION;
                return Step::Failed;
            }
            // Port and address from the reply are only used in the failure message. Bytes 31 and
            // 144 give 31 * 256 + 144 = 8080.
            int port = (b[2] << 8) | b[3];
            char const* why = nullptr;
            // 90 is the one code that means success. Every other value sets both a text and a
            // proxy error code before falling out to the common failure below.
            switch (b[1]) {
            case 90: Telk_infof(t, "SOCKS4%s request granted.", a); return Step::Complete;
            case 91:
                why = "request rejected or failed.";
                *px = TELKPX_REQUEST_FAILED;
                break;
            case 92:
                why = "request rejected because SOCKS server cannot connect to identd on the client.";
                *px = TELKPX_IDENTD;
                break;
            case 93:
                why = "request rejected because the client program and identd report different user-ids.";
                *px = TELKPX_IDENTD_DIFFER;
                break;
            default:
                why = "Unknown.";
                *px = TELKPX_UNKNOWN_FAIL;
                break;
            }
            Telk_failf(t, "cannot complete SOCKS4 connection to %d.%d.%d.%d:%d. (%d), %s", b[4], b[5], b[6],
                       b[7], port, b[1], why);
            return Step::Failed;
        }
        // Reached in state Done, where nothing is left to do.
        default: return Step::Complete;
        }
    }
}

// Maps the reply byte of a refused SOCKS5 request to the error reported to the application. Zero
// means success and is handled before this call; 9 and above are reported as unassigned.
int socks5_reply_code(unsigned char reply)
{
    switch (reply) {
    case 1: return TELKPX_REPLY_GENERAL_SERVER_FAILURE;
    case 2: return TELKPX_REPLY_NOT_ALLOWED;
    case 3: return TELKPX_REPLY_NETWORK_UNREACHABLE;
    case 4: return TELKPX_REPLY_HOST_UNREACHABLE;
    case 5: return TELKPX_REPLY_CONNECTION_REFUSED;
    case 6: return TELKPX_REPLY_TTL_EXPIRED;
    case 7: return TELKPX_REPLY_COMMAND_NOT_SUPPORTED;
    case 8: return TELKPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED;
    default: return TELKPX_REPLY_UNASSIGNED;
    }
}

// Finishes a SOCKS5 request once its address is in place: adds the port, high byte first (443
// becomes 1 and 187), and queues the whole buffer for sending. Both the local and the remote
// lookup path end here.
void put_port(SocksCtx& c)
{
    c.buffer[c.reqlen++] = static_cast<unsigned char>((c.remote_port >> 8) & 0xff);
    c.buffer[c.reqlen++] = static_cast<unsigned char>(c.remote_port & 0xff);
    c.outp = c.buffer;
    c.outstanding = c.reqlen;
    c.state = SocksState::ReqSending;
}

// Runs the SOCKS5 handshake in the same resumable way as socks4_run. With remote set the target
// goes to the proxy as a name or literal; otherwise it is looked up locally and sent as an
// address.
Step socks5_run(ConnFilter* cf, Transfer* t, SocksCtx& c, bool remote, int* px)
{
    for (;;) {
        switch (c.state) {
        case SocksState::ConnectInit: {
            if (c.via_http_proxy)
                Telk_infof(t, "SOCKS5: connecting to HTTP proxy %s port %d", c.hostname, c.remote_port);
            // The request stores the name's length in one byte. Checking before anything is sent
            // means Socks5ResolveRemote can narrow the length without losing bits.
            if (remote && strlen(c.hostname) > 255) {
                Telk_failf(
                    t, "SOCKS5: the destination hostname is too long to be resolved remotely by the proxy.");
                *px = TELKPX_LONG_HOSTNAME;
                return Step::Failed;
            }
            unsigned auth = t->set.socks5auth;
            if (auth & ~(SOCKS5_AUTH_BASIC_BIT | SOCKS5_AUTH_GSSAPI_BIT))
                Telk_infof(t, "warning: unsupported value passed to TELKOPT_SOCKS5_AUTH: %u", auth);
            // Dropping the user here keeps user/password out of the greeting. Only the pointer in
            // the context changes, not the connection's record.
            if (!(auth & SOCKS5_AUTH_BASIC_BIT))
                c.proxy_user = nullptr;
            // Methods start at byte 2, after the version and the method count, and the count is
            // filled in last. With a user the greeting is 5, 2, 0, 2; without one it is 5, 1, 0.
            size_t n = 2;
            c.buffer[0] = 5;
            c.buffer[n++] = SOCKS5_NO_AUTH;
            if (c.proxy_user)
                c.buffer[n++] = SOCKS5_USERPASS;
            c.buffer[1] = static_cast<unsigned char>(n - 2);
            c.outp = c.buffer;
            c.outstanding = n;
            c.state = SocksState::Socks5GreetingSend;
            continue;
        }
        case SocksState::Socks5GreetingSend: {
            Step s = send_step(cf, t, c, TELKPX_SEND_CONNECT, "initial SOCKS5 request", px);
            if (s != Step::Complete)
                return s;
            expect(c, 0, 2, SocksState::Read);
            continue;
        }
        case SocksState::Read: {
            Step s = recv_step(cf, t, c, TELKPX_RECV_CONNECT, "initial SOCKS5 response", px);
            if (s != Step::Complete)
                return s;
            if (c.buffer[0] != 5) {
                Telk_failf(t, "Received invalid version in initial SOCKS5 response.");
                *px = TELKPX_BAD_VERSION;
                return Step::Failed;
            }
            // The proxy picks one method for the connection. No authentication goes straight to
            // the request, user/password makes a detour through the Auth states, and the rest fail
            // with separate error codes.
            unsigned char method = c.buffer[1];
            if (method == SOCKS5_NO_AUTH) {
                c.state = SocksState::ReqInit;
            } else if (method == SOCKS5_USERPASS) {
                c.state = SocksState::Socks5AuthInit;
            } else if (method == SOCKS5_GSSAPI) {
                Telk_failf(t, "SOCKS5 GSSAPI per-message authentication is not supported.");
                *px = TELKPX_GSSAPI_PERMSG;
                return Step::Failed;
            } else if (method == SOCKS5_NONE_ACCEPTABLE) {
                Telk_failf(t, "No authentication method was acceptable.");
                *px = TELKPX_NO_AUTH;
                return Step::Failed;
            } else {
                Telk_failf(t, "Undocumented SOCKS5 mode attempted to be used by server.");
                *px = TELKPX_UNKNOWN_MODE;
                return Step::Failed;
            }
            continue;
        }
        case SocksState::Socks5AuthInit: {
            char const* user = c.proxy_user;
            char const* pass = c.proxy_password;
            // If either the user or the password is missing, both are sent empty, and the message
            // is just 1, 0, 0.
            size_t ulen = user && pass ? strlen(user) : 0;
            size_t plen = user && pass ? strlen(pass) : 0;
            // Each length travels in a single byte, so 255 is the limit for the user and for the
            // password.
            if (ulen > 255) {
                Telk_failf(t, "Excessive username length for proxy auth");
                *px = TELKPX_LONG_USER;
                return Step::Failed;
            }
            if (plen > 255) {
                Telk_failf(t, "Excessive password length for proxy auth");
                *px = TELKPX_LONG_PASSWD;
                return Step::Failed;
            }
            size_t n = 0;
            // This 1 is the version of the user/password exchange, not the SOCKS version. User
            // "joe" with password "pw" gives 1, 3, joe, 2, pw: 8 bytes in all.
            c.buffer[n++] = 1;
            c.buffer[n++] = static_cast<unsigned char>(ulen);
            if (ulen)
                memcpy(c.buffer + n, user, ulen);
            n += ulen;
            c.buffer[n++] = static_cast<unsigned char>(plen);
            if (plen)
                memcpy(c.buffer + n, pass, plen);
            n += plen;
            c.outp = c.buffer;
            c.outstanding = n;
            c.state = SocksState::Socks5AuthSend;
            continue;
        }
        // While the send is incomplete the buffer has to stay intact, as outp still points at
        // unsent bytes in it. Both completion and failure wipe it.
        case SocksState::Socks5AuthSend: {
            Step s = send_step(cf, t, c, TELKPX_SEND_AUTH, "SOCKS5 sub-negotiation request", px);
            // The credentials are not kept in the buffer longer than needed.
            if (s != Step::Again)
                memset(c.buffer, 0, sizeof(c.buffer));
            if (s != Step::Complete)
                return s;
            expect(c, 0, 2, SocksState::Socks5AuthRead);
            continue;
        }
        case SocksState::Socks5AuthRead: {
            Step s = recv_step(cf, t, c, TELKPX_RECV_AUTH, "SOCKS5 sub-negotiation response", px);
            if (s != Step::Complete)
                return s;
            // The second byte is the status, and anything but zero is a refusal. The first byte
            // appears only in the message.
            if (c.buffer[1] != 0) {
                Telk_failf(t, "User was rejected by the SOCKS5 server (%d %d).", c.buffer[0], c.buffer[1]);
                *px = TELKPX_USER_REJECTED;
                return Step::Failed;
            }
            c.state = SocksState::ReqInit;
            continue;
        }
        // The buffer last held a proxy reply, so the request starts afresh: version 5, command 1
        // (connect) and a reserved zero. The address type goes in at reqlen 3, possibly in a later
        // call after a lookup.
        case SocksState::ReqInit: {
            c.buffer[0] = 5;
            c.buffer[1] = 1;
            c.buffer[2] = 0;
            c.reqlen = 3;
            if (remote) {
                c.state = SocksState::Socks5ResolveRemote;
                continue;
            }
            Step s = start_resolve(t, c, "SOCKS5", px);
            if (s != Step::Complete)
                return s;
            continue;
        }
        case SocksState::Resolving: {
            Step s = check_resolve(t, c, px);
            if (s != Step::Complete)
                return s;
            continue;
        }
        case SocksState::Resolved: {
            // The family follows the connection's IP version setting. With no preference, the
            // first IPv4 or IPv6 address in the answer is taken.
            uint8_t want = cf->conn->dns.ip_version;
            int family = want == TELK_IPRESOLVE_V4   ? AF_INET
                         : want == TELK_IPRESOLVE_V6 ? AF_INET6
                                                     : AF_UNSPEC;
            AddressList const* addr = first_address(c.dns, family);
            if (!addr) {
                Telk_failf(t, "Failed to resolve \"%s\" for SOCKS5 connect.", c.hostname);
                *px = TELKPX_RESOLVE_HOST;
                return Step::Failed;
            }
            char text[INET6_ADDRSTRLEN];
            if (addr->family == AF_INET6) {
                auto const* sin6 = reinterpret_cast<sockaddr_in6 const*>(addr->addr);
                // Address type 4 is followed by 16 bytes of IPv6 address; type 1 below is followed
                // by 4 bytes of IPv4. The bytes are copied as they are, being in network order
                // already.
                c.buffer[c.reqlen++] = 4;
                memcpy(c.buffer + c.reqlen, &sin6->sin6_addr, 16);
                c.reqlen += 16;
                inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
                Telk_infof(t, "SOCKS5 connect to [%s]:%d (locally resolved)", text, c.remote_port);
            } else {
                auto const* sin = reinterpret_cast<sockaddr_in const*>(addr->addr);
                c.buffer[c.reqlen++] = 1;
                memcpy(c.buffer + c.reqlen, &sin->sin_addr, 4);
                c.reqlen += 4;
                inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
                Telk_infof(t, "SOCKS5 connect to %s:%d (locally resolved)", text, c.remote_port);
            }
            // Must come after the address has been copied, since addr points into the entry
            // released here.
            Telk_resolv_unlink(t, &c.dns);
            put_port(c);
            continue;
        }
        case SocksState::Socks5ResolveRemote: {
            unsigned char v4[4];
            unsigned char v6[16];
            // A target marked as an IPv6 literal must parse as one. When the target is the HTTP
            // proxy the mark is ignored, and its name is tried as IPv4 and then sent as a name.
            if (cf->conn->bits.ipv6_ip && !c.via_http_proxy) {
                if (inet_pton(AF_INET6, c.hostname, v6) != 1) {
                    *px = TELKPX_BAD_ADDRESS_TYPE;
                    return Step::Failed;
                }
                c.buffer[c.reqlen++] = 4;
                memcpy(c.buffer + c.reqlen, v6, 16);
                c.reqlen += 16;
            } else if (inet_pton(AF_INET, c.hostname, v4) == 1) {
                c.buffer[c.reqlen++] = 1;
                memcpy(c.buffer + c.reqlen, v4, 4);
                c.reqlen += 4;
            } else {
                // Type 3 is a length byte followed by the name without a closing zero.
                // "example.com" takes 2 + 11 bytes, so reqlen grows from 3 to 16, and to 18 with
                // the port.
                size_t hlen = strlen(c.hostname);
                c.buffer[c.reqlen++] = 3;
                c.buffer[c.reqlen++] = static_cast<unsigned char>(hlen);
                memcpy(c.buffer + c.reqlen, c.hostname, hlen);
                c.reqlen += hlen;
            }
            Telk_infof(t, "SOCKS5 connect to %s:%d (remotely resolved)", c.hostname, c.remote_port);
            put_port(c);
            continue;
        }
        case SocksState::ReqSending: {
            Step s = send_step(cf, t, c, TELKPX_SEND_REQUEST, "SOCKS5 connect request", px);
            if (s != Step::Complete)
                return s;
            // Five bytes are enough to know the full length: version, reply code, reserved byte,
            // address type and the first address byte, which for a name is its length.
            expect(c, 0, SOCKS5_REPLY_HEAD, SocksState::Socks5ReqRead);
            continue;
        }
        case SocksState::Socks5ReqRead: {
            Step s = recv_step(cf, t, c, TELKPX_RECV_REQACK, "SOCKS5 connect request ack", px);
            if (s != Step::Complete)
                return s;
            if (c.buffer[0] != 5) {
                Telk_failf(t, "SOCKS5 reply has wrong version, version should be 5.");
                *px = TELKPX_BAD_VERSION;
                return Step::Failed;
            }
            // The reply code is judged before the address is read, so a refusal is reported
            // without waiting for the remaining bytes.
            if (c.buffer[1] != 0) {
                Telk_failf(t, "cannot complete SOCKS5 connection to %s. (%d)", c.hostname, c.buffer[1]);
                *px = socks5_reply_code(c.buffer[1]);
                return Step::Failed;
            }
            // The rest after the first address byte: the address, then two port bytes.
            size_t rest = 0;
            // One address byte has been read already. IPv4 therefore needs 3 more and IPv6 needs
            // 15, plus two for the port. For a name that byte was its length, so 11 means 11 + 2 =
            // 13 more.
            switch (c.buffer[3]) {
            case 1: rest = 3 + 2; break;
            case 3: rest = size_t(c.buffer[4]) + 2; break;
            case 4: rest = 15 + 2; break;
            default:
                Telk_failf(t, "SOCKS5 reply has wrong address type.");
                *px = TELKPX_BAD_ADDRESS_TYPE;
                return Step::Failed;
            }
            // Stored behind the head, at most 5 + 255 + 2 = 262 bytes in total. The address itself
            // is not used, but it has to be taken off the stream, or the filters above would read
            // it as data from the target.
            expect(c, SOCKS5_REPLY_HEAD, rest, SocksState::Socks5ReqReadMore);
            continue;
        }
        case SocksState::Socks5ReqReadMore: {
            Step s = recv_step(cf, t, c, TELKPX_RECV_ADDRESS, "SOCKS5 connect request address", px);
            if (s != Step::Complete)
                return s;
            Telk_infof(t, "SOCKS5 request granted.");
            c.state = SocksState::Done;
            return Step::Complete;
        }
        default: return Step::Complete;
        }
    }
}

// Chooses what the proxy is asked to connect to. An HTTP proxy, if there is one, comes first, as
// it is the next hop after the SOCKS proxy. The strings stay owned by the connection, which must
// keep them while the handshake runs.
void take_target(ConnFilter* cf, SocksCtx& c)
{
    Connection* conn = cf->conn;
    if (conn->bits.httpproxy) {
        c.hostname = conn->http_proxy.host.name;
        c.remote_port = conn->http_proxy.port;
        c.via_http_proxy = true;
    } else {
        // Host and port are chosen separately, each in the order secondary (socket index 1 only),
        // connect-to override, then the connection's own. With only a port override, the original
        // host is kept and just the port changes.
        if (cf->sockindex == 1 && conn->secondaryhostname)
            c.hostname = conn->secondaryhostname;
        else if (conn->bits.conn_to_host)
            c.hostname = conn->conn_to_host.name;
        else
            c.hostname = conn->host.name;
        if (cf->sockindex == 1 && conn->secondary.remote_port > 0)
            c.remote_port = conn->secondary.remote_port;
        else if (conn->bits.conn_to_port)
            c.remote_port = conn->conn_to_port;
        else
            c.remote_port = conn->remote_port;
    }
    c.proxy_user = conn->socks_proxy.user;
    c.proxy_password = conn->socks_proxy.passwd;
}

// Brings up the filters below, then advances the handshake as far as the socket allows. Waiting is
// reported as success with *done false, so callers must look at *done and not only at the result.
TELKcode socks_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    // No SOCKS bytes can move until the transport is up. Its *done covers only the lower filters
    // and is cleared again afterwards, because this filter still has its own work to do.
    TELK_TRY(Telk_conn_cf_connect(cf->next, t, done));
    if (!*done)
        return TELKE_OK;
    *done = false;
    if (!cf->ctx) {
        cf->ctx = create<SocksCtx>();
        if (!cf->ctx)
            return TELKE_OUT_OF_MEMORY;
    }
    SocksCtx& c = *sctx(cf);
    // Runs once per context, so later calls resume with the same target and credentials.
    if (c.state == SocksState::Init) {
        c.state = SocksState::ConnectInit;
        take_target(cf, c);
    }
    // Each handshake function serves two proxy types. They differ in who resolves the name: this
    // side for SOCKS4 and SOCKS5, the proxy for SOCKS4a and the hostname variant.
    uint8_t type = cf->conn->socks_proxy.proxytype;
    int px = TELKPX_OK;
    Step s;
    switch (type) {
    case PROXY_SOCKS4:
    case PROXY_SOCKS4A: s = socks4_run(cf, t, c, type == PROXY_SOCKS4A, &px); break;
    case PROXY_SOCKS5:
    case PROXY_SOCKS5_HOSTNAME: s = socks5_run(cf, t, c, type == PROXY_SOCKS5_HOSTNAME, &px); break;
    default: Telk_failf(t, "unknown proxytype option given"); return TELKE_COULDNT_CONNECT;
    }
    // The detailed reason goes into the transfer's info, while the result code is the same for all
    // handshake failures.
    if (s == Step::Failed) {
        t->info.proxy_error = px;
        return TELKE_PROXY;
    }
    if (s == Step::Again || c.state != SocksState::Done)
        return TELKE_OK;
    // The handshake state is not needed from here on. With connected set, later calls return at
    // the top and do not create a new context.
    cf->connected = true;
    free_state(cf, t);
    *done = true;
    return TELKE_OK;
}

// Drops the handshake state along with the connected flag, so a later connect starts again from
// Init with a new target and greeting. The filters below are closed last.
void socks_close(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "close");
    cf->connected = false;
    free_state(cf, t);
    if (cf->next)
        Telk_conn_cf_close(cf->next, t);
}

void socks_destroy(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "destroy");
    free_state(cf, t);
}

// Until the handshake is done the peer is the SOCKS proxy itself, so its name and port are
// reported. Afterwards the question goes to the filter below.
void socks_get_host(ConnFilter* cf, Transfer* t, char const** host, char const** display_host, int* port)
{
    if (cf->connected && cf->next) {
        cf->next->type->get_host(cf->next, t, host, display_host, port);
        return;
    }
    *host = cf->conn->socks_proxy.host.name;
    *display_host = cf->conn->socks_proxy.host.dispname;
    *port = cf->conn->socks_proxy.port;
}

// Adds interest only while this filter's own handshake is running. Before the transport is up, and
// after completion, the set is left as it is.
void socks_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    SocksCtx* c = sctx(cf);
    if (cf->connected || !c || !cf->next || !cf->next->connected)
        return;
    // States that wait for a reply or a lookup ask for readability, and the others ask for
    // writability. A new state that waits for input has to be added here, or the transfer would
    // wait for the wrong event.
    bool want_in = c->state == SocksState::Read || c->state == SocksState::Socks5AuthRead ||
                   c->state == SocksState::Resolving || c->state == SocksState::Socks5ReqRead ||
                   c->state == SocksState::Socks5ReqReadMore;
    Telk_pollset_set(t, ps, Telk_conn_cf_get_socket(cf, t), want_in, !want_in);
}

} // namespace

// Only destroy, connect, close, get_host and adjust_pollset are specific to this filter. The
// shared defaults fill the other slots, including send and recv.
constinit FilterType const kSocksProxyFilter = {
    .name = "SOCKS-PROXYY",
    .flags = FILTER_IP_CONNECT | FILTER_PROXY,
    .trace = FILTER_TRACE_SOCKS_PROXY,
    .destroy = socks_destroy,
    .connect = socks_connect,
    .close = socks_close,
    .shutdown = Telk_cf_def_shutdown,
    .get_host = socks_get_host,
    .adjust_pollset = socks_adjust_pollset,
    .data_pending = Telk_cf_def_data_pending,
    .send = Telk_cf_def_send,
    .recv = Telk_cf_def_recv,
    .control = Telk_cf_def_control,
    .is_alive = Telk_cf_def_is_alive,
    .keep_alive = Telk_cf_def_keep_alive,
    .query = Telk_cf_def_query,
};

// Adds the filter directly after cf_at in its chain. The context is not made here; socks_connect
// allocates it when the transport is up.
TELKcode Telk_cf_socks_proxy_insert_after(ConnFilter* cf_at, Transfer*)
{
    ConnFilter* cf = nullptr;
    TELK_TRY(Telk_cf_create(&cf, &kSocksProxyFilter, nullptr));
    // Set before insertion because the handlers read both: the connection supplies the proxy
    // record and the target, and the socket index decides whether the secondary host applies.
    cf->conn = cf_at->conn;
    cf->sockindex = cf_at->sockindex;
    Telk_conn_cf_insert_after(cf_at, cf);
    return TELKE_OK;
}

} // namespace telk

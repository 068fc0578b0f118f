// ProtocolHandler: the static descriptor of one URL scheme, and the scheme registry.
//
// The engine never names a protocol: it calls these slots at fixed points of a transfer's life and
// tests the flag bits. A null slot means the protocol has no such step; the engine's wrappers decide
// what that means at each call point (for example, without write_response received bytes go to the
// writer stack as body).
//
// Each protocol module defines its own descriptors (lib/http/, lib/proto/), starting from
// Telk_protocol_descriptor; the registry (lib/compose/protocols.cpp) lists them and answers the
// lookups declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
struct Pollset;

// Scheme properties.
inline constexpr uint32_t PROTO_FLAG_SSL = 0x0001;  // TLS from the start
inline constexpr uint32_t PROTO_FLAG_DUAL = 0x0002; // a second (data) connection
inline constexpr uint32_t PROTO_FLAG_BIT2 = 0x0004;
inline constexpr uint32_t PROTO_FLAG_BIT3 = 0x0008;
inline constexpr uint32_t PROTO_FLAG_NONETWORK = 0x0010; // no network connection at all
inline constexpr uint32_t PROTO_FLAG_NEEDSPWD = 0x0020;  // anonymous login without a user name
inline constexpr uint32_t PROTO_FLAG_BIT6 = 0x0040;
inline constexpr uint32_t PROTO_FLAG_CREDSPERREQUEST = 0x0080;
inline constexpr uint32_t PROTO_FLAG_ALPN = 0x0100;
inline constexpr uint32_t PROTO_FLAG_URLOPTIONS = 0x0400; // login options after ';' in the user part
inline constexpr uint32_t PROTO_FLAG_PROXY_AS_HTTP = 0x0800;
inline constexpr uint32_t PROTO_FLAG_WILDCARD = 0x1000;
inline constexpr uint32_t PROTO_FLAG_USERPWDCTRL = 0x2000; // control bytes allowed in credentials
inline constexpr uint32_t PROTO_FLAG_NOTCPPROXY = 0x4000;  // cannot go through a CONNECT tunnel

// Protocol bits, as used by TELKOPT_PROTOCOLS, TELKOPT_REDIR_PROTOCOLS and TELKINFO_PROTOCOL.
inline constexpr uint32_t PROTO_HTTP = 0x1;
inline constexpr uint32_t PROTO_HTTPS = 0x2;
inline constexpr uint32_t PROTO_FTP = 0x4;
inline constexpr uint32_t PROTO_FTPS = 0x8;
inline constexpr uint32_t PROTO_SCP = 0x10;
inline constexpr uint32_t PROTO_SFTP = 0x20;
inline constexpr uint32_t PROTO_TELNET = 0x40;
inline constexpr uint32_t PROTO_DICT = 0x200;
inline constexpr uint32_t PROTO_FILE = 0x400;
inline constexpr uint32_t PROTO_TFTP = 0x800;
inline constexpr uint32_t PROTO_IMAP = 0x1000;
inline constexpr uint32_t PROTO_IMAPS = 0x2000;
inline constexpr uint32_t PROTO_POP3 = 0x4000;
inline constexpr uint32_t PROTO_POP3S = 0x8000;
inline constexpr uint32_t PROTO_SMTP = 0x10000;
inline constexpr uint32_t PROTO_SMTPS = 0x20000;
inline constexpr uint32_t PROTO_RTSP = 0x40000;
inline constexpr uint32_t PROTO_GOPHER = 0x2000000;
inline constexpr uint32_t PROTO_SMB = 0x4000000;
inline constexpr uint32_t PROTO_SMBS = 0x8000000;
inline constexpr uint32_t PROTO_MQTT = 0x10000000;
inline constexpr uint32_t PROTO_GOPHERS = 0x20000000;
inline constexpr uint32_t PROTO_WS = 0x40000000;
inline constexpr uint32_t PROTO_WSS = 0x80000000;
// HTTP, HTTPS, WS and WSS: the schemes that speak HTTP on the wire.
inline constexpr uint32_t PROTO_FAMILY_HTTP = PROTO_HTTP | PROTO_HTTPS | PROTO_WS | PROTO_WSS;

// What a follow-up request is for.
enum class FollowKind : uint8_t {
    Fake = 1,     // a location that is not followed: only recorded for TELKINFO_REDIRECT_URL
    Retry = 2,    // repeat the request on a new connection
    Redirect = 3, // follow the redirect the response asked for
};

// Bits of check_connection's argument and result.
inline constexpr unsigned CONNCHECK_ISDEAD = 1;    // argument: is it dead?
inline constexpr unsigned CONNCHECK_KEEPALIVE = 2; // argument: keep it alive
inline constexpr unsigned CONNCHECK_REUSE = 4;     // argument: may this transfer take it over?
inline constexpr unsigned CONNRESULT_DEAD = 1;     // result: the connection is dead
inline constexpr unsigned CONNRESULT_REFUSE = 2;   // result: not for this transfer (CONNCHECK_REUSE)

struct ProtocolHandler {
    char const* scheme; // lower case; "SCP", "SFTP", "WS" and "WSS" in upper case

    // Prepares per-transfer protocol state while a connection is chosen, before the port is fixed.
    TELKcode (*setup_connection)(Transfer* t, Connection* c);
    // Starts the request; *done when it is complete enough to go on to DO_MORE or DID.
    TELKcode (*do_it)(Transfer* t, bool* done);
    // Finishes the request (run by multi_done once the transfer reached PROTOCONNECT).
    TELKcode (*done)(Transfer* t, TELKcode status, bool premature);
    // Continues a second request phase: *control 1 goes to DID, other non-zero back to DOING, 0 again.
    TELKcode (*do_more)(Transfer* t, int* control);
    // Protocol-level connect after the transport connected, and its continuation.
    TELKcode (*protocol_connect)(Transfer* t, bool* done);
    TELKcode (*protocol_connecting)(Transfer* t, bool* done);
    // Continues the request until *done.
    TELKcode (*doing)(Transfer* t, bool* done);
    // The sockets to wait on in the matching states.
    TELKcode (*pollset_protocol_connect)(Transfer* t, Connection* c, Pollset* ps);
    TELKcode (*pollset_doing)(Transfer* t, Connection* c, Pollset* ps);
    TELKcode (*pollset_do_more)(Transfer* t, Connection* c, Pollset* ps);
    TELKcode (*pollset_performing)(Transfer* t, Connection* c, Pollset* ps);
    // Releases the protocol state of a connection before it closes.
    TELKcode (*disconnect)(Transfer* t, Connection* c, bool dead_connection);
    // Consumes received bytes; without it they go to the writer stack as body.
    TELKcode (*write_response)(Transfer* t, char const* buf, size_t len, bool eos);
    // Consumes response header bytes.
    TELKcode (*write_response_header)(Transfer* t, char const* buf, size_t len);
    // Liveness check (CONNCHECK_ISDEAD) or keep-alive (CONNCHECK_KEEPALIVE) of a pooled connection;
    // returns CONNRESULT_* bits.
    unsigned (*check_connection)(Transfer* t, Connection* c, unsigned checks);
    // Binds a transfer to a connection's protocol state.
    void (*attach)(Transfer* t, Connection* c);
    // Computes the URL of a follow-up request; success sends the transfer back to SETUP.
    TELKcode (*follow)(Transfer* t, char const* url, FollowKind kind);

    uint32_t default_port;
    uint32_t protocol; // this scheme's PROTO_* bit
    uint32_t family;   // the protocol bit shared by the plain and the TLS variant
    uint32_t flags;    // PROTO_FLAG_* bits
};

// A descriptor with the scheme's properties and no operation slot: modules fill in the slots they
// have. A scheme known to the registry whose module defines no operations ends a transfer as an
// unsupported protocol.
constexpr ProtocolHandler Telk_protocol_descriptor(char const* scheme, uint32_t port, uint32_t protocol,
                                                   uint32_t family, uint32_t flags)
{
    return ProtocolHandler{
        .scheme = scheme,
        .setup_connection = nullptr,
        .do_it = nullptr,
        .done = nullptr,
        .do_more = nullptr,
        .protocol_connect = nullptr,
        .protocol_connecting = nullptr,
        .doing = nullptr,
        .pollset_protocol_connect = nullptr,
        .pollset_doing = nullptr,
        .pollset_do_more = nullptr,
        .pollset_performing = nullptr,
        .disconnect = nullptr,
        .write_response = nullptr,
        .write_response_header = nullptr,
        .check_connection = nullptr,
        .attach = nullptr,
        .follow = nullptr,
        .default_port = port,
        .protocol = protocol,
        .family = family,
        .flags = flags,
    };
}

// The descriptor of a scheme, compared ignoring ASCII case over exactly len bytes; null when the
// scheme is not one of this build's 24.
ProtocolHandler const* Telk_lookup_scheme(char const* name, size_t len);
ProtocolHandler const* Telk_lookup_scheme_string(char const* name);
// The registry slot a name hashes to (exposed for tests of the hash).
uint32_t Telk_scheme_slot(char const* name, size_t len);

// Every descriptor of this build, in registry order, for the code that lists them (version
// information, PROTOCOLS_STR).
struct ProtocolList {
    ProtocolHandler const* const* entries;
    size_t count;
};
ProtocolList Telk_all_protocols();

} // namespace telk

// Inside the TLS layer: the filter context and the backend descriptor the filter drives.
#pragma once

#include "conn/cfilters.h"
#include "vtls/vtls.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

class DynBuf;

enum class TlsPeerKind : uint8_t { Name, Ipv4, Ipv6 };

// Who a TLS filter talks to.
struct TlsPeer {
    char* hostname; // owned
    char* dispname; // owned, or the same pointer as hostname
    char* sni;      // owned, or null (addresses have none)
    TlsPeerKind kind;
    int port;
    int transport;
};

// ALPN protocol names offered; at most three of at most 9 bytes.
inline constexpr size_t ALPN_ENTRIES_MAX = 3;
inline constexpr size_t ALPN_NAME_MAX = 10;
inline constexpr size_t ALPN_PROTO_BUF_MAX = 32;
struct AlpnSpec {
    char entries[ALPN_ENTRIES_MAX][ALPN_NAME_MAX];
    size_t count;
};
struct AlpnProtoBuf {
    unsigned char data[ALPN_PROTO_BUF_MAX];
    size_t len;
};
// Length-prefixed wire form; TELKE_FAILED_INIT for a name too long or a result over 32 bytes.
[[nodiscard]] TELKcode Telk_alpn_to_proto_buf(AlpnProtoBuf* buf, AlpnSpec const* spec);
// The names joined with ','.
[[nodiscard]] TELKcode Telk_alpn_to_proto_str(AlpnProtoBuf* buf, AlpnSpec const* spec);

enum class TlsConnState : uint8_t { None, Deferred, Complete };
enum class TlsConnectStep : uint8_t { Step1, Step2, Step3, Done };
enum class TlsEarlyData : uint8_t { None, Await, Sending, Sent, Accepted, Rejected };
enum class TlsIoNeed : uint8_t { None, Recv, Send };

struct TlsBackend;

struct TlsFilterCtx {
    TlsBackend const* backend;
    TlsPeer peer;
    AlpnSpec const* alpn; // the offer, or null
    void* backend_data;   // owned, backend->data_size bytes
    Transfer* call_data;  // the transfer of the operation running now
    TimePoint handshake_done;
    char* negotiated_alpn; // owned
    size_t earlydata_max;
    size_t earlydata_skip;
    TlsConnState state;
    TlsConnectStep connecting_state;
    TlsEarlyData earlydata_state;
    TlsIoNeed io_need;
    bool peer_closed : 1;
    bool version_checked : 1;
};

inline TlsFilterCtx* tls_ctx(ConnFilter const* cf)
{
    return static_cast<TlsFilterCtx*>(cf->ctx);
}

// The connection's primary record a filter uses (the proxy's for "SSL-PROXY") and the transfer's.
TlsPrimaryConfig const& Telk_ssl_cf_conn_config(ConnFilter const* cf);
void Telk_ssl_cf_easy_config(ConnFilter const* cf, Transfer* t, TlsConfig* out);

// Records what the server chose over ALPN on the connection (proto null: nothing chosen).
[[nodiscard]] TELKcode Telk_alpn_set_negotiated(ConnFilter* cf, Transfer* t, unsigned char const* proto,
                                                size_t len);

// The descriptor of a TLS implementation; missing operations are null.
struct TlsBackend {
    int id;
    char const* name;
    unsigned supports; // SSLSUPP_* mask bits
    size_t data_size;  // per-filter backend data

    bool (*global_init)();
    void (*global_cleanup)();
    size_t (*version_string)(char* buf, size_t size);
    TELKcode (*shutdown_step)(ConnFilter* cf, Transfer* t, bool send_shutdown, bool* done);
    bool (*has_pending_data)(ConnFilter const* cf, Transfer const* t);
    TELKcode (*random_bytes)(Transfer* t, unsigned char* buf, size_t len);
    bool (*supports_cert_status)();
    TELKcode (*connect_step)(ConnFilter* cf, Transfer* t, bool* done);
    void (*adjust_pollset)(ConnFilter* cf, Transfer* t, Pollset* ps);
    void* (*get_internal_handle)(TlsFilterCtx* ctx, int info);
    void (*close_session)(ConnFilter* cf, Transfer* t);
    void (*close_all)(Transfer* t);
    TELKcode (*select_engine)(Transfer* t, char const* name);
    TELKcode (*engine_as_default)(Transfer* t);
    telk_slist* (*list_engines)(Transfer* t);
    bool (*false_start_supported)();
    TELKcode (*sha256)(unsigned char const* in, size_t len, unsigned char* out, size_t outsize);
    ssize_t (*recv_app_data)(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err);
    ssize_t (*send_app_data)(ConnFilter* cf, Transfer* t, void const* buf, size_t len, TELKcode* err);
    TELKcode (*channel_binding)(Transfer* t, int sockindex, DynBuf* out);
};

// ---- Session cache points
//
// Where a TLS session cache plugs in. Until one exists nothing is kept: a take finds nothing and a put
// drops the session. A put hands over der (a block from tmalloc) in every case.
struct TlsSessionTaken {
    unsigned char const* der; // the serialised session, valid until Telk_ssl_session_return
    size_t der_len;
    char const* alpn;     // the protocol negotiated with it, or null
    size_t earlydata_max; // the early data it allows
    void* entry;          // the cache's own handle
};
bool Telk_ssl_session_take(ConnFilter* cf, Transfer* t, TlsSessionTaken* out);
void Telk_ssl_session_return(ConnFilter* cf, Transfer* t, TlsSessionTaken* taken);
void Telk_ssl_session_put(ConnFilter* cf, Transfer* t, unsigned char* der, size_t der_len, int version,
                          int64_t expires_at, size_t earlydata_max);
// Forgets every session of the filter's peer (after its certificate failed the checks).
void Telk_ssl_session_purge(ConnFilter* cf, Transfer* t);

// The pollset from the filter's I/O need: readable or writable on the socket below.
void Telk_ssl_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps);

extern TlsBackend const Telk_ossl_backend;

} // namespace telk

// Connection creation and reuse: from a transfer's URL and settings to a Connection that is reused
// from the pool or made, registered and resolved; and the filters that build a new chain ("SETUP")
// and race the address families ("HAPPY-EYEBALLS").
#pragma once

#include "util/forward.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct HostName;
struct ConnSpare;

// The password of an anonymous login (PROTO_FLAG_NEEDSPWD handlers without a user): an address-like
// text, as anonymous servers traditionally ask for.
inline constexpr char const* ANONYMOUS_USER = "anonymous";
inline constexpr char const* ANONYMOUS_PASSWORD = "ftp@example.com";

// Proxy ports used when neither the proxy string nor TELKOPT_PROXYPORT gives one.
inline constexpr int DEFAULT_PROXY_PORT = 1080;
inline constexpr int DEFAULT_HTTPS_PROXY_PORT = 443;
inline constexpr size_t MAX_HOSTNAME_LENGTH = 65535;
// Defaults of the age limits of pooled connections, in seconds, and of the upkeep interval.
inline constexpr long DEFAULT_MAXAGE_CONN = 118;
inline constexpr int64_t DEFAULT_UPKEEP_INTERVAL_MS = 60000;
inline constexpr int64_t DEFAULT_HAPPY_EYEBALLS_TIMEOUT_MS = 200;

// ALPN ids.
inline constexpr int ALPN_NONE = 0;
inline constexpr int ALPN_H1 = 8;
inline constexpr int ALPN_H2 = 16;
inline constexpr int ALPN_H3 = 32;

// The whole connection set-up of CONNECT: TELKE_NO_CONNECTION_AVAILABLE (89) parks the transfer.
// *async while a lookup runs; *protocol_done when nothing more is needed to connect.
[[nodiscard]] TELKcode Telk_connect(Transfer* t, bool* async, bool* protocol_done);
// A new connection for t's URL and settings, not yet pooled, attached or resolved: handler, hosts,
// ports, proxies, credentials, connect-to and the destination key.
[[nodiscard]] TELKcode Telk_conn_build(Transfer* t, Connection** conn);
// Frees the storage kept from candidate connections.
void Telk_conn_spare_free(ConnSpare& spare);
// Binds t to conn as one of its users (t->conn, the in-use count, the connection's share of name
// resolution) and lets the handler bind its protocol state; releasing it clears t->conn.
void Telk_attach_connection(Transfer* t, Connection* conn);
void Telk_detach_connection(Transfer* t);

// The error of a transfer whose protocol this build cannot run: "Protocol \"%s\" not supported" and
// TELKE_UNSUPPORTED_PROTOCOL.
[[nodiscard]] TELKcode Telk_protocol_unsupported(Transfer* t, char const* scheme);

// Starts connecting t's connection once its address is known.
[[nodiscard]] TELKcode Telk_setup_conn(Transfer* t, bool* protocol_done);

inline constexpr int CONNCTRL_KEEP = 0;
inline constexpr int CONNCTRL_CONNECTION = 1;
inline constexpr int CONNCTRL_STREAM = 2;
void Telk_conncontrol(Connection* conn, int mode);
// The host the connection talks to first: the SOCKS proxy, else the HTTP proxy, else the connect-to
// host, else the origin.
HostName const* Telk_conn_peer_host(Connection const* conn);
void Telk_verboseconnect(Transfer* t, Connection* conn, int sockindex);
bool Telk_conn_seems_dead(Connection* conn, Transfer* t, TimePoint now);
[[nodiscard]] TELKcode Telk_conn_upkeep(Transfer* t, Connection* conn, TimePoint now);

// user ":" password ";" options; each output may be null (not wanted). Absent parts are null.
[[nodiscard]] TELKcode Telk_parse_login_details(char const* text, size_t length, char** user, char** password,
                                                char** options);
// The scheme length of url (0 when none), the scheme copied lower-cased into buf.
size_t Telk_is_absolute_url(char const* url, char* buf, size_t size, bool guess_scheme);
// The transfer error for a URL error: unsupported scheme, out of memory and a refused user name keep
// their meaning, every other one is a malformed URL.
TELKcode Telk_uc_to_telkcode(TELKUcode uc);

// Whether host is exempt from proxying by the no-proxy list.
bool Telk_noproxy_match(char const* host, char const* list);

// Looks for a pooled connection that can carry t instead of needle; attaches it when found.
bool Telk_find_reusable(Transfer* t, Connection* needle, Connection** found, bool* force_reuse,
                        bool* wait_pipe);
// Whether the TLS settings the two connections were made with (the origin's, or the HTTPS proxy's with
// proxy) allow one to serve for the other (Telk_ssl_config_equal).
bool Telk_conn_tls_config_match(Connection const* needle, Connection const* conn, bool proxy);

int Telk_alpn2alpnid(char const* name, size_t length);
// Puts a "SETUP" filter on top of the chain sockindex of conn unless that chain exists.
[[nodiscard]] TELKcode Telk_conn_setup(Transfer* t, Connection* conn, int sockindex, DnsEntry* remotehost,
                                       int ssl_mode);
// A "SETUP" filter spliced directly below cf_at.
[[nodiscard]] TELKcode Telk_cf_setup_insert_after(ConnFilter* cf_at, Transfer* t, DnsEntry* remotehost,
                                                  int transport, int ssl_mode);

// A "HAPROXY" filter spliced directly below cf_at: the PROXY protocol line goes out first.
[[nodiscard]] TELKcode Telk_cf_haproxy_insert_after(ConnFilter* cf_at, Transfer* t);
// "SOCKS-PROXYY", without state until it first connects, spliced below cf_at.
[[nodiscard]] TELKcode Telk_cf_socks_proxy_insert_after(ConnFilter* cf_at, Transfer* t);

// For HTTPS with ALPN: an "HTTPS-CONNECT" filter on top of the chain sockindex, which sets the
// connection up in a sub-chain of its own; *installed tells whether it did (else "SETUP" serves).
[[nodiscard]] TELKcode Telk_cf_https_setup(Transfer* t, Connection* conn, int sockindex, DnsEntry* remotehost,
                                           bool* installed);

extern constinit FilterType const kSetupFilter;         // "SETUP"
extern constinit FilterType const kHttpsConnectFilter;  // "HTTPS-CONNECT"
extern constinit FilterType const kHaproxyFilter;       // "HAPROXY"
extern constinit FilterType const kHappyEyeballsFilter; // "HAPPY-EYEBALLS"

} // namespace telk

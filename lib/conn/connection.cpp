#include "conn/connection.h"

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/cpool.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "util/alloc.h"
#include "util/debug_assert.h"
#include "vtls/vtls.h"

#include <new>

namespace telk {

namespace {

void hostname_free(HostName& h)
{
    tfree_and_null(h.rawalloc);
    tfree_and_null(h.encalloc);
    h.name = nullptr;
    h.dispname = nullptr;
}

void proxy_free(ProxyInfo& p)
{
    hostname_free(p.host);
    tfree_and_null(p.user);
    tfree_and_null(p.passwd);
}

// One more or one fewer transfer uses conn. The count and the bundle's idle list are read by reuse
// searches of other threads sharing the pool: they change under its lock.
void count_use(Transfer* t, Connection* conn, bool attach)
{
    CpoolLockScope lock(conn->bits.in_pool ? Telk_cpool_of(t) : nullptr);
    if (attach)
        ++conn->xfers_attached;
    else
        --conn->xfers_attached;
    // Called after the count changed and still inside the lock scope, so the pool sees the new
    // number, such as 0 after the last detach.
    Telk_cpool_conn_use_changed(conn);
}

} // namespace

void Telk_conn_mark_for_closing(Transfer* t, char const* reason)
{
    if (!t || !t->conn)
        return;
    t->conn->bits.close = true;
    if (reason)
        Telk_infof(t, "Mark connection for closing: %s", reason);
}

void Telk_attach_connection(Transfer* t, Connection* conn)
{
    TELK_DEBUG_ASSERT(!t->conn);
    t->conn = conn;
    count_use(t, conn, true);
    t->dns.conn = &conn->dns;
    if (conn->handler && conn->handler->attach)
        conn->handler->attach(t, conn);
}

void Telk_detach_connection(Transfer* t)
{
    Connection* conn = t->conn;
    if (!conn)
        return;
    // Every detach matches an attach; a count already at 0 is left there.
    TELK_DEBUG_ASSERT(conn->xfers_attached > 0);
    if (conn->xfers_attached)
        count_use(t, conn, false);
    if (t->dns.conn == &conn->dns)
        t->dns.conn = nullptr;
    t->conn = nullptr;
}

void Telk_conn_proto_set(Transfer* t, Connection* conn, ProtocolHandler const* owner, void* data)
{
    Telk_conn_proto_release(t, conn, false, nullptr);
    conn->proto = ConnProtoState{data, owner};
}

void* Telk_conn_proto_data(Connection const* conn, ProtocolHandler const* h)
{
    ProtocolHandler const* owner = conn->proto.owner;
    return owner && h && owner->family == h->family ? conn->proto.data : nullptr;
}

void* Telk_conn_proto_take(Connection* conn, ProtocolHandler const* h)
{
    void* data = Telk_conn_proto_data(conn, h);
    if (data)
        conn->proto = ConnProtoState{};
    return data;
}

void Telk_conn_proto_release(Transfer* t, Connection* conn, bool dead_connection,
                             TELKcode (*already_ran)(Transfer*, Connection*, bool))
{
    ProtocolHandler const* owner = conn->proto.owner;
    if (conn->proto.data && owner && owner->disconnect && owner->disconnect != already_ran)
        (void)owner->disconnect(t, conn, dead_connection);
    conn->proto = ConnProtoState{};
}

void Telk_conn_free(Transfer* t, Connection* conn)
{
    if (!conn)
        return;
    Telk_conn_clear(t, conn);
    destroy(conn);
}

void Telk_conn_ntlm_reset(Connection* conn)
{
    ntlm_clear(&conn->http_ntlm);
    ntlm_clear(&conn->proxy_ntlm);
    conn->http_ntlm_state = NTLMSTATE_NONE;
    conn->proxy_ntlm_state = NTLMSTATE_NONE;
    conn->ntlm_bound = false;
}

void Telk_conn_ntlm_bind(Connection* conn, Transfer const* t)
{
    auto halfway = [](int s) { return s == NTLMSTATE_TYPE1 || s == NTLMSTATE_TYPE2; };
    conn->ntlm_bound = halfway(conn->http_ntlm_state) || halfway(conn->proxy_ntlm_state);
    conn->ntlm_owner = t->id;
}

bool Telk_conn_ntlm_free_for(Connection const* conn, Transfer const* t)
{
    return !conn->ntlm_bound || conn->ntlm_owner == t->id;
}

bool Telk_conn_ntlm_in_progress(Connection const* conn)
{
    return conn->http_ntlm_state == NTLMSTATE_TYPE2 || conn->proxy_ntlm_state == NTLMSTATE_TYPE2;
}

void Telk_conn_clear(Transfer* t, Connection* conn)
{
    Telk_conn_proto_release(t, conn, true, nullptr);
    for (int i = 0; i < 2; ++i)
        Telk_conn_cf_discard_all(t, conn, i);
    Telk_resolv_unlink(t, &conn->dns.dns_entry);
    hostname_free(conn->host);
    hostname_free(conn->conn_to_host);
    proxy_free(conn->socks_proxy);
    proxy_free(conn->http_proxy);
    Telk_ssl_conn_config_cleanup(conn);
    char** texts[] = {&conn->destination,  &conn->hostname_resolve, &conn->secondaryhostname,
                      &conn->user,         &conn->passwd,           &conn->options,
                      &conn->sasl_authzid, &conn->oauth_bearer,     &conn->unix_domain_socket,
                      &conn->localdev,     &conn->haproxy_client_ip};
    for (char** p : texts)
        tfree_and_null(*p);
    Telk_conn_ntlm_reset(conn);
    conn->~Connection();
    new (conn) Connection{};
}

} // namespace telk

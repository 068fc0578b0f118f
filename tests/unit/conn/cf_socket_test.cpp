// Socket filters against real sockets made by the test: TCP on 127.0.0.1 and ::1, Unix sockets on a
// path and in the abstract namespace, an accepting filter, UDP, the socket callbacks and local binding.
#include "conn/cf_socket.h"
#include "conn_fixture.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/pollset.h"
#include "support/alloc_hooks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace conn_test;
using telk::ConnFilter;

// A socket closed when the test ends.
struct Fd {
    // -1 stands for "nothing held". The destructor and the move assignment test for fd >= 0, so
    // descriptor 0 counts as owned and is closed like the rest.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd const&) = delete;
    // Moving leaves -1 behind in the source, so just one object closes the descriptor. Copying is
    // deleted for the same reason, and the moves are what let connect_and_accept return an Fd and
    // occupy_port_run keep a vector of them.
    Fd(Fd&& o) noexcept : fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept
    {
        // Without this test a self-move would close the descriptor and then store its dead number
        // again, which a later close could apply to an unrelated socket.
        if (this != &o) {
            if (fd >= 0)
                close(fd);
            fd = o.release();
        }
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    // Hands the descriptor to the caller, who must now see that it gets closed.
    // AcceptFilterTakesTheIncomingConnection uses this to give its listener to the filter.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// An address the test listens on (or refuses connections at).
struct Endpoint {
    // The storage is large enough for the IPv4, IPv6 and Unix forms the tests put in it; len says
    // how much of it counts. A family of 0 means the endpoint was never filled in, which
    // sockopt_cb uses to tell whether it should connect.
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
    // Meant for IP endpoints only: a family that is not AF_INET is read as an IPv6 address, so a
    // Unix endpoint has no meaningful answer here.
    int port() const
    {
        if (family == AF_INET)
            return ntohs(reinterpret_cast<sockaddr_in const*>(&addr)->sin_port);
        return ntohs(reinterpret_cast<sockaddr_in6 const*>(&addr)->sin6_port);
    }
    // The entry points into this Endpoint's own storage, so the Endpoint must stay alive and in
    // place while the entry is in use. The socket type is SOCK_STREAM even for the UDP test, where
    // the transport argument decides what kind of socket is made.
    telk::AddressEntry entry() const
    {
        return {family, SOCK_STREAM, 0, size_t(len), reinterpret_cast<sockaddr const*>(&addr)};
    }
};

// A socket of the family bound to the loopback address on port (0: any), listening unless told not to.
bool loopback_socket(int family, int type, Fd& fd, Endpoint& ep, bool listening = true, int port = 0)
{
    // The assignment does not close an earlier descriptor, so fd must come in empty. When a later
    // step fails the socket stays in fd, and its owner closes it.
    fd.fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd.fd < 0)
        return false;
    // Starting from a zeroed Endpoint keeps leftovers of an earlier address, such as the longer
    // IPv6 form, out of the one passed to bind.
    ep = Endpoint{};
    ep.family = family;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ep.addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(uint16_t(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ep.len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port));
        in6->sin6_addr = in6addr_loopback;
        ep.len = sizeof *in6;
    }
    if (bind(fd.fd, reinterpret_cast<sockaddr*>(&ep.addr), ep.len) != 0)
        return false;
    // Datagram sockets have no listen step, so they are bound only. For TCP the backlog matters:
    // the kernel completes up to that many handshakes by itself, which lets a test connect first
    // and accept later on the same thread.
    if (listening && type == SOCK_STREAM && listen(fd.fd, 8) != 0)
        return false;
    // With port 0 the kernel picks a port during bind, and only getsockname reveals it. Without
    // this call port() and entry() would still carry 0 and no filter could reach the listener.
    return getsockname(fd.fd, reinterpret_cast<sockaddr*>(&ep.addr), &ep.len) == 0;
}

// Waits (without a fixed sleep) until fd has one of events.
bool wait_for(int fd, short events)
{
    // The five seconds are a ceiling for a broken run, not a delay: poll returns as soon as
    // something happens. Since poll reports POLLERR and POLLHUP unasked, true can also mean that
    // the connection failed; the calls that follow find out which.
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 5000) == 1;
}

// Fixture for one filter chain against one listener. A typical test calls listening(), sets its
// options, then add_filter(ep) and connect_blocking(), and takes the server's side with accept.
// Options come before the connect because that is when the socket is opened and set up. Several
// tests declare a local server or ep, which hides the member of that name.
class SocketTest : public ConnTest {
protected:
    // A socket filter for ep on chain 0.
    ConnFilter* add_filter(Endpoint const& ep, int transport = telk::TRANSPORT_TCP)
    {
        ConnFilter* cf = nullptr;
        // The filter joins the chain only when creation gave one. On failure the expectation is
        // recorded and null is returned, so a test that goes on to use the pointer checks it
        // first.
        EXPECT_EQ(telk::Telk_cf_socket_create(&cf, t, &conn, ep.entry(), transport), TELKE_OK);
        if (cf)
            telk::Telk_conn_cf_add(t, &conn, 0, cf);
        return cf;
    }
    TELKcode connect_blocking()
    {
        // These tests call the connect code directly instead of running a whole transfer, so the
        // helper stamps the start times itself, both from one clock reading, before the connect
        // code can look at them.
        t->progress.t_startsingle = telk::Telk_now();
        t->progress.t_startop = t->progress.t_startsingle;
        bool done = false;
        TELKcode rc = telk::Telk_conn_connect(t, 0, telk::Blocking::Yes, &done);
        // A blocking connect has two outcomes, finished or failed. TELKE_OK with done still false
        // would mean it returned in the middle of the work.
        EXPECT_EQ(done, rc == TELKE_OK);
        return rc;
    }
    telk::EndpointInfo const* ip_info(bool* ipv6 = nullptr)
    {
        // The lookup gets a local flag to write to, so callers with no interest in the family can
        // leave ipv6 null.
        bool v6 = false;
        telk::EndpointInfo const* ep = nullptr;
        EXPECT_EQ(telk::Telk_conn_cf_get_ip_info(conn.cfilter[0], t, &v6, &ep), TELKE_OK);
        if (ipv6)
            *ipv6 = v6;
        return ep;
    }
    int filter_socket() { return telk::Telk_conn_cf_get_socket(conn.cfilter[0], t); }
    // The fixture's IPv4 listener.
    bool listening() { return loopback_socket(AF_INET, SOCK_STREAM, server, ep); }
    // A TCP filter connected to the listener, and the server's side of it (-1 on failure).
    Fd connect_and_accept()
    {
        // Connecting before accepting works on one thread because the kernel finishes the
        // handshake and queues the connection in the listener's backlog. Accepting first would
        // block forever, as nobody would be there to connect.
        add_filter(ep);
        if (connect_blocking() != TELKE_OK)
            return Fd();
        return Fd(accept(server.fd, nullptr, nullptr));
    }
    void setopt_long(TELKoption option, long value)
    {
        // A fatal assertion in a helper returns from the helper only: a refused option marks the
        // test as failed, but the test body carries on after the call.
        ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), option, value), TELKE_OK);
    }

    Fd server;
    Endpoint ep;
};

// The basic life of a TCP filter, once per address family: connect, compare addresses with what
// the peer sees, move bytes both ways, see the end of the stream, shut down and close. The steps
// depend on each other, since the liveness and pending checks rely on exactly what has been sent
// and read up to that point.
TEST_F(SocketTest, TcpConnectsAndMovesBytesOverLoopback)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        Fd server;
        Endpoint ep;
        if (!loopback_socket(family, SOCK_STREAM, server, ep)) {
            ASSERT_EQ(family, AF_INET6) << "IPv4 loopback must work";
            continue; // no IPv6 loopback in this sandbox
        }
        // The second round must start without the first round's filter and log lines. Otherwise
        // the new filter would join an old chain, and saw() could match text the IPv4 round left
        // behind.
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        lines.clear();
        add_filter(ep);
        ASSERT_EQ(connect_blocking(), TELKE_OK);
        // The expected text ends at the colon because the kernel picked the port, so the number
        // after it differs from run to run. An IPv6 address is shown in brackets to keep its own
        // colons apart from the port's.
        EXPECT_TRUE(saw(family == AF_INET6 ? "  Trying [::1]:" : "  Trying 127.0.0.1:"));
        EXPECT_TRUE(saw("Connected to example.test"));
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        Fd accepted(accept(server.fd, reinterpret_cast<sockaddr*>(&peer), &plen));
        ASSERT_GE(accepted.fd, 0);

        // Both endpoints as the peer sees them, and the copies the connection and transfer keep.
        bool ipv6 = false;
        telk::EndpointInfo const* info = ip_info(&ipv6);
        EXPECT_EQ(ipv6, family == AF_INET6);
        EXPECT_STREQ(info->remote_ip, family == AF_INET6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(info->remote_port, ep.port());
        char peer_text[telk::ENDPOINT_IP_MAX];
        int peer_port = 0;
        // The address accept reported is the client's, so it is the filter's local end. That is
        // why it is compared with local_ip and local_port, while the remote end is compared with
        // the listener's own endpoint.
        ASSERT_TRUE(telk::Telk_addr2string(reinterpret_cast<sockaddr*>(&peer), plen, peer_text, &peer_port));
        EXPECT_STREQ(info->local_ip, peer_text);
        EXPECT_EQ(info->local_port, peer_port);
        EXPECT_EQ(conn.primary.local_port, peer_port);
        EXPECT_EQ(conn.sock[0], filter_socket());
        EXPECT_EQ(conn.bits.ipv6, family == AF_INET6);
        EXPECT_NE(conn.remote_addr, nullptr);
        EXPECT_STREQ(t->info.conn_primary_ip, info->remote_ip);
        EXPECT_EQ(t->info.conn_primary_port, ep.port());

        // Nothing to read yet is "again", then a round trip through an echo.
        char buf[16];
        size_t n = 0;
        EXPECT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_AGAIN);
        EXPECT_FALSE(telk::Telk_conn_data_pending(t, 0));
        ASSERT_EQ(telk::Telk_conn_send(t, 0, "ping", 4, false, &n), TELKE_OK);
        EXPECT_EQ(n, 4u);
        char echo[8];
        ASSERT_EQ(recv(accepted.fd, echo, sizeof echo, 0), 4);
        ASSERT_EQ(send(accepted.fd, echo, 4, 0), 4);
        // The echo arrives asynchronously, even on loopback. Without this wait the pending check
        // below could run before the bytes are there and fail now and then.
        ASSERT_TRUE(wait_for(filter_socket(), POLLIN));
        EXPECT_TRUE(telk::Telk_conn_data_pending(t, 0));
        // Starting from false makes the expected true meaningful: the call itself must have
        // written it. The check also leaves the four bytes in the socket, since the receive after
        // it still gets "ping".
        bool pending = false;
        EXPECT_TRUE(telk::Telk_conn_is_alive(t, &conn, &pending));
        EXPECT_TRUE(pending); // unread data: the pool does not reuse such a connection
        ASSERT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_OK);
        EXPECT_EQ(std::string(buf, n), "ping");
        int reply_ms = 0;
        ConnFilter* cf = conn.cfilter[0];
        // This query is asked of the filter type directly and answers through the int pointer, so
        // the other result pointer is null. Zero is a valid answer, because a loopback connect can
        // take less than a millisecond.
        ASSERT_EQ(cf->type->query(cf, t, telk::QUERY_CONNECT_REPLY_MS, &reply_ms, nullptr), TELKE_OK);
        EXPECT_GE(reply_ms, 0);

        // The receive above emptied the socket, so the same question now gives the other answer:
        // alive, with nothing pending.
        pending = false;
        EXPECT_TRUE(telk::Telk_conn_is_alive(t, &conn, &pending));
        EXPECT_FALSE(pending);

        // The peer's end of stream is a read of 0.
        shutdown(accepted.fd, SHUT_WR);
        // An end of stream also makes a socket readable. The receive then reports TELKE_OK with 0
        // bytes, which callers must keep apart from TELKE_AGAIN, where nothing has arrived yet but
        // more may come.
        ASSERT_TRUE(wait_for(filter_socket(), POLLIN));
        ASSERT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_OK);
        EXPECT_EQ(n, 0u);

        bool done = false;
        ASSERT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OK);
        EXPECT_TRUE(done);
        // Closing has to clear the descriptor in the connection as well as in the filter. The
        // kernel soon reuses descriptor numbers, so a stale copy could end up naming someone
        // else's socket.
        telk::Telk_conn_close(t, 0);
        EXPECT_EQ(conn.sock[0], TELK_SOCKET_BAD);
        EXPECT_EQ(filter_socket(), TELK_SOCKET_BAD);
        EXPECT_EQ(conn.remote_addr, nullptr);
        EXPECT_FALSE(telk::Telk_conn_is_connected(&conn, 0));
    }
}

// The order of the calls decides the errors seen. The liveness check must notice the reset without
// consuming it, the receive then collects the pending ECONNRESET, and the send after that finds a
// connection that is simply gone and gets EPIPE.
TEST_F(SocketTest, PeerResetGivesSendAndReceiveErrors)
{
    ASSERT_TRUE(listening());
    add_filter(ep);
    ASSERT_EQ(connect_blocking(), TELKE_OK);
    {
        Fd accepted(accept(server.fd, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);
        // Lingering switched on with a time of zero makes close drop the connection with a reset
        // instead of the normal end of stream. The inner block exists so that the Fd destructor
        // does that close right after the option is set.
        linger hard = {1, 0}; // close with a reset
        ASSERT_EQ(setsockopt(accepted.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    ASSERT_TRUE(wait_for(filter_socket(), POLLIN | POLLERR));
    bool pending = false;
    EXPECT_FALSE(telk::Telk_conn_is_alive(t, &conn, &pending));

    char buf[8];
    // n starts at 1 so that the 0 expected below proves the failing receive wrote it.
    size_t n = 1;
    EXPECT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_RECV_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(t->info.os_errno, ECONNRESET);
    EXPECT_TRUE(saw("Recv failure: Connection reset by peer"));
    // Sending to a reset connection fails without a SIGPIPE killing the test program.
    EXPECT_EQ(telk::Telk_conn_send(t, 0, "x", 1, false, &n), TELKE_SEND_ERROR);
    EXPECT_EQ(t->info.os_errno, EPIPE);
    EXPECT_TRUE(saw("Send failure: Broken pipe"));
}

// Switches a filter type's trace on for one test.
struct TraceOn {
    // The trace setting is global to the library, so it has to be switched off again or it would
    // add lines to the logs of later tests. The destructor passes the name with a leading minus,
    // for example "-tcp" for "tcp", and also runs when an assertion leaves the test early.
    explicit TraceOn(char const* name) : off(std::string("-") + name)
    {
        EXPECT_EQ(telk_global_trace(name), TELKE_OK);
    }
    ~TraceOn() { EXPECT_EQ(telk_global_trace(off.c_str()), TELKE_OK); }
    std::string off;
};

TEST_F(SocketTest, FilterTracesFollowTheTraceConfiguration)
{
    ASSERT_TRUE(listening());
    {
        // The filter is added inside the scope because adding it is already traced. The scope ends
        // with the filter still connected, so the close further down runs with tracing off.
        TraceOn on("tcp");
        add_filter(ep);
        ASSERT_EQ(connect_blocking(), TELKE_OK);
        EXPECT_TRUE(saw("[TCP] added"));
        EXPECT_TRUE(saw("[TCP] cf_socket_open() -> 0, fd=" + std::to_string(filter_socket())));
        EXPECT_TRUE(saw("[TCP] connected"));
    }
    // With the earlier lines gone, an empty log after the close proves that it added nothing at
    // all, not merely that the one known text is absent.
    lines.clear();
    telk::Telk_conn_close(t, 0);
    EXPECT_FALSE(saw("[TCP] cf_socket_close"));
    EXPECT_TRUE(lines.empty());
}

TEST_F(SocketTest, SendingIntoAFullSocketIsAgain)
{
    ASSERT_TRUE(listening());
    Fd accepted = connect_and_accept();
    ASSERT_GE(accepted.fd, 0);
    // The loop below is bounded: 1000 rounds of 65536 bytes are 65,536,000 bytes, far more than
    // the buffers should hold. If TELKE_AGAIN never came, the test would end with a failed
    // expectation instead of running on.
    std::string chunk(65536, 'z');
    size_t total = 0;
    TELKcode rc = TELKE_OK;
    // Nobody reads: the socket buffers fill up within a few megabytes.
    for (int i = 0; i < 1000 && rc == TELKE_OK; ++i) {
        size_t n = 0;
        rc = telk::Telk_conn_send(t, 0, chunk.data(), chunk.size(), false, &n);
        total += n;
    }
    EXPECT_EQ(rc, TELKE_AGAIN);
    EXPECT_GT(total, 0u);
}

// With small socket buffers a large send goes through in pieces: partial writes, then 81 once the
// buffers are full; after the peer drains them sending goes on, and every byte arrives once, in order.
TEST_F(SocketTest, PartialSendsThroughSmallBuffersDeliverEveryByteInOrder)
{
    ASSERT_TRUE(listening());
    Fd accepted = connect_and_accept();
    ASSERT_GE(accepted.fd, 0);
    // The receive buffer stays above the loopback segment size, so window updates flow freely.
    int small = 4096, rcvbuf = 256 * 1024;
    // The send buffer is much smaller than the 65536 bytes offered per call, which is what forces
    // partial sends. Both sizes are set after the connect, on the sockets of this one connection.
    ASSERT_EQ(setsockopt(filter_socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(accepted.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);

    std::string data(1 << 20, '\0');
    // The first bytes show the pattern: i = 0 gives 0, i = 1 gives 7919 >> 5 = 247, and i = 2
    // gives 15838 >> 5 = 494, of which the low eight bits, 238, are kept. The sequence repeats
    // only after 8192 bytes, and the length check below covers a loss or repeat of exactly that
    // size.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) >> 5); // no short period, so a lost or repeated piece shows
    std::string got;
    size_t sent = 0;
    int agains = 0, partials = 0;
    char buf[65536];
    while (sent < data.size()) {
        // Each round offers 65536 bytes, or what is left at the end. The position moves by the n
        // bytes that were accepted, not by the amount offered, so the unsent rest is offered again
        // next time.
        size_t want = std::min<size_t>(65536, data.size() - sent);
        size_t n = 0;
        TELKcode rc = telk::Telk_conn_send(t, 0, data.data() + sent, want, false, &n);
        if (rc == TELKE_AGAIN) {
            // "Again" must mean that nothing was taken. If it had accepted bytes and still said
            // so, the retry from the same position would send them twice.
            EXPECT_EQ(n, 0u);
            ++agains;
            // Drain what arrives until the socket takes more: both sides' buffers are full, so the
            // sender's frees only as the peer reads.
            for (;;) {
                // Both sockets are watched because waiting for POLLOUT alone could stall: the
                // sender gets room only after the peer has read. New data at the peer wakes the
                // loop, it is drained, and the poll is repeated until the sender is writable.
                pollfd p[2] = {{accepted.fd, POLLIN, 0}, {filter_socket(), POLLOUT, 0}};
                ASSERT_GT(poll(p, 2, 5000), 0);
                ssize_t r;
                // The accepted socket is a blocking one, so MSG_DONTWAIT is what ends this loop
                // once it is empty. A plain recv would hang here, with the only sender waiting on
                // the same thread.
                while ((r = recv(accepted.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    got.append(buf, size_t(r));
                if (p[1].revents & POLLOUT)
                    break;
            }
            continue;
        }
        ASSERT_EQ(rc, TELKE_OK);
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, want);
        // The comparison adds 1 for a send that took less than was offered. Together with agains
        // it proves at the end that both paths ran, so the test cannot pass with buffers that
        // swallowed everything at once.
        partials += n < want;
        sent += n;
    }
    // The send loop ends once the socket has accepted the last byte, while part of the data is
    // still in the buffers. The rest is collected here, with a bounded wait before each blocking
    // receive.
    while (got.size() < data.size()) {
        ASSERT_TRUE(wait_for(accepted.fd, POLLIN));
        ssize_t r = recv(accepted.fd, buf, sizeof buf, 0);
        ASSERT_GT(r, 0);
        got.append(buf, size_t(r));
    }
    EXPECT_GT(agains, 0);
    EXPECT_GT(partials, 0);
    EXPECT_EQ(got.size(), data.size());
    // Comparing inside EXPECT_TRUE keeps a failure short. EXPECT_EQ would print both strings, a
    // megabyte each.
    EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST_F(SocketTest, ConnectToAClosedPortFails)
{
    // A bound socket that does not listen: connections to it are refused, and no other test can
    // take the port meanwhile.
    Fd closed;
    Endpoint ep;
    ASSERT_TRUE(loopback_socket(AF_INET, SOCK_STREAM, closed, ep, false));
    add_filter(ep);
    EXPECT_EQ(connect_blocking(), TELKE_COULDNT_CONNECT);
    EXPECT_EQ(t->info.os_errno, ECONNREFUSED);
    std::string port = std::to_string(ep.port());
    // The refusal can come straight from connect() or be noticed later while waiting for the
    // result, and each path logs its own message. Either one is right, so the test accepts both
    // and demands at least one.
    bool immediate = saw("Immediate connect fail for 127.0.0.1: Connection refused");
    bool later = saw("connect to 127.0.0.1 port " + port + " from 127.0.0.1 port ");
    EXPECT_TRUE(immediate || later) << all_lines();
    // The later message names the local port the kernel chose, which the test does not know. Its
    // beginning is matched above and its ending separately here.
    if (later) {
        EXPECT_NE(all_lines().find("failed: Connection refused"), std::string::npos);
    }
    EXPECT_EQ(filter_socket(), TELK_SOCKET_BAD); // no socket left open
}

TEST_F(SocketTest, OptionsAreSetOnTheSocket)
{
    ASSERT_TRUE(listening());
    // The keepalive numbers differ from the usual Linux defaults of 7200, 75 and 9, so a value
    // that was never applied to the socket cannot pass unnoticed.
    setopt_long(TELKOPT_TCP_NODELAY, 1);
    setopt_long(TELKOPT_TCP_KEEPALIVE, 1);
    setopt_long(TELKOPT_TCP_KEEPIDLE, 77);
    setopt_long(TELKOPT_TCP_KEEPINTVL, 33);
    setopt_long(TELKOPT_TCP_KEEPCNT, 4);
    add_filter(ep);
    ASSERT_EQ(connect_blocking(), TELKE_OK);
    int fd = filter_socket();
    struct Expect {
        int level, name, value;
    } const expect[] = {
        {IPPROTO_TCP, TCP_NODELAY, 1},    {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 77},
        {IPPROTO_TCP, TCP_KEEPINTVL, 33}, {IPPROTO_TCP, TCP_KEEPCNT, 4},
    };
    for (Expect const& e : expect) {
        int value = -1;
        socklen_t len = sizeof value;
        ASSERT_EQ(getsockopt(fd, e.level, e.name, &value, &len), 0);
        EXPECT_EQ(value, e.value) << e.name;
    }
    // Close-on-exec is a flag of the descriptor and non-blocking mode a flag of the open socket,
    // so they are read with different fcntl commands.
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketTest, UnixSocketsOnAPathAndAbstract)
{
    char dir[] = "/tmp/telk-cf-XXXXXX";
    // mkdtemp replaces the X characters in dir itself, so the path can only be built after this
    // call.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract);
        Fd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(server.fd, 0);
        Endpoint ep;
        ep.family = AF_UNIX;
        auto* un = reinterpret_cast<sockaddr_un*>(&ep.addr);
        un->sun_family = AF_UNIX;
        // The process id keeps test programs running at the same time from claiming the same
        // abstract name, which is shared by the whole network namespace. The path needs no such
        // care, as its directory is already unique.
        std::string name = abstract ? "telk-test-" + std::to_string(getpid()) : path;
        size_t at = abstract ? 1 : 0; // the abstract namespace: a leading NUL
        memcpy(un->sun_path + at, name.data(), name.size());
        // The length must be exact, because every counted byte belongs to an abstract name,
        // trailing zeros included. With the path at offset 2, as on Linux, "/tmp/telk-cf-abcdef/s"
        // has 21 characters and gives 2 + 21 + 1 = 24 with its ending NUL, while "telk-test-1234"
        // gives 2 + 1 + 14 = 17 with the leading NUL and none at the end.
        ep.len = socklen_t(offsetof(sockaddr_un, sun_path) + at + name.size() + (abstract ? 0 : 1));
        ASSERT_EQ(bind(server.fd, reinterpret_cast<sockaddr*>(&ep.addr), ep.len), 0) << strerror(errno);
        ASSERT_EQ(listen(server.fd, 4), 0);

        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        ConnFilter* cf = add_filter(ep, telk::TRANSPORT_UNIX);
        ASSERT_NE(cf, nullptr);
        EXPECT_STREQ(cf->type->name, "UNIX");
        ASSERT_EQ(connect_blocking(), TELKE_OK);
        Fd accepted(accept(server.fd, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);
        telk::EndpointInfo const* info = ip_info();
        // An abstract name starts with a NUL, so as C text it is empty. Unix sockets have no
        // ports, hence the 0 below.
        EXPECT_STREQ(info->remote_ip, abstract ? "" : path.c_str());
        EXPECT_EQ(info->remote_port, 0);

        size_t n = 0;
        ASSERT_EQ(telk::Telk_conn_send(t, 0, "unix", 4, false, &n), TELKE_OK);
        char buf[8];
        ASSERT_EQ(recv(accepted.fd, buf, sizeof buf, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "unix");
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
    }
    // Closing a Unix socket leaves its file in place, and rmdir refuses a directory that is not
    // empty, so the file has to go first. The abstract name needs no cleanup; it vanishes with its
    // socket.
    unlink(path.c_str());
    rmdir(dir);
}

// Script and record in one for the three callbacks below. The test sets what they should answer
// before connecting and afterwards reads how often and with what they were called. The purpose and
// family fields start at -1, so a callback that never ran shows.
struct Callbacks {
    int open_calls = 0;
    int open_purpose = -1;
    int open_family = -1;
    // Three kinds of value: TELK_SOCKET_BAD, the default, makes open_cb return no socket, 0 makes
    // it create one, and any other value is returned as it is.
    telk_socket_t open_result = TELK_SOCKET_BAD;
    int sockopt_result = TELK_SOCKOPT_OK;
    int sockopt_purpose = -1;
    Endpoint connect_to; // the sockopt callback connects here when set
    std::vector<telk_socket_t> closed;
};

telk_socket_t open_cb(void* userp, telksocktype purpose, telk_sockaddr* address)
{
    auto* cb = static_cast<Callbacks*>(userp);
    ++cb->open_calls;
    cb->open_purpose = purpose;
    cb->open_family = address->family;
    if (cb->open_result == 0) // "make one": a blocking socket, as applications usually do
        return socket(address->family, address->socktype, address->protocol);
    return cb->open_result;
}

int sockopt_cb(void* userp, telk_socket_t fd, telksocktype purpose)
{
    auto* cb = static_cast<Callbacks*>(userp);
    cb->sockopt_purpose = purpose;
    if (cb->connect_to.family) {
        Endpoint const& ep = cb->connect_to;
        // EINPROGRESS is accepted because the filter may already have made the socket
        // non-blocking. The wait for POLLOUT then lets the handshake finish, so that the callback
        // can claim the socket is connected.
        if (connect(fd, reinterpret_cast<sockaddr const*>(&ep.addr), ep.len) != 0 && errno != EINPROGRESS)
            return TELK_SOCKOPT_ERROR;
        if (!wait_for(fd, POLLOUT))
            return TELK_SOCKOPT_ERROR;
    }
    return cb->sockopt_result;
}

int close_cb(void* userp, telk_socket_t fd)
{
    // The number is noted before the close, and the callback really closes the socket. A test can
    // therefore compare the list with the descriptors it saw earlier.
    static_cast<Callbacks*>(userp)->closed.push_back(fd);
    return close(fd);
}

// Adds the application's callbacks to the socket fixture. The close callback is put on the
// connection for every test here, so cb.closed shows which sockets went back through the
// application; the open and sockopt callbacks are installed only by the tests that ask for them.
class CallbackTest : public SocketTest {
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        conn.fclosesocket = close_cb;
        conn.closesocket_client = &cb;
    }
    void use_open_callback()
    {
        TELK* h = telk::Telk_handle_of(t);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_OPENSOCKETFUNCTION, open_cb), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_OPENSOCKETDATA, &cb), TELKE_OK);
    }
    void use_sockopt_callback()
    {
        TELK* h = telk::Telk_handle_of(t);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_SOCKOPTFUNCTION, sockopt_cb), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_SOCKOPTDATA, &cb), TELKE_OK);
    }
    Callbacks cb;
};

TEST_F(CallbackTest, OpenSocketCallbackWithoutASocketFails)
{
    ASSERT_TRUE(listening());
    use_open_callback();
    add_filter(ep);
    // open_result was left at TELK_SOCKET_BAD, so the callback runs once and gives nothing. There
    // is then no socket to close, which is why the close list stays empty.
    EXPECT_EQ(connect_blocking(), TELKE_COULDNT_CONNECT);
    EXPECT_EQ(cb.open_calls, 1);
    EXPECT_EQ(cb.open_purpose, TELKSOCKTYPE_IPCXN);
    EXPECT_EQ(cb.open_family, AF_INET);
    EXPECT_TRUE(cb.closed.empty());
}

TEST_F(CallbackTest, OpenSocketCallbackSocketIsMadeNonBlocking)
{
    ASSERT_TRUE(listening());
    use_open_callback();
    // 0 tells open_cb to create a plain blocking socket. The non-blocking flag found after the
    // connect must therefore have been set by the library.
    cb.open_result = 0;
    add_filter(ep);
    ASSERT_EQ(connect_blocking(), TELKE_OK);
    EXPECT_TRUE(fcntl(filter_socket(), F_GETFL) & O_NONBLOCK);
    // The number has to be saved before the chain is discarded; afterwards no filter is left to
    // ask.
    int fd = filter_socket();
    telk::Telk_conn_cf_discard_all(t, &conn, 0);
    EXPECT_EQ(cb.closed, std::vector<telk_socket_t>{fd}); // closed through the application
}

TEST_F(CallbackTest, SockoptCallbackAlreadyConnected)
{
    ASSERT_TRUE(listening());
    use_sockopt_callback();
    // The callback connects to the listener itself and reports the socket as already connected.
    // One non-blocking call must then be enough to finish.
    cb.connect_to = ep;
    cb.sockopt_result = TELK_SOCKOPT_ALREADY_CONNECTED;
    add_filter(ep);
    bool done = false;
    ASSERT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_TRUE(done); // at once, without a connect of our own
    EXPECT_EQ(cb.sockopt_purpose, TELKSOCKTYPE_IPCXN);
    Fd accepted(accept(server.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    size_t n = 0;
    ASSERT_EQ(telk::Telk_conn_send(t, 0, "ok", 2, false, &n), TELKE_OK);
    char buf[4];
    EXPECT_EQ(recv(accepted.fd, buf, sizeof buf, 0), 2);
    // The local address has to be looked up on this path as well, although the filter did not make
    // the connection. A port above 0 shows that it was.
    EXPECT_GT(ip_info()->local_port, 0);
}

TEST_F(CallbackTest, SockoptCallbackErrorAborts)
{
    ASSERT_TRUE(listening());
    use_sockopt_callback();
    cb.sockopt_result = TELK_SOCKOPT_ERROR;
    add_filter(ep);
    EXPECT_EQ(connect_blocking(), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(cb.closed.size(), 1u); // the failed socket went back through the close callback
    EXPECT_EQ(filter_socket(), TELK_SOCKET_BAD);
}

// What an application's socket callback was told, and whether each socket was still open then.
struct WatchLog {
    std::vector<std::pair<telk_socket_t, int>> calls;
    bool open_at_remove = false;
};

int watch_socket(TELK*, telk_socket_t s, int what, void* userp, void*)
{
    auto* log = static_cast<WatchLog*>(userp);
    log->calls.emplace_back(s, what);
    // fcntl with F_GETFD fails on a closed descriptor, so this records whether the socket was
    // still open at the moment the loop was told to forget it.
    if (what == TELK_POLL_REMOVE)
        log->open_at_remove = fcntl(s, F_GETFD) != -1;
    return 0;
}

// An event loop watches the socket a filter works on. When the filter closes it, the loop must hear
// REMOVE before the close, or a new socket given the same number is never watched; with or without
// the application's close-socket callback.
TEST_F(CallbackTest, ClosingAWatchedSocketRemovesItFromTheEventLoopFirst)
{
    ASSERT_TRUE(listening());
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    WatchLog log;
    ASSERT_EQ(telk_multi_setopt(multi, TELKMOPT_SOCKETFUNCTION, watch_socket), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi, TELKMOPT_SOCKETDATA, &log), TELKM_OK);
    t->conn = nullptr; // the fixture's connection is not the engine's to finish
    ASSERT_EQ(telk_multi_add_handle(multi, telk::Telk_handle_of(t)), TELKM_OK);
    // The connection goes back as soon as the handle is added, because the filter calls below work
    // through it. It is taken away once more before the handle is removed, for the same reason as
    // above.
    t->conn = &conn;
    for (bool through_callback : {false, true}) {
        SCOPED_TRACE(through_callback ? "close-socket callback" : "plain close");
        conn.fclosesocket = through_callback ? close_cb : nullptr;
        cb.closed.clear();
        // A fresh log per round keeps the first round's calls and its open_at_remove from
        // satisfying the checks of the second.
        log = WatchLog{};
        add_filter(ep);
        ASSERT_EQ(connect_blocking(), TELKE_OK);
        telk_socket_t fd = filter_socket();
        telk::Pollset ps;
        telk::Telk_pollset_init(&ps);
        telk::Telk_pollset_change(t, &ps, fd, telk::POLL_IN, 0);
        // The test announces the socket by hand, in place of the engine's own step while a
        // transfer runs. This produces the TELK_POLL_IN call and the socket entry that the discard
        // below has to undo.
        ASSERT_EQ(telk::Telk_multi_announce_pollset(telk::Telk_multi_of(multi), t, ps), TELKM_OK);

        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        EXPECT_EQ(log.calls,
                  (std::vector<std::pair<telk_socket_t, int>>{{fd, TELK_POLL_IN}, {fd, TELK_POLL_REMOVE}}));
        EXPECT_TRUE(log.open_at_remove);
        // The multi handle must forget the number too. If its entry stayed, a new socket with the
        // same number could pass for one already announced, and the application would not be told.
        EXPECT_EQ(telk::Telk_multi_socket_entry(telk::Telk_multi_of(multi), fd), nullptr);
        EXPECT_EQ(cb.closed.size(), through_callback ? 1u : 0u);
    }
    t->conn = nullptr;
    EXPECT_EQ(telk_multi_remove_handle(multi, telk::Telk_handle_of(t)), TELKM_OK);
    t->conn = &conn;
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
}

// Ports p .. p+count-1 all bound on the wildcard address, or false when no such run was found. The
// runs are drawn below the kernel's ephemeral range: ports next to an ephemeral one are often taken by
// the outgoing connections of whatever else runs on the machine.
bool occupy_port_run(int count, std::vector<Fd>& holders, int* first)
{
    // Process id and time both go into the seed, so test programs running side by side tend to try
    // different ports instead of colliding in the same order.
    std::minstd_rand pick(uint32_t(getpid()) * 2654435761u + uint32_t(time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The base lies between 20000 and 31999. For a run of three the highest port is 32001,
        // still under 32768, where the ephemeral range begins by default on Linux.
        int base = 20000 + int(pick() % 12000);
        std::vector<Fd> got;
        got.resize(size_t(count));
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            got[size_t(i)].fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The address stays zero, which is the wildcard. A port held that way is busy for each
            // local IPv4 address, so the filter fails on it whichever address it binds to.
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(uint16_t(base + i));
            // A failed socket() leaves -1, on which bind fails too, so one test covers both. After
            // a failure the loop stops, and the vector closes the sockets of the incomplete run
            // before the next attempt.
            ok = bind(got[size_t(i)].fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
        }
        if (ok) {
            // The ports stay busy only as long as the caller keeps these descriptors. Neither
            // output is written unless the whole run was bound.
            holders = std::move(got);
            *first = base;
            return true;
        }
    }
    return false;
}

TEST_F(SocketTest, LocalPortRangeAllBusyFails)
{
    ASSERT_TRUE(listening());
    std::vector<Fd> holders;
    int first = 0;
    ASSERT_TRUE(occupy_port_run(3, holders, &first));
    setopt_long(TELKOPT_LOCALPORT, first);
    setopt_long(TELKOPT_LOCALPORTRANGE, 3);
    add_filter(ep);
    EXPECT_EQ(connect_blocking(), TELKE_INTERFACE_FAILED);
    // "Trying next" is logged only when there is a next port. With first = 20500 the range covers
    // 20500 to 20502: the first two failures log the line, while the third ends the search and its
    // errno goes into the error buffer.
    EXPECT_TRUE(saw("Bind to local port " + std::to_string(first) + " failed, trying next"));
    EXPECT_TRUE(saw("Bind to local port " + std::to_string(first + 1) + " failed, trying next"));
    EXPECT_FALSE(saw("Bind to local port " + std::to_string(first + 2) + " failed"));
    EXPECT_EQ(std::string(errorbuf),
              "bind failed with errno " + std::to_string(EADDRINUSE) + ": " + strerror(EADDRINUSE));
    EXPECT_EQ(filter_socket(), TELK_SOCKET_BAD);
}

TEST_F(SocketTest, LocalPortRangeStopsAtTheLastPort)
{
    ASSERT_TRUE(listening());
    Fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(65535);
    if (bind(holder.fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
        GTEST_SKIP() << "port 65535 is taken on this machine";
    // The range asks for 65535 and the two ports after it, which do not exist. The search has to
    // end after one failed bind, though the range count is not used up.
    setopt_long(TELKOPT_LOCALPORT, 65535);
    setopt_long(TELKOPT_LOCALPORTRANGE, 3);
    add_filter(ep);
    EXPECT_EQ(connect_blocking(), TELKE_INTERFACE_FAILED);
    // The next port would wrap to 0: no second try.
    EXPECT_FALSE(saw("Bind to local port"));
    EXPECT_NE(std::string(errorbuf).find("bind failed with errno"), std::string::npos);
}

TEST_F(SocketTest, LocalPortRangeTakesTheNextFreePort)
{
    ASSERT_TRUE(listening());
    std::vector<Fd> holders;
    int first = 0;
    ASSERT_TRUE(occupy_port_run(2, holders, &first));
    // Assigning an empty Fd closes the held socket and so frees its port. The first port stays
    // taken, so the search has to move on by one.
    holders[1] = Fd(); // first + 1 is free again
    setopt_long(TELKOPT_LOCALPORT, first);
    setopt_long(TELKOPT_LOCALPORTRANGE, 5);
    add_filter(ep);
    ASSERT_EQ(connect_blocking(), TELKE_OK);
    EXPECT_EQ(ip_info()->local_port, first + 1);
    EXPECT_TRUE(saw("Local port: " + std::to_string(first + 1)));
    EXPECT_TRUE(conn.bits.bound);
}

TEST_F(SocketTest, LocalPortRangeSkipsEveryTakenPort)
{
    ASSERT_TRUE(listening());
    std::vector<Fd> holders;
    int first = 0;
    ASSERT_TRUE(occupy_port_run(3, holders, &first));
    // Freeing the third port makes the result exact: two failures are logged and the bind succeeds
    // on first + 2, well before the range of ten is used up.
    holders[2] = Fd(); // first and first + 1 stay taken
    setopt_long(TELKOPT_LOCALPORT, first);
    setopt_long(TELKOPT_LOCALPORTRANGE, 10);
    add_filter(ep);
    ASSERT_EQ(connect_blocking(), TELKE_OK);
    EXPECT_EQ(ip_info()->local_port, first + 2);
    EXPECT_TRUE(saw("Bind to local port " + std::to_string(first) + " failed, trying next"));
    EXPECT_TRUE(saw("Bind to local port " + std::to_string(first + 1) + " failed, trying next"));
    EXPECT_FALSE(saw("Bind to local port " + std::to_string(first + 2) + " failed"));
    EXPECT_TRUE(saw("Local port: " + std::to_string(first + 2)));
    // The connection really comes from that port.
    Fd peer(accept(server.fd, nullptr, nullptr));
    // The port is read from the server's end, independently of what the filter reports about
    // itself.
    ASSERT_GE(peer.fd, 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(getpeername(peer.fd, reinterpret_cast<sockaddr*>(&from), &len), 0);
    EXPECT_EQ(ntohs(from.sin_port), first + 2);
}

// Bad local-binding input ends with the documented code, leaves no socket open and nothing allocated.
TEST_F(SocketTest, BadBindingInputFailsCleanly)
{
    ASSERT_TRUE(listening());
    TELK* h = telk::Telk_handle_of(t);
    // Counted before the multi handle exists, so whatever that handle and its DNS cache allocate
    // must be gone again by the final comparison.
    int64_t before = telk_test::outstanding();
    // The resolver behind a host setting keeps its answers in a multi handle's DNS cache.
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    ASSERT_EQ(telk_multi_add_handle(multi, h), TELKM_OK);
    struct Case {
        std::string setting;
        TELKcode rc;
        std::string error; // the start of the error buffer's text
    } const cases[] = {
        {"if!telknosuch0", TELKE_INTERFACE_FAILED,
         "Couldn't bind to interface 'telknosuch0' with errno " + std::to_string(ENODEV) + ": " +
             strerror(ENODEV)},
        {"ifhost!telknosuch0!127.0.0.1", TELKE_OK, ""}, // the device bind fails, the host bind works
        // One label far beyond the 63 bytes DNS allows (RFC 1035); the message still fits the buffer.
        {"host!" + std::string(200, 'h'), TELKE_INTERFACE_FAILED,
         "Couldn't bind to '" + std::string(200, 'h') + "' with errno "},
        {"if!" + std::string(255, 'i'), TELKE_BAD_FUNCTION_ARGUMENT, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.setting.substr(0, 40));
        errorbuf[0] = '\0';
        // The text and the transfer's own flag for it are both put back, so each case starts as if
        // no error had been reported yet.
        t->state.errorbuf = false;
        lines.clear();
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        ASSERT_EQ(telk_easy_setopt(h, TELKOPT_INTERFACE, c.setting.c_str()), TELKE_OK);
        add_filter(ep);
        EXPECT_EQ(connect_blocking(), c.rc) << all_lines();
        // Only the start is compared, as long as the expected text. The host case therefore leaves
        // its errno open, and an empty expectation matches whatever the buffer holds.
        EXPECT_EQ(std::string(errorbuf).substr(0, c.error.size()), c.error);
        if (c.rc != TELKE_OK) {
            EXPECT_EQ(filter_socket(), TELK_SOCKET_BAD) << "the failed socket is closed";
        } else {
            EXPECT_STREQ(ip_info()->local_ip, "127.0.0.1");
            // The temporary closes the accepted socket at once. Accepting it takes the connection
            // off the listener's queue, so it is not left there for the following cases.
            Fd(accept(server.fd, nullptr, nullptr));
        }
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
    }
    // Settings the option itself refuses leave the previous one in place.
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_INTERFACE, "host!127.0.0.1"), TELKE_OK);
    EXPECT_EQ(telk_easy_setopt(h, TELKOPT_INTERFACE, ("host!" + std::string(508, 'h')).c_str()),
              TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_STREQ(t->set.str[telk::STRING_BINDHOST], "127.0.0.1");
    // The values past 65535 would look harmless if cut to 16 bits before the check: 65536 would
    // become 0 and 0x10000 + 80 would become 80. Each refusal must leave the earlier 4000 and 5
    // untouched.
    for (long bad : {-1L, 65536L, 0x10000L + 80, long(INT64_MAX)}) {
        SCOPED_TRACE(bad);
        setopt_long(TELKOPT_LOCALPORT, 4000);
        setopt_long(TELKOPT_LOCALPORTRANGE, 5);
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_LOCALPORT, bad), TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_LOCALPORTRANGE, bad), TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(t->set.localport, 4000);
        EXPECT_EQ(t->set.localportrange, 5);
    }
    // 65535 is the largest value both options accept, the counterpart of the refused 65536 above.
    setopt_long(TELKOPT_LOCALPORT, 65535);
    setopt_long(TELKOPT_LOCALPORTRANGE, 65535);
    EXPECT_EQ(t->set.localport, 65535);
    EXPECT_EQ(t->set.localportrange, 65535);
    EXPECT_EQ(telk_multi_remove_handle(multi, h), TELKM_OK);
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
    // A null string clears the setting and releases the stored copy, which would otherwise show up
    // in the count below.
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_INTERFACE, static_cast<char*>(nullptr)), TELKE_OK);
    // All that stays is the transfer's record of its last lookup's name, kept for its messages.
    EXPECT_TRUE(t->dns.async.hostname);
    EXPECT_EQ(telk_test::outstanding(), before + 1) << "nothing leaks";
}

TEST_F(SocketTest, InterfaceNameTooLongIsRefused)
{
    ASSERT_TRUE(listening());
    std::string name(255, 'i');
    // The option accepts this name, and the refusal comes only when the filter binds. The device
    // name's length is therefore checked at connect time and not by the setter.
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_INTERFACE, ("if!" + name).c_str()), TELKE_OK);
    add_filter(ep);
    EXPECT_EQ(connect_blocking(), TELKE_BAD_FUNCTION_ARGUMENT);
}

TEST_F(SocketTest, BindsToAHostThroughTheResolver)
{
    ASSERT_TRUE(listening());
    // The resolver keeps its answers in the multi handle's DNS cache.
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    TELK* h = telk::Telk_handle_of(t);
    ASSERT_EQ(telk_multi_add_handle(multi, h), TELKM_OK);
    struct Case {
        char const* setting;
        TELKcode rc;
        // The log shows families by number: on Linux 2 is AF_INET and 10 is AF_INET6. The first
        // number is the family asked for, the second that of the answer.
        char const* line;
    } const cases[] = {
        {"host!127.0.0.1", TELKE_OK, "Name '127.0.0.1' family 2 resolved to '127.0.0.1' family 2"},
        {"host!localhost", TELKE_OK, "Name 'localhost' family 2 resolved to '127.0.0.1' family 2"},
        // An address of another family than the socket's cannot be bound to.
        {"host!::1", TELKE_COULDNT_CONNECT, "Name '::1' family 2 resolved to '::1' family 10"},
        {"host!no-such-host.invalid", TELKE_INTERFACE_FAILED,
         "Couldn't bind to 'no-such-host.invalid' with errno"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.setting);
        lines.clear();
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_INTERFACE, c.setting), TELKE_OK);
        add_filter(ep);
        EXPECT_EQ(connect_blocking(), c.rc);
        EXPECT_TRUE(saw(c.line)) << all_lines();
        if (c.rc == TELKE_OK) {
            EXPECT_STREQ(ip_info()->local_ip, "127.0.0.1");
        }
    }
    EXPECT_EQ(t->set.ipver, TELK_IPRESOLVE_WHATEVER); // the preference is back
    telk::Telk_conn_cf_discard_all(t, &conn, 0);
    EXPECT_EQ(telk_multi_remove_handle(multi, h), TELKM_OK);
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
}

TEST_F(CallbackTest, AcceptFilterTakesTheIncomingConnection)
{
    Fd listener;
    Endpoint ep;
    ASSERT_TRUE(loopback_socket(AF_INET, SOCK_STREAM, listener, ep));
    use_sockopt_callback();
    // From here on the filter owns the listener and closes it after accepting. If the Fd kept it
    // as well, it would be closed twice.
    int lfd = listener.release();
    ASSERT_EQ(telk::Telk_conn_tcp_listen_set(t, &conn, 1, lfd), TELKE_OK);
    EXPECT_TRUE(telk::Telk_conn_is_tcp_listen(t, 1));
    EXPECT_FALSE(telk::Telk_conn_is_tcp_listen(t, 0));
    EXPECT_EQ(conn.sock[1], lfd);

    telk::Pollset ps;
    telk::Telk_pollset_init(&ps);
    telk::Telk_conn_adjust_pollset(t, &conn, &ps);
    unsigned action = 0;
    // A listening socket becomes readable when a connection waits to be accepted, so the filter
    // has to ask for input and nothing else.
    ASSERT_TRUE(telk::Telk_pollset_find(&ps, lfd, &action));
    EXPECT_EQ(action, telk::POLL_IN);

    t->progress.t_startop = telk::Telk_now();
    // done starts as true so that the false expected below must have been written by the call.
    bool done = true;
    ASSERT_EQ(telk::Telk_conn_connect(t, 1, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_FALSE(done); // nobody has connected yet

    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&ep.addr), ep.len), 0);
    // The client's connect can return before the listener reports the connection. Waiting here
    // makes sure the next non-blocking call has something to accept.
    ASSERT_TRUE(wait_for(lfd, POLLIN));
    ASSERT_EQ(telk::Telk_conn_connect(t, 1, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_TRUE(saw("Connection accepted from server"));
    EXPECT_EQ(cb.sockopt_purpose, TELKSOCKTYPE_ACCEPT);
    EXPECT_EQ(cb.closed, std::vector<telk_socket_t>{lfd}); // the listener went through the callback

    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ASSERT_EQ(getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &llen), 0);
    // The two ends mirror each other: the client's local port is the remote port of the accepted
    // connection.
    EXPECT_EQ(conn.secondary.remote_port, ntohs(local.sin_port));
    EXPECT_STREQ(conn.secondary.remote_ip, "127.0.0.1");
    EXPECT_NE(conn.sock[1], lfd);

    size_t n = 0;
    ASSERT_EQ(send(client.fd, "data", 4, 0), 4);
    ASSERT_TRUE(wait_for(conn.sock[1], POLLIN));
    char buf[8];
    ASSERT_EQ(telk::Telk_conn_recv(t, 1, buf, sizeof buf, &n), TELKE_OK);
    EXPECT_EQ(std::string(buf, n), "data");

    // The accepted socket is ours: it is not closed through the application's callback.
    telk::Telk_conn_cf_discard_all(t, &conn, 1);
    EXPECT_EQ(cb.closed.size(), 1u);
}

TEST_F(SocketTest, AcceptTimeoutCountsFromTheListenStart)
{
    // The manual clock has to be in place before the start time and the listen time are taken.
    // Mixed with readings of the real clock, the differences would mean nothing.
    ManualClock clock;
    Fd listener;
    Endpoint ep;
    ASSERT_TRUE(loopback_socket(AF_INET, SOCK_STREAM, listener, ep));
    setopt_long(TELKOPT_TIMEOUT_MS, 3600000); // a much larger total limit does not help
    t->progress.t_startop = telk::Telk_now();
    ASSERT_EQ(telk::Telk_conn_tcp_listen_set(t, &conn, 1, listener.release()), TELKE_OK);
    bool done = true;
    // The limit is 60000 ms. At 59999 ms the filter is still waiting, and the single millisecond
    // added afterwards reaches the limit, so the test pins the exact boundary without any real
    // waiting.
    advance_ms(59999);
    ASSERT_EQ(telk::Telk_conn_connect(t, 1, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_FALSE(done);
    advance_ms(1);
    EXPECT_EQ(telk::Telk_conn_connect(t, 1, telk::Blocking::No, &done), TELKE_FTP_ACCEPT_TIMEOUT);
    EXPECT_STREQ(errorbuf, "Accept timeout occurred while waiting server connect");
}

TEST_F(SocketTest, UdpIsConnectedAtOnce)
{
    Fd server;
    Endpoint ep;
    ASSERT_TRUE(loopback_socket(AF_INET, SOCK_DGRAM, server, ep));
    ConnFilter* cf = add_filter(ep, telk::TRANSPORT_UDP);
    ASSERT_NE(cf, nullptr);
    EXPECT_STREQ(cf->type->name, "UDP");
    bool done = false;
    // UDP has no handshake, so a single non-blocking call must finish.
    ASSERT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_TRUE(done);
    int fd = filter_socket();
    ASSERT_GE(fd, 0);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    // Left unconnected: the peer address is not fixed.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    EXPECT_NE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen), 0);
}

TEST(SocketFilter, CreationRefusesWhatItCannotHold)
{
    sockaddr_storage big{};
    // One byte more than the largest socket address structure holds, so the length alone must lead
    // to the refusal.
    telk::AddressEntry entry = {AF_INET, SOCK_STREAM, 0, sizeof big + 1, reinterpret_cast<sockaddr*>(&big)};
    // A non-null dummy value makes the null expected below meaningful: the failing call has to
    // clear the output.
    ConnFilter* cf = reinterpret_cast<ConnFilter*>(1);
    EXPECT_EQ(telk::Telk_cf_socket_create(&cf, nullptr, nullptr, entry, telk::TRANSPORT_TCP),
              TELKE_TOO_LARGE);
    EXPECT_EQ(cf, nullptr);
    // With a valid length only the transport is left to refuse. Both calls pass a null transfer
    // and connection, so the refusals must come without using either.
    entry.addrlen = sizeof(sockaddr_in);
    EXPECT_EQ(telk::Telk_cf_socket_create(&cf, nullptr, nullptr, entry, telk::TRANSPORT_QUIC),
              TELKE_UNSUPPORTED_PROTOCOL);
}

TEST_F(SocketTest, CreationAndListenSurviveAllocationFailures)
{
    ASSERT_TRUE(listening());
    // The body returns false after an injected failure, which tells the sweep to go on with the
    // next allocation, and true after a full run. It has to leave nothing behind either way,
    // because the sweep compares the outstanding allocations after each run.
    telk_test::sweep_allocation_failures([&]() -> bool {
        ConnFilter* cf = nullptr;
        TELKcode rc = telk::Telk_cf_socket_create(&cf, t, &conn, ep.entry(), telk::TRANSPORT_TCP);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(cf, nullptr);
            return false;
        }
        telk::Telk_conn_cf_add(t, &conn, 0, cf);
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        return true;
    });

    Fd listener;
    Endpoint lep;
    ASSERT_TRUE(loopback_socket(AF_INET, SOCK_STREAM, listener, lep));
    telk_test::sweep_allocation_failures([&]() -> bool {
        // The chain a failed listen set must leave alone.
        ConnFilter* before = nullptr;
        if (telk::Telk_cf_socket_create(&before, t, &conn, ep.entry(), telk::TRANSPORT_TCP) != TELKE_OK)
            return false;
        telk::Telk_conn_cf_add(t, &conn, 0, before);
        // The number is passed without release(), because the same listener serves every run of
        // the sweep and still belongs to the test.
        TELKcode rc = telk::Telk_conn_tcp_listen_set(t, &conn, 0, listener.fd);
        bool ok = rc == TELKE_OK;
        if (!ok) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            // The old chain must survive a failed call untouched; on success it is replaced, so
            // the new filter stands alone with nothing below it.
            EXPECT_EQ(conn.cfilter[0], before);
        } else {
            EXPECT_TRUE(telk::Telk_conn_is_tcp_listen(t, 0));
            ConnFilter* cf = conn.cfilter[0];
            EXPECT_EQ(cf->next, nullptr);
            // The test keeps its listener open.
            EXPECT_EQ(cf->type->control(cf, t, telk::EVENT_FORGET_SOCKET, 0, nullptr), TELKE_OK);
        }
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        return ok;
    });
}

TEST(SocketFilter, AddressTextAndScope)
{
    struct Case {
        int family;
        char const* addr;
        int port;
        // The expected scope: 0 for IPv4 and for a global IPv6 address, 1 for link-local, 2 for
        // site-local, 3 for unique local and 4 for the loopback address.
        unsigned scope;
    } const cases[] = {
        {AF_INET, "192.0.2.7", 80, 0}, {AF_INET6, "::1", 443, 4},   {AF_INET6, "fe80::1", 1, 1},
        {AF_INET6, "fec0::1", 2, 2},   {AF_INET6, "fd00::5", 3, 3}, {AF_INET6, "2001:db8::1", 65535, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.addr);
        sockaddr_storage sa{};
        socklen_t len;
        if (c.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&sa);
            in->sin_family = AF_INET;
            in->sin_port = htons(uint16_t(c.port));
            ASSERT_EQ(inet_pton(AF_INET, c.addr, &in->sin_addr), 1);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(uint16_t(c.port));
            ASSERT_EQ(inet_pton(AF_INET6, c.addr, &in6->sin6_addr), 1);
            len = sizeof *in6;
        }
        char text[telk::ENDPOINT_IP_MAX];
        int port = 0;
        ASSERT_TRUE(telk::Telk_addr2string(reinterpret_cast<sockaddr*>(&sa), len, text, &port));
        // The text goes to binary and back, so the addresses in the table must be written in their
        // shortest standard form to compare equal.
        EXPECT_STREQ(text, c.addr);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(telk::Telk_ipv6_scope(reinterpret_cast<sockaddr*>(&sa)), c.scope);
    }

    // A Unix path is cut to 45 characters; a foreign family is refused.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // 60 characters fit into sun_path but not into the address text. The 45 that remain plus the
    // ending NUL make 46 bytes, the size of INET6_ADDRSTRLEN.
    std::string path(60, 'p');
    memcpy(un.sun_path, path.data(), path.size());
    char text[telk::ENDPOINT_IP_MAX];
    int port = -1;
    ASSERT_TRUE(telk::Telk_addr2string(reinterpret_cast<sockaddr*>(&un), sizeof un, text, &port));
    EXPECT_EQ(std::string(text), path.substr(0, 45));
    EXPECT_EQ(port, 0);
    sockaddr other{};
    other.sa_family = AF_APPLETALK;
    // Cleared first, so that the EAFNOSUPPORT below can only come from this call. The failing call
    // must also empty the text, which still holds the cut path.
    errno = 0;
    EXPECT_FALSE(telk::Telk_addr2string(&other, sizeof other, text, &port));
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_STREQ(text, "");

    char buf[64];
    EXPECT_EQ(telk::Telk_if2ip(AF_INET, 0, 0, "lo", buf, sizeof buf), telk::IfLookup::Found);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(telk::Telk_if2ip(AF_INET6, 0, 0, "lo", buf, sizeof buf), telk::IfLookup::NotFound);
    // Linux interface names have at most 15 characters plus the ending NUL. This one has 16, so it
    // cannot name an interface and must not be cut down to one that might exist.
    EXPECT_EQ(telk::Telk_if2ip(AF_INET, 0, 0, "a-name-of-16-chr", buf, sizeof buf), telk::IfLookup::NotFound);
}

} // namespace

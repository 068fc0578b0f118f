// A transfer whose data moves on the connection's second socket while the first one stays silent, as
// the data connection of a dual-connection protocol does: driven through the socket interface, it must
// wait on the socket the request uses.
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>

namespace {

using telk::Transfer;

unsigned g_directions = 0; // what the scripted do declares on the second socket
telk::Connection g_conn;

ssize_t socket_recv(Transfer*, int index, char* buf, size_t len, TELKcode* err)
{
    ssize_t n = read(g_conn.sock[index], buf, len);
    if (n < 0)
        *err = errno == EAGAIN ? TELKE_AGAIN : TELKE_RECV_ERROR;
    return n;
}

ssize_t socket_send(Transfer*, int index, void const* buf, size_t len, bool, TELKcode* err)
{
    ssize_t n = write(g_conn.sock[index], buf, len);
    if (n < 0)
        *err = errno == EAGAIN ? TELKE_AGAIN : TELKE_SEND_ERROR;
    return n;
}

TELKcode second_socket_do(Transfer* t, bool* done)
{
    *done = true;
    TELK_TRY(telk::Telk_req_start(t));
    // The sockets first: a body queued before goes out on the first socket, as a request head does.
    telk::Telk_xfer_setup2(t, g_directions, -1, false, false);
    if (g_directions & telk::KEEP_SEND)
        TELK_TRY(telk::Telk_req_send(t, "", 0));
    return TELKE_OK;
}

TELKcode second_socket_done(Transfer*, TELKcode status, bool)
{
    return status;
}

constexpr telk::ProtocolHandler second_socket_handler()
{
    telk::ProtocolHandler h{};
    h.scheme = "dual";
    h.do_it = second_socket_do;
    h.done = second_socket_done;
    h.default_port = 1;
    h.flags = telk::PROTO_FLAG_DUAL;
    return h;
}
constinit telk::ProtocolHandler kSecondSocketHandler = second_socket_handler();

TELKcode attach_two_sockets(Transfer* t, bool* async, bool* connected)
{
    telk::Telk_attach_connection(t, &g_conn);
    *async = false;
    *connected = true;
    return TELKE_OK;
}

bool set_nonblocking(int fd)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// The far ends of both sockets: `control` is never written, `data` carries the body.
class TwoSockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
        for (int fd : {control[0], control[1], data[0], data[1]})
            ASSERT_TRUE(set_nonblocking(fd));
        std::destroy_at(&g_conn);
        std::construct_at(&g_conn);
        g_conn.connection_id = 7;
        g_conn.handler = &kSecondSocketHandler;
        g_conn.host.name = "dual.test";
        g_conn.sock[telk::FIRSTSOCKET] = control[0];
        g_conn.sock[telk::SECONDARYSOCKET] = data[0];
        for (int i : {telk::FIRSTSOCKET, telk::SECONDARYSOCKET}) {
            g_conn.recv[i] = socket_recv;
            g_conn.send[i] = socket_send;
        }
        ASSERT_NE(easy, nullptr);
        ASSERT_NE(multi, nullptr);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, "dual://dual.test/"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, telk_test::collect), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &body), TELKE_OK);
        telk::Telk_transfer_of(easy)->connect_hook = attach_two_sockets;
        telk_test::attach_event_loop(multi, loop);
    }
    void TearDown() override
    {
        if (Transfer* t = telk::Telk_transfer_of(easy); t && t->conn)
            telk::Telk_detach_connection(t);
        telk_multi_cleanup(multi);
        telk_easy_cleanup(easy);
        for (int fd : {control[0], control[1], data[0], data[1]})
            if (fd >= 0)
                close(fd);
    }

    // One round of the event loop: waits at most 200 ms on the announced sockets and hands what
    // became ready (or the timeout) to the library.
    void round(int* running)
    {
        std::vector<pollfd> fds = loop.poll_set();
        int n = poll(fds.data(), fds.size(), 200);
        if (n <= 0) {
            ASSERT_EQ(telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, running), TELKM_OK);
            return;
        }
        for (pollfd const& p : fds) {
            int ev = ((p.revents & (POLLIN | POLLHUP)) ? TELK_CSELECT_IN : 0) |
                     ((p.revents & POLLOUT) ? TELK_CSELECT_OUT : 0);
            if (ev) {
                ASSERT_EQ(telk_multi_socket_action(multi, p.fd, ev, running), TELKM_OK);
            }
        }
    }
    TELKcode result()
    {
        int left = 0;
        TELKMsg* msg = telk_multi_info_read(multi, &left);
        return msg ? msg->result : TELKE_FAILED_INIT;
    }

    int control[2] = {-1, -1};
    int data[2] = {-1, -1};
    TELK* easy = telk_easy_init();
    TELKM* multi = telk_multi_init();
    telk_test::EventLoop loop;
    std::string body;
};

// A download whose bytes come only after the transfer started waiting: the wait is announced on the
// data socket, and the body arrives whole.
TEST_F(TwoSockets, DownloadWaitsOnTheDataSocket)
{
    g_directions = telk::KEEP_RECV;
    ASSERT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
    int running = 1;
    ASSERT_EQ(telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
    ASSERT_EQ(running, 1);
    EXPECT_EQ(loop.sockets.count(control[0]), 0u) << "waits on the silent first socket";
    EXPECT_EQ(loop.sockets[data[0]], TELK_POLL_IN);

    std::string const payload(100000, 'd');
    size_t at = 0;
    for (int i = 0; i < 50 && at < payload.size(); ++i) {
        ssize_t n = write(data[1], payload.data() + at, payload.size() - at);
        if (n > 0) {
            at += size_t(n);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        round(&running);
    }
    ASSERT_EQ(at, payload.size()) << "the transfer does not read";
    close(data[1]);
    data[1] = -1;
    for (int i = 0; i < 50 && running; ++i)
        round(&running);
    ASSERT_EQ(running, 0) << "the transfer never saw its data";
    EXPECT_EQ(result(), TELKE_OK);
    EXPECT_TRUE(body == payload) << body.size() << " of " << payload.size() << " bytes";
}

// An upload larger than the socket holds: while the far end does not read, the transfer waits to
// write on the data socket, and every byte arrives there.
TEST_F(TwoSockets, UploadWaitsOnTheDataSocket)
{
    g_directions = telk::KEEP_SEND;
    std::string const upload(1 << 20, 'u');
    telk_test::Source source{upload, 0};
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READFUNCTION, telk_test::feed), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READDATA, &source), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(upload.size())), TELKE_OK);
    ASSERT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
    int running = 1;
    ASSERT_EQ(telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
    ASSERT_EQ(running, 1);
    EXPECT_EQ(loop.sockets.count(control[0]), 0u) << "waits on the silent first socket";
    EXPECT_EQ(loop.sockets[data[0]], TELK_POLL_OUT);

    std::string received;
    char buf[65536];
    for (int i = 0; i < 200 && running; ++i) {
        ssize_t n;
        while ((n = read(data[1], buf, sizeof buf)) > 0)
            received.append(buf, size_t(n));
        round(&running);
    }
    ASSERT_EQ(running, 0) << "the transfer never wrote on";
    EXPECT_EQ(result(), TELKE_OK);
    ssize_t n;
    while ((n = read(data[1], buf, sizeof buf)) > 0)
        received.append(buf, size_t(n));
    EXPECT_TRUE(received == upload) << received.size() << " of " << upload.size() << " bytes";
    EXPECT_EQ(read(control[1], buf, sizeof buf), -1) << "bytes on the first socket";
}

} // namespace

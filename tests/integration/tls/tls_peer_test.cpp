// HTTPS against the scripted TLS server (tls_peer.py): stalled and garbled handshakes, connections cut
// without close-notify, a TLS 1.3 client-certificate refusal and records in odd splits; and an
// allocation-failure sweep over a whole transfer against nginx.
#include "conn/cfilters.h"
#include "easy/transfer.h"
#include "support/alloc_hooks.h"
#include "tls_fixture.h"
#include "vtls/vtls.h"

#include <algorithm>
#include <sstream>
#include <unistd.h>

namespace {

using namespace tls_test;

std::string peer_body(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + 3) % 251);
    return s;
}

class TlsPeer : public TlsNginx {
protected:
    void SetUp() override
    {
        TlsNginx::SetUp();
        if (IsSkipped())
            return;
        std::istringstream in(read_file(dir_ + "/peer_ports"));
        std::string name;
        int port = 0;
        while (in >> name >> port)
            ports_[name] = port;
        if (ports_.empty())
            GTEST_SKIP() << "scripted TLS server not running";
    }
    std::string peer(char const* name) const
    {
        auto it = ports_.find(name);
        return "https://localhost:" + std::to_string(it == ports_.end() ? 1 : it->second) + "/";
    }
    TELKcode run(char const* name, telk_test::Driver d = telk_test::Driver::Easy)
    {
        body_.clear();
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_URL, peer(name).c_str());
        return telk_test::run_transfer(h_, d);
    }
    bool starts_with(char const* prefix) const { return std::string(errbuf_).rfind(prefix, 0) == 0; }
    std::map<std::string, int> ports_;
};

TEST_F(TlsPeer, StalledHandshakeEndsAtTheConnectTimeout)
{
    telk_easy_setopt(h_, TELKOPT_CONNECTTIMEOUT_MS, 300L);
    for (telk_test::Driver d : {telk_test::Driver::Easy, telk_test::Driver::Socket}) {
        SCOPED_TRACE(int(d));
        EXPECT_EQ(run("stall", d), TELKE_OPERATION_TIMEDOUT) << errbuf_;
    }
}

TEST_F(TlsPeer, PlainTextInsteadOfAServerHello)
{
    EXPECT_EQ(run("garbage"), TELKE_SSL_CONNECT_ERROR);
    EXPECT_TRUE(starts_with("TLS connect error: ")) << errbuf_;
    EXPECT_TRUE(body_.empty());
}

TEST_F(TlsPeer, ConnectionCutWithoutCloseNotifyIsAnError)
{
    // Without a length the body ends with the connection: only a close-notify makes that end good.
    EXPECT_EQ(run("cut"), TELKE_RECV_ERROR);
    EXPECT_TRUE(starts_with("OpenSSL SSL_read: ")) << errbuf_;
    EXPECT_EQ(body_, peer_body(30000));
    EXPECT_NE(run("cut_length"), TELKE_OK);
    EXPECT_LT(body_.size(), 200000u);
    EXPECT_EQ(run("orderly"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, peer_body(200000));
}

TEST_F(TlsPeer, RefusedClientCertificateArrivesOnTheFirstRead)
{
    EXPECT_EQ(run("certreq"), TELKE_SSL_CLIENTCERT);
    EXPECT_TRUE(starts_with("TLS cert problem: ")) << errbuf_;
    telk_easy_setopt(h_, TELKOPT_SSLCERT, cert("client.pem").c_str());
    telk_easy_setopt(h_, TELKOPT_SSLKEY, cert("client.key").c_str());
    EXPECT_EQ(run("certreq"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "hi");
}

TEST_F(TlsPeer, RecordsInOddSplits)
{
    for (telk_test::Driver d :
         {telk_test::Driver::Easy, telk_test::Driver::Multi, telk_test::Driver::Socket}) {
        SCOPED_TRACE(int(d));
        EXPECT_EQ(run("split", d), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, peer_body(20000));
    }
}

// Two HTTPS requests on one handle, the second on the first one's connection, with each allocation
// failing in turn: every failure is reported cleanly and nothing leaks.
TEST_F(TlsNginx, AllocationFailuresDuringHttpsTransfers)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string u = url("/hello.txt");
    std::string ca = cert("ca.pem");
    telk_easy_cleanup(h_);
    h_ = nullptr;
    uint64_t made = telk_test::sweep_allocation_failures([&] {
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        std::string got;
        bool ok = telk_easy_setopt(h, TELKOPT_URL, u.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_CAINFO, ca.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_PINNEDPUBLICKEY, cert("server-pub.pem").c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_CERTINFO, 1L) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  telk_easy_perform(h) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(got, hello + hello);
        }
        telk_easy_cleanup(h);
        return ok;
    });
    EXPECT_GT(made, 0u);
}

} // namespace

namespace {

// Sends all of text on h's connect-only connection and reads back exactly the reply expected.
void exchange(TELK* h, std::string const& text, std::string const& reply)
{
    size_t n = 0;
    ASSERT_EQ(telk_easy_send(h, text.data(), text.size(), &n), TELKE_OK);
    ASSERT_EQ(n, text.size());
    std::string got;
    for (int tries = 0; got.size() < reply.size() && tries < 2000; ++tries) {
        char buf[256];
        TELKcode rc = telk_easy_recv(h, buf, std::min(sizeof buf, reply.size() - got.size()), &n);
        if (rc == TELKE_AGAIN) {
            usleep(1000);
            continue;
        }
        ASSERT_EQ(rc, TELKE_OK);
        ASSERT_GT(n, 0u);
        got.append(buf, n);
    }
    EXPECT_EQ(got, reply);
}

// TLS added on top of a live plain connection and taken off again, as STARTTLS-style commands and an
// FTP CCC do: the bytes before, during and after go plain, encrypted and plain on one socket.
TEST_F(TlsPeer, TlsAddedOnTopAndRemovedAgain)
{
    telk_easy_setopt(h_, TELKOPT_URL, ("http" + peer("starttls").substr(5)).c_str());
    telk_easy_setopt(h_, TELKOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << errbuf_;
    exchange(h_, "STARTTLS\r\n", "GO\r\n");
    telk::Transfer* t = telk::Telk_transfer_of(h_);
    ASSERT_NE(t->conn, nullptr);
    EXPECT_FALSE(telk::Telk_conn_is_ssl(t->conn, telk::FIRSTSOCKET));
    ASSERT_EQ(telk::Telk_ssl_cf_add(t, t->conn, telk::FIRSTSOCKET), TELKE_OK);
    bool done = false;
    ASSERT_EQ(telk::Telk_conn_connect(t, telk::FIRSTSOCKET, telk::Blocking::Yes, &done), TELKE_OK) << errbuf_;
    ASSERT_TRUE(done);
    EXPECT_TRUE(telk::Telk_conn_is_ssl(t->conn, telk::FIRSTSOCKET));
    exchange(h_, "PING\r\n", "PONG-TLS\r\n");
    exchange(h_, "CCC\r\n", "OK\r\n");
    EXPECT_EQ(telk::Telk_ssl_cf_remove(t, telk::FIRSTSOCKET, true), TELKE_OK) << errbuf_;
    EXPECT_FALSE(telk::Telk_conn_is_ssl(t->conn, telk::FIRSTSOCKET));
    exchange(h_, "PLAIN\r\n", "PLAIN-OK\r\n");
}

} // namespace

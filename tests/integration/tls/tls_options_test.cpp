// HTTPS against nginx: client certificates, protocol versions and ciphers, connection reuse and many
// transfers at once on socket events.
#include "tls_fixture.h"

#include <atomic>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tls_test;

// Every form of certificate and key has to end in the same body, so the server saw the same client
// each time. The first request shows the baseline: the handshake passes without a certificate and
// the refusal comes as HTTP status 403, which is why get still returns TELKE_OK.
TEST_F(TlsNginx, ClientCertificatesInEverySupportedForm)
{
    EXPECT_EQ(get(url("/need-cert")), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 403); // nothing sent
    std::string pem = read_file(cert("client.pem"));
    std::string key = read_file(cert("client.key"));
    std::string p12 = read_file(cert("client.p12"));
    // Pointer and size are passed together, so the binary PKCS#12 data may hold zero bytes. The
    // strings live until the end of the test, longer than each handle that is given a blob.
    telk_blob pem_blob{pem.data(), pem.size(), TELK_BLOB_COPY};
    telk_blob key_blob{key.data(), key.size(), TELK_BLOB_COPY};
    telk_blob p12_blob{p12.data(), p12.size(), TELK_BLOB_COPY};
    // The strings passed in are mostly temporaries from cert() that die at the end of the
    // statement, before the transfer runs, so this relies on telk_easy_setopt keeping its own
    // copy.
    auto str = [](TELK* h, TELKoption o, std::string const& v) { telk_easy_setopt(h, o, v.c_str()); };
    struct Case {
        char const* name;
        std::function<void(TELK*)> setup;
    } cases[] = {
        {"PEM files",
         [&](TELK* h) {
             str(h, TELKOPT_SSLCERT, cert("client.pem"));
             str(h, TELKOPT_SSLKEY, cert("client.key"));
         }},
        {"PEM certificate and key in one file",
         [&](TELK* h) { str(h, TELKOPT_SSLCERT, cert("client-combined.pem")); }},
        {"DER files",
         [&](TELK* h) {
             str(h, TELKOPT_SSLCERT, cert("client.der"));
             // The type is spelled in capitals here and in small letters for the key below, so
             // both spellings are exercised.
             str(h, TELKOPT_SSLCERTTYPE, "DER");
             str(h, TELKOPT_SSLKEY, cert("client-key.der"));
             str(h, TELKOPT_SSLKEYTYPE, "der");
         }},
        {"encrypted key",
         [&](TELK* h) {
             str(h, TELKOPT_SSLCERT, cert("client.pem"));
             str(h, TELKOPT_SSLKEY, cert("client-enc.key"));
             str(h, TELKOPT_KEYPASSWD, "secret");
         }},
        {"PEM blobs",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_SSLCERT_BLOB, &pem_blob);
             telk_easy_setopt(h, TELKOPT_SSLKEY_BLOB, &key_blob);
         }},
        {"PKCS#12 file",
         [&](TELK* h) {
             // A PKCS#12 file carries the certificate and its key together, so no TELKOPT_SSLKEY
             // is set, only the pass phrase that opens it.
             str(h, TELKOPT_SSLCERT, cert("client.p12"));
             str(h, TELKOPT_SSLCERTTYPE, "P12");
             str(h, TELKOPT_KEYPASSWD, "secret");
         }},
        {"PKCS#12 blob",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_SSLCERT_BLOB, &p12_blob);
             str(h, TELKOPT_SSLCERTTYPE, "P12");
             str(h, TELKOPT_KEYPASSWD, "secret");
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handle per case keeps one form's options out of the next. The swap puts it into
        // h_, because get and info_long work on that member, and the swap after the checks puts
        // the fixture's handle back for TearDown. The checks between are EXPECT, not ASSERT: an
        // early return there would leave the fixture's handle in the local h and leak it.
        TELK* h = new_handle();
        std::swap(h, h_);
        c.setup(h_);
        EXPECT_EQ(get(url("/need-cert")), TELKE_OK) << errbuf_;
        EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
        EXPECT_EQ(body_, "welcome CN=testuser\n");
        std::swap(h, h_);
        telk_easy_cleanup(h);
    }
}

// Each case must fail with the same code, TELKE_SSL_CERTPROBLEM, so the start of the error text is
// what tells the causes apart.
TEST_F(TlsNginx, ClientCertificateProblems)
{
    auto str = [&](TELKoption o, std::string const& v) { telk_easy_setopt(h_, o, v.c_str()); };
    struct Case {
        char const* name;
        std::function<void()> setup;
        char const* message_start;
    } cases[] = {
        {"wrong pass phrase",
         [&] {
             str(TELKOPT_SSLCERT, cert("client.pem"));
             str(TELKOPT_SSLKEY, cert("client-enc.key"));
             str(TELKOPT_KEYPASSWD, "wrong");
         },
         "unable to set private key file: '"},
        {"key of another certificate",
         [&] {
             str(TELKOPT_SSLCERT, cert("client.pem"));
             str(TELKOPT_SSLKEY, cert("server.key"));
             str(TELKOPT_KEYPASSWD, "");
         },
         "unable to set private key file: '"},
        {"missing file",
         [&] {
             str(TELKOPT_SSLCERT, cert("no-such.pem"));
             str(TELKOPT_SSLKEY, cert("client.key"));
         },
         "could not load PEM client certificate from "},
        {"PKCS#12 with a wrong password",
         [&] {
             str(TELKOPT_SSLCERT, cert("client.p12"));
             str(TELKOPT_SSLCERTTYPE, "P12");
             str(TELKOPT_KEYPASSWD, "wrong");
         },
         "could not parse PKCS12 file, check password"},
        {"unknown type",
         [&] {
             str(TELKOPT_SSLCERT, cert("client.pem"));
             str(TELKOPT_SSLCERTTYPE, "XYZ");
         },
         "not supported file type 'XYZ' for certificate"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        EXPECT_EQ(get(url("/need-cert")), TELKE_SSL_CERTPROBLEM);
        // rfind with position 0 can match only at the start, so 0 means the text begins with
        // message_start and npos means it does not. The rest of the message, such as a file path,
        // stays unchecked.
        EXPECT_EQ(std::string(errbuf_).rfind(c.message_start, 0), 0u) << errbuf_;
        // The reset keeps a leftover such as the wrong pass phrase from reaching a later case that
        // doesn't set that option. It also drops what new_handle had set, so the output, error
        // buffer and CA options are set again; without the error buffer errbuf_ would stay empty
        // and the next prefix check would fail.
        telk_easy_reset(h_);
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h_, TELKOPT_CAINFO, cert("ca.pem").c_str());
    }
}

// One long carries both limits, the minimum or'ed with a maximum, so each step below sets the
// whole range in one call.
TEST_F(TlsNginx, VersionLimits)
{
    // Capped at 1.2 against a server that speaks 1.3.
    telk_easy_setopt(h_, TELKOPT_SSLVERSION,
                     long(TELK_SSLVERSION_DEFAULT) | long(TELK_SSLVERSION_MAX_TLSv1_2));
    ASSERT_EQ(get(url("/proto")), TELKE_OK) << errbuf_;
    // The server answers /proto with the protocol, a space and the cipher, so the prefix ends in a
    // space and leaves the cipher open.
    EXPECT_EQ(body_.rfind("TLSv1.2 ", 0), 0u) << body_;
    // Against the 1.2-only listener: 1.2 as minimum works, 1.3 as minimum cannot.
    telk_easy_setopt(h_, TELKOPT_SSLVERSION, long(TELK_SSLVERSION_TLSv1_2));
    ASSERT_EQ(get(url("/proto", TLS12_ONLY)), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_.rfind("TLSv1.2 ", 0), 0u) << body_;
    telk_easy_setopt(h_, TELKOPT_SSLVERSION, long(TELK_SSLVERSION_TLSv1_3));
    // Here the handshake itself fails, so only the start of the message is fixed; the range error
    // further down has a fixed text that can be compared whole.
    EXPECT_EQ(get(url("/proto", TLS12_ONLY)), TELKE_SSL_CONNECT_ERROR);
    EXPECT_EQ(std::string(errbuf_).rfind("TLS connect error: ", 0), 0u) << errbuf_;
    // A minimum above the maximum fails before anything is sent.
    telk_easy_setopt(h_, TELKOPT_SSLVERSION,
                     long(TELK_SSLVERSION_TLSv1_3) | long(TELK_SSLVERSION_MAX_TLSv1_2));
    EXPECT_EQ(get(url("/proto")), TELKE_SSL_CONNECT_ERROR);
    EXPECT_STREQ(errbuf_, "TELK_SSLVERSION_MAX incompatible with TELK_SSLVERSION");
}

// TLS 1.3 suites and the ciphers of older versions are set by separate options. The first is
// therefore tried on the main listener, which negotiates 1.3, and the second on the 1.2-only one.
TEST_F(TlsNginx, CipherChoices)
{
    telk_easy_setopt(h_, TELKOPT_TLS13_CIPHERS, "TLS_CHACHA20_POLY1305_SHA256");
    ASSERT_EQ(get(url("/proto")), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256\n");
    telk_easy_setopt(h_, TELKOPT_SSL_CIPHER_LIST, "ECDHE-RSA-AES128-GCM-SHA256");
    ASSERT_EQ(get(url("/proto", TLS12_ONLY)), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256\n");
    telk_easy_setopt(h_, TELKOPT_SSL_CIPHER_LIST, "NO-SUCH-CIPHER");
    EXPECT_EQ(get(url("/proto", TLS12_ONLY)), TELKE_SSL_CIPHER);
    EXPECT_STREQ(errbuf_, "failed setting cipher list: NO-SUCH-CIPHER");
    // Null takes the unknown cipher list away. The bad curve name below fails with the same code,
    // so a list left in place could cause that failure instead.
    telk_easy_setopt(h_, TELKOPT_SSL_CIPHER_LIST, static_cast<char*>(nullptr));
    telk_easy_setopt(h_, TELKOPT_SSL_EC_CURVES, "nonsense");
    EXPECT_EQ(get(url("/proto")), TELKE_SSL_CIPHER);
}

// TELKINFO_NUM_CONNECTS is 0 when the last transfer opened no connection, and TELKINFO_CONN_ID
// says which one it used. Both are needed: the count shows that there was reuse, the id shows of
// what.
TEST_F(TlsNginx, ConnectionsAreReusedOnlyWithTheSameTlsSettings)
{
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    long first = info_long(TELKINFO_CONN_ID);
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(info_long(TELKINFO_CONN_ID), first);
    // Another CA file (the same file under another name) and verification off each need their own
    // connection.
    std::string ca_upper = cert("capath/../ca.pem");
    // The path leads to the same file, yet a new connection is expected: settings are compared by
    // the path's text, not by what the file holds.
    telk_easy_setopt(h_, TELKOPT_CAINFO, ca_upper.c_str());
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
    long second = info_long(TELKINFO_CONN_ID);
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYPEER, 0L);
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
    long unverified = info_long(TELKINFO_CONN_ID);
    // With verification on again and ca_upper still set, the settings equal those of the second
    // connection. That one must be picked, neither the newer unverified one nor the first, which
    // was made under the other CA path.
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYPEER, 1L);
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(info_long(TELKINFO_CONN_ID), second);
    EXPECT_NE(info_long(TELKINFO_CONN_ID), unverified);
}

// Turning verification on while attached to an unverified connection never lets that connection pass
// as verified later.
size_t tighten_while_attached(char* data, size_t size, size_t n, void* userp)
{
    // The test passes the easy handle itself as the write data, so the option changes while the
    // transfer that delivers this data is still running.
    auto* h = static_cast<TELK*>(userp);
    telk_easy_setopt(h, TELKOPT_SSL_VERIFYPEER, 1L);
    (void)data;
    // The whole size is reported as taken, though nothing is stored; a smaller count would make
    // the transfer fail.
    return size * n;
}

// The first transfer succeeds against a CA that did not sign the server only because verification
// is off at the handshake. The callback then turns it on, so by the second request the handle's
// settings look strict while the open connection was never checked.
TEST_F(TlsNginx, StricterVerificationDuringATransferRetiresItsConnection)
{
    telk_easy_setopt(h_, TELKOPT_SSL_VERIFYPEER, 0L);
    telk_easy_setopt(h_, TELKOPT_CAINFO, cert("other-ca.pem").c_str());
    telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, tighten_while_attached);
    telk_easy_setopt(h_, TELKOPT_WRITEDATA, h_);
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    // Now verifying against a CA that did not sign the server: a connection reused from the unverified
    // one would wrongly succeed.
    telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
    // The data pointer has to change together with the function: it still points to the handle,
    // which collect would take for a string.
    telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
    EXPECT_EQ(get(url("/hello.txt")), TELKE_PEER_FAILED_VERIFICATION);
}

TEST_F(TlsNginx, InternalHandleWhileAttached)
{
    struct Seen {
        TELK* h;
        void* ssl = nullptr;
        void* ctx = nullptr;
    } seen{h_};
    // The pointers are asked for inside the write callback because the handle has its connection
    // then. They are only compared, never used or freed here.
    auto probe = [](char*, size_t size, size_t n, void* userp) -> size_t {
        auto* s = static_cast<Seen*>(userp);
        telk_tlssessioninfo* info = nullptr;
        if (telk_easy_getinfo(s->h, TELKINFO_TLS_SSL_PTR, &info) == TELKE_OK && info)
            s->ssl = info->internals;
        if (telk_easy_getinfo(s->h, TELKINFO_TLS_SESSION, &info) == TELKE_OK && info)
            s->ctx = info->internals;
        return size * n;
    };
    // The plus turns the lambda, which captures nothing, into a plain function pointer; a closure
    // object could not go through a variadic option call.
    telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, +probe);
    telk_easy_setopt(h_, TELKOPT_WRITEDATA, &seen);
    ASSERT_EQ(get(url("/hello.txt")), TELKE_OK) << errbuf_;
    EXPECT_NE(seen.ssl, nullptr);
    EXPECT_NE(seen.ctx, nullptr);
    EXPECT_NE(seen.ssl, seen.ctx);
}

// Many transfers on one multi handle, driven only by what the socket and timer callbacks announce.
TEST_F(TlsNginx, TwoHundredParallelTransfersOnSocketEvents)
{
    constexpr int kTransfers = 200;
    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    telk_multi_setopt(m, TELKMOPT_MAX_HOST_CONNECTIONS, 0L);
    telk_test::EventLoop loop;
    // The loop is attached before the first handle is added, so that no socket or timer
    // announcement is missed. It stays alive until after telk_multi_cleanup.
    telk_test::attach_event_loop(m, loop);
    std::vector<TELK*> handles;
    // The vector gets its full size at once because each handle keeps a pointer to its element;
    // growing it later would move the strings.
    std::vector<std::string> bodies(kTransfers);
    std::string want = read_file(docroot("big.bin")).substr(0, 65536);
    std::string u = url("/big.bin");
    for (int i = 0; i < kTransfers; ++i) {
        TELK* h = telk_easy_init();
        ASSERT_NE(h, nullptr);
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        // Both ends of a range count, so 0-65535 is 65536 bytes, the length cut from the file for
        // want.
        telk_easy_setopt(h, TELKOPT_RANGE, "0-65535");
        telk_easy_setopt(h, TELKOPT_CAINFO, cert("ca.pem").c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &bodies[size_t(i)]);
        ASSERT_EQ(telk_multi_add_handle(m, h), TELKM_OK);
        handles.push_back(h);
    }
    int running = kTransfers;
    // No socket is known yet, so a timeout action starts the transfers; from here on running is
    // kept up to date by the library.
    ASSERT_EQ(telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
    while (running) {
        // With no socket and no timer nothing could ever wake the loop, so the test fails here
        // instead of hanging.
        ASSERT_FALSE(loop.sockets.empty() && loop.timeout_ms < 0) << "nothing announced to wait for";
        std::vector<pollfd> fds = loop.poll_set();
        int n = poll(fds.data(), fds.size(), loop.timeout_ms < 0 ? 5000 : int(loop.timeout_ms));
        ASSERT_GE(n, 0);
        if (n == 0) {
            // The timer is cleared before the action, since the action may announce a new one
            // through the callback and clearing afterwards would lose it.
            loop.timeout_ms = -1;
            ASSERT_EQ(telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
            continue;
        }
        for (pollfd const& p : fds) {
            if (!p.revents)
                continue;
            // A hang-up is passed on as readable, so that the library reads and finds the end
            // itself. POLLIN with POLLHUP gives just TELK_CSELECT_IN, for example.
            int ev = ((p.revents & (POLLIN | POLLHUP)) ? TELK_CSELECT_IN : 0) |
                     ((p.revents & POLLOUT) ? TELK_CSELECT_OUT : 0) |
                     ((p.revents & POLLERR) ? TELK_CSELECT_ERR : 0);
            ASSERT_EQ(telk_multi_socket_action(m, p.fd, ev, &running), TELKM_OK);
        }
    }
    int done = 0;
    int left = 0;
    // That running reached 0 says only that the transfers ended; whether each went well is in its
    // message, and the count shows that none is missing.
    while (TELKMsg* msg = telk_multi_info_read(m, &left)) {
        EXPECT_EQ(msg->result, TELKE_OK);
        ++done;
    }
    EXPECT_EQ(done, kTransfers);
    for (int i = 0; i < kTransfers; ++i) {
        EXPECT_EQ(bodies[size_t(i)], want) << i;
        // Each handle leaves the multi handle before it is freed, and the multi handle goes last.
        telk_multi_remove_handle(m, handles[size_t(i)]);
        telk_easy_cleanup(handles[size_t(i)]);
    }
    telk_multi_cleanup(m);
}

} // namespace

namespace {

using namespace tls_test;

// Eight threads, each with handles of its own, doing HTTPS transfers at the same time (run under
// ThreadSanitizer by the test command).
TEST_F(TlsNginx, ThreadsDoingTransfersAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::string hello = read_file(docroot("hello.txt"));
    std::string u = url("/hello.txt");
    std::string ca = cert("ca.pem");
    // Threads share only strings that they read and this atomic counter. A thread that gives up
    // early just leaves the count below 8 * 4 = 32, and the main thread does the checking.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                TELK* h = telk_easy_init();
                if (!h)
                    return;
                std::string got;
                telk_easy_setopt(h, TELKOPT_URL, u.c_str());
                telk_easy_setopt(h, TELKOPT_CAINFO, ca.c_str());
                telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
                telk_easy_setopt(h, TELKOPT_WRITEDATA, &got);
                // Two requests: a new connection, then the same one again.
                if (telk_easy_perform(h) == TELKE_OK && telk_easy_perform(h) == TELKE_OK &&
                    got == hello + hello)
                    ++good;
                telk_easy_cleanup(h);
            }
        });
    }
    // The threads use locals of this function by reference, so all must be joined before it
    // returns.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(good.load(), kThreads * kRounds);
}

} // namespace

namespace {

using namespace tls_test;

TEST_F(TlsNginx, HaproxyLineGoesFirst)
{
    // The listeners at offsets 6 and 7 expect the line and echo the address and port it names. The
    // echoed port must equal the local port of the client's own connection.
    std::string plain = "http://127.0.0.1:" + std::to_string(port_ + 6) + "/pp";
    // Without the line that listener refuses the request.
    EXPECT_NE(get(plain), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h_, TELKOPT_HAPROXYPROTOCOL, 1L), TELKE_OK);
    ASSERT_EQ(get(plain), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_,
              "proxy_addr=127.0.0.1 proxy_port=" + std::to_string(info_long(TELKINFO_LOCAL_PORT)) + "\n");
    // Before the TLS handshake on a TLS connection.
    ASSERT_EQ(get("https://localhost:" + std::to_string(port_ + 7) + "/pp"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_,
              "proxy_addr=127.0.0.1 proxy_port=" + std::to_string(info_long(TELKINFO_LOCAL_PORT)) + "\n");
    // A client address of the caller's choosing, which must be a numeric address.
    ASSERT_EQ(telk_easy_setopt(h_, TELKOPT_HAPROXY_CLIENT_IP, "192.0.2.7"), TELKE_OK);
    ASSERT_EQ(get(plain), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_.rfind("proxy_addr=192.0.2.7 proxy_port=", 0), 0u) << body_;
    // These values are refused when the option is set, before any transfer. The first holds a line
    // break, which would end the line early and put the caller's text into the stream.
    for (char const* bad : {"192.0.2.7 80 80\r\nGET", "example.test", ""})
        EXPECT_EQ(telk_easy_setopt(h_, TELKOPT_HAPROXY_CLIENT_IP, bad), TELKE_BAD_FUNCTION_ARGUMENT) << bad;
    // Over a Unix socket the line names no addresses.
    std::string sock = dir_ + "/pp.sock";
    // Opening a socket file as a stream fails, so access is what finds it. Without the socket this
    // part is left out and the test can still pass.
    if (std::ifstream(sock).good() || access(sock.c_str(), F_OK) == 0) {
        telk_easy_setopt(h_, TELKOPT_HAPROXY_CLIENT_IP, static_cast<char*>(nullptr));
        telk_easy_setopt(h_, TELKOPT_UNIX_SOCKET_PATH, sock.c_str());
        ASSERT_EQ(get(plain), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, "proxy_addr= proxy_port=\n");
    }
}

} // namespace

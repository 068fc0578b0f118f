// A TCP server on 127.0.0.1 and a port the kernel picks, for tests that need a peer which behaves in
// one particular (often broken) way. Connections are served one after another on the server's
// thread by a handler the test writes.
#pragma once

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace telk_test {

class LoopbackServer {
public:
    // handler(fd, n) serves the n-th accepted connection (from 0); the server closes fd afterwards.
    using Handler = std::function<void(LoopbackServer&, int fd, int n)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler))
    {
        listener_ = listen_loopback(8, &port_);
        if (listener_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    int port() const { return port_; }
    std::string url(char const* path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // How many connections were accepted so far.
    int accepted() const { return accepted_; }
    bool stopping() const { return stop_; }

    // Reads one request head (up to the empty line) into *head. False on end of stream, an error
    // or when the server is being stopped.
    bool read_head(int fd, std::string* head = nullptr)
    {
        std::string got;
        char c;
        while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
            if (!wait_readable(fd) || recv(fd, &c, 1, 0) != 1)
                return false;
            got += c;
        }
        if (head)
            *head = got;
        return true;
    }
    static bool send_all(int fd, std::string const& data) { return telk_test::send_all(fd, data); }
    // Holds the connection open, reading and dropping whatever comes, until the peer closes or the
    // server is stopped.
    void hold(int fd)
    {
        char buf[512];
        while (wait_readable(fd) && recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }

private:
    bool wait_readable(int fd) const { return telk_test::wait_readable(fd, stop_); }
    void run()
    {
        while (wait_readable(listener_)) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int n = accepted_++;
            handler_(*this, fd, n);
            close(fd);
        }
    }

    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace telk_test

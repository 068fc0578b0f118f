// A small HTTP/1.1 server for the connection pool tests. Each listener runs its own accept thread and
// every accepted connection its own thread; the server counts, per listener, the connections it
// accepted, the requests it answered and the connections the client closed. Those server-side counts
// are what shows whether the client reused a connection.
//
// Every answer is "200 OK" with a Content-Length and keeps the connection open. The request path
// chooses the behaviour:
//   /hold    the answer waits hold_ms before it is sent
//   /close   the server closes the connection close_after_ms after the answer (an idle connection
//            the server drops, without having said so in the answer)
//   /dropnext the next request on the connection is read, and the connection closed instead of an
//            answer (a server dropping a keep-alive connection just as the client reuses it)
//   /extra   close_after_ms after the answer, the server sends 5 bytes nobody asked for
//   /redirect a "302 Found" to "/", without a body; /redirect?URL one to URL
//   /stall   the answer announces 1000 more body bytes than it sends, and the server waits for the
//            client to close
// The body names the listener, the connection number and the request number on that connection:
// "listener=L conn=C request=R\n".
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pool_test {

class CountingServer {
public:
    int hold_ms = 300;
    int close_after_ms = 50;

    CountingServer() = default;
    CountingServer(CountingServer const&) = delete;
    CountingServer& operator=(CountingServer const&) = delete;
    ~CountingServer() { stop(); }

    // Listens on addr (numeric IPv4 or IPv6) at port, 0 for an ephemeral one. backlog 0 with
    // accepting false makes a listener whose queue fill_queue fills; backlog -1 only binds.
    // Returns the listener's index, or -1 when the address cannot be bound (errno tells why).
    int listen_on(char const* addr, int port = 0, int backlog = 16, bool accepting = true)
    {
        auto l = std::make_unique<Listener>();
        l->addr = addr;
        l->family = std::strchr(addr, ':') ? AF_INET6 : AF_INET;
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (l->family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_port = htons(uint16_t(port));
            if (inet_pton(AF_INET6, addr, &sa->sin6_addr) != 1)
                return -1;
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_port = htons(uint16_t(port));
            if (inet_pton(AF_INET, addr, &sa->sin_addr) != 1)
                return -1;
            len = sizeof *sa;
        }
        int fd = socket(l->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (l->family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            (backlog >= 0 && listen(fd, backlog) != 0)) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        socklen_t got = len;
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
        l->port = ntohs(l->family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        l->fd = fd;
        int index = int(listeners_.size());
        l->index = index;
        Listener* raw = l.get();
        listeners_.push_back(std::move(l));
        if (accepting)
            raw->thread = std::thread([this, raw] { accept_loop(*raw); });
        return index;
    }

    enum Kind { ACCEPT, REFUSE, STALL };
    struct Spot {
        char const* addr;
        Kind kind = ACCEPT;
    };
    // One listener per spot, all on one common port (the first spot picks it), with indexes following
    // those made before. REFUSE only binds; STALL listens without accepting, its queue filled. Returns
    // the port, or 0 when no common port could be found.
    int listen_on_all(std::vector<Spot> const& spots)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            size_t before = listeners_.size();
            int port = 0;
            bool ok = true;
            for (size_t i = 0; i < spots.size() && ok; ++i) {
                Kind k = spots[i].kind;
                int index = listen_on(spots[i].addr, port,
                                      k == REFUSE  ? -1
                                      : k == STALL ? 0
                                                   : 16,
                                      k == ACCEPT);
                ok = index >= 0;
                if (ok && i == 0)
                    port = listeners_[size_t(index)]->port;
            }
            for (size_t i = 0; i < spots.size() && ok; ++i) {
                if (spots[i].kind == STALL)
                    ok = fill_queue(int(before + i));
            }
            if (ok)
                return port;
            while (listeners_.size() > before)
                drop_last();
        }
        return 0;
    }

    // Connects to a listener that does not accept until its queue is full: further connection attempts
    // then get no answer at all, as with a host that drops SYNs. Returns whether a connection attempt
    // was seen to hang.
    bool fill_queue(int listener)
    {
        Listener& l = *listeners_[size_t(listener)];
        sockaddr_storage ss{};
        socklen_t len = l.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len);
        for (int i = 0; i < 16; ++i) {
            int fd = socket(l.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            fillers_.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0)
                continue;
            if (errno != EINPROGRESS)
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0)
                return true;
        }
        return false;
    }

    // Whether ::1 can be bound here (IPv6 may be switched off).
    static bool has_ipv6_loopback()
    {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    }

    int port(int listener) const { return listeners_[size_t(listener)]->port; }
    int accepts(int listener) const { return listeners_[size_t(listener)]->accepts.load(); }
    int requests(int listener) const { return listeners_[size_t(listener)]->requests.load(); }
    int closes(int listener) const { return listeners_[size_t(listener)]->closes.load(); }
    // Connections the server closed itself (after /close, or instead of answering after /dropnext).
    int dropped(int listener) const { return listeners_[size_t(listener)]->dropped.load(); }
    // Connections that got bytes nobody asked for after a /extra answer.
    int extras(int listener) const { return listeners_[size_t(listener)]->extras.load(); }
    // The request bodies the listener received with the requests it answered, in order.
    std::vector<std::string> bodies(int listener) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return listeners_[size_t(listener)]->bodies;
    }
    int total_accepts() const
    {
        int n = 0;
        for (auto const& l : listeners_)
            n += l->accepts.load();
        return n;
    }
    int total_closes() const
    {
        int n = 0;
        for (auto const& l : listeners_)
            n += l->closes.load();
        return n;
    }
    // For each accepted connection in order: how many of the server's other connections were still
    // open (their peer had not closed them) at the moment it was accepted.
    std::vector<int> open_at_accept() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return open_at_accept_;
    }

    // Waits until pred holds, polling; false after timeout_ms.
    static bool wait_for(std::function<bool()> const& pred, int timeout_ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void stop()
    {
        stopping_ = true;
        for (auto& l : listeners_) {
            if (l->fd >= 0)
                shutdown(l->fd, SHUT_RDWR);
        }
        for (auto& l : listeners_) {
            if (l->thread.joinable())
                l->thread.join();
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto& c : conns_) {
                if (!c->done)
                    shutdown(c->fd, SHUT_RDWR);
            }
        }
        for (auto& c : conns_) {
            if (c->thread.joinable())
                c->thread.join();
        }
        conns_.clear();
        for (int fd : fillers_)
            close(fd);
        fillers_.clear();
        for (auto& l : listeners_) {
            if (l->fd >= 0)
                close(l->fd);
            l->fd = -1;
        }
        listeners_.clear();
    }

private:
    struct Listener {
        std::string addr;
        int family = AF_INET;
        int fd = -1;
        int port = 0;
        int index = 0;
        std::atomic<int> accepts{0};
        std::atomic<int> requests{0};
        std::atomic<int> closes{0};
        std::atomic<int> dropped{0};
        std::atomic<int> extras{0};
        std::vector<std::string> bodies; // of the answered requests, in order; under mu_
        std::atomic<int> next_conn{0};
        std::thread thread;
    };
    struct Conn {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    void drop_last()
    {
        auto& l = listeners_.back();
        shutdown(l->fd, SHUT_RDWR);
        if (l->thread.joinable())
            l->thread.join();
        close(l->fd);
        listeners_.pop_back();
    }

    // Appends what the peer sent next to in; false at its end (peer_gone set) or on an error.
    static bool read_more(int fd, std::string& in, bool& peer_gone)
    {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            peer_gone = n == 0;
            return false;
        }
        in.append(buf, size_t(n));
        return true;
    }

    // The Content-Length of a request head, 0 without one.
    static size_t content_length(std::string const& head)
    {
        std::string lower = head;
        for (char& ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : size_t(std::strtoul(head.c_str() + at + 17, nullptr, 10));
    }

    // Whether the peer of fd has closed it (end of stream waiting to be read).
    static bool peer_closed(int fd)
    {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0;
    }

    void accept_loop(Listener& l)
    {
        while (!stopping_) {
            pollfd p{l.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::lock_guard<std::mutex> lock(mu_);
            int open = 0;
            for (auto const& c : conns_)
                open += !c->done && !peer_closed(c->fd);
            open_at_accept_.push_back(open);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            Conn* raw = c.get();
            int number = l.next_conn++;
            l.accepts++;
            conns_.push_back(std::move(c));
            raw->thread = std::thread([this, &l, raw, number] { serve(l, *raw, number); });
        }
    }

    void serve(Listener& l, Conn& c, int number)
    {
        std::string in;
        int request = 0;
        bool peer_gone = false;
        bool server_close = false;
        bool drop_next = false;
        while (!stopping_ && !server_close) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (!read_more(c.fd, in, peer_gone))
                    break;
                continue;
            }
            std::string head = in.substr(0, end);
            size_t body_len = content_length(head);
            bool complete = true;
            while (complete && in.size() < end + 4 + body_len)
                complete = read_more(c.fd, in, peer_gone);
            if (!complete)
                break;
            std::string request_body = in.substr(end + 4, body_len);
            in.erase(0, end + 4 + body_len);
            std::string line = head.substr(0, head.find("\r\n"));
            size_t sp1 = line.find(' ');
            size_t sp2 = line.find(' ', sp1 + 1);
            std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
            if (drop_next) {
                server_close = true;
                break;
            }
            drop_next = path.rfind("/dropnext", 0) == 0;
            {
                std::lock_guard<std::mutex> lock(mu_);
                l.bodies.push_back(request_body);
            }
            ++request;
            l.requests++;
            if (path.rfind("/hold", 0) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            std::string body = "listener=" + std::to_string(l.index) + " conn=" + std::to_string(number) +
                               " request=" + std::to_string(request) + "\n";
            if (path.rfind("/redirect", 0) == 0) {
                size_t q = path.find('?');
                std::string to = q == std::string::npos ? "/" : path.substr(q + 1);
                std::string out = "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
                if (send(c.fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
                    break;
                continue;
            }
            bool stall = path.rfind("/stall", 0) == 0;
            std::string out =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + (stall ? 1000 : 0)) +
                "\r\nContent-Type: text/plain\r\n\r\n" + body;
            if (send(c.fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
                break;
            if (stall) {
                // The rest of the body never comes; the connection stays open until the client gives up.
                char buf[64];
                pollfd p{c.fd, POLLIN, 0};
                while (!stopping_ && poll(&p, 1, 20) == 0) {
                }
                peer_gone = recv(c.fd, buf, sizeof buf, 0) == 0;
                break;
            }
            if (path.rfind("/extra", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(close_after_ms));
                if (send(c.fd, "junk\n", 5, MSG_NOSIGNAL) != 5)
                    break;
                l.extras++;
            }
            if (path.rfind("/close", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(close_after_ms));
                server_close = true;
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        close(c.fd);
        c.done = true;
        if (peer_gone)
            l.closes++;
        if (server_close)
            l.dropped++;
    }

    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<int> open_at_accept_;
    std::vector<int> fillers_;
    mutable std::mutex mu_;
    std::atomic<bool> stopping_{false};
};

} // namespace pool_test

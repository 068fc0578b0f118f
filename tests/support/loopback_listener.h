// A listening TCP socket on 127.0.0.1 at a port the system picks, for test servers run in a thread,
// and the waiting and sending such servers do.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace telk_test {

// Returns the listening socket and stores its port, or -1 (port 0) when any step fails.
inline int listen_loopback(int backlog, int* port)
{
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Waits until fd is readable, in short steps so that a server being stopped notices; false on an
// error or once stop is set.
inline bool wait_readable(int fd, std::atomic<bool> const& stop)
{
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 20);
        if (r < 0)
            return false;
        if (r > 0)
            return true;
    }
    return false;
}

// Sends all of data; false when the peer is gone.
inline bool send_all(int fd, std::string const& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

} // namespace telk_test

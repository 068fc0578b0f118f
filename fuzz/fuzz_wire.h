// The network of fuzz targets that run whole transfers, kept inside the process: every connection
// the library opens is one end of a fresh SOCK_SEQPACKET pair whose other end already holds the
// canned replies (one message each, then the end of the stream), and what the library sent is read
// back afterwards. Name resolution only accepts numeric addresses, and every host is connected to
// 127.0.0.1 (a CONNECT_TO rule), so no name ever reaches a resolver.
#pragma once

#include "resolve/addrinfo.h"

#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace fuzz_wire {

inline int numeric_only(char const* node, char const* service, struct addrinfo const* hints,
                        struct addrinfo** res)
{
    struct addrinfo h {};
    if (hints)
        h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(node, service, &h, res);
}

struct Wire {
    std::vector<std::string> replies; // queued on every new connection
    bool hold = false;                // queue nothing and keep the stream open until answer()
    std::vector<int> peers;           // the other ends, one per connection
    telk_slist* rules = nullptr;

    Wire() { telk::Telk_set_getaddrinfo(numeric_only); }
    ~Wire()
    {
        for (int fd : peers)
            close(fd);
        telk_slist_free_all(rules);
    }
    Wire(Wire const&) = delete;
    Wire& operator=(Wire const&) = delete;

    // What the library sent, the connections one after the other.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        char buf[65536];
        for (int fd : peers) {
            std::string got;
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, size_t(n));
            out.push_back(got);
        }
        return out;
    }

    static telk_socket_t open(void* user, telksocktype, telk_sockaddr*)
    {
        auto* w = static_cast<Wire*>(user);
        int pair[2];
        if (w->peers.size() >= 8 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return TELK_SOCKET_BAD;
        w->peers.push_back(pair[1]);
        if (!w->hold)
            w->answer();
        return pair[0];
    }
    // Queues the replies on the newest connection and ends its stream.
    void answer()
    {
        if (peers.empty())
            return;
        for (auto const& r : replies)
            send(peers.back(), r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(peers.back(), SHUT_WR);
    }

    static int connected(void*, telk_socket_t, telksocktype) { return TELK_SOCKOPT_ALREADY_CONNECTED; }

    // Points the handle's connections at the wire; extra_rules go before the catch-all CONNECT_TO.
    void attach(TELK* easy, telk_slist* extra_rules = nullptr)
    {
        rules = extra_rules;
        telk_slist* all = telk_slist_append(rules, "::127.0.0.1:");
        if (all)
            rules = all;
        telk_easy_setopt(easy, TELKOPT_CONNECT_TO, rules);
        telk_easy_setopt(easy, TELKOPT_OPENSOCKETFUNCTION, open);
        telk_easy_setopt(easy, TELKOPT_OPENSOCKETDATA, this);
        telk_easy_setopt(easy, TELKOPT_SOCKOPTFUNCTION, connected);
        telk_easy_setopt(easy, TELKOPT_PROXY, "");
        telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 3000L);
    }
};

// Splits the input into fields at NUL bytes; missing fields are empty.
inline std::vector<std::string> fields(uint8_t const* data, size_t size, size_t count)
{
    std::vector<std::string> out(count);
    size_t f = 0;
    for (size_t i = 0; i < size && f < count; ++i) {
        if (data[i] == 0)
            ++f;
        else
            out[f] += char(data[i]);
    }
    return out;
}

} // namespace fuzz_wire

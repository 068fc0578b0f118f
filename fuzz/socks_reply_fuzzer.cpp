// A whole HTTP transfer through a SOCKS proxy whose replies are the fuzzer's: the method choice, the
// sub-negotiation answer and the connect reply, then whatever the tunnel carries. The proxy end is a
// stream socket pair already holding all the input and closed after it, so every run ends at once.
// Besides not crashing: a failed handshake is error 97 with a reason code, a reason code only comes
// with error 97, and a run never times out.
//
// Input: one byte selecting the proxy (bits 0-1: SOCKS4, SOCKS4a, SOCKS5, SOCKS5 with remote names;
// bit 2 adds a user and password), then the bytes the proxy sends.
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace {

struct Peer {
    std::string replies;
    std::vector<int> ends;
    ~Peer()
    {
        for (int fd : ends)
            close(fd);
    }
    static telk_socket_t open(void* user, telksocktype, telk_sockaddr*)
    {
        auto* p = static_cast<Peer*>(user);
        int pair[2];
        if (p->ends.size() >= 4 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return TELK_SOCKET_BAD;
        p->ends.push_back(pair[1]);
        if (send(pair[1], p->replies.data(), p->replies.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        }
        shutdown(pair[1], SHUT_WR);
        return pair[0];
    }
    static int connected(void*, telk_socket_t, telksocktype) { return TELK_SOCKOPT_ALREADY_CONNECTED; }
};

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    static char const* const kinds[] = {"socks4", "socks4a", "socks5", "socks5h"};
    std::string proxy =
        std::string(kinds[data[0] & 3]) + "://" + ((data[0] & 4) ? "user:pass@" : "") + "127.0.0.1:1080";
    Peer peer;
    peer.replies.assign(reinterpret_cast<char const*>(data) + 1, size - 1);

    TELK* h = telk_easy_init();
    if (!h)
        return 0;
    telk_easy_setopt(h, TELKOPT_URL, "http://127.0.0.1:8080/");
    telk_easy_setopt(h, TELKOPT_PROXY, proxy.c_str());
    telk_easy_setopt(h, TELKOPT_OPENSOCKETFUNCTION, Peer::open);
    telk_easy_setopt(h, TELKOPT_OPENSOCKETDATA, &peer);
    telk_easy_setopt(h, TELKOPT_SOCKOPTFUNCTION, Peer::connected);
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, discard);
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 3000L);
    TELKcode rc = telk_easy_perform(h);
    long reason = -1;
    telk_easy_getinfo(h, TELKINFO_PROXY_ERROR, &reason);
    telk_easy_cleanup(h);
    telk_fuzz::check(rc != TELKE_OPERATION_TIMEDOUT, "the transfer timed out");
    telk_fuzz::check(reason >= 0 && reason < TELKPX_LAST, "reason code out of range");
    telk_fuzz::check((rc == TELKE_PROXY) == (reason != 0), "error 97 and a reason code disagree");
    return 0;
}

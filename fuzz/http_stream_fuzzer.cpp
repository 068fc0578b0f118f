// A whole HTTP/1.x transfer whose "server" is the fuzzer: the response bytes reach the library
// through a socket, split into reads at points the fuzzer chooses, and run through the real transfer
// loop, the response parser, the chunked decoder and the writer stack.
//
// The socket is one end of a SOCK_SEQPACKET pair, handed to the library by the open-socket callback
// (already connected), so every queued piece arrives as one read. Each input runs twice: as one read,
// and split. Both runs must end alike: the same result code, error message, status, body and header
// bytes, since how a response is cut into segments must never change what it means; and neither may
// time out, since all their input is there from the start.
//
// Input: one byte of options (bit 0 allows HTTP/0.9, bit 1 sets FAILONERROR, bit 2 ignores
// Content-Length, bit 3 turns transfer decoding off, bit 4 asks with HEAD, bit 5 sets a maximum file
// size of 64 bytes, bit 6 accepts every content coding), one byte n (0..31), n bytes of piece sizes
// (each 1..256, used in turn), then the response. With n = 0 the split run cuts the response into single
// bytes; the 128th piece takes whatever is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace {

// Queued messages cost the socket far more than their bytes; this many always fit.
constexpr size_t MAX_PIECES = 128;

struct Outcome {
    TELKcode rc = TELKE_OK;
    long status = 0;
    std::string error;
    std::string body;
    std::string headers;
};

struct Socket {
    int fd = -1;
    bool handed_out = false;
};

size_t append(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The library's one connection is the prepared socket; there is no second one to give.
telk_socket_t open_prepared(void* user, telksocktype, telk_sockaddr*)
{
    auto* s = static_cast<Socket*>(user);
    if (s->handed_out)
        return TELK_SOCKET_BAD;
    s->handed_out = true;
    return s->fd;
}

int already_connected(void*, telk_socket_t, telksocktype)
{
    return TELK_SOCKOPT_ALREADY_CONNECTED;
}

int close_prepared(void* user, telk_socket_t fd)
{
    auto* s = static_cast<Socket*>(user);
    if (fd == s->fd)
        s->fd = -1;
    return close(fd);
}

// Runs one transfer over the given pieces of the response.
bool run(unsigned options, std::vector<std::string> const& pieces, Outcome* out)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    for (auto const& p : pieces) {
        if (send(pair[1], p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(p.size())) {
            close(pair[0]);
            close(pair[1]);
            return false;
        }
    }
    shutdown(pair[1], SHUT_WR); // the end of the response

    Socket sock;
    sock.fd = pair[0];
    TELK* easy = telk_easy_init();
    if (!easy) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    char errbuf[TELK_ERROR_SIZE] = {};
    telk_easy_setopt(easy, TELKOPT_URL, "http://127.0.0.1:9/stream");
    telk_easy_setopt(easy, TELKOPT_OPENSOCKETFUNCTION, open_prepared);
    telk_easy_setopt(easy, TELKOPT_OPENSOCKETDATA, &sock);
    telk_easy_setopt(easy, TELKOPT_SOCKOPTFUNCTION, already_connected);
    telk_easy_setopt(easy, TELKOPT_CLOSESOCKETFUNCTION, close_prepared);
    telk_easy_setopt(easy, TELKOPT_CLOSESOCKETDATA, &sock);
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, append);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, &out->body);
    telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, append);
    telk_easy_setopt(easy, TELKOPT_HEADERDATA, &out->headers);
    telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf);
    // Everything the transfer can ever read is queued before it starts, so it never has to wait.
    telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 5000L);
    telk_easy_setopt(easy, TELKOPT_HTTP09_ALLOWED, long(options & 1));
    telk_easy_setopt(easy, TELKOPT_FAILONERROR, long((options >> 1) & 1));
    telk_easy_setopt(easy, TELKOPT_IGNORE_CONTENT_LENGTH, long((options >> 2) & 1));
    telk_easy_setopt(easy, TELKOPT_HTTP_TRANSFER_DECODING, long(!((options >> 3) & 1)));
    telk_easy_setopt(easy, TELKOPT_NOBODY, long((options >> 4) & 1));
    if (options & 32)
        telk_easy_setopt(easy, TELKOPT_MAXFILESIZE, 64L);
    if (options & 64)
        telk_easy_setopt(easy, TELKOPT_ACCEPT_ENCODING, ""); // every built-in content decoder
    out->rc = telk_easy_perform(easy);
    telk_easy_getinfo(easy, TELKINFO_RESPONSE_CODE, &out->status);
    out->error = errbuf;
    telk_easy_cleanup(easy);
    if (sock.fd >= 0)
        close(sock.fd); // the library never took it
    close(pair[1]);
    return true;
}

[[noreturn]] void differ(char const* what, std::string const& whole, std::string const& split)
{
    std::fprintf(stderr, "split changed the %s:\n  whole: '%s'\n  split: '%s'\n", what, whole.c_str(),
                 split.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned options = data[0];
    size_t nsizes = data[1] & 31;
    if (size < 2 + nsizes)
        return 0;
    uint8_t const* sizes = data + 2;
    std::string response(reinterpret_cast<char const*>(data + 2 + nsizes), size - 2 - nsizes);
    if (response.empty())
        return 0; // an empty message would read as the end of the stream

    std::vector<std::string> whole{response};
    std::vector<std::string> split;
    for (size_t at = 0, i = 0; at < response.size(); ++i) {
        size_t piece = nsizes ? size_t(sizes[i % nsizes]) + 1 : 1;
        if (i + 1 == MAX_PIECES)
            piece = response.size() - at; // the socket holds only so many messages
        split.push_back(response.substr(at, piece));
        at += piece;
    }

    Outcome a;
    Outcome b;
    if (!run(options, whole, &a) || !run(options, split, &b))
        return 0;
    if (a.rc == TELKE_OPERATION_TIMEDOUT || b.rc == TELKE_OPERATION_TIMEDOUT)
        differ("result: a transfer with all its input queued timed out", a.error, b.error);
    // A deflate body that turns out not to be zlib-wrapped is retried as raw deflate only while
    // nothing was decoded yet, which depends on where the first read ended: with content decoding
    // only crashes, leaks and hangs count.
    if (options & 64)
        return 0;
    if (a.rc != b.rc)
        differ("result", std::to_string(a.rc) + " " + a.error, std::to_string(b.rc) + " " + b.error);
    if (a.error != b.error)
        differ("error message", a.error, b.error);
    if (a.status != b.status)
        differ("status", std::to_string(a.status), std::to_string(b.status));
    if (a.headers != b.headers)
        differ("header bytes", a.headers, b.headers);
    if (a.body != b.body)
        differ("body", a.body, b.body);
    if (a.body.size() > response.size())
        differ("body size", std::to_string(response.size()), std::to_string(a.body.size()));
    return 0;
}

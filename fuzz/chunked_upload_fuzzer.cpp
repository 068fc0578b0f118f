// The chunked encoder with trailers: an upload of unknown size, read in pieces the fuzzer chooses,
// with trailer lines from the trailer callback, goes over the in-process wire. Decoded by the
// fuzzer's own strict reading of RFC 9112 section 7.1, the body on the wire is exactly the upload,
// and the trailer section holds exactly the given lines whose first ":" is followed by a space and that
// have no CR or LF, in order.
// The reply is queued when the upload reports its end; should the library stop sending before the
// end of the encoding even so (as for a server that answers early), what was sent must be a correct
// beginning.
//
// Input: a byte n (0..15) and n piece sizes (each 0..255; a 0 returns "pause" once), trailer lines
// separated by 0x01 up to a NUL, then the upload.
#include "fuzz_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

struct Upload {
    fuzz_wire::Wire* wire;
    std::string data;
    std::vector<size_t> sizes;
    size_t at = 0;
    size_t turn = 0;
    bool paused = false;
};

size_t read_upload(char* buf, size_t size, size_t n, void* user)
{
    auto* u = static_cast<Upload*>(user);
    size_t want = size * n;
    if (!u->sizes.empty()) {
        size_t piece = u->sizes[u->turn++ % u->sizes.size()];
        if (piece == 0 && !u->paused && u->at < u->data.size()) {
            u->paused = true;
            return TELK_READFUNC_PAUSE;
        }
        u->paused = false;
        want = std::min(want, piece ? piece : want);
    }
    size_t len = std::min(want, u->data.size() - u->at);
    std::memcpy(buf, u->data.data() + u->at, len);
    u->at += len;
    if (!len)
        u->wire->answer();
    return len;
}

struct Trailers {
    std::vector<std::string> lines;
};

int give_trailers(telk_slist** list, void* user)
{
    for (std::string const& l : static_cast<Trailers*>(user)->lines) {
        if (telk_slist* more = telk_slist_append(*list, l.c_str()))
            *list = more;
    }
    return 0;
}

int unpause(void* user, telk_off_t, telk_off_t, telk_off_t, telk_off_t)
{
    auto* easy = static_cast<TELK**>(user);
    telk_easy_pause(*easy, TELKPAUSE_CONT);
    return 0;
}

[[noreturn]] void bad(char const* what, std::string const& wire)
{
    std::fprintf(stderr, "%s; the wire:\n%s\n", what, wire.c_str());
    std::abort();
}

// The request's chunked body, decoded; trailer lines go to trailers. *complete tells whether the
// encoding reached its end.
std::string decode(std::string const& wire, std::vector<std::string>* trailers, bool* complete)
{
    *complete = false;
    size_t at = wire.find("\r\n\r\n");
    if (at == std::string::npos)
        bad("no request head", wire);
    at += 4;
    std::string body;
    for (;;) {
        size_t eol = wire.find("\r\n", at);
        if (eol == std::string::npos)
            return body; // cut short
        if (eol == at)
            bad("an empty chunk-size line", wire);
        size_t size = 0;
        for (size_t i = at; i < eol; ++i) {
            char c = wire[i];
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0 || size > (SIZE_MAX >> 4))
                bad("a chunk size that is not lowercase hex", wire);
            size = size * 16 + size_t(v);
        }
        at = eol + 2;
        if (size == 0)
            break;
        if (wire.size() < at + size + 2) {
            body.append(wire, at, std::string::npos);
            return body;
        }
        if (wire.compare(at + size, 2, "\r\n") != 0)
            bad("chunk data not followed by CR LF", wire);
        body.append(wire, at, size);
        at += size + 2;
    }
    for (;;) {
        size_t eol = wire.find("\r\n", at);
        if (eol == std::string::npos)
            return body;
        if (eol == at)
            break;
        trailers->push_back(wire.substr(at, eol - at));
        at = eol + 2;
    }
    if (at + 2 != wire.size())
        bad("bytes after the last chunk", wire);
    *complete = true;
    return body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    size_t n = data[0] & 15;
    if (size < 1 + n)
        return 0;
    fuzz_wire::Wire wire;
    wire.hold = true;
    Upload up;
    up.wire = &wire;
    for (size_t i = 0; i < n; ++i)
        up.sizes.push_back(data[1 + i]);
    std::string rest(reinterpret_cast<char const*>(data + 1 + n), size - 1 - n);
    size_t nul = rest.find('\0');
    std::string trailer_text = rest.substr(0, nul);
    up.data = nul == std::string::npos ? "" : rest.substr(nul + 1);
    Trailers tr;
    std::vector<std::string> expected;
    size_t start = 0;
    while (!trailer_text.empty() && start <= trailer_text.size()) {
        size_t end = trailer_text.find('\x01', start);
        std::string line =
            trailer_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        tr.lines.push_back(line);
        size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(colon, 2, ": ") == 0 &&
            line.find_first_of("\r\n") == std::string::npos)
            expected.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    wire.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    wire.attach(easy);
    telk_slist* headers = telk_slist_append(nullptr, "Expect:");
    telk_easy_setopt(easy, TELKOPT_URL, "http://h.test/up");
    telk_easy_setopt(easy, TELKOPT_HTTPHEADER, headers);
    telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(easy, TELKOPT_READFUNCTION, read_upload);
    telk_easy_setopt(easy, TELKOPT_READDATA, &up);
    telk_easy_setopt(easy, TELKOPT_TRAILERFUNCTION, give_trailers);
    telk_easy_setopt(easy, TELKOPT_TRAILERDATA, &tr);
    telk_easy_setopt(easy, TELKOPT_NOPROGRESS, 0L);
    telk_easy_setopt(easy, TELKOPT_XFERINFOFUNCTION, unpause);
    telk_easy_setopt(easy, TELKOPT_XFERINFODATA, &easy);
    TELKcode rc = telk_easy_perform(easy);
    telk_easy_cleanup(easy);
    telk_slist_free_all(headers);
    if (rc != TELKE_OK)
        return 0; // a trailer line the library refuses ends the upload; nothing to compare
    std::vector<std::string> sent = wire.sent();
    if (sent.size() != 1)
        bad("not one connection", "");
    if (sent[0].find("\r\n\r\n") == std::string::npos)
        return 0; // the head itself was cut short
    std::vector<std::string> trailers;
    bool complete = false;
    std::string body = decode(sent[0], &trailers, &complete);
    if (up.data.compare(0, body.size(), body) != 0 || body.size() > up.data.size())
        bad("the decoded body is not the upload", sent[0]);
    if (std::getenv("FUZZ_SHOW_WIRE"))
        std::fprintf(stderr, "%s the upload; %zu of %zu bytes\n", complete ? "complete" : "cut", body.size(),
                     up.data.size());
    if (complete && body != up.data)
        bad("the body is not the whole upload", sent[0]);
    if (complete && trailers != expected) {
        for (std::string const& t : trailers)
            std::fprintf(stderr, "sent trailer '%s'\n", t.c_str());
        for (std::string const& t : expected)
            std::fprintf(stderr, "given trailer '%s'\n", t.c_str());
        bad("the trailers are not the given ones", sent[0]);
    }
    return 0;
}

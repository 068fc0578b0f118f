// Content decoders: a body under a Content-Encoding, fed to the response parser in pieces as a
// server's segments would arrive, with the application pausing on every other delivery when asked.
// No input may crash a decoder, deliver more than MAXFILESIZE allows, or fail without a message.
//
// Input: one byte choosing the coding list (low 3 bits: gzip, deflate, br, zstd, "gzip, br",
// "deflate, zstd", "identity", "x-gzip") and whether to pause (bit 3), one byte of piece size (1..256),
// then the body.
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "http/http.h"
#include "http/http_resp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <telk/telk.h>

namespace {

constexpr long MAX_FILE = 1 << 20;

struct Sink {
    size_t body = 0;
    size_t calls = 0;
    bool pause = false;
};

size_t on_body(char*, size_t size, size_t n, void* user)
{
    Sink* s = static_cast<Sink*>(user);
    if (s->pause && s->calls++ % 2 == 0)
        return TELK_WRITEFUNC_PAUSE;
    s->body += size * n;
    return size * n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static char const* const codings[] = {"gzip",     "deflate",       "br",       "zstd",
                                          "gzip, br", "deflate, zstd", "identity", "x-gzip"};
    if (size < 2)
        return 0;
    char const* coding = codings[data[0] & 7];
    size_t piece = size_t(data[1]) + 1;
    std::string body(reinterpret_cast<char const*>(data + 2), size - 2);
    std::string input = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    Sink sink;
    sink.pause = data[0] & 8;
    char errbuf[TELK_ERROR_SIZE];
    errbuf[0] = '\0';
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, on_body);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, &sink);
    telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf);
    telk_easy_setopt(easy, TELKOPT_ACCEPT_ENCODING, "");
    telk_easy_setopt(easy, TELKOPT_MAXFILESIZE, MAX_FILE);
    telk::Telk_http_transfer_init(t);
    telk::Telk_http_request_init(t);

    TELKcode rc = TELKE_OK;
    for (size_t at = 0; at < input.size() && rc == TELKE_OK;) {
        size_t n = piece < input.size() - at ? piece : input.size() - at;
        rc = telk::Telk_http_write_response(t, input.data() + at, n, false);
        at += n;
        for (int i = 0; rc == TELKE_OK && i < 100000 && telk::Telk_writers_paused(t); ++i)
            rc = telk::Telk_writers_unpause(t);
    }
    if (rc == TELKE_OK)
        rc = telk::Telk_writers_finish(t);
    if (sink.body > size_t(MAX_FILE)) {
        std::fprintf(stderr, "delivered %zu bytes beyond the limit\n", sink.body);
        std::abort();
    }
    if (rc != TELKE_OK && rc != TELKE_OUT_OF_MEMORY && !errbuf[0]) {
        std::fprintf(stderr, "error %d without a message\n", int(rc));
        std::abort();
    }
    telk_easy_cleanup(easy);
    return 0;
}

// HTTP/1.x response parser: feed a response to the write_response slot in pieces, as a server's
// segments would arrive, and check that no split crashes it, that no more body bytes reach the write
// callback than were fed, and that every failure leaves an error message.
//
// Input: one byte of setup (bit 0 allows HTTP/0.9, bit 1 sets FAILONERROR, bit 2 ignores
// Content-Length; bits 4-6 give a count n of 0..7), then n bytes of piece sizes (each 1..256, used in
// turn), then the response. With n = 0 the response is fed whole.
#include "easy/transfer.h"
#include "http/http.h"
#include "http/http_resp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

struct Sink {
    size_t body = 0;
    size_t headers = 0;
};

size_t on_body(char*, size_t size, size_t n, void* user)
{
    static_cast<Sink*>(user)->body += size * n;
    return size * n;
}

size_t on_header(char*, size_t size, size_t n, void* user)
{
    static_cast<Sink*>(user)->headers += size * n;
    return size * n;
}

[[noreturn]] void fail(char const* what, long a, long b)
{
    std::fprintf(stderr, "%s (%ld, %ld)\n", what, a, b);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned setup = data[0];
    size_t nsizes = (setup >> 4) & 7;
    if (size < 1 + nsizes)
        return 0;
    uint8_t const* sizes = data + 1;
    char const* response = reinterpret_cast<char const*>(data + 1 + nsizes);
    size_t len = size - 1 - nsizes;

    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    Sink sink;
    char errbuf[TELK_ERROR_SIZE];
    errbuf[0] = '\0';
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, on_body);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, &sink);
    telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, on_header);
    telk_easy_setopt(easy, TELKOPT_HEADERDATA, &sink);
    telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf);
    telk_easy_setopt(easy, TELKOPT_HTTP09_ALLOWED, long(setup & 1));
    telk_easy_setopt(easy, TELKOPT_FAILONERROR, long((setup >> 1) & 1));
    telk_easy_setopt(easy, TELKOPT_IGNORE_CONTENT_LENGTH, long((setup >> 2) & 1));
    telk::Telk_http_transfer_init(t);
    telk::Telk_http_request_init(t);

    TELKcode rc = TELKE_OK;
    size_t fed = 0;
    for (size_t i = 0; fed < len || (i == 0 && len == 0); ++i) {
        size_t piece = nsizes ? size_t(sizes[i % nsizes]) + 1 : len;
        piece = piece < len - fed ? piece : len - fed;
        bool eos = fed + piece == len;
        rc = telk::Telk_http_write_response(t, response + fed, piece, eos);
        fed += piece;
        if (sink.body > fed)
            fail("more body bytes delivered than fed", long(sink.body), long(fed));
        if (rc != TELKE_OK || eos)
            break;
    }
    if (rc != TELKE_OK && errbuf[0] == '\0')
        fail("failure without an error message", long(rc), 0);
    rc = telk::Telk_http_done(t, rc, false);
    if (rc != TELKE_OK && errbuf[0] == '\0')
        fail("done failed without an error message", long(rc), 0);

    // A running transfer releases these in its done step.
    telk::tfree_and_null(t->req.newurl);
    telk::tfree_and_null(t->req.location);
    telk_easy_cleanup(easy);
    return 0;
}

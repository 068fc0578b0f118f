// The RESOLVE and CONNECT_TO parsers, through a transfer over the in-process wire: any entries,
// then a request to a URL that they may or may not match. Only crashes, leaks, hangs and undefined
// behaviour count; a transfer that was answered must have sent exactly one request on the wire.
//
// Input: fields separated by NUL bytes: RESOLVE entries (separated by line feeds), CONNECT_TO
// entries (the same), and the host and port of the URL ("h.test:80" when empty).
#include "fuzz_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <telk/telk.h>

namespace {

telk_slist* lines(std::string const& text)
{
    telk_slist* list = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (telk_slist* more = telk_slist_append(list, line.c_str()))
            list = more;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return list;
}

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<std::string> f = fuzz_wire::fields(data, size, 3);
    std::string url = "http://" + (f[2].empty() ? std::string("h.test:80") : f[2]) + "/";
    telk_slist* resolve = lines(f[0]);
    fuzz_wire::Wire wire;
    wire.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    TELK* easy = telk_easy_init();
    if (!easy) {
        telk_slist_free_all(resolve);
        return 0;
    }
    wire.attach(easy, lines(f[1]));
    telk_easy_setopt(easy, TELKOPT_RESOLVE, resolve);
    telk_easy_setopt(easy, TELKOPT_URL, url.c_str());
    telk_easy_setopt(easy, TELKOPT_PROTOCOLS_STR, "http");
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, discard);
    TELKcode rc = telk_easy_perform(easy);
    long code = 0;
    telk_easy_getinfo(easy, TELKINFO_RESPONSE_CODE, &code);
    telk_easy_cleanup(easy);
    telk_slist_free_all(resolve);
    if (rc == TELKE_OK && code == 200) {
        size_t requests = 0;
        for (std::string const& bytes : wire.sent())
            requests += bytes.empty() ? 0 : 1;
        if (requests != 1) {
            std::fprintf(stderr, "an answered transfer sent %zu requests\n", requests);
            std::abort();
        }
    }
    return 0;
}

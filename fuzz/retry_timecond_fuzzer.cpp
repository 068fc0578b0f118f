// Retry-After and the time-condition path: a reply with fuzzed Retry-After, Last-Modified and Date
// values and status, to a request with a fuzzed time condition and time value. The retry time read
// back is never negative, a condition reported unmet comes with the status 304, the request's
// condition header is a well-formed line, and nothing crashes or overflows.
//
// Input: a byte of status choice, a byte of condition (0-3), eight bytes of time value, then NUL
// separated fields: Retry-After, Last-Modified, Date (a field holding CR or LF is left out).
#include "fuzz_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

[[noreturn]] void fail(char const* what, std::string const& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 10 || size > 4096)
        return 0;
    static constexpr int kStatus[] = {200, 304, 429, 503, 301, 412};
    int status = kStatus[data[0] % (sizeof kStatus / sizeof kStatus[0])];
    long condition = data[1] % 4;
    int64_t timevalue = 0;
    std::memcpy(&timevalue, data + 2, 8);
    std::vector<std::string> f = fuzz_wire::fields(data + 10, size - 10, 3);
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    char const* names[] = {"Retry-After", "Last-Modified", "Date"};
    for (size_t i = 0; i < 3; ++i) {
        if (!f[i].empty() && f[i].find_first_of("\r\n") == std::string::npos)
            reply += std::string(names[i]) + ": " + f[i] + "\r\n";
    }
    reply += "Content-Length: 0\r\n\r\n";

    fuzz_wire::Wire wire;
    wire.replies = {reply};
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    wire.attach(easy);
    telk_easy_setopt(easy, TELKOPT_URL, "http://h.test/doc");
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, discard);
    telk_easy_setopt(easy, TELKOPT_FILETIME, 1L);
    telk_easy_setopt(easy, TELKOPT_TIMECONDITION, condition);
    telk_easy_setopt(easy, TELKOPT_TIMEVALUE_LARGE, telk_off_t(timevalue));
    TELKcode rc = telk_easy_perform(easy);
    telk_off_t retry = -1;
    long unmet = 0;
    long code = 0;
    telk_easy_getinfo(easy, TELKINFO_RETRY_AFTER, &retry);
    telk_easy_getinfo(easy, TELKINFO_CONDITION_UNMET, &unmet);
    telk_easy_getinfo(easy, TELKINFO_RESPONSE_CODE, &code);
    telk_easy_cleanup(easy);
    if (retry < 0)
        fail("negative retry time", std::to_string(retry));
    if (rc == TELKE_OK && unmet && code != 304)
        fail("an unmet condition without 304", std::to_string(code));
    for (std::string const& bytes : wire.sent()) {
        size_t at = bytes.find("If-");
        if (at == std::string::npos)
            at = bytes.find("Last-Modified:");
        if (at == std::string::npos)
            continue;
        size_t eol = bytes.find("\r\n", at);
        std::string line = bytes.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        if (eol == std::string::npos || line.find_first_of("\r\n") != std::string::npos ||
            line.size() != line.find(": ") + 2 + 29) // "Sun, 06 Nov 1994 08:49:37 GMT"
            fail("a malformed condition line", line);
    }
    return 0;
}

// The HTTP request builder with application options and redirects: whatever the options and the
// server's Location say, no request head on the wire holds a CR or LF that is not part of a CR LF
// line end, so no text can start a header line or a request of its own.
//
// Input: one byte of option bits (0 FOLLOWLOCATION, 1 POST, 2 UNRESTRICTED_AUTH, 3 AUTOREFERER,
// 4 HEAD, 5 an upload with PUT, 6 separate proxy headers, 7 HTTP/1.0), then fields separated by NUL
// bytes: the URL, custom header lines (separated by 0x01), user agent, referer, cookie, custom
// method, range, the Location of the first reply, user:password, and the POST body.
#include "fuzz_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

[[noreturn]] void bare_line_end(std::string const& head, size_t at)
{
    std::fprintf(stderr, "bare CR or LF at %zu of the request head:\n%s\n", at, head.c_str());
    std::abort();
}

// Every head in one connection's bytes; bodies are skipped by their Content-Length.
void check_connection(std::string const& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n\r\n", at);
        std::string head = bytes.substr(at, end == std::string::npos ? std::string::npos : end + 4 - at);
        for (size_t i = 0; i < head.size(); ++i) {
            if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n'))
                bare_line_end(head, i);
            if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))
                bare_line_end(head, i);
        }
        if (end == std::string::npos)
            return;
        at = end + 4;
        size_t cl = head.find("\r\nContent-Length: ");
        if (cl != std::string::npos)
            at += std::strtoull(head.c_str() + cl + 18, nullptr, 10);
    }
}

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

struct Upload {
    std::string const* data;
    size_t at = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* user)
{
    auto* u = static_cast<Upload*>(user);
    size_t len = std::min(size * n, u->data->size() - u->at);
    std::memcpy(buf, u->data->data() + u->at, len);
    u->at += len;
    return len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    unsigned bits = data[0];
    std::vector<std::string> f = fuzz_wire::fields(data + 1, size - 1, 10);
    std::string url = f[0].empty() ? "http://h.test/p" : f[0];

    fuzz_wire::Wire wire;
    wire.replies = {"HTTP/1.1 302 Found\r\nLocation: " + f[7] + "\r\nContent-Length: 0\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    wire.attach(easy);
    telk_slist* headers = nullptr;
    size_t start = 0;
    std::string const& lines = f[1];
    while (start <= lines.size() && !lines.empty()) {
        size_t end = lines.find('\x01', start);
        std::string line = lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (telk_slist* more = telk_slist_append(headers, line.c_str()))
            headers = more;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    Upload upload{&f[9]};
    telk_easy_setopt(easy, TELKOPT_URL, url.c_str());
    telk_easy_setopt(easy, TELKOPT_HTTPHEADER, headers);
    telk_easy_setopt(easy, TELKOPT_PROXYHEADER, headers);
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, discard);
    telk_easy_setopt(easy, TELKOPT_REDIR_PROTOCOLS_STR, "http");
    telk_easy_setopt(easy, TELKOPT_PROTOCOLS_STR, "http");
    telk_easy_setopt(easy, TELKOPT_MAXREDIRS, 3L);
    telk_easy_setopt(easy, TELKOPT_FOLLOWLOCATION, long(bits & 1));
    telk_easy_setopt(easy, TELKOPT_UNRESTRICTED_AUTH, long((bits >> 2) & 1));
    telk_easy_setopt(easy, TELKOPT_AUTOREFERER, long((bits >> 3) & 1));
    telk_easy_setopt(easy, TELKOPT_NOBODY, long((bits >> 4) & 1));
    telk_easy_setopt(easy, TELKOPT_HEADEROPT, (bits & 64) ? TELKHEADER_SEPARATE : TELKHEADER_UNIFIED);
    if (bits & 128)
        telk_easy_setopt(easy, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0));
    if (bits & 2) {
        telk_easy_setopt(easy, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(f[9].size()));
        telk_easy_setopt(easy, TELKOPT_POSTFIELDS, f[9].data());
    } else if (bits & 32) {
        telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(easy, TELKOPT_READFUNCTION, read_upload);
        telk_easy_setopt(easy, TELKOPT_READDATA, &upload);
        telk_easy_setopt(easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(f[9].size()));
    }
    char const* texts[][2] = {{f[2].c_str(), nullptr}, {f[3].c_str(), nullptr}, {f[4].c_str(), nullptr},
                              {f[5].c_str(), nullptr}, {f[6].c_str(), nullptr}, {f[8].c_str(), nullptr}};
    TELKoption const text_options[] = {TELKOPT_USERAGENT,     TELKOPT_REFERER, TELKOPT_COOKIE,
                                       TELKOPT_CUSTOMREQUEST, TELKOPT_RANGE,   TELKOPT_USERPWD};
    for (size_t i = 0; i < 6; ++i) {
        if (texts[i][0][0])
            telk_easy_setopt(easy, text_options[i], texts[i][0]);
    }
    telk_easy_perform(easy);
    telk_easy_cleanup(easy);
    telk_slist_free_all(headers);
    for (std::string const& bytes : wire.sent())
        check_connection(bytes);
    return 0;
}

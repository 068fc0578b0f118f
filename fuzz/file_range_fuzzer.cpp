// Ranges and resume offsets on file:// downloads of a 300-byte file. A transfer that succeeds delivers
// a contiguous part of the file, and for a range "A-B" inside the file exactly bytes A to B.
//
// Input: a byte of options (bit 0: NOBODY, bit 1: a resume offset from the next two bytes), two bytes
// of offset, then the range text (empty: no range).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>
#include <unistd.h>

namespace {

std::string const& content()
{
    static std::string const text = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += char(i * 7 % 256);
        return s;
    }();
    return text;
}

char g_path[] = "/tmp/telk-file-range-XXXXXX";

void remove_file()
{
    unlink(g_path);
}

std::string const& file_url()
{
    static std::string const url = [] {
        int fd = mkstemp(g_path);
        if (fd < 0 || write(fd, content().data(), content().size()) != ssize_t(content().size()))
            std::abort();
        close(fd);
        std::atexit(remove_file);
        return std::string("file://") + g_path;
    }();
    return url;
}

size_t append(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 3 || size > 256)
        return 0;
    unsigned options = data[0];
    long offset = long(data[1]) | long(data[2]) << 8;
    std::string range(reinterpret_cast<char const*>(data + 3), size - 3);
    if (range.find('\0') != std::string::npos)
        return 0;
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    std::string body;
    telk_easy_setopt(easy, TELKOPT_URL, file_url().c_str());
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, append);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, &body);
    telk_easy_setopt(easy, TELKOPT_NOBODY, long(options & 1));
    if (!range.empty())
        telk_easy_setopt(easy, TELKOPT_RANGE, range.c_str());
    if (options & 2)
        telk_easy_setopt(easy, TELKOPT_RESUME_FROM, offset);
    TELKcode rc = telk_easy_perform(easy);
    telk_easy_cleanup(easy);
    if (rc != TELKE_OK || (options & 1))
        return 0;
    std::string const& all = content();
    if (!body.empty() && all.find(body) == std::string::npos) {
        std::fprintf(stderr, "the body is no part of the file (%zu bytes)\n", body.size());
        std::abort();
    }
    unsigned a = 0;
    unsigned b = 0;
    char tail = 0;
    if (!(options & 2) && std::sscanf(range.c_str(), "%3u-%3u%c", &a, &b, &tail) == 2 && a <= b && b < 300 &&
        range == std::to_string(a) + "-" + std::to_string(b) && body != all.substr(a, b - a + 1)) {
        std::fprintf(stderr, "range %s gave %zu bytes\n", range.c_str(), body.size());
        std::abort();
    }
    return 0;
}

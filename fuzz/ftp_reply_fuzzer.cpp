// Fuzz target for the parsers of FTP replies: the EPSV port, the PASV address, the PWD directory and
// the size in a 150 reply. The text is what a server sends after the code.
#include "proto/ftp.h"
#include "util/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <telk/telk.h>

namespace {

void check(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text)
        return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';

    unsigned port = 0;
    if (telk::Telk_ftp_parse_epsv(text, &port) == TELKE_OK)
        check(port <= 65535, "EPSV port above 65535");
    unsigned char ip[4];
    port = 0;
    if (telk::Telk_ftp_parse_pasv(text, ip, &port) == TELKE_OK)
        check(port <= 65535, "PASV port above 65535");
    char* dir = nullptr;
    if (telk::Telk_ftp_parse_pwd(text, &dir) == TELKE_OK && dir) {
        size_t n = std::strlen(dir);
        check(n > 0 && n <= 1000, "PWD directory empty or too long");
        check(!std::strchr(dir, '\r') && !std::strchr(dir, '\n'), "PWD directory holds a line break");
        check(std::strstr(text, "\"") != nullptr, "PWD directory without a quote");
    }
    telk::tfree(dir);
    check(telk::Telk_ftp_size_of_150(text) >= -1, "negative size");
    std::free(text);
    return 0;
}

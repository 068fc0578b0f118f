// Fuzz target for the authentication challenge parser: any bytes as a WWW-Authenticate and a
// Proxy-Authenticate value, and as the parameters of a Digest challenge. A decoded Digest challenge
// must have a nonce, and the answer made from it must be one header line: no CR or LF but its end.
#include "easy/transfer.h"
#include "fuzz_check.h"
#include "http/auth.h"
#include "http/digest.h"
#include "util/dynbuf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <telk/telk.h>

using telk_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    telk::Transfer* t = telk::Telk_transfer_of(easy);
    char const* text = reinterpret_cast<char const*>(data);
    t->authhost.want = ~0u;
    t->authproxy.want = ~0u;
    TELKcode rc = telk::Telk_http_auth_input(t, false, text, size);
    check(rc == TELKE_OK || rc == TELKE_OUT_OF_MEMORY, "challenge input failed with an unexpected code");
    rc = telk::Telk_http_auth_input(t, true, text, size);
    check(rc == TELKE_OK || rc == TELKE_OUT_OF_MEMORY,
          "proxy challenge input failed with an unexpected code");
    check((t->info.httpauthavail &
           ~uint32_t(TELKAUTH_BASIC | TELKAUTH_DIGEST | TELKAUTH_NTLM | TELKAUTH_BEARER)) == 0,
          "a method was offered that the parser does not know");

    // The Digest decoder on its own, with a NUL-terminated copy (ASan catches an overread).
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy) {
        std::memcpy(copy, data, size);
        copy[size] = '\0';
        telk::DigestState d{};
        if (telk::Telk_digest_decode(&d, copy) == TELKE_OK) {
            check(d.nonce.get() != nullptr, "a decoded challenge has no nonce");
            telk::DynBuf out(1 << 20);
            bool produced = false;
            if (telk::Telk_digest_output(t, &d, false, "user", "password", "GET", "/path?q", &out,
                                         &produced) == TELKE_OK &&
                produced) {
                char const* line = out.c_str();
                size_t len = out.length();
                check(len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n',
                      "the answer does not end its line");
                check(std::strcspn(line, "\r\n") == len - 2, "the answer carries a line break inside");
            }
        }
        std::free(copy);
    }
    telk_easy_cleanup(easy);
    return 0;
}

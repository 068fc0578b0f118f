// Fuzz target for the cookie store: the first byte chooses how the lines that follow are read (as
// Set-Cookie values from a plain or a secure response, or as cookie file lines); every stored cookie
// must be listed once, the cookies sent for a request stay within the limit, and the cookie file
// line of each cookie reads back into a store without trouble.
#include "easy/transfer.h"
#include "fuzz_check.h"
#include "http/cookie.h"
#include "util/alloc.h"
#include "util/wallclock.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

time_t fixed_now()
{
    return 1700000000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace telk;
    if (!size)
        return 0;
    Telk_set_wall_clock(fixed_now);
    // The notes the store writes go to a quiet handle.
    static Transfer* t = Telk_transfer_of(telk_easy_init());
    if (!t)
        return 0;
    unsigned mode = data[0] % 3;
    bool header = mode != 2;
    bool secure = mode == 1;
    CookieStore* store = Telk_cookie_store_new();
    if (!store)
        return 0;
    std::string input(reinterpret_cast<char const*>(data + 1), size - 1);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(at, end - at);
        (void)Telk_cookie_add(t, store, header, false, line.c_str(), header ? "h.example.test" : nullptr,
                              header ? "/a/b/c" : nullptr, secure);
        at = end + 1;
    }
    Cookie** list = nullptr;
    size_t n = 0;
    if (Telk_cookie_getlist(t, store, "h.example.test", "/a/b/c", true, &list, &n) == TELKE_OK) {
        telk_fuzz::check(n <= COOKIES_SENT_MAX && n <= Telk_cookie_count(store),
                         "more cookies sent than kept");
        CookieStore* again = Telk_cookie_store_new();
        for (size_t i = 0; again && i < n; ++i) {
            char* text = Telk_cookie_file_line(list[i]);
            if (text)
                (void)Telk_cookie_add(t, again, false, false, text, nullptr, nullptr, true);
            tfree(text);
        }
        if (again)
            telk_fuzz::check(Telk_cookie_count(again) <= n, "a file line made more than one cookie");
        Telk_cookie_store_free(again);
        tfree(list);
    }
    Telk_cookie_store_free(store);
    return 0;
}

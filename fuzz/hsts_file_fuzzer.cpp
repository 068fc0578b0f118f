// Fuzz target for the HSTS cache file reader and the Strict-Transport-Security parser: the first byte
// chooses between them. A file is read from a temporary copy of the input and written back; what is
// read back from that must make the same file again.
#include "easy/transfer.h"
#include "fuzz_check.h"
#include "http/hsts.h"
#include "util/wallclock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <telk/telk.h>
#include <unistd.h>

namespace {

time_t fixed_now()
{
    return 1700000000;
}

std::string slurp(char const* path)
{
    std::string out;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace telk;
    if (!size)
        return 0;
    Telk_set_wall_clock(fixed_now);
    static Transfer* t = Telk_transfer_of(telk_easy_init());
    static std::string dir = [] {
        char tmpl[] = "/tmp/telk-hsts-fuzz-XXXXXX";
        char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    HstsCache* cache = Telk_hsts_new();
    if (!cache || !t)
        return 0;
    std::string input(reinterpret_cast<char const*>(data + 1), size - 1);
    if (data[0] & 1) {
        std::string value = input.substr(0, input.find('\0'));
        (void)Telk_hsts_parse(cache, "h.example.test", value.c_str());
        telk_fuzz::check(Telk_hsts_count(cache) <= 1, "one header made more than one entry");
    } else {
        std::string in = dir + "/in", out = dir + "/out", again = dir + "/again";
        if (FILE* f = std::fopen(in.c_str(), "wb")) {
            std::fwrite(input.data(), 1, input.size(), f);
            std::fclose(f);
        }
        if (Telk_hsts_load(cache, in.c_str()) == TELKE_OK &&
            Telk_hsts_save(t, cache, out.c_str()) == TELKE_OK) {
            HstsCache* back = Telk_hsts_new();
            if (back && Telk_hsts_load(back, out.c_str()) == TELKE_OK &&
                Telk_hsts_save(t, back, again.c_str()) == TELKE_OK)
                telk_fuzz::check(slurp(out.c_str()) == slurp(again.c_str()),
                                 "a written cache reads back otherwise");
            Telk_hsts_free(back);
        }
    }
    Telk_hsts_free(cache);
    return 0;
}

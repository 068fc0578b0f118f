// No-proxy matching of a host against a list. Besides not crashing: the list "*" exempts every host, a
// list exempts a plain name that it holds itself, and adding entries to a list other than "*" never
// takes an exemption away.
//
// Input: the host, a NUL, the list, a NUL, more entries to add.
#include "conn/connect.h"
#include "fuzz_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(char const* what, std::string const& host, std::string const& list)
{
    std::fprintf(stderr, "%s\n  host: '%s'\n  list: '%s'\n", what, host.c_str(), list.c_str());
    std::abort();
}

bool plain_name(std::string const& s)
{
    if (s.empty() || s[0] == '.' || s.back() == '.')
        return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::vector<std::string> f = fuzz_wire::fields(data, size, 3);
    std::string const& host = f[0];
    std::string const& list = f[1];
    bool exempt = telk::Telk_noproxy_match(host.c_str(), list.c_str());
    if (!host.empty() && !telk::Telk_noproxy_match(host.c_str(), "*"))
        fail("\"*\" does not exempt the host", host, "*");
    if (plain_name(host) && !telk::Telk_noproxy_match(host.c_str(), host.c_str()))
        fail("a list holding the host does not exempt it", host, host);
    std::string longer = list + "," + f[2];
    if (exempt && list != "*" && !telk::Telk_noproxy_match(host.c_str(), longer.c_str()))
        fail("adding entries took an exemption away", host, longer);
    return 0;
}

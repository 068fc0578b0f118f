// Fuzz target for the POP3 body decoder: any bytes as a multi-line answer, fed once whole and once
// cut in two at a position the first byte picks. Both must deliver the same message and agree on
// where it ended, and the message is never longer than what came in.
#include "fuzz_check.h"
#include "proto/pop3.h"

#include <cstdint>
#include <string>
#include <telk/telk.h>

namespace {

using telk_fuzz::check;

TELKcode append(void* ctx, char const* bytes, size_t n)
{
    static_cast<std::string*>(ctx)->append(bytes, n);
    return TELKE_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    size_t cut = data[0] % size;
    char const* wire = reinterpret_cast<char const*>(data + 1);
    size_t len = size - 1;
    if (cut > len)
        cut = len;

    telk::Pop3BodyState whole{2, 2};
    std::string one;
    bool ended_one = false;
    check(telk::Telk_pop3_body(&whole, wire, len, append, &one, &ended_one) == TELKE_OK, "whole failed");

    telk::Pop3BodyState parts{2, 2};
    std::string two;
    bool ended_two = false;
    check(telk::Telk_pop3_body(&parts, wire, cut, append, &two, &ended_two) == TELKE_OK, "first part failed");
    if (!ended_two)
        check(telk::Telk_pop3_body(&parts, wire + cut, len - cut, append, &two, &ended_two) == TELKE_OK,
              "second part failed");

    check(ended_one == ended_two, "the cut changed where the body ended");
    check(one == two, "the cut changed the message");
    check(one.size() <= len, "more message than input");
    return 0;
}

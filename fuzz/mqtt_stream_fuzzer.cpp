// A subscription over mqtt:// whose broker sends the input, one byte per message so that every
// packet boundary and every split of a packet is reachable. Whatever the bytes, the transfer ends,
// the first thing sent is a CONNECT, and the body holds no more bytes than the broker sent.
#include "fuzz_check.h"
#include "fuzz_wire.h"

#include <cstdint>
#include <string>
#include <telk/telk.h>

namespace {

size_t append(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 2048)
        return 0;
    fuzz_wire::Wire wire;
    for (size_t i = 0; i < size; ++i)
        wire.replies.push_back(std::string(1, char(data[i])));
    TELK* easy = telk_easy_init();
    if (!easy)
        return 0;
    std::string body;
    telk_easy_setopt(easy, TELKOPT_URL, "mqtt://127.0.0.1/fuzz/topic");
    telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, append);
    telk_easy_setopt(easy, TELKOPT_WRITEDATA, &body);
    wire.attach(easy);
    (void)telk_easy_perform(easy);
    telk_easy_cleanup(easy);
    std::vector<std::string> sent = wire.sent();
    telk_fuzz::check(sent.size() <= 1, "one connection");
    telk_fuzz::check(sent.empty() || sent[0].empty() || uint8_t(sent[0][0]) == 0x10, "CONNECT first");
    telk_fuzz::check(body.size() <= size, "no more body than the broker sent");
    return 0;
}

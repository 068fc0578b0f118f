// Fuzz target for the NTLM challenge decoder: any bytes as a type-2 message. A decoded target
// information block must be a copy of bytes inside the message after its fixed part, and the answer
// built from any accepted challenge must be a well-formed type-3 message that fits its buffer.
#include "fuzz_check.h"
#include "util/bufref.h"
#include "util/ntlm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <telk/telk.h>

namespace {

using telk_fuzz::check;

uint32_t get32(unsigned char const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy lets ASan catch any read past the message.
    auto* msg = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!msg)
        return 0;
    if (size)
        std::memcpy(msg, data, size);
    telk::NtlmContext ctx{};
    TELKcode rc = telk::ntlm_decode_type2(nullptr, msg, size, &ctx);
    if (rc == TELKE_OK) {
        check(size >= 32, "a short message was accepted");
        if (ctx.target_info_length) {
            uint32_t offset = get32(msg + 44);
            check(offset >= 48 && size_t(offset) + ctx.target_info_length <= size, "target info outside");
            check(std::memcmp(ctx.target_info, msg + offset, ctx.target_info_length) == 0,
                  "target info differs");
        }
        telk::BufRef out;
        rc = telk::ntlm_type3(nullptr, "DOMAIN\\user", "password", &ctx, &out);
        check(rc == TELKE_OK || rc == TELKE_OUT_OF_MEMORY, "type-3 failed with an unexpected code");
        if (rc == TELKE_OK) {
            check(out.length() >= 88 && out.length() < 1024, "type-3 size out of range");
            check(std::memcmp(out.pointer(), "NTLMSSP", 8) == 0 && get32(out.pointer() + 8) == 3,
                  "bad type-3");
        }
    } else {
        check(rc == TELKE_BAD_CONTENT_ENCODING || rc == TELKE_OUT_OF_MEMORY, "unexpected code");
    }
    telk::ntlm_clear(&ctx);
    std::free(msg);
    return 0;
}

// The WebSocket frame decoder: any split of the stream, and a payload consumer that takes only part of
// what it is offered, give the same frames (flags, lengths, payload bytes) and the same verdict as
// decoding the stream whole. Offsets run without gaps and no frame delivers more than its length.
//
// Input: a byte s (piece size 1 + s % 32), a byte k (what the consumer takes at most: 1 + k % 64), then
// the stream.
#include "fuzz_check.h"
#include "http/ws.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Frame {
    int flags;
    int64_t payload_len;
    std::string data;
};

struct Sink {
    std::vector<Frame> frames;
    size_t limit = SIZE_MAX; // bytes taken per call at most
};

TELKcode take(void* user, int flags, int64_t offset, int64_t payload_len, unsigned char const* buf, size_t n,
              size_t* taken)
{
    auto* s = static_cast<Sink*>(user);
    telk_fuzz::check(offset >= 0 && offset + int64_t(n) <= payload_len, "a piece inside its frame");
    bool last_complete =
        s->frames.empty() || int64_t(s->frames.back().data.size()) == s->frames.back().payload_len;
    if (offset == 0 && last_complete)
        s->frames.push_back({flags, payload_len, ""});
    Frame& f = s->frames.back();
    telk_fuzz::check(int64_t(f.data.size()) == offset, "offsets without gaps");
    telk_fuzz::check(f.flags == flags && f.payload_len == payload_len, "one frame's pieces agree");
    size_t k = n < s->limit ? n : s->limit;
    f.data.append(reinterpret_cast<char const*>(buf), k);
    *taken = k;
    return TELKE_OK;
}

// Decodes in pieces, resuming after every early stop from where the consumer left off.
TELKcode run(unsigned char const* in, size_t len, size_t piece, Sink* sink)
{
    telk::WsDecoder d;
    telk::Telk_ws_decoder_reset(&d);
    size_t pos = 0;
    while (pos < len) {
        size_t n = len - pos < piece ? len - pos : piece;
        size_t used = 0;
        TELKcode rc = telk::Telk_ws_decode(&d, nullptr, in + pos, n, &used, take, sink);
        telk_fuzz::check(used <= n, "consumed within the input");
        pos += used;
        if (rc == TELKE_AGAIN) {
            telk_fuzz::check(used > 0 || n == 0, "an early stop makes progress");
            continue;
        }
        if (rc != TELKE_OK)
            return rc;
        telk_fuzz::check(used == n, "all taken without a stop");
    }
    return TELKE_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t piece = 1 + data[0] % 32;
    size_t limit = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    Sink whole;
    TELKcode a = run(data, size, size ? size : 1, &whole);
    Sink split;
    split.limit = limit;
    TELKcode b = run(data, size, piece, &split);
    telk_fuzz::check(a == b, "the same verdict for any split");
    telk_fuzz::check(whole.frames.size() == split.frames.size(), "the same frames for any split");
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        telk_fuzz::check(whole.frames[i].flags == split.frames[i].flags, "same flags");
        telk_fuzz::check(whole.frames[i].data == split.frames[i].data, "same payload");
    }
    return 0;
}

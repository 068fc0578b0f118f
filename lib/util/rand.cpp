/*
 * Turns 32-bit draws from a replaceable generator into raw bytes, hex digits or alphanumeric text.
 * The generator is an atomic function pointer shared by all threads and loaded anew for each draw,
 * so a change of source can take effect in the middle of a buffer. When a draw fails, its error is
 * returned at once and the buffer may already be partly written.
 */
#include "util/rand.h"

#include "util/hex.h"
#include "util/result.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace telk {

namespace {

TELKcode kernel_random(unsigned char* buf, size_t len)
{
    while (len) {
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return TELKE_FAILED_INIT;
        // getrandom may deliver fewer bytes than asked for, so the loop goes on with the
        // remainder.
        buf += n;
        len -= size_t(n);
    }
    return TELKE_OK;
}

std::atomic<RandomSource> random_source{kernel_random};

TELKcode draw32(uint32_t* out)
{
    unsigned char b[4];
    // The acquire load pairs with the release store in Telk_random_set_source: what the installing
    // thread wrote beforehand is visible to the source when it runs.
    TELK_TRY(random_source.load(std::memory_order_acquire)(b, sizeof b));
    *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return TELKE_OK;
}

} // namespace

void Telk_random_set_source(RandomSource source)
{
    random_source.store(source ? source : kernel_random, std::memory_order_release);
}

TELKcode fill_random(Transfer* /*t*/, unsigned char* buffer, size_t count)
{
    if (count == 0)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    while (count) {
        uint32_t r;
        TELK_TRY(draw32(&r));
        size_t n = count < 4 ? count : 4;
        for (size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<unsigned char>(r >> (8 * i)); // least significant byte first
        buffer += n;
        count -= n;
    }
    return TELKE_OK;
}

TELKcode random_hex_text(Transfer* t, char* buffer, size_t size)
{
    if (size % 2 == 0 || size >= 256)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // The largest size let through, 255, needs (255 - 1) / 2 = 127 bytes. Size 1 gives n = 0,
    // which fill_random rejects.
    unsigned char bytes[127];
    size_t n = (size - 1) / 2;
    TELK_TRY(fill_random(t, bytes, n));
    hex_encode(bytes, n, buffer, size);
    return TELKE_OK;
}

TELKcode random_alnum_text(Transfer* /*t*/, char* buffer, size_t size)
{
    static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr uint32_t kAlphabet = sizeof kAlnum - 1;
    // The largest multiple of 62 that fits in 32 bits: draws at or above it would favour the first
    // few characters, so they are drawn again.
    static constexpr uint32_t kLimit = uint32_t(UINT32_MAX / kAlphabet) * kAlphabet;
    static_assert(kAlphabet == 62 && kLimit == 0xFFFFFFFCu);
    if (size == 0)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    for (size_t i = 0; i + 1 < size; ++i) {
        uint32_t r;
        do {
            // Just the four values 0xFFFFFFFC to 0xFFFFFFFF are redrawn, so a second round is
            // rare.
            TELK_TRY(draw32(&r));
        } while (r >= kLimit);
        buffer[i] = kAlnum[r % kAlphabet];
    }
    buffer[size - 1] = '\0';
    return TELKE_OK;
}

} // namespace telk

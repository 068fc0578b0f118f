/*
 * Appends bytes, strings and decimal numbers to one NUL-terminated heap block that grows on demand
 * up to the limit. Every append here passes through add, which alone allocates; tail, reset and
 * set_length only shorten the contents, and take gives the block away. An error from add means
 * that everything collected so far is gone, not just the last piece.
 */
#include "util/dynbuf.h"

#include "util/alloc.h"
#include "util/result.h"

#include <cstring>

namespace telk {

namespace {
constexpr size_t DYNBUF_MIN_ALLOC = 32;
}

void DynBuf::free()
{
    tfree_and_null(data_);
    length_ = 0;
    allocated_ = 0;
}

void DynBuf::reset()
{
    length_ = 0;
    if (data_)
        data_[0] = '\0';
}

TELKcode DynBuf::add(void const* bytes, size_t n)
{
    // needed = length + n + 1, computed without wrapping.
    if (n >= limit_ || length_ >= limit_ - n) {
        free();
        return TELKE_TOO_LARGE;
    }
    // The check above guarantees needed <= limit_, so capping target at limit_ below never leaves
    // it short.
    size_t needed = length_ + n + 1;
    size_t target;
    if (allocated_ == 0) {
        target = needed <= DYNBUF_MIN_ALLOC ? DYNBUF_MIN_ALLOC : needed;
    } else {
        target = allocated_;
        while (target < needed) {
            // Halving the limit keeps the doubling from wrapping. With limit 100, 32 allocated and
            // 71 needed, 32 becomes 64, and as 64 exceeds 50 the next step is 100.
            if (target > limit_ / 2) {
                target = limit_;
                break;
            }
            target *= 2;
        }
    }
    if (target > limit_)
        target = limit_;
    if (target != allocated_) {
        char* grown = static_cast<char*>(trealloc(data_, target));
        if (!grown) {
            free();
            return TELKE_OUT_OF_MEMORY;
        }
        data_ = grown;
        allocated_ = target;
    }
    if (n)
        std::memcpy(data_ + length_, bytes, n);
    length_ += n;
    data_[length_] = '\0';
    return TELKE_OK;
}

TELKcode DynBuf::add_string(char const* s)
{
    return add(s, std::strlen(s));
}

TELKcode DynBuf::add_strings(std::initializer_list<char const*> texts)
{
    for (char const* s : texts)
        TELK_TRY(add_string(s));
    return TELKE_OK;
}

TELKcode DynBuf::add_decimal(long long v)
{
    char text[DECIMAL_TEXT_MAX];
    return add(text, Telk_decimal_text(text, v));
}

size_t Telk_decimal_text(char* out, long long v)
{
    char digits[DECIMAL_TEXT_MAX];
    size_t n = 0;
    // The magnitude as unsigned, so the most negative value has one too.
    unsigned long long m =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // The loop runs at least once, so 0 gives "0". Digits arrive lowest first: 507 is held as 7,
    // 0, 5 and reversed below.
    do {
        digits[n++] = char('0' + m % 10);
        m /= 10;
    } while (m);
    size_t len = 0;
    if (v < 0)
        out[len++] = '-';
    while (n)
        out[len++] = digits[--n];
    return len;
}

TELKcode DynBuf::tail(size_t n)
{
    if (n > length_)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    if (n == length_)
        return TELKE_OK;
    if (n == 0) {
        reset();
        return TELKE_OK;
    }
    // The ranges overlap when more than half is kept: for 7 of 10 bytes, offsets 3 to 9 move to 0
    // to 6.
    std::memmove(data_, data_ + length_ - n, n);
    length_ = n;
    data_[length_] = '\0';
    return TELKE_OK;
}

TELKcode DynBuf::set_length(size_t n)
{
    if (n > length_)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    length_ = n;
    if (data_)
        data_[n] = '\0';
    return TELKE_OK;
}

char* DynBuf::take(size_t* length)
{
    char* d = data_;
    if (length)
        *length = length_;
    data_ = nullptr;
    length_ = 0;
    allocated_ = 0;
    return d;
}

} // namespace telk

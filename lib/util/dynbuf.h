// DynBuf: a growable byte buffer with a hard limit chosen by its owner.
//
// The limit counts the terminating NUL: at most limit - 1 bytes of content fit. Every failure (out of
// memory, too large) releases the storage and leaves the buffer empty, so an owner never holds a
// half-grown buffer and can simply pass the error on.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <telk/telk.h>

namespace telk {

class DynBuf {
public:
    // Not explicit, so records holding a DynBuf can be value-initialised (T{}) under clang too.
    DynBuf() noexcept : limit_(0) {}
    explicit DynBuf(size_t limit) noexcept : limit_(limit) {}
    ~DynBuf() { free(); }
    DynBuf(DynBuf const&) = delete;
    DynBuf& operator=(DynBuf const&) = delete;

    // Empty and unallocated, with a new limit.
    void init(size_t limit)
    {
        free();
        limit_ = limit;
    }
    void free();
    // Keeps the allocation; length becomes 0.
    void reset();

    // 0, TELKE_OUT_OF_MEMORY or TELKE_TOO_LARGE.
    [[nodiscard]] TELKcode add(void const* bytes, size_t n);
    [[nodiscard]] TELKcode add_string(char const* s);
    // Appends the texts one after the other, as "%s%s..." would, without the formatting engine.
    [[nodiscard]] TELKcode add_strings(std::initializer_list<char const*> texts);
    // Appends v in decimal, as "%lld" would.
    [[nodiscard]] TELKcode add_decimal(long long v);
    [[nodiscard]] TELKcode add_printf(char const* format, ...) __attribute__((format(printf, 2, 3)));
    [[nodiscard]] TELKcode add_vprintf(char const* format, va_list args)
        __attribute__((format(printf, 2, 0)));

    // Keeps only the last n bytes; TELKE_BAD_FUNCTION_ARGUMENT when n > length.
    [[nodiscard]] TELKcode tail(size_t n);
    // Shortens to n bytes; TELKE_BAD_FUNCTION_ARGUMENT when n > length.
    [[nodiscard]] TELKcode set_length(size_t n);

    char* data() { return data_; }
    char const* data() const { return data_; }
    // The contents as a string; "" while nothing is allocated.
    char const* c_str() const { return data_ ? data_ : ""; }
    size_t length() const { return length_; }
    size_t allocated() const { return allocated_; }
    size_t limit() const { return limit_; }

    // Hands the storage (NUL-terminated, or null) to the caller, who frees it with the free hook; the
    // buffer is empty and unallocated afterwards.
    [[nodiscard]] char* take(size_t* length);

private:
    char* data_ = nullptr;
    size_t length_ = 0;
    size_t allocated_ = 0;
    size_t limit_;
};

// Writes v in decimal, as "%lld" would, into out (at least DECIMAL_TEXT_MAX bytes); returns the length.
// No NUL is written.
inline constexpr size_t DECIMAL_TEXT_MAX = 20;
size_t Telk_decimal_text(char* out, long long v);

} // namespace telk

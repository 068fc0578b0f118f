// BufRef: a pointer and length that knows how to release what it points at.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

class BufRef {
public:
    using Release = void (*)(void* pointer);

    BufRef() noexcept = default;
    ~BufRef() { free(); }
    BufRef(BufRef const&) = delete;
    BufRef& operator=(BufRef const&) = delete;

    // All null, without releasing anything.
    void init();
    // Releases the pointer when both it and a release function are set, then clears everything.
    void free();
    // Releases the previous pointer with its own release function, then refers to pointer.
    void set(void const* pointer, size_t length, Release release);
    // Refers to a NUL-terminated copy of the n bytes, released with telk_free. On TELKE_OUT_OF_MEMORY
    // the previous reference is kept as it was.
    [[nodiscard]] TELKcode copy(void const* bytes, size_t n);

    unsigned char const* pointer() const { return static_cast<unsigned char const*>(pointer_); }
    size_t length() const { return length_; }

private:
    Release release_ = nullptr;
    void const* pointer_ = nullptr;
    size_t length_ = 0;
};

} // namespace telk

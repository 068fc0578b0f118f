/*
 * Keeps one pointer together with the function that releases it; a null function means the memory
 * is merely borrowed.
 */
#include "util/bufref.h"

#include "util/alloc.h"

namespace telk {

void BufRef::init()
{
    release_ = nullptr;
    pointer_ = nullptr;
    length_ = 0;
}

void BufRef::free()
{
    if (pointer_ && release_)
        release_(const_cast<void*>(pointer_));
    init();
}

void BufRef::set(void const* pointer, size_t length, Release release)
{
    free();
    release_ = release;
    pointer_ = pointer;
    length_ = length;
}

TELKcode BufRef::copy(void const* bytes, size_t n)
{
    // Duplicating before set releases the old pointer lets bytes lie inside the memory currently
    // held.
    char* dup = tmemdup0(bytes, n);
    if (!dup)
        return TELKE_OUT_OF_MEMORY;
    set(dup, n, telk_free);
    return TELKE_OK;
}

} // namespace telk

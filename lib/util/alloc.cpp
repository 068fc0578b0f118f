/*
 * Holds the allocation hooks, which start at the C library's functions, and builds string copies
 * and block reuse on top of them. A spare passes one block from an old text to the next:
 * spare_keep stores it, spare_dup fills it or falls back to tmemdup0. Blocks must be freed through
 * the same hooks that allocated them.
 */
#include "util/alloc.h"

#include <cstdlib>
#include <cstring>

namespace telk {

telk_malloc_callback Telk_malloc_hook = std::malloc;
telk_free_callback Telk_free_hook = std::free;
telk_realloc_callback Telk_realloc_hook = std::realloc;
telk_strdup_callback Telk_strdup_hook = ::strdup;
telk_calloc_callback Telk_calloc_hook = std::calloc;

void Telk_set_alloc_hooks(telk_malloc_callback m, telk_free_callback f, telk_realloc_callback r,
                          telk_strdup_callback s, telk_calloc_callback c)
{
    Telk_malloc_hook = m;
    Telk_free_hook = f;
    Telk_realloc_hook = r;
    Telk_strdup_hook = s;
    Telk_calloc_hook = c;
}

void Telk_set_default_alloc_hooks()
{
    Telk_set_alloc_hooks(std::malloc, std::free, std::realloc, ::strdup, std::calloc);
}

char* spare_take(SpareText& spare, size_t size)
{
    if (!spare.text || spare.size < size)
        return nullptr;
    char* p = spare.text;
    // Emptied so that the block has one owner.
    spare = SpareText{};
    return p;
}

char* spare_dup(SpareText& spare, char const* text, size_t length)
{
    // The guard keeps length + 1 from wrapping to 0, which any spare would satisfy.
    char* copy = length < SIZE_MAX ? spare_take(spare, length + 1) : nullptr;
    if (!copy)
        return tmemdup0(text, length);
    if (length)
        std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void spare_keep(SpareText& spare, char** text)
{
    if (!*text)
        return;
    // Counts the text, not the block's real capacity, which may be larger; the recorded size is
    // thus never too big.
    size_t size = std::strlen(*text) + 1;
    if (spare.text && spare.size >= size) {
        tfree(*text);
    } else {
        tfree(spare.text);
        spare = SpareText{*text, size};
    }
    *text = nullptr;
}

void spare_free(SpareText& spare)
{
    tfree(spare.text);
    spare = SpareText{};
}

char* tmemdup0(void const* bytes, size_t n)
{
    if (n == SIZE_MAX)
        return nullptr;
    char* p = static_cast<char*>(tmalloc(n + 1));
    if (!p)
        return nullptr;
    if (n)
        std::memcpy(p, bytes, n);
    p[n] = '\0';
    return p;
}

void* tmemdup(void const* bytes, size_t n)
{
    // One byte for n = 0, so null can only mean failure.
    void* p = tmalloc(n ? n : 1);
    if (p && n)
        std::memcpy(p, bytes, n);
    return p;
}

void* safe_resize(void* block, size_t size)
{
    void* grown = trealloc(block, size);
    // A null result for size 0 is not treated as failure, since the hook may already have freed
    // the block.
    if (!grown && size)
        tfree(block);
    return grown;
}

TELKcode OwnedString::assign(char const* s)
{
    if (!s) {
        reset();
        return TELKE_OK;
    }
    char* copy = tstrdup(s);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    // Adopting after the copy lets s point into the current value.
    adopt(copy);
    return TELKE_OK;
}

TELKcode OwnedString::assign(char const* s, size_t n)
{
    char* copy = tmemdup0(s, n);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    adopt(copy);
    return TELKE_OK;
}

} // namespace telk

// The five process-wide allocation hooks and the only helpers the rest of the library allocates with.
//
// Nothing in lib/ calls malloc/free/new directly: memory comes from these hooks so that an application
// can route it through its own allocator and so that out-of-memory becomes TELKE_OUT_OF_MEMORY, never a
// crash. This is the only file that touches the hook variables.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <telk/telk.h>
#include <type_traits>
#include <utility>

namespace telk {

// Before any global initialisation these point at the C library's functions.
extern telk_malloc_callback Telk_malloc_hook;
extern telk_free_callback Telk_free_hook;
extern telk_realloc_callback Telk_realloc_hook;
extern telk_strdup_callback Telk_strdup_hook;
extern telk_calloc_callback Telk_calloc_hook;

// Installs the five hooks; called by global initialisation with its lock held.
void Telk_set_alloc_hooks(telk_malloc_callback m, telk_free_callback f, telk_realloc_callback r,
                          telk_strdup_callback s, telk_calloc_callback c);
// Puts back the C library's functions.
void Telk_set_default_alloc_hooks();

// Raw allocation. Each returns null on failure (and for a zero size, a valid pointer or null as the
// hook decides); tfree accepts null.
inline void* tmalloc(size_t n)
{
    return Telk_malloc_hook(n);
}
inline void* tcalloc(size_t count, size_t size)
{
    return Telk_calloc_hook(count, size);
}
inline void* trealloc(void* p, size_t n)
{
    return Telk_realloc_hook(p, n);
}
inline char* tstrdup(char const* s)
{
    return Telk_strdup_hook(s);
}
inline void tfree(void* p)
{
    Telk_free_hook(p);
}

// Copies n bytes into a new allocation of n + 1 bytes with a NUL after them; null on failure.
char* tmemdup0(void const* bytes, size_t n);
// Copies n bytes into a new allocation of exactly n bytes (n = 0 still allocates one byte).
void* tmemdup(void const* bytes, size_t n);

// Storage a text left behind for the next text of its kind (a record's field that is freed and made
// again for every request): the block and the bytes it holds. Empty when text is null.
struct SpareText {
    char* text;
    size_t size;
};
// The spare's block when it holds size bytes, else null; a taken spare is empty.
char* spare_take(SpareText& spare, size_t size);
// A copy of length bytes of text with a NUL after them, in the spare's block when that is large
// enough, else in new memory; null on failure.
char* spare_dup(SpareText& spare, char const* text, size_t length);
// Keeps the text *text as the spare's block (or frees it when the spare holds as much already); *text
// is null afterwards.
void spare_keep(SpareText& spare, char** text);
// Frees the spare's block.
void spare_free(SpareText& spare);

// Resizes block; when that fails for a non-zero size the old block is released and null returned, so
// a caller that only wants the grown block cannot leak the old one.
void* safe_resize(void* block, size_t size);

// Frees *p and sets it to null.
template <class T> inline void tfree_and_null(T*& p)
{
    tfree(const_cast<std::remove_const_t<T>*>(p));
    p = nullptr;
}

// Ownership of records built in hook memory. The deleter is stateless, so Own<T> is one pointer wide.
struct HookDelete {
    template <class T> void operator()(T* p) const
    {
        p->~T();
        tfree(const_cast<std::remove_const_t<T>*>(p));
    }
};
template <class T> using Own = std::unique_ptr<T, HookDelete>;

// Runs the destructor and releases the memory; null is ignored.
template <class T> inline void destroy(T* p)
{
    if (p)
        HookDelete{}(p);
}

// Allocates and value-initialises a T (T{} zero-fills a record), or returns null on failure.
template <class T, class... A> [[nodiscard]] T* create(A&&... args)
{
    static_assert(noexcept(T{std::declval<A>()...}), "constructors in lib/ never throw");
    void* mem = tmalloc(sizeof(T));
    if (!mem)
        return nullptr;
    return new (mem) T{std::forward<A>(args)...};
}

template <class T, class... A> Result<Own<T>> make_own(A&&... args)
{
    T* p = create<T>(std::forward<A>(args)...);
    if (!p)
        return TELKE_OUT_OF_MEMORY;
    return Own<T>(p);
}

// Released records kept for reuse on a list headed by head and linked through their member link.
// spare_pop takes the first (null when there is none), spare_push keeps one, spare_destroy_all
// destroys them all.
template <class T> inline T* spare_pop(T*& head, T* T::*link)
{
    T* r = head;
    if (r)
        head = r->*link;
    return r;
}
template <class T> inline void spare_push(T*& head, T* T::*link, T* r)
{
    r->*link = head;
    head = r;
}
template <class T> inline void spare_destroy_all(T*& head, T* T::*link)
{
    while (T* r = spare_pop(head, link))
        destroy(r);
}

// An array of n value-initialised T in hook memory, or null. Released with destroy_array.
template <class T> [[nodiscard]] T* create_array(size_t n)
{
    static_assert(std::is_nothrow_default_constructible_v<T>);
    if (n > SIZE_MAX / sizeof(T))
        return nullptr;
    void* mem = tcalloc(n ? n : 1, sizeof(T));
    if (!mem)
        return nullptr;
    T* arr = static_cast<T*>(mem);
    if constexpr (!std::is_trivially_default_constructible_v<T>) {
        for (size_t i = 0; i < n; ++i)
            new (&arr[i]) T{};
    }
    return arr;
}

template <class T> inline void destroy_array(T* arr, size_t n)
{
    if (!arr)
        return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
        for (size_t i = 0; i < n; ++i)
            arr[i].~T();
    }
    tfree(arr);
}

// A NUL-terminated string owned in hook memory.
class OwnedString {
public:
    OwnedString() noexcept = default;
    ~OwnedString() { reset(); }
    OwnedString(OwnedString const&) = delete;
    OwnedString& operator=(OwnedString const&) = delete;
    OwnedString(OwnedString&& o) noexcept : str_(o.release()) {}
    OwnedString& operator=(OwnedString&& o) noexcept
    {
        if (this != &o) {
            reset();
            str_ = o.release();
        }
        return *this;
    }

    // Replaces the value with a copy of s (null clears); on failure the old value is kept.
    [[nodiscard]] TELKcode assign(char const* s);
    [[nodiscard]] TELKcode assign(char const* s, size_t n);
    // Takes ownership of a string allocated through the hooks.
    void adopt(char* s)
    {
        reset();
        str_ = s;
    }
    char* release()
    {
        char* s = str_;
        str_ = nullptr;
        return s;
    }
    void reset() { tfree_and_null(str_); }
    char const* get() const { return str_; }
    char* get_mut() { return str_; }
    explicit operator bool() const { return str_ != nullptr; }

private:
    char* str_ = nullptr;
};

} // namespace telk

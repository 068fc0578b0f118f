// Callbacks tests hand to transfers: a write callback that appends to a std::string and a read
// callback that serves one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace telk_test {

// TELKOPT_WRITEFUNCTION / TELKOPT_HEADERFUNCTION with a std::string* as its data.
inline size_t collect(char* data, size_t size, size_t n, void* userp)
{
    static_cast<std::string*>(userp)->append(data, size * n);
    return size * n;
}

// What feed serves from, and how far it got.
struct Source {
    std::string data;
    size_t pos = 0;
};

// TELKOPT_READFUNCTION with a Source* as its data.
inline size_t feed(char* buf, size_t size, size_t n, void* userp)
{
    auto* s = static_cast<Source*>(userp);
    size_t len = std::min(size * n, s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, len);
    s->pos += len;
    return len;
}

} // namespace telk_test

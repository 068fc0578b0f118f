/*
 * Keeps headers as an array of pointers, each to a separately allocated entry that entry_new fills
 * with copies of the name and value. Raw HTTP/1 lines enter through add_h1_line, which splits a
 * first line and hands it to add, or rebuilds the last entry for a continuation. add enforces the
 * limits and grows the array; print_h1 writes the list out through a DynBuf, and get searches it.
 * The first count_ slots are the filled ones, and the list owns their entries until free.
 */
#include "util/dynhds.h"

#include "util/alloc.h"
#include "util/dynbuf.h"

#include <cstring>

namespace telk {

namespace {

constexpr size_t DYNHDS_GROW_BY = 16;

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Length of text up to its line end: the first CR or, when there is none, the first LF.
size_t until_line_end(char const* text, size_t n)
{
    auto const* eol = static_cast<char const*>(std::memchr(text, '\r', n));
    if (!eol)
        eol = static_cast<char const*>(std::memchr(text, '\n', n));
    return eol ? size_t(eol - text) : n;
}

// One allocation holding the record, the name and the value (joined to extra when extra_len > 0, with
// one space between), each NUL-terminated.
DynHeaderEntry* entry_new(char const* name, size_t name_len, char const* value, size_t value_len,
                          char const* extra = nullptr, size_t extra_len = 0)
{
    // This becomes the final value length: value "a" with extra "bc" gives 1 + 1 + 2 = 4, stored
    // as "a bc".
    size_t joined = value_len;
    if (extra_len) {
        if (extra_len > SIZE_MAX - 1 - joined)
            return nullptr;
        joined += 1 + extra_len;
    }
    // The 2 is for the two NULs. The checks that follow keep the sum passed to tmalloc from
    // wrapping round to a block too small for the copies.
    size_t const fixed = sizeof(DynHeaderEntry) + 2;
    if (name_len > SIZE_MAX - fixed || joined > SIZE_MAX - fixed - name_len)
        return nullptr;
    void* mem = tmalloc(fixed + name_len + joined);
    if (!mem)
        return nullptr;
    auto* e = static_cast<DynHeaderEntry*>(mem);
    // The name starts right behind the record, so a single tfree of the entry releases both
    // strings with it.
    e->name = reinterpret_cast<char*>(e + 1);
    e->name_len = name_len;
    if (name_len)
        std::memcpy(e->name, name, name_len);
    e->name[name_len] = '\0';
    e->value = e->name + name_len + 1;
    e->value_len = joined;
    if (value_len)
        std::memcpy(e->value, value, value_len);
    if (extra_len) {
        e->value[value_len] = ' ';
        std::memcpy(e->value + value_len + 1, extra, extra_len);
    }
    e->value[joined] = '\0';
    return e;
}

} // namespace

void DynHeaders::init(size_t max_entries, size_t max_strings_len)
{
    free();
    max_entries_ = max_entries;
    max_strings_len_ = max_strings_len;
}

void DynHeaders::free()
{
    for (size_t i = 0; i < count_; ++i)
        tfree(entries_[i]);
    tfree_and_null(entries_);
    count_ = 0;
    allocated_ = 0;
    strings_len_ = 0;
}

TELKcode DynHeaders::add(char const* name, size_t name_len, char const* value, size_t value_len)
{
    if (max_entries_ && count_ >= max_entries_)
        return TELKE_OUT_OF_MEMORY;
    // strings_len + name_len + value_len > max_strings_len, without wrapping.
    if (strings_len_ > max_strings_len_ || name_len > max_strings_len_ - strings_len_ ||
        value_len > max_strings_len_ - strings_len_ - name_len)
        return TELKE_OUT_OF_MEMORY;

    DynHeaderEntry* e = entry_new(name, name_len, value, value_len);
    if (!e)
        return TELKE_OUT_OF_MEMORY;
    if (options_ & DYNHDS_OPT_LOWERCASE) {
        for (size_t i = 0; i < name_len; ++i)
            e->name[i] = ascii_lower(e->name[i]);
    }

    if (count_ + 1 >= allocated_) {
        // The first add makes 16 slots; the sixteenth, with count_ at 15, makes 31. Capping at
        // max_entries_ still leaves a slot for e, because count_ was found to be below that limit
        // at the top.
        size_t slots = count_ + DYNHDS_GROW_BY;
        if (max_entries_ && max_entries_ < slots)
            slots = max_entries_;
        auto** grown = create_array<DynHeaderEntry*>(slots);
        if (!grown) {
            // The entry is not in the list yet, so free() would not reach it.
            tfree(e);
            return TELKE_OUT_OF_MEMORY;
        }
        if (count_)
            std::memcpy(grown, entries_, count_ * sizeof(*entries_));
        tfree(entries_);
        entries_ = grown;
        allocated_ = slots;
    }

    entries_[count_++] = e;
    // Only name and value bytes count towards the limit, not the NULs or the ": " and CR LF that
    // print_h1 writes.
    strings_len_ += name_len + value_len;
    return TELKE_OK;
}

TELKcode DynHeaders::add_strings(char const* name, char const* value)
{
    return add(name, std::strlen(name), value, std::strlen(value));
}

TELKcode DynHeaders::add_h1_line(char const* line, size_t n)
{
    if (!line || n == 0)
        return TELKE_OK;

    if (is_blank(line[0])) {
        if (count_ == 0)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        size_t start = 0;
        while (start < n && is_blank(line[start]))
            ++start;
        // The line end is cut off as on a first line: kept, it would end the header block early when
        // the list is printed again.
        size_t rest = until_line_end(line + start, n - start);
        if (rest == 0)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // The count and size limits are not applied to the replacement: it replaces an entry that
        // already passed them.
        DynHeaderEntry* old = entries_[count_ - 1];
        // The new entry copies its name and value out of the old one, so the old one is freed only
        // afterwards. If the allocation fails, it stays in the list untouched.
        DynHeaderEntry* e =
            entry_new(old->name, old->name_len, old->value, old->value_len, line + start, rest);
        if (!e)
            return TELKE_OUT_OF_MEMORY;
        entries_[count_ - 1] = e;
        tfree(old);
        return TELKE_OK;
    }

    auto const* colon = static_cast<char const*>(std::memchr(line, ':', n));
    if (!colon)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    size_t name_len = size_t(colon - line);
    char const* value = colon + 1;
    char const* end = line + n;
    while (value < end && is_blank(*value))
        ++value;
    // For "Host: example\r\n" name_len is 4, one blank is skipped and the 7 bytes before the CR
    // become the value. For "X:" value equals end, and an empty value is stored.
    return add(line, name_len, value, until_line_end(value, size_t(end - value)));
}

TELKcode DynHeaders::add_h1_line_string(char const* line)
{
    return add_h1_line(line, line ? std::strlen(line) : 0);
}

TELKcode DynHeaders::print_h1(DynBuf& out) const
{
    for (size_t i = 0; i < count_; ++i) {
        DynHeaderEntry const* e = entries_[i];
        // A failing add releases the storage of out, so the caller also loses whatever out held
        // before this call.
        TELK_TRY(out.add(e->name, e->name_len));
        TELK_TRY(out.add(": ", 2));
        TELK_TRY(out.add(e->value, e->value_len));
        TELK_TRY(out.add("\r\n", 2));
    }
    return TELKE_OK;
}

DynHeaderEntry const* DynHeaders::get(std::string_view name) const
{
    for (size_t i = 0; i < count_; ++i) {
        DynHeaderEntry const* e = entries_[i];
        if (e->name_len != name.size())
            continue;
        // The lengths are equal at this point, so k stays inside both names, and reaching
        // name.size() means that every character matched.
        size_t k = 0;
        while (k < name.size() && ascii_lower(e->name[k]) == ascii_lower(name[k]))
            ++k;
        if (k == name.size())
            return e;
    }
    return nullptr;
}

} // namespace telk

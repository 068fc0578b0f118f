// DynHeaders: an ordered list of name/value header pairs, limited in count and total size.
#pragma once

#include <cstddef>
#include <string_view>
#include <telk/telk.h>

namespace telk {

class DynBuf;

// Store names in lower case (ASCII).
inline constexpr unsigned DYNHDS_OPT_LOWERCASE = 1;

// One header in a single allocation: this record, then the name, a NUL, the value and a NUL.
struct DynHeaderEntry {
    char* name;
    char* value;
    size_t name_len;
    size_t value_len;
};

class DynHeaders {
public:
    DynHeaders() noexcept = default;
    ~DynHeaders() { free(); }
    DynHeaders(DynHeaders const&) = delete;
    DynHeaders& operator=(DynHeaders const&) = delete;

    // Releases any entries, then sets the limits; max_entries 0 means no limit on the count.
    void init(size_t max_entries, size_t max_strings_len);
    // Releases every entry; the limits and options stay.
    void free();
    void set_options(unsigned options) { options_ = options; }
    unsigned options() const { return options_; }

    // Appends a header. TELKE_OUT_OF_MEMORY when a limit would be exceeded or allocation fails; the
    // list is unchanged then.
    [[nodiscard]] TELKcode add(char const* name, size_t name_len, char const* value, size_t value_len);
    [[nodiscard]] TELKcode add_strings(char const* name, char const* value);
    // Adds one HTTP/1 header line ("Name: value", CR LF optional). An empty line is ignored; a line
    // starting with a space or tab continues the previous header (obsolete line folding, RFC 9112
    // section 5.2). TELKE_BAD_FUNCTION_ARGUMENT for a line without a colon, a continuation with no
    // previous header, or a continuation of blanks only.
    [[nodiscard]] TELKcode add_h1_line(char const* line, size_t n);
    [[nodiscard]] TELKcode add_h1_line_string(char const* line);

    // Appends every entry as "name: value\r\n", stopping at the first error.
    [[nodiscard]] TELKcode print_h1(DynBuf& out) const;

    size_t count() const { return count_; }
    // The entry at index i in insertion order, or null.
    DynHeaderEntry const* get(size_t i) const { return i < count_ ? entries_[i] : nullptr; }
    // The first entry whose name equals name ignoring ASCII case, or null.
    DynHeaderEntry const* get(std::string_view name) const;
    size_t strings_len() const { return strings_len_; }
    size_t max_entries() const { return max_entries_; }
    size_t max_strings_len() const { return max_strings_len_; }

private:
    DynHeaderEntry** entries_ = nullptr;
    size_t count_ = 0;
    size_t allocated_ = 0;
    size_t max_entries_ = 0;
    size_t strings_len_ = 0;
    size_t max_strings_len_ = 0;
    unsigned options_ = 0;
};

} // namespace telk

// Fuzz target for the FTP directory-list parser: any listing, fed whole and fed in two pieces split
// where the first byte says; both must give the same entries (or the same error), and every kept
// entry's texts must lie inside its own buffer.
#include "easy/transfer.h"
#include "engine/wildcard.h"
#include "proto/ftp_list.h"
#include "util/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

void check(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool inside(telk_fileinfo const& f, char const* p)
{
    return !p || (p >= f.b_data && p < f.b_data + f.b_size);
}

// The entries a parse kept, as "name|type|size|perm|target", and its error.
std::vector<std::string> parse(telk::Transfer* t, char const* data, size_t size, size_t split,
                               TELKcode* error)
{
    telk::Wildcard wc{};
    telk::Telk_wildcard_clear(&wc);
    wc.pattern = telk::tstrdup("*");
    telk::ListParser* p = telk::Telk_list_parser_create(t, &wc);
    check(p != nullptr, "no parser");
    telk::Telk_list_parser_feed(p, data, split);
    telk::Telk_list_parser_feed(p, data + split, size - split);
    *error = telk::Telk_list_parser_error(p);
    std::vector<std::string> out;
    for (telk::ListNode* n = wc.filelist.head(); n; n = n->next()) {
        auto const* fi = static_cast<telk::FileInfo const*>(n->payload());
        telk_fileinfo const& f = fi->info;
        check(f.filename && inside(f, f.filename), "entry name outside its buffer");
        check(inside(f, f.strings.time) && inside(f, f.strings.perm) && inside(f, f.strings.user) &&
                  inside(f, f.strings.group) && inside(f, f.strings.target),
              "entry text outside its buffer");
        out.push_back(std::string(f.filename) + "|" + std::to_string(int(f.filetype)) + "|" +
                      std::to_string(static_cast<long long>(f.size)) + "|" + std::to_string(f.perm) + "|" +
                      (f.strings.target ? f.strings.target : ""));
    }
    telk::Telk_list_parser_free(p);
    telk::Telk_wildcard_clear(&wc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static telk::Transfer* t = telk::Telk_transfer_create();
    if (!t || size < 1)
        return 0;
    size_t split = size > 1 ? data[0] % size : 0;
    char const* text = reinterpret_cast<char const*>(data + 1);
    size_t len = size - 1;
    if (split > len)
        split = len;
    TELKcode whole_error = TELKE_OK;
    TELKcode split_error = TELKE_OK;
    std::vector<std::string> whole = parse(t, text, len, 0, &whole_error);
    std::vector<std::string> pieces = parse(t, text, len, split, &split_error);
    check(whole_error == split_error, "the split changes the error");
    check(whole == pieces, "the split changes the entries");
    return 0;
}

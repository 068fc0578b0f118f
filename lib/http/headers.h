// The response headers of a transfer, kept for telk_easy_header and telk_easy_nextheader: every line
// of every response (redirects, retries, 1xx, trailers, CONNECT), tagged with its request number and
// origin. The "hds-collect" writer stores them as they pass through the writer stack.
#pragma once

#include "engine/cwriter.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct StoredHeader;

struct HeaderBlock;

// The lines of a transfer's responses. Their records are carved out of blocks that live until the
// store is cleared; the first block stays for the next transfer, so a steady run of small responses
// allocates nothing here.
struct HeaderStore {
    HeaderBlock* blocks = nullptr; // the block carved from now first, then the older ones
    StoredHeader* first = nullptr;
    StoredHeader* last = nullptr;
    StoredHeader* previous = nullptr; // the header a folded line continues
    int request = -1;                 // the current request's number, -1 before the first
    telk_header get_result{};         // what telk_easy_header returns
    telk_header next_result{};        // what telk_easy_nextheader returns
    HeaderStore() = default;
    HeaderStore(HeaderStore const&) = delete;
    HeaderStore& operator=(HeaderStore const&) = delete;
    ~HeaderStore();
};

extern WriterType const kHeaderCollectWriter; // "hds-collect", phase WRITER_PHASE_PROTOCOL

// Stores one header line (with its line end) of the given TELKH_* origin: 8 for a line without end or
// a fold with nothing before it, 43 for a line without a name, 27 for memory.
[[nodiscard]] TELKcode Telk_headers_push(Transfer* t, char const* line, size_t len, unsigned origin);
// Forgets every stored header and the request count.
void Telk_headers_clear(HeaderStore* store);
// A new request starts: adds "hds-collect" unless the stack has it, and counts the request.
[[nodiscard]] TELKcode Telk_headers_init(Transfer* t);

} // namespace telk

/*
 * Keeps a transfer's response headers as a linked list of records, each carved together with its
 * text out of larger blocks that are given back only when the store is cleared. Telk_headers_init
 * starts a request and puts the collecting writer on the stack; that writer hands header lines to
 * Telk_headers_push, which splits them into name and value or joins a folded line to the header
 * before it. The two exported functions filter the list by origin bits and request number and
 * answer through structs inside the store, so a result lasts only until the same function fills it
 * again.
 */
#include "http/headers.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "http/http.h"
#include "util/alloc.h"
#include "util/strcase.h"

#include <cstring>

namespace telk {

// One stored line: the record and its text in one allocation.
struct StoredHeader {
    StoredHeader* next;
    StoredHeader* prev;
    char* name;  // in text
    char* value; // in text
    int request;
    unsigned origin;
    char* text() { return reinterpret_cast<char*>(this + 1); }
};

// A piece of memory the records are carved from, front to back.
struct HeaderBlock {
    HeaderBlock* next;
    size_t size; // bytes after the block record
    size_t used;
    char* at(size_t offset) { return reinterpret_cast<char*>(this + 1) + offset; }
};

namespace {

constexpr unsigned ORIGIN_RESULT_BIT = 1u << 27;
constexpr size_t BLOCK_SIZE = 2048; // holds the headers of a typical response

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Carves a zeroed record with room for textlen characters and a NUL, or returns null. Sizes are
// rounded up to the record's alignment so that the next record starts aligned too: with a 40-byte
// record and alignment 8, 20 characters need 61 bytes and take 64.
StoredHeader* alloc_header(HeaderStore& s, size_t textlen)
{
    constexpr size_t align = alignof(StoredHeader);
    size_t need = (sizeof(StoredHeader) + textlen + 1 + align - 1) & ~(align - 1);
    HeaderBlock* b = s.blocks;
    // Only the front block is carved, so whatever is left in a block that was too full stays
    // unused until the store is cleared.
    if (!b || b->size - b->used < need) {
        size_t size = need > BLOCK_SIZE ? need : BLOCK_SIZE;
        b = static_cast<HeaderBlock*>(tmalloc(sizeof(HeaderBlock) + size));
        if (!b)
            return nullptr;
        b->size = size;
        b->used = 0;
        b->next = s.blocks;
        s.blocks = b;
    }
    StoredHeader* h = reinterpret_cast<StoredHeader*>(b->at(b->used));
    b->used += need;
    memset(h, 0, sizeof *h);
    return h;
}

void link_last(HeaderStore& s, StoredHeader* h)
{
    h->prev = s.last;
    h->next = nullptr;
    if (s.last)
        s.last->next = h;
    else
        s.first = h;
    s.last = h;
}

void unlink(HeaderStore& s, StoredHeader* h)
{
    (h->prev ? h->prev->next : s.first) = h->next;
    (h->next ? h->next->prev : s.last) = h->prev;
}

// A continuation line: its text, blanks trimmed to one leading space, goes onto the previous value.
TELKcode unfold(HeaderStore& s, char const* line, size_t len)
{
    while (len && is_blank(line[len - 1]))
        --len;
    size_t lead = 0;
    while (lead < len && is_blank(line[lead]))
        ++lead;
    StoredHeader* old = s.previous;
    size_t namelen = strlen(old->name);
    size_t vlen = strlen(old->value);
    size_t add = len - lead;
    // A record has no room set aside for growth, so the joined header gets a new one: name, NUL,
    // old value, one space and the added text, with alloc_header counting the last NUL. The value
    // "one" followed by the line "\t two " becomes "one two".
    StoredHeader* h = alloc_header(s, namelen + 1 + vlen + 1 + add);
    if (!h)
        return TELKE_OUT_OF_MEMORY;
    char* p = h->text();
    memcpy(p, old->name, namelen + 1);
    h->name = p;
    h->value = p + namelen + 1;
    memcpy(h->value, old->value, vlen);
    h->value[vlen] = ' ';
    memcpy(h->value + vlen + 1, line + lead, add);
    h->value[vlen + 1 + add] = '\0';
    h->request = old->request;
    h->origin = old->origin;
    unlink(s, old); // its memory goes with the store's blocks
    link_last(s, h);
    // Further folded lines must extend the joined record, not the one just unlinked.
    s.previous = h;
    return TELKE_OK;
}

TELKcode collect_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    // A status line such as "HTTP/1.1 200 OK" has no colon and would be refused by
    // Telk_headers_push, so it is only passed on.
    if ((type & WRITE_HEADER) && !(type & WRITE_STATUS)) {
        // The first flag that fits decides: a 1xx line that also carries the CONNECT flag is filed
        // under CONNECT.
        unsigned origin = (type & WRITE_CONNECT)   ? TELKH_CONNECT
                          : (type & WRITE_1XX)     ? TELKH_1XX
                          : (type & WRITE_TRAILER) ? TELKH_TRAILER
                                                   : TELKH_HEADER;
        TELKcode rc = Telk_headers_push(t, buf, len, origin);
        Telk_trace_feature(t, &Telk_trace_write, "header_collect pushed(type=%x, len=%zu) -> %d", origin, len,
                           rc);
        if (rc != TELKE_OK && rc != TELKE_OUT_OF_MEMORY) {
            size_t shown = 0;
            while (shown < len && shown < 64 && buf[shown] != '\r' && buf[shown] != '\n')
                ++shown;
            Telk_failf(t, "Malformed response header line: %.*s", static_cast<int>(shown), buf);
        }
        TELK_TRY(rc);
    }
    return Telk_writer_pass_on(t, w, type, buf, len);
}

bool matches(StoredHeader const* h, unsigned origin, int request)
{
    return (h->origin & origin) && h->request == request;
}

void fill(telk_header* out, StoredHeader* h, size_t amount, size_t index)
{
    out->name = h->name;
    out->value = h->value;
    out->amount = amount;
    out->index = index;
    out->origin = h->origin | ORIGIN_RESULT_BIT;
    // Lets telk_easy_nextheader go on from this record. Like name and value it points into the
    // blocks, so it is good only until the store is cleared.
    out->anchor = h;
}

} // namespace

constinit WriterType const kHeaderCollectWriter = {
    .name = "hds-collect",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = collect_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

HeaderStore::~HeaderStore()
{
    Telk_headers_clear(this);
    // Telk_headers_clear leaves at most one block, with its next null, so a single free is enough.
    tfree(blocks);
}

void Telk_headers_clear(HeaderStore* s)
{
    // One block of the standard size stays, emptied, for the next transfer.
    HeaderBlock* keep = nullptr;
    while (HeaderBlock* b = s->blocks) {
        s->blocks = b->next;
        if (!keep && b->size == BLOCK_SIZE) {
            keep = b;
            continue;
        }
        tfree(b);
    }
    if (keep) {
        keep->next = nullptr;
        keep->used = 0;
    }
    s->blocks = keep;
    s->first = nullptr;
    s->last = nullptr;
    s->previous = nullptr;
    s->request = -1;
}

TELKcode Telk_headers_push(Transfer* t, char const* line, size_t len, unsigned origin)
{
    HeaderStore& s = t->http.headers;
    if (!len || line[0] == '\r' || line[0] == '\n')
        return TELKE_OK; // the end of a header block
    char const* end = static_cast<char const*>(memchr(line, '\r', len));
    if (!end)
        end = static_cast<char const*>(memchr(line, '\n', len));
    if (!end)
        return TELKE_WEIRD_SERVER_REPLY;
    len = static_cast<size_t>(end - line);
    if (is_blank(line[0])) {
        if (s.previous)
            return unfold(s, line, len);
        // With no header to continue, the leading blanks are dropped and the rest is read as an
        // ordinary line; a line of blanks alone is an error.
        while (len && is_blank(*line)) {
            ++line;
            --len;
        }
        if (!len)
            return TELKE_WEIRD_SERVER_REPLY;
    }
    // A pseudo header's name itself starts with a colon, so the search for the separator skips it:
    // ":status: 200" gives the name ":status" and the value "200".
    size_t start = origin == TELKH_PSEUDO ? 1 : 0;
    if (origin == TELKH_PSEUDO && line[0] != ':')
        return TELKE_BAD_FUNCTION_ARGUMENT;
    char const* colon = static_cast<char const*>(memchr(line + start, ':', len - start));
    if (!colon)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    StoredHeader* h = alloc_header(s, len);
    if (!h)
        return TELKE_OUT_OF_MEMORY;
    char* text = h->text();
    memcpy(text, line, len);
    text[len] = '\0';
    size_t namelen = static_cast<size_t>(colon - line);
    text[namelen] = '\0';
    char* v = text + namelen + 1;
    // The NUL at text[len] stops this loop when the value is empty or all blanks, and the check
    // against v stops the trimming below, so such a header is kept with an empty value.
    while (is_blank(*v))
        ++v;
    char* vend = text + len;
    while (vend > v && is_blank(vend[-1]))
        --vend;
    *vend = '\0';
    h->name = text;
    h->value = v;
    h->request = s.request < 0 ? 0 : s.request;
    h->origin = origin;
    link_last(s, h);
    s.previous = h;
    return TELKE_OK;
}

TELKcode Telk_headers_init(Transfer* t)
{
    HeaderStore& s = t->http.headers;
    ++s.request;
    // A fold at the start of the new response must not be joined to a header of the previous one.
    s.previous = nullptr;
    if (Telk_writer_find_by_type(t, &kHeaderCollectWriter))
        return TELKE_OK;
    Result<ClientWriter*> w = Telk_writer_create(t, &kHeaderCollectWriter, WRITER_PHASE_PROTOCOL);
    if (!w.is_ok())
        return w.code();
    TELKcode rc = Telk_writer_add(t, w.value());
    // The stack owns the writer only once it has been added.
    if (rc != TELKE_OK)
        Telk_writer_free(t, w.value());
    return rc;
}

} // namespace telk

using namespace telk;

extern "C" {

TELK_EXPORT TELKHcode telk_easy_header(TELK* easy, const char* name, size_t index, unsigned int origin,
                                       int request, struct telk_header** hout)
{
    if (request < -1 || !origin || origin >= 32 || !easy || !name || !hout)
        return TELKHE_BAD_ARGUMENT;
    Transfer* t = Telk_transfer_of(easy);
    if (!t)
        return TELKHE_BAD_ARGUMENT;
    HeaderStore& s = t->http.headers;
    if (!s.first)
        return TELKHE_NOHEADERS;
    int last = s.request < 0 ? 0 : s.request;
    if (request > last)
        return TELKHE_NOREQUEST;
    if (request == -1)
        request = last;
    size_t amount = 0;
    for (StoredHeader* h = s.first; h; h = h->next) {
        if (matches(h, origin, request) && ascii_equal_nocase(h->name, name))
            ++amount;
    }
    if (!amount)
        return TELKHE_MISSING;
    if (index >= amount)
        return TELKHE_BADINDEX;
    // The count had to come first, as it bounds index and goes into the result. i moves only on a
    // match because && stops earlier: with three matching headers, index 1 passes the first and
    // picks the second.
    size_t i = 0;
    for (StoredHeader* h = s.first; h; h = h->next) {
        if (matches(h, origin, request) && ascii_equal_nocase(h->name, name) && i++ == index) {
            fill(&s.get_result, h, amount, index);
            break;
        }
    }
    *hout = &s.get_result;
    return TELKHE_OK;
}

TELK_EXPORT struct telk_header* telk_easy_nextheader(TELK* easy, unsigned int origin, int request,
                                                     struct telk_header* prev)
{
    Transfer* t = Telk_transfer_of(easy);
    if (!t)
        return nullptr;
    HeaderStore& s = t->http.headers;
    int last = s.request < 0 ? 0 : s.request;
    if (request > last)
        return nullptr;
    if (request < 0)
        request = last;
    // Read before next_result is refilled, because prev may be that very struct. The anchor gives
    // only a position, so origin and request must be passed again on each call.
    StoredHeader* h = prev && prev->anchor ? static_cast<StoredHeader*>(prev->anchor)->next : s.first;
    while (h && !matches(h, origin, request))
        h = h->next;
    if (!h)
        return nullptr;
    // Counts same-named headers under the same filter, so the numbers agree with telk_easy_header:
    // for A, B, A the second A gets index 1 and amount 2.
    size_t amount = 0;
    size_t index = 0;
    for (StoredHeader* o = s.first; o; o = o->next) {
        if (matches(o, origin, request) && ascii_equal_nocase(o->name, h->name)) {
            if (o == h)
                index = amount;
            ++amount;
        }
    }
    fill(&s.next_result, h, amount, index);
    return &s.next_result;
}

} // extern "C"

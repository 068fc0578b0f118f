/*
 * Buffers a byte stream in a linked list of chunks: writers and readers passed to slurp fill the
 * tail, while read, peek and skip consume from the head. Drained chunks leave the head through
 * prune_head, which sends them to the pool, to the queue's own spare list or back to the
 * allocator. The chunk count covers queued and spare chunks together, and it is what the limit is
 * checked against. A pool has no locking of its own, so queues sharing one must not use it
 * concurrently.
 */
#include "util/bufq.h"

#include "util/alloc.h"

#include <algorithm>
#include <cstring>

namespace telk {

namespace {

BufChunk* chunk_alloc(size_t data_len)
{
    // Header and data share one block, so their sum must not wrap round to a small allocation.
    if (data_len > SIZE_MAX - sizeof(BufChunk))
        return nullptr;
    void* mem = tmalloc(sizeof(BufChunk) + data_len);
    if (!mem)
        return nullptr;
    return new (mem) BufChunk{nullptr, data_len, 0, 0};
}

void chunk_list_free(BufChunk*& list)
{
    while (list) {
        BufChunk* next = list->next;
        tfree(list);
        list = next;
    }
}

} // namespace

// ---- BufChunkPool ----

void BufChunkPool::init(size_t chunk_size, size_t spare_max)
{
    // Spares of the previous size must go before chunk_size_ changes, because get hands them out
    // without looking at their length.
    free();
    chunk_size_ = chunk_size;
    spare_max_ = spare_max;
}

void BufChunkPool::free()
{
    chunk_list_free(spare_);
    spare_count_ = 0;
}

BufChunk* BufChunkPool::get()
{
    if (spare_) {
        BufChunk* chunk = spare_;
        spare_ = chunk->next;
        --spare_count_;
        chunk->next = nullptr;
        // put stores chunks with their old offsets, so they are cleared on the way out.
        chunk->reset_offsets();
        return chunk;
    }
    return chunk_alloc(chunk_size_);
}

void BufChunkPool::put(BufChunk* chunk)
{
    if (spare_count_ >= spare_max_) {
        tfree(chunk);
        return;
    }
    chunk->next = spare_;
    spare_ = chunk;
    ++spare_count_;
}

// ---- BufQ ----

void BufQ::init_with_options(size_t chunk_size, size_t max_chunks, unsigned options)
{
    free();
    pool_ = nullptr;
    chunk_size_ = chunk_size;
    max_chunks_ = max_chunks;
    options_ = options;
}

void BufQ::init_with_pool(BufChunkPool* pool, size_t max_chunks, unsigned options)
{
    init_with_options(pool->chunk_size(), max_chunks, options);
    pool_ = pool;
}

// Chunks that came from a pool are released directly rather than given back; this works because
// the pool allocates them through the same hooks.
void BufQ::free()
{
    chunk_list_free(head_);
    chunk_list_free(spare_);
    tail_ = nullptr;
    chunk_count_ = 0;
}

void BufQ::reset()
{
    // The chunks keep their offsets here; take_spare_or_new resets them when they are reused.
    while (head_) {
        BufChunk* chunk = head_;
        head_ = chunk->next;
        chunk->next = spare_;
        spare_ = chunk;
    }
    tail_ = nullptr;
}

size_t BufQ::length() const
{
    size_t total = 0;
    for (BufChunk const* c = head_; c; c = c->next)
        total += c->readable();
    return total;
}

bool BufQ::is_empty() const
{
    // Looking at the head is enough: consumers prune drained heads, so an empty head means that
    // nothing is queued behind it.
    return !head_ || head_->is_empty();
}

bool BufQ::is_full() const
{
    // A spare can always be appended, whatever the count says.
    if (!tail_ || spare_)
        return false;
    if (chunk_count_ < max_chunks_)
        return false;
    // Beyond the limit, which BUFQ_ALLOW_OVERFLOW permits, the queue reports full even when its
    // tail has room.
    if (chunk_count_ > max_chunks_)
        return true;
    return tail_->is_full();
}

size_t BufQ::spare_count() const
{
    size_t n = 0;
    for (BufChunk const* c = spare_; c; c = c->next)
        ++n;
    return n;
}

// True when a missing chunk can only mean the allocation failed (the limit did not forbid a new one).
bool BufQ::may_allocate() const
{
    return chunk_count_ < max_chunks_ || (options_ & BUFQ_ALLOW_OVERFLOW);
}

BufChunk* BufQ::take_spare_or_new()
{
    if (spare_) {
        BufChunk* chunk = spare_;
        spare_ = chunk->next;
        chunk->next = nullptr;
        chunk->reset_offsets();
        return chunk;
    }
    if (!may_allocate())
        return nullptr;
    BufChunk* chunk = pool_ ? pool_->get() : chunk_alloc(chunk_size_);
    if (!chunk)
        return nullptr;
    // Only a chunk new to this queue is counted; one taken from spare_ was counted when it first
    // arrived.
    ++chunk_count_;
    return chunk;
}

BufChunk* BufQ::select_tail()
{
    if (tail_ && !tail_->is_full())
        return tail_;
    BufChunk* chunk = take_spare_or_new();
    if (!chunk)
        return nullptr;
    if (tail_)
        tail_->next = chunk;
    else
        head_ = chunk;
    tail_ = chunk;
    return chunk;
}

// Removes drained chunks from the front until one with data, or nothing, is left. A chunk moved to
// spare_ stays in chunk_count_, whereas one given to the pool or freed leaves it, which makes room
// under the limit. Chunks held beyond the limit are freed, so an overflowed queue shrinks back as
// it drains.
void BufQ::prune_head()
{
    while (head_ && head_->is_empty()) {
        BufChunk* chunk = head_;
        head_ = chunk->next;
        if (tail_ == chunk)
            tail_ = head_;
        chunk->next = nullptr;
        if (pool_) {
            pool_->put(chunk);
            --chunk_count_;
        } else if (chunk_count_ <= max_chunks_ && !(options_ & BUFQ_FREE_EMPTIED)) {
            chunk->next = spare_;
            spare_ = chunk;
        } else {
            tfree(chunk);
            --chunk_count_;
        }
    }
}

TELKcode BufQ::write(void const* bytes, size_t n, size_t* written)
{
    auto const* src = static_cast<unsigned char const*>(bytes);
    *written = 0;
    // With 4-byte chunks and a limit of 2, writing 10 bytes to an empty queue stores 8 and returns
    // TELKE_OK; the caller keeps the other 2. A further write then gets TELKE_AGAIN.
    while (n) {
        BufChunk* chunk = select_tail();
        if (!chunk) {
            // The chunk count has not changed since select_tail failed, so this still tells a
            // failed allocation from a reached limit.
            if (may_allocate())
                return TELKE_OUT_OF_MEMORY;
            break;
        }
        size_t part = std::min(n, chunk->data_len - chunk->write_offset);
        std::memcpy(chunk->data() + chunk->write_offset, src, part);
        chunk->write_offset += part;
        src += part;
        n -= part;
        *written += part;
    }
    return *written ? TELKE_OK : TELKE_AGAIN;
}

TELKcode BufQ::read(void* buffer, size_t n, size_t* copied)
{
    auto* dst = static_cast<unsigned char*>(buffer);
    *copied = 0;
    while (n && head_) {
        BufChunk* chunk = head_;
        size_t part = std::min(n, chunk->readable());
        if (part) {
            std::memcpy(dst, chunk->data() + chunk->read_offset, part);
            chunk->read_offset += part;
            dst += part;
            n -= part;
            *copied += part;
        }
        // Zeroed offsets still count as empty, so prune_head takes the chunk.
        if (chunk->is_empty())
            chunk->reset_offsets();
        prune_head();
        if (head_ == chunk)
            break; // the head still holds data: n is used up
    }
    prune_head();
    return *copied ? TELKE_OK : TELKE_AGAIN;
}

bool BufQ::peek(unsigned char const** pointer, size_t* n)
{
    // A reader that stored nothing in slurp_n can leave an empty chunk at the head, which must not
    // be presented as data.
    prune_head();
    if (!head_) {
        *pointer = nullptr;
        *n = 0;
        return false;
    }
    *pointer = head_->data() + head_->read_offset;
    *n = head_->readable();
    return true;
}

void BufQ::skip(size_t n)
{
    while (n && head_) {
        BufChunk* chunk = head_;
        size_t part = std::min(n, chunk->readable());
        chunk->read_offset += part;
        n -= part;
        prune_head();
        if (head_ == chunk)
            break;
    }
    prune_head();
}

TELKcode BufQ::slurp_n(size_t max, BufqReader reader, void* ctx, size_t* nread)
{
    *nread = 0;
    // The reader writes straight into the tail's free room. If it fails or stores nothing, a chunk
    // appended here stays queued but empty, ready for the next write or for pruning.
    BufChunk* chunk = select_tail();
    if (!chunk)
        return may_allocate() ? TELKE_OUT_OF_MEMORY : TELKE_AGAIN;
    size_t room = chunk->data_len - chunk->write_offset;
    size_t limit = (max > 0 && max < room) ? max : room;
    TELKcode err = TELKE_OK;
    ssize_t got = reader(ctx, chunk->data() + chunk->write_offset, limit, &err);
    if (got < 0)
        return err;
    chunk->write_offset += size_t(got);
    *nread = size_t(got);
    return TELKE_OK;
}

TELKcode BufQ::slurp(BufqReader reader, void* ctx, size_t* nread)
{
    *nread = 0;
    for (;;) {
        size_t got = 0;
        TELKcode rc = slurp_n(0, reader, ctx, &got);
        if (rc != TELKE_OK)
            return (rc == TELKE_AGAIN && *nread) ? TELKE_OK : rc;
        *nread += got;
        // A tail with room left means the reader had less than was asked for, so calling it again
        // could only find nothing or block.
        if (got == 0 || !tail_->is_full())
            return TELKE_OK;
    }
}

} // namespace telk

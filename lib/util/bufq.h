// BufQ: a queue of fixed-size chunks for network and pipeline buffering, limited in chunk count.
//
// Chunks are allocated once and recycled, either through the queue's own `spare` list or through a
// shared BufChunkPool, so steady-state buffering does not allocate. Every operation reports its result as
// a TELKcode and its byte count through an out parameter; TELKE_AGAIN means nothing could be moved now.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <telk/telk.h>

namespace telk {

// More than max_chunks chunks may be allocated.
inline constexpr unsigned BUFQ_ALLOW_OVERFLOW = 1;
// Emptied chunks are released rather than held as spares.
inline constexpr unsigned BUFQ_FREE_EMPTIED = 2;

// One chunk: this header and data_len bytes of data in the same allocation. Readable bytes run from
// read_offset up to, not including, write_offset.
struct BufChunk {
    BufChunk* next;
    size_t data_len;
    size_t read_offset;
    size_t write_offset;

    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
    bool is_full() const { return write_offset == data_len; }
    bool is_empty() const { return read_offset >= write_offset; }
    size_t readable() const { return is_empty() ? 0 : write_offset - read_offset; }
    void reset_offsets()
    {
        read_offset = 0;
        write_offset = 0;
    }
};

// A supplier of chunks shared by several queues: hands out its spares first and keeps up to spare_max
// chunks given back.
class BufChunkPool {
public:
    BufChunkPool() noexcept = default;
    ~BufChunkPool() { free(); }
    BufChunkPool(BufChunkPool const&) = delete;
    BufChunkPool& operator=(BufChunkPool const&) = delete;

    void init(size_t chunk_size, size_t spare_max);
    // Releases every spare chunk.
    void free();

    // A spare chunk with reset offsets, or a new one of chunk_size bytes; null when allocation fails.
    [[nodiscard]] BufChunk* get();
    // Keeps the chunk as a spare while fewer than spare_max are held, else releases it.
    void put(BufChunk* chunk);

    size_t chunk_size() const { return chunk_size_; }
    size_t spare_count() const { return spare_count_; }
    size_t spare_max() const { return spare_max_; }

private:
    BufChunk* spare_ = nullptr;
    size_t chunk_size_ = 0;
    size_t spare_count_ = 0;
    size_t spare_max_ = 0;
};

// Fills buf with up to len bytes for slurp. Returns the number of bytes stored (1..len), 0 at the end
// of input, or -1 with *err set (TELKE_AGAIN when no bytes are available now). It must never report
// more than len bytes.
using BufqReader = ssize_t (*)(void* ctx, unsigned char* buf, size_t len, TELKcode* err);

class BufQ {
public:
    BufQ() noexcept = default;
    ~BufQ() { free(); }
    BufQ(BufQ const&) = delete;
    BufQ& operator=(BufQ const&) = delete;

    // Releases whatever the queue holds, then sets it up empty with the given parameters.
    void init(size_t chunk_size, size_t max_chunks) { init_with_options(chunk_size, max_chunks, 0); }
    void init_with_options(size_t chunk_size, size_t max_chunks, unsigned options);
    // As init_with_options, taking new chunks from the pool (at its chunk size) and giving emptied ones
    // back to it. The pool must outlive the queue's use of it.
    void init_with_pool(BufChunkPool* pool, size_t max_chunks, unsigned options);

    // Releases every chunk, queued or spare.
    void free();
    // Drops all queued data, keeping the chunks as spares.
    void reset();

    size_t length() const;
    bool is_empty() const;
    bool is_full() const;

    // Appends as much of the n bytes as fits; *written says how many were queued. TELKE_AGAIN when
    // nothing was written (the queue is full, or n is 0); TELKE_OUT_OF_MEMORY when a needed chunk could
    // not be allocated, with the bytes written before that still queued and counted in *written.
    [[nodiscard]] TELKcode write(void const* bytes, size_t n, size_t* written);
    // Copies out and consumes up to n bytes; TELKE_AGAIN when nothing was copied.
    [[nodiscard]] TELKcode read(void* buffer, size_t n, size_t* copied);
    // The readable bytes of the first non-empty chunk, not consumed; false (null, 0) when empty.
    bool peek(unsigned char const** pointer, size_t* n);
    // Consumes up to n bytes without copying them.
    void skip(size_t n);

    // Lets reader fill the tail chunk once, with at most max bytes when 0 < max < room. *nread is the
    // count stored; 0 with TELKE_OK means end of input. A reader error is passed on; TELKE_AGAIN when the
    // queue is full, TELKE_OUT_OF_MEMORY when a chunk could not be allocated.
    [[nodiscard]] TELKcode slurp_n(size_t max, BufqReader reader, void* ctx, size_t* nread);
    // Repeats slurp_n while the reader fills whole chunks. Stops at a short read or at end of input.
    // TELKE_AGAIN after some bytes were gathered becomes TELKE_OK; other failures are passed on with the
    // bytes gathered so far still queued and counted in *nread.
    [[nodiscard]] TELKcode slurp(BufqReader reader, void* ctx, size_t* nread);

    size_t chunk_count() const { return chunk_count_; }
    size_t max_chunks() const { return max_chunks_; }
    size_t chunk_size() const { return chunk_size_; }
    unsigned options() const { return options_; }
    BufChunkPool* pool() const { return pool_; }
    // Number of chunks held in spare.
    size_t spare_count() const;

private:
    BufChunk* take_spare_or_new();
    BufChunk* select_tail();
    bool may_allocate() const;
    void prune_head();

    BufChunk* head_ = nullptr;
    BufChunk* tail_ = nullptr;
    BufChunk* spare_ = nullptr;
    BufChunkPool* pool_ = nullptr; // borrowed, see init_with_pool
    size_t chunk_count_ = 0;
    size_t max_chunks_ = 0;
    size_t chunk_size_ = 0;
    unsigned options_ = 0;
};

} // namespace telk

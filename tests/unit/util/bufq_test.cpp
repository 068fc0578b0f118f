// BufQ: chunk recycling, the is_full rule, "again" results, pools, slurping and allocation failures.
#include "support/alloc_hooks.h"
#include "util/bufq.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Exercises BufQ with chunks of four or eight bytes, so that full queues and chunk crossings come
// up after a few characters. write_str and read_str each wrap one queue call, check its result
// code and return what was moved, while ScriptedReader plays the input source for the slurp tests.
// Chunk and spare counts, together with the allocation counters of telk_test, show whether memory
// was reused, pooled or released. Each test sets up its own queue and calls an init variant before
// anything else.
std::string digits(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char('0' + i % 10);
    return s;
}

// Returns the count whatever the result code, so a caller can check partial writes. The start
// value 99 exposes a write that leaves the count unset.
size_t write_str(telk::BufQ& q, std::string const& s, TELKcode expect)
{
    size_t written = 99;
    EXPECT_EQ(q.write(s.data(), s.size(), &written), expect);
    return written;
}

// Asks for up to n bytes and trims the result to the number copied, so a short read shows up as a
// shorter string.
std::string read_str(telk::BufQ& q, size_t n, TELKcode expect = TELKE_OK)
{
    std::string out(n, '\0');
    size_t copied = 99;
    EXPECT_EQ(q.read(out.data(), n, &copied), expect);
    out.resize(copied);
    return out;
}

} // namespace

TEST(BufQ, SmallQueueFillsThenRecyclesThroughSpare)
{
    telk::BufQ q;
    q.init(4, 2);
    EXPECT_TRUE(q.is_empty());
    // Reading from an empty queue is "again", not success with zero bytes.
    EXPECT_EQ(read_str(q, 4, TELKE_AGAIN), "");

    // Two chunks of 4 hold 8 bytes, so 8 of the 10 are taken. A partial write still counts as
    // success, and the caller has to look at the count.
    EXPECT_EQ(write_str(q, "0123456789", TELKE_OK), 8u);
    EXPECT_EQ(q.length(), 8u);
    EXPECT_TRUE(q.is_full());
    // Only when not a single byte fits does the write report "again".
    EXPECT_EQ(write_str(q, "x", TELKE_AGAIN), 0u);
    EXPECT_EQ(q.chunk_count(), 2u);

    uint64_t allocs = telk_test::allocations();
    EXPECT_EQ(read_str(q, 4), "0123");
    // chunk_count includes spares: one chunk still holds "4567", the other is the spare.
    EXPECT_EQ(q.chunk_count(), 2u);
    EXPECT_EQ(q.spare_count(), 1u);
    EXPECT_FALSE(q.is_full()); // a spare chunk exists, even at max_chunks

    // Only the spare's 4 bytes are available, so "ef" is left out.
    EXPECT_EQ(write_str(q, "abcdef", TELKE_OK), 4u);
    EXPECT_EQ(telk_test::allocations(), allocs); // the spare was reused
    EXPECT_EQ(q.spare_count(), 0u);
    EXPECT_TRUE(q.is_full());
    // One read crosses the chunk boundary and returns bytes in the order they were written.
    EXPECT_EQ(read_str(q, 100), "4567abcd");
    EXPECT_TRUE(q.is_empty());
    EXPECT_EQ(q.spare_count(), 2u);

    // Nothing moves with n = 0.
    EXPECT_EQ(write_str(q, "", TELKE_AGAIN), 0u);
    EXPECT_EQ(read_str(q, 0, TELKE_AGAIN), "");
}

TEST(BufQ, IsFullRule)
{
    telk::BufQ q;
    q.init(4, 2);
    EXPECT_FALSE(q.is_full()); // no tail
    write_str(q, "0123", TELKE_OK);
    EXPECT_FALSE(q.is_full()); // tail full, but fewer than max_chunks
    write_str(q, "45", TELKE_OK);
    EXPECT_FALSE(q.is_full()); // at max_chunks, tail has room
    write_str(q, "67", TELKE_OK);
    EXPECT_TRUE(q.is_full()); // at max_chunks, tail full

    // Overflowing: more chunks than max_chunks is full whatever the tail holds.
    telk::BufQ over;
    over.init_with_options(4, 1, telk::BUFQ_ALLOW_OVERFLOW);
    // The limit of one chunk does not stop the write: 6 bytes go in, though one chunk holds 4.
    EXPECT_EQ(write_str(over, "012345", TELKE_OK), 6u);
    EXPECT_EQ(over.chunk_count(), 2u);
    EXPECT_TRUE(over.is_full());
    // The extra chunk is released when emptied; the last one within the limit becomes a spare.
    EXPECT_EQ(read_str(over, 6), "012345");
    EXPECT_EQ(over.chunk_count(), 1u);
    EXPECT_EQ(over.spare_count(), 1u);
}

TEST(BufQ, FreeEmptiedReleasesChunks)
{
    telk::BufQ q;
    q.init_with_options(4, 2, telk::BUFQ_FREE_EMPTIED);
    write_str(q, "01234567", TELKE_OK);
    int64_t live = telk_test::outstanding();
    // Five bytes empty the first chunk and take one byte from the second, so exactly one chunk is
    // released and none is kept as a spare.
    EXPECT_EQ(read_str(q, 5), "01234");
    EXPECT_EQ(q.chunk_count(), 1u);
    EXPECT_EQ(q.spare_count(), 0u);
    EXPECT_EQ(telk_test::outstanding(), live - 1);
}

TEST(BufQ, PeekAndSkip)
{
    telk::BufQ q;
    q.init(4, 3);
    unsigned char const* p = nullptr;
    size_t n = 99;
    // A failed peek also clears both outputs.
    EXPECT_FALSE(q.peek(&p, &n));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);

    write_str(q, "abcdefg", TELKE_OK);
    ASSERT_TRUE(q.peek(&p, &n));
    // Peek shows only the contiguous bytes of the first chunk, here 4 of the 7 queued.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(p), n), "abcd");
    EXPECT_EQ(q.length(), 7u); // peek consumes nothing
    q.skip(2);
    ASSERT_TRUE(q.peek(&p, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(p), n), "cd");
    // Drops "cd" and then "e" from the second chunk. The emptied first chunk becomes a spare.
    q.skip(3); // across a chunk boundary
    ASSERT_TRUE(q.peek(&p, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(p), n), "fg");
    EXPECT_EQ(q.spare_count(), 1u);
    // Skipping more than is queued just empties the queue.
    q.skip(100);
    EXPECT_TRUE(q.is_empty());
    EXPECT_EQ(q.length(), 0u);
    EXPECT_FALSE(q.peek(&p, &n));
    EXPECT_EQ(q.spare_count(), 2u);
    // Chunks are allocated on demand: 7 bytes needed two, although three were allowed.
    EXPECT_EQ(q.chunk_count(), 2u);
}

TEST(BufQ, ResetKeepsChunksAsSpares)
{
    telk::BufQ q;
    q.init(4, 2);
    write_str(q, "012345", TELKE_OK);
    q.reset();
    EXPECT_TRUE(q.is_empty());
    EXPECT_EQ(q.length(), 0u);
    EXPECT_EQ(q.chunk_count(), 2u);
    EXPECT_EQ(q.spare_count(), 2u);
    uint64_t allocs = telk_test::allocations();
    // Six bytes need both chunks, and both come from the spares, so the allocation count stays
    // put.
    EXPECT_EQ(write_str(q, "wxyz12", TELKE_OK), 6u);
    EXPECT_EQ(telk_test::allocations(), allocs);
    EXPECT_EQ(read_str(q, 10), "wxyz12"); // reused chunks start with reset offsets

    int64_t live = telk_test::outstanding();
    q.free();
    EXPECT_EQ(q.chunk_count(), 0u);
    EXPECT_EQ(telk_test::outstanding(), live - 2);
    // free() drops the chunks but keeps the settings, so no new init is needed.
    EXPECT_EQ(write_str(q, "ab", TELKE_OK), 2u); // usable after free
}

TEST(BufQ, PoolSuppliesAndTakesBackChunks)
{
    telk::BufChunkPool pool;
    // The pool sets the chunk size for its queues and keeps one spare at most. It is declared
    // before them, so it is destroyed after them.
    pool.init(4, 1);
    telk::BufQ a, b;
    a.init_with_pool(&pool, 2, 0);
    b.init_with_pool(&pool, 2, 0);
    EXPECT_EQ(a.chunk_size(), 4u);

    // The pool starts empty, so both chunks are newly allocated.
    EXPECT_EQ(write_str(a, "01234567", TELKE_OK), 8u);
    int64_t live = telk_test::outstanding();
    EXPECT_EQ(read_str(a, 8), "01234567");
    // The first emptied chunk goes to the pool, the second is released: the pool holds at most one.
    EXPECT_EQ(a.chunk_count(), 0u);
    EXPECT_EQ(a.spare_count(), 0u);
    EXPECT_EQ(pool.spare_count(), 1u);
    EXPECT_EQ(telk_test::outstanding(), live - 1);

    uint64_t allocs = telk_test::allocations();
    // Queue b gets the chunk that queue a gave back, which is how a pool shares memory between
    // queues.
    EXPECT_EQ(write_str(b, "wxyz", TELKE_OK), 4u);
    EXPECT_EQ(telk_test::allocations(), allocs); // taken from the pool
    EXPECT_EQ(pool.spare_count(), 0u);
    EXPECT_EQ(read_str(b, 4), "wxyz");
    EXPECT_EQ(pool.spare_count(), 1u);

    live = telk_test::outstanding();
    pool.free();
    EXPECT_EQ(pool.spare_count(), 0u);
    EXPECT_EQ(telk_test::outstanding(), live - 1);
}

namespace {

// One reader call: give > 0 offers that many bytes (fewer if the room is smaller), give = 0 with
// TELKE_OK is the end of input, any other err fails the call.
struct Step {
    size_t give;
    TELKcode err;
};

// Plays its steps in order and records the length asked for in each call. The bytes it hands out
// are consecutive letters that run on across calls, so a lost, repeated or reordered byte shows up
// in the queue's contents.
struct ScriptedReader {
    explicit ScriptedReader(std::vector<Step> script) : steps(std::move(script)) {}

    std::vector<Step> steps;
    size_t next = 0;
    std::vector<size_t> asked; // len of each call
    char fill = 'a';

    // Static so that it can be passed as a plain callback; ctx must point to the ScriptedReader.
    // Success returns the byte count and leaves err untouched, failure sets err and returns -1.
    static ssize_t read(void* ctx, unsigned char* buf, size_t len, TELKcode* err)
    {
        auto* self = static_cast<ScriptedReader*>(ctx);
        self->asked.push_back(len);
        // An extra call fails the test and returns an error instead of indexing past the script.
        if (self->next >= self->steps.size()) {
            ADD_FAILURE() << "reader called more often than scripted";
            *err = TELKE_READ_ERROR;
            return -1;
        }
        // The step is used up even when it is an error, so next counts all scripted calls made.
        Step s = self->steps[self->next++];
        if (s.err != TELKE_OK) {
            *err = s.err;
            return -1;
        }
        // Bytes beyond the room are not carried over: a step of 10 asked for 3 gives 3, and the
        // next call moves on to the next step.
        size_t n = std::min(s.give, len);
        for (size_t i = 0; i < n; ++i)
            buf[i] = static_cast<unsigned char>(self->fill++);
        return ssize_t(n);
    }
};

} // namespace

TEST(BufQ, SlurpNLimitsTheRead)
{
    telk::BufQ q;
    q.init(8, 2);
    ScriptedReader r{{{10, TELKE_OK}, {10, TELKE_OK}, {0, TELKE_OK}, {10, TELKE_OK}, {0, TELKE_RECV_ERROR}}};
    size_t n = 99;
    // Each slurp_n makes at most one reader call. The chunk has 8 bytes of room, but the maximum
    // of 3 is what the reader is asked for.
    EXPECT_EQ(q.slurp_n(3, ScriptedReader::read, &r, &n), TELKE_OK); // 0 < max < room
    EXPECT_EQ(n, 3u);
    // The first chunk has 8 - 3 = 5 bytes left, so the reader is asked for 5, not for room in a
    // further chunk.
    EXPECT_EQ(q.slurp_n(0, ScriptedReader::read, &r, &n), TELKE_OK); // no maximum: the room
    EXPECT_EQ(n, 5u);
    // End of input is success with zero bytes, which keeps it distinct from "again".
    EXPECT_EQ(q.slurp_n(0, ScriptedReader::read, &r, &n), TELKE_OK); // end of input
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(q.slurp_n(100, ScriptedReader::read, &r, &n), TELKE_OK); // max above the room
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(r.asked, (std::vector<size_t>{3, 5, 8, 8}));
    // Full queue: the reader is not called.
    EXPECT_EQ(q.slurp_n(0, ScriptedReader::read, &r, &n), TELKE_AGAIN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(r.asked.size(), 4u);
    EXPECT_EQ(read_str(q, 16), "abcdefghijklmnop");
    // The read above made room again, so the last scripted step is reached.
    EXPECT_EQ(q.slurp_n(0, ScriptedReader::read, &r, &n), TELKE_RECV_ERROR); // reader error passed on
}

TEST(BufQ, Slurp)
{
    // With chunks of 4, each reader call is asked for at most 4 bytes. In the first row the third
    // call returns only 2, which ends the slurp at 4 + 4 + 2 = 10.
    struct Case {
        char const* what;
        size_t max_chunks;
        std::vector<Step> steps;
        TELKcode rc;
        size_t nread;
    } const cases[] = {
        {"short read stops", 4, {{4, TELKE_OK}, {4, TELKE_OK}, {2, TELKE_OK}}, TELKE_OK, 10},
        {"end of input", 4, {{4, TELKE_OK}, {0, TELKE_OK}}, TELKE_OK, 4},
        {"again after bytes is success", 4, {{4, TELKE_OK}, {4, TELKE_OK}, {0, TELKE_AGAIN}}, TELKE_OK, 8},
        {"again with nothing is passed on", 4, {{0, TELKE_AGAIN}}, TELKE_AGAIN, 0},
        {"other error after bytes is passed on",
         4,
         {{4, TELKE_OK}, {0, TELKE_RECV_ERROR}},
         TELKE_RECV_ERROR,
         4},
        {"queue fills up", 2, {{4, TELKE_OK}, {4, TELKE_OK}}, TELKE_OK, 8},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        telk::BufQ q;
        q.init(4, c.max_chunks);
        ScriptedReader r{c.steps};
        size_t n = 99;
        EXPECT_EQ(q.slurp(ScriptedReader::read, &r, &n), c.rc);
        EXPECT_EQ(n, c.nread);
        // Catches a slurp that stops too early; the reader itself reports one that calls too
        // often.
        EXPECT_EQ(r.next, c.steps.size()); // every scripted call made, no more
        // This holds for errors too: in the RECV_ERROR row the 4 bytes read before the failure can
        // still be read out.
        EXPECT_EQ(q.length(), c.nread);    // what was gathered stays queued
        EXPECT_EQ(read_str(q, 100, c.nread ? TELKE_OK : TELKE_AGAIN), std::string("abcdefghij", c.nread));
    }
}

TEST(BufQ, WriteAllocationFailureKeepsWhatWasWritten)
{
    // The same write is run for three sources of chunks. The overflowing queue has a limit of one
    // chunk, so its later chunks are all beyond the limit.
    struct Config {
        char const* what;
        size_t max_chunks;
        unsigned options;
        bool pool;
    } const configs[] = {
        {"own chunks", 4, 0, false},
        {"pool", 4, 0, true},
        {"overflowing", 1, telk::BUFQ_ALLOW_OVERFLOW, false},
    };
    std::string const data = digits(14);
    for (Config const& c : configs) {
        SCOPED_TRACE(c.what);
        uint64_t allocs = telk_test::sweep_allocation_failures([&] {
            telk::BufChunkPool pool;
            pool.init(4, 4);
            telk::BufQ q;
            if (c.pool)
                q.init_with_pool(&pool, c.max_chunks, c.options);
            else
                q.init_with_options(4, c.max_chunks, c.options);
            size_t written = 99;
            TELKcode rc = q.write(data.data(), data.size(), &written);
            if (rc != TELKE_OK) {
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
                // If the third chunk cannot be had, for example, written is 8 and those 8 bytes
                // stay readable.
                EXPECT_EQ(written % 4, 0u); // every chunk that could be had was filled
                EXPECT_EQ(q.length(), written);
                EXPECT_EQ(read_str(q, 100, written ? TELKE_OK : TELKE_AGAIN), data.substr(0, written));
                return false;
            }
            EXPECT_EQ(written, 14u);
            EXPECT_EQ(read_str(q, 100), data);
            return true;
        });
        // 14 bytes fill chunks as 4 + 4 + 4 + 2, so four allocations are expected in each
        // configuration, one per chunk.
        EXPECT_EQ(allocs, 4u);
    }
}

TEST(BufQ, SlurpAllocationFailureIsOutOfMemory)
{
    // With overflow allowed, a missing chunk beyond max_chunks is an allocation failure too, not "again".
    for (unsigned options : {0u, telk::BUFQ_ALLOW_OVERFLOW}) {
        SCOPED_TRACE(options);
        telk_test::sweep_allocation_failures([&] {
            telk::BufQ q;
            // The limits are chosen so that the write below fills the first chunk and the slurp
            // needs a second one, within the limit of 2 or beyond the limit of 1.
            q.init_with_options(4, options ? 1 : 2, options);
            size_t written = 0;
            TELKcode rc = q.write("0123", 4, &written);
            if (rc != TELKE_OK) {
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
                return false;
            }
            ScriptedReader r{{{4, TELKE_OK}}};
            size_t n = 99;
            rc = q.slurp_n(0, ScriptedReader::read, &r, &n);
            if (rc != TELKE_OK) {
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
                EXPECT_EQ(n, 0u);
                // The chunk must be obtained before the reader is called; otherwise bytes could be
                // taken from the source with nowhere to put them.
                EXPECT_TRUE(r.asked.empty());
                // The failed slurp leaves the 4 bytes written earlier in the queue.
                EXPECT_EQ(q.length(), 4u);
                return false;
            }
            EXPECT_EQ(n, 4u);
            EXPECT_EQ(q.length(), 8u);
            return true;
        });
    }
}

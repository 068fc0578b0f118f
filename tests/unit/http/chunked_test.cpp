// The chunk decoder through the "chunked" writer (fed whole, byte by byte and split at every boundary),
// the decoder on its own, and the "chunked" upload reader against a scripted source.
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "http/chunked.h"
#include "support/alloc_hooks.h"
#include "unit/http/recording_handle.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace telk {
namespace {

// A writer behind "chunked" that records which writes carried the end of the body.
int g_eos_seen = 0;

// Counts writes that carry WRITE_EOS and hands each one on unchanged, so the probe does not affect
// what the sink records. The count lives in a global that outlives a handle, so a test must zero
// it before the writes it wants to measure.
TELKcode eos_probe_write(Transfer* t, ClientWriter* w, unsigned type, char const* buf, size_t len)
{
    if (type & WRITE_EOS)
        ++g_eos_seen;
    return Telk_writer_pass_on(t, w, type, buf, len);
}

// The probe keeps no data of its own, so its context is a bare ClientWriter and the default init
// and close are enough.
constinit WriterType const kEosProbe = {
    .name = "eos-probe",
    .alias = nullptr,
    .init = Telk_writer_def_init,
    .write = eos_probe_write,
    .close = Telk_writer_def_close,
    .context_size = sizeof(ClientWriter),
};

// The recording handle with the decoding stack at hand.
class Handle : public RecordingHandle {
public:
    bool add_writer(WriterType const* type, WriterPhase phase)
    {
        Result<ClientWriter*> w = Telk_writer_create(t, type, phase);
        if (!w.is_ok())
            return false;
        // A writer that could not be added is still owned here and has to be freed; after a
        // successful add the transfer's stack holds it.
        if (Telk_writer_add(t, w.value()) != TELKE_OK) {
            Telk_writer_free(t, w.value());
            return false;
        }
        return true;
    }
    // The decoding stack: "chunked" with the end-of-body probe behind it.
    bool add_decoder()
    {
        // ok is tested first, so nothing is created on a handle whose setup failed. In the
        // allocation sweep, false from here simply means that this round could not be set up.
        return ok && add_writer(&kEosProbe, WRITER_PHASE_CONTENT_DECODE) &&
               add_writer(&kChunkedWriter, WRITER_PHASE_TRANSFER_DECODE);
    }
};

// Holds both what a run produced and what it should have produced. In an expected outcome eos
// stays 0 and is not read, because expect_same derives the right count from done.
struct Outcome {
    TELKcode rc = TELKE_OK;
    std::string body;
    std::vector<std::string> trailers;
    std::string error;
    bool done = false;
    int eos = 0;
};

// Feeds input to a fresh decoding stack in pieces ending at the given offsets (the last piece runs to
// the end), stopping at the first failure.
Outcome decode(std::string const& input, std::vector<size_t> const& cuts, bool raw = false)
{
    Outcome out;
    Handle h;
    // Without this the count would include end marks from earlier runs, since the table test calls
    // decode many times.
    g_eos_seen = 0;
    if (raw) {
        EXPECT_EQ(telk_easy_setopt(h.easy, TELKOPT_HTTP_TRANSFER_DECODING, 0L), TELKE_OK);
    }
    EXPECT_TRUE(h.add_decoder());
    size_t start = 0;
    // The cuts must ascend and not exceed the input size, or end - start would wrap around. With 5
    // bytes and the cut {2} the pieces are bytes 0 to 1 and 2 to 4; a cut at 0 or at 5 adds an
    // empty write, which must change nothing.
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        out.rc = Telk_client_write(h.t, WRITE_BODY, input.data() + start, end - start);
        start = end;
        if (out.rc != TELKE_OK)
            break;
    }
    // The results are copied out because the handle and its sink go away when this function
    // returns.
    out.body = h.sink.body;
    out.trailers = h.sink.headers;
    out.error = h.errbuf;
    out.done = h.t->req.download_done;
    out.eos = g_eos_seen;
    // Holds for failed and incomplete bodies too: the request is marked as chunked however the
    // decoding ends.
    EXPECT_TRUE(h.t->req.chunked);
    return out;
}

void expect_same(Outcome const& got, Outcome const& want)
{
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.trailers, want.trailers);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.done, want.done);
    // A complete body passes exactly one end mark down the stack, even if stray bytes follow it;
    // an incomplete or malformed one passes none.
    EXPECT_EQ(got.eos, want.done ? 1 : 0);
}

struct DecodeCase {
    char const* name;
    std::string input;
    TELKcode rc;
    // On a failing case this is what was delivered before the bad byte: "5\r\nhelloX" still yields
    // "hello".
    std::string body;
    std::vector<std::string> trailers;
    // Stays false for a body that merely stops early. That alone is no error, because decode never
    // sends WRITE_EOS and more input could still come.
    bool done;
    std::string error; // the first error message
};

std::vector<DecodeCase> decode_cases()
{
    // With CR LF the trailer line is 4095 bytes, which is what substr(3, 4095) cuts out below
    // after skipping the 3 bytes of "0\r\n". One more byte gives TELKE_TOO_LARGE, and the line is
    // not delivered.
    std::string long_trailer_ok = "0\r\nX: " + std::string(4090, 'a') + "\r\n\r\n";  // 4093 + CR LF
    std::string long_trailer_bad = "0\r\nX: " + std::string(4091, 'a') + "\r\n\r\n"; // one more
    // Some rows pin down limits. The 16 digit limit counts leading zeros, so a 17 digit 5 fails
    // although its value is small, and 7fffffffffffffff is the largest size accepted. Trailers
    // come out with CR LF even where the input had a bare LF. A trailer is delivered at its CR, so
    // "A: 1\rX" reports the trailer and then fails on the X.
    return {
        {"simple", "5\r\nhello\r\n0\r\n\r\n", TELKE_OK, "hello", {}, true, ""},
        {"extension", "5;ext=1\r\nhello\r\n0;last\r\n\r\n", TELKE_OK, "hello", {}, true, ""},
        {"empty body", "0\r\n\r\n", TELKE_OK, "", {}, true, ""},
        {"blanks before the line end and the extension",
         "5 \t;a=b c\r\nhello\r\n0 \r\n\r\n",
         TELKE_OK,
         "hello",
         {},
         true,
         ""},
        // What follows the digits is not ignored: "0x5" is no last chunk.
        {"hex prefix",
         "0x5\r\nhello\r\n0\r\n\r\n",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "chunk hex-length char not a hex digit: 0x78"},
        {"letter after a blank",
         "5 z\r\nhello\r\n0\r\n\r\n",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "chunk hex-length char not a hex digit: 0x7a"},
        {"chunks in upper and lower case hex",
         "A\r\n0123456789\r\n1f\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n",
         TELKE_OK,
         "0123456789" + std::string(31, 'z'),
         {},
         true,
         ""},
        {"bare line feeds", "5\nhello\n0\n\n", TELKE_OK, "hello", {}, true, ""},
        {"several CRs after data", "3\r\nabc\r\r\n0\r\n\r\n", TELKE_OK, "abc", {}, true, ""},
        {"16 hex digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", TELKE_OK, "hello", {}, true, ""},
        {"trailer", "0\r\nX-T: 1\r\n\r\n", TELKE_OK, "", {"X-T: 1\r\n"}, true, ""},
        {"trailers with mixed line ends",
         "2\r\nab\r\n0\r\nA: 1\nB: 2\r\n\n",
         TELKE_OK,
         "ab",
         {"A: 1\r\n", "B: 2\r\n"},
         true,
         ""},
        {"longest trailer line", long_trailer_ok, TELKE_OK, "", {long_trailer_ok.substr(3, 4095)}, true, ""},
        {"data after the end", "5\r\nhello\r\n0\r\n\r\nEXTRA", TELKE_OK, "hello", {}, true, ""},
        {"incomplete", "5\r\nhel", TELKE_OK, "hel", {}, false, ""},
        {"largest size, incomplete", "7fffffffffffffff\r\nab", TELKE_OK, "ab", {}, false, ""},
        {"17 hex digits",
         "00000000000000005\r\nhello\r\n0\r\n\r\n",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "chunk hex-length longer than 16"},
        {"bad hex digit",
         "g\r\n",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "chunk hex-length char not a hex digit: 0x67"},
        {"no size", "\r\n", TELKE_RECV_ERROR, "", {}, false, "chunk hex-length char not a hex digit: 0xd"},
        {"bad digit after a chunk",
         "1\r\na\r\n\xff\r\n",
         TELKE_RECV_ERROR,
         "a",
         {},
         false,
         "chunk hex-length char not a hex digit: 0xff"},
        {"size above 2^63-1",
         "8000000000000000\r\n",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "invalid chunk size: '8000000000000000'"},
        {"size of 16 f",
         "ffffffffffffffff\r\n",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "invalid chunk size: 'ffffffffffffffff'"},
        {"missing CRLF after data",
         "5\r\nhelloX",
         TELKE_RECV_ERROR,
         "hello",
         {},
         false,
         "Malformed encoding found in chunked-encoding"},
        {"data longer than its size",
         "3\r\nabcd\r\n0\r\n\r\n",
         TELKE_RECV_ERROR,
         "abc",
         {},
         false,
         "Malformed encoding found in chunked-encoding"},
        {"trailer CR without LF",
         "0\r\nA: 1\rX",
         TELKE_RECV_ERROR,
         "",
         {"A: 1\r\n"},
         false,
         "Malformed encoding found in chunked-encoding"},
        {"final CR without LF",
         "0\r\n\rX",
         TELKE_RECV_ERROR,
         "",
         {},
         false,
         "Malformed encoding found in chunked-encoding"},
        {"trailer line too long",
         long_trailer_bad,
         TELKE_TOO_LARGE,
         "",
         {},
         false,
         "Out of memory in chunked-encoding"},
    };
}

// The outcome must not depend on where the input is cut, so the decoder has to carry its state
// across writes, even in the middle of a size, a CR LF pair or a trailer.
TEST(ChunkedDecoder, TableFedWholeByteByByteAndSplitEverywhere)
{
    for (DecodeCase const& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        Outcome want;
        want.rc = c.rc;
        want.body = c.body;
        want.trailers = c.trailers;
        want.error = c.error;
        want.done = c.done;
        {
            SCOPED_TRACE("whole");
            expect_same(decode(c.input, {}), want);
        }
        // Keeps the run short: the two inputs with trailers of about 4 kB would otherwise need
        // thousands of writes each.
        if (c.input.size() < 100) {
            SCOPED_TRACE("byte by byte");
            std::vector<size_t> cuts;
            // For "0\r\n\r\n" the cuts are 1, 2, 3 and 4, and decode adds the end at 5, which
            // makes five writes of one byte.
            for (size_t i = 1; i < c.input.size(); ++i)
                cuts.push_back(i);
            expect_same(decode(c.input, cuts), want);
        }
        // Long inputs are split only around their interesting ends.
        for (size_t i = 0; i <= c.input.size(); ++i) {
            // For the 4100 byte input this leaves the splits 0 to 16 and 4084 to 4100, which cover
            // the size line, the start of the trailer and the line ends that close the body.
            if (c.input.size() >= 100 && i > 16 && i + 16 < c.input.size())
                continue;
            SCOPED_TRACE("split at " + std::to_string(i));
            expect_same(decode(c.input, {i}), want);
        }
    }
}

TEST(ChunkedDecoder, MessagesAndLeftovers)
{
    {
        Handle h;
        ASSERT_TRUE(h.add_decoder());
        std::string in = "5\r\nhello\r\n0\r\n\r\nEXTRA";
        // The leftover bytes are reported but do not fail the write; "EXTRA" gives the 5 in the
        // message.
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, in.data(), in.size()), TELKE_OK);
        EXPECT_TRUE(said(h.sink, "Leftovers after chunking: 5 bytes"));
        // Bytes after the end change nothing and do not end the body a second time.
        g_eos_seen = 0;
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY | WRITE_EOS, "more", 4), TELKE_OK);
        EXPECT_TRUE(said(h.sink, "Leftovers after chunking: 4 bytes"));
        EXPECT_EQ(h.sink.body, "hello");
        // Still 0 although the write itself carried WRITE_EOS: once the body is done, the decoder
        // does not pass such a write on.
        EXPECT_EQ(g_eos_seen, 0);
    }
    {
        // The reason's words follow the detailed message.
        Handle h;
        ASSERT_TRUE(h.add_decoder());
        // Two texts come from one failure: the detailed message, which the table checks in the
        // error buffer, and this general reason, looked up among the recorded texts.
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "zz", 2), TELKE_RECV_ERROR);
        EXPECT_TRUE(said(h.sink, "Illegal or missing hexadecimal sequence in chunked-encoding"));
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "zz", 2), TELKE_RECV_ERROR);
        // The input is a valid empty body by now, so this error can only come from the state kept
        // since the first failure.
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "0\r\n\r\n", 5), TELKE_RECV_ERROR) << "failures stick";
        // Clearing the texts shows that the reason is reported again for the last write; otherwise
        // the text from the first failure would satisfy the check.
        h.sink.texts.clear();
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "0\r\n\r\n", 5), TELKE_RECV_ERROR);
        EXPECT_TRUE(said(h.sink, "Illegal or missing hexadecimal sequence in chunked-encoding"));
        EXPECT_FALSE(h.t->req.download_done);
    }
    {
        Handle h;
        ASSERT_TRUE(h.add_decoder());
        // The 17th digit fails at once; the decoder does not wait for the end of the size line.
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "00000000000000000", 17), TELKE_RECV_ERROR);
        EXPECT_TRUE(said(h.sink, "Too long hexadecimal number in chunked-encoding"));
    }
}

// Only body writes may reach the decoder. If the header were decoded, "A" would pass as a hex
// digit and the colon would then fail the transfer.
TEST(ChunkedDecoder, NonBodyWritesPassThrough)
{
    Handle h;
    ASSERT_TRUE(h.add_decoder());
    EXPECT_EQ(Telk_client_write(h.t, WRITE_HEADER, "A: b\r\n", 6), TELKE_OK);
    EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "1\r\nx\r\n", 6), TELKE_OK);
    EXPECT_EQ(h.sink.headers, (std::vector<std::string>{"A: b\r\n"}));
    EXPECT_EQ(h.sink.body, "x");
}

TEST(ChunkedDecoder, EndOfStreamBeforeTheLastChunkIsAPartialFile)
{
    // The inputs stop inside the data, between chunks, after the last chunk's size line, after a
    // trailer, and before the first byte. Even "0\r\n" is not enough: the body ends only with the
    // empty line after it.
    for (std::string in : {"5\r\nhel", "5\r\nhello\r\n", "0\r\n", "0\r\nX: 1\r\n", ""}) {
        SCOPED_TRACE(in);
        Handle h;
        ASSERT_TRUE(h.add_decoder());
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY | WRITE_EOS, in.data(), in.size()), TELKE_PARTIAL_FILE);
        EXPECT_STREQ(h.errbuf, "transfer closed with outstanding read data remaining");
    }
    // Complete with the end mark on the same write: fine.
    Handle h;
    ASSERT_TRUE(h.add_decoder());
    g_eos_seen = 0;
    // The end is signalled twice here, by the last chunk and by WRITE_EOS, yet the next writer
    // must see a single end mark.
    EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY | WRITE_EOS, "1\r\nx\r\n0\r\n\r\n", 11), TELKE_OK);
    EXPECT_TRUE(h.t->req.download_done);
    EXPECT_EQ(g_eos_seen, 1);
}

TEST(ChunkedDecoder, RawDeliveryWithTransferDecodingOff)
{
    // In raw mode the sink gets the framing as well, so the body equals the input, and the trailer
    // stays inside it instead of being reported as a header.
    std::string in = "5\r\nhello\r\n0\r\nX: 1\r\n\r\n";
    Outcome whole = decode(in, {}, true);
    EXPECT_EQ(whole.rc, TELKE_OK);
    EXPECT_EQ(whole.body, in);
    EXPECT_TRUE(whole.trailers.empty());
    EXPECT_TRUE(whole.done);
    for (size_t i = 0; i <= in.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome split = decode(in, {i}, true);
        EXPECT_EQ(split.body, in);
        EXPECT_TRUE(split.done);
    }
    // Decoding still checks the framing, and only the bytes it took are delivered: neither the
    // malformed byte nor what follows the end of the body, wherever the reads were cut.
    std::string bad = "5\r\nhelloX\r\n0\r\n\r\n";
    std::string stray = in + "stray bytes";
    for (size_t i = 0; i <= bad.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome b = decode(bad, {i}, true);
        EXPECT_EQ(b.rc, TELKE_RECV_ERROR);
        // The first 8 bytes are well formed and the X is the first bad one. With a split at 8 or
        // later the good bytes arrive in an earlier write than the X, and the result has to be the
        // same.
        EXPECT_EQ(b.body, "5\r\nhello");
        Outcome s = decode(stray, {i}, true);
        EXPECT_EQ(s.rc, TELKE_OK);
        EXPECT_EQ(s.body, in);
    }
}

TEST(ChunkedDecoder, FailingNextWriterPassesItsError)
{
    Handle h;
    ASSERT_TRUE(h.add_decoder());
    h.sink.fail_body = true;
    // The sink's error code is returned as it is, not turned into a receive error.
    EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "1\r\nx\r\n", 6), TELKE_WRITE_ERROR);
    EXPECT_TRUE(said(h.sink, "Failed reading the chunked-encoded stream"));
    // The failed write has left the decoder in its failed state, so even a valid last chunk is now
    // refused, this time with the decoder's own code.
    EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, "0\r\n\r\n", 5), TELKE_RECV_ERROR);
}

// Delivering the raw bytes before a malformed one fails first: the writer's error is the result,
// whether or not the malformed byte came in the same read.
TEST(ChunkedDecoder, RawDeliveryFailureComesBeforeAMalformedByte)
{
    // In each input the last byte is the malformed one: data past a chunk of size 1, a bad size
    // digit, and a 17th digit. The bytes before it are due for delivery first, and there the sink
    // fails.
    for (std::string in : {"1\r\nxX", "1\r\nx\r\nz", "00000000000000001"}) {
        SCOPED_TRACE(in);
        Handle h;
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_HTTP_TRANSFER_DECODING, 0L), TELKE_OK);
        ASSERT_TRUE(h.add_decoder());
        h.sink.fail_body = true;
        EXPECT_EQ(Telk_client_write(h.t, WRITE_BODY, in.data(), in.size()), TELKE_WRITE_ERROR);
        // the writer's own message, not the decoder's
        EXPECT_EQ(std::string(h.errbuf).rfind("Failure writing output to destination", 0), 0u) << h.errbuf;
    }
}

TEST(ChunkedDecoder, OnItsOwnIgnoringTheBody)
{
    Handle h;
    ASSERT_TRUE(h.ok);
    ChunkDecoder d;
    // With true the decoder follows the framing but delivers no data, which is why the sink's body
    // is still empty further down.
    Telk_chunk_decoder_init(&d, true);
    std::string in = "5\r\nhello\r\n0\r\n\r\nHTTP/1.1";
    // Starts at a value that no feed here can return, so a count that was never set would be
    // noticed.
    size_t consumed = 99;
    ASSERT_EQ(Telk_chunk_decoder_feed(h.t, &d, nullptr, in.data(), 8, &consumed), TELKE_OK);
    EXPECT_EQ(consumed, 8u);
    EXPECT_FALSE(Telk_chunk_decoder_done(&d));
    ASSERT_EQ(Telk_chunk_decoder_feed(h.t, &d, nullptr, in.data() + 8, in.size() - 8, &consumed), TELKE_OK);
    EXPECT_TRUE(Telk_chunk_decoder_done(&d));
    // The input has 23 bytes and 8 were fed before. Of the remaining 15 the decoder takes the 7
    // that finish the body and leaves the 8 of "HTTP/1.1", which datasize also reports.
    EXPECT_EQ(consumed, in.size() - 8 - 8);
    EXPECT_EQ(d.datasize, 8);
    EXPECT_EQ(h.sink.body, "");
    // A finished decoder takes nothing more and reports no error, so the caller can tell from
    // consumed that the byte is not part of this body.
    ASSERT_EQ(Telk_chunk_decoder_feed(h.t, &d, nullptr, "x", 1, &consumed), TELKE_OK);
    EXPECT_EQ(consumed, 0u);

    // After a reset the next body is decoded, now into the transfer's writers.
    Telk_chunk_decoder_reset(&d, false);
    std::string next = "2\r\nok\r\n0\r\nT: v\r\n\r\n";
    // This handle has no "chunked" writer, so the decoded data and the trailer go from the decoder
    // straight to the sink.
    ASSERT_EQ(Telk_chunk_decoder_feed(h.t, &d, nullptr, next.data(), next.size(), &consumed), TELKE_OK);
    EXPECT_EQ(consumed, next.size());
    EXPECT_TRUE(Telk_chunk_decoder_done(&d));
    EXPECT_EQ(h.sink.body, "ok");
    EXPECT_EQ(h.sink.headers, (std::vector<std::string>{"T: v\r\n"}));

    Telk_chunk_decoder_reset(&d, false);
    EXPECT_EQ(Telk_chunk_decoder_feed(h.t, &d, nullptr, "q", 1, &consumed), TELKE_RECV_ERROR);
    EXPECT_EQ(d.last_error, ChunkError::IllegalHex);
    EXPECT_EQ(d.state, ChunkState::Failed);
    Telk_chunk_decoder_free(&d);
}

TEST(ChunkedDecoder, AllocationFailureSweepWithTrailers)
{
    std::string in = "4\r\nbody\r\n0\r\nA: 1\r\nB: 2\r\n\r\n";
    // Each round builds a fresh handle and returns true only for a completely decoded body. A
    // failed allocation has to surface as a failed step, never as wrong data with a good result.
    telk_test::sweep_allocation_failures([&] {
        Handle h;
        if (!h.add_decoder())
            return false;
        // The 26 bytes go in as five pieces of 5 and one of 1. The second trailer is cut after
        // "B:", so the decoder must hold a partial line between writes.
        for (size_t i = 0; i < in.size(); i += 5) {
            size_t n = in.size() - i < 5 ? in.size() - i : 5;
            if (Telk_client_write(h.t, WRITE_BODY, in.data() + i, n) != TELKE_OK)
                return false;
        }
        EXPECT_EQ(h.sink.body, "body");
        EXPECT_EQ(h.sink.headers, (std::vector<std::string>{"A: 1\r\n", "B: 2\r\n"}));
        return h.t->req.download_done;
    });
}

// --- the upload encoder ------------------------------------------------------------------------------

// One answer of the scripted source.
struct Piece {
    // May be longer than one read, in which case it is served in parts. Empty bytes without eos
    // stand for a source that has nothing to give yet.
    std::string bytes;
    // Reported with the read that takes the last byte of the piece, not with a read of its own.
    bool eos = false;
    // Anything but TELKE_OK is returned instead of the bytes. The script does not move on, so a
    // further read would meet the same error.
    TELKcode rc = TELKE_OK;
};

struct Script {
    std::vector<Piece> pieces;
    size_t next = 0;
    std::vector<size_t> asked; // the lengths the encoder asked for
};
// script_read finds its script only through this pointer, so it must be set before the first read,
// and the script must live until the last one.
Script* g_script = nullptr;

TELKcode script_read(Transfer*, ClientReader*, char* buf, size_t len, size_t* nread, bool* eos)
{
    *nread = 0;
    *eos = false;
    // Noted before the outcome is known, so requests that end in an error or find the script used
    // up are recorded too.
    g_script->asked.push_back(len);
    // Past the last piece the source reports the end, so an empty script acts as an upload of zero
    // bytes.
    if (g_script->next >= g_script->pieces.size()) {
        *eos = true;
        return TELKE_OK;
    }
    Piece& p = g_script->pieces[g_script->next];
    if (p.rc != TELKE_OK)
        return p.rc;
    size_t n = p.bytes.size() < len ? p.bytes.size() : len;
    memcpy(buf, p.bytes.data(), n);
    // Taking the bytes off the front lets the next read go on where this one stopped: a piece of
    // 3000 bytes read 1024 at a time gives 1024, 1024 and 952. It also uses the script up, so a
    // script serves one upload.
    p.bytes.erase(0, n);
    *nread = n;
    if (p.bytes.empty()) {
        *eos = p.eos;
        ++g_script->next;
    }
    return TELKE_OK;
}

constinit ReaderType const kScriptReader = {
    .name = "script",
    .init = Telk_reader_def_init,
    .read = script_read,
    .close = Telk_reader_def_close,
    .needs_rewind = Telk_reader_def_needs_rewind,
    .total_length = Telk_reader_def_total_length,
    .resume_from = Telk_reader_def_resume_from,
    .rewind = Telk_reader_def_rewind,
    .unpause = Telk_reader_def_unpause,
    .is_paused = Telk_reader_def_is_paused,
    .done = Telk_reader_def_done,
    .context_size = sizeof(ClientReader),
};

struct Trailers {
    std::vector<char const*> lines;
    // The callback's return value once the lines are added; a test sets another value to make the
    // upload abort.
    int answer = TELK_TRAILERFUNC_OK;
    int calls = 0;
    Transfer* t = nullptr; // when set: the callback checks that it runs inside the callback mark
    bool outside_mark = false;
};

int on_trailers(telk_slist** list, void* user)
{
    Trailers* tr = static_cast<Trailers*>(user);
    ++tr->calls;
    // The check needs a transfer that belongs to a multi handle, so t stays null in tests that run
    // without one.
    if (tr->t && !Telk_multi_in_callback(tr->t->multi))
        tr->outside_mark = true;
    EXPECT_EQ(*list, nullptr);
    for (char const* line : tr->lines) {
        // The result goes to a local first: if the append fails, *list still points to the entries
        // added so far instead of being overwritten with null.
        telk_slist* l = telk_slist_append(*list, line);
        if (!l)
            return TELK_TRAILERFUNC_ABORT;
        *list = l;
    }
    return tr->answer;
}

struct Sent {
    TELKcode rc = TELKE_OK;
    std::string data;
    bool eos = false;
    std::vector<size_t> nreads; // bytes of each read
};

Sent read_upload(Transfer* t, size_t bufsize)
{
    Sent s;
    std::vector<char> buf(bufsize);
    // A source that keeps giving zero bytes without an end would loop for good; the limit turns
    // that into a result with eos false.
    for (int guard = 0; guard < 10000; ++guard) {
        size_t n = 0;
        bool eos = false;
        s.rc = Telk_client_read(t, buf.data(), buf.size(), &n, &eos);
        if (s.rc != TELKE_OK)
            break;
        // Data from earlier reads is kept when a later read fails, so a test can check what had
        // been sent by then.
        s.data.append(buf.data(), n);
        s.nreads.push_back(n);
        if (eos) {
            s.eos = true;
            break;
        }
    }
    return s;
}

// The encoder in front of the script source.
bool install_encoder(Transfer* t)
{
    Result<ClientReader*> src = Telk_reader_create(t, &kScriptReader, READER_PHASE_CLIENT);
    if (!src.is_ok())
        return false;
    if (Telk_reader_set(t, src.value()) != TELKE_OK)
        return false;
    Result<ClientReader*> enc = Telk_reader_create(t, &kChunkedReader, READER_PHASE_TRANSFER_ENCODE);
    if (!enc.is_ok())
        return false;
    // As with the writers, a reader that was not added still belongs to this function and must be
    // freed here.
    if (Telk_reader_add(t, enc.value()) != TELKE_OK) {
        Telk_reader_free(t, enc.value());
        return false;
    }
    return true;
}

class ChunkedEncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.ok);
        g_script = &script;
        ASSERT_TRUE(install_encoder(h.t));
    }
    // The script is a member of the fixture, so the global must not go on pointing to it after the
    // test.
    void TearDown() override { g_script = nullptr; }

    // Not part of SetUp, so that the other tests cover an upload with no trailer callback at all.
    void with_trailers()
    {
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_TRAILERFUNCTION, on_trailers), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(h.easy, TELKOPT_TRAILERDATA, &trailers), TELKE_OK);
    }

    Handle h;
    Script script;
    Trailers trailers;
};

TEST_F(ChunkedEncoderTest, FramesKnownPieces)
{
    script.pieces = {{"abc"}, {"hello world"}, {"xyz", true}};
    // With chunked encoding the length is not known in advance, which is reported as -1.
    EXPECT_EQ(Telk_upload_length(h.t), -1);
    Sent s = read_upload(h.t, 16384);
    EXPECT_EQ(s.rc, TELKE_OK);
    EXPECT_TRUE(s.eos);
    EXPECT_EQ(s.data, "3\r\nabc\r\nb\r\nhello world\r\n3\r\nxyz\r\n0\r\n\r\n");
    // Reads of a large buffer go straight into it, leaving room for the framing.
    EXPECT_EQ(script.asked, (std::vector<size_t>{16372, 16372, 16372}));

    size_t n = 1;
    bool eos = false;
    // Reading on after the end gives zero bytes and the end mark again; n starts at 1 to show that
    // it really gets set.
    EXPECT_EQ(Telk_client_read(h.t, nullptr, 0, &n, &eos), TELKE_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(eos);
}

TEST_F(ChunkedEncoderTest, ASmallBufferStillMakesChunksOfAtLeast1024Bytes)
{
    std::string data(3000, '\0');
    // A repeating alphabet makes lost or repeated data visible: the chunks start at 0, 1024 and
    // 2048 with the letters a, k and u.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    script.pieces = {{data, true}};
    Sent s = read_upload(h.t, 10);
    EXPECT_EQ(s.rc, TELKE_OK);
    // 400 hex is 1024, and the last chunk holds 3000 - 2048 = 952 bytes, or 3b8 hex.
    EXPECT_EQ(s.data, "400\r\n" + data.substr(0, 1024) + "\r\n400\r\n" + data.substr(1024, 1024) +
                          "\r\n3b8\r\n" + data.substr(2048) + "\r\n0\r\n\r\n");
    // The caller reads 10 bytes at a time, but the source is asked for 1024. The encoder keeps the
    // finished chunk and hands it out over many reads.
    EXPECT_EQ(script.asked, (std::vector<size_t>{1024, 1024, 1024}));
    for (size_t n : s.nreads)
        EXPECT_LE(n, 10u);
}

TEST_F(ChunkedEncoderTest, LargestChunkFitsTheCallersBuffer)
{
    std::string data(70000, 'q');
    script.pieces = {{data, true}};
    Sent s = read_upload(h.t, 100000);
    EXPECT_EQ(s.rc, TELKE_OK);
    // At most 65536 bytes are asked for at once, less the framing.
    EXPECT_EQ(s.data,
              "fff4\r\n" + data.substr(0, 65524) + "\r\n117c\r\n" + data.substr(65524) + "\r\n0\r\n\r\n");
    // 4 size digits, CR LF, 65524 data bytes and CR LF make 65532, so the whole first chunk comes
    // out in a single read.
    EXPECT_EQ(s.nreads.front(), 65532u);
}

TEST_F(ChunkedEncoderTest, ZeroLengthUpload)
{
    Sent s = read_upload(h.t, 100);
    EXPECT_EQ(s.rc, TELKE_OK);
    EXPECT_TRUE(s.eos);
    EXPECT_EQ(s.data, "0\r\n\r\n");
}

TEST_F(ChunkedEncoderTest, PausedSourceGivesNothingYet)
{
    // The empty middle piece must not become a chunk: a chunk of size 0 would end the body before
    // "cd" was sent.
    script.pieces = {{"ab"}, {""}, {"cd", true}};
    size_t n = 0;
    bool eos = false;
    char buf[2048];
    ASSERT_EQ(Telk_client_read(h.t, buf, sizeof buf, &n, &eos), TELKE_OK);
    EXPECT_EQ(std::string(buf, n), "2\r\nab\r\n");
    ASSERT_EQ(Telk_client_read(h.t, buf, sizeof buf, &n, &eos), TELKE_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(eos);
    Sent rest = read_upload(h.t, 2048);
    EXPECT_EQ(rest.data, "2\r\ncd\r\n0\r\n\r\n");
}

TEST_F(ChunkedEncoderTest, TrailersFromTheCallback)
{
    with_trailers();
    // Only the first and the last line are usable. The others lack a colon, lack the space after
    // it, or contain a CR or LF, which would break one entry into several lines of the trailer
    // section.
    trailers.lines = {"X-Sum: 1",    "no colon", "Y:no space", "Evil: a\r\nInjected: 1",
                      "Lf: a\nb: c", "Cr: a\rb", "Z: 2"};
    script.pieces = {{"data", true}};
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    ASSERT_EQ(telk_multi_add_handle(multi, h.easy), TELKM_OK);
    // Set only once the handle is in the multi, because the callback looks up its mark through
    // t->multi.
    trailers.t = h.t;
    Sent s = read_upload(h.t, 4096);
    // The mark must be gone again after the callback has returned.
    EXPECT_FALSE(Telk_multi_in_callback(h.t->multi));
    EXPECT_EQ(telk_multi_remove_handle(multi, h.easy), TELKM_OK);
    EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
    EXPECT_EQ(s.rc, TELKE_OK);
    EXPECT_EQ(trailers.calls, 1);
    EXPECT_FALSE(trailers.outside_mark);
    EXPECT_EQ(s.data, "4\r\ndata\r\n0\r\nX-Sum: 1\r\nZ: 2\r\n\r\n");
    size_t skipped = 0;
    for (std::string const& text : h.sink.texts)
        skipped += text == "Malformatted trailing header, skipping trailer\n";
    EXPECT_EQ(skipped, 5u);
}

TEST_F(ChunkedEncoderTest, EmptyTrailerListAndZeroLength)
{
    with_trailers();
    Sent s = read_upload(h.t, 100);
    EXPECT_EQ(s.rc, TELKE_OK);
    EXPECT_EQ(s.data, "0\r\n\r\n");
    // The callback is asked even if the upload had no data, and an empty list leaves just the
    // plain last chunk.
    EXPECT_EQ(trailers.calls, 1);
}

TEST_F(ChunkedEncoderTest, CallbackAbortEndsTheUpload)
{
    with_trailers();
    trailers.lines = {"A: 1"};
    trailers.answer = TELK_TRAILERFUNC_ABORT;
    script.pieces = {{"x", true}};
    Sent s = read_upload(h.t, 4096);
    EXPECT_EQ(s.rc, TELKE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(h.errbuf, "operation aborted by trailing headers callback");

    // Any answer but OK aborts.
    Handle other;
    ASSERT_TRUE(other.ok);
    Script more;
    more.pieces = {{"", true}};
    // The second upload reads from its own script; TearDown clears the pointer afterwards, as
    // usual.
    g_script = &more;
    ASSERT_TRUE(install_encoder(other.t));
    Trailers odd;
    odd.answer = 7;
    ASSERT_EQ(telk_easy_setopt(other.easy, TELKOPT_TRAILERFUNCTION, on_trailers), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(other.easy, TELKOPT_TRAILERDATA, &odd), TELKE_OK);
    EXPECT_EQ(read_upload(other.t, 100).rc, TELKE_ABORTED_BY_CALLBACK);
}

TEST_F(ChunkedEncoderTest, SourceErrorPassesThrough)
{
    script.pieces = {{"ab"}, {"", false, TELKE_READ_ERROR}};
    Sent s = read_upload(h.t, 4096);
    EXPECT_EQ(s.rc, TELKE_READ_ERROR);
    // The chunk sent before the error stands, but no last chunk follows, so the receiver cannot
    // take the upload for complete.
    EXPECT_EQ(s.data, "2\r\nab\r\n");
}

TEST(ChunkedEncoder, AllocationFailureSweep)
{
    std::string big(5000, 'k');
    telk_test::sweep_allocation_failures([&] {
        Handle h;
        if (!h.ok)
            return false;
        // Built anew in each round because reading erases the bytes of the pieces.
        Script script;
        script.pieces = {{"first"}, {big, true}};
        g_script = &script;
        Trailers tr;
        tr.lines = {"A: 1", "B: 2"};
        bool ok = install_encoder(h.t) &&
                  telk_easy_setopt(h.easy, TELKOPT_TRAILERFUNCTION, on_trailers) == TELKE_OK &&
                  telk_easy_setopt(h.easy, TELKOPT_TRAILERDATA, &tr) == TELKE_OK;
        Sent s;
        if (ok)
            s = read_upload(h.t, 2000);
        // Cleared before the returns below, since the script is local to this round.
        g_script = nullptr;
        // A failed append in on_trailers also ends up here: the callback aborts, and the read
        // returns an error.
        if (!ok || s.rc != TELKE_OK)
            return false;
        // Reads of 2000 bytes ask for 1988 at a time.
        EXPECT_EQ(s.data, "5\r\nfirst\r\n7c4\r\n" + big.substr(0, 1988) + "\r\n7c4\r\n" +
                              big.substr(1988, 1988) + "\r\n400\r\n" + big.substr(3976) +
                              "\r\n0\r\nA: 1\r\nB: 2\r\n\r\n");
        return true;
    });
}

} // namespace
} // namespace telk

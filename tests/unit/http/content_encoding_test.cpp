// Content and transfer decoding: responses with coded bodies fed to the write_response slot without a
// connection, the bodies compressed here with zlib, brotli and zstd.
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "http/content_encoding.h"
#include "http/http.h"
#include "http/http_resp.h"
#include "unit/http/recording_handle.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <telk/telk.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace telk {
namespace {

// Picks the framing zlib_compress puts around the deflate data. Zlib and Raw are both served under
// the header value "deflate", since a decoder has to cope with either.
enum class Zlib { Zlib, Raw, Gzip };

// Compresses in one deflate call. The checks are EXPECT rather than ASSERT because ASSERT can only
// be used in functions returning void; a failure is recorded and the helper still returns.
std::string zlib_compress(std::string const& in, Zlib format)
{
    z_stream z{};
    // zlib reads the framing from the sign and size of the window bits: with MAX_WBITS at 15, -15
    // gives bare deflate data, 31 a gzip header and trailer, and 15 the zlib header.
    int bits = format == Zlib::Raw ? -MAX_WBITS : format == Zlib::Gzip ? MAX_WBITS + 16 : MAX_WBITS;
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound covers the worst case, so a single call with Z_FINISH has room to reach
    // Z_STREAM_END. The buffer is non-empty even when the input is empty.
    std::string out(deflateBound(&z, uLong(in.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The unused tail has to go: left in place, its zero bytes would follow the end of the stream,
    // which the "bytes after gzip" case shows to be an error.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string br_compress(std::string const& in)
{
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    // Goes in as the room in out and comes back as the size of the stream, which the resize below
    // relies on.
    size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<uint8_t const*>(in.data()), &n,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(n);
    return out;
}

std::string zstd_compress(std::string const& in)
{
    std::string out(ZSTD_compressBound(in.size()), '\0');
    // The result is either a size or an error code in the same size_t, so it means nothing until
    // ZSTD_isError has looked at it.
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Text that compresses, with enough variation to need many blocks.
std::string sample(size_t n)
{
    // A fixed seed gives the same text on every run, so the places where
    // BadStreamsFailWithTheirCodeAndMessage cuts and damages the streams do not wander.
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n)
        s += "line " + std::to_string(rng() % 5000) + " of a body that compresses\n";
    // The loop adds whole lines and overshoots; cutting to n makes the size exact, and may end the
    // text in the middle of a line.
    s.resize(n);
    return s;
}

// Applies a single coding. A list such as "gzip, br" matches no branch and would come back
// unchanged, so callers apply the codings of a list one at a time. "deflate-raw" is a name for
// these tests only; its output is sent under the header value "deflate".
std::string encode(std::string const& coding, std::string const& in)
{
    if (coding == "gzip" || coding == "x-gzip")
        return zlib_compress(in, Zlib::Gzip);
    if (coding == "deflate")
        return zlib_compress(in, Zlib::Zlib);
    if (coding == "deflate-raw")
        return zlib_compress(in, Zlib::Raw);
    if (coding == "br")
        return br_compress(in);
    if (coding == "zstd")
        return zstd_compress(in);
    return in;
}

// A recording handle made ready for HTTP responses with decoding switched on. Tests that want the
// coded bytes turn an option off again after construction.
class Handle : public RecordingHandle {
public:
    Handle()
    {
        if (t) {
            Telk_http_transfer_init(t);
            telk_easy_setopt(easy, TELKOPT_ACCEPT_ENCODING, "");
        }
    }
    // Feeds input in pieces of at most piece bytes; the last carries the end of the stream.
    TELKcode feed(std::string const& input, size_t piece = SIZE_MAX)
    {
        // The loop body runs before the condition is tested, so even an empty input makes one
        // call, and that call marks the end of the stream.
        size_t at = 0;
        do {
            // With 250 bytes and a piece of 100 the calls carry 100, 100 and 50 bytes, and only
            // the third has at + n equal to the size. The default SIZE_MAX always yields the whole
            // input in one call.
            size_t n = std::min(piece, input.size() - at);
            TELKcode rc = Telk_http_write_response(t, input.data() + at, n, at + n == input.size());
            at += n;
            // Stops at the first failure, so a transfer that has already failed gets no further
            // input and the caller sees the original code.
            if (rc != TELKE_OK)
                return rc;
        } while (at < input.size());
        return TELKE_OK;
    }
};

// Builds a whole response. Content-Length counts the coded bytes, not the decoded ones, and each
// line in headers must bring its own CRLF because the length line follows directly.
std::string response(std::string const& headers, std::string const& body)
{
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST(ContentDecoding, EveryCodingDecodesWholeAndInPieces)
{
    std::string const small = "hello, decoded world\n";
    std::string const large = sample(300000);
    struct Case {
        char const* header;               // the Content-Encoding value
        std::vector<std::string> applied; // the codings, first applied first
    } const cases[] = {
        {"gzip", {"gzip"}},
        {"x-gzip", {"x-gzip"}},
        {"deflate", {"deflate"}},
        {"deflate", {"deflate-raw"}}, // no zlib header: the raw fallback
        {"br", {"br"}},
        {"zstd", {"zstd"}},
        {"identity", {}},
        {"gzip, br", {"gzip", "br"}},
        {"deflate,zstd ,  gzip", {"deflate", "zstd", "gzip"}},
        {"BR", {"br"}},
    };
    for (Case const& c : cases) {
        for (std::string const* body : {&small, &large}) {
            // Built up in the order the codings are listed: for "gzip, br" the text is gzipped and
            // the result then packed with br, so the decoders have to undo br first.
            std::string wire = *body;
            for (std::string const& coding : c.applied)
                wire = encode(coding, wire);
            // One call for everything, then single bytes so that each header and stream field is
            // split between calls, then 1000 bytes so that a large body arrives in many parts.
            for (size_t piece : {size_t(SIZE_MAX), size_t(1), size_t(1000)}) {
                if (piece == 1 && body == &large)
                    continue; // byte by byte through the large body adds nothing but time
                SCOPED_TRACE(std::string(c.header) + " size " + std::to_string(body->size()) + " piece " +
                             std::to_string(piece));
                // A new handle for each run, so neither decoders nor recorded output carry over
                // from the previous response.
                Handle h;
                ASSERT_TRUE(h.ok);
                ASSERT_EQ(
                    h.feed(response("Content-Encoding: " + std::string(c.header) + "\r\n", wire), piece),
                    TELKE_OK)
                    << h.errbuf;
                EXPECT_EQ(h.sink.body, *body);
            }
        }
    }
}

TEST(ContentDecoding, EmptyBodiesDecodeToNothing)
{
    // The first response carries a real stream that expands to nothing, with its framing bytes on
    // the wire; the second has a Content-Length of 0 and no framing at all.
    for (char const* coding : {"gzip", "deflate", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        Handle h;
        ASSERT_EQ(h.feed(response(std::string("Content-Encoding: ") + coding + "\r\n", encode(coding, ""))),
                  TELKE_OK)
            << h.errbuf;
        EXPECT_EQ(h.sink.body, "");
        // An empty body under a coding is no stream at all, and no error either.
        Handle none;
        ASSERT_EQ(none.feed(response(std::string("Content-Encoding: ") + coding + "\r\n", "")), TELKE_OK);
        EXPECT_EQ(none.sink.body, "");
    }
}

TEST(ContentDecoding, BadStreamsFailWithTheirCodeAndMessage)
{
    std::string const text = sample(20000);
    std::string gz = encode("gzip", text);
    std::string corrupt_gz = gz;
    // XOR with a non-zero value is sure to change the byte. The middle of the stream lies clear of
    // the gzip header and trailer, so the damage hits the deflate data; the expected text stops
    // before the decoder's own wording.
    corrupt_gz[gz.size() / 2] ^= 0x55;
    corrupt_gz[gz.size() / 2 + 1] ^= 0x55;
    std::string br = encode("br", text);
    std::string zs = encode("zstd", text);
    std::string corrupt_zs = zs;
    corrupt_zs[zs.size() / 2] ^= 0x55;
    // The gzip stream cut by 10 bytes loses its 8-byte trailer and the last two bytes of deflate
    // data. Surplus bytes after a complete stream are told apart from a broken one by their code,
    // TELKE_WRITE_ERROR.
    struct Case {
        char const* name;
        std::string headers;
        std::string body;
        TELKcode rc;
        char const* message; // the start of the error text
    } const cases[] = {
        {"corrupt gzip", "Content-Encoding: gzip\r\n", corrupt_gz, TELKE_BAD_CONTENT_ENCODING,
         "Error while processing content unencoding: "},
        {"truncated gzip", "Content-Encoding: gzip\r\n", gz.substr(0, gz.size() - 10),
         TELKE_BAD_CONTENT_ENCODING, "Error while processing content unencoding: unexpected end of file"},
        {"bytes after gzip", "Content-Encoding: gzip\r\n", gz + "extra", TELKE_WRITE_ERROR,
         "Unexpected data after the end of the compressed stream"},
        {"not gzip at all", "Content-Encoding: gzip\r\n", text, TELKE_BAD_CONTENT_ENCODING,
         "Error while processing content unencoding: incorrect header check"},
        {"truncated br", "Content-Encoding: br\r\n", br.substr(0, br.size() / 2), TELKE_BAD_CONTENT_ENCODING,
         "Error while processing content unencoding: unexpected end of file"},
        {"garbage br", "Content-Encoding: br\r\n", std::string(64, '\xff'), TELKE_BAD_CONTENT_ENCODING,
         "Error while processing content unencoding: "},
        {"corrupt zstd", "Content-Encoding: zstd\r\n", corrupt_zs, TELKE_BAD_CONTENT_ENCODING,
         "Error while processing content unencoding: "},
        {"truncated zstd", "Content-Encoding: zstd\r\n", zs.substr(0, zs.size() - 3),
         TELKE_BAD_CONTENT_ENCODING, "Error while processing content unencoding: unexpected end of file"},
        {"five codings", "Content-Encoding: gzip, gzip, gzip, gzip, gzip\r\n", gz, TELKE_BAD_CONTENT_ENCODING,
         "Reject response due to more than 4 content encodings"},
        {"unknown coding", "Content-Encoding: compress\r\n", "abc", TELKE_BAD_CONTENT_ENCODING,
         "Unrecognized content encoding type. libtelk understands deflate, gzip, br, zstd content "
         "encodings."},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "", TELKE_BAD_CONTENT_ENCODING,
         "Reject response due to 'chunked' not being the last Transfer-Encoding"},
    };
    for (Case const& c : cases) {
        // Seven bytes is less than the 10-byte gzip header, so the errors must also come out right
        // when the header check spans calls.
        for (size_t piece : {size_t(SIZE_MAX), size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
            Handle h;
            // Needed by the "chunked not last" row; the other rows use Content-Encoding alone.
            telk_easy_setopt(h.easy, TELKOPT_TRANSFER_ENCODING, 1L);
            EXPECT_EQ(h.feed(response(c.headers, c.body), piece), c.rc);
            // Compares only as many characters as the expected text has, so rows can leave out the
            // detail that follows the prefix.
            EXPECT_EQ(std::string(h.errbuf).substr(0, strlen(c.message)), c.message) << h.errbuf;
        }
    }
}

// Frames the body as one chunk, the zero-size last chunk and an empty trailer; 5000 bytes start
// with "1388". The body must not be empty, as its size line would already be the last chunk.
std::string chunked(std::string const& body)
{
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size) + body + "\r\n0\r\n\r\n";
}

TEST(ContentDecoding, TransferCodings)
{
    std::string const text = sample(5000);
    std::string const gz = encode("gzip", text);
    struct Case {
        char const* name;
        bool option; // TRANSFER_ENCODING
        std::string head;
        std::string body;
        std::string delivered;
    } const cases[] = {
        // Without the option a final chunked is still de-chunked, and the gzip before it passes as is.
        {"gzip, chunked without the option", false, "Transfer-Encoding: gzip, chunked\r\n", chunked(gz), gz},
        {"gzip, chunked", true, "Transfer-Encoding: gzip, chunked\r\n", chunked(gz), text},
        // Content-Length beside a transfer coding is ignored: the body runs to the end of the stream.
        {"gzip with a length", true, "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", gz, text},
        {"duplicate chunked", false, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunked(text), text},
        {"chunked with a length", false, "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", chunked(text),
         text},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        telk_easy_setopt(h.easy, TELKOPT_TRANSFER_ENCODING, c.option ? 1L : 0L);
        // Assembled by hand because response() would add a Content-Length of its own, and here the
        // presence and value of that header are part of the case.
        ASSERT_EQ(h.feed("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body, 100), TELKE_OK) << h.errbuf;
        EXPECT_EQ(h.sink.body, c.delivered);
    }
}

TEST(ContentDecoding, DecodingOnlyWhenAskedFor)
{
    std::string const gz = encode("gzip", "plain text");
    {
        Handle h; // ACCEPT_ENCODING unset: the coding is the application's business
        // Undoes what the Handle constructor set; the gzip bytes must then arrive untouched.
        telk_easy_setopt(h.easy, TELKOPT_ACCEPT_ENCODING, nullptr);
        ASSERT_EQ(h.feed(response("Content-Encoding: gzip\r\n", gz)), TELKE_OK);
        EXPECT_EQ(h.sink.body, gz);
    }
    {
        Handle h;
        // ACCEPT_ENCODING is still set here, so this shows that the second option is enough to
        // keep the body coded.
        telk_easy_setopt(h.easy, TELKOPT_HTTP_CONTENT_DECODING, 0L);
        ASSERT_EQ(h.feed(response("Content-Encoding: gzip\r\n", gz)), TELKE_OK);
        EXPECT_EQ(h.sink.body, gz);
    }
    {
        Handle h; // no body to decode in a 304
        // "compress" is refused as unknown when a 200 carries it, so success here shows that the
        // header is not acted on for a response without a body.
        ASSERT_EQ(h.feed("HTTP/1.1 304 Not Modified\r\nContent-Encoding: compress\r\n\r\n"), TELKE_OK);
        EXPECT_FALSE(Telk_has_content_decoder(h.t));
    }
}

TEST(ContentDecoding, SupportedCodingsList)
{
    char buf[64];
    // The returned length, 23, leaves out the terminating null, so the list needs a buffer of 24.
    EXPECT_EQ(Telk_supported_codings(buf, sizeof buf), strlen("deflate, gzip, br, zstd"));
    EXPECT_STREQ(buf, "deflate, gzip, br, zstd");
    // Starts with a character in it, so the empty string checked below must have been written by
    // the call. The list does not fit in 8 bytes, and it is dropped whole rather than cut.
    char tiny[8] = "x";
    EXPECT_EQ(Telk_supported_codings(tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");
}

// A body far larger than the pause buffers allow (64 MiB), compressed to a few KiB: while the
// application pauses on every other call, the decoders stop expanding instead of buffering.
struct Pauser {
    Transfer* t;
    size_t calls = 0;
    size_t bytes = 0;
    bool bad_byte = false;
};

size_t pause_every_other(char* buf, size_t size, size_t n, void* user)
{
    Pauser* p = static_cast<Pauser*>(user);
    // Calls 0, 2, 4 and so on pause and count no bytes; the odd ones take the data. What was
    // refused has to be offered again, or the byte total in the test falls short.
    if (p->calls++ % 2 == 0)
        return TELK_WRITEFUNC_PAUSE;
    for (size_t i = 0; i < size * n; ++i)
        p->bad_byte |= buf[i] != 'z';
    p->bytes += size * n;
    return size * n;
}

TEST(ContentDecoding, PausingStopsTheDecoderAndResumesWithEveryByte)
{
    // zstd turns one 4 KiB piece of this into more than 64 MiB; the others check the resumption.
    for (char const* coding : {"zstd", "gzip, br", "deflate"}) {
        SCOPED_TRACE(coding);
        // 160 MiB for zstd, well beyond the 64 MiB that may be buffered, and 8 MiB for the others.
        size_t const total = !strcmp(coding, "zstd") ? 160u << 20 : 8u << 20;
        std::string const big(total, 'z');
        std::string wire = big;
        if (!strcmp(coding, "gzip, br"))
            wire = encode("br", encode("gzip", big));
        else
            wire = encode(coding, big);
        Handle h;
        Pauser p{h.t};
        telk_easy_setopt(h.easy, TELKOPT_WRITEFUNCTION, pause_every_other);
        telk_easy_setopt(h.easy, TELKOPT_WRITEDATA, &p);
        std::string input = response(std::string("Content-Encoding: ") + coding + "\r\n", wire);
        size_t at = 0;
        while (at < input.size()) {
            size_t n = std::min<size_t>(4000, input.size() - at);
            // The end is not flagged, even on the last piece, because the writers may still be
            // paused with data to deliver. Telk_writers_finish ends the stream after everything
            // has been drained.
            ASSERT_EQ(Telk_http_write_response(h.t, input.data() + at, n, false), TELKE_OK) << h.errbuf;
            at += n;
            // One unpause is not enough, since the callback pauses again on every other call. The
            // cap turns a writer that never gets going into a failed check instead of an endless
            // loop.
            for (int i = 0; i < 100000 && Telk_writers_paused(h.t); ++i)
                ASSERT_EQ(Telk_writers_unpause(h.t), TELKE_OK) << h.errbuf;
        }
        for (int i = 0; i < 100000 && Telk_writers_paused(h.t); ++i)
            ASSERT_EQ(Telk_writers_unpause(h.t), TELKE_OK) << h.errbuf;
        ASSERT_EQ(Telk_writers_finish(h.t), TELKE_OK) << h.errbuf;
        EXPECT_EQ(p.bytes, total);
        EXPECT_FALSE(p.bad_byte);
    }
}

TEST(ContentDecoding, MaxFilesizeBoundsTheDecodedBody)
{
    std::string const wire = encode("gzip", std::string(1 << 20, 'a'));
    Handle h;
    ASSERT_LT(wire.size(), 5000u); // the Content-Length is within the limit
    telk_easy_setopt(h.easy, TELKOPT_MAXFILESIZE, 5000L);
    EXPECT_EQ(h.feed(response("Content-Encoding: gzip\r\n", wire)), TELKE_FILESIZE_EXCEEDED);
    // The part of the body within the limit is still delivered; only what lies beyond is withheld.
    EXPECT_EQ(h.sink.body, std::string(5000, 'a'));
    // The message counts 16384 bytes and not the 1048576 of the full body, so the limit trips
    // during decoding rather than after it.
    EXPECT_STREQ(h.errbuf, "Exceeded the maximum allowed file size (5000) with 16384 bytes");
}

} // namespace
} // namespace telk

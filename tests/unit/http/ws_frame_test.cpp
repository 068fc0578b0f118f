// The WebSocket frame decoder over every split of its input, and the frame headers the encoder writes.
#include "easy/transfer.h"
#include "http/ws.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk::WsDecoder;

// One callback from the decoder with its payload copied out. collect appends these in arrival
// order, and decode joins those of one frame by offset, so a test can compare whole frames however
// the input was cut.
struct Piece {
    int flags;
    int64_t offset;
    int64_t payload_len;
    std::string data;
};

TELKcode collect(void* user, int flags, int64_t offset, int64_t payload_len, unsigned char const* buf,
                 size_t n, size_t* taken)
{
    // user is the pieces vector that decode hands to Telk_ws_decode. Building the string from a
    // pointer and a length keeps zero bytes in the payload.
    auto* out = static_cast<std::vector<Piece>*>(user);
    out->push_back({flags, offset, payload_len, std::string(reinterpret_cast<char const*>(buf), n)});
    *taken = n;
    return TELKE_OK;
}

// Decodes in pieces of step bytes; the pieces of each frame joined.
TELKcode decode(std::string const& in, size_t step, std::vector<Piece>* frames)
{
    // The decoder outlives the loop because a header may be cut between calls: at step 1, the two
    // bytes 0x81 0x05 arrive in separate calls.
    WsDecoder d;
    telk::Telk_ws_decoder_reset(&d);
    std::vector<Piece> pieces;
    for (size_t pos = 0; pos < in.size(); pos += step) {
        size_t n = std::min(step, in.size() - pos);
        size_t used = 0;
        TELKcode rc = telk::Telk_ws_decode(
            &d, nullptr, reinterpret_cast<unsigned char const*>(in.data()) + pos, n, &used, collect, &pieces);
        // An error returns before frames is touched, so the caller's vector keeps its old content.
        if (rc != TELKE_OK)
            return rc;
        // The loop advances by step whatever the decoder used, so bytes left unused would be
        // skipped and the following frames misread.
        EXPECT_EQ(used, n);
    }
    frames->clear();
    for (Piece const& p : pieces) {
        // Offset 0 opens a frame and a larger offset continues the last one. The joined entry
        // keeps the flags and payload_len of its first piece. The empty check keeps back() off an
        // empty vector.
        if (p.offset == 0 || frames->empty())
            frames->push_back(p);
        else
            frames->back().data += p.data;
    }
    return TELKE_OK;
}

std::string bytes(std::initializer_list<int> b)
{
    // Pushing the values one by one keeps zero bytes, which a plain string literal would end at.
    std::string s;
    for (int c : b)
        s.push_back(char(c));
    return s;
}

TEST(WsDecode, FrameShapesInAnySplit)
{
    // 300 is 0x012c and 70000 is 0x11170, the values written big-endian in the extended length
    // fields below.
    std::string text300(300, 't');
    std::string bin(70000, '\x5a');
    std::string in = bytes({0x81, 0x05}) + "hello" +                              // 7-bit length
                     bytes({0x81, 0x7e, 0x01, 0x2c}) + text300 +                  // 16-bit length
                     bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}) + bin + // 64-bit length
                     bytes({0x01, 0x03}) + "abc" + bytes({0x89, 0x01}) + "p" +    // PING between fragments
                     bytes({0x80, 0x02}) + "de" + bytes({0x82, 0x00}) +           // the end; an empty frame
                     bytes({0x88, 0x02, 0x03, 0xe8});                             // CLOSE 1000
    // Step 1 cuts inside each header and length field, 3 and 7 put the cuts at shifting places,
    // and in.size() gives all frames in one call.
    for (size_t step : {size_t(1), size_t(3), size_t(7), in.size()}) {
        SCOPED_TRACE(step);
        std::vector<Piece> f;
        ASSERT_EQ(decode(in, step, &f), TELKE_OK);
        // Each fragment counts as a frame of its own, and so does the PING between them. The
        // assert also guards the indexing below.
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[0].flags, TELKWS_TEXT);
        EXPECT_EQ(f[0].data, "hello");
        EXPECT_EQ(f[1].data, text300);
        EXPECT_EQ(f[2].flags, TELKWS_BINARY);
        EXPECT_EQ(f[2].payload_len, 70000);
        // Comparing inside EXPECT_TRUE keeps a failure from printing 70000 bytes.
        EXPECT_TRUE(f[2].data == bin);
        EXPECT_EQ(f[3].flags, TELKWS_TEXT | TELKWS_CONT);
        EXPECT_EQ(f[4].flags, TELKWS_PING);
        EXPECT_EQ(f[5].flags, TELKWS_TEXT); // the final fragment takes the message's type
        EXPECT_EQ(f[5].data, "de");
        EXPECT_EQ(f[6].flags, TELKWS_BINARY);
        // An empty frame must still cause one callback, or it would be missing from the list.
        EXPECT_EQ(f[6].payload_len, 0);
        EXPECT_EQ(f[7].flags, TELKWS_CLOSE);
        EXPECT_EQ(f[7].data, bytes({0x03, 0xe8}));
    }
}

TEST(WsDecode, RefusesWhatTheServerMustNotSend)
{
    std::string const bad[] = {
        bytes({0x81, 0x85, 1, 2, 3, 4}) + "hello",               // masked
        bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1}),          // length with the top bit set
        bytes({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'), // PING above 125 bytes
        bytes({0x09, 0x01}) + "p",                               // PING without FIN
        bytes({0x80, 0x01}) + "x",                               // continuation of nothing
        bytes({0x01, 0x01}) + "a" + bytes({0x81, 0x01}) + "b",   // a new message inside one
        bytes({0xc1, 0x01}) + "x",                               // reserved bit
        bytes({0x83, 0x01}) + "x",                               // unknown opcode
    };
    for (std::string const& in : bad) {
        std::vector<Piece> f;
        // Fed byte by byte, the error may come at whichever byte reveals the fault; decode returns
        // at the first one.
        EXPECT_EQ(decode(in, 1, &f), TELKE_RECV_ERROR) << testing::PrintToString(in);
    }
}

TEST(WsEncode, HeadersFollowTheFlagsAndLength)
{
    TELK* h = telk_easy_init();
    telk::Transfer* t = telk::Telk_transfer_of(h);
    unsigned char const mask[4] = {1, 2, 3, 4};
    // The longest header is 2 bytes, 8 of extended length and 4 of mask: 14.
    unsigned char out[14];
    size_t n = 0;
    // Carries the open-message state from one call to the next, so the order of the calls below
    // matters.
    bool frag = false;
    // 126 is the first length that needs the 16-bit field: the second byte is 0x80 for the mask
    // plus 126, 0xfe, then 0x007e.
    ASSERT_EQ(telk::Telk_ws_frame_head(t, TELKWS_TEXT, &frag, 126, mask, out, &n), TELKE_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), bytes({0x81, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}));
    ASSERT_EQ(telk::Telk_ws_frame_head(t, TELKWS_BINARY, &frag, 70000, mask, out, &n), TELKE_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n),
              bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70, 1, 2, 3, 4}));
    // TEXT+CONT, CONT, TEXT: the first bytes of a fragmented message.
    std::string firsts;
    for (int f : {TELKWS_TEXT | TELKWS_CONT, TELKWS_CONT, TELKWS_TEXT}) {
        ASSERT_EQ(telk::Telk_ws_frame_head(t, f, &frag, 1, mask, out, &n), TELKE_OK);
        firsts.push_back(char(out[0]));
    }
    // 0x01 is TEXT without FIN, 0x00 a continuation, 0x80 a continuation with FIN. The last call
    // passes TEXT, yet the open message turns its opcode into 0.
    EXPECT_EQ(firsts, bytes({0x01, 0x00, 0x80}));
    // The final fragment closes the message; the CONT and zero-flag refusals below rely on none
    // being open.
    EXPECT_FALSE(frag);
    EXPECT_EQ(telk::Telk_ws_frame_head(t, TELKWS_PING | TELKWS_CONT, &frag, 1, mask, out, &n),
              TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk::Telk_ws_frame_head(t, TELKWS_CONT, &frag, 1, mask, out, &n), TELKE_SEND_ERROR);
    EXPECT_EQ(telk::Telk_ws_frame_head(t, 0, &frag, 1, mask, out, &n), TELKE_SEND_ERROR);
    EXPECT_EQ(telk::Telk_ws_frame_head(t, TELKWS_TEXT | TELKWS_BINARY, &frag, 1, mask, out, &n),
              TELKE_SEND_ERROR);
    telk_easy_cleanup(h);
}

} // namespace

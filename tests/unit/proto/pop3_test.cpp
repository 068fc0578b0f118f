// The POP3 pieces that need no server: the end-of-response test and the body decoder, which removes
// the dot-stuffing and finds the terminator however the received bytes are cut.
#include "proto/pop3.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using namespace telk;

TEST(Pop3, EndOfResponse)
{
    struct {
        char const* line;
        bool capa;
        bool ends;
        int code;
    } const cases[] = {
        {"+OK ready\r\n", false, true, '+'}, {"-ERR no\r\n", false, true, '-'},
        {"-ER\r\n", false, false, 0},        {"+ Y2hhbA==\r\n", false, true, '*'},
        {"+\r\n", false, true, '*'},         {"1 47\r\n", false, false, 0},
        {"SASL PLAIN\r\n", true, true, '*'}, {".\r\n", true, true, '+'},
        {"-ERR x\r\n", true, true, '-'},
    };
    for (auto const& c : cases) {
        int code = 0;
        std::string line = c.line;
        EXPECT_EQ(Telk_pop3_endofresp(line.data(), line.size(), c.capa, &code), c.ends) << c.line;
        if (c.ends) {
            EXPECT_EQ(code, c.code) << c.line;
        }
    }
}

TELKcode append(void* ctx, char const* bytes, size_t n)
{
    static_cast<std::string*>(ctx)->append(bytes, n);
    return TELKE_OK;
}

// The wire bytes fed in two pieces cut at every position; what is delivered and whether it ended.
void expect_body(std::string const& wire, std::string const& message)
{
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        Pop3BodyState st{2, 2};
        std::string out;
        bool ended = false;
        ASSERT_EQ(Telk_pop3_body(&st, wire.data(), cut, append, &out, &ended), TELKE_OK);
        if (!ended) {
            ASSERT_EQ(Telk_pop3_body(&st, wire.data() + cut, wire.size() - cut, append, &out, &ended),
                      TELKE_OK);
        }
        EXPECT_TRUE(ended) << "cut at " << cut;
        EXPECT_EQ(out, message) << "cut at " << cut;
    }
}

TEST(Pop3, BodyIsUnstuffedAndEndsAtTheTerminatorAtEveryCut)
{
    expect_body("A\r\n..B\r\n.\r\n", "A\r\n.B\r\n");
    expect_body(".\r\n", "");
    expect_body("..x\r\n.\r\n", ".x\r\n");
    expect_body("\r\n.\r\n", "\r\n");
    expect_body("a\r\r\n..\r\n.\r\nignored", "a\r\r\n.\r\n");
    expect_body("x\r\n.y\r\n.\r\n", "x\r\n.y\r\n"); // a dot not doubled stays
    expect_body("l1\r\nl2\r\n\r\n.\r\n", "l1\r\nl2\r\n\r\n");
    expect_body("a.\r\n.b\r\n.\r\n", "a.\r\n.b\r\n");
}

TEST(Pop3, BodyWithoutTerminatorKeepsWaiting)
{
    Pop3BodyState st{2, 2};
    std::string out;
    bool ended = true;
    ASSERT_EQ(Telk_pop3_body(&st, "abc\r\n.", 6, append, &out, &ended), TELKE_OK);
    EXPECT_FALSE(ended);
    EXPECT_EQ(out, "abc");
    ASSERT_EQ(Telk_pop3_body(&st, "\r", 1, append, &out, &ended), TELKE_OK);
    EXPECT_FALSE(ended);
    ASSERT_EQ(Telk_pop3_body(&st, "x", 1, append, &out, &ended), TELKE_OK);
    EXPECT_FALSE(ended);
    EXPECT_EQ(out, "abc\r\n.\rx");
}

} // namespace

// The SMTP pieces that need no server: the end-of-response test and the end-of-body reader, which
// doubles a dot starting a line and appends the end mark however the body is cut into reads.
#include "easy/transfer.h"
#include "engine/creader.h"
#include "proto/smtp.h"
#include "util/result.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using namespace telk;

TEST(Smtp, EndOfResponse)
{
    struct {
        char const* line;
        bool intermediate;
        bool ends;
        int code;
    } const cases[] = {
        {"250 OK\r\n", false, true, 250},     {"250-SIZE 1000\r\n", false, false, 0},
        {"250-SIZE 1000\r\n", true, true, 1}, {"354\r\n", false, true, 354},
        {"001 one\r\n", false, true, 0},      {"001\r\n", false, true, 0},
        {"25 x\r\n", false, false, 0},        {"2a0 x\r\n", false, false, 0},
        {"220\n", false, false, 0},           {"550 5.1.1 no\r\n", true, true, 550},
    };
    for (auto const& c : cases) {
        int code = 0;
        std::string line = c.line;
        EXPECT_EQ(Telk_smtp_endofresp(line.data(), line.size(), c.intermediate, &code), c.ends) << c.line;
        if (c.ends) {
            EXPECT_EQ(code, c.code) << c.line;
        }
    }
}

// The body through "cr-smtp-eob" over a fixed buffer, read in pieces of chunk bytes.
std::string through_eob(std::string const& body, size_t chunk)
{
    TELK* easy = telk_easy_init();
    Transfer* t = Telk_transfer_of(easy);
    std::string out;
    EXPECT_EQ(Telk_reader_set_buf(t, body.data(), body.size()), TELKE_OK);
    Result<ClientReader*> r = Telk_reader_create(t, &Telk_smtp_eob_reader, READER_PHASE_CONTENT_ENCODE);
    EXPECT_TRUE(r.is_ok());
    EXPECT_EQ(Telk_reader_add(t, r.value()), TELKE_OK);
    std::vector<char> buf(chunk);
    for (int guard = 0; guard < 100000; ++guard) {
        size_t n = 0;
        bool eos = false;
        if (Telk_client_read(t, buf.data(), buf.size(), &n, &eos) != TELKE_OK) {
            out += "<error>";
            break;
        }
        out.append(buf.data(), n);
        if (eos)
            break;
        if (!n) {
            out += "<stalled>";
            break;
        }
    }
    telk_easy_cleanup(easy);
    return out;
}

TEST(Smtp, EndOfBodyReaderStuffsDotsAtEveryCut)
{
    struct {
        char const* name;
        std::string body;
        std::string wire;
    } const cases[] = {
        {"inner dot", "a\r\n.b", "a\r\n..b\r\n.\r\n"},
        {"empty", "", ".\r\n"},
        {"ends with crlf", "a\r\n", "a\r\n.\r\n"},
        {"ends with lone dot", "a\r\n.", "a\r\n..\r\n.\r\n"},
        {"leading dot", ".x", "..x\r\n.\r\n"},
        {"dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"lf only is no line start", "a\n.b", "a\n.b\r\n.\r\n"},
        {"cr cr lf dot", "a\r\r\n.b", "a\r\r\n..b\r\n.\r\n"},
        {"no dots", "hello world", "hello world\r\n.\r\n"},
    };
    for (auto const& c : cases) {
        for (size_t chunk = 1; chunk <= c.body.size() + 6; ++chunk)
            EXPECT_EQ(through_eob(c.body, chunk), c.wire) << c.name << ", reads of " << chunk;
    }
}

} // namespace

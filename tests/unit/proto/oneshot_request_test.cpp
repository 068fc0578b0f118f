// The request texts of the dict and gopher schemes, built from decoded URL paths.
#include "proto/dict.h"
#include "proto/gopher.h"
#include "util/alloc.h"
#include "util/dynbuf.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using telk::DynBuf;

struct DictCase {
    char const* path;
    char const* command; // the line between CLIENT and QUIT
    bool word_missing;
};

TEST(DictRequest, FormsGiveTheirCommandLine)
{
    DictCase const cases[] = {
        {"/d:hello", "DEFINE ! hello", false},
        {"/DEFINE:hello:tiny", "DEFINE tiny hello", false},
        {"/lookup:hello:tiny:extra", "DEFINE tiny hello", false},
        {"/m:hello::prefix", "MATCH ! prefix hello", false},
        {"/Match:ap:tiny:prefix", "MATCH tiny prefix ap", false},
        {"/m:ap:tiny", "MATCH tiny . ap", false},
        {"/find:", "MATCH ! . default", true},
        {"/d:", "DEFINE ! default", true},
        {"/d:two words:tiny", "DEFINE tiny two\\ words", false},
        {"/d:it's\\\"q\x7f", "DEFINE ! it\\'s\\\\\\\"q\\\x7f", false},
        {"/SHOW:DB", "SHOW DB", false},
        {"/show:strat:x", "show strat x", false},
        {"/", "", false},
    };
    for (DictCase const& c : cases) {
        DynBuf out(100000);
        bool missing = false;
        ASSERT_EQ(telk::Telk_dict_request(c.path, &out, &missing), TELKE_OK) << c.path;
        EXPECT_EQ(std::string(out.c_str(), out.length()),
                  std::string("CLIENT libtelk 8.13.0\r\n") + c.command + "\r\nQUIT\r\n")
            << c.path;
        EXPECT_EQ(missing, c.word_missing) << c.path;
    }
}

TEST(DictRequest, QuotedWordOverTheBufferIsOutOfMemory)
{
    // The quoting buffer holds 10000 bytes with its terminating NUL: 4999 quoted blanks and one more
    // byte fit, 5000 quoted blanks do not.
    std::string fits = "/d:" + std::string(4999, ' ') + "x";
    std::string over = "/d:" + std::string(5000, ' ');
    DynBuf out(100000);
    bool missing = false;
    EXPECT_EQ(telk::Telk_dict_request(fits.c_str(), &out, &missing), TELKE_OK);
    out.reset();
    EXPECT_EQ(telk::Telk_dict_request(over.c_str(), &out, &missing), TELKE_OUT_OF_MEMORY);
}

TEST(GopherSelector, TakesThePathPastTheItemType)
{
    struct Case {
        char const* request;
        std::string selector;
    } const cases[] = {
        {"/", ""},
        {"/1", ""},
        {"/0/file%20name", "/file name"},
        {"/7/search?query%20words", "/search?query words"},
        {"/1x", "x"},
    };
    for (Case const& c : cases) {
        char* sel = nullptr;
        size_t len = 99;
        ASSERT_EQ(telk::Telk_gopher_selector(c.request, &sel, &len), TELKE_OK) << c.request;
        EXPECT_EQ(std::string(sel, len), c.selector) << c.request;
        telk::tfree(sel);
    }
}

TEST(GopherSelector, RefusesBytesASelectorLineCannotHold)
{
    for (char const* request : {"/0/a%00b", "/0/a%0Db", "/0/a%0ab", "/0/x?y%0D%0Az"}) {
        char* sel = reinterpret_cast<char*>(1);
        size_t len = 0;
        EXPECT_EQ(telk::Telk_gopher_selector(request, &sel, &len), TELKE_URL_MALFORMAT) << request;
        EXPECT_EQ(sel, nullptr);
    }
}

} // namespace

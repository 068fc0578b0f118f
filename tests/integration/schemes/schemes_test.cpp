// dict and gopher transfers against dictd and gophernicus on loopback, started by run_servers.sh as a
// ctest fixture. TELK_TEST_SCHEMES_DIR names its directory (NAME.port per server, the gopher tree);
// the cases of a server that cannot be reached skip.
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using telk_test::collect;
using telk_test::read_file;

// The port of the named server of the fixture, 0 when it is not there or does not answer.
int server_port(char const* name, std::string* dir = nullptr)
{
    char const* d = std::getenv("TELK_TEST_SCHEMES_DIR");
    if (!d)
        return 0;
    if (dir)
        *dir = d;
    int port = std::atoi(read_file(std::string(d) + "/" + name + ".port").c_str());
    return port > 0 && telk_test::reachable(port) ? port : 0;
}

struct Result {
    TELKcode code;
    std::string body;
    std::string headers;
    std::string sent; // the data traced as outgoing
    std::string notes;
    std::string error;
};

int trace(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    Result* r = static_cast<Result*>(userp);
    if (type == TELKINFO_DATA_OUT || type == TELKINFO_HEADER_OUT)
        r->sent.append(data, size);
    else if (type == TELKINFO_TEXT)
        r->notes.append(data, size);
    return 0;
}

Result fetch(std::string const& url)
{
    Result r;
    char errbuf[TELK_ERROR_SIZE] = "";
    TELK* h = telk_easy_init();
    EXPECT_NE(h, nullptr);
    telk_easy_setopt(h, TELKOPT_URL, url.c_str());
    telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
    telk_easy_setopt(h, TELKOPT_WRITEDATA, &r.body);
    telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect);
    telk_easy_setopt(h, TELKOPT_HEADERDATA, &r.headers);
    telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
    telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, trace);
    telk_easy_setopt(h, TELKOPT_DEBUGDATA, &r);
    telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf);
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 20000L);
    r.code = telk_easy_perform(h);
    r.error = errbuf;
    telk_easy_cleanup(h);
    return r;
}

class Dict : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = server_port("dict");
        if (!port_)
            GTEST_SKIP() << "dictd not reachable (TELK_TEST_SCHEMES_DIR)";
    }
    std::string url(char const* path) const { return "dict://127.0.0.1:" + std::to_string(port_) + path; }
    int port_ = 0;
};

TEST_F(Dict, DefineReturnsTheDefinitionAndTheServerSaysBye)
{
    Result r = fetch(url("/d:hello:tiny"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_EQ(r.sent, "CLIENT libtelk 8.13.0\r\nDEFINE tiny hello\r\nQUIT\r\n");
    EXPECT_NE(r.body.find("151 \"hello\" tiny"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("a greeting"), std::string::npos);
    EXPECT_NE(r.body.find("221 "), std::string::npos);
}

TEST_F(Dict, WordWithABlankIsQuotedSoTheServerFindsIt)
{
    Result r = fetch(url("/define:two%20words:tiny"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.body.find("a phrase with a blank"), std::string::npos) << r.body;
}

TEST_F(Dict, MatchWithStrategyListsTheWords)
{
    Result r = fetch(url("/m:ap:tiny:prefix"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.body.find("152 2 matches found"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("tiny \"apple\""), std::string::npos);
    EXPECT_NE(r.body.find("tiny \"apricot\""), std::string::npos);
}

TEST_F(Dict, MissingWordMatchesDefaultWithANote)
{
    Result r = fetch(url("/find:"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.notes.find("lookup word is missing"), std::string::npos);
    EXPECT_NE(r.sent.find("MATCH ! . default\r\n"), std::string::npos) << r.sent;
    EXPECT_NE(r.body.find("552 "), std::string::npos) << r.body; // no match
}

TEST_F(Dict, RawCommandShowsTheDatabases)
{
    Result r = fetch(url("/SHOW:DB"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.body.find("tiny \"tiny test dictionary\""), std::string::npos) << r.body;
}

TEST_F(Dict, ControlBytesInThePathAreRefusedBeforeSending)
{
    Result r = fetch(url("/d:hello%0D%0AQUIT"));
    EXPECT_EQ(r.code, TELKE_URL_MALFORMAT);
    EXPECT_EQ(r.sent, "");
}

class Gopher : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = server_port("gopher", &dir_);
        if (!port_)
            GTEST_SKIP() << "gophernicus not reachable (TELK_TEST_SCHEMES_DIR)";
    }
    std::string url(char const* path) const { return "gopher://127.0.0.1:" + std::to_string(port_) + path; }
    int port_ = 0;
    std::string dir_;
};

TEST_F(Gopher, EmptySelectorGivesTheMenu)
{
    for (char const* path : {"/", "/1"}) {
        Result r = fetch(url(path));
        ASSERT_EQ(r.code, TELKE_OK) << r.error;
        EXPECT_EQ(r.sent, "\r\n") << path;
        EXPECT_EQ(r.headers, "\r\n") << path;
        EXPECT_NE(r.body.find("welcome to the test tree"), std::string::npos) << r.body;
    }
}

TEST_F(Gopher, TextFileWithEncodedBlankInItsName)
{
    Result r = fetch(url("/0/file%20name.txt"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_EQ(r.headers, "/file name.txt\r\n");
    // The server sends text items with CR LF line ends.
    EXPECT_EQ(r.body, "line one\r\nline two\r\n");
}

TEST_F(Gopher, BinaryFileArrivesByteExact)
{
    Result r = fetch(url("/9/bin.dat"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    std::string want = read_file(dir_ + "/gopher/bin.dat");
    ASSERT_EQ(want.size(), 70000u);
    EXPECT_TRUE(r.body == want) << "got " << r.body.size() << " bytes";
}

TEST_F(Gopher, SelectorsWithZeroOrLineEndBytesAreRefusedUnsent)
{
    for (char const* path : {"/0/a%00b", "/0/dir%0D%0A/bin.dat"}) {
        Result r = fetch(url(path));
        EXPECT_EQ(r.code, TELKE_URL_MALFORMAT) << path;
        EXPECT_EQ(r.sent, "") << path;
    }
}

} // namespace

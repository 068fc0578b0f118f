// POP3 against a real dovecot on loopback, started by run_dovecot.sh as a ctest fixture.
// TELK_TEST_DOVECOT_DIR names its directory: port_pop3 (STLS offered), port_pop3s (TLS from the
// start), certs/ca.pem, and messages/N.msg, the three messages in telkuser's maildir as stored. Every case
// skips without the server.
#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using telk_test::collect;
using telk_test::Driver;
using telk_test::read_file;

// Logs in to a POP3 mailbox, fetches and lists its messages, and compares the results with the
// message files on disk and with the protocol trace. server() finds the ports and directory once,
// and url() and message() build on it, so each test checks for the server first. An Easy gathers
// the body, trace and error text of one transfer. The retrieval and login tests take their cases
// from tables, while the listing and custom command tests spell theirs out. The tests count on the
// mailbox holding exactly three messages.
struct Server {
    int port = 0;
    int port_tls = 0;
    std::string dir;
};

// The lambda runs on the first call only, and later calls share its result. The TLS port is read
// only when the plain port was found, so a port of 0 stands for no server at all.
Server const& server()
{
    static Server s = [] {
        Server v;
        v.port = telk_test::fixture_port("TELK_TEST_DOVECOT_DIR", &v.dir);
        if (v.port)
            v.port_tls = std::atoi(read_file(v.dir + "/port_pop3s").c_str());
        return v;
    }();
    return s;
}

#define REQUIRE_SERVER()                                                                                     \
    if (!server().port)                                                                                      \
    GTEST_SKIP() << "dovecot not running"

// login goes into the URL as it is, so it must already be in URL form, with any ";AUTH=" option in
// place. tls switches scheme and port together, since the TLS port expects a handshake at once.
std::string url(std::string const& path, std::string const& login = "telkuser:telkpass", bool tls = false)
{
    return std::string(tls ? "pop3s://" : "pop3://") + login +
           "@127.0.0.1:" + std::to_string(tls ? server().port_tls : server().port) + path;
}

std::string message(int n)
{
    return read_file(server().dir + "/messages/" + std::to_string(n) + ".msg");
}

// Message data is not logged, so a search of the log cannot match text from a mail body.
int record(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    std::string* log = static_cast<std::string*>(userp);
    if (type == TELKINFO_TEXT || type == TELKINFO_HEADER_IN || type == TELKINFO_HEADER_OUT)
        log->append(type == TELKINFO_TEXT        ? "* "
                    : type == TELKINFO_HEADER_IN ? "< "
                                                 : "> ")
            .append(data, size);
    return 0;
}

// The handle keeps pointers to body, log and err, so the object must not move while the handle
// lives.
struct Easy {
    TELK* h = telk_easy_init();
    std::string body;
    std::string log;
    // Starts out empty so that it can be printed even if the transfer wrote no error text.
    char err[TELK_ERROR_SIZE] = "";
    explicit Easy(std::string const& u)
    {
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &log);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        telk_easy_setopt(h, TELKOPT_TIMEOUT, 60L);
        telk_easy_setopt(h, TELKOPT_CAINFO, (server().dir + "/certs/ca.pem").c_str());
    }
    ~Easy() { telk_easy_cleanup(h); }
    // The mark in front and the line end behind make this match a whole command: sent("LIST 2") is
    // not satisfied by "LIST 20".
    bool sent(std::string const& line) const { return log.find("> " + line + "\r\n") != std::string::npos; }
};

struct RetrCase {
    char const* name;
    int msg;
    Driver driver;
    int tls; // 0 plain, 1 STLS, 2 from the start
};

class Pop3Retr : public ::testing::TestWithParam<RetrCase> {};

TEST_P(Pop3Retr, MessageArrivesAsStoredWithDotsUnstuffed)
{
    REQUIRE_SERVER();
    RetrCase const& c = GetParam();
    Easy e(url("/" + std::to_string(c.msg), "telkuser:telkpass", c.tls == 2));
    // Only the STLS cases need the option; for tls == 2 the pop3s scheme in the URL already asks
    // for TLS.
    if (c.tls == 1)
        telk_easy_setopt(e.h, TELKOPT_USE_SSL, static_cast<long>(TELKUSESSL_ALL));
    ASSERT_EQ(telk_test::run_transfer(e.h, c.driver), TELKE_OK) << e.err << "\n" << e.log;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole messages; the first 300
    // bytes are shown instead.
    EXPECT_TRUE(e.body == message(c.msg)) << e.body.substr(0, 300);
    EXPECT_TRUE(e.sent("RETR " + std::to_string(c.msg))) << e.log;
    if (c.tls == 1) {
        EXPECT_TRUE(e.sent("STLS")) << e.log;
    }
}

// The cases spread the three messages, three drivers and three TLS modes over five transfers
// instead of trying every combination. Their names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, Pop3Retr,
                         ::testing::Values(RetrCase{"dots", 1, Driver::Easy, 0},
                                           RetrCase{"lone_dot", 2, Driver::Multi, 0},
                                           RetrCase{"long", 3, Driver::Socket, 0},
                                           RetrCase{"stls", 1, Driver::Easy, 1},
                                           RetrCase{"implicit_tls", 3, Driver::Multi, 2}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Pop3, ListsTheMailboxAndOneMessage)
{
    REQUIRE_SERVER();
    Easy all(url("/"));
    ASSERT_EQ(telk_easy_perform(all.h), TELKE_OK) << all.err << "\n" << all.log;
    std::string expect;
    // LIST gives number and size, so a first file of 120 bytes would make the first line "1 120".
    // The sizes are taken from the files, which therefore have to match what the server counts.
    for (int i = 1; i <= 3; ++i)
        expect += std::to_string(i) + " " + std::to_string(message(i).size()) + "\r\n";
    EXPECT_EQ(all.body, expect);
    Easy one(url("/2"));
    telk_easy_setopt(one.h, TELKOPT_DIRLISTONLY, 1L);
    ASSERT_EQ(telk_easy_perform(one.h), TELKE_OK) << one.err << "\n" << one.log;
    EXPECT_TRUE(one.sent("LIST 2")) << one.log;
    // LIST with a number is answered on the status line alone, and that line is not part of the
    // body.
    EXPECT_EQ(one.body, "");
}

TEST(Pop3, CustomCommandsWithOneAndSeveralLines)
{
    REQUIRE_SERVER();
    // The path decodes to "3 0" and follows the custom command as its argument. TOP with 0 lines
    // returns just the header and the blank line after it.
    Easy top(url("/3%200"));
    telk_easy_setopt(top.h, TELKOPT_CUSTOMREQUEST, "TOP");
    ASSERT_EQ(telk_easy_perform(top.h), TELKE_OK) << top.err << "\n" << top.log;
    EXPECT_TRUE(top.sent("TOP 3 0")) << top.log;
    EXPECT_EQ(top.body, "Subject: three\r\n\r\n");
    Easy stat(url("/"));
    telk_easy_setopt(stat.h, TELKOPT_CUSTOMREQUEST, "STAT");
    ASSERT_EQ(telk_easy_perform(stat.h), TELKE_OK) << stat.err << "\n" << stat.log;
    EXPECT_EQ(stat.body, "");
    // The space after the 3 closes the message count, so a count such as 30 would not match.
    EXPECT_NE(stat.log.find("< +OK 3 "), std::string::npos) << stat.log;
    Easy bad(url("/99"));
    EXPECT_EQ(telk_easy_perform(bad.h), TELKE_WEIRD_SERVER_REPLY) << bad.log;
}

// ---- Each login method, and a wrong password for each.

struct LoginCase {
    char const* name;
    char const* options; // login options after the user name
    char const* first;   // the first login command sent
};

class Pop3Login : public ::testing::TestWithParam<LoginCase> {};

TEST_P(Pop3Login, LogsInAndIsRefusedWithAWrongPassword)
{
    REQUIRE_SERVER();
    LoginCase const& c = GetParam();
    Easy ok(url("/1", std::string("telkuser") + c.options + ":telkpass"));
    ASSERT_EQ(telk_easy_perform(ok.h), TELKE_OK) << ok.err << "\n" << ok.log;
    // Matched as a prefix without a line end, because some mechanisms may put more on the same
    // line.
    EXPECT_NE(ok.log.find(std::string("> ") + c.first), std::string::npos) << ok.log;
    // A line with only "*" cancels a SASL exchange. Without this check a mechanism could fail,
    // another could take over, and the login would still look fine.
    EXPECT_EQ(ok.log.find("> *\r\n"), std::string::npos) << "a mechanism was cancelled\n" << ok.log;
    EXPECT_TRUE(ok.body == message(1));
    EXPECT_EQ(ok.log.find("telkpass"), std::string::npos) << "the password appears in the trace";
    Easy bad(url("/1", std::string("telkuser") + c.options + ":wrong"));
    EXPECT_EQ(telk_easy_perform(bad.h), TELKE_LOGIN_DENIED) << bad.log;
}

// The first case names no mechanism and so tests the client's own choice. "+APOP" picks the APOP
// command, which is not a SASL mechanism and is therefore sent without AUTH.
INSTANTIATE_TEST_SUITE_P(Dovecot, Pop3Login,
                         ::testing::Values(LoginCase{"default_strongest", "", "AUTH DIGEST-MD5"},
                                           LoginCase{"plain", ";AUTH=PLAIN", "AUTH PLAIN"},
                                           LoginCase{"login", ";AUTH=LOGIN", "AUTH LOGIN"},
                                           LoginCase{"cram_md5", ";AUTH=CRAM-MD5", "AUTH CRAM-MD5"},
                                           LoginCase{"apop", ";AUTH=+APOP", "APOP telkuser ****"}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace

// FTP against the scripted server (odd_ftp_server.py): multi-line greetings, malformed and refused
// passive replies, a PASV reply naming another address, transfers aborted with 426 or never
// confirmed, an unterminated PWD quote, a 421, and an active-mode connection from a foreign address.
// TELK_TEST_ODD_FTP_DIR names the server's directory; every case skips when it cannot be reached.
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

// Fifty lines of 22 bytes, 1100 in all. The scripted server has to send exactly this text, since
// complete downloads are compared with it.
std::string const kFileData = [] {
    std::string s;
    for (int i = 0; i < 50; ++i)
        s += "the odd server's file\n";
    return s;
}();

// The lookup runs on the first call and its result is kept, a 0 included, so one failed lookup
// skips the remaining cases as well.
int port()
{
    static int p = telk_test::fixture_port("TELK_TEST_ODD_FTP_DIR");
    return p;
}

// Debug callback that turns the session into searchable text: a sent command is logged as ">
// PASV\r\n", a reply line with "< " and the library's own messages with "* ".
int record(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    std::string* log = static_cast<std::string*>(userp);
    log->append(type == TELKINFO_TEXT         ? "* "
                : type == TELKINFO_HEADER_IN  ? "< "
                : type == TELKINFO_HEADER_OUT ? "> "
                                              : "");
    // Other types, such as body data, got an empty prefix above and are left out here, so file
    // contents cannot satisfy a search of the log.
    if (type == TELKINFO_TEXT || type == TELKINFO_HEADER_IN || type == TELKINFO_HEADER_OUT)
        log->append(data, size);
    return 0;
}

// One transfer of file.txt with the case as user name.
struct OddRun {
    // The handle is given the addresses of body, log and err below, so an OddRun must stay where
    // it was built and not be copied.
    TELK* h = telk_easy_init();
    std::string body;
    std::string log;
    char err[TELK_ERROR_SIZE] = "";
    explicit OddRun(std::string const& scenario)
    {
        std::string url = "ftp://" + scenario + ":pw@127.0.0.1:" + std::to_string(port()) + "/dir/file.txt";
        telk_easy_setopt(h, TELKOPT_URL, url.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, telk_test::collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &log);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        // Upper bound for a scenario in which the server falls silent, so that a hang becomes a
        // failed test.
        telk_easy_setopt(h, TELKOPT_TIMEOUT, 30L);
    }
    // The destructor's body runs before the members are destroyed, so log still exists if cleanup
    // reports anything through record.
    ~OddRun() { telk_easy_cleanup(h); }
    bool logged(std::string const& text) const { return log.find(text) != std::string::npos; }
};

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in the test body,
// ahead of the first OddRun.
#define REQUIRE_SERVER()                                                                                     \
    if (!port())                                                                                             \
    GTEST_SKIP() << "scripted FTP server not running"

TEST(FtpOdd, MultiLineGreetingAndPlainDownload)
{
    REQUIRE_SERVER();
    OddRun r("plain");
    ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
    EXPECT_EQ(r.body, kFileData);
    // The hyphen after 220 marks a line that is not the last of the reply. Finding it shows that
    // the client read past it before logging in.
    EXPECT_TRUE(r.logged("< 220-second line\r\n"));
}

TEST(FtpOdd, RefusedEpsvFallsBackToPasv)
{
    REQUIRE_SERVER();
    OddRun r("epsv-refused");
    ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
    EXPECT_EQ(r.body, kFileData);
    // Both log lines are needed: the first shows that EPSV was tried and given up, the second that
    // the download came through PASV.
    EXPECT_TRUE(r.logged("Failed EPSV attempt. Disabling EPSV"));
    EXPECT_TRUE(r.logged("> PASV\r\n"));
}

TEST(FtpOdd, PasvReplyWithAnotherAddressIsSkipped)
{
    REQUIRE_SERVER();
    OddRun r("pasv-other-ip");
    ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
    EXPECT_EQ(r.body, kFileData);
    // The address in the reply is passed over, yet the whole file arrives, so the data connection
    // went to a host other than the one named.
    EXPECT_TRUE(r.logged("Skip 10.9.8.7 for data connection"));
}

TEST(FtpOdd, MalformedPassiveReplies)
{
    REQUIRE_SERVER();
    struct {
        char const* scenario;
        bool epsv;
        TELKcode want;
    } const cases[] = {
        {"bad-epsv", true, TELKE_FTP_WEIRD_PASV_REPLY},
        {"bad-pasv", false, TELKE_FTP_WEIRD_227_FORMAT},
    };
    for (auto const& c : cases) {
        OddRun r(c.scenario);
        // With EPSV off the client starts with PASV, so the malformed 227 reply is the one it
        // parses; with EPSV on, the other parser and error code are reached.
        telk_easy_setopt(r.h, TELKOPT_FTP_USE_EPSV, c.epsv ? 1L : 0L);
        EXPECT_EQ(telk_easy_perform(r.h), c.want) << c.scenario << "\n" << r.log;
    }
}

TEST(FtpOdd, DataConnectionRefusedWith425)
{
    REQUIRE_SERVER();
    OddRun r("425");
    EXPECT_EQ(telk_easy_perform(r.h), TELKE_FTP_COULDNT_RETR_FILE) << r.log;
    // The text carries the server's reply code, which tells this refusal from other causes of the
    // same error.
    EXPECT_STREQ(r.err, "RETR response: 425");
    EXPECT_TRUE(r.body.empty());
}

TEST(FtpOdd, TransferAbortedWith426IsAPartialFile)
{
    REQUIRE_SERVER();
    OddRun r("426");
    EXPECT_EQ(telk_easy_perform(r.h), TELKE_PARTIAL_FILE) << r.log;
    // Bytes that arrived before the abort stay delivered: four full lines make 88 bytes, and the
    // last 12 are "the odd serv".
    EXPECT_EQ(r.body, kFileData.substr(0, 100));
}

TEST(FtpOdd, MissingFinalReplyTimesOut)
{
    REQUIRE_SERVER();
    OddRun r("no-226");
    // Limits the wait for the closing reply to one second, well below the 30 seconds of the whole
    // transfer. The file itself is complete by then, but the result is still an error.
    telk_easy_setopt(r.h, TELKOPT_SERVER_RESPONSE_TIMEOUT, 1L);
    EXPECT_EQ(telk_easy_perform(r.h), TELKE_OPERATION_TIMEDOUT) << r.log;
    EXPECT_EQ(r.body, kFileData);
}

TEST(FtpOdd, UnterminatedPwdQuoteGivesNoEntryPath)
{
    REQUIRE_SERVER();
    OddRun r("pwd-unterminated");
    ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
    EXPECT_TRUE(r.logged("Failed to figure out path"));
    // Starts as a non-null dummy, so the null found afterwards must have been written by getinfo.
    // The pointer is never followed.
    char* entry = reinterpret_cast<char*>(1);
    ASSERT_EQ(telk_easy_getinfo(r.h, TELKINFO_FTP_ENTRY_PATH, &entry), TELKE_OK);
    EXPECT_EQ(entry, nullptr);
}

TEST(FtpOdd, Reply421EndsWithTimeout)
{
    REQUIRE_SERVER();
    OddRun r("421");
    EXPECT_EQ(telk_easy_perform(r.h), TELKE_OPERATION_TIMEDOUT) << r.log;
    // The same code also stands for a timer running out; this message shows that the 421 reply
    // caused it.
    EXPECT_TRUE(r.logged("We got a 421 - timeout"));
}

TEST(FtpOdd, ActiveConnectionFromAForeignAddressIsRefused)
{
    REQUIRE_SERVER();
    OddRun r("foreign-active");
    // Switches to active mode, in which the server connects to the client. The refused connection
    // does not end the transfer: the client goes on waiting and takes the file from a later one.
    telk_easy_setopt(r.h, TELKOPT_FTPPORT, "127.0.0.1");
    ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
    EXPECT_EQ(r.body, kFileData);
    EXPECT_TRUE(r.logged("Refused a data connection that did not come from the server's address"));
}

TEST(FtpOdd, LineBreakInAQuoteCommandSendsNothing)
{
    REQUIRE_SERVER();
    // One list entry that would read as two commands on the wire. It has to be rejected whole, so
    // DELE must not show up in the log.
    telk_slist* quote = telk_slist_append(nullptr, "NOOP\r\nDELE file.txt");
    OddRun r("plain");
    telk_easy_setopt(r.h, TELKOPT_QUOTE, quote);
    EXPECT_EQ(telk_easy_perform(r.h), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_FALSE(r.logged("DELE"));
    // The list belongs to the test and has to last until the transfer has returned.
    telk_slist_free_all(quote);
}

TEST(FtpOdd, AsciiLineEndsSplitAcrossReads)
{
    REQUIRE_SERVER();
    OddRun r("ascii-split");
    telk_easy_setopt(r.h, TELKOPT_TRANSFERTEXT, 1L);
    ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
    EXPECT_TRUE(r.logged("> TYPE A\r\n"));
    // Text mode turns CRLF into a bare LF. A pair whose CR ends one read and whose LF begins the
    // next must also give a single LF, so no CR may remain here.
    EXPECT_EQ(r.body, "one\ntwo\nthree\nfour\nfive\n");
}

// The body arrives in pieces with pauses, so reads find nothing waiting between them; the download
// must wait for the rest, with the size announced and without it.
TEST(FtpOdd, BodyArrivingInPiecesIsReadToTheEnd)
{
    REQUIRE_SERVER();
    for (char const* scenario : {"slow-body", "slow-body-nosize"}) {
        SCOPED_TRACE(scenario);
        OddRun r(scenario);
        ASSERT_EQ(telk_easy_perform(r.h), TELKE_OK) << r.err << r.log;
        EXPECT_EQ(r.body, kFileData);
    }
}

TEST(FtpOdd, RefusedAuthGoesOnInPlainTextOnlyWhenTried)
{
    REQUIRE_SERVER();
    OddRun tried("plain");
    telk_easy_setopt(tried.h, TELKOPT_USE_SSL, long(TELKUSESSL_TRY));
    ASSERT_EQ(telk_easy_perform(tried.h), TELKE_OK) << tried.err << tried.log;
    EXPECT_EQ(tried.body, kFileData);
    EXPECT_TRUE(tried.logged("> AUTH SSL\r\n"));
    EXPECT_TRUE(tried.logged("> AUTH TLS\r\n"));
    // The inner find locates AUTH TLS, and the search resumes one character later. Finding nothing
    // rules out a third attempt and, as AUTH SSL was logged too, proves that it came before AUTH
    // TLS.
    EXPECT_EQ(tried.log.find("> AUTH", tried.log.find("> AUTH TLS") + 1), std::string::npos); // two only

    OddRun required("plain");
    telk_easy_setopt(required.h, TELKOPT_USE_SSL, long(TELKUSESSL_ALL));
    EXPECT_EQ(telk_easy_perform(required.h), TELKE_USE_SSL_FAILED);
    // When TLS is required, the refusal must end the session before the login, so neither the user
    // name nor the password goes out in plain text.
    EXPECT_FALSE(required.logged("> USER"));
}

TEST(FtpOdd, PretBeforeThePassiveCommand)
{
    REQUIRE_SERVER();
    OddRun ok("pret-ok");
    telk_easy_setopt(ok.h, TELKOPT_FTP_USE_PRET, 1L);
    ASSERT_EQ(telk_easy_perform(ok.h), TELKE_OK) << ok.err << ok.log;
    // PRET announces the coming RETR with its file name, which the server needs before it picks a
    // data address.
    EXPECT_TRUE(ok.logged("> PRET RETR file.txt\r\n"));
    EXPECT_EQ(ok.body, kFileData);

    // In this scenario the server answers PRET with 550. The client then stops with an error of
    // its own and does not carry on without the command.
    OddRun refused("plain");
    telk_easy_setopt(refused.h, TELKOPT_FTP_USE_PRET, 1L);
    EXPECT_EQ(telk_easy_perform(refused.h), TELKE_FTP_PRET_FAILED);
    EXPECT_STREQ(refused.err, "PRET command not accepted: 550");
}

} // namespace

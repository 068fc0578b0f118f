// FTP transfers against a real vsftpd on loopback, started by run_vsftpd.sh as a ctest fixture.
// TELK_TEST_VSFTPD_DIR names its directory (anon/ is the anonymous root, home/ the local user's);
// every case skips when the server cannot be reached, the upload cases also without the local user.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk_test::collect;
using telk_test::Driver;
using telk_test::feed;
using telk_test::read_file;
using telk_test::Source;

// One record describes the running fixture. A port of 0 means no server was found; dir and user
// are then of no use, so callers check the port first.
struct Server {
    int port = 0;
    std::string dir;
    std::string user; // "name:password" of the local user, empty without one
};

Server const& server()
{
    // The static local runs this lambda once, on the first call, and all tests share its result. A
    // server that comes up later in the run is therefore not noticed.
    static Server s = [] {
        Server v;
        v.port = telk_test::fixture_port("TELK_TEST_VSFTPD_DIR", &v.dir);
        if (v.port) {
            v.user = read_file(v.dir + "/user");
            // The text goes straight into the login part of a URL, so the line end of the file
            // must come off. "joe:pw\r\n" loses both characters and becomes "joe:pw".
            while (!v.user.empty() && (v.user.back() == '\n' || v.user.back() == '\r'))
                v.user.pop_back();
        }
        return v;
    }();
    return s;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro placed directly in
// a test body. Inside a helper function it would leave only the helper and the test would carry
// on.
#define REQUIRE_SERVER()                                                                                     \
    if (!server().port)                                                                                      \
    GTEST_SKIP() << "vsftpd not running"
// The server check runs first because user is also empty when no server was found; the skip
// message then names the real reason.
#define REQUIRE_USER()                                                                                       \
    REQUIRE_SERVER();                                                                                        \
    if (server().user.empty())                                                                               \
    GTEST_SKIP() << "no local FTP user"

std::string url(std::string const& path, std::string const& login = "")
{
    return "ftp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(server().port) +
           path;
}

// The commands sent, and the whole conversation with the informational lines for failure messages.
struct Trace {
    std::string sent;
    std::string log;
};

// Outgoing commands go to both strings, while text and replies go to the log alone, so a search in
// sent cannot match something the server said. Other kinds of data, such as file contents, are
// dropped. The data comes with a length and is appended by that length, not as a terminated
// string.
int record_sent(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    Trace* tr = static_cast<Trace*>(userp);
    if (type == TELKINFO_HEADER_OUT)
        tr->sent.append(data, size);
    if (type == TELKINFO_TEXT || type == TELKINFO_HEADER_IN || type == TELKINFO_HEADER_OUT)
        tr->log.append(type == TELKINFO_TEXT        ? "* "
                       : type == TELKINFO_HEADER_IN ? "< "
                                                    : "> ")
            .append(data, size);
    return 0;
}

// A handle with the body collected and the commands it sent recorded.
struct Easy {
    // The handle holds the addresses of body, headers, trace and err, so an Easy must stay where
    // it was built while transfers run. The initializers run before the constructor body, so h and
    // the buffers exist when the options are set.
    TELK* h = telk_easy_init();
    std::string body;
    std::string headers;
    Trace trace;
    // This is a second name for trace.sent, not a copy: clearing sent empties the recorded
    // commands but leaves trace.log whole.
    std::string& sent = trace.sent;
    char err[TELK_ERROR_SIZE] = "";
    explicit Easy(std::string const& u)
    {
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_HEADERDATA, &headers);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record_sent);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &trace);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        // The limit of 60 seconds turns a hung data connection into a failed test instead of a
        // stuck run.
        telk_easy_setopt(h, TELKOPT_TIMEOUT, 60L);
    }
    ~Easy() { telk_easy_cleanup(h); }
    TELKcode perform() { return telk_easy_perform(h); }
    // The added line end makes the text match only up to the end of a command. "LIST" is found in
    // a bare "LIST" line but not in "LIST pub", and "NLST" does not count as "LIST". Commands with
    // a part that varies, such as a port number, are searched in sent directly instead.
    bool sent_command(std::string const& line) const { return sent.find(line + "\r\n") != std::string::npos; }
};

// The expected bytes are read from the directory the server itself serves, so the tests hold no
// second copy of the contents.
std::string anon_file(std::string const& name)
{
    return read_file(server().dir + "/anon/pub/" + name);
}

// ---- Downloads in passive mode, with each way of driving the transfer and both passive commands.

struct PassiveCase {
    Driver driver;
    bool epsv;
};

class FtpPassive : public ::testing::TestWithParam<PassiveCase> {};

// Each file gets a fresh handle, so the check for EPSV or PASV sees the commands of one transfer
// only. The opposite command must be missing too, which rules out a silent fallback from one to
// the other.
TEST_P(FtpPassive, DownloadIsByteExact)
{
    REQUIRE_SERVER();
    for (char const* name : {"hello.txt", "big.bin"}) {
        Easy e(url(std::string("/pub/") + name));
        telk_easy_setopt(e.h, TELKOPT_FTP_USE_EPSV, GetParam().epsv ? 1L : 0L);
        ASSERT_EQ(telk_test::run_transfer(e.h, GetParam().driver), TELKE_OK) << e.err << "\n" << e.trace.log;
        // Comparing inside EXPECT_TRUE keeps a mismatch in big.bin from printing the whole binary;
        // only the name and the size received are shown.
        EXPECT_TRUE(e.body == anon_file(name)) << name << ": " << e.body.size() << " bytes";
        EXPECT_TRUE(e.sent_command(GetParam().epsv ? "EPSV" : "PASV"));
        EXPECT_FALSE(e.sent_command(GetParam().epsv ? "PASV" : "EPSV"));
        long code = 0;
        telk_easy_getinfo(e.h, TELKINFO_RESPONSE_CODE, &code);
        // 226 is the reply that closes the data connection after a transfer. Seeing it as the last
        // code shows that the final reply was read and not just the data.
        EXPECT_EQ(code, 226);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FtpPassive,
                         ::testing::Values(PassiveCase{Driver::Easy, true}, PassiveCase{Driver::Easy, false},
                                           PassiveCase{Driver::Multi, true},
                                           PassiveCase{Driver::Socket, false}),
                         [](auto const& info) {
                             // Parameter names must be unique within a suite. Driver::Easy occurs
                             // twice, so the driver name alone would clash and the passive command
                             // is added to it.
                             return std::string(telk_test::driver_name({info.param.driver, info.index})) +
                                    (info.param.epsv ? "Epsv" : "Pasv");
                         });

// No login is given in the URL, so the client has to supply the anonymous user itself. The entry
// path is "/" because the anonymous root is all the server shows to this user.
TEST(Ftp, LoginReportsEntryPathAndAnonymousUser)
{
    REQUIRE_SERVER();
    Easy e(url("/pub/hello.txt"));
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_TRUE(e.sent_command("USER anonymous"));
    char* entry = nullptr;
    ASSERT_EQ(telk_easy_getinfo(e.h, TELKINFO_FTP_ENTRY_PATH, &entry), TELKE_OK);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry, "/");
}

// The closing slash makes the URL name a directory. LIST is expected without an argument, so the
// directory must have been entered before. The permission string tells the two forms apart: the
// long listing has it and the listing of names must not.
TEST(Ftp, ListingAndNameOnlyListing)
{
    REQUIRE_SERVER();
    Easy full(url("/pub/"));
    ASSERT_EQ(full.perform(), TELKE_OK) << full.err;
    EXPECT_FALSE(full.body.empty()) << full.trace.log;
    EXPECT_TRUE(full.sent_command("LIST"));
    EXPECT_NE(full.body.find("hello.txt"), std::string::npos);
    EXPECT_NE(full.body.find("-rw-r--r--"), std::string::npos);

    Easy names(url("/pub/"));
    telk_easy_setopt(names.h, TELKOPT_DIRLISTONLY, 1L);
    ASSERT_EQ(names.perform(), TELKE_OK) << names.err;
    EXPECT_TRUE(names.sent_command("NLST"));
    EXPECT_NE(names.body.find("hello.txt"), std::string::npos);
    EXPECT_EQ(names.body.find("-rw-r--r--"), std::string::npos);
}

TEST(Ftp, AsciiTypeConvertsLineEnds)
{
    REQUIRE_SERVER();
    // The suffix selects the transfer type and is not part of the file name.
    Easy e(url("/pub/crlf.txt;type=a"));
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_TRUE(e.sent_command("TYPE A"));
    // Text lines travel with CR LF in ASCII type, so a bare newline in the body shows that the
    // client removed the CR.
    EXPECT_EQ(e.body, "line one\nline two\n");
}

TEST(Ftp, ErrorsOfMissingFileAndWrongPassword)
{
    REQUIRE_SERVER();
    Easy missing(url("/pub/no-such-file.txt"));
    // The directory exists here and only the file is missing. The next case fails on the directory
    // already, which gives a different error, so the two must not be merged.
    EXPECT_EQ(missing.perform(), TELKE_REMOTE_FILE_NOT_FOUND);
    Easy missing_dir(url("/no-such-dir/file.txt"));
    EXPECT_EQ(missing_dir.perform(), TELKE_REMOTE_ACCESS_DENIED);
    if (!server().user.empty()) {
        // Only the part before the colon is kept, so "joe:pw" gives "joe". A real user name makes
        // the password the one thing that is wrong.
        std::string name = server().user.substr(0, server().user.find(':'));
        Easy wrong(url("/existing.txt", name + ":not-the-password"));
        EXPECT_EQ(wrong.perform(), TELKE_LOGIN_DENIED);
        EXPECT_STREQ(wrong.err, "Access denied: 530");
    }
}

TEST(Ftp, InformationRequestWithoutBody)
{
    REQUIRE_SERVER();
    Easy e(url("/pub/hundred.txt"));
    // Without a body the size and time come as header lines made up in the HTTP style, so they
    // arrive in headers and body stays empty.
    telk_easy_setopt(e.h, TELKOPT_NOBODY, 1L);
    telk_easy_setopt(e.h, TELKOPT_FILETIME, 1L);
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_TRUE(e.body.empty());
    EXPECT_NE(e.headers.find("Content-Length: 100\r\n"), std::string::npos) << e.headers;
    EXPECT_NE(e.headers.find("Last-Modified: Mon, 15 Jun 2020 12:00:00 GMT\r\n"), std::string::npos)
        << e.headers;
    long filetime = 0;
    telk_easy_getinfo(e.h, TELKINFO_FILETIME, &filetime);
    // The number is the same moment as the Last-Modified text above, in seconds since 1970: 18428
    // days of 86400 seconds make 1592179200, and twelve hours add 43200.
    EXPECT_EQ(filetime, 1592222400L);
    // The size and time must be learned without starting a download of the file.
    EXPECT_FALSE(e.sent_command("RETR hundred.txt"));
}

TEST(Ftp, ResumedDownloadsTakeTheRest)
{
    REQUIRE_SERVER();
    // The offsets below assume a file of exactly 100 bytes. substr throws when the offset lies
    // past the end, so a much shorter file ends the test with an exception instead of a
    // comparison.
    std::string all = anon_file("hundred.txt");
    Easy from(url("/pub/hundred.txt"));
    telk_easy_setopt(from.h, TELKOPT_RESUME_FROM, 60L);
    ASSERT_EQ(from.perform(), TELKE_OK) << from.err;
    EXPECT_TRUE(from.sent_command("REST 60"));
    EXPECT_EQ(from.body, all.substr(60));

    // Ranges: a middle piece, the last bytes, the first bytes (the rest is aborted).
    struct {
        // Both ends of a range count: "10-19" is ten bytes, hence substr(10, 10). "-5" means the
        // last five bytes, which are 95 to 99, and "0-9" is the first ten.
        char const* range;
        std::string want;
    } const ranges[] = {{"10-19", all.substr(10, 10)}, {"-5", all.substr(95)}, {"0-9", all.substr(0, 10)}};
    for (auto const& r : ranges) {
        Easy part(url("/pub/hundred.txt"));
        telk_easy_setopt(part.h, TELKOPT_RANGE, r.range);
        ASSERT_EQ(part.perform(), TELKE_OK) << r.range << ": " << part.err;
        EXPECT_EQ(part.body, r.want) << r.range;
    }

    Easy beyond(url("/pub/hundred.txt"));
    // The offsets 101 and 100 test the two sides of the limit. One byte past the end is an error,
    // while an offset equal to the size is a download that is already complete and succeeds with
    // no RETR.
    telk_easy_setopt(beyond.h, TELKOPT_RESUME_FROM, 101L);
    EXPECT_EQ(beyond.perform(), TELKE_BAD_DOWNLOAD_RESUME);

    Easy complete(url("/pub/hundred.txt"));
    telk_easy_setopt(complete.h, TELKOPT_RESUME_FROM, 100L);
    ASSERT_EQ(complete.perform(), TELKE_OK) << complete.err;
    EXPECT_TRUE(complete.body.empty());
    EXPECT_FALSE(complete.sent_command("RETR hundred.txt"));
}

TEST(Ftp, ConnectionIsReusedAcrossTwoUrls)
{
    REQUIRE_SERVER();
    Easy e(url("/pub/hello.txt"));
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    std::string first = e.body;
    // The collecting callback appends, so body has to be emptied between transfers on one handle.
    // Clearing sent lets the checks below speak of the second transfer alone; the log is kept and
    // covers both.
    e.body.clear();
    e.sent.clear();
    telk_easy_setopt(e.h, TELKOPT_URL, url("/pub/hundred.txt").c_str());
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_NE(e.trace.log.find("Re-using existing ftp: connection"), std::string::npos) << e.trace.log;
    EXPECT_EQ(first, anon_file("hello.txt"));
    EXPECT_EQ(e.body, anon_file("hundred.txt"));
    // No second login shows that the control connection was really kept, beyond what the log line
    // says.
    EXPECT_FALSE(e.sent_command("USER anonymous"));
    EXPECT_FALSE(e.sent_command("CWD pub")); // already there
}

TEST(Ftp, QuoteCommandsBeforeAndAfter)
{
    REQUIRE_SERVER();
    telk_slist* before = telk_slist_append(nullptr, "NOOP");
    // The leading asterisk lets a command fail without failing the transfer. The same command
    // without it, further down, ends the transfer with TELKE_QUOTE_ERROR before the file is
    // requested.
    telk_slist* after = telk_slist_append(nullptr, "*NO-SUCH-COMMAND");
    after = telk_slist_append(after, "NOOP");
    Easy e(url("/pub/hello.txt"));
    telk_easy_setopt(e.h, TELKOPT_QUOTE, before);
    telk_easy_setopt(e.h, TELKOPT_POSTQUOTE, after);
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_EQ(e.body, anon_file("hello.txt"));
    // NOOP is in both lists, but find returns the first one. Had the early list not been sent, the
    // first NOOP would come after RETR and this would fail.
    EXPECT_LT(e.sent.find("NOOP\r\n"), e.sent.find("RETR hello.txt"));
    EXPECT_GT(e.sent.find("NO-SUCH-COMMAND\r\n"), e.sent.find("RETR hello.txt"));

    telk_slist* failing = telk_slist_append(nullptr, "NO-SUCH-COMMAND");
    Easy f(url("/pub/hello.txt"));
    telk_easy_setopt(f.h, TELKOPT_QUOTE, failing);
    EXPECT_EQ(f.perform(), TELKE_QUOTE_ERROR);
    EXPECT_FALSE(f.sent_command("RETR hello.txt"));
    // The lists are freed only after the last transfer that uses them.
    telk_slist_free_all(before);
    telk_slist_free_all(after);
    telk_slist_free_all(failing);
}

// ---- Wildcard downloads

struct WildLog {
    std::vector<std::string> begun;
    int ended = 0;
    std::string skip; // a name the chunk-begin callback skips
};

long wild_begin(void const* info, void* ptr, int)
{
    auto const* fi = static_cast<telk_fileinfo const*>(info);
    auto* log = static_cast<WildLog*>(ptr);
    // The name is copied and recorded before the decision to skip, so a skipped file still shows
    // up in begun.
    log->begun.emplace_back(fi->filename);
    return log->skip == fi->filename ? TELK_CHUNK_BGN_FUNC_SKIP : TELK_CHUNK_BGN_FUNC_OK;
}

long wild_end(void* ptr)
{
    ++static_cast<WildLog*>(ptr)->ended;
    return TELK_CHUNK_END_FUNC_OK;
}

// The handle keeps the address of log and writes to it during perform, so the log has to live at
// least as long as the transfers.
void wildcard(Easy& e, WildLog& log)
{
    telk_easy_setopt(e.h, TELKOPT_WILDCARDMATCH, 1L);
    telk_easy_setopt(e.h, TELKOPT_CHUNK_BGN_FUNCTION, wild_begin);
    telk_easy_setopt(e.h, TELKOPT_CHUNK_END_FUNCTION, wild_end);
    telk_easy_setopt(e.h, TELKOPT_CHUNK_DATA, &log);
}

TEST(FtpWildcard, DownloadsEveryMatchingFileWithNamesThatNeedCare)
{
    REQUIRE_SERVER();
    Easy e(url("/pub/wild/*.dat"));
    WildLog log;
    wildcard(e, log);
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err << "\n" << e.trace.log;
    std::vector<std::string> begun = log.begun;
    // The order is that of the server's listing, which the test does not rely on. After sorting,
    // the names compare by bytes, so the one starting with a digit comes first.
    std::sort(begun.begin(), begun.end());
    // The names hold a percent sign, two bytes of UTF-8 and a space. They must reach the server
    // literally: the percent sign in particular must be neither decoded nor escaped in RETR.
    std::vector<std::string> want = {"100%.dat", "caf\xc3\xa9.dat", "plain.dat", "sub.dat", "with space.dat"};
    EXPECT_EQ(begun, want);
    EXPECT_EQ(log.ended, 5); // the directory sub.dat is skipped, and ended too
    std::string body = e.body;
    std::sort(body.begin(), body.end());
    // Four files of one letter and one newline each arrive in an unknown order. Sorting the
    // characters puts the four newlines first, and a lost or doubled file would change the string.
    EXPECT_EQ(body, "\n\n\n\nabcd");
    EXPECT_TRUE(e.sent_command("RETR 100%.dat")) << e.sent;
    EXPECT_TRUE(e.sent_command("RETR with space.dat"));
    EXPECT_FALSE(e.sent_command("RETR other.txt"));

    // The handle runs the same wildcard transfer again from the start.
    e.body.clear();
    // Assigning a new value resets the record in place, so the address given to the handle stays
    // valid.
    log = WildLog{};
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    // Four files of two bytes each. Fewer would mean that the second run did not begin with the
    // first match.
    EXPECT_EQ(e.body.size(), 8u);
}

TEST(FtpWildcard, SkippedFilesAndNoMatch)
{
    REQUIRE_SERVER();
    Easy e(url("/pub/wild/*.dat"));
    WildLog log;
    log.skip = "plain.dat";
    wildcard(e, log);
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_FALSE(e.sent_command("RETR plain.dat"));
    // Each file carries its own letter, and "a" is the one missing when plain.dat is skipped.
    EXPECT_EQ(e.body.find('a'), std::string::npos);
    // A skipped file gets its closing call too, so the count equals the number of matches and not
    // the number of downloads.
    EXPECT_EQ(log.ended, 5);

    Easy none(url("/pub/wild/*.nothing"));
    WildLog none_log;
    wildcard(none, none_log);
    // A pattern without a match is an error like a missing file, and the begin callback is never
    // reached.
    EXPECT_EQ(none.perform(), TELKE_REMOTE_FILE_NOT_FOUND);
    EXPECT_TRUE(none_log.begun.empty());

    // A path ending in "/" is an ordinary listing.
    Easy listing(url("/pub/wild/"));
    WildLog listing_log;
    wildcard(listing, listing_log);
    ASSERT_EQ(listing.perform(), TELKE_OK) << listing.err;
    EXPECT_NE(listing.body.find("plain.dat"), std::string::npos);
}

// ---- FTPS

std::string ca_file()
{
    return server().dir + "/certs/ca.pem";
}

// atoi gives 0 for text that does not start with a number, and the caller takes 0 as a sign to
// skip.
int implicit_port()
{
    return std::atoi(read_file(server().dir + "/port_implicit").c_str());
}

// One row sets the TLS level, the data connection mode and the CCC choice. prot depends on the
// level: "PROT C" leaves the data connection in clear text and "PROT P" encrypts it.
struct TlsCase {
    long use_ssl;
    bool active;
    long ccc;
    char const* prot; // the PROT command expected
};

class FtpTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(FtpTls, DownloadAndListingOverTls)
{
    REQUIRE_SERVER();
    TlsCase const& c = GetParam();
    Easy e(url("/pub/big.bin"));
    telk_easy_setopt(e.h, TELKOPT_USE_SSL, c.use_ssl);
    telk_easy_setopt(e.h, TELKOPT_CAINFO, ca_file().c_str());
    telk_easy_setopt(e.h, TELKOPT_FTP_SSL_CCC, c.ccc);
    if (c.active)
        telk_easy_setopt(e.h, TELKOPT_FTPPORT, "-");
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err << "\n" << e.trace.log;
    EXPECT_TRUE(e.body == anon_file("big.bin"));
    // Either name of the upgrade command will do, since the test is about the protected transfer
    // and not about which one is tried first.
    EXPECT_TRUE(e.sent_command("AUTH SSL") || e.sent_command("AUTH TLS")) << e.sent;
    EXPECT_TRUE(e.sent_command(c.prot)) << e.sent;
    // vsftpd answers CCC with 500: the command channel then stays encrypted and the transfer goes on.
    EXPECT_EQ(e.sent_command("CCC"), c.ccc != TELKFTPSSL_CCC_NONE);
    // The same connection again, for a listing.
    e.body.clear();
    // Changing only the URL keeps the TLS options in force, so the listing runs under the same
    // level and data mode as the download.
    telk_easy_setopt(e.h, TELKOPT_URL, url("/pub/").c_str());
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err;
    EXPECT_NE(e.body.find("hello.txt"), std::string::npos);
}

// TELKUSESSL_CONTROL is the one level that expects "PROT C", because it protects the commands
// only.
INSTANTIATE_TEST_SUITE_P(Levels, FtpTls,
                         ::testing::Values(TlsCase{TELKUSESSL_TRY, false, TELKFTPSSL_CCC_NONE, "PROT P"},
                                           TlsCase{TELKUSESSL_CONTROL, false, TELKFTPSSL_CCC_NONE, "PROT C"},
                                           TlsCase{TELKUSESSL_ALL, false, TELKFTPSSL_CCC_NONE, "PROT P"},
                                           TlsCase{TELKUSESSL_ALL, true, TELKFTPSSL_CCC_NONE, "PROT P"},
                                           TlsCase{TELKUSESSL_ALL, false, TELKFTPSSL_CCC_PASSIVE, "PROT P"}),
                         [](auto const& info) {
                             TlsCase const& c = info.param;
                             // The level, the mode and the CCC mark are joined, for example
                             // "AllPassiveCcc". Three rows use the level All, so the other two
                             // parts are needed to keep the names distinct.
                             return std::string(c.use_ssl == TELKUSESSL_TRY       ? "Try"
                                                : c.use_ssl == TELKUSESSL_CONTROL ? "Control"
                                                                                  : "All") +
                                    (c.active ? "Active" : "Passive") + (c.ccc ? "Ccc" : "");
                         });

TEST(FtpTlsImplicit, DownloadFromTheStart)
{
    REQUIRE_SERVER();
    if (!implicit_port())
        GTEST_SKIP() << "no implicit-TLS server";
    // This server has a port of its own, as it expects TLS from the first byte and not after a
    // command.
    Easy e("ftps://127.0.0.1:" + std::to_string(implicit_port()) + "/pub/hello.txt");
    telk_easy_setopt(e.h, TELKOPT_CAINFO, ca_file().c_str());
    ASSERT_EQ(e.perform(), TELKE_OK) << e.err << "\n" << e.trace.log;
    EXPECT_EQ(e.body, anon_file("hello.txt"));
    // With TLS already running there is nothing to upgrade. The data connection is still a
    // separate matter and needs its PROT command.
    EXPECT_FALSE(e.sent_command("AUTH TLS"));
    EXPECT_TRUE(e.sent_command("PROT P"));
}

TEST(FtpTlsVerify, UnknownCertificateAuthorityFails)
{
    REQUIRE_SERVER();
    Easy e(url("/pub/hello.txt"));
    telk_easy_setopt(e.h, TELKOPT_USE_SSL, long(TELKUSESSL_ALL));
    // The file names a different authority than the one the other TLS tests accept, so the failure
    // comes from the verification. The empty body shows that no data was handed over before it.
    telk_easy_setopt(e.h, TELKOPT_CAINFO, (server().dir + "/certs/other-ca.pem").c_str());
    EXPECT_EQ(e.perform(), TELKE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(e.body.empty());
}

// ---- IPv6

TEST(FtpIpv6, PassiveAndActiveOverIpv6)
{
    REQUIRE_SERVER();
    // The IPv6 server has its own port file; without a usable number the test is skipped, even
    // when the IPv4 server runs.
    int port6 = std::atoi(read_file(server().dir + "/port_ipv6").c_str());
    if (!port6)
        GTEST_SKIP() << "no IPv6 server";
    std::string u = "ftp://[::1]:" + std::to_string(port6) + "/pub/big.bin";
    // EPSV off is turned back on: PASV has no IPv6 form.
    Easy passive(u);
    telk_easy_setopt(passive.h, TELKOPT_FTP_USE_EPSV, 0L);
    ASSERT_EQ(passive.perform(), TELKE_OK) << passive.err << "\n" << passive.trace.log;
    EXPECT_TRUE(passive.body == anon_file("big.bin"));
    EXPECT_TRUE(passive.sent_command("EPSV"));
    // EPRT off is turned back on likewise, with the IPv6 address form.
    Easy active(u);
    telk_easy_setopt(active.h, TELKOPT_FTPPORT, "-");
    telk_easy_setopt(active.h, TELKOPT_FTP_USE_EPRT, 0L);
    ASSERT_EQ(active.perform(), TELKE_OK) << active.err << "\n" << active.trace.log;
    EXPECT_TRUE(active.body == anon_file("big.bin"));
    // In EPRT the 2 stands for IPv6. The port that follows differs on each run, so the search
    // stops after the address.
    EXPECT_NE(active.sent.find("EPRT |2|::1|"), std::string::npos) << active.sent;
}

// ---- Active mode

TEST(Ftp, ActiveModeDownloadAndListing)
{
    REQUIRE_SERVER();
    // Three ways to name the local end: "-" for the default address, an explicit address, and ":0"
    // with only a port. Each must lead to the same announced address, with 1 for IPv4 in EPRT.
    for (char const* port : {"-", "127.0.0.1", ":0"}) {
        Easy e(url("/pub/big.bin"));
        telk_easy_setopt(e.h, TELKOPT_FTPPORT, port);
        ASSERT_EQ(e.perform(), TELKE_OK) << port << ": " << e.err;
        EXPECT_TRUE(e.body == anon_file("big.bin")) << port;
        EXPECT_NE(e.sent.find("EPRT |1|127.0.0.1|"), std::string::npos) << e.sent;
    }
    Easy l(url("/pub/"));
    telk_easy_setopt(l.h, TELKOPT_FTPPORT, "-");
    // Over IPv4 turning EPRT off does take effect, since PORT can carry such an address. PORT
    // writes it with commas, and two more numbers for the port follow, which the search leaves
    // out.
    telk_easy_setopt(l.h, TELKOPT_FTP_USE_EPRT, 0L);
    ASSERT_EQ(telk_test::perform_via_multi(l.h), TELKE_OK) << l.err;
    EXPECT_NE(l.sent.find("PORT 127,0,0,1,"), std::string::npos);
    EXPECT_NE(l.body.find("hello.txt"), std::string::npos);
}

// ---- Uploads (the local user)

std::string home_file(std::string const& name)
{
    return read_file(server().dir + "/home/" + name);
}

// The name of the running test keeps tests from sharing a file, as in "tls-StoreOverTls". It works
// only inside a test, because there is no current test info elsewhere. The name is the same on
// each run, so a first plain upload must replace what an earlier run left.
std::string unique(std::string const& stem)
{
    return stem + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Stores data as the local user and reports a failure here, where the error text is still at hand;
// the code is returned so the caller can stop. tweak is a plain function pointer, so the lambdas
// passed to it cannot capture anything.
TELKcode upload(std::string const& path, std::string const& data, bool active = false,
                void (*tweak)(TELK*) = nullptr)
{
    // The source is declared before the handle and so is destroyed after it; the read callback
    // never sees a dead source.
    Source src{data};
    Easy e(url(path, server().user));
    telk_easy_setopt(e.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(e.h, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(e.h, TELKOPT_READDATA, &src);
    telk_easy_setopt(e.h, TELKOPT_INFILESIZE_LARGE, static_cast<telk_off_t>(data.size()));
    if (active)
        telk_easy_setopt(e.h, TELKOPT_FTPPORT, "-");
    // The extra options come last, so they can override those set above.
    if (tweak)
        tweak(e.h);
    TELKcode rc = e.perform();
    EXPECT_EQ(rc, TELKE_OK) << e.err;
    return rc;
}

TEST(FtpUpload, StoreAppendAndCreateDirectories)
{
    REQUIRE_USER();
    std::string name = unique("stored");
    std::string data(200000, 'x');
    // The pattern repeats every 23 bytes, which does not divide the usual buffer sizes. A block
    // that is lost, doubled or swapped therefore shows up, which it would not in a run of equal
    // letters.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 23);
    ASSERT_EQ(upload("/" + name, data), TELKE_OK);
    EXPECT_TRUE(home_file(name) == data);
    ASSERT_EQ(upload("/" + name, "tail", false, [](TELK* h) { telk_easy_setopt(h, TELKOPT_APPEND, 1L); }),
              TELKE_OK);
    EXPECT_TRUE(home_file(name) == data + "tail");
    // A plain store must replace the file: four bytes remain of more than 200000. This step also
    // covers uploads in active mode.
    ASSERT_EQ(upload("/" + name, "over", true), TELKE_OK);
    EXPECT_EQ(home_file(name), "over");

    // Two directory levels are missing, so creating just one of them would not be enough.
    std::string nested = unique("made") + "/deeper/file.txt";
    ASSERT_EQ(upload("/" + nested, "in a new directory", false,
                     [](TELK* h) { telk_easy_setopt(h, TELKOPT_FTP_CREATE_MISSING_DIRS, 1L); }),
              TELKE_OK);
    EXPECT_EQ(home_file(nested), "in a new directory");
}

TEST(FtpUpload, ResumedUploadAppendsTheRest)
{
    REQUIRE_USER();
    std::string name = unique("resumed");
    ASSERT_EQ(upload("/" + name, "0123456789"), TELKE_OK);
    // The value -1 leaves the offset to be found from the file on the server. Ten bytes are there,
    // so the first ten of the source are passed over and "abcdef" is added.
    ASSERT_EQ(upload("/" + name, "0123456789abcdef", false,
                     [](TELK* h) { telk_easy_setopt(h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-1)); }),
              TELKE_OK);
    EXPECT_EQ(home_file(name), "0123456789abcdef");
    // Everything already there: nothing is stored.
    ASSERT_EQ(upload("/" + name, "0123456789abcdef", false,
                     [](TELK* h) { telk_easy_setopt(h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(16)); }),
              TELKE_OK);
    EXPECT_EQ(home_file(name), "0123456789abcdef");
}

TEST(FtpUpload, UploadWithoutFileNameIsRefused)
{
    REQUIRE_USER();
    Source src{"x"};
    // The path ends in a slash, so no name is left to store under, and the URL itself is reported
    // as the error.
    Easy e(url("/dir/", server().user));
    telk_easy_setopt(e.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(e.h, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(e.h, TELKOPT_READDATA, &src);
    EXPECT_EQ(e.perform(), TELKE_URL_MALFORMAT);
    EXPECT_STREQ(e.err, "Uploading to a URL without a filename");
}

TEST(FtpTlsUpload, StoreOverTls)
{
    REQUIRE_USER();
    std::string name = unique("tls");
    std::string data(100000, 'q');
    // ca_file is a free function, so the lambda can call it and still convert to the function
    // pointer that upload takes.
    ASSERT_EQ(upload("/" + name, data, false,
                     [](TELK* h) {
                         telk_easy_setopt(h, TELKOPT_USE_SSL, long(TELKUSESSL_ALL));
                         telk_easy_setopt(h, TELKOPT_CAINFO, ca_file().c_str());
                     }),
              TELKE_OK);
    EXPECT_TRUE(home_file(name) == data);
}

// A passive download and a second one on the kept connection, with each allocation failing in turn:
// every failure is reported, nothing leaks, and the run that succeeds gets both files.
TEST(FtpAlloc, PassiveDownloadsSurviveEveryAllocationFailure)
{
    REQUIRE_SERVER();
    // URLs and expected contents are prepared outside the sweep, so the repeated part holds only
    // the work under test.
    std::string first = url("/pub/hello.txt");
    std::string second = url("/pub/hundred.txt");
    std::string hello = anon_file("hello.txt");
    std::string hundred = anon_file("hundred.txt");
    uint64_t allocations = telk_test::sweep_allocation_failures([&] {
        std::string got;
        TELK* h = telk_easy_init();
        // A failed init is an expected outcome of the sweep. The run reports false and has nothing
        // to clean up.
        if (!h)
            return false;
        // The chain stops at the first call that fails, so an error in any option ends the run as
        // a failure instead of going on with a half-configured handle.
        bool ok = telk_easy_setopt(h, TELKOPT_URL, first.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  telk_easy_perform(h) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(got, hello);
            got.clear();
            ok = telk_easy_setopt(h, TELKOPT_URL, second.c_str()) == TELKE_OK &&
                 telk_easy_perform(h) == TELKE_OK;
        }
        if (ok) {
            EXPECT_EQ(got, hundred);
        }
        // Cleanup is reached on success and on failure alike, so memory still held afterwards does
        // not come from the test skipping it.
        telk_easy_cleanup(h);
        return ok;
    });
    // A count of zero would mean that the sweep had nothing to fail and the test proved nothing.
    EXPECT_GT(allocations, 0u);
}

} // namespace

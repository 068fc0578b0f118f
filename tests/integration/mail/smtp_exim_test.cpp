// SMTP against a real exim on loopback, started by run_exim.sh as a ctest fixture. TELK_TEST_EXIM_DIR
// names its directory: port (plain, STARTTLS offered), port_tls (TLS from the start), certs/ca.pem and
// mail/telkuser, the mailbox delivered messages land in. Every case skips without the server.
#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <thread>
#include <unistd.h>

namespace {

using telk_test::collect;
using telk_test::Driver;
using telk_test::feed;
using telk_test::read_file;
using telk_test::Source;

// Sends mail and single commands over SMTP and checks the reply codes, the trace and the mailbox
// the messages end up in. server() finds the ports and directory once, and url() builds on them.
// An Easy carries one transfer, to which recipient() and message() add an envelope and an upload
// before it is run; without message() the transfer sends a command such as VRFY or HELP instead.
// Delivery happens after the transfer has ended, so tests that look for a message put a marker in
// it and poll the mailbox through mailbox_with().
struct Server {
    int port = 0;
    int port_tls = 0;
    std::string dir;
};

// Filled on the first call and shared from then on. port_tls stays 0 when no plain port was found,
// and the tests skip on that plain port alone.
Server const& server()
{
    static Server s = [] {
        Server v;
        v.port = telk_test::fixture_port("TELK_TEST_EXIM_DIR", &v.dir);
        if (v.port)
            v.port_tls = std::atoi(read_file(v.dir + "/port_tls").c_str());
        return v;
    }();
    return s;
}

#define REQUIRE_SERVER()                                                                                     \
    if (!server().port)                                                                                      \
    GTEST_SKIP() << "exim not running"

std::string url(std::string const& login = "", bool implicit_tls = false,
                std::string const& path = "/client.test")
{
    return std::string(implicit_tls ? "smtps://" : "smtp://") + (login.empty() ? "" : login + "@") +
           "127.0.0.1:" + std::to_string(implicit_tls ? server().port_tls : server().port) + path;
}

// Uploaded data is left out, so the log shows commands and answers but no message text.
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

// The handle is given the addresses of body, log, err and src, so the object has to stay in place
// until it is destroyed.
struct Easy {
    TELK* h = telk_easy_init();
    telk_slist* rcpt = nullptr;
    std::string body;
    std::string log;
    Source src;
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
    ~Easy()
    {
        // The handle was given the recipient list, so it goes first and the list is freed once
        // nothing can refer to it.
        telk_easy_cleanup(h);
        telk_slist_free_all(rcpt);
    }
    void recipient(char const* r)
    {
        // The append returns the head of the list, which is new on the first call, so the option
        // is set again each time. Recipients keep the order of the calls, which the tests with a
        // refused address rely on.
        rcpt = telk_slist_append(rcpt, r);
        telk_easy_setopt(h, TELKOPT_MAIL_RCPT, rcpt);
    }
    // The text is kept in src because it is read during the transfer, after this call has
    // returned. With declare_size false the length stays unknown and MAIL carries no SIZE.
    void message(std::string const& text, bool declare_size = true)
    {
        src.data = text;
        telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(h, TELKOPT_READDATA, &src);
        if (declare_size)
            telk_easy_setopt(h, TELKOPT_INFILESIZE_LARGE, static_cast<telk_off_t>(text.size()));
    }
    bool sent(std::string const& line) const { return log.find("> " + line + "\r\n") != std::string::npos; }
};

// A marker no other case uses, for finding one delivered message in the shared mailbox.
std::string marker(char const* name)
{
    // The process id keeps a message left in the mailbox by an earlier run from passing for one of
    // this run.
    return std::string("X-Telk-Case: ") + name + "-" + std::to_string(::getpid());
}

// The mailbox once it holds text (exim delivers in the background), or what it holds after 10 s.
std::string mailbox_with(std::string const& text)
{
    std::string box;
    // 1000 tries with 10 ms between them make up the 10 seconds. Running out is not reported, so
    // the caller has to search the returned text itself.
    for (int i = 0; i < 1000; ++i) {
        box = read_file(server().dir + "/mail/telkuser");
        if (box.find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return box;
}

// The message as the mailbox stores it: line ends as LF.
std::string as_stored(std::string s)
{
    // Each search starts again from the front, so "a\r\nb" becomes "a\nb", and a run such as
    // "\r\r\n" also shrinks to a single "\n". A CR with no LF after it stays.
    for (size_t p; (p = s.find("\r\n")) != std::string::npos;)
        s.replace(p, 2, "\n");
    return s;
}

// ---- Mail delivered byte for byte, through each driver, over STARTTLS and TLS from the start.

struct DeliveryCase {
    // Serves twice, as the test name and as part of the marker, so it must differ from case to
    // case.
    char const* name;
    bool implicit_tls;
    Driver driver;
};

class SmtpDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(SmtpDelivery, MessageArrivesUnchangedWithDotsUnstuffed)
{
    REQUIRE_SERVER();
    DeliveryCase const& c = GetParam();
    Easy e(url("telkuser:telkpass;AUTH=PLAIN", c.implicit_tls));
    // Over smtps the connection is encrypted from its first byte, so only the plain port has to be
    // told to insist on STARTTLS.
    if (!c.implicit_tls)
        telk_easy_setopt(e.h, TELKOPT_USE_SSL, static_cast<long>(TELKUSESSL_ALL));
    telk_easy_setopt(e.h, TELKOPT_SASL_IR, 1L);
    telk_easy_setopt(e.h, TELKOPT_MAIL_FROM, "<sender@client.test>");
    e.recipient("<telkuser@localhost>");
    // The marker is written as a header line at the very top, which keeps the text a well-formed
    // message.
    std::string id = marker(c.name);
    // Lines starting with dots (one a lone dot), a body long enough for several reads, no final CRLF.
    std::string text = id + "\r\nSubject: dots\r\n\r\n.starts with a dot\r\n.\r\n..two\r\nmiddle . dot\r\n";
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + (i % 7 ? "\r\n" : "\r\n.\r\n");
    text += "last line without end";
    e.message(text);
    ASSERT_EQ(telk_test::run_transfer(e.h, c.driver), TELKE_OK) << e.err << "\n" << e.log;
    long code = 0;
    telk_easy_getinfo(e.h, TELKINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 250);
    EXPECT_TRUE(e.sent("AUTH PLAIN ****")) << e.log;
    EXPECT_EQ(e.log.find("dGVsa3VzZXI"), std::string::npos) << "the credentials appear in the trace";
    // SIZE is the length of the text as handed over, without the dots added for the transfer.
    EXPECT_TRUE(e.sent("MAIL FROM:<sender@client.test> SIZE=" + std::to_string(text.size()))) << e.log;
    std::string box = mailbox_with(id);
    // The text has no final line end, but one is needed before the closing dot, so the stored copy
    // has one "\n" more than the text.
    EXPECT_NE(box.find(as_stored(text) + "\n"), std::string::npos) << box.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Tls, SmtpDelivery,
                         ::testing::Values(DeliveryCase{"starttls-easy", false, Driver::Easy},
                                           DeliveryCase{"starttls-multi", false, Driver::Multi},
                                           DeliveryCase{"implicit-socket", true, Driver::Socket}),
                         [](auto const& info) {
                             // Test names may not contain a dash, so "starttls-easy" turns into
                             // "starttls_easy" here while the marker keeps the dash.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// ---- Each mechanism the server offers, chosen with the login option, and a wrong password.

class SmtpMechanism : public ::testing::TestWithParam<char const*> {};

TEST_P(SmtpMechanism, LogsInAndIsRefusedWithAWrongPassword)
{
    REQUIRE_SERVER();
    std::string mech = GetParam();
    // Each mechanism runs without and with an initial response on the AUTH line. The check below
    // stops after the mechanism name, so it holds for both forms.
    for (bool ir : {false, true}) {
        Easy ok(url("telkuser:telkpass;AUTH=" + mech));
        telk_easy_setopt(ok.h, TELKOPT_SASL_IR, ir ? 1L : 0L);
        ok.recipient("telkuser@localhost");
        ASSERT_EQ(telk_easy_perform(ok.h), TELKE_OK) << ok.err << "\n" << ok.log;
        EXPECT_NE(ok.log.find("> AUTH " + mech), std::string::npos) << ok.log;
        // 235 is the SMTP reply to a successful login, which shows that the session was
        // authenticated and not merely let through.
        EXPECT_NE(ok.log.find("< 235 "), std::string::npos) << ok.log;
        // With a recipient but no upload the client sends VRFY, so the login is tested without
        // delivering any mail.
        EXPECT_TRUE(ok.sent("VRFY telkuser@localhost")) << ok.log;
    }
    Easy bad(url("telkuser:wrong;AUTH=" + mech));
    bad.recipient("telkuser@localhost");
    EXPECT_EQ(telk_easy_perform(bad.h), TELKE_LOGIN_DENIED) << bad.log;
}

INSTANTIATE_TEST_SUITE_P(Exim, SmtpMechanism, ::testing::Values("PLAIN", "LOGIN", "CRAM-MD5"),
                         [](auto const& info) {
                             std::string n = info.param;
                             return n == "CRAM-MD5" ? std::string("CRAM_MD5") : n;
                         });

TEST(Smtp, PicksTheStrongestOfferedMechanism)
{
    REQUIRE_SERVER();
    Easy e(url("telkuser:telkpass"));
    e.recipient("telkuser@localhost");
    ASSERT_EQ(telk_easy_perform(e.h), TELKE_OK) << e.err << "\n" << e.log;
    // The whole line has to match: in CRAM-MD5 the server speaks first with a challenge, so
    // nothing can follow the name.
    EXPECT_TRUE(e.sent("AUTH CRAM-MD5")) << e.log;
}

// ---- Commands without an upload: their answers are the body.

TEST(Smtp, VrfyExpnAndHelpAnswersAreTheBody)
{
    REQUIRE_SERVER();
    {
        Easy e(url());
        e.recipient("<telkuser@localhost>");
        ASSERT_EQ(telk_easy_perform(e.h), TELKE_OK) << e.err << "\n" << e.log;
        // The recipient was given in angle brackets, and the command goes out without them.
        EXPECT_TRUE(e.sent("VRFY telkuser@localhost")) << e.log;
        EXPECT_EQ(e.body, "250 <telkuser@localhost> is deliverable\r\n");
    }
    {
        Easy e(url());
        e.recipient("list@localhost");
        telk_easy_setopt(e.h, TELKOPT_CUSTOMREQUEST, "EXPN");
        ASSERT_EQ(telk_easy_perform(e.h), TELKE_OK) << e.err << "\n" << e.log;
        // The reply codes stay in the body. "250-" marks a line with more to follow and "250 " the
        // last one.
        EXPECT_EQ(e.body, "250-<telkuser@localhost>\r\n250 <postmaster@localhost>\r\n");
    }
    {
        Easy e(url());
        // With neither a recipient nor a custom command, the client falls back to HELP.
        ASSERT_EQ(telk_easy_perform(e.h), TELKE_OK) << e.err << "\n" << e.log;
        EXPECT_TRUE(e.sent("HELP")) << e.log;
        // Only the code and the dash of a reply with several lines are compared, since the help
        // text is the server's own.
        EXPECT_EQ(e.body.compare(0, 4, "214-"), 0) << e.body;
    }
}

TEST(Smtp, EhloCarriesTheUrlDomainOrTheLocalHostName)
{
    REQUIRE_SERVER();
    // The path "/" leaves the domain empty, which makes the client use the name gethostname()
    // reports.
    Easy e(url("", false, "/"));
    ASSERT_EQ(telk_easy_perform(e.h), TELKE_OK) << e.err << "\n" << e.log;
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    EXPECT_TRUE(e.sent(std::string("EHLO ") + host)) << e.log;
    // The escape has to be decoded before the name is sent, so "%2e" arrives as a dot.
    Easy d(url("", false, "/my%2edomain"));
    ASSERT_EQ(telk_easy_perform(d.h), TELKE_OK) << d.err;
    EXPECT_TRUE(d.sent("EHLO my.domain")) << d.log;
}

// ---- Recipients refused one by one, and all of them.

TEST(Smtp, RefusedRecipientFailsUnlessFailuresAreAllowed)
{
    REQUIRE_SERVER();
    // Two of the transfers below share this marker. The first must fail before delivery, so the
    // message found later comes from the second.
    std::string id = marker("allowfails");
    {
        Easy e(url());
        // The refused address comes first, so a valid recipient after it is not enough to save the
        // transfer.
        e.recipient("refused@localhost");
        e.recipient("telkuser@localhost");
        e.message(id + "\r\n\r\nbody\r\n");
        EXPECT_EQ(telk_easy_perform(e.h), TELKE_SEND_ERROR);
        EXPECT_NE(std::string(e.err).find("RCPT failed: 550"), std::string::npos) << e.err;
    }
    {
        Easy e(url());
        e.recipient("refused@localhost");
        e.recipient("telkuser@localhost");
        telk_easy_setopt(e.h, TELKOPT_MAIL_RCPT_ALLOWFAILS, 1L);
        e.message(id + "\r\n\r\nbody\r\n", false);
        ASSERT_EQ(telk_easy_perform(e.h), TELKE_OK) << e.err << "\n" << e.log;
        // No sender was set, which gives the empty address "<>". As the size was not declared, the
        // line ends right after it.
        EXPECT_TRUE(e.sent("MAIL FROM:<>")) << e.log;
        EXPECT_NE(mailbox_with(id).find(id + "\n\nbody\n"), std::string::npos);
    }
    {
        Easy e(url());
        e.recipient("refused@localhost");
        e.recipient("refused@localhost");
        // Allowing failures still takes one accepted recipient. With both refused the transfer
        // fails and reports the last refusal.
        telk_easy_setopt(e.h, TELKOPT_MAIL_RCPT_ALLOWFAILS, 1L);
        e.message("x\r\n");
        EXPECT_EQ(telk_easy_perform(e.h), TELKE_SEND_ERROR);
        EXPECT_NE(std::string(e.err).find("RCPT failed: 550 (last error)"), std::string::npos) << e.err;
    }
}

TEST(Smtp, MessageAboveTheServerLimitIsRefusedAtMail)
{
    REQUIRE_SERVER();
    Easy e(url());
    e.recipient("telkuser@localhost");
    e.message("tiny\r\n");
    // This has to come after message(), which declares the true 6 bytes. The false size alone
    // brings the refusal at MAIL, before any text is sent.
    telk_easy_setopt(e.h, TELKOPT_INFILESIZE_LARGE, static_cast<telk_off_t>(999999999));
    EXPECT_EQ(telk_easy_perform(e.h), TELKE_SEND_ERROR);
    EXPECT_NE(std::string(e.err).find("MAIL failed: 552"), std::string::npos) << e.err;
}

TEST(Smtp, CommandArgumentsWithLineBreaksAreNotSent)
{
    REQUIRE_SERVER();
    Easy e(url());
    e.recipient("telkuser@localhost");
    // Put into the MAIL line as it stands, this would end that command early and start a second
    // one. The whole transfer has to fail, and the trace must not show the smuggled RCPT.
    telk_easy_setopt(e.h, TELKOPT_MAIL_FROM, "a@b>\r\nRCPT TO:<x@y");
    e.message("x\r\n");
    EXPECT_EQ(telk_easy_perform(e.h), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(e.log.find("> RCPT TO:<x@y"), std::string::npos) << e.log;
}

TEST(Smtp, UnknownLoginOptionIsAMalformedUrl)
{
    REQUIRE_SERVER();
    // The three are an unknown option, an option with no value, and a mechanism name that merely
    // begins with a known one, which a comparison by prefix would let through.
    for (char const* opt : {";FOO=bar", ";AUTH=", ";AUTH=PLAINX"}) {
        Easy e(url(std::string("telkuser:telkpass") + opt));
        EXPECT_EQ(telk_easy_perform(e.h), TELKE_URL_MALFORMAT) << opt;
    }
}

} // namespace

// SMTP and POP3 against a scripted server (odd_mail_server.py) for what real servers do not send:
// bytes after the STARTTLS/STLS answer, an EHLO answer that never ends, a refused EHLO, the OAuth
// mechanisms and a body that arrives a byte at a time. TELK_TEST_ODD_MAIL_DIR names its directory.
#include "support/fixture_port.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

using telk_test::collect;
using telk_test::read_file;

// Runs transfers against the scripted server and judges them by result code and by a trace of the
// commands and answers. The two port functions find the server once, and a port of 0 makes a test
// skip. Each test builds a URL with smtp() or pop3(), hands it to an Easy, sets further options on
// the handle and then calls perform(). The trace the handle leaves in log is both searched for
// expected lines and printed when a check fails.
int smtp_port()
{
    static int port = telk_test::fixture_port("TELK_TEST_ODD_MAIL_DIR");
    return port;
}

int pop3_port()
{
    // A nonzero SMTP port is taken to mean that the variable is set, because adding a null
    // getenv() result to a std::string would be undefined. atoi() turns empty or non-numeric text
    // into 0, which again means no server.
    static int port =
        smtp_port()
            ? std::atoi(read_file(std::getenv("TELK_TEST_ODD_MAIL_DIR") + std::string("/port_pop3")).c_str())
            : 0;
    return port;
}

// GTEST_SKIP() returns from the function it stands in, so this belongs directly in a test body and
// before the first URL is built.
#define REQUIRE_SERVER()                                                                                     \
    if (!smtp_port() || !pop3_port())                                                                        \
    GTEST_SKIP() << "scripted mail server not running"

// data is appended by size because it need not end in a null byte. The mark is added once per
// call, not once per line.
int record(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_HEADER_IN || type == TELKINFO_HEADER_OUT)
        static_cast<std::string*>(userp)->append(type == TELKINFO_HEADER_IN ? "< " : "> ").append(data, size);
    return 0;
}

// The handle holds the addresses of body and log, so an Easy has to stay where it was built until
// its transfer is over.
struct Easy {
    TELK* h = telk_easy_init();
    std::string body;
    std::string log;
    explicit Easy(std::string const& u)
    {
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &log);
        telk_easy_setopt(h, TELKOPT_TIMEOUT, 20L);
    }
    ~Easy() { telk_easy_cleanup(h); }
    TELKcode perform() { return telk_easy_perform(h); }
};

std::string smtp(std::string const& domain, std::string const& login = "")
{
    return "smtp://" + login + "127.0.0.1:" + std::to_string(smtp_port()) + "/" + domain;
}

std::string pop3(std::string const& user, std::string const& path = "/1")
{
    return "pop3://" + user + ":pw@127.0.0.1:" + std::to_string(pop3_port()) + path;
}

TEST(MailOdd, BytesAfterTheStarttlsAnswerAreRefused)
{
    REQUIRE_SERVER();
    Easy s(smtp("bytes-after-starttls"));
    telk_easy_setopt(s.h, TELKOPT_USE_SSL, static_cast<long>(TELKUSESSL_ALL));
    // Bytes sent in the clear behind the answer must not be read as if they had come through TLS.
    EXPECT_EQ(s.perform(), TELKE_WEIRD_SERVER_REPLY) << s.log;
    Easy p(pop3("any"));
    telk_easy_setopt(p.h, TELKOPT_USE_SSL, static_cast<long>(TELKUSESSL_ALL));
    EXPECT_EQ(p.perform(), TELKE_WEIRD_SERVER_REPLY) << p.log;
}

TEST(MailOdd, RefusedEhloFallsBackToHeloUnlessTlsIsRequired)
{
    REQUIRE_SERVER();
    Easy e(smtp("no-ehlo"));
    ASSERT_EQ(e.perform(), TELKE_OK) << e.log;
    EXPECT_NE(e.log.find("> HELO no-ehlo\r\n"), std::string::npos) << e.log;
    // HELO brings no list of extensions, so a client told to use TLS cannot learn of STARTTLS that
    // way and has to give up.
    Easy tls(smtp("no-ehlo"));
    telk_easy_setopt(tls.h, TELKOPT_USE_SSL, static_cast<long>(TELKUSESSL_CONTROL));
    EXPECT_EQ(tls.perform(), TELKE_REMOTE_ACCESS_DENIED) << tls.log;
    Easy denied(smtp("client.test"));
    telk_easy_setopt(denied.h, TELKOPT_USE_SSL, static_cast<long>(TELKUSESSL_ALL));
    EXPECT_EQ(denied.perform(), TELKE_USE_SSL_FAILED) << denied.log;
}

TEST(MailOdd, AnswerLineWithoutEndFailsInsteadOfGrowing)
{
    REQUIRE_SERVER();
    Easy e(smtp("endless"));
    TELKcode rc = e.perform();
    EXPECT_NE(rc, TELKE_OK);
    // Buffering without a limit would also fail in the end, but only through the 20 second
    // timeout, so that code is ruled out separately.
    EXPECT_NE(rc, TELKE_OPERATION_TIMEDOUT);
}

TEST(MailOdd, OauthMechanisms)
{
    REQUIRE_SERVER();
    Easy good(smtp("oauth", "me@"));
    telk_easy_setopt(good.h, TELKOPT_XOAUTH2_BEARER, "good");
    telk_easy_setopt(good.h, TELKOPT_SASL_IR, 1L);
    ASSERT_EQ(good.perform(), TELKE_OK) << good.log;
    EXPECT_NE(good.log.find("> AUTH OAUTHBEARER ****\r\n"), std::string::npos) << good.log;
    // Without a login option the client took OAUTHBEARER above; here the URL forces the other
    // mechanism with the same token.
    Easy xo(smtp("oauth", "me;AUTH=XOAUTH2@"));
    telk_easy_setopt(xo.h, TELKOPT_XOAUTH2_BEARER, "good");
    telk_easy_setopt(xo.h, TELKOPT_SASL_IR, 1L);
    ASSERT_EQ(xo.perform(), TELKE_OK) << xo.log;
    EXPECT_NE(xo.log.find("> AUTH XOAUTH2 ****\r\n"), std::string::npos) << xo.log;
    // The error challenge is acknowledged, then the refusal ends the login.
    Easy bad(smtp("oauth", "me@"));
    telk_easy_setopt(bad.h, TELKOPT_XOAUTH2_BEARER, "expired");
    telk_easy_setopt(bad.h, TELKOPT_SASL_IR, 1L);
    EXPECT_EQ(bad.perform(), TELKE_LOGIN_DENIED) << bad.log;
    EXPECT_NE(bad.log.find("< 535 refused"), std::string::npos) << bad.log;
}

TEST(MailOdd, Pop3BodyByteByByteAndUserPassWithoutApopTimestamp)
{
    REQUIRE_SERVER();
    Easy e(pop3("split"));
    ASSERT_EQ(e.perform(), TELKE_OK) << e.log;
    // POP3 doubles a leading dot and ends with a lone one, so this body travels as "A", "..B",
    // "..", ".". Reading it byte by byte means the state at a line start has to survive from one
    // read to the next.
    EXPECT_EQ(e.body, "A\r\n.B\r\n.\r\n");
    EXPECT_NE(e.log.find("> USER split\r\n"), std::string::npos) << e.log;
    EXPECT_NE(e.log.find("> PASS ****\r\n"), std::string::npos) << e.log;
}

} // namespace

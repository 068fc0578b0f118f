// dict, gopher and mqtt transfers against dictd, gophernicus and mosquitto on loopback (and a scripted
// broker for the replies a real one does not send), started by run_servers.sh as a
// ctest fixture. TELK_TEST_SCHEMES_DIR names its directory (NAME.port per server, the gopher tree);
// the cases of a server that cannot be reached skip.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/manual_clock.h"
#include "support/multi_drive.h"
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
    // The directory has been handed out by now, so the caller gets it even if the server turns out
    // to be unreachable and 0 is returned.
    int port = std::atoi(read_file(std::string(d) + "/" + name + ".port").c_str());
    return port > 0 && telk_test::reachable(port) ? port : 0;
}

// The port of a UDP server of the fixture (nothing to probe): 0 when its port file is missing.
int udp_port(char const* name, std::string* dir = nullptr)
{
    char const* d = std::getenv("TELK_TEST_SCHEMES_DIR");
    if (!d)
        return 0;
    if (dir)
        *dir = d;
    // A nonzero result only proves that the port file held a number. A server that has since
    // stopped shows up as a failing transfer, not as a skip.
    return std::atoi(read_file(std::string(d) + "/" + name + ".port").c_str());
}

// Everything one transfer produced: body and headers come from the write callbacks, while sent, in
// and notes come from trace. code has no initial value, so it may be read only after a perform or
// a finished message has stored it.
struct Result {
    TELKcode code;
    std::string body;
    std::string headers;
    std::string sent; // the data traced as outgoing
    std::string notes;
    std::string error;
    std::string in; // the header data traced as incoming
    std::string const& received() const { return in; }
};

// Outgoing headers and data go into one string in the order they were traced, so a test can
// compare a whole exchange. Incoming body data is left out because collect already stores it. The
// bytes are appended by length, as MQTT packets contain zeros.
int trace(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    Result* r = static_cast<Result*>(userp);
    if (type == TELKINFO_DATA_OUT || type == TELKINFO_HEADER_OUT)
        r->sent.append(data, size);
    else if (type == TELKINFO_HEADER_IN)
        r->in.append(data, size);
    else if (type == TELKINFO_TEXT)
        r->notes.append(data, size);
    return 0;
}

// A handle whose body, headers, traces and error message go to r.
TELK* make_handle(std::string const& url, Result& r, char* errbuf)
{
    // The handle keeps the addresses of r and errbuf, so both must stay in place until it is
    // cleaned up, and errbuf needs TELK_ERROR_SIZE bytes.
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
    // Bounds a transfer that hangs at 20 s. Tests that move the clock set this back to 0, or the
    // jump itself would end the transfer.
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 20000L);
    return h;
}

Result fetch(std::string const& url)
{
    Result r;
    char errbuf[TELK_ERROR_SIZE] = "";
    TELK* h = make_handle(url, r, errbuf);
    r.code = telk_easy_perform(h);
    // errbuf dies with this call, so the message is copied into the result.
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
    // The path fields are the command, the word and the database, which DEFINE sends in the
    // opposite order: "hello:tiny" becomes "tiny hello".
    Result r = fetch(url("/d:hello:tiny"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_EQ(r.sent, "CLIENT libtelk 8.13.0\r\nDEFINE tiny hello\r\nQUIT\r\n");
    EXPECT_NE(r.body.find("151 \"hello\" tiny"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("a greeting"), std::string::npos);
    // The server's status lines are delivered as part of the body; 221 is its answer to QUIT, so
    // finding it shows the transfer read on to the end of the session.
    EXPECT_NE(r.body.find("221 "), std::string::npos);
}

TEST_F(Dict, WordWithABlankIsQuotedSoTheServerFindsIt)
{
    // The blank is decoded before the command is built. Unquoted, the server would take the two
    // words as separate arguments.
    Result r = fetch(url("/define:two%20words:tiny"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.body.find("a phrase with a blank"), std::string::npos) << r.body;
}

TEST_F(Dict, MatchWithStrategyListsTheWords)
{
    // The fourth field is the strategy; prefix makes "ap" find both apple and apricot.
    Result r = fetch(url("/m:ap:tiny:prefix"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.body.find("152 2 matches found"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("tiny \"apple\""), std::string::npos);
    EXPECT_NE(r.body.find("tiny \"apricot\""), std::string::npos);
}

TEST_F(Dict, MissingWordMatchesDefaultWithANote)
{
    Result r = fetch(url("/find:"));
    // A negative answer such as 552 is ordinary body text, so the transfer still counts as
    // successful.
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.notes.find("lookup word is missing"), std::string::npos);
    EXPECT_NE(r.sent.find("MATCH ! . default\r\n"), std::string::npos) << r.sent;
    EXPECT_NE(r.body.find("552 "), std::string::npos) << r.body; // no match
}

TEST_F(Dict, RawCommandShowsTheDatabases)
{
    // The colon in a raw command stands for a blank, so the server gets SHOW DB.
    Result r = fetch(url("/SHOW:DB"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    EXPECT_NE(r.body.find("tiny \"tiny test dictionary\""), std::string::npos) << r.body;
}

TEST_F(Dict, ControlBytesInThePathAreRefusedBeforeSending)
{
    // Decoded, %0D%0A would end the DEFINE line and make QUIT a command of its own.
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
    // The first character after the slash is the item type and not part of the selector, so both
    // paths ask for the root menu with a bare line end.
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
    // The selector line that was sent is also passed to the header callback, which is why headers
    // shows the request: "/0/file%20name.txt" loses its type and becomes "/file name.txt".
    EXPECT_EQ(r.headers, "/file name.txt\r\n");
    // The server sends text items with CR LF line ends.
    EXPECT_EQ(r.body, "line one\r\nline two\r\n");
}

TEST_F(Gopher, BinaryFileArrivesByteExact)
{
    Result r = fetch(url("/9/bin.dat"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    std::string want = read_file(dir_ + "/gopher/bin.dat");
    // Checked first, because a file that could not be read in full would make the comparison below
    // meaningless.
    ASSERT_EQ(want.size(), 70000u);
    EXPECT_TRUE(r.body == want) << "got " << r.body.size() << " bytes";
}

TEST_F(Gopher, GophersIsTheSameOverTls)
{
    int tls_port = server_port("gophers");
    if (!tls_port)
        GTEST_SKIP() << "stunnel not reachable (TELK_TEST_SCHEMES_DIR)";
    std::string url = "gophers://127.0.0.1:" + std::to_string(tls_port) + "/9/bin.dat";
    Result r;
    char errbuf[TELK_ERROR_SIZE] = "";
    // The handle is built here and not by fetch, since the CA file has to be set before the
    // transfer.
    TELK* h = make_handle(url, r, errbuf);
    std::string ca = dir_ + "/certs/ca.pem";
    telk_easy_setopt(h, TELKOPT_CAINFO, ca.c_str());
    r.code = telk_easy_perform(h);
    telk_easy_cleanup(h);
    ASSERT_EQ(r.code, TELKE_OK) << errbuf;
    EXPECT_TRUE(r.body == read_file(dir_ + "/gopher/bin.dat")) << r.body.size() << " bytes";
    EXPECT_EQ(r.headers, "/bin.dat\r\n");

    // Without the test CA the server is not trusted and nothing is sent.
    Result untrusted;
    // A fresh Result keeps the bytes of the first transfer out of the check. The handshake fails
    // before any selector could go out.
    h = make_handle(url, untrusted, errbuf);
    telk_easy_setopt(h, TELKOPT_CAINFO, "/dev/null");
    untrusted.code = telk_easy_perform(h);
    telk_easy_cleanup(h);
    EXPECT_NE(untrusted.code, TELKE_OK);
    EXPECT_EQ(untrusted.sent, "");
}

TEST_F(Gopher, SelectorsWithZeroOrLineEndBytesAreRefusedUnsent)
{
    // A line end would cut the second selector short and ask for "/dir", with the rest as a stray
    // line; a zero byte could end the first one early.
    for (char const* path : {"/0/a%00b", "/0/dir%0D%0A/bin.dat"}) {
        Result r = fetch(url(path));
        EXPECT_EQ(r.code, TELKE_URL_MALFORMAT) << path;
        EXPECT_EQ(r.sent, "") << path;
    }
}

// ---- MQTT

std::string mqtt_url(int port, char const* path)
{
    // path starts with a slash that is not part of the topic: "/a/b" names the topic a/b.
    return "mqtt://127.0.0.1:" + std::to_string(port) + path;
}

// Runs one step of multi (perform, then a short poll).
void pump(TELKM* multi)
{
    // A failing ASSERT here leaves only pump, not the test that called it. Each poll waits at most
    // 20 ms, so a loop of 500 steps spends no more than about ten seconds polling.
    int running = 0;
    ASSERT_EQ(telk_multi_perform(multi, &running), TELKM_OK);
    ASSERT_EQ(telk_multi_poll(multi, nullptr, 0, 20, nullptr), TELKM_OK);
}

// A subscriber that runs in multi until its SUBACK came in.
struct Subscriber {
    // The handle points into r and errbuf, so a Subscriber must not be moved or copied once its
    // handle exists.
    Result r;
    char errbuf[TELK_ERROR_SIZE] = "";
    TELK* h = nullptr;
    TELKM* multi = nullptr;

    // Without a total timeout: a test that moves the clock would run into it.
    bool start(std::string const& url)
    {
        multi = telk_multi_init();
        h = make_handle(url, r, errbuf);
        telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 0L);
        telk_multi_add_handle(multi, h);
        // 0x90 is the first byte of a SUBACK. It is looked for in the traced incoming header
        // bytes, and the loop gives up after 500 steps.
        for (int i = 0; i < 500 && r.received().find('\x90') == std::string::npos; ++i)
            pump(multi);
        return r.received().find('\x90') != std::string::npos;
    }
    // Drives it until its body holds n bytes or it ends.
    void wait_body(size_t n)
    {
        // finished() is asked only while the body is still short. Once n bytes are there the loop
        // stops without looking for the end, so r.code may not be set yet and the caller has to
        // call finished() itself.
        for (int i = 0; i < 500 && r.body.size() < n && !finished(); ++i)
            pump(multi);
    }
    bool finished()
    {
        int left = 0;
        // Reads all waiting messages and keeps the outcome in done and r.code, so later calls give
        // the same answer after the queue has been emptied.
        while (TELKMsg* m = telk_multi_info_read(multi, &left)) {
            if (m->msg == TELKMSG_DONE) {
                r.code = m->result;
                done = true;
            }
        }
        return done;
    }
    ~Subscriber()
    {
        // multi is null if nothing was started. The handle leaves the multi before either is
        // cleaned up, and r and errbuf still exist then because members are destroyed after this
        // body.
        if (multi) {
            telk_multi_remove_handle(multi, h);
            telk_easy_cleanup(h);
            telk_multi_cleanup(multi);
        }
    }
    bool done = false;
};

class Mqtt : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = server_port("mqtt");
        auth_port_ = server_port("mqtt-auth");
        if (!port_ || !auth_port_)
            GTEST_SKIP() << "mosquitto not reachable (TELK_TEST_SCHEMES_DIR)";
    }
    Result publish(int port, char const* path, char const* user, char const* message)
    {
        Result r;
        char errbuf[TELK_ERROR_SIZE] = "";
        TELK* h = make_handle(mqtt_url(port, path), r, errbuf);
        // The post data is what makes the transfer a PUBLISH; the subscribers use the same kind of
        // URL without it.
        telk_easy_setopt(h, TELKOPT_POSTFIELDS, message);
        if (user)
            telk_easy_setopt(h, TELKOPT_USERPWD, user);
        r.code = telk_easy_perform(h);
        r.error = errbuf;
        telk_easy_cleanup(h);
        return r;
    }
    int port_ = 0;
    int auth_port_ = 0;
};

TEST_F(Mqtt, PublishedMessageReachesASubscriber)
{
    struct Case {
        bool auth;
        char const* user;
    } const cases[] = {{false, nullptr}, {true, "telkuser:telkpass"}};
    for (Case const& c : cases) {
        int port = c.auth ? auth_port_ : port_;
        Subscriber sub;
        // The subscriber's credentials go in before it starts.
        sub.multi = telk_multi_init();
        // These are the steps of start() written out, because start() creates the handle itself
        // and leaves no point at which to add a user. Unlike there, the 20 s timeout stays on.
        sub.h = make_handle(mqtt_url(port, "/a/b"), sub.r, sub.errbuf);
        if (c.user)
            telk_easy_setopt(sub.h, TELKOPT_USERPWD, c.user);
        telk_multi_add_handle(sub.multi, sub.h);
        for (int i = 0; i < 500 && sub.r.received().find('\x90') == std::string::npos; ++i)
            pump(sub.multi);
        // The subscription has to be confirmed before publishing, or the broker could handle the
        // message before it has anyone to pass it to.
        ASSERT_NE(sub.r.received().find('\x90'), std::string::npos) << sub.errbuf;

        Result pub = publish(port, "/a/b", c.user, "hello");
        ASSERT_EQ(pub.code, TELKE_OK) << pub.error;
        // PUBLISH of hello to a/b, then DISCONNECT.
        EXPECT_NE(pub.sent.find(std::string("\x30\x0a\x00\x03"
                                            "a/bhello\xe0\x00",
                                            14)),
                  std::string::npos);

        // The body is the PUBLISH content: a two-byte topic length, the topic and the message, 2 +
        // 3 + 5 = 10 bytes. The length is given because of the leading zero, and the literal is
        // split because "\x03a" would be read as the single byte 0x3a.
        std::string const want("\x00\x03"
                               "a/bhello",
                               10);
        sub.wait_body(want.size());
        EXPECT_EQ(sub.r.body, want) << "auth " << c.auth;
        // Receiving a message does not end a subscription, so no result may have been reported
        // yet.
        EXPECT_FALSE(sub.finished()) << "the subscription goes on until stopped";
    }
}

TEST_F(Mqtt, WrongPasswordIsTheConnackCode)
{
    Result r = publish(auth_port_, "/a/b", "telkuser:wrong", "hello");
    EXPECT_EQ(r.code, TELKE_WEIRD_SERVER_REPLY);
    // The four digits are the two bytes of the CONNACK in hex; the last one, 5, is MQTT's code for
    // not authorized.
    EXPECT_EQ(r.error, "Expected 0000 but got 0005");
}

TEST_F(Mqtt, PathWithoutTopicIsRefused)
{
    Result r = publish(port_, "/", nullptr, "hello");
    EXPECT_EQ(r.code, TELKE_URL_MALFORMAT);
    EXPECT_EQ(r.error, "No MQTT topic found. Forgot to URL encode it?");
}

class MqttPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = server_port("mqtt-peer");
        if (!port_)
            GTEST_SKIP() << "scripted broker not reachable (TELK_TEST_SCHEMES_DIR)";
    }
    int port_ = 0;
};

TEST_F(MqttPeer, HostileAndOddReplies)
{
    // The topic selects what the scripted broker does. A max_filesize of 0 leaves the limit unset.
    // In "cut" the ten bytes that arrived are delivered although the transfer fails. In "two" each
    // message carries its own topic header: 2 + 3 + 3 and 2 + 3 + 14 bytes make 27.
    struct Case {
        char const* topic;
        long max_filesize;
        TELKcode code;
        std::string body;
    } const cases[] = {
        {"disconnect", 0, TELKE_OK, ""},
        {"longlen", 0, TELKE_WEIRD_SERVER_REPLY, ""},
        {"badsuback", 0, TELKE_WEIRD_SERVER_REPLY, ""},
        {"big", 100, TELKE_FILESIZE_EXCEEDED, ""},
        {"cut", 0, TELKE_PARTIAL_FILE, std::string(10, 'y')},
        {"two", 0, TELKE_OK, std::string("\x00\x03twoone\x00\x03twosecond message", 27)},
    };
    for (Case const& c : cases) {
        Result r;
        char errbuf[TELK_ERROR_SIZE] = "";
        TELK* h = make_handle(mqtt_url(port_, (std::string("/") + c.topic).c_str()), r, errbuf);
        if (c.max_filesize)
            telk_easy_setopt(h, TELKOPT_MAXFILESIZE, c.max_filesize);
        r.code = telk_easy_perform(h);
        telk_easy_cleanup(h);
        EXPECT_EQ(r.code, c.code) << c.topic << ": " << errbuf;
        EXPECT_EQ(r.body, c.body) << c.topic;
    }
}

TEST_F(MqttPeer, IdleSubscriptionSendsPingreqAfterTheKeepAlive)
{
    // Declared before the subscriber so that it is destroyed after it, and the handle is cleaned
    // up under the same clock.
    telk_test::ManualClock clock;
    Subscriber sub;
    ASSERT_TRUE(sub.start(mqtt_url(port_, "/ping")));
    EXPECT_EQ(sub.r.sent.find('\xc0'), std::string::npos);
    // Together with the 1000 ms below this makes 60 s, so the two steps bracket the keep-alive:
    // nothing at 59 s, a PINGREQ (0xC0) at 60 s.
    telk_test::advance_ms(59000);
    pump(sub.multi);
    EXPECT_EQ(sub.r.sent.find('\xc0'), std::string::npos) << "no PINGREQ before the keep-alive";
    telk_test::advance_ms(1000);
    sub.wait_body(8);
    EXPECT_NE(sub.r.sent.find(std::string("\xc0\x00", 2)), std::string::npos);
    EXPECT_EQ(sub.r.body, std::string("\x00\x04pingpong", 10));
    // r.code is filled in only by finished(), so the loop must see the end before the code is
    // compared.
    for (int i = 0; i < 200 && !sub.finished(); ++i)
        pump(sub.multi);
    EXPECT_EQ(sub.r.code, TELKE_OK);
}

// ---- TFTP

class Tftp : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = udp_port("tftp", &dir_);
        if (!port_)
            GTEST_SKIP() << "tftpd not running (TELK_TEST_SCHEMES_DIR)";
    }
    std::string url(std::string const& path) const
    {
        return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    int port_ = 0;
    std::string dir_;
};

TEST_F(Tftp, DownloadsAreByteExactWithAndWithoutOptions)
{
    // A blksize of 0 leaves the option unset. Lengths that are a multiple of the block size matter
    // because TFTP ends on a short block: 1024 bytes in blocks of 512 take two full blocks and
    // then an empty one. With no_options the size cannot be negotiated, so the 1468 row still runs
    // with the protocol's 512-byte blocks.
    struct Case {
        char const* file;
        long blksize;
        bool no_options;
    } const cases[] = {
        {"1024.bin", 0, false},   {"1024.bin", 512, true},    {"100000.bin", 1024, false},
        {"100000.bin", 8, false}, {"100000.bin", 1468, true}, {"empty.bin", 0, false},
    };
    for (Case const& c : cases) {
        Result r;
        char errbuf[TELK_ERROR_SIZE] = "";
        TELK* h = make_handle(url(c.file), r, errbuf);
        if (c.blksize)
            telk_easy_setopt(h, TELKOPT_TFTP_BLKSIZE, c.blksize);
        telk_easy_setopt(h, TELKOPT_TFTP_NO_OPTIONS, long(c.no_options));
        r.code = telk_easy_perform(h);
        telk_easy_cleanup(h);
        ASSERT_EQ(r.code, TELKE_OK) << c.file << " " << errbuf;
        // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not 100000 bytes of
        // binary data.
        EXPECT_TRUE(r.body == read_file(dir_ + "/tftp/" + c.file))
            << c.file << " blksize " << c.blksize << ": " << r.body.size() << " bytes";
    }
}

TEST_F(Tftp, MissingFileIsNotFound)
{
    Result r = fetch(url("no-such-file"));
    EXPECT_EQ(r.code, TELKE_TFTP_NOTFOUND) << r.error;
}

TEST_F(Tftp, UploadsArriveWhole)
{
    // With 512-byte blocks these sizes need one empty block, a full block followed by an empty
    // one, and five full blocks with 440 bytes left over.
    for (size_t size : {size_t(0), size_t(512), size_t(3000)}) {
        std::string data;
        for (size_t i = 0; i < size; ++i)
            data += char('a' + i % 26);
        // data and src are read during the perform, so both have to outlive it; the 0 starts the
        // source at its first byte.
        telk_test::Source src{data, 0};
        Result r;
        char errbuf[TELK_ERROR_SIZE] = "";
        std::string name = "up/u" + std::to_string(size) + ".bin";
        TELK* h = make_handle(url(name), r, errbuf);
        telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h, TELKOPT_READFUNCTION, telk_test::feed);
        telk_easy_setopt(h, TELKOPT_READDATA, &src);
        telk_easy_setopt(h, TELKOPT_INFILESIZE_LARGE, telk_off_t(size));
        r.code = telk_easy_perform(h);
        telk_easy_cleanup(h);
        ASSERT_EQ(r.code, TELKE_OK) << size << " " << errbuf;
        EXPECT_EQ(read_file(dir_ + "/tftp/" + name), data) << size;
    }
}

class TftpPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = udp_port("tftp-peer");
        if (!port_)
            GTEST_SKIP() << "scripted tftp server not running (TELK_TEST_SCHEMES_DIR)";
    }
    std::string url(char const* name) const
    {
        return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    int port_ = 0;
};

TEST_F(TftpPeer, DuplicateAndForeignPacketsAreNotWritten)
{
    Result r = fetch(url("dup"));
    ASSERT_EQ(r.code, TELKE_OK) << r.error;
    std::string block1;
    // The bytes follow i * 7 modulo 256, so i = 37 gives 259 and is stored as 3. With "tail" the
    // file is 516 bytes long, and a second copy of block 1 would make it 1028.
    for (int i = 0; i < 512; ++i)
        block1 += char((i * 7) & 0xFF);
    EXPECT_TRUE(r.body == block1 + "tail") << r.body.size() << " bytes";
    EXPECT_NE(r.notes.find("Received last DATA packet block 1 again."), std::string::npos);
}

TEST_F(TftpPeer, RefusedOptionAndServerError)
{
    Result r = fetch(url("smallblk"));
    EXPECT_EQ(r.code, TELKE_TFTP_ILLEGAL);
    // A TFTP block size may not be below 8, so the transfer stops at the server's option reply.
    EXPECT_EQ(r.error, "blksize is smaller than min supported (8)");
    // r is replaced as a whole, so the notes checked below come from this transfer alone.
    r = fetch(url("err"));
    EXPECT_EQ(r.code, TELKE_TFTP_PERM);
    EXPECT_NE(r.notes.find("TFTP error: no way"), std::string::npos);
}

TEST_F(TftpPeer, UnansweredRequestIsSentAgainAfterTheRetryTime)
{
    telk_test::ManualClock clock;
    Result r;
    char errbuf[TELK_ERROR_SIZE] = "";
    TELKM* multi = telk_multi_init();
    TELK* h = make_handle(url("lossy"), r, errbuf);
    // With the handle's 20 s limit in place, the retry figures checked below would not be the
    // defaults.
    telk_easy_setopt(h, TELKOPT_TIMEOUT_MS, 0L);
    telk_multi_add_handle(multi, h);
    // The clock stands still during these steps, so the retry cannot fall due however long they
    // take.
    for (int i = 0; i < 20; ++i)
        pump(multi);
    EXPECT_EQ(r.body, "") << "the first request goes unanswered";
    // No timeouts set: 300 s in 50 tries, 6 s apart.
    EXPECT_NE(r.notes.find("Total  300, retry 6 maxtry 50"), std::string::npos) << r.notes;
    // Just past the 6 s retry interval, so the request goes out a second time.
    telk_test::advance_ms(6001);
    // code starts as TELKE_OK, so it says something only together with the check that a message
    // was seen.
    TELKcode code = TELKE_OK;
    bool finished = false;
    for (int i = 0; i < 300 && !finished; ++i) {
        pump(multi);
        int left = 0;
        while (TELKMsg* m = telk_multi_info_read(multi, &left)) {
            code = m->result;
            finished = true;
        }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(code, TELKE_OK) << errbuf;
    EXPECT_EQ(r.body, "hello");
    telk_multi_remove_handle(multi, h);
    telk_easy_cleanup(h);
    telk_multi_cleanup(multi);
}

// ---- Allocation failures

// One transfer of each scheme with each allocation failing in turn: every failure is reported and
// leaks nothing, and the run that succeeds delivers the right bytes.
TEST(SchemesAllocationFailures, OneTransferPerScheme)
{
    std::string dir;
    int dict = server_port("dict", &dir);
    int gopher = server_port("gopher");
    int mqtt = server_port("mqtt");
    int tftp = udp_port("tftp");
    // The sweep skips as a whole unless all four servers are there, so the list below needs no
    // checks of its own.
    if (!dict || !gopher || !mqtt || !tftp)
        GTEST_SKIP() << "the scheme servers are not all there (TELK_TEST_SCHEMES_DIR)";
    struct Case {
        std::string url;
        char const* post;
        std::string want; // a part of the body the successful run must hold
    } const cases[] = {
        {"dict://127.0.0.1:" + std::to_string(dict) + "/d:hello:tiny", nullptr, "a greeting"},
        {"gopher://127.0.0.1:" + std::to_string(gopher) + "/0/file%20name.txt", nullptr, "line two\r\n"},
        {mqtt_url(mqtt, "/sweep/topic"), "payload", ""},
        {"tftp://127.0.0.1:" + std::to_string(tftp) + "/1024.bin", nullptr,
         read_file(dir + "/tftp/1024.bin")},
    };
    for (Case const& c : cases) {
        // The sweep runs this function again and again, so each run builds its own handle and its
        // own empty body. It returns false when a failed allocation was reported and true when the
        // transfer went through.
        uint64_t n = telk_test::sweep_allocation_failures([&] {
            std::string got;
            TELK* h = telk_easy_init();
            if (!h)
                return false;
            // The chain stops at the first option that fails, so a handle that is only half set up
            // is never performed.
            bool ok = telk_easy_setopt(h, TELKOPT_URL, c.url.c_str()) == TELKE_OK &&
                      telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                      telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                      (!c.post || telk_easy_setopt(h, TELKOPT_POSTFIELDS, c.post) == TELKE_OK) &&
                      telk_easy_perform(h) == TELKE_OK;
            // Cleaned up before the result is looked at, so failed runs release their handle too.
            telk_easy_cleanup(h);
            // Only a successful run has its body checked, as a failed one may have stopped partway
            // through.
            if (ok) {
                EXPECT_NE(got.find(c.want), std::string::npos) << c.url;
            }
            return ok;
        });
        // A sweep that counted nothing would have tested nothing, so zero fails.
        EXPECT_GT(n, 0u) << c.url;
    }
}

} // namespace

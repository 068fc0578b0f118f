// The netrc lookup over file texts, its loading limits and errors, and its use by connection creation
// is in the connection creation tests.
#include "conn/netrc.h"
#include "support/alloc_hooks.h"
#include "util/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using telk::NetrcStatus;

// A file with the given text in a fresh temporary directory.
struct TempFile {
    std::string path;
    explicit TempFile(std::string const& text)
    {
        char tmpl[] = "/tmp/netrc_testXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
};

struct Found {
    NetrcStatus status;
    std::string login; // "(null)" for none
    std::string password;
};

Found lookup(std::string const& text, char const* host, char const* wanted)
{
    TempFile f(text);
    telk::NetrcState state;
    char* login = const_cast<char*>(wanted);
    char* password = nullptr;
    NetrcStatus st = telk::Telk_netrc_lookup(&state, host, &login, &password, f.path.c_str());
    Found r{st, login ? login : "(null)", password ? password : "(null)"};
    if (login != wanted)
        telk::tfree(login);
    telk::tfree(password);
    EXPECT_EQ(state.loaded, st == telk::NETRC_OK);
    telk::Telk_netrc_release(&state);
    return r;
}

TEST(Netrc, LookupTable)
{
    struct Case {
        char const* text;
        char const* host;
        char const* wanted;
        Found want;
    } const cases[] = {
        {"machine DB.Corp.Lan login u password p\n", "db.corp.lan", nullptr, {telk::NETRC_OK, "u", "p"}},
        {"machine h.lan. login u password p\n", "h.lan", nullptr, {telk::NETRC_NO_MATCH, "(null)", "(null)"}},
        {"machine a login x password y\nmachine b login z password w\ndefault login anon password x\n",
         "h",
         nullptr,
         {telk::NETRC_OK, "anon", "x"}},
        {"machine a login x password y\nmachine h login z password w\ndefault login anon password x\n",
         "h",
         nullptr,
         {telk::NETRC_OK, "z", "w"}},
        {"machine h login bob\n", "h", "bob", {telk::NETRC_OK, "bob", ""}},
        {"machine h login alice password a\nmachine h login bob password b\n",
         "h",
         "bob",
         {telk::NETRC_OK, "bob", "b"}},
        // Another login's password is never handed out for the wanted one.
        {"machine h login alice password a\n", "h", "bob", {telk::NETRC_OK, "bob", "(null)"}},
        {"machine h password a login alice\n", "h", "bob", {telk::NETRC_OK, "bob", "(null)"}},
        {"machine h password b login bob\n", "h", "bob", {telk::NETRC_OK, "bob", "b"}},
        {"machine h password p\n", "h", nullptr, {telk::NETRC_OK, "(null)", "p"}},
        {"machine h\n", "h", nullptr, {telk::NETRC_NO_MATCH, "(null)", "(null)"}},
        {"machine other login u password p\n", "h", nullptr, {telk::NETRC_NO_MATCH, "(null)", "(null)"}},
        // Entries span lines; keywords ignore case.
        {"MACHINE h\n  LOGIN u\n\tPASSWORD p\n", "h", nullptr, {telk::NETRC_OK, "u", "p"}},
        // Quoted tokens: blanks, escapes, across nothing else.
        {"machine h login \"a b\" password \"q\\\"x\\ty\\\\\"\n",
         "h",
         nullptr,
         {telk::NETRC_OK, "a b", "q\"x\ty\\"}},
        {"machine h login u password \"open\n", "h", nullptr, {telk::NETRC_SYNTAX_ERROR, "(null)", "(null)"}},
        {"machine h login u password \"\"\n", "h", nullptr, {telk::NETRC_OK, "u", ""}},
        // Comment lines go at loading; a "#" inside a line is an ordinary token.
        {"  # machine h login c password c\nmachine h login u password p\n",
         "h",
         nullptr,
         {telk::NETRC_OK, "u", "p"}},
        {"machine h # note login u password p\n", "h", nullptr, {telk::NETRC_OK, "u", "p"}},
        // A macro body runs to the empty line; its words are not read.
        {"macdef init\nmachine h login m password m\n\nmachine h login u password p\n",
         "h",
         nullptr,
         {telk::NETRC_OK, "u", "p"}},
        {"macdef init\nmachine h login m password m\n",
         "h",
         nullptr,
         {telk::NETRC_NO_MATCH, "(null)", "(null)"}},
        // Carriage returns: consumed right behind a token, an error where a token would start.
        {"machine h login u password p\r\n", "h", nullptr, {telk::NETRC_OK, "u", "p"}},
        {"machine x login u password p\n\r\nmachine h login u password p\n",
         "h",
         nullptr,
         {telk::NETRC_SYNTAX_ERROR, "(null)", "(null)"}},
        // No newline at the end of the file.
        {"machine h login u password p", "h", nullptr, {telk::NETRC_OK, "u", "p"}},
        {"", "h", nullptr, {telk::NETRC_NO_MATCH, "(null)", "(null)"}},
        // Bytes of 0x80 and above belong to tokens.
        {"machine h login \xc3\xa9 password p\n", "h", nullptr, {telk::NETRC_OK, "\xc3\xa9", "p"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        Found got = lookup(c.text, c.host, c.wanted);
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.login, c.want.login);
        EXPECT_EQ(got.password, c.want.password);
    }
}

TEST(Netrc, Limits)
{
    std::string long_token = "machine h login u password " + std::string(4096, 'x') + "\n";
    EXPECT_EQ(lookup(long_token, "h", nullptr).status, telk::NETRC_SYNTAX_ERROR);
    std::string fits = "machine h login u password " + std::string(4095, 'x') + "\n";
    EXPECT_EQ(lookup(fits, "h", nullptr).password, std::string(4095, 'x'));

    // Over the content limit: a syntax error, whatever the entries.
    std::string big = "machine h login u password p\n";
    while (big.size() <= telk::NETRC_CONTENT_MAX)
        big += "machine filler login f password f\n";
    EXPECT_EQ(lookup(big, "h", nullptr).status, telk::NETRC_SYNTAX_ERROR);

    // A line too long for the line buffer ends the file there, silently.
    std::string cut = "machine a login u password p\n" + std::string(telk::NETRC_LINE_MAX + 10, 'y') +
                      "\nmachine h login u password p\n";
    EXPECT_EQ(lookup(cut, "h", nullptr).status, telk::NETRC_NO_MATCH);
    EXPECT_EQ(lookup(cut, "a", nullptr).password, "p");
}

TEST(Netrc, FilesAndMessages)
{
    telk::NetrcState state;
    char* login = nullptr;
    char* password = nullptr;
    EXPECT_EQ(telk::Telk_netrc_lookup(&state, "h", &login, &password, "/nonexistent/netrc"),
              telk::NETRC_FILE_MISSING);

    // The default file is $HOME/.netrc.
    char tmpl[] = "/tmp/netrc_homeXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string file = std::string(tmpl) + "/.netrc";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("machine h login hu password hp\n", f);
    fclose(f);
    char const* old = getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", tmpl, 1);
    EXPECT_EQ(telk::Telk_netrc_lookup(&state, "h", &login, &password, nullptr), telk::NETRC_OK);
    EXPECT_STREQ(login, "hu");
    EXPECT_STREQ(password, "hp");
    telk::tfree(login);
    telk::tfree(password);
    telk::Telk_netrc_release(&state);
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    unlink(file.c_str());
    rmdir(tmpl);

    EXPECT_STREQ(telk::Telk_netrc_message(0), "");
    EXPECT_STREQ(telk::Telk_netrc_message(1), "no matching entry");
    EXPECT_STREQ(telk::Telk_netrc_message(2), "syntax error");
    EXPECT_STREQ(telk::Telk_netrc_message(3), "no such file");
    EXPECT_STREQ(telk::Telk_netrc_message(4), "out of memory");
    EXPECT_STREQ(telk::Telk_netrc_message(5), "");
}

TEST(Netrc, AllocationFailuresLeaveNothing)
{
    TempFile f("machine a login x password y\nmachine h login u password p\n");
    telk_test::sweep_allocation_failures([&] {
        telk::NetrcState state;
        char* login = nullptr;
        char* password = nullptr;
        NetrcStatus st = telk::Telk_netrc_lookup(&state, "h", &login, &password, f.path.c_str());
        bool ok = st == telk::NETRC_OK;
        if (ok) {
            EXPECT_STREQ(login, "u");
            EXPECT_STREQ(password, "p");
        } else {
            EXPECT_EQ(st, telk::NETRC_OUT_OF_MEMORY);
            EXPECT_FALSE(login);
            EXPECT_FALSE(password);
            EXPECT_FALSE(state.loaded);
        }
        telk::tfree(login);
        telk::tfree(password);
        telk::Telk_netrc_release(&state);
        return ok;
    });
}

} // namespace

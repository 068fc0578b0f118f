// The parsers of the FTP replies a server controls: EPSV and PASV addresses, the PWD directory and
// the size a 150 reply announces.
#include "proto/ftp.h"
#include "util/alloc.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

TEST(FtpReply, EpsvPort)
{
    struct {
        char const* text;
        TELKcode rc;
        unsigned port;
    } const cases[] = {
        {"Entering Extended Passive Mode (|||6446|)", TELKE_OK, 6446},
        {"ok (!!!21!)", TELKE_OK, 21},
        {"(|||65535|)", TELKE_OK, 65535},
        {"(|||65536|)", TELKE_FTP_WEIRD_PASV_REPLY, 0},
        {"(|||6446)", TELKE_FTP_WEIRD_PASV_REPLY, 0},
        {"(||6446|)", TELKE_FTP_WEIRD_PASV_REPLY, 0},
        {"(|||x|)", TELKE_FTP_WEIRD_PASV_REPLY, 0},
        {"no parenthesis |||6446|", TELKE_FTP_WEIRD_PASV_REPLY, 0},
        {"(", TELKE_FTP_WEIRD_PASV_REPLY, 0},
    };
    for (auto const& c : cases) {
        unsigned port = 99;
        EXPECT_EQ(telk::Telk_ftp_parse_epsv(c.text, &port), c.rc) << c.text;
        if (c.rc == TELKE_OK) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(FtpReply, PasvAddressFoundAnywhere)
{
    struct {
        char const* text;
        TELKcode rc;
        char const* ip;
        unsigned port;
    } const cases[] = {
        {"Entering Passive Mode (192,168,1,2,19,137).", TELKE_OK, "192.168.1.2", 19 * 256 + 137},
        {"Entering Passive Mode 10,0,0,1,0,21 without parentheses", TELKE_OK, "10.0.0.1", 21},
        // A number above 255 starts no address; every later start position is tried, inside a
        // number too.
        {"=1256,1,2,3,4,5,6", TELKE_OK, "56.1.2.3", 4 * 256 + 5},
        {"(1,2,3,4,5)", TELKE_FTP_WEIRD_227_FORMAT, "", 0},
        {"(1,2,3,4,5,256)", TELKE_FTP_WEIRD_227_FORMAT, "", 0},
        {"(1,,2,3,4,5,6)", TELKE_FTP_WEIRD_227_FORMAT, "", 0},
        {"", TELKE_FTP_WEIRD_227_FORMAT, "", 0},
    };
    for (auto const& c : cases) {
        unsigned char ip[4] = {};
        unsigned port = 0;
        EXPECT_EQ(telk::Telk_ftp_parse_pasv(c.text, ip, &port), c.rc) << c.text;
        if (c.rc != TELKE_OK)
            continue;
        std::string got = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                          "." + std::to_string(ip[3]);
        EXPECT_EQ(got, c.ip) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(FtpReply, PwdDirectory)
{
    struct {
        char const* text;
        char const* dir; // null: nothing usable
    } const cases[] = {
        {"\"/home/anna\" is the current directory\r\n", "/home/anna"},
        {"\"/odd\"\"name\" is current\r\n", "/odd\"name"},
        {"\"/no/closing quote\r\n", nullptr},
        {"\"\" empty\r\n", nullptr},
        {"no quote at all\r\n", nullptr},
        {"first line\n\"/later\"\r\n", nullptr},
    };
    for (auto const& c : cases) {
        char* dir = reinterpret_cast<char*>(1);
        ASSERT_EQ(telk::Telk_ftp_parse_pwd(c.text, &dir), TELKE_OK) << c.text;
        if (c.dir) {
            ASSERT_NE(dir, nullptr) << c.text;
            EXPECT_STREQ(dir, c.dir);
        } else {
            EXPECT_EQ(dir, nullptr) << c.text;
        }
        telk::tfree(dir);
    }
    std::string long_dir = "\"/" + std::string(1100, 'd') + "\"";
    char* dir = nullptr;
    ASSERT_EQ(telk::Telk_ftp_parse_pwd(long_dir.c_str(), &dir), TELKE_OK);
    EXPECT_EQ(dir, nullptr);
}

TEST(FtpReply, SizeAnnouncedIn150)
{
    EXPECT_EQ(telk::Telk_ftp_size_of_150("Opening BINARY mode data connection for a.bin (1234 bytes)."),
              1234);
    EXPECT_EQ(telk::Telk_ftp_size_of_150("Opening data connection (0 bytes)"), 0);
    EXPECT_EQ(telk::Telk_ftp_size_of_150("Here comes the directory listing."), -1);
    EXPECT_EQ(telk::Telk_ftp_size_of_150("for file 1234 bytes"), -1);
    EXPECT_EQ(telk::Telk_ftp_size_of_150("( bytes)"), -1);
}

} // namespace

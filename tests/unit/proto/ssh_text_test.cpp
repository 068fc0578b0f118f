// The text side of SFTP and SCP: quote-command parsing, command values, download ranges, the remote
// working path and the error translation.
#include "proto/ssh_text.h"
#include "util/alloc.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <string>

namespace {

using telk::SftpQuote;
using telk::SftpQuoteKind;

struct Parsed {
    TELKcode rc;
    SftpQuote q;
    std::string why;
};

Parsed parse(char const* command, char const* home = "/home/u")
{
    Parsed p{};
    char why[256];
    p.rc = telk::Telk_sftp_quote_parse(command, home, &p.q, why, sizeof why);
    p.why = why;
    return p;
}

std::string text(char const* s)
{
    return s ? s : "<null>";
}

TEST(SftpQuoteParse, CommandsAndArguments)
{
    struct Case {
        char const* command;
        SftpQuoteKind kind;
        bool may_fail;
        char const* path1;
        char const* path2;
    } const cases[] = {
        {"pwd", SftpQuoteKind::Pwd, false, nullptr, nullptr},
        {"*PWD", SftpQuoteKind::Pwd, true, nullptr, nullptr},
        {"chmod 644 /a", SftpQuoteKind::Chmod, false, "644", "/a"},
        {"chgrp 10 /a", SftpQuoteKind::Chgrp, false, "10", "/a"},
        {"CHOWN 10 /a", SftpQuoteKind::Chown, false, "10", "/a"},
        {"mtime \"Thu, 02 Jan 2020 03:04:05 GMT\" /a", SftpQuoteKind::Mtime, false,
         "Thu, 02 Jan 2020 03:04:05 GMT", "/a"},
        {"atime '2020-01-01' /a", SftpQuoteKind::Atime, false, "2020-01-01", "/a"},
        {"ln /t /l", SftpQuoteKind::Ln, false, "/t", "/l"},
        {"symlink /t /l", SftpQuoteKind::Ln, false, "/t", "/l"},
        {"mkdir   \t/d", SftpQuoteKind::Mkdir, false, "/d", nullptr},
        {"rename \"/with space\" '/it''s'", SftpQuoteKind::Rename, false, "/with space", "/it"},
        {"rmdir \"/q\\\"uote\\\\d\"", SftpQuoteKind::Rmdir, false, "/q\"uote\\d", nullptr},
        {"rm '\\'x'", SftpQuoteKind::Rm, false, "'x", nullptr},
        {"*rm /~/file", SftpQuoteKind::Rm, true, "/home/u/file", nullptr},
        {"rm \"/~/quoted\"", SftpQuoteKind::Rm, false, "/~/quoted", nullptr},
        {"statvfs /", SftpQuoteKind::Statvfs, false, "/", nullptr},
        {"rm \"a\\b\"", SftpQuoteKind::Rm, false, "a\\b", nullptr},
    };
    for (auto const& c : cases) {
        Parsed p = parse(c.command);
        ASSERT_EQ(p.rc, TELKE_OK) << c.command << ": " << p.why;
        EXPECT_EQ(p.q.kind, c.kind) << c.command;
        EXPECT_EQ(p.q.may_fail, c.may_fail) << c.command;
        EXPECT_EQ(text(p.q.path1), text(c.path1)) << c.command;
        EXPECT_EQ(text(p.q.path2), text(c.path2)) << c.command;
        telk::Telk_sftp_quote_free(&p.q);
    }
}

TEST(SftpQuoteParse, Errors)
{
    struct Case {
        char const* command;
        char const* why;
    } const cases[] = {
        {"mkdir", "Syntax error command 'mkdir', missing parameter"},
        {"*rmdir", "Syntax error command 'rmdir', missing parameter"},
        {"rm ", "Syntax error: Bad first parameter to 'rm '"},
        {"rm \"\"", "Syntax error: Bad first parameter to 'rm \"\"'"},
        {"rm \"open", "Syntax error: Bad first parameter to 'rm \"open'"},
        {"rename /a", "Syntax error in rename: Bad second parameter"},
        {"ln /a  ", "Syntax error in ln/symlink: Bad second parameter"},
        {"chown 1", "Syntax error in chown 1: Bad second parameter"},
        {"frobnicate /a", "Unknown SFTP command"},
        {"pwdx /a", "Unknown SFTP command"},
    };
    for (auto const& c : cases) {
        Parsed p = parse(c.command);
        EXPECT_EQ(p.rc, TELKE_QUOTE_ERROR) << c.command;
        EXPECT_EQ(p.why, c.why) << c.command;
        EXPECT_EQ(p.q.path1, nullptr);
        EXPECT_EQ(p.q.path2, nullptr);
    }
    // An argument may not exceed 65535 bytes.
    std::string longer = "rm \"" + std::string(65536, 'x') + "\"";
    EXPECT_EQ(parse(longer.c_str()).rc, TELKE_QUOTE_ERROR);
    std::string fits = "rm " + std::string(65535, 'x');
    Parsed p = parse(fits.c_str());
    EXPECT_EQ(p.rc, TELKE_OK);
    telk::Telk_sftp_quote_free(&p.q);
}

TEST(SftpQuoteParse, Values)
{
    struct Case {
        char const* command;
        bool ok;
        uint64_t value;
    } const cases[] = {
        {"chmod 644 /a", true, 0644},
        {"chmod 7777 /a", true, 07777},
        {"chmod 17777 /a", false, 0},
        {"chmod 9 /a", false, 0},
        {"chmod abc /a", false, 0},
        {"chown 0 /a", true, 0},
        {"chgrp 4294967295 /a", true, 4294967295u},
        {"chgrp 4294967296 /a", false, 0},
        {"chown x1 /a", false, 0},
        {"mtime 'Thu, 02 Jan 2020 03:04:05 GMT' /a", true, 1577934245},
        {"atime nonsense /a", false, 0},
    };
    for (auto const& c : cases) {
        Parsed p = parse(c.command);
        ASSERT_EQ(p.rc, TELKE_OK) << c.command;
        uint64_t v = 1;
        EXPECT_EQ(telk::Telk_sftp_quote_value(p.q, &v), c.ok) << c.command;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.command;
        }
        telk::Telk_sftp_quote_free(&p.q);
    }
}

TEST(SftpRange, OfAThousandBytes)
{
    struct Case {
        char const* range;
        TELKcode rc;
        int64_t from, count;
    } const cases[] = {
        {"0-99", TELKE_OK, 0, 100},
        {"900-", TELKE_OK, 900, 100},
        {"900 - 949", TELKE_OK, 900, 50},
        {"-100", TELKE_OK, 900, 100},
        {"-1000", TELKE_OK, 0, 1000},
        {"-5000", TELKE_OK, 0, 1000}, // the whole file, not from its second byte
        {"10-99999", TELKE_OK, 10, 990},
        {"500-100", TELKE_OK, 500, 0},
        {"1000-", TELKE_OK, 1000, 0},
        {"1001-", TELKE_BAD_DOWNLOAD_RESUME, 1001, 0},
        {"-", TELKE_RANGE_ERROR, 0, 0},
        {"99999999999999999999-", TELKE_RANGE_ERROR, 0, 0},
        {"0-99999999999999999999", TELKE_RANGE_ERROR, 0, 0},
    };
    for (auto const& c : cases) {
        int64_t from = -1, count = -1;
        EXPECT_EQ(telk::Telk_sftp_range(c.range, 1000, &from, &count), c.rc) << c.range;
        if (c.rc != TELKE_RANGE_ERROR) {
            EXPECT_EQ(from, c.from) << c.range;
        }
        if (c.rc == TELKE_OK) {
            EXPECT_EQ(count, c.count) << c.range;
        }
    }
}

TEST(SshWorkingPath, TildeRules)
{
    struct Case {
        char const* path;
        char const* home;
        bool scp;
        char const* want;
    } const cases[] = {
        {"/~/f", "/home/u", false, "/home/u/f"},
        {"/~/f", "/home/u/", false, "/home/u/f"},
        {"/~", "/home/u", false, "/home/u"},
        {"/~x", "/home/u", false, "/~x"},
        {"/a/~/f", "/home/u", false, "/a/~/f"},
        {"/~/f", nullptr, false, "/~/f"},
        {"/~/f", nullptr, true, "f"},
        {"/~/", nullptr, true, "/~/"},
        {"/abs", nullptr, true, "/abs"},
    };
    for (auto const& c : cases) {
        char* out = nullptr;
        ASSERT_EQ(telk::Telk_ssh_working_path(c.path, c.home, c.scp, &out), TELKE_OK);
        EXPECT_STREQ(out, c.want) << c.path << " home " << text(c.home);
        telk::tfree(out);
    }
}

TEST(SshErrors, LibraryResultsAndSftpStatuses)
{
    struct Rc {
        int rc;
        TELKcode want;
    } const rcs[] = {
        {0, TELKE_OK},
        {LIBSSH2_ERROR_EAGAIN, TELKE_AGAIN},
        {LIBSSH2_ERROR_TIMEOUT, TELKE_OPERATION_TIMEDOUT},
        {LIBSSH2_ERROR_SCP_PROTOCOL, TELKE_REMOTE_FILE_NOT_FOUND},
        {LIBSSH2_ERROR_AUTHENTICATION_FAILED, TELKE_PEER_FAILED_VERIFICATION},
        {LIBSSH2_ERROR_PASSWORD_EXPIRED, TELKE_LOGIN_DENIED},
        {LIBSSH2_ERROR_SOCKET_SEND, TELKE_SEND_ERROR},
        {LIBSSH2_ERROR_ALLOC, TELKE_OUT_OF_MEMORY},
        {LIBSSH2_ERROR_SOCKET_NONE, TELKE_COULDNT_CONNECT},
        {LIBSSH2_ERROR_SFTP_PROTOCOL, TELKE_SSH},
    };
    for (auto const& c : rcs)
        EXPECT_EQ(telk::Telk_ssh_error(c.rc), c.want) << c.rc;
    struct St {
        unsigned long status;
        TELKcode want;
        char const* text;
    } const sts[] = {
        {LIBSSH2_FX_OK, TELKE_OK, "Unknown error in libssh2"},
        {LIBSSH2_FX_NO_SUCH_FILE, TELKE_REMOTE_FILE_NOT_FOUND, "No such file or directory"},
        {LIBSSH2_FX_PERMISSION_DENIED, TELKE_REMOTE_ACCESS_DENIED, "Permission denied"},
        {LIBSSH2_FX_FAILURE, TELKE_SSH, "Operation failed"},
        {LIBSSH2_FX_FILE_ALREADY_EXISTS, TELKE_REMOTE_FILE_EXISTS, "File already exists"},
        {LIBSSH2_FX_QUOTA_EXCEEDED, TELKE_REMOTE_DISK_FULL, "User quota exceeded"},
        {LIBSSH2_FX_DIR_NOT_EMPTY, TELKE_QUOTE_ERROR, "Directory not empty"},
        {21, TELKE_SSH, "Link points to itself"},
        {22, TELKE_SSH, "Unknown error in libssh2"},
    };
    for (auto const& c : sts) {
        EXPECT_EQ(telk::Telk_sftp_status_error(c.status), c.want) << c.status;
        EXPECT_STREQ(telk::Telk_sftp_status_text(c.status), c.text) << c.status;
    }
}

TEST(SftpListingLine, LongEntryNameAndLink)
{
    telk::DynBuf line(4096);
    ASSERT_EQ(telk::Telk_sftp_listing_line(line, false, "l", "lrwxrwxrwx 1 u u 5 Jan 1 l", "a.txt"),
              TELKE_OK);
    EXPECT_STREQ(line.c_str(), "lrwxrwxrwx 1 u u 5 Jan 1 l -> a.txt\n");
    line.reset();
    ASSERT_EQ(telk::Telk_sftp_listing_line(line, true, "name", "ignored", nullptr), TELKE_OK);
    EXPECT_STREQ(line.c_str(), "name\n");
    // A line over the buffer's limit fails instead of being cut.
    telk::DynBuf small(8);
    EXPECT_NE(telk::Telk_sftp_listing_line(small, false, "n", "long entry text", nullptr), TELKE_OK);
}

} // namespace

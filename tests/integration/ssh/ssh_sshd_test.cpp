// SFTP and SCP transfers against OpenSSH's sshd on loopback, started by run_sshd.sh as a ctest fixture.
// TELK_TEST_SSHD_DIR names its directory (keys, known_hosts files, the files/ tree, the port file);
// every case skips when the server cannot be reached.
#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace {

using telk_test::collect;
using telk_test::feed;
using telk_test::read_file;
using telk_test::Source;

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool file_exists(std::string const& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Sshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_SSHD_DIR", &dir_);
        if (!port_)
            GTEST_SKIP() << "sshd not reachable (TELK_TEST_SSHD_DIR)";
        user_ = trim(read_file(dir_ + "/user"));
        password_ = trim(read_file(dir_ + "/password"));
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        errbuf_[0] = '\0';
        setup(h_, &body_, &headers_);
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
        telk_slist_free_all(list_);
    }
    // The callbacks and a password login checked against the fixture's known_hosts file.
    void setup(TELK* h, std::string* body, std::string* headers)
    {
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, body);
        telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_HEADERDATA, headers);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h, TELKOPT_USERNAME, user_.c_str());
        telk_easy_setopt(h, TELKOPT_PASSWORD, password_.c_str());
        telk_easy_setopt(h, TELKOPT_SSH_AUTH_TYPES, long(TELKSSH_AUTH_PASSWORD));
        telk_easy_setopt(h, TELKOPT_SSH_KNOWNHOSTS, path("known_hosts").c_str());
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
    }
    std::string path(char const* name) const { return dir_ + "/" + name; }
    // The path of a file under files/ and its URL.
    std::string file(std::string const& name) const { return dir_ + "/files/" + name; }
    std::string url(char const* scheme, std::string const& name) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + file(name);
    }
    TELKcode get(char const* scheme, std::string const& name)
    {
        body_.clear();
        headers_.clear();
        std::string u = url(scheme, name);
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    TELKcode put(char const* scheme, std::string const& name, std::string const& data, bool size_known = true)
    {
        src_ = Source{data, 0};
        telk_easy_setopt(h_, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h_, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(h_, TELKOPT_READDATA, &src_);
        telk_easy_setopt(h_, TELKOPT_INFILESIZE_LARGE, telk_off_t(size_known ? data.size() : -1));
        TELKcode rc = get(scheme, name);
        telk_easy_setopt(h_, TELKOPT_UPLOAD, 0L);
        return rc;
    }
    // A name under files/up/ of this test alone.
    std::string upload_name(char const* what) const
    {
        return std::string("up/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               what;
    }
    long info_long(TELKINFO what)
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h_, what, &v), TELKE_OK);
        return v;
    }

    std::string dir_;
    int port_ = 0;
    std::string user_, password_;
    TELK* h_ = nullptr;
    std::string body_;
    std::string headers_;
    Source src_;
    char errbuf_[TELK_ERROR_SIZE];
    telk_slist* list_ = nullptr;
};

// Both schemes, from 0 bytes to 100 MB, byte-exact.
TEST_F(Sshd, DownloadsAreByteExact)
{
    for (char const* scheme : {"sftp", "scp"}) {
        for (char const* name :
             {"empty.bin", "1.bin", "1023.bin", "65535.bin", "65536.bin", "1048577.bin", "104857600.bin"}) {
            if (!file_exists(file(name)))
                continue;
            ASSERT_EQ(get(scheme, name), TELKE_OK) << scheme << " " << name << ": " << errbuf_;
            std::string want = read_file(file(name));
            ASSERT_EQ(body_.size(), want.size()) << scheme << " " << name;
            EXPECT_TRUE(body_ == want) << scheme << " " << name;
        }
    }
}

TEST_F(Sshd, RemoteErrorsHaveTheirCodes)
{
    struct Case {
        char const* scheme;
        char const* name;
        TELKcode want;
    } const cases[] = {
        {"sftp", "no-such-file", TELKE_REMOTE_FILE_NOT_FOUND},
        {"sftp", "ro/locked.txt", TELKE_REMOTE_ACCESS_DENIED},
        {"scp", "no-such-file", TELKE_REMOTE_FILE_NOT_FOUND},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(get(c.scheme, c.name), c.want) << c.scheme << " " << c.name << ": " << errbuf_;
        EXPECT_TRUE(body_.empty());
    }
}

TEST_F(Sshd, WrongPasswordIsLoginDenied)
{
    telk_easy_setopt(h_, TELKOPT_PASSWORD, "not-the-password");
    EXPECT_EQ(get("sftp", "hello.txt"), TELKE_LOGIN_DENIED) << errbuf_;
    EXPECT_STREQ(errbuf_, "Authentication failure");
}

// Two URLs on one connection, for each scheme, and the next transfer after a failed one.
TEST_F(Sshd, ConnectionIsReused)
{
    for (char const* scheme : {"sftp", "scp"}) {
        ASSERT_EQ(get(scheme, "hello.txt"), TELKE_OK) << errbuf_;
        long first = info_long(TELKINFO_NUM_CONNECTS);
        EXPECT_EQ(first, 1);
        ASSERT_EQ(get(scheme, "1023.bin"), TELKE_OK) << errbuf_;
        EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0) << scheme;
        EXPECT_EQ(body_, read_file(file("1023.bin")));
        EXPECT_EQ(get(scheme, "no-such-file"), TELKE_REMOTE_FILE_NOT_FOUND);
        ASSERT_EQ(get(scheme, "hello.txt"), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, read_file(file("hello.txt")));
    }
}

} // namespace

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
#include <map>
#include <pwd.h>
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

// Drops trailing line ends only, so "secret\r\n" becomes "secret" while trailing spaces stay. The
// fixture files hold one value each, and a newline left on would become part of the user name,
// password or fingerprint. An empty string is returned as it is.
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Any failure of stat counts as absent, and since stat follows links, a link whose target is gone
// is absent too.
bool file_exists(std::string const& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Collects the informational lines and everything else the library traces.
int record_trace(TELK*, telk_infotype, char* data, size_t size, void* userp)
{
    // The length comes from size, so the data need not end in a NUL. The info type is ignored:
    // text of every kind lands in one string in the order it arrives, which is what the find
    // checks search.
    static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

// Each test gets a fresh object and so a fresh h_ with no pooled connection. The library holds
// pointers to body_, headers_, src_ and errbuf_, which works because TearDown cleans the handle up
// before the members are destroyed.
class Sshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_SSHD_DIR", &dir_);
        // The skip returns from SetUp at once and the test body is not run; h_ is still null then.
        if (!port_)
            GTEST_SKIP() << "sshd not reachable (TELK_TEST_SSHD_DIR)";
        user_ = trim(read_file(dir_ + "/user"));
        password_ = trim(read_file(dir_ + "/password"));
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        // The failure messages stream errbuf_ even when the library wrote nothing into it, and the
        // array has no initializer.
        errbuf_[0] = '\0';
        // Comes last because setup() reads user_, password_ and dir_, which are filled above.
        setup(h_, &body_, &headers_);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed assertion in SetUp, when there is no handle
        // to clean up.
        if (h_)
            telk_easy_cleanup(h_);
    }
    // The callbacks and a password login checked against the fixture's known_hosts file.
    void setup(TELK* h, std::string* body, std::string* headers)
    {
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, body);
        telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_HEADERDATA, headers);
        // Each handle that passes through here reports into the fixture's one buffer, so with
        // several handles the text is that of the last one to write.
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h, TELKOPT_USERNAME, user_.c_str());
        telk_easy_setopt(h, TELKOPT_PASSWORD, password_.c_str());
        // These are defaults: a test that wants keys, another known-hosts file or another password
        // sets the option again after calling setup().
        telk_easy_setopt(h, TELKOPT_SSH_AUTH_TYPES, long(TELKSSH_AUTH_PASSWORD));
        telk_easy_setopt(h, TELKOPT_SSH_KNOWNHOSTS, path("known_hosts").c_str());
        // Only the presence of the variable counts; even an empty value turns the output on.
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
    // Runs a transfer with whatever options h_ holds at the moment; put() relies on that to upload
    // through here. Body and headers are emptied first, so an empty body_ after a failure means
    // that this transfer delivered nothing. errbuf_ is not cleared.
    TELKcode get(char const* scheme, std::string const& name)
    {
        body_.clear();
        headers_.clear();
        std::string u = url(scheme, name);
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    // Uploads by switching h_ to upload mode, running get() and switching back, so that a later
    // get() downloads again. Other options set on h_, such as a resume offset or APPEND, apply to
    // the upload and stay in force after it.
    TELKcode put(char const* scheme, std::string const& name, std::string const& data, bool size_known = true)
    {
        // A member rather than a local, because h_ keeps the pointer given as READDATA after this
        // call returns. Replacing it each time makes the data start from its beginning.
        src_ = Source{data, 0};
        telk_easy_setopt(h_, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h_, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(h_, TELKOPT_READDATA, &src_);
        // Minus one means an unknown size. The conditional has type size_t, so -1 first becomes
        // the largest size_t, and the cast to the signed telk_off_t turns it back into -1.
        telk_easy_setopt(h_, TELKOPT_INFILESIZE_LARGE, telk_off_t(size_known ? data.size() : -1));
        TELKcode rc = get(scheme, name);
        telk_easy_setopt(h_, TELKOPT_UPLOAD, 0L);
        return rc;
    }
    // A name under files/up/ of this test alone.
    std::string upload_name(char const* what) const
    {
        // In UploadResumesAndAppends, "resume" gives "up/UploadResumesAndAppends-resume". The name
        // is the same on every call within a test, so a test can ask for it again to read back
        // what it wrote.
        return std::string("up/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               what;
    }
    long info_long(TELKINFO what)
    {
        // Starts at -1 so that a failed query cannot pass for a count of 0 or 1.
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h_, what, &v), TELKE_OK);
        return v;
    }

    std::string dir_;
    // 0 means no server was reached.
    int port_ = 0;
    std::string user_, password_;
    TELK* h_ = nullptr;
    std::string body_;
    std::string headers_;
    Source src_;
    char errbuf_[TELK_ERROR_SIZE];
};

// Both schemes, from 0 bytes to 100 MB, byte-exact.
TEST_F(Sshd, DownloadsAreByteExact)
{
    for (char const* scheme : {"sftp", "scp"}) {
        for (char const* name :
             {"empty.bin", "1.bin", "1023.bin", "65535.bin", "65536.bin", "1048577.bin", "104857600.bin"}) {
            // A size whose file the fixture did not make is passed over, not failed.
            if (!file_exists(file(name)))
                continue;
            ASSERT_EQ(get(scheme, name), TELKE_OK) << scheme << " " << name << ": " << errbuf_;
            std::string want = read_file(file(name));
            // The size is asserted first, so a short transfer is reported by two numbers. The
            // contents are then compared inside EXPECT_TRUE, because EXPECT_EQ would print both
            // strings, up to 100 MB each, on a mismatch.
            ASSERT_EQ(body_.size(), want.size()) << scheme << " " << name;
            EXPECT_TRUE(body_ == want) << scheme << " " << name;
        }
    }
}

// With compression asked for (the server allows it after the login), the bytes still arrive exact.
TEST_F(Sshd, CompressedTransfersAreByteExact)
{
    telk_easy_setopt(h_, TELKOPT_SSH_COMPRESSION, 1L);
    std::string trace;
    // The trace callback gets its text only while verbose is on; the trace is needed below to tell
    // whether compression took place.
    telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    telk_easy_setopt(h_, TELKOPT_DEBUGFUNCTION, record_trace);
    telk_easy_setopt(h_, TELKOPT_DEBUGDATA, &trace);
    std::string want = read_file(file("1048577.bin"));
    for (char const* scheme : {"sftp", "scp"}) {
        ASSERT_EQ(get(scheme, "1048577.bin"), TELKE_OK) << scheme << ": " << errbuf_;
        EXPECT_TRUE(body_ == want) << scheme;
    }
    // The bytes would be exact without compression as well, so only this line in the trace shows
    // that it was really in use.
    EXPECT_NE(trace.find("SSH compression: zlib"), std::string::npos) << trace;
    // One repeated byte compresses extremely well, so the data on the wire is far smaller than the
    // 300000 bytes that must come out at the other end.
    std::string text(300000, 'c');
    ASSERT_EQ(put("sftp", upload_name("z"), text), TELKE_OK) << errbuf_;
    EXPECT_EQ(read_file(file(upload_name("z"))), text);
}

// Checks that the server's refusals map to distinct codes, a missing file apart from a forbidden
// one, and that no error text from the server is handed to the caller as file data.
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
    // Replaces only the password; the user name and the restriction to password logins stay from
    // setup(), so no other method can let the login through.
    telk_easy_setopt(h_, TELKOPT_PASSWORD, "not-the-password");
    EXPECT_EQ(get("sftp", "hello.txt"), TELKE_LOGIN_DENIED) << errbuf_;
    EXPECT_STREQ(errbuf_, "Authentication failure");
}

// Two URLs on one connection, for each scheme, and the next transfer after a failed one.
TEST_F(Sshd, ConnectionIsReused)
{
    for (char const* scheme : {"sftp", "scp"}) {
        ASSERT_EQ(get(scheme, "hello.txt"), TELKE_OK) << errbuf_;
        // NUM_CONNECTS counts the new connections of the last transfer: 1 for a fresh one, 0 for a
        // reused one. The scp round begins after the sftp round has left its connection behind and
        // still expects 1, so the two schemes do not share a connection.
        long first = info_long(TELKINFO_NUM_CONNECTS);
        EXPECT_EQ(first, 1);
        // The server's end of the last channel may be waiting on the socket by now: still reused.
        usleep(50000);
        ASSERT_EQ(get(scheme, "1023.bin"), TELKE_OK) << errbuf_;
        EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0) << scheme;
        EXPECT_EQ(body_, read_file(file("1023.bin")));
        EXPECT_EQ(get(scheme, "no-such-file"), TELKE_REMOTE_FILE_NOT_FOUND);
        // After the failed transfer only the result and the bytes are checked, not whether the
        // connection was kept.
        ASSERT_EQ(get(scheme, "hello.txt"), TELKE_OK) << errbuf_;
        EXPECT_EQ(body_, read_file(file("hello.txt")));
    }
}

// A fresh handle set up as the fixture's, for cases that need a new connection each.
struct Handle {
    // body and headers live beside the handle because setup() gives the library their addresses.
    // Copying is deleted, since two owners would clean up one handle twice and the copy's
    // callbacks would write into the original's strings; that rules out moving as well.
    TELK* h = telk_easy_init();
    std::string body, headers;
    Handle() = default;
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    // The destructor body runs before the members are destroyed, so the handle is gone before the
    // strings it points to.
    ~Handle() { telk_easy_cleanup(h); }
};

// Logs in with a plain key, an encrypted key with the right passphrase, and the same encrypted key
// with a wrong passphrase or none. A new handle for each row matters: a pooled connection is
// already logged in and could hide a failure.
TEST_F(Sshd, PublicKeyLogins)
{
    struct Case {
        char const* key;
        char const* passphrase;
        TELKcode want;
    } const cases[] = {
        {"id_ed25519", nullptr, TELKE_OK},
        {"id_rsa_pem", "keypass", TELKE_OK},
        {"id_rsa_pem", "wrong", TELKE_LOGIN_DENIED},
        {"id_rsa_pem", nullptr, TELKE_LOGIN_DENIED},
    };
    for (Case const& c : cases) {
        Handle x;
        setup(x.h, &x.body, &x.headers);
        // Password login stays allowed but is bound to fail, so a success can only come from the
        // key.
        telk_easy_setopt(x.h, TELKOPT_PASSWORD, "not-the-password");
        telk_easy_setopt(x.h, TELKOPT_SSH_AUTH_TYPES, long(TELKSSH_AUTH_PUBLICKEY | TELKSSH_AUTH_PASSWORD));
        telk_easy_setopt(x.h, TELKOPT_SSH_PRIVATE_KEYFILE, path(c.key).c_str());
        telk_easy_setopt(x.h, TELKOPT_KEYPASSWD, c.passphrase);
        telk_easy_setopt(x.h, TELKOPT_URL, url("sftp", "hello.txt").c_str());
        EXPECT_EQ(telk_easy_perform(x.h), c.want) << c.key << " " << (c.passphrase ? c.passphrase : "-");
        // A failed login must leave the body empty.
        EXPECT_EQ(x.body, c.want == TELKE_OK ? read_file(file("hello.txt")) : "");
    }
}

// Without SSH_PRIVATE_KEYFILE the key comes from $HOME/.ssh only, never from the current directory;
// AUTH_TYPES without the public-key bit tries no key at all; the verbose output shows no secret.
TEST_F(Sshd, DefaultKeyIsTakenFromHomeOnly)
{
    char const* old_home = std::getenv("HOME");
    // A copy is taken because setenv may invalidate the pointer getenv returned. Afterwards
    // old_home only tells whether HOME was set at all.
    std::string saved = old_home ? old_home : "";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From here on relative paths resolve elsewhere; the fixture's paths keep working as long as
    // dir_ is absolute.
    ASSERT_EQ(chdir(path("cwd").c_str()), 0);
    // The first row finds the key through HOME. The second points HOME at a directory that yields
    // no key, so the login must fail even though the process stands in "cwd". The third has the
    // key within reach but allows only passwords, so it logs in with no mention of a key file.
    struct Case {
        char const* home;
        long types;
        TELKcode want;
        bool key_tried;
    } const cases[] = {
        {"home", TELKSSH_AUTH_PUBLICKEY, TELKE_OK, true},
        {"files", TELKSSH_AUTH_PUBLICKEY, TELKE_LOGIN_DENIED, true},
        {"home", TELKSSH_AUTH_PASSWORD, TELKE_OK, false},
    };
    // The loop uses EXPECT only: an ASSERT would return before HOME and the working directory are
    // restored, and later tests in this process would inherit them.
    for (Case const& c : cases) {
        setenv("HOME", path(c.home).c_str(), 1);
        Handle x;
        std::string trace;
        setup(x.h, &x.body, &x.headers);
        telk_easy_setopt(x.h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(x.h, TELKOPT_DEBUGFUNCTION, record_trace);
        telk_easy_setopt(x.h, TELKOPT_DEBUGDATA, &trace);
        telk_easy_setopt(x.h, TELKOPT_SSH_AUTH_TYPES, c.types);
        telk_easy_setopt(x.h, TELKOPT_KEYPASSWD, "keypass");
        telk_easy_setopt(x.h, TELKOPT_URL, url("sftp", "hello.txt").c_str());
        EXPECT_EQ(telk_easy_perform(x.h), c.want) << c.home << ": " << trace;
        EXPECT_EQ(trace.find("private key file") != std::string::npos, c.key_tried) << trace;
        // True for the second row alone. The empty name in the trace shows that no key file was
        // chosen, rather than one being found and refused.
        if (c.key_tried && c.want != TELKE_OK) {
            EXPECT_NE(trace.find("Using SSH private key file ''"), std::string::npos) << trace;
        }
        // The passphrase is set in each row and the password is used in the third, so both have
        // had a chance to show up in the trace.
        EXPECT_EQ(trace.find("keypass"), std::string::npos);
        EXPECT_EQ(trace.find(password_), std::string::npos);
    }
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Sshd, FingerprintOptions)
{
    std::string sha = trim(read_file(path("host_sha256")));
    std::string md5 = trim(read_file(path("host_md5")));
    std::string md5_upper = md5;
    // The cast keeps toupper defined where char is signed. The upper-case copy shows that the hex
    // digits are compared without regard to case.
    for (char& c : md5_upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    // As long as the right value, so it is refused for its content and not its length.
    std::string wrong_sha = std::string(sha.size(), 'A');
    // A SHA-256 digest is 32 bytes, which is 43 base64 characters and one "=" of padding; the text
    // is accepted with and without the added "=". The row that lacks the last character shows that
    // a matching prefix is not enough.
    struct Case {
        TELKoption opt;
        std::string value;
        TELKcode want;
    } const cases[] = {
        {TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, sha, TELKE_OK},
        {TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, sha + "=", TELKE_OK},
        {TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, wrong_sha, TELKE_PEER_FAILED_VERIFICATION},
        {TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, sha.substr(0, sha.size() - 1), TELKE_PEER_FAILED_VERIFICATION},
        {TELKOPT_SSH_HOST_PUBLIC_KEY_MD5, md5, TELKE_OK},
        {TELKOPT_SSH_HOST_PUBLIC_KEY_MD5, md5_upper, TELKE_OK},
        {TELKOPT_SSH_HOST_PUBLIC_KEY_MD5, std::string(32, '0'), TELKE_PEER_FAILED_VERIFICATION},
    };
    for (Case const& c : cases) {
        Handle x;
        setup(x.h, &x.body, &x.headers);
        // The fingerprint decides: the known-hosts file names another key.
        telk_easy_setopt(x.h, TELKOPT_SSH_KNOWNHOSTS, path("known_hosts_wrong").c_str());
        telk_easy_setopt(x.h, c.opt, c.value.c_str());
        telk_easy_setopt(x.h, TELKOPT_URL, url("sftp", "hello.txt").c_str());
        EXPECT_EQ(telk_easy_perform(x.h), c.want) << c.value;
    }
}

// A pooled connection's host key was accepted under its first transfer's trust settings: a transfer
// with other settings does not ride it but checks the key on a connection of its own.
TEST_F(Sshd, ReuseNeedsTheSameHostKeySettings)
{
    std::string sha = trim(read_file(path("host_sha256")));
    ASSERT_EQ(get("sftp", "hello.txt"), TELKE_OK) << errbuf_;
    // A wrong fingerprint on the handle that has just succeeded: riding the pooled connection
    // would give TELKE_OK, so the failure proves that the key was checked anew.
    telk_easy_setopt(h_, TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, std::string(sha.size(), 'A').c_str());
    EXPECT_EQ(get("sftp", "hello.txt"), TELKE_PEER_FAILED_VERIFICATION);
    telk_easy_setopt(h_, TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256, sha.c_str());
    ASSERT_EQ(get("sftp", "hello.txt"), TELKE_OK) << errbuf_;
    // The right fingerprint is still a different setting from the known-hosts check of the first
    // transfer, hence one new connection. The repeat below changes nothing and reuses it, hence 0.
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
    ASSERT_EQ(get("sftp", "hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
}

// User data of answer_key: answer goes in, the other fields report what the callback saw. Calls at
// 0 and match at -1 mean it was not called.
struct KeyAnswer {
    int answer;
    int calls = 0;
    int match = -1;
    bool known = false;
    telk_khtype found_type = TELKKHTYPE_UNKNOWN;
};

// Copies what it needs into the KeyAnswer and keeps no pointer to the keys. known may be null,
// which is recorded as a flag; found is dereferenced and must not be.
int answer_key(TELK*, telk_khkey const* known, telk_khkey const* found, telk_khmatch match, void* userp)
{
    auto* a = static_cast<KeyAnswer*>(userp);
    ++a->calls;
    a->match = match;
    a->known = known != nullptr;
    a->found_type = found->keytype;
    return a->answer;
}

// The known-hosts check with the key callback's answers, each on a copy of a known-hosts file; then a
// second connection without a callback shows what the answer wrote into the file.
TEST_F(Sshd, KnownHostsAndKeyCallbackAnswers)
{
    // The last column tells whether an answer lasts. FINE accepts a mismatching key once and
    // leaves the file alone, so the later connection fails; FINE_REPLACE and FINE_ADD_TO_FILE
    // change the file, so it succeeds. REJECT and DEFER refuse the key and leave the later
    // connection failing too.
    struct Case {
        char const* file;
        int answer; // -1: no callback
        TELKcode want;
        int match;
        TELKcode after; // a later connection without a callback
    } const cases[] = {
        {"known_hosts", -1, TELKE_OK, -1, TELKE_OK},
        {"known_hosts_wrong", -1, TELKE_PEER_FAILED_VERIFICATION, -1, TELKE_PEER_FAILED_VERIFICATION},
        {"known_hosts_other_port", -1, TELKE_PEER_FAILED_VERIFICATION, -1, TELKE_PEER_FAILED_VERIFICATION},
        {"known_hosts", TELKKHSTAT_FINE, TELKE_OK, TELKKHMATCH_OK, TELKE_OK},
        {"known_hosts_wrong", TELKKHSTAT_REJECT, TELKE_PEER_FAILED_VERIFICATION, TELKKHMATCH_MISMATCH,
         TELKE_PEER_FAILED_VERIFICATION},
        {"known_hosts_wrong", TELKKHSTAT_FINE, TELKE_OK, TELKKHMATCH_MISMATCH,
         TELKE_PEER_FAILED_VERIFICATION},
        {"known_hosts_wrong", TELKKHSTAT_FINE_REPLACE, TELKE_OK, TELKKHMATCH_MISMATCH, TELKE_OK},
        {"known_hosts_other_port", TELKKHSTAT_FINE_ADD_TO_FILE, TELKE_OK, TELKKHMATCH_MISSING, TELKE_OK},
        {"known_hosts_other_port", TELKKHSTAT_DEFER, TELKE_PEER_FAILED_VERIFICATION, TELKKHMATCH_MISSING,
         TELKE_PEER_FAILED_VERIFICATION},
    };
    int n = 0;
    for (Case const& c : cases) {
        // Some answers rewrite the file, so each row works on its own copy and the originals stay
        // as the other tests expect them. Process id and counter keep the names apart.
        std::string copy = path("kh-copy-") + std::to_string(getpid()) + "-" + std::to_string(n++);
        {
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before the library reads it.
            std::ofstream(copy) << read_file(path(c.file));
        }
        // Only answer is given; the other fields take their defaults.
        KeyAnswer a{c.answer};
        {
            // The inner block ends the first handle and its connection before the second one
            // starts, so the later result depends on the file alone.
            Handle x;
            setup(x.h, &x.body, &x.headers);
            telk_easy_setopt(x.h, TELKOPT_SSH_KNOWNHOSTS, copy.c_str());
            if (c.answer >= 0) {
                telk_easy_setopt(x.h, TELKOPT_SSH_KEYFUNCTION, answer_key);
                telk_easy_setopt(x.h, TELKOPT_SSH_KEYDATA, &a);
            }
            telk_easy_setopt(x.h, TELKOPT_URL, url("sftp", "hello.txt").c_str());
            EXPECT_EQ(telk_easy_perform(x.h), c.want) << c.file << " answer " << c.answer;
            if (c.answer >= 0) {
                EXPECT_EQ(a.calls, 1);
                EXPECT_EQ(a.match, c.match) << c.file;
                // The callback is shown a known key when the host has an entry, matching or not,
                // and null when it has none.
                EXPECT_EQ(a.known, c.match != TELKKHMATCH_MISSING);
                EXPECT_EQ(a.found_type, TELKKHTYPE_ED25519);
            }
        }
        Handle y;
        setup(y.h, &y.body, &y.headers);
        telk_easy_setopt(y.h, TELKOPT_SSH_KNOWNHOSTS, copy.c_str());
        telk_easy_setopt(y.h, TELKOPT_URL, url("sftp", "hello.txt").c_str());
        // The message includes the file as it is now, since a wrong result here means that it was
        // written, or left alone, against the answer.
        EXPECT_EQ(telk_easy_perform(y.h), c.after) << c.file << " answer " << c.answer << "\n"
                                                   << read_file(copy);
        unlink(copy.c_str());
    }
}

// User data of check_host_key: the answer to give, and the key type and length it was called with.
// A keytype of -1 means no call.
struct HostKeyCheck {
    int answer;
    int keytype = -1;
    size_t keylen = 0;
};

int check_host_key(void* clientp, int keytype, char const*, size_t keylen)
{
    auto* c = static_cast<HostKeyCheck*>(clientp);
    c->keytype = keytype;
    c->keylen = keylen;
    return c->answer;
}

// Host keys are always verified: with no known-hosts file, no fingerprint and no callback the
// connection fails; the host-key callback is a source of trust of its own.
TEST_F(Sshd, HostKeyNeedsASourceOfTrust)
{
    std::string missing = path("no-such-known-hosts");
    // -1 stands for no callback at all; the other two install one that accepts or refuses the key.
    for (int answer : {-1, int(TELKKHMATCH_OK), int(TELKKHMATCH_MISMATCH)}) {
        Handle x;
        setup(x.h, &x.body, &x.headers);
        telk_easy_setopt(x.h, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(x.h, TELKOPT_SSH_KNOWNHOSTS, missing.c_str());
        HostKeyCheck c{answer};
        if (answer >= 0) {
            telk_easy_setopt(x.h, TELKOPT_SSH_HOSTKEYFUNCTION, check_host_key);
            telk_easy_setopt(x.h, TELKOPT_SSH_HOSTKEYDATA, &c);
        }
        telk_easy_setopt(x.h, TELKOPT_URL, url("sftp", "hello.txt").c_str());
        TELKcode rc = telk_easy_perform(x.h);
        // Only the accepting callback leads to a transfer. A refusal and the lack of any source of
        // trust end in the same code, and the message below tells the latter case.
        EXPECT_EQ(rc, answer == TELKKHMATCH_OK ? TELKE_OK : TELKE_PEER_FAILED_VERIFICATION) << answer;
        if (answer < 0) {
            EXPECT_STREQ(errbuf_, "no way to verify the SSH host key");
        } else {
            EXPECT_EQ(c.keytype, TELKKHTYPE_ED25519);
        }
        // Even a key the callback accepted must not cause a known-hosts file to be created.
        EXPECT_FALSE(file_exists(missing));
    }
}

TEST_F(Sshd, UploadsAreByteExact)
{
    // Each byte is bits 13 to 20 of the index times an odd constant, so 0, 1 and 2 give 0, 187 and
    // 119. Neighbouring blocks therefore differ, and a lost, doubled or shifted block shows up
    // where constant data would hide it. The pattern repeats after 2 MiB.
    std::string big(104857600, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 13);
    for (char const* scheme : {"sftp", "scp"}) {
        for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(1048577), big.size()}) {
            // Scheme and size are both in the name, so no upload can be mistaken for the result of
            // an earlier one.
            std::string name = upload_name(scheme) + "-" + std::to_string(size);
            ASSERT_EQ(put(scheme, name, big.substr(0, size)), TELKE_OK)
                << scheme << " " << size << ": " << errbuf_;
            std::string got = read_file(file(name));
            ASSERT_EQ(got.size(), size) << scheme;
            EXPECT_TRUE(got == big.substr(0, size)) << scheme << " " << size;
            // Removed at once, so that the 100 MB files do not pile up on the disk.
            unlink(file(name).c_str());
        }
    }
}

TEST_F(Sshd, UploadPermissionsAndMissingDirectories)
{
    telk_easy_setopt(h_, TELKOPT_NEW_FILE_PERMS, 0600L);
    telk_easy_setopt(h_, TELKOPT_NEW_DIRECTORY_PERMS, 0750L);
    std::string base = upload_name("tree");
    // Without the option a missing directory is a missing file; with it each level is made, and a
    // level that exists already does not stop the chain.
    EXPECT_EQ(put("sftp", base + "/a/b/file.txt", "x\n"), TELKE_REMOTE_FILE_NOT_FOUND);
    passwd const* pw = getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    // The base directory is made here and handed to the login user, so that the server can create
    // "a" and "b" inside it. Giving a file to another user needs privileges, so this step fails
    // when the test may not do that. The base is also the level that exists already when the chain
    // is made.
    ASSERT_EQ(mkdir(file(base).c_str(), 0755), 0);
    ASSERT_EQ(chown(file(base).c_str(), pw->pw_uid, pw->pw_gid), 0);
    telk_easy_setopt(h_, TELKOPT_FTP_CREATE_MISSING_DIRS, 1L);
    ASSERT_EQ(put("sftp", base + "/a/b/file.txt", "x\n"), TELKE_OK) << errbuf_;
    EXPECT_EQ(read_file(file(base + "/a/b/file.txt")), "x\n");
    struct stat st;
    ASSERT_EQ(stat(file(base + "/a/b/file.txt").c_str(), &st), 0);
    // st_mode holds the file type as well; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(file(base + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // SCP takes the file permissions too.
    ASSERT_EQ(put("scp", base + "/scp.txt", "y\n"), TELKE_OK) << errbuf_;
    ASSERT_EQ(stat(file(base + "/scp.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Sshd, UploadFailures)
{
    // SCP announces the file size before the data, so an upload of unknown size cannot start. The
    // names under tiny/ reuse upload_name without its first three characters, "up/":
    // "tiny/UploadFailures-full".
    struct Case {
        char const* scheme;
        std::string name;
        size_t size;
        bool size_known;
        TELKcode want;
    } const cases[] = {
        {"sftp", "ro/new.txt", 10, true, TELKE_REMOTE_ACCESS_DENIED},
        {"scp", "ro/new.txt", 10, true, TELKE_UPLOAD_FAILED},
        {"scp", upload_name("nosize"), 10, false, TELKE_UPLOAD_FAILED},
        // A full disk on the server: OpenSSH reports a generic failure over SFTP, and scp's exit status
        // tells of the lost file.
        {"sftp", "tiny/" + upload_name("full").substr(3), 300000, true, TELKE_SSH},
        {"scp", "tiny/" + upload_name("full-scp").substr(3), 300000, true, TELKE_SSH},
    };
    for (Case const& c : cases) {
        // The full-disk rows run only when the marker file says that the small file system is
        // mounted; on an ordinary disk the 300000 bytes would fit and the upload would succeed.
        if (c.name.rfind("tiny/", 0) == 0 && !file_exists(path("tiny.mounted")))
            continue;
        EXPECT_EQ(put(c.scheme, c.name, std::string(c.size, 'z'), c.size_known), c.want)
            << c.scheme << " " << c.name << ": " << errbuf_;
        // A failed upload may leave a partial file behind. The result is ignored, since often
        // there is nothing to remove.
        unlink(file(c.name).c_str());
    }
    EXPECT_FALSE(file_exists(file(upload_name("nosize"))));
}

TEST_F(Sshd, UploadResumesAndAppends)
{
    std::string name = upload_name("resume");
    ASSERT_EQ(put("sftp", name, "hello "), TELKE_OK) << errbuf_;
    // -1: from the remote file's size; the input skips what is there already.
    telk_easy_setopt(h_, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-1));
    // The whole text is offered again, but 6 bytes are there already, so only "world" is added.
    // Without the skip the file would read "hello hello world".
    ASSERT_EQ(put("sftp", name, "hello world"), TELKE_OK) << errbuf_;
    EXPECT_EQ(read_file(file(name)), "hello world");
    // Options persist on the handle, so the resume is switched off before appending. APPEND skips
    // no input: the one byte given goes after the 11 present.
    telk_easy_setopt(h_, TELKOPT_RESUME_FROM_LARGE, telk_off_t(0));
    telk_easy_setopt(h_, TELKOPT_APPEND, 1L);
    ASSERT_EQ(put("sftp", name, "!"), TELKE_OK) << errbuf_;
    EXPECT_EQ(read_file(file(name)), "hello world!");
}

TEST_F(Sshd, DownloadRangesAndResume)
{
    std::string all = read_file(file("thousand.bin"));
    // The file has 1000 bytes. A range that reaches past the end is clipped, so "10-5000" gives
    // 1000 - 10 = 990 bytes, and a suffix longer than the file gives all of it. Resuming at
    // exactly 1000 succeeds with nothing to send, while 1001 and -1001 lie outside and fail.
    struct Case {
        char const* range; // null: resume instead
        telk_off_t resume;
        TELKcode want;
        size_t from, count;
    } const cases[] = {
        {"0-99", 0, TELKE_OK, 0, 100},
        {"900-", 0, TELKE_OK, 900, 100},
        {"-100", 0, TELKE_OK, 900, 100},
        {"-2000", 0, TELKE_OK, 0, 1000},
        {"10-5000", 0, TELKE_OK, 10, 990},
        {"999-999", 0, TELKE_OK, 999, 1},
        {"2000-", 0, TELKE_BAD_DOWNLOAD_RESUME, 0, 0},
        {nullptr, 900, TELKE_OK, 900, 100},
        {nullptr, -100, TELKE_OK, 900, 100},
        {nullptr, 1000, TELKE_OK, 1000, 0},
        {nullptr, 1001, TELKE_BAD_DOWNLOAD_RESUME, 0, 0},
        {nullptr, -1001, TELKE_BAD_DOWNLOAD_RESUME, 0, 0},
    };
    for (Case const& c : cases) {
        // Both options are set in each row, so nothing carries over from the row before; a null
        // range clears the last one.
        telk_easy_setopt(h_, TELKOPT_RANGE, c.range);
        telk_easy_setopt(h_, TELKOPT_RESUME_FROM_LARGE, c.resume);
        std::string what = c.range ? c.range : std::to_string(c.resume);
        ASSERT_EQ(get("sftp", "thousand.bin"), c.want) << what << ": " << errbuf_;
        if (c.want == TELKE_OK) {
            // substr allows a start equal to the length, which the row that resumes at 1000 needs;
            // a start beyond it would throw.
            EXPECT_TRUE(body_ == all.substr(c.from, c.count)) << what << " got " << body_.size();
        }
    }
}

// Looks for a whole line, so "sub" is not found in "subdir\n". The newline put in front lets the
// first line match too; a last line without a newline does not match.
bool has_line(std::string const& text, std::string const& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Sshd, DirectoryListings)
{
    // The trailing slash asks for a listing instead of a file.
    ASSERT_EQ(get("sftp", "dir/"), TELKE_OK) << errbuf_;
    // Long entries as the server writes them, a link with its target.
    EXPECT_NE(body_.find(" a.txt\n"), std::string::npos) << body_;
    EXPECT_NE(body_.find(" link -> a.txt\n"), std::string::npos) << body_;
    EXPECT_EQ(body_.find("\n\n"), std::string::npos);
    // From here on the entries are bare names, so the link appears without its arrow and target.
    telk_easy_setopt(h_, TELKOPT_DIRLISTONLY, 1L);
    ASSERT_EQ(get("sftp", "dir/"), TELKE_OK) << errbuf_;
    for (char const* name : {"a.txt", "b.txt", "sub", "link"})
        EXPECT_TRUE(has_line(body_, name)) << name << " in " << body_;
    EXPECT_EQ(body_.find("->"), std::string::npos);
    EXPECT_EQ(get("sftp", "no-such-dir/"), TELKE_REMOTE_FILE_NOT_FOUND);
}

// "/~/" names the login directory: SFTP puts the home directory in its place, SCP leaves the path
// relative.
TEST_F(Sshd, TildeIsTheHomeDirectory)
{
    passwd const* pw = getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    // Copied, because later getpwnam calls may overwrite the record pw points to.
    std::string home = pw->pw_dir;
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    for (char const* scheme : {"sftp", "scp"}) {
        std::string name = std::string("telk-tilde-") + scheme + "-" + std::to_string(getpid());
        std::string u = std::string(scheme) + base.substr(4) + "/~/" + name;
        src_ = Source{"tilde\n", 0};
        telk_easy_setopt(h_, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(h_, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(h_, TELKOPT_READDATA, &src_);
        // The length of "tilde\n".
        telk_easy_setopt(h_, TELKOPT_INFILESIZE_LARGE, telk_off_t(6));
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << scheme << ": " << errbuf_;
        EXPECT_EQ(read_file(home + "/" + name), "tilde\n") << scheme;
        // The URL stays set, so the next perform downloads the file just uploaded, through the
        // same "/~/" path.
        telk_easy_setopt(h_, TELKOPT_UPLOAD, 0L);
        body_.clear();
        ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << scheme << ": " << errbuf_;
        EXPECT_EQ(body_, "tilde\n");
        unlink((home + "/" + name).c_str());
    }
}

// Downloads and uploads on both schemes at once in one multi handle, driven by a poll loop.
TEST_F(Sshd, ConcurrentTransfersInOnePollLoop)
{
    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    // Sized once and never grown: a Handle can be neither copied nor moved, and the library holds
    // the addresses of its strings.
    std::vector<Handle> hs(4);
    Source up{std::string(3000000, 'u'), 0};
    // A second copy, since both uploads read at the same time and each needs a read position of
    // its own.
    Source up2 = up;
    char const* schemes[] = {"sftp", "scp", "sftp", "scp"};
    for (size_t i = 0; i < hs.size(); ++i) {
        setup(hs[i].h, &hs[i].body, &hs[i].headers);
        // The first two handles download, one for each scheme; the last two upload.
        if (i < 2) {
            telk_easy_setopt(hs[i].h, TELKOPT_URL, url(schemes[i], "1048577.bin").c_str());
        } else {
            telk_easy_setopt(hs[i].h, TELKOPT_URL, url(schemes[i], upload_name(schemes[i])).c_str());
            telk_easy_setopt(hs[i].h, TELKOPT_UPLOAD, 1L);
            telk_easy_setopt(hs[i].h, TELKOPT_READFUNCTION, feed);
            telk_easy_setopt(hs[i].h, TELKOPT_READDATA, i == 2 ? &up : &up2);
            telk_easy_setopt(hs[i].h, TELKOPT_INFILESIZE_LARGE, telk_off_t(up.data.size()));
        }
        telk_multi_add_handle(m, hs[i].h);
    }
    std::map<TELK*, TELKcode> results = telk_test::run_all(m, 5000);
    for (auto& x : hs) {
        EXPECT_EQ(results[x.h], TELKE_OK);
        // Each easy handle leaves the multi handle before that is cleaned up; hs cleans up the
        // easy handles themselves at the end of the test.
        telk_multi_remove_handle(m, x.h);
    }
    telk_multi_cleanup(m);
    std::string want = read_file(file("1048577.bin"));
    EXPECT_TRUE(hs[0].body == want);
    EXPECT_TRUE(hs[1].body == want);
    EXPECT_EQ(read_file(file(upload_name("sftp"))), up.data);
    EXPECT_EQ(read_file(file(upload_name("scp"))), up.data);
}

// A list for the quote options, freed with its owner.
struct List {
    // Null is the empty list; each append returns the head to keep. The library is given the bare
    // pointer, so a List must outlive the transfers that use it.
    telk_slist* l = nullptr;
    explicit List(std::vector<std::string> const& items)
    {
        for (auto const& i : items)
            l = telk_slist_append(l, i.c_str());
    }
    List(List const&) = delete;
    List& operator=(List const&) = delete;
    ~List() { telk_slist_free_all(l); }
};

// Every quote command, before a download (QUOTE) and after it (POSTQUOTE).
TEST_F(Sshd, QuoteCommands)
{
    passwd const* pw = getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    std::string b = file(upload_name("q"));
    ASSERT_EQ(put("sftp", upload_name("q") + "-f.txt", "quoted\n"), TELKE_OK) << errbuf_;
    std::string f = b + "-f.txt", d = b + "-dir", g = d + "/g.txt";
    std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    // The order counts: the directory must exist before the file is renamed into it, and the later
    // commands name the file by its new path. Both quote styles hold a date with spaces together
    // as one argument. The leading "*" lets the failing rm at the end pass without stopping the
    // transfer.
    List pre({"mkdir " + d, "rename " + f + " " + g, "chmod 640 " + g,
              "mtime \"Thu, 02 Jan 2020 03:04:05 GMT\" " + g, "atime 'Tue, 01 Jan 2030 00:00:00 GMT' " + g,
              "chown " + uid + " " + g, "chgrp " + gid + " " + g, "ln " + g + " " + d + "/link",
              "symlink " + g + " " + d + "/link2", "PWD", "statvfs " + d, "*rm " + d + "/no-such"});
    // rmdir comes last because the directory must be empty by then.
    List post({"rm " + d + "/link", "rm " + d + "/link2", "rm " + g, "rmdir " + d});
    telk_easy_setopt(h_, TELKOPT_QUOTE, pre.l);
    // Built by hand because g is already a full path; url() would put the files/ directory in
    // front of it again.
    std::string u = "sftp://127.0.0.1:" + std::to_string(port_) + g;
    telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
    ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, "quoted\n");
    EXPECT_NE(headers_.find("257 \"" + g + "\" is current directory.\n"), std::string::npos) << headers_;
    size_t at = headers_.find("statvfs:\nf_bsize: ");
    ASSERT_NE(at, std::string::npos) << headers_;
    size_t fields = 0;
    // Counts the names that start a line after the "statvfs:" heading; each hit adds 1, so all
    // eleven must be there.
    for (char const* name : {"f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree",
                             "f_favail", "f_fsid", "f_flag", "f_namemax"})
        fields += headers_.find(std::string("\n") + name + ": ", at) != std::string::npos;
    EXPECT_EQ(fields, 11u);
    struct stat st;
    ASSERT_EQ(stat(g.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // 2 January 2020, 03:04:05 GMT in seconds since the epoch: 1577836800 for the start of the
    // year, plus 86400 for a day and 11045 for the time.
    EXPECT_EQ(st.st_mtime, 1577934245);
    // A future access time survives the download's read.
    EXPECT_EQ(st.st_atime, 1893456000);
    EXPECT_FALSE(file_exists(f));
    // readlink does not end the text with a NUL; the zeroed array and the spare last byte do. That
    // a target can be read at all shows that "ln" makes a symbolic link here.
    char target[4096] = {};
    ASSERT_GT(readlink((d + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), g);

    // Left set, the first list would run again and fail, as the directory exists and the original
    // file has moved.
    telk_easy_setopt(h_, TELKOPT_QUOTE, nullptr);
    telk_easy_setopt(h_, TELKOPT_POSTQUOTE, post.l);
    body_.clear();
    ASSERT_EQ(telk_easy_perform(h_), TELKE_OK) << errbuf_;
    // The file is deleted only after the download, so the body is still complete.
    EXPECT_EQ(body_, "quoted\n");
    EXPECT_FALSE(file_exists(d));
    // post is freed at the end of this scope while h_ lives on until TearDown, so the pointer is
    // taken back.
    telk_easy_setopt(h_, TELKOPT_POSTQUOTE, nullptr);
}

TEST_F(Sshd, QuoteCommandErrors)
{
    std::string f = file("hello.txt");
    // Apart from the first row, these are commands the client itself turns down, so their exact
    // text is checked: an unknown name, a missing argument, a value that is no number or date, an
    // unclosed quote.
    struct Case {
        std::string command;
        std::string message; // empty: the server's answer decides the text
    } const cases[] = {
        {"rm " + file("no-such"), ""},
        {"bogus " + f, "Unknown SFTP command"},
        {"rename " + f, "Syntax error in rename: Bad second parameter"},
        {"ln " + f, "Syntax error in ln/symlink: Bad second parameter"},
        {"chmod " + f, "Syntax error in chmod " + f + ": Bad second parameter"},
        {"chmod abc " + f, "Syntax error: chmod permissions not a number"},
        {"chown xyz " + f, "Syntax error: chown uid not a number"},
        {"mtime yesterday-ish " + f, "incorrect date format for mtime"},
        {"mkdir", "Syntax error command 'mkdir', missing parameter"},
        {"rmdir \"unclosed", "Syntax error: Bad first parameter to 'rmdir \"unclosed'"},
    };
    for (Case const& c : cases) {
        List l({c.command});
        telk_easy_setopt(h_, TELKOPT_QUOTE, l.l);
        EXPECT_EQ(get("sftp", "hello.txt"), TELKE_QUOTE_ERROR) << c.command;
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(errbuf_), c.message) << c.command;
        }
        // Quote commands run before the download, so a failing one stops the transfer before any
        // data arrives.
        EXPECT_TRUE(body_.empty());
        // The list dies with this round of the loop, so the handle must let go of it first.
        telk_easy_setopt(h_, TELKOPT_QUOTE, nullptr);
    }
    // The connection stays usable after failed commands.
    ASSERT_EQ(get("sftp", "hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
}

// A server that offers keyboard-interactive (and public key) but not passwords: the one prompt is
// answered with the password, and only when the keyboard-interactive bit is allowed.
TEST_F(Sshd, KeyboardInteractiveAnswersThePasswordPrompt)
{
    // atoi gives 0 for an empty file or text that is no number, which the next check treats as no
    // server.
    int kport = std::atoi(read_file(path("kbd_port")).c_str());
    if (kport <= 0 || !telk_test::reachable(kport))
        GTEST_SKIP() << "no keyboard-interactive server";
    // url() would use port_, the main server's port, so the address is put together here.
    std::string u = "sftp://127.0.0.1:" + std::to_string(kport) + file("hello.txt");
    // A null password keeps the right one from setup(). The last row has that right password and
    // still fails, because the server takes no plain password login and the keyboard-interactive
    // bit is not set.
    struct Case {
        long types;
        char const* password;
        TELKcode want;
    } const cases[] = {
        {TELKSSH_AUTH_ANY, nullptr, TELKE_OK},
        {TELKSSH_AUTH_KEYBOARD, nullptr, TELKE_OK},
        {TELKSSH_AUTH_KEYBOARD, "wrong", TELKE_LOGIN_DENIED},
        {TELKSSH_AUTH_PASSWORD, nullptr, TELKE_LOGIN_DENIED},
    };
    for (Case const& c : cases) {
        Handle x;
        setup(x.h, &x.body, &x.headers);
        // This server listens on another port, and known-hosts entries are bound to the port, so
        // it has a file of its own.
        telk_easy_setopt(x.h, TELKOPT_SSH_KNOWNHOSTS, path("known_hosts_kbd").c_str());
        telk_easy_setopt(x.h, TELKOPT_SSH_AUTH_TYPES, c.types);
        if (c.password)
            telk_easy_setopt(x.h, TELKOPT_PASSWORD, c.password);
        telk_easy_setopt(x.h, TELKOPT_URL, u.c_str());
        EXPECT_EQ(telk_easy_perform(x.h), c.want) << c.types << " " << (c.password ? c.password : "-");
        EXPECT_EQ(x.body, c.want == TELKE_OK ? read_file(file("hello.txt")) : "");
    }
}

} // namespace

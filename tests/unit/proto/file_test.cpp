// Transfers of file:// URLs through telk_easy_perform and a multi handle, on files each test makes in a
// temporary directory of its own.
#include "proto/file.h"
#include "support/alloc_hooks.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <telk/telk.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace {

using telk_test::collect;
using telk_test::feed;
using telk_test::Source;

// Every test gets its own directory and one easy handle. Options stay set on that handle between
// transfers, so a range, a resume offset or a callback set by a test still holds in its next get()
// or put() unless it is set again.
class FileScheme : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a string literal.
        char tmpl[] = "/tmp/telk-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        easy = telk_easy_init();
        ASSERT_NE(easy, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest also calls TearDown after a failed assertion in SetUp or in the test body, so
        // the handle and directory are released here and not at the end of each test.
        telk_easy_cleanup(easy);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(char const* name) const { return dir + "/" + name; }
    std::string url(char const* name) const { return "file://" + path(name); }
    // Replaces a file that already exists. A name such as d/one needs its directory to be there
    // first. A failed ASSERT in here leaves only this helper; the test that called it goes on.
    void make(char const* name, std::string const& content)
    {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(fclose(f), 0);
    }
    // A file that cannot be opened yields a marker text, so a comparison with an empty string
    // tells an empty file from one that was never created.
    std::string slurp(char const* name) const
    {
        std::string out;
        FILE* f = fopen(path(name).c_str(), "rb");
        if (!f)
            return "<missing>";
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }

    // Sets the URL and the collecting callbacks and runs the transfer.
    TELKcode get(std::string const& u)
    {
        // Results of the previous transfer are dropped, so in a table of cases a failed transfer
        // is seen with an empty body and not with the bytes of the case before it.
        body.clear();
        headers.clear();
        errbuf[0] = 0;
        // The ASSERT macros return without a value, which does not compile in a function that
        // returns a TELKcode, so the option calls here are checked with EXPECT.
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_URL, u.c_str()), TELKE_OK);
        // Undoes the upload mode that an earlier put() left on the same handle.
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_UPLOAD, 0L), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, collect), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &body), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERFUNCTION, collect), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_HEADERDATA, &headers), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        return run();
    }
    // Uploads data through the feed callback. body, headers and the write callbacks are left as
    // they were, so only the code and errbuf tell about this transfer.
    TELKcode put(std::string const& u, std::string const& data)
    {
        // The source is a member because the handle keeps a pointer to it that must stay valid
        // while run() is going. A new Source for each call makes a second upload start from the
        // first byte again.
        source = Source{data, 0};
        errbuf[0] = 0;
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_URL, u.c_str()), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_READFUNCTION, feed), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_READDATA, &source), TELKE_OK);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        return run();
    }

    // Tests that install callbacks of their own set the options by hand and call this directly,
    // since get() and put() would replace those callbacks.
    TELKcode run() { return telk_test::run_transfer(easy, driver); }

    // Stays at Easy for the plain TEST_F cases; FileTransfer sets it from the test parameter.
    telk_test::Driver driver = telk_test::Driver::Easy;
    std::string dir;
    TELK* easy = nullptr;
    std::string body;
    std::string headers;
    Source source;
    // The handle is given this address, so the buffer has to live as long as transfers run. get()
    // and put() empty it first, so a message found afterwards belongs to the latest transfer.
    char errbuf[TELK_ERROR_SIZE] = {};
};

// Every case of FileTransfer runs through telk_easy_perform, a multi poll loop and the socket interface.
class FileTransfer : public FileScheme, public ::testing::WithParamInterface<telk_test::Driver> {
protected:
    // GoogleTest calls just the most derived SetUp, so the base version must be called here, or
    // the test would have neither directory nor handle.
    void SetUp() override
    {
        FileScheme::SetUp();
        driver = GetParam();
    }
};

// Each TEST_P below is registered once per value, and driver_name supplies the suffix that tells
// the three runs apart in the test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, FileTransfer,
                         ::testing::Values(telk_test::Driver::Easy, telk_test::Driver::Multi,
                                           telk_test::Driver::Socket),
                         telk_test::driver_name);

TEST_P(FileTransfer, WholeDownloadWithHeaderLinesAndFiletime)
{
    make("a.txt", "0123456789");
    struct utimbuf times = {1700000000, 1700000000}; // Tue, 14 Nov 2023 22:13:20 GMT
    ASSERT_EQ(utime(path("a.txt").c_str(), &times), 0);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_FILETIME, 1L), TELKE_OK);
    ASSERT_EQ(get(url("a.txt")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "0123456789");
    // The whole header text is compared, so the order of the lines and the blank line that ends
    // them count as well as their values.
    EXPECT_EQ(headers, "Content-Length: 10\r\nAccept-ranges: bytes\r\n"
                       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n");
    long filetime = 0;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_FILETIME, &filetime), TELKE_OK);
    EXPECT_EQ(filetime, 1700000000L);
}

TEST_P(FileTransfer, EmptyFileHasHeadersAndNoBody)
{
    make("empty", "");
    ASSERT_EQ(get(url("empty")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "");
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The same form is used for messages whose ending varies.
    EXPECT_EQ(headers.rfind("Content-Length: 0\r\n", 0), 0u) << headers;
}

TEST_P(FileTransfer, NobodyGivesOnlyHeaderLines)
{
    make("a.txt", "0123456789");
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_NOBODY, 1L), TELKE_OK);
    ASSERT_EQ(get(url("a.txt")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "");
    // The length is still that of the whole file, 10, although no byte of it is delivered.
    EXPECT_NE(headers.find("Content-Length: 10\r\n"), std::string::npos);
}

TEST_P(FileTransfer, Ranges)
{
    make("a.txt", "0123456789");
    // Both ends of a range are included, so 2-4 is 4 - 2 + 1 = 3 bytes. A leading dash counts from
    // the end: -3 of 10 bytes starts at 7. A number without a dash is no range. 11- is well formed
    // and fails only against the size of the file, hence its different code.
    struct Case {
        char const* range;
        TELKcode rc;
        char const* body;
    } const cases[] = {
        {"2-4", TELKE_OK, "234"},
        {"-3", TELKE_OK, "789"},
        {"7-", TELKE_OK, "789"},
        {"0-0", TELKE_OK, "0"},
        {"5-2", TELKE_RANGE_ERROR, ""},
        {"-0", TELKE_RANGE_ERROR, ""},
        {"x", TELKE_RANGE_ERROR, ""},
        {"3", TELKE_RANGE_ERROR, ""},
        // Ends beyond the file, and the widest range there is: both give what the file has.
        {"8-100", TELKE_OK, "89"},
        {"0-9223372036854775807", TELKE_OK, "0123456789"},
        {"11-", TELKE_BAD_DOWNLOAD_RESUME, ""},
    };
    // The cases share one handle; each overwrites the range of the case before it, also after a
    // failure.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.range);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RANGE, c.range), TELKE_OK);
        EXPECT_EQ(get(url("a.txt")), c.rc) << errbuf;
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(FileScheme, RangeOverflowIsCapped)
{
    int64_t resume = 0;
    int64_t max = 0;
    // The second result is a byte count, not an end offset. From 0 to 2^63-1 inclusive is 2^63
    // bytes, one more than an int64_t can hold, so the count is expected to stop at INT64_MAX.
    ASSERT_EQ(telk::Telk_file_parse_range("0-9223372036854775807", &resume, &max), TELKE_OK);
    EXPECT_EQ(resume, 0);
    EXPECT_EQ(max, INT64_MAX);
    ASSERT_EQ(telk::Telk_file_parse_range("9223372036854775807-9223372036854775807", &resume, &max),
              TELKE_OK);
    // Start and end are the same offset, so the count is 1. This must come out right even though
    // end + 1 alone would overflow.
    EXPECT_EQ(max, 1);
    // 2^63 itself does not fit the type, and a number that cannot be represented is an error, not
    // a capped value.
    EXPECT_EQ(telk::Telk_file_parse_range("0-9223372036854775808", &resume, &max), TELKE_RANGE_ERROR);
}

TEST_P(FileTransfer, ResumeFrom)
{
    make("a.txt", "0123456789");
    // Skipping 6 of the 10 bytes leaves the four from offset 6 on.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(6)), TELKE_OK);
    ASSERT_EQ(get(url("a.txt")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "6789");
    // One past the size of 10: there is nothing such an offset could continue, so the transfer
    // fails instead of giving an empty body.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(11)), TELKE_OK);
    EXPECT_EQ(get(url("a.txt")), TELKE_BAD_DOWNLOAD_RESUME);
    EXPECT_STREQ(errbuf, "failed to resume file:// transfer");
}

TEST_P(FileTransfer, DirectoryListingSkipsDotEntries)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    make("d/one", "1");
    make("d/.hidden", "h");
    ASSERT_EQ(get(url("d")), TELKE_OK) << errbuf;
    // The listing is one name per line, and the entry that starts with a dot is missing from it.
    // With a single visible entry the check does not depend on directory order.
    EXPECT_EQ(body, "one\n");
    // A directory has a time but no length to announce.
    EXPECT_EQ(headers.rfind("Last-Modified: ", 0), 0u) << headers;
    EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
    // Guards the substr below: with fewer than 8 characters, size() - 8 would wrap round to a huge
    // position and substr would throw.
    ASSERT_GE(headers.size(), 8u);
    EXPECT_EQ(headers.substr(headers.size() - 8), " GMT\r\n\r\n") << headers;
}

// A symbolic link in the path is followed as the system follows it, for reading and for writing:
// the URL names the path, and the file system decides what it leads to.
TEST_P(FileTransfer, SymbolicLinksAreFollowed)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    make("d/target", "through the link");
    // One link stands for the file itself and one for a directory on the way to it, so both the
    // last part of a path and an inner part are tried.
    ASSERT_EQ(symlink(path("d/target").c_str(), path("file-link").c_str()), 0);
    ASSERT_EQ(symlink(path("d").c_str(), path("dir-link").c_str()), 0);
    ASSERT_EQ(get(url("file-link")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "through the link");
    ASSERT_EQ(get(url("dir-link")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "target\n");
    ASSERT_EQ(put(url("dir-link/target"), "written"), TELKE_OK) << errbuf;
    // Read back under the real name, not through the link, to show that the bytes reached the file
    // the link leads to.
    EXPECT_EQ(slurp("d/target"), "written");
}

TEST_P(FileTransfer, MissingFile)
{
    EXPECT_EQ(get(url("nope%20x")), TELKE_FILE_COULDNT_READ_FILE);
    // The message is expected to give the path as the URL spelled it, with %20 still encoded.
    EXPECT_EQ(std::string(errbuf), "Couldn't open file " + path("nope%20x"));
}

TEST_P(FileTransfer, PercentDecodedPath)
{
    make("a b", "spaced");
    ASSERT_EQ(get(url("a%20b")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "spaced");
}

TEST_P(FileTransfer, EncodedNulAndForeignHostAreRefused)
{
    // This file must exist: a decoded NUL would end the C string right after "a", and a transfer
    // that let it through would open this file and deliver "x".
    make("a", "x");
    EXPECT_EQ(get(url("a%00.txt")), TELKE_URL_MALFORMAT);
    EXPECT_EQ(body, "");
    // The path is valid here, so the foreign host is the one reason left for a refusal.
    EXPECT_EQ(get("file://remote.example" + path("a")), TELKE_URL_MALFORMAT);
    EXPECT_EQ(body, "");
    // The local host names are the same file.
    ASSERT_EQ(get("file://localhost" + path("a")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "x");
}

// A pipe and a directory have no end to count back from: the last bytes of them are refused, not
// replaced by all of them.
TEST_P(FileTransfer, FromTheEndNeedsAKnownSize)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    make("d/entry", "e");
    // Counting from the end can be asked for in two ways, by a range such as -3 or by a negative
    // resume offset, and both must be refused.
    struct Case {
        char const* name;
        char const* range;
        telk_off_t resume;
    } const cases[] = {
        {"fifo", "-3", 0},
        {"fifo", nullptr, -1},
        {"d", "-3", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.range ? c.range : "resume"));
        // A null range and a resume offset of 0 clear what the previous case set, so exactly one
        // of the two is in force each time.
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RANGE, c.range), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, c.resume), TELKE_OK);
        EXPECT_EQ(get(url(c.name)), TELKE_BAD_DOWNLOAD_RESUME) << errbuf;
        EXPECT_EQ(body, "");
    }
}

// A read that fails part-way is an error, not the end of a shorter file.
TEST_P(FileTransfer, ReadErrorFailsTheDownload)
{
    // The process's own memory reads as a regular file of size 0; address 0 is never mapped, so the
    // first read of a range there fails with EIO.
    int fd = open("/proc/self/mem", O_RDONLY);
    // The descriptor serves only to find out whether the file can be opened on this system; the
    // transfer opens the path itself.
    if (fd == -1)
        GTEST_SKIP() << "no /proc/self/mem";
    close(fd);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RANGE, "0-15"), TELKE_OK);
    EXPECT_EQ(get("file:///proc/self/mem"), TELKE_READ_ERROR);
    // Only the start is compared, as the text after the colon describes the system error.
    EXPECT_EQ(std::string(errbuf).rfind("cannot read /proc/self/mem: ", 0), 0u) << errbuf;
    EXPECT_EQ(body, "");
}

TEST_P(FileTransfer, FifoWithoutWriterDoesNotBlock)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // With no writer, reading a FIFO reports its end at once, so this is a successful transfer of
    // nothing. An open that waited for a writer would hang the test here.
    EXPECT_EQ(get(url("fifo")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "");
}

// Signals a thread of the test once the write callback got its first bytes.
struct FirstBytes {
    // Shared by the thread that runs the transfer and the writer thread. The mutex guards body and
    // seen; the writer waits on cv until seen is set.
    std::string body;
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false;
};

size_t note_first_bytes(char* data, size_t size, size_t n, void* userp)
{
    auto* f = static_cast<FirstBytes*>(userp);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->body.append(data, size * n);
    f->seen = true;
    f->cv.notify_all();
    // Returning the full count tells the library that everything was taken; a different count
    // would fail the transfer.
    return size * n;
}

TEST_P(FileTransfer, FifoWithASlowWriterIsReadToItsEnd)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The test holds the write side before the transfer opens the FIFO, so the transfer sees a
    // writer that has sent part of its data and is still there.
    int w = open(path("fifo").c_str(), O_RDWR | O_CLOEXEC);
    // On Linux, O_RDWR opens a FIFO at once, where O_WRONLY would wait for a reader that does not
    // exist yet.
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "abc", 3), 3);
    FirstBytes got;
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock(got.mutex);
        // The predicate covers a callback that ran before this wait began. The limit of 10 seconds
        // lets the thread finish even if no byte is ever delivered.
        got.cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.seen; });
        // The write callback needs this mutex to take the second piece, so it must not be held
        // through the pause and the write.
        lock.unlock();
        // For this time the pipe is empty while its writer is still open. A transfer that took an
        // empty pipe for the end would stop with "abc".
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(w, "def", 3), 3);
        // Closing the only write side is what lets the transfer see the end of the data; while it
        // is open, the transfer has to go on waiting.
        close(w);
    });
    // The options are set by hand because get() would install collect as the write callback.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url("fifo").c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, note_first_bytes), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &got), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    EXPECT_EQ(run(), TELKE_OK) << errbuf;
    // The writer must be finished before got is checked and destroyed, since the thread refers to
    // it.
    writer.join();
    EXPECT_EQ(got.body, "abcdef");
}

TEST_P(FileTransfer, FifoWhoseWriterGoesQuietTimesOut)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    int w = open(path("fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "abc", 3), 3);
    // The write side stays open during the whole transfer, so no end of data can arrive and only
    // this limit of 300 ms ends it.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 300L), TELKE_OK);
    EXPECT_EQ(get(url("fifo")), TELKE_OPERATION_TIMEDOUT);
    close(w);
    // What arrived before the silence was already delivered, although the transfer as a whole
    // failed.
    EXPECT_EQ(body, "abc");
    std::string const head = "Operation timed out after ";
    EXPECT_EQ(std::string(errbuf).rfind(head, 0), 0u) << errbuf;
}

// A pipe nobody reads takes no upload: the bytes would be lost while the transfer reports success.
TEST_P(FileTransfer, UploadToAFifoWithoutReaderFails)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(put(url("fifo"), "lost?"), TELKE_WRITE_ERROR);
    EXPECT_EQ(std::string(errbuf), "cannot open " + path("fifo") + " for writing");
    // Nothing waits in the pipe for a reader that comes later.
    int r = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(r, 0);
    char buf[16];
    // This process holds no write side, so a read of an empty FIFO gives 0 at once; leftover bytes
    // would give a positive count.
    EXPECT_EQ(read(r, buf, sizeof(buf)), 0);
    close(r);
}

TEST_P(FileTransfer, UploadToAFifoWithASlowReaderIsComplete)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Far more than a pipe holds, so that the writes run into a full pipe.
    std::string data;
    // Counting numbers, one per line, make up at least 1 MiB. Unlike a repeated character they
    // reveal a piece that is lost, doubled or out of place.
    for (int i = 0; data.size() < (1u << 20); ++i)
        data += std::to_string(i) + "\n";
    int r = open(path("fifo").c_str(), O_RDWR | O_CLOEXEC);
    // The read side is open before the upload starts, as a FIFO without a reader would be refused.
    // O_RDWR makes that possible without waiting for a writer.
    ASSERT_GE(r, 0);
    std::string drained;
    std::thread reader([&] {
        char buf[4096];
        while (drained.size() < data.size()) {
            // With at most 4096 bytes taken between pauses, 1 MiB needs at least 256 reads, so the
            // uploading side gets ahead and fills the pipe.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // The test holds a write side too, so a transfer that gave up shows as silence.
            pollfd p{r, POLLIN, 0};
            // A result of 1 means the descriptor has something to report; after 2 seconds of
            // silence poll gives 0 and the thread ends, so the join cannot hang.
            if (poll(&p, 1, 2000) != 1)
                break;
            ssize_t n = read(r, buf, sizeof(buf));
            if (n <= 0)
                break;
            drained.append(buf, size_t(n));
        }
    });
    TELKcode rc = put(url("fifo"), data);
    // drained belongs to the reader thread until this join; only then may the test look at it.
    reader.join();
    close(r);
    EXPECT_EQ(rc, TELKE_OK) << errbuf;
    // The strings are compared inside EXPECT_TRUE so that a failure prints the two sizes and not a
    // megabyte of text on each side.
    EXPECT_TRUE(drained == data) << drained.size() << " of " << data.size() << " bytes";
}

// The reader of the FIFO goes away after the first piece of the upload: the next write fails with
// EPIPE. The transfer ends with a send error under every driver instead of the signal killing the
// process, and the SIGPIPE disposition is the application's again afterwards.
struct LeavingReader {
    // State of the read callback: the piece it repeats, the test's read side of the FIFO, or -1
    // once that is closed, and the number of calls so far.
    std::string piece = std::string(1000, 'x');
    int reader = -1;
    int calls = 0;
};

size_t feed_then_close_reader(char* buf, size_t size, size_t n, void* userp)
{
    auto* l = static_cast<LeavingReader*>(userp);
    // The first call leaves the reader open, so one piece can be written normally. Closing it in
    // the second call means that the piece returned then is the one that finds no reader. Setting
    // -1 keeps the test from closing the descriptor twice.
    if (++l->calls == 2 && l->reader >= 0) {
        close(l->reader);
        l->reader = -1;
    }
    // Copies no more than the buffer holds. The piece is not empty, so this source never signals
    // its own end by returning 0, and the upload has to end through the failed write.
    size_t len = std::min(size * n, l->piece.size());
    std::memcpy(buf, l->piece.data(), len);
    return len;
}

TEST_P(FileTransfer, UploadToAFifoWhoseReaderLeavesFails)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    LeavingReader l;
    // O_NONBLOCK lets the read side open although there is no writer yet. It has to be open before
    // the upload, which would otherwise already fail at the open.
    l.reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(l.reader, 0);
    struct sigaction before {};
    // A null new action makes sigaction report the current one without changing it.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url("fifo").c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READFUNCTION, feed_then_close_reader), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READDATA, &l), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    EXPECT_EQ(run(), TELKE_SEND_ERROR) << errbuf;
    EXPECT_EQ(std::string(errbuf).rfind("cannot write " + path("fifo") + ": ", 0), 0u) << errbuf;
    // Shows that the reader really was closed by the callback, so the error comes from the second
    // piece and not from the start of the transfer.
    EXPECT_GE(l.calls, 2);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    if (l.reader >= 0)
        close(l.reader);
}

TEST_P(FileTransfer, TimeCondition)
{
    make("a.txt", "data");
    // The file's time is 1000000, and both conditions are strict: modified since 999999 holds and
    // since 1000000 does not; unmodified since 1000001 holds and since 1000000 does not.
    struct utimbuf times = {1000000, 1000000};
    ASSERT_EQ(utime(path("a.txt").c_str(), &times), 0);
    struct Case {
        long cond;
        telk_off_t value;
        bool met;
        char const* range = nullptr; // a range request skips the condition
        char const* body = "data";
    } const cases[] = {
        {TELK_TIMECOND_IFMODSINCE, 999999, true},
        {TELK_TIMECOND_IFMODSINCE, 1000000, false}, // the same second is not newer
        {TELK_TIMECOND_IFUNMODSINCE, 1000001, true},
        {TELK_TIMECOND_IFUNMODSINCE, 1000000, false},
        {TELK_TIMECOND_IFMODSINCE, 1000000, true, "1-2", "at"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMECONDITION, c.cond), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMEVALUE_LARGE, c.value), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RANGE, c.range), TELKE_OK);
        ASSERT_EQ(get(url("a.txt")), TELKE_OK) << errbuf;
        // Starts at a value that is neither answer, so a getinfo call that stored nothing would be
        // noticed.
        long unmet = -1;
        ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_CONDITION_UNMET, &unmet), TELKE_OK);
        // An unmet condition is not an error: the transfer has returned TELKE_OK above, and this
        // flag is what tells it from the download of an empty file.
        EXPECT_EQ(unmet, c.met ? 0 : 1);
        EXPECT_EQ(body, c.met ? c.body : "");
        EXPECT_EQ(headers.empty(), !c.met) << "an unmet condition ends before the header lines";
    }
}

// A progress callback that asks to stop ends a download and an upload alike.
TEST_P(FileTransfer, ProgressCallbackAborts)
{
    make("a.txt", "0123456789");
    // Declaring the variable with the callback type turns the lambda into a plain function pointer
    // before it is passed on. The nonzero result is the request to stop.
    telk_xferinfo_callback stop = [](void*, telk_off_t, telk_off_t, telk_off_t, telk_off_t) { return 1; };
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_XFERINFOFUNCTION, stop), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_NOPROGRESS, 0L), TELKE_OK);
    EXPECT_EQ(get(url("a.txt")), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(errbuf, "Callback aborted");
    // The callback is still set from the download, so the same handle now refuses the upload too.
    EXPECT_EQ(put(url("b.txt"), "data"), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(errbuf, "Callback aborted");
}

TEST_P(FileTransfer, UploadNewWithPermissions)
{
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_NEW_FILE_PERMS, 0600L), TELKE_OK);
    // With a mask such as 077, a file created with wider permissions would also end up as 0600.
    // Without a mask, the mode shows exactly what was asked for.
    mode_t old = umask(0);
    TELKcode rc = put(url("new.txt"), "uploaded data");
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(old);
    ASSERT_EQ(rc, TELKE_OK) << errbuf;
    EXPECT_EQ(slurp("new.txt"), "uploaded data");
    struct stat st;
    ASSERT_EQ(stat(path("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty source still creates the file.
    ASSERT_EQ(put(url("empty.txt"), ""), TELKE_OK) << errbuf;
    EXPECT_EQ(slurp("empty.txt"), "");
}

TEST_P(FileTransfer, UploadReplacesResumesAndAppends)
{
    make("t.txt", "abcdefgh");
    // The new data is shorter than the old on purpose: without truncation the file would read
    // XYcdefgh.
    ASSERT_EQ(put(url("t.txt"), "XY"), TELKE_OK) << errbuf;
    EXPECT_EQ(slurp("t.txt"), "XY");
    // Resume at 4: the first four source bytes are already there.
    make("t.txt", "0123");
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(4)), TELKE_OK);
    // The source is passed whole, 7 bytes; the first 4 are skipped and the remaining 3 are written
    // behind the 4 in the file.
    ASSERT_EQ(put(url("t.txt"), "0123456"), TELKE_OK) << errbuf;
    EXPECT_EQ(slurp("t.txt"), "0123456");
    telk_off_t uploaded = -1;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_SIZE_UPLOAD_T, &uploaded), TELKE_OK);
    EXPECT_EQ(uploaded, 3) << "the bytes written, not those already in place";
    // Resume at the end: the destination's size is skipped from the source.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-1)), TELKE_OK);
    // The file holds 7 bytes by now, so 7 of the 10 source bytes are skipped and "789" is
    // appended.
    ASSERT_EQ(put(url("t.txt"), "0123456789"), TELKE_OK) << errbuf;
    EXPECT_EQ(slurp("t.txt"), "0123456789");
    // An offset beyond what one read of the source brings: the skip spans several reads.
    std::string source;
    for (int i = 0; source.size() < 300000; ++i)
        source += std::to_string(i) + ",";
    // The file gets the first 200001 bytes. The odd number is no multiple of an even buffer size,
    // so the skip has to end in the middle of such a buffer.
    make("t.txt", source.substr(0, 200001));
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(200001)), TELKE_OK);
    ASSERT_EQ(put(url("t.txt"), source), TELKE_OK) << errbuf;
    EXPECT_TRUE(slurp("t.txt") == source);
}

TEST_P(FileTransfer, UploadFailures)
{
    EXPECT_EQ(put(url("nodir/x"), "a"), TELKE_WRITE_ERROR);
    EXPECT_EQ(std::string(errbuf), "cannot open " + path("nodir/x") + " for writing");
    // The URL then ends in the slash of the directory and names no file to write, which gives a
    // different code from a file that cannot be opened.
    EXPECT_EQ(put(url(""), "a"), TELKE_FILE_COULDNT_READ_FILE);
    // A read callback that stops the upload ends it with its own code, whatever came before.
    struct Case {
        size_t answer;
        TELKcode rc;
        char const* message;
    } const cases[] = {
        {TELK_READFUNC_ABORT, TELKE_ABORTED_BY_CALLBACK, "operation aborted by callback"},
        {TELK_READFUNC_PAUSE, TELKE_READ_ERROR, "Read callback asked for PAUSE when not supported"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        // A lambda that becomes a function pointer cannot capture a local variable, but it can use
        // a static one. The value is assigned separately because a static initializer would run in
        // the first round only.
        static size_t answer;
        answer = c.answer;
        errbuf[0] = 0;
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url("stopped").c_str()), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        ASSERT_EQ(
            telk_easy_setopt(
                easy, TELKOPT_READFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return answer; }),
            TELKE_OK);
        // put() would install feed again, so the transfer is started directly.
        EXPECT_EQ(run(), c.rc);
        EXPECT_STREQ(errbuf, c.message);
        // The destination is created before the source is first asked for data, so a stopped
        // upload leaves an empty file and not a missing one.
        EXPECT_EQ(slurp("stopped"), "");
    }
}

TEST_P(FileTransfer, UploadWriteFailureIsReported)
{
    // /dev/full accepts the open and refuses every write.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // The open succeeds here, so the code is the one for a failed write, unlike the
    // TELKE_WRITE_ERROR expected when the destination cannot be opened.
    EXPECT_EQ(put("file:///dev/full", "some bytes"), TELKE_SEND_ERROR);
    EXPECT_EQ(std::string(errbuf).rfind("cannot write /dev/full: ", 0), 0u) << errbuf;
}

// FNV-1a over everything the write callback gets.
struct Digest {
    uint64_t hash = 1469598103934665603ull;
    uint64_t length = 0;
    // The hash runs on from call to call, so it depends on the bytes and their order but not on
    // how they are cut into pieces. That lets 1 MiB chunks here be compared with whatever sizes
    // the callback gets.
    void add(char const* data, size_t n)
    {
        // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to a
        // value with all upper bits set and change the hash.
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        length += n;
    }
};

size_t digest_write(char* data, size_t size, size_t n, void* userp)
{
    static_cast<Digest*>(userp)->add(data, size * n);
    return size * n;
}

TEST_P(FileTransfer, LargeFileIsDeliveredByteExact)
{
    // 100 MiB of pseudo-random bytes, written out in full (no holes).
    constexpr size_t kChunk = 1 << 20;
    // 100 chunks of 1048576 bytes are 104857600 bytes. Hashing each chunk as it is written means
    // that neither side keeps the file in memory.
    constexpr int kChunks = 100;
    Digest expected;
    {
        FILE* f = fopen(path("big").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string chunk(kChunk, '\0');
        // The fixed start value gives the same file on every run. It must not be 0, because shifts
        // and xors of 0 stay 0.
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (int c = 0; c < kChunks; ++c) {
            // The chunk size is a multiple of 8, so the last copy starts at 1048568 and ends
            // exactly at the end of the chunk.
            for (size_t i = 0; i < kChunk; i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&chunk[i], &x, 8);
            }
            expected.add(chunk.data(), chunk.size());
            ASSERT_EQ(fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
        }
        // Closing flushes what stdio still buffers, so it must succeed before the transfer reads
        // the file.
        ASSERT_EQ(fclose(f), 0);
    }
    Digest got;
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url("big").c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, digest_write), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &got), TELKE_OK);
    ASSERT_EQ(run(), TELKE_OK);
    EXPECT_EQ(got.length, uint64_t(kChunk) * kChunks);
    EXPECT_EQ(got.hash, expected.hash);
    // The length announced from the file's size and the count of bytes delivered are separate
    // values; for a complete download they agree.
    telk_off_t announced = 0;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced), TELKE_OK);
    EXPECT_EQ(announced, telk_off_t(kChunk) * kChunks);
    telk_off_t size = 0;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_SIZE_DOWNLOAD_T, &size), TELKE_OK);
    EXPECT_EQ(size, telk_off_t(kChunk) * kChunks);
}

TEST_P(FileTransfer, OffsetsNearTheTopNeverOverflow)
{
    make("a.txt", "0123456789");
    // INT64_MAX - 9 plus the file's 10 bytes is one more than INT64_MAX, so a check that added the
    // size to the offset would wrap round. 2^63 as a range start cannot be represented, which
    // makes it a malformed range and not an offset beyond the file.
    struct Case {
        char const* range; // TELKOPT_RANGE, or null
        telk_off_t resume; // TELKOPT_RESUME_FROM_LARGE
        TELKcode rc;
        char const* body;
    } const cases[] = {
        {nullptr, INT64_MAX, TELKE_BAD_DOWNLOAD_RESUME, ""},
        {nullptr, INT64_MAX - 9, TELKE_BAD_DOWNLOAD_RESUME, ""},
        {"9223372036854775807-", 0, TELKE_BAD_DOWNLOAD_RESUME, ""},
        {"9223372036854775806-9223372036854775807", 0, TELKE_BAD_DOWNLOAD_RESUME, ""},
        // The last 2^63-1 bytes of a 10-byte file are all of it.
        {"-9223372036854775807", 0, TELKE_OK, "0123456789"},
        {"1-9223372036854775807", 0, TELKE_OK, "123456789"},
        {"9223372036854775808-", 0, TELKE_RANGE_ERROR, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.range ? c.range : std::to_string(c.resume).c_str());
        // Both options are set in each round, with null and 0 clearing what the round before left.
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RANGE, c.range), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, c.resume), TELKE_OK);
        EXPECT_EQ(get(url("a.txt")), c.rc) << errbuf;
        EXPECT_EQ(body, c.body);
        if (c.rc == TELKE_BAD_DOWNLOAD_RESUME) {
            EXPECT_STREQ(errbuf, "failed to resume file:// transfer");
        }
    }
    // An upload resumed that far has every source byte in place already: nothing is written.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RANGE, nullptr), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(INT64_MAX)), TELKE_OK);
    // The offset exceeds the three source bytes, so the source ends during the skip. That counts
    // as success and leaves the file's ten bytes alone.
    ASSERT_EQ(put(url("a.txt"), "abc"), TELKE_OK) << errbuf;
    EXPECT_EQ(slurp("a.txt"), "0123456789");
}

TEST_P(FileTransfer, DotSegmentsResolveInTheUrlNotOnDisk)
{
    // link/.. on disk is the parent of where the link points; in the URL it is this directory.
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("other/deep").c_str(), 0755), 0);
    // On disk, link/../a.txt leads through other/deep to other/a.txt, which holds "escaped";
    // resolved in the URL it is a.txt beside the link, which holds "named". The body therefore
    // tells which way was taken.
    ASSERT_EQ(symlink(path("other/deep").c_str(), path("link").c_str()), 0);
    make("a.txt", "named");
    make("other/a.txt", "escaped");
    // Encoded dots count as dots. missing does not exist, so that URL can work only if the
    // segments are removed before the file system is asked. Extra .. segments at the root stay at
    // the root.
    for (std::string const& u : {url("link/../a.txt"), url("link/%2e%2E/a.txt"), url("missing/../a.txt"),
                                 "file:///../../.." + path("a.txt")}) {
        SCOPED_TRACE(u);
        ASSERT_EQ(get(u), TELKE_OK) << errbuf;
        EXPECT_EQ(body, "named");
    }
    // Encoded slashes are no segment boundaries in the URL, so no dot removal sees these; decoded
    // they would climb out to other/a.txt. Refused, for download and upload alike.
    for (char const* name :
         {"link/..%2fa.txt", "link/%2e%2e%2Fa.txt", "link/x%2f..%2f..%2fa.txt", "link/..%2f"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(get(url(name)), TELKE_URL_MALFORMAT);
        EXPECT_EQ(std::string(errbuf),
                  "Refusing file path " + path(name) + ": an encoded '/' makes a '..' segment");
        EXPECT_EQ(body, "");
        // Tried as an upload too, because here a wrong path would overwrite a file; the slurp
        // after the loop checks that other/a.txt kept its content.
        EXPECT_EQ(put(url(name), "overwrite"), TELKE_URL_MALFORMAT);
    }
    EXPECT_EQ(slurp("other/a.txt"), "escaped");
    // An encoded '/' that makes no dot segment is just part of the path.
    ASSERT_EQ(get(url("other%2fa.txt")), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "escaped");
}

TEST_P(FileTransfer, DirectoryWhereAFileIsExpected)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    make("a.txt", "x");
    // The directory exists, so the upload fails at the open, with the same code and message as for
    // a missing parent directory.
    EXPECT_EQ(put(url("d"), "data"), TELKE_WRITE_ERROR);
    EXPECT_EQ(std::string(errbuf), "cannot open " + path("d") + " for writing");
    // A regular file named as a directory cannot be opened.
    EXPECT_EQ(get(url("a.txt/")), TELKE_FILE_COULDNT_READ_FILE);
    EXPECT_EQ(std::string(errbuf), "Couldn't open file " + path("a.txt/"));
    EXPECT_EQ(body, "");
    // A listing has no offsets to resume from.
    make("d/entry", "e");
    // Even an offset of 1 is refused for a directory.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(1)), TELKE_OK);
    EXPECT_EQ(get(url("d")), TELKE_BAD_DOWNLOAD_RESUME);
    EXPECT_EQ(body, "");
}

TEST_P(FileTransfer, PermissionDenied)
{
    make("secret", "hidden");
    ASSERT_EQ(chmod(path("secret").c_str(), 0600), 0);
    // mkdtemp makes the directory for its owner alone. Other users must be able to enter it, or
    // the refusal would come from the directory and not from the mode of the file.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Both transfers as a user that may neither read the file nor write into the directory; the
    // result is 0 when every check held.
    auto attempt = [this]() -> int {
        // Each comparison adds 1 when its check fails. The sum is at most 5, so it fits an exit
        // status and cannot be mistaken for the 100 used below.
        int failures = 0;
        failures += get(url("secret")) != TELKE_FILE_COULDNT_READ_FILE;
        failures += std::string(errbuf) != "Couldn't open file " + path("secret");
        failures += !body.empty();
        failures += put(url("new"), "data") != TELKE_WRITE_ERROR;
        failures += access(path("new").c_str(), F_OK) == 0;
        return failures;
    };
    // Root is not held back by permission bits. An ordinary user can take the rights away from
    // their own file and directory and run the checks in this process.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path("secret").c_str(), 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        int failures = attempt();
        // Write permission comes back before the result is judged, since TearDown needs it to
        // remove the directory's contents.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        EXPECT_EQ(failures, 0);
        return;
    }
    // The change of user cannot be undone, so it happens in a child; the parent keeps its rights
    // for the cleanup.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // _exit ends the child without returning to GoogleTest, so it neither reports a result of
        // its own nor runs TearDown on the directory the parent still uses.
        _exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed as an unprivileged user";
}

TEST_P(FileTransfer, PausingWriteCallbackFails)
{
    make("a.txt", "0123456789");
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url("a.txt").c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(
                  easy, TELKOPT_WRITEFUNCTION,
                  +[](char*, size_t, size_t, void*) -> size_t { return TELK_WRITEFUNC_PAUSE; }),
              TELKE_OK);
    // The pause answer is expected to end a file transfer as a failed write; the transfer is not
    // suspended to be continued later.
    EXPECT_EQ(run(), TELKE_WRITE_ERROR);
}

TEST_F(FileScheme, SeveralTransfersThroughOneMulti)
{
    TELKM* multi = telk_multi_init();
    ASSERT_NE(multi, nullptr);
    std::string bodies[3];
    TELK* handles[3];
    for (int i = 0; i < 3; ++i) {
        std::string name = "m" + std::to_string(i);
        // Each file has its own letter and length, 1000, 2000 and 3000 bytes, so data delivered to
        // the wrong handle would show.
        make(name.c_str(), std::string(size_t(1000 * (i + 1)), char('a' + i)));
        handles[i] = telk_easy_init();
        ASSERT_NE(handles[i], nullptr);
        ASSERT_EQ(telk_easy_setopt(handles[i], TELKOPT_URL, url(name.c_str()).c_str()), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(handles[i], TELKOPT_WRITEFUNCTION, collect), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(handles[i], TELKOPT_WRITEDATA, &bodies[i]), TELKE_OK);
        ASSERT_EQ(telk_multi_add_handle(multi, handles[i]), TELKM_OK);
    }
    int running = 1;
    // At most 100 rounds with waits of up to 100 ms each, so a transfer that never ends fails the
    // check below after about 10 seconds instead of hanging.
    for (int rounds = 0; running && rounds < 100; ++rounds) {
        ASSERT_EQ(telk_multi_perform(multi, &running), TELKM_OK);
        if (running) {
            ASSERT_EQ(telk_multi_poll(multi, nullptr, 0, 100, nullptr), TELKM_OK);
        }
    }
    EXPECT_EQ(running, 0);
    int done = 0;
    int left = 0;
    // Reading goes on until there is no message left; the count checks that each of the three
    // transfers reported its end once.
    while (TELKMsg* m = telk_multi_info_read(multi, &left)) {
        EXPECT_EQ(m->msg, TELKMSG_DONE);
        EXPECT_EQ(m->result, TELKE_OK);
        ++done;
    }
    EXPECT_EQ(done, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bodies[i], std::string(size_t(1000 * (i + 1)), char('a' + i)));
        // Each handle is taken out of the multi handle before it is freed, and the multi handle
        // goes last, when it holds none.
        ASSERT_EQ(telk_multi_remove_handle(multi, handles[i]), TELKM_OK);
        telk_easy_cleanup(handles[i]);
    }
    ASSERT_EQ(telk_multi_cleanup(multi), TELKM_OK);
}

TEST_F(FileScheme, NoUrlSet)
{
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    // Calls telk_easy_perform directly, as get() would set a URL.
    EXPECT_EQ(telk_easy_perform(easy), TELKE_URL_MALFORMAT);
    EXPECT_STREQ(errbuf, "No URL set");
}

// A URL handle given with TELKOPT_TELKU names the transfer's URL, over TELKOPT_URL; one without a URL
// is no URL at all.
TEST_F(FileScheme, UrlHandleNamesTheUrl)
{
    make("a.txt", "from the handle");
    make("b.txt", "from the option");
    TELKU* u = telk_url();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TELKU, u), TELKE_OK);
    // Set after the URL handle and still not used, so the order of the two calls does not decide
    // which one counts. The empty handle gives an error and no fallback to b.txt.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url("b.txt").c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    EXPECT_EQ(telk_easy_perform(easy), TELKE_URL_MALFORMAT);
    EXPECT_STREQ(errbuf, "No URL set");
    // The URL is filled in after the handle was given to the transfer and is expected to take
    // effect, so the easy handle refers to this object and it must stay alive.
    ASSERT_EQ(telk_url_set(u, TELKUPART_URL, url("a.txt").c_str(), 0), TELKUE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, collect), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &body), TELKE_OK);
    ASSERT_EQ(telk_easy_perform(easy), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "from the handle");
    char* effective = nullptr;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_EFFECTIVE_URL, &effective), TELKE_OK);
    EXPECT_STREQ(effective, url("a.txt").c_str());
    // Detached before it is freed, because the easy handle lives on until TearDown.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TELKU, nullptr), TELKE_OK);
    telk_url_cleanup(u);
}

TEST_F(FileScheme, DownloadSurvivesEveryAllocationFailure)
{
    make("a.txt", "0123456789");
    std::string u = url("a.txt");
    telk_easy_cleanup(easy);
    // The lambda makes its own handle, so that creating one is also tried with failing
    // allocations. The null keeps TearDown from freeing the old handle a second time if the test
    // ends early.
    easy = nullptr;
    telk_test::sweep_allocation_failures([&] {
        std::string got;
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        // The chain stops at the first call that fails, and the handle is freed on both outcomes.
        // The result is true only if the whole transfer succeeded.
        bool ok = telk_easy_setopt(h, TELKOPT_URL, u.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  telk_easy_perform(h) == TELKE_OK;
        telk_easy_cleanup(h);
        if (ok) {
            EXPECT_EQ(got, "0123456789");
        }
        return ok;
    });
    // TearDown frees easy, so the fixture gets a handle again after the sweep.
    easy = telk_easy_init();
}

// One transfer through a multi handle of its own, with no assertions on the multi calls: with an
// allocation failing they may fail, and must then fail cleanly.
TELKcode quiet_multi_perform(TELK* h)
{
    TELKM* m = telk_multi_init();
    if (!m)
        return TELKE_OUT_OF_MEMORY;
    // Stands as the result for every path on which no finished transfer was reported: a handle
    // that could not be added, a failed multi call or no message.
    TELKcode rc = TELKE_OUT_OF_MEMORY;
    if (telk_multi_add_handle(m, h) == TELKM_OK) {
        int running = 1;
        TELKMcode mc = TELKM_OK;
        // A failed multi call ends the loop at once. The bound on the rounds is there for a
        // transfer that stops making progress.
        for (int rounds = 0; running && mc == TELKM_OK && rounds < 10000; ++rounds) {
            mc = telk_multi_perform(m, &running);
            if (mc == TELKM_OK && running)
                mc = telk_multi_poll(m, nullptr, 0, 100, nullptr);
        }
        EXPECT_EQ(running, 0) << "the transfer never ended";
        int left = 0;
        TELKMsg* msg = telk_multi_info_read(m, &left);
        // The result is copied out while the message is still valid, before the handle is removed
        // and the multi handle is freed.
        if (mc == TELKM_OK && msg)
            rc = msg->result;
        (void)telk_multi_remove_handle(m, h);
    }
    (void)telk_multi_cleanup(m);
    return rc;
}

TEST_F(FileScheme, MultiDrivenTransfersSurviveEveryAllocationFailure)
{
    make("a.txt", "0123456789");
    std::string down = url("a.txt");
    std::string up = url("up.txt");
    telk_easy_cleanup(easy);
    easy = nullptr;
    // Each run does a download and then an upload on the same handle, so the second transfer also
    // starts from the state the first one left.
    uint64_t n = telk_test::sweep_allocation_failures([&] {
        std::string got;
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        bool ok = telk_easy_setopt(h, TELKOPT_URL, down.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  quiet_multi_perform(h) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(got, "0123456789");
        }
        Source src{"uploaded", 0};
        // The upload is tried only after a successful download; a failure before that skips
        // straight to the cleanup.
        ok = ok && telk_easy_setopt(h, TELKOPT_URL, up.c_str()) == TELKE_OK &&
             telk_easy_setopt(h, TELKOPT_UPLOAD, 1L) == TELKE_OK &&
             telk_easy_setopt(h, TELKOPT_READFUNCTION, feed) == TELKE_OK &&
             telk_easy_setopt(h, TELKOPT_READDATA, &src) == TELKE_OK && quiet_multi_perform(h) == TELKE_OK;
        telk_easy_cleanup(h);
        if (ok) {
            EXPECT_EQ(slurp("up.txt"), "uploaded");
        }
        return ok;
    });
    // The sweep could pass without having tested anything; a count above 0 shows that failures
    // really were injected.
    EXPECT_GT(n, 0u) << "no allocation was made to fail";
    easy = telk_easy_init();
}

} // namespace

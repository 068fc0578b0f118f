// Environment lookup, random bytes and text, renaming, resizing.
#include "support/alloc_hooks.h"
#include "util/alloc.h"
#include "util/rand.h"
#include "util/rename.h"
#include "vtls/vtls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <unistd.h>

TEST(Getenv, EmptyMeansUnset)
{
    ASSERT_EQ(setenv("TELK_TEST_GETENV", "value", 1), 0);
    char* v = telk_getenv("TELK_TEST_GETENV");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "value");
    // The lookup hands back a string that the caller owns, so each non-null result has to go
    // through telk_free.
    telk_free(v);

    ASSERT_EQ(setenv("TELK_TEST_GETENV", "", 1), 0);
    EXPECT_EQ(telk_getenv("TELK_TEST_GETENV"), nullptr);
    ASSERT_EQ(unsetenv("TELK_TEST_GETENV"), 0);
    EXPECT_EQ(telk_getenv("TELK_TEST_GETENV"), nullptr);
}

TEST(Getenv, AllocationFailureSweep)
{
    ASSERT_EQ(setenv("TELK_TEST_GETENV", "value", 1), 0);
    // The variable has to hold a non-empty value here: a null result then can only mean a failed
    // allocation, and the callback returns true once a run gets through without one.
    telk_test::sweep_allocation_failures([] {
        char* v = telk_getenv("TELK_TEST_GETENV");
        if (!v)
            return false;
        telk_free(v);
        return true;
    });
    unsetenv("TELK_TEST_GETENV");
}

TEST(Random, FillsExactlyTheBytesAsked)
{
    EXPECT_EQ(telk::fill_random(nullptr, nullptr, 0), TELKE_BAD_FUNCTION_ARGUMENT);
    // 13 bytes: three whole draws and one partial one, and not a byte more.
    unsigned char buf[64];
    // The fill pattern exposes an overrun: bytes 13 to 63 must still read 0x5A. The first 13 are
    // not compared, since a random byte may happen to equal the pattern.
    std::memset(buf, 0x5A, sizeof buf);
    ASSERT_EQ(telk::fill_random(nullptr, buf, 13), TELKE_OK);
    for (size_t i = 13; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0x5A) << i;
    // Two 32-byte draws agreeing would mean the bytes are not random (or not written at all).
    unsigned char a[32], b[32];
    ASSERT_EQ(telk::fill_random(nullptr, a, sizeof a), TELKE_OK);
    ASSERT_EQ(telk::fill_random(nullptr, b, sizeof b), TELKE_OK);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// The draws come from the installed source, whose error reaches the caller unchanged; a null source
// is the kernel's generator.
TEST(Random, DrawsComeFromTheInstalledSource)
{
    // Static storage lets the lambda count without capturing, which it needs in order to convert
    // to a plain function pointer. The reset below keeps the counts right when the test is
    // repeated in one process.
    static int calls;
    calls = 0;
    telk::Telk_random_set_source([](unsigned char* buf, size_t len) -> TELKcode {
        std::memset(buf, 0xA5, len);
        // The 8-byte request takes calls 1 and 2, four bytes each, and succeeds. The 1-byte
        // request still needs a whole draw, which is call 3 and returns the error.
        return ++calls == 3 ? TELKE_SSL_ENGINE_INITFAILED : TELKE_OK;
    });
    unsigned char buf[8];
    ASSERT_EQ(telk::fill_random(nullptr, buf, sizeof buf), TELKE_OK);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(buf[0], 0xA5);
    EXPECT_EQ(buf[7], 0xA5);
    EXPECT_EQ(telk::fill_random(nullptr, buf, 1), TELKE_SSL_ENGINE_INITFAILED);
    telk::Telk_random_set_source(nullptr);
    unsigned char a[32], b[32];
    ASSERT_EQ(telk::fill_random(nullptr, a, sizeof a), TELKE_OK);
    ASSERT_EQ(telk::fill_random(nullptr, b, sizeof b), TELKE_OK);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // Still 3 after two more fills, so the replaced source was not consulted again.
    EXPECT_EQ(calls, 3);
    // The installed source outlives this test, so the TLS-backed one is put back for whatever runs
    // next.
    telk::Telk_random_set_source(telk::Telk_ssl_random);
}

TEST(Random, HexTextSizes)
{
    char buf[300];
    // Each random byte becomes two digits and the NUL takes one more place, so a usable size is
    // odd. 64 and 256 fail on that, 0 has no room for the NUL, and 257 is odd but too large.
    for (size_t size : {0, 64, 256, 257})
        EXPECT_EQ(telk::random_hex_text(nullptr, buf, size), TELKE_BAD_FUNCTION_ARGUMENT) << size;
    // Size 1 asks for zero random bytes, which the byte source refuses.
    EXPECT_EQ(telk::random_hex_text(nullptr, buf, 1), TELKE_BAD_FUNCTION_ARGUMENT);
    // These sizes draw 1, 16 and 127 bytes, giving 2, 32 and 254 digits.
    for (size_t size : {3, 33, 255}) {
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(telk::random_hex_text(nullptr, buf, size), TELKE_OK) << size;
        EXPECT_EQ(std::strlen(buf), size - 1);
        EXPECT_EQ(std::strspn(buf, "0123456789abcdef"), size - 1) << buf;
        EXPECT_EQ(buf[size], 'x');
    }
}

TEST(Random, AlnumText)
{
    char buf[64];
    EXPECT_EQ(telk::random_alnum_text(nullptr, buf, 0), TELKE_BAD_FUNCTION_ARGUMENT);
    // Unlike the hex form, size 1 succeeds here and stores just the NUL.
    ASSERT_EQ(telk::random_alnum_text(nullptr, buf, 1), TELKE_OK);
    EXPECT_STREQ(buf, "");
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(telk::random_alnum_text(nullptr, buf, 41), TELKE_OK);
    EXPECT_EQ(std::strlen(buf), 40u);
    EXPECT_EQ(std::strspn(buf, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), 40u) << buf;
    EXPECT_EQ(buf[41], 'x');
}

TEST(Rename, ReportsSuccessAndFailure)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/telk-rename-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string from = std::string(dir) + "/from", to = std::string(dir) + "/to";
    FILE* f = std::fopen(from.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("data", f);
    std::fclose(f);

    EXPECT_EQ(telk::file_rename(from.c_str(), to.c_str()), 0);
    EXPECT_NE(access(to.c_str(), F_OK), -1);
    EXPECT_EQ(access(from.c_str(), F_OK), -1);
    // The first rename moved the source away, so repeating it fails.
    EXPECT_EQ(telk::file_rename(from.c_str(), to.c_str()), 1);
    // Here the source exists but the target directory does not. The file stays at its old path,
    // where the cleanup below removes it; rmdir needs the directory empty.
    EXPECT_EQ(telk::file_rename((std::string(dir) + "/to").c_str(), "/nonexistent-dir/x"), 1);
    unlink(to.c_str());
    rmdir(dir);
}

TEST(SafeResize, ReleasesTheOldBlockOnFailure)
{
    telk_test::sweep_allocation_failures([] {
        char* block = static_cast<char*>(telk::tmalloc(8));
        if (!block)
            return false;
        // Eight bytes take in the NUL, so the text can be compared as a string after the move.
        std::memcpy(block, "1234567", 8);
        char* grown = static_cast<char*>(telk::safe_resize(block, 4096));
        if (!grown)
            return false; // block is gone: the sweep's leak check proves it
        // Compared before the block is freed, as the result is returned afterwards.
        bool ok = std::strcmp(grown, "1234567") == 0;
        telk::tfree(grown);
        return ok;
    });
}

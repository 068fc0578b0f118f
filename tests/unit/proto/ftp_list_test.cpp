// The directory-list parser: Unix long listings (with and without a total line, symbolic links,
// permissions) and Windows NT listings, matching against the pattern, and the format errors.
#include "easy/transfer.h"
#include "engine/wildcard.h"
#include "proto/ftp_list.h"
#include "util/alloc.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

struct Parsed {
    TELKcode error = TELKE_OK;
    std::vector<telk_fileinfo> entries; // copies; the texts are copied into names/targets
    std::vector<std::string> names, targets, times, users;
};

class FtpListTest : public ::testing::Test {
protected:
    void SetUp() override { t = telk::Telk_transfer_create(); }
    void TearDown() override { telk::Telk_transfer_destroy(t); }

    // Parses text with the pattern, fed in pieces of the given size (0: at once).
    Parsed parse(std::string const& text, char const* pattern = "*", size_t piece = 0)
    {
        telk::Wildcard wc{};
        telk::Telk_wildcard_clear(&wc);
        wc.pattern = telk::tstrdup(pattern);
        telk::ListParser* p = telk::Telk_list_parser_create(t, &wc);
        EXPECT_NE(p, nullptr);
        Parsed out;
        if (!p)
            return out;
        size_t step = piece ? piece : text.size();
        for (size_t at = 0; at < text.size(); at += step)
            telk::Telk_list_parser_feed(p, text.data() + at, std::min(step, text.size() - at));
        out.error = telk::Telk_list_parser_error(p);
        for (telk::ListNode* n = wc.filelist.head(); n; n = n->next()) {
            telk_fileinfo const& f = static_cast<telk::FileInfo const*>(n->payload())->info;
            out.entries.push_back(f);
            out.names.emplace_back(f.filename);
            out.targets.emplace_back(f.strings.target ? f.strings.target : "");
            out.times.emplace_back(f.strings.time ? f.strings.time : "");
            out.users.emplace_back(f.strings.user ? f.strings.user : "");
        }
        telk::Telk_list_parser_free(p);
        telk::Telk_wildcard_clear(&wc);
        return out;
    }

    telk::Transfer* t = nullptr;
};

TEST_F(FtpListTest, UnixLineWithEveryField)
{
    for (size_t piece : {0, 1, 7}) {
        Parsed r =
            parse("total 12\r\n-rw-r--r--   1 anna staff   123 Jan  2 10:00 file name.txt\r\n", "*", piece);
        ASSERT_EQ(r.error, TELKE_OK) << piece;
        ASSERT_EQ(r.names.size(), 1u) << piece;
        telk_fileinfo const& f = r.entries[0];
        EXPECT_EQ(r.names[0], "file name.txt");
        EXPECT_EQ(f.filetype, TELKFILETYPE_FILE);
        EXPECT_EQ(f.size, 123);
        EXPECT_EQ(f.perm, 0644u);
        EXPECT_EQ(f.hardlinks, 1);
        EXPECT_EQ(f.flags, unsigned(TELKFINFOFLAG_KNOWN_PERM | TELKFINFOFLAG_KNOWN_SIZE |
                                    TELKFINFOFLAG_KNOWN_HLINKCOUNT));
        EXPECT_EQ(r.times[0], "Jan  2 10:00");
        EXPECT_EQ(r.users[0], "anna");
    }
}

TEST_F(FtpListTest, PermissionLettersAndTypes)
{
    Parsed r = parse("-rwsr-Sr-T 1 u g 5 Jan 1 00:00 a\n"
                     "drwxr-sr-t 2 u g 4096 Feb 29 2020 b\n"
                     "prw------- 1 u g 0 Mar 3 12:00 c\n");
    ASSERT_EQ(r.error, TELKE_OK);
    ASSERT_EQ(r.names.size(), 3u);
    EXPECT_EQ(r.entries[0].perm, 07744u);
    EXPECT_EQ(r.entries[1].perm, 03755u);
    EXPECT_EQ(r.entries[1].filetype, TELKFILETYPE_DIRECTORY);
    EXPECT_EQ(r.entries[2].filetype, TELKFILETYPE_NAMEDPIPE);
}

TEST_F(FtpListTest, SymbolicLinks)
{
    Parsed r = parse("lrwxrwxrwx 1 u g 4 Jan 2 2020 link name -> target dir/file\r\n"
                     "lrwxrwxrwx 1 u g 4 Jan 2 2020 odd -> a -> b\r\n"
                     "lrwxrwxrwx 1 u g 4 Jan 2 2020 dash-> x -> y\n");
    ASSERT_EQ(r.error, TELKE_OK);
    // The second one's target contains the arrow again: dropped.
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(r.names[0], "link name");
    EXPECT_EQ(r.targets[0], "target dir/file");
    EXPECT_EQ(r.names[1], "dash-> x");
    EXPECT_EQ(r.targets[1], "y");
}

TEST_F(FtpListTest, WindowsListing)
{
    Parsed r = parse("01-02-20  10:05AM       <DIR>          sub dir\r\n"
                     "01-02-20  10:06PM                 1234 file.bin\r\n");
    ASSERT_EQ(r.error, TELKE_OK);
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(r.names[0], "sub dir");
    EXPECT_EQ(r.entries[0].filetype, TELKFILETYPE_DIRECTORY);
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_EQ(r.entries[1].filetype, TELKFILETYPE_FILE);
    EXPECT_EQ(r.entries[1].size, 1234);
    EXPECT_EQ(r.times[1], "01-02-20  10:06PM");
}

TEST_F(FtpListTest, PatternSelectsEntries)
{
    Parsed r = parse("-rw-r--r-- 1 u g 1 Jan 1 00:00 a.txt\n"
                     "-rw-r--r-- 1 u g 1 Jan 1 00:00 b.dat\n"
                     "-rw-r--r-- 1 u g 1 Jan 1 00:00 c.txt\n",
                     "*.txt");
    ASSERT_EQ(r.error, TELKE_OK);
    EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(FtpListTest, FormatErrors)
{
    struct {
        char const* text;
        TELKcode error;
    } const cases[] = {
        {"totally 12\r\n-rw-r--r-- 1 u g 1 Jan 1 00:00 a\n", TELKE_FTP_BAD_FILE_LIST},
        {"xrw-r--r-- 1 u g 1 Jan 1 00:00 a\n", TELKE_FTP_BAD_FILE_LIST},
        {"-rw-r--r-q 1 u g 1 Jan 1 00:00 a\n", TELKE_FTP_BAD_FILE_LIST},
        {"-rw-r--r-- x u g 1 Jan 1 00:00 a\n", TELKE_FTP_BAD_FILE_LIST},
        {"-rw-r--r-- 1 u g 1x Jan 1 00:00 a\n", TELKE_FTP_BAD_FILE_LIST},
        {"-rw-r--r-- 1 u g 1 Jan 1 00:00 a\rb\n", TELKE_FTP_BAD_FILE_LIST},
        {"01-02-2x  10:05AM  <DIR> a\r\n", TELKE_FTP_BAD_FILE_LIST},
        {"01-02-20  10:05AM  12x a\r\n", TELKE_FTP_BAD_FILE_LIST},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse(c.text).error, c.error) << c.text;
    // A line longer than an entry may be.
    std::string huge = "-rw-r--r-- 1 u g 1 Jan 1 00:00 " + std::string(10000, 'n') + "\n";
    EXPECT_EQ(parse(huge).error, TELKE_OUT_OF_MEMORY);
}

} // namespace

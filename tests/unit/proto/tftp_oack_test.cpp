// The option acknowledgement parser of the tftp scheme: block size bounds against the requested
// size, tsize, case-insensitive names and pairs cut short.
#include "proto/tftp.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(TftpOack, OptionPairs)
{
    struct Case {
        std::string pairs;
        int requested;
        bool upload;
        TELKcode code;
        int blksize;
        int64_t tsize;
        char const* message;
    } const cases[] = {
        {std::string("blksize\0"
                     "1024\0"
                     "tsize\0"
                     "99\0",
                     22),
         1024, false, TELKE_OK, 1024, 99, nullptr},
        {std::string("BLKSIZE\0"
                     "8\0",
                     10),
         512, false, TELKE_OK, 8, -1, nullptr},
        {std::string("tsize\0"
                     "0\0",
                     8),
         512, false, TELKE_OK, 512, 0, nullptr},
        {std::string("tsize\0"
                     "77\0",
                     9),
         512, true, TELKE_OK, 512, -1, nullptr},
        {std::string("timeout\0"
                     "6\0",
                     10),
         512, false, TELKE_OK, 512, -1, nullptr},
        {std::string("blksize\0"
                     "4\0",
                     10),
         512, false, TELKE_TFTP_ILLEGAL, 0, 0, "blksize is smaller than min supported (8)"},
        {std::string("blksize\0"
                     "65465\0",
                     14),
         65464, false, TELKE_TFTP_ILLEGAL, 0, 0, "blksize is larger than max supported (65464)"},
        {std::string("blksize\0"
                     "0\0",
                     10),
         512, false, TELKE_TFTP_ILLEGAL, 0, 0, "invalid blocksize value in OACK packet"},
        {std::string("blksize\0"
                     "2048\0",
                     13),
         1024, false, TELKE_TFTP_ILLEGAL, 0, 0, "server requested blksize larger than allocated (1024)"},
        {std::string("blksize\0"
                     "512",
                     11),
         512, false, TELKE_TFTP_ILLEGAL, 0, 0, "Malformed ACK packet, rejecting"},
        {std::string("blksize", 7), 512, false, TELKE_TFTP_ILLEGAL, 0, 0, "Malformed ACK packet, rejecting"},
    };
    for (Case const& c : cases) {
        telk::TftpOack out;
        char message[128] = "unset";
        TELKcode rc =
            telk::Telk_tftp_parse_oack(reinterpret_cast<unsigned char const*>(c.pairs.data()), c.pairs.size(),
                                       c.requested, c.upload, &out, message, sizeof message);
        EXPECT_EQ(rc, c.code) << c.pairs;
        if (rc == TELKE_OK) {
            EXPECT_EQ(out.blksize, c.blksize) << c.pairs;
            EXPECT_EQ(out.tsize, c.tsize) << c.pairs;
        } else
            EXPECT_STREQ(message, c.message) << c.pairs;
    }
}

} // namespace

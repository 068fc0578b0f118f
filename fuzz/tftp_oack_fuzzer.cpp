// The tftp option acknowledgement parser on arbitrary bytes: an accepted block size is the default
// 512 (no blksize option) or within 8 and the requested size, and a failure always names its fault.
#include "fuzz_check.h"
#include "proto/tftp.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 3)
        return 0;
    int requested = 8 + ((int(data[0]) << 8 | data[1]) % 65457);
    bool upload = data[2] & 1;
    telk::TftpOack out;
    char message[128] = "";
    TELKcode rc =
        telk::Telk_tftp_parse_oack(data + 3, size - 3, requested, upload, &out, message, sizeof message);
    if (rc == TELKE_OK) {
        telk_fuzz::check(out.blksize == 512 || (out.blksize >= 8 && out.blksize <= requested),
                         "block size bounds");
        telk_fuzz::check(out.tsize >= -1 && (!upload || out.tsize == -1), "tsize");
    } else
        telk_fuzz::check(rc == TELKE_TFTP_ILLEGAL && message[0], "failure named");
    return 0;
}

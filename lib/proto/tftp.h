// The "tftp" scheme (RFC 1350 with the option extension of RFC 2347 to 2349: tsize, blksize,
// timeout): one file downloaded or uploaded over the connection's unconnected UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;

extern ProtocolHandler const Telk_tftp_handler;

// The result of parsing an OACK's option pairs against the requested block size.
struct TftpOack {
    int blksize = 512;  // the block size to use
    int64_t tsize = -1; // the announced size, -1 when absent
};

// Parses the option pairs of an OACK (the bytes after its opcode). upload ignores tsize.
// TELKE_TFTP_ILLEGAL for a block size out of bounds or above requested, or a pair that does not fit;
// message (of message_size bytes) then names the fault.
[[nodiscard]] TELKcode Telk_tftp_parse_oack(unsigned char const* p, size_t len, int requested, bool upload,
                                            TftpOack* out, char* message, size_t message_size);

} // namespace telk

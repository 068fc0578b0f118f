// The operations of the "file" scheme: local files read (with HTTP-like header lines), directories
// listed and files written, inside the transfer's do step; no connection filter is involved.
#pragma once

#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;

// The descriptor of the file scheme (listed by the scheme registry).
extern ProtocolHandler const Telk_file_handler;

// Parses a range request "A-B", "A-" or "-N" into a resume offset (negative: from the end) and a
// byte count (-1 when open-ended). TELKE_RANGE_ERROR for anything else, B < A or N = 0.
[[nodiscard]] TELKcode Telk_file_parse_range(char const* range, int64_t* resume_from, int64_t* max_download);

} // namespace telk

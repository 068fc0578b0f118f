// The operations of the "file" scheme: local files read (with HTTP-like header lines), directories
// listed and files written, inside the transfer's do step; no connection filter is involved.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;

[[nodiscard]] TELKcode Telk_file_setup_connection(Transfer* t, Connection* conn);
[[nodiscard]] TELKcode Telk_file_connect(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_file_do(Transfer* t, bool* done);
[[nodiscard]] TELKcode Telk_file_done(Transfer* t, TELKcode status, bool premature);
[[nodiscard]] TELKcode Telk_file_disconnect(Transfer* t, Connection* conn, bool dead_connection);

// Parses a range request "A-B", "A-" or "-N" into a resume offset (negative: from the end) and a
// byte count (-1 when open-ended). TELKE_RANGE_ERROR for anything else, B < A or N = 0.
[[nodiscard]] TELKcode Telk_file_parse_range(char const* range, int64_t* resume_from, int64_t* max_download);

} // namespace telk

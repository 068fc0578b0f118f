// Helpers of the schemes that send one request and take everything the server answers until it
// closes the connection as the body (dict, gopher).
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;

// The current URL's path (still percent-encoded), followed by "?" and the query when the URL has one
// and with_query is set. Released with tfree.
[[nodiscard]] TELKcode Telk_oneshot_url_path(Transfer* t, bool with_query, char** out);

// Sends all len bytes on the first socket, waiting for it to become writable for at most the
// transfer's time left: TELKE_OPERATION_TIMEDOUT when that runs out, TELKE_SEND_ERROR when the wait
// fails. Each piece sent is traced as outgoing data and, with echo_header, also written to the client
// writers as header data.
[[nodiscard]] TELKcode Telk_oneshot_send_all(Transfer* t, char const* buf, size_t len, bool echo_header);

} // namespace telk

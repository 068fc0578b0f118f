// The request steps of a transfer that the state machine calls: the checks and set-up when a transfer
// starts, one send/receive step while it performs, the retry of a request on a connection that died,
// and the end of a request.
//
// The transfer loop is not built yet. Until it is, Telk_pretransfer makes only the checks that need
// nothing else (the URL, the start of the progress clock), and a transfer that reaches PERFORMING ends
// with TELKE_UNSUPPORTED_PROTOCOL, as it does for a scheme whose transfers this build does not have.
#pragma once

#include "util/timeval.h"

#include <telk/telk.h>

namespace telk {

struct Transfer;

// The INIT step: "No URL set" (TELKE_URL_MALFORMAT) without a URL; resets the transfer information and
// starts the progress clock.
[[nodiscard]] TELKcode Telk_pretransfer(Transfer* t);

// One PERFORMING step at now; *done once the request is complete.
[[nodiscard]] TELKcode Telk_xfer_step(Transfer* t, TimePoint now, bool* done);

// Asks whether the request is to be sent again on a fresh connection. *url receives the URL to retry
// (owned by the caller, released with tfree) or null.
[[nodiscard]] TELKcode Telk_retry_request(Transfer* t, char** url);

// The end of a request that went well: flushes the upload unless premature and resets the client
// writers and readers.
[[nodiscard]] TELKcode Telk_req_done(Transfer* t, bool premature);

} // namespace telk

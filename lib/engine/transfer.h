// The request steps of a transfer: the checks and set-up when a transfer starts, the start and resets
// of each request, the protocol's declaration of the sockets and size of a request (Telk_xfer_setup),
// one send/receive step while it performs, the upload send buffer, the retry of a request on a
// connection that died, and the end of a request.
#pragma once

#include "util/forward.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

// The INIT step: "No URL set" (TELKE_URL_MALFORMAT) without a URL; post data with a resume offset is
// TELKE_BAD_FUNCTION_ARGUMENT; fixes the upload size, applies pending TELKOPT_RESOLVE entries, resets
// the transfer information and starts the progress clock.
[[nodiscard]] TELKcode Telk_pretransfer(Transfer* t);

// A protocol's do starts its request: records the start and soft-resets the request.
[[nodiscard]] TELKcode Telk_req_start(Transfer* t);
// Per-request reset of the flags and counters; rewinds the readers when that was asked for.
[[nodiscard]] TELKcode Telk_req_soft_reset(Transfer* t);
// Full reset between transfers: follow-up URLs, writers, the send buffer, sizes, counters, flags.
void Telk_req_hard_reset(Transfer* t);
// Releases what the request owns (at handle clean-up).
void Telk_req_free(Transfer* t);
// Releases the per-transfer protocol state (req.proto) through its release function, if any.
void Telk_req_proto_release(Transfer* t);

// How the request moves data: the socket index it receives on and the one it sends on (-1 for none),
// the expected body size (-1 unknown), whether the protocol parses headers, and whether the send
// direction is shut down (errors there only traced with shutdown_err_ignore) once the upload is done.
void Telk_xfer_setup(Transfer* t, int recv_index, int64_t size, bool get_header, int send_index,
                     bool shutdown, bool shutdown_err_ignore);
// Short forms: no data at all; on the first socket with a direction mask (KEEP_RECV, KEEP_SEND); on the
// second socket (the data connection of a dual-connection protocol).
void Telk_xfer_setup_nop(Transfer* t);
void Telk_xfer_setup1(Transfer* t, unsigned directions, int64_t size, bool get_header);
void Telk_xfer_setup2(Transfer* t, unsigned directions, int64_t size, bool shutdown,
                      bool shutdown_err_ignore);

// One PERFORMING step at now; *done once the request is complete.
[[nodiscard]] TELKcode Telk_xfer_step(Transfer* t, TimePoint now, bool* done);

// Received response bytes: to the handler's write_response, else to the writers as body.
[[nodiscard]] TELKcode Telk_xfer_write_resp(Transfer* t, char const* buf, size_t len, bool eos);
// Receives into buf through the request's receive socket (at most TELKOPT_BUFFERSIZE bytes).
[[nodiscard]] TELKcode Telk_xfer_recv(Transfer* t, char* buf, size_t len, size_t* nread);
// Sends through the request's send socket; "not ready" counts as 0 bytes sent.
[[nodiscard]] TELKcode Telk_xfer_send(Transfer* t, char const* buf, size_t len, bool eos, size_t* nwritten);

// Queues a request (its header bytes first) and starts sending it with the body from the readers.
[[nodiscard]] TELKcode Telk_req_send(Transfer* t, char const* headers, size_t hds_len);
// Sends what the send buffer holds; TELKE_AGAIN while bytes remain.
[[nodiscard]] TELKcode Telk_req_flush(Transfer* t);
bool Telk_req_want_send(Transfer* t);
void Telk_req_abort_sending(Transfer* t);
void Telk_req_stop_send_recv(Transfer* t);

// Asks whether the request is to be sent again on a fresh connection. *url receives the URL to retry
// (owned by the caller, released with tfree) or null.
[[nodiscard]] TELKcode Telk_retry_request(Transfer* t, char** url);

// The end of a request: flushes the upload unless premature and resets the client writers and readers.
[[nodiscard]] TELKcode Telk_req_done(Transfer* t, bool premature);

// Whether a document of the given time (seconds since the epoch) meets TELKOPT_TIMECONDITION; when it
// does not, the transfer's TELKINFO_CONDITION_UNMET is set.
bool Telk_meets_timecondition(Transfer* t, int64_t doc_time);

} // namespace telk

// What the client writer and reader stacks share: their reset and start around a request, their
// clean-up, and the in-callback mark around application callbacks.
#pragma once

#include <telk/telk.h>

#include "engine/multi.h"

namespace telk {

struct Transfer;

// Before a request is (re)sent: frees every writer, and every reader unless the upload must be rewound
// (then the readers stay and Telk_client_start rewinds them); the download byte count returns to 0.
void Telk_client_reset(Transfer* t);
// When a request starts: rewinds the readers if Telk_client_reset kept them for that, then frees them
// so the request installs its own.
[[nodiscard]] TELKcode Telk_client_start(Transfer* t);
// The end of a transfer: frees every reader and writer and resets the download byte count.
void Telk_client_cleanup(Transfer* t);

// Marks the multi handle running t as inside an application callback for the scope's lifetime.
class ClientCallbackScope {
public:
    explicit ClientCallbackScope(Transfer* t) noexcept;

private:
    MultiCallbackScope scope_;
};

} // namespace telk

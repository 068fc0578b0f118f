// A MIME or legacy-form post as the body of an HTTP request.
#pragma once

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
class DynBuf;

// Prepares a legacy-form or MIME body: installs its reader, *size its total length, and appends the
// top part's header lines to headers.
[[nodiscard]] TELKcode Telk_http_mime_setup(Transfer* t, DynBuf* headers, int64_t* size);

} // namespace telk

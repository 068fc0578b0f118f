// Saving the files the web state lasts in (the cookie jar, the HSTS cache): the target is never
// truncated in place. The text goes to a new file in the target's directory, created exclusively with
// the target's mode (0600 for a new target), flushed, synced and renamed over the target; on any
// failure the new file is removed and the target left as it was. "-" is standard output; a target
// that is not a regular file (a device, a pipe) is written directly.
#pragma once

#include <cstdio>
#include <telk/telk.h>

namespace telk {

struct Transfer;

using StateWriter = TELKcode (*)(FILE* out, void* arg);

// Writes file with write(out, arg); 23 when the file cannot be written, 27 without memory, or the
// writer's own error.
[[nodiscard]] TELKcode Telk_state_file_save(Transfer* t, char const* file, StateWriter write, void* arg);

} // namespace telk

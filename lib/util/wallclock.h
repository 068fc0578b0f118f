// The calendar time (seconds since 1970 UTC) that signed and time-stamped messages carry: NTLMv2
// responses and request signatures. It comes through one replaceable function so that tests can fix it.
#pragma once

#include <ctime>

namespace telk {

using WallClockFunction = time_t (*)();

// The current calendar time from the installed source.
time_t Telk_wall_time();
// Installs source (null puts back the platform's time()). Meant for tests; the pointer is read
// atomically.
void Telk_set_wall_clock(WallClockFunction source);

} // namespace telk

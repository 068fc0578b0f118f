// Process-wide initialisation: the spin lock, the init count and the steps run by the first init.
#pragma once

#include <telk/telk.h>

namespace telk {

// The global lock: a spin lock that needs no initialisation (exchange, then sched_yield while held).
void Telk_global_lock();
void Telk_global_unlock();

// The number of global initialisations not yet matched by a clean-up (read with the lock held).
int Telk_global_init_count();
// Counts one more initialisation of an already initialised library.
void Telk_global_count_again();
// Counts one clean-up; true when that was the last one and the library is to be torn down.
bool Telk_global_release_count();

// Runs the global initialisation with the lock held. With default_hooks the five allocation hooks are
// reset to the C library's first. TELKE_FAILED_INIT when a step fails.
[[nodiscard]] TELKcode Telk_global_init_locked(bool default_hooks);

} // namespace telk

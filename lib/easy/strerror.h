// Texts of the four result-code families and of operating-system error numbers.
#pragma once

#include <cstddef>
#include <telk/telk.h>

// Declared in the URL section of the public header.
extern "C" TELK_EXPORT char const* telk_url_strerror(TELKUcode code);

namespace telk {

// The platform's message for errno value err, in buf, without a trailing line end; "Unknown error <err>"
// when the platform has none. Leaves errno as it was. Returns buf, or null when size is 0.
char* Telk_os_error_text(int err, char* buf, size_t size);

// Cuts the text at its last LF when that lies beyond the second character, then at its last CR when
// that lies beyond the first (platform messages may carry a line end).
void Telk_error_text_trim(char* text);

} // namespace telk

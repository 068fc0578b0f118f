// The "gopher" and "gophers" schemes (RFC 1436): the selector taken from the URL is sent (and shown
// as header data), and everything the server answers until it closes the connection is the body.
#pragma once

#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;

extern ProtocolHandler const Telk_gopher_handler;
extern ProtocolHandler const Telk_gophers_handler;

// The selector of a URL path (with "?query" appended when there is one): the text from its third
// character on (past the "/" and the item type), percent-decoded; empty for 2 characters or fewer.
// A decoded NUL, CR or LF is TELKE_URL_MALFORMAT: a selector line cannot hold them. Released with
// tfree.
[[nodiscard]] TELKcode Telk_gopher_selector(char const* request, char** selector, size_t* len);

} // namespace telk

// The "dict" scheme (RFC 2229): one dictionary-server request built from the URL path, then QUIT;
// everything the server answers until it closes the connection is the body.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;
class DynBuf;

extern ProtocolHandler const Telk_dict_handler;

// Builds the request lines (CLIENT, the command, QUIT) for a percent-decoded URL path into out.
// *word_missing is set when a MATCH or DEFINE form had no word ("default" is used). A quoted word
// longer than the quoting buffer is TELKE_OUT_OF_MEMORY.
[[nodiscard]] TELKcode Telk_dict_request(char const* path, DynBuf* out, bool* word_missing);

} // namespace telk

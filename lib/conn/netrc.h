// The credentials file lookup: a login and password for a host from a user's netrc file, read once
// into a NetrcState and parsed from memory.
#pragma once

#include "util/dynbuf.h"

namespace telk {

// Limit of the file's kept lines (comment lines left out).
inline constexpr size_t NETRC_CONTENT_MAX = 131072;
// A longer line ends the file as if it were the last.
inline constexpr size_t NETRC_LINE_MAX = 16384;
// Limit of one token, counting the terminating NUL.
inline constexpr size_t NETRC_TOKEN_MAX = 4096;

enum NetrcStatus : int {
    NETRC_OK = 0,
    NETRC_NO_MATCH = 1,
    NETRC_SYNTAX_ERROR = 2,
    NETRC_FILE_MISSING = 3,
    NETRC_OUT_OF_MEMORY = 4,
};

struct NetrcState {
    DynBuf content{NETRC_CONTENT_MAX};
    bool loaded = false;
};

void Telk_netrc_init(NetrcState* state);
void Telk_netrc_release(NetrcState* state);

// Finds the entry for host (ASCII case ignored) or the "default" entry. *login is in/out: on entry the
// wanted login or null (the caller keeps it); on success with none wanted, the login found (or null),
// owned by the caller. *password receives the password found (null, empty or a text), owned by the
// caller. A null file is "$HOME/.netrc" (the password database's home directory without HOME). On any
// failure nothing is handed out and the state is left unloaded.
[[nodiscard]] NetrcStatus Telk_netrc_lookup(NetrcState* state, char const* host, char** login,
                                            char** password, char const* file);

// The text of a status: "" for success and unknown codes.
char const* Telk_netrc_message(int code);

} // namespace telk

// The text side of SFTP and SCP, kept apart from the session so that it can be tested and fuzzed on
// its own: error translation, the remote working path, quote-command parsing, download ranges and
// directory listing lines.
#pragma once

#include "util/dynbuf.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

// A libssh2 result (0 or a negative LIBSSH2_ERROR_*) as a TELKcode.
TELKcode Telk_ssh_error(int libssh2_rc);
// An SFTP status code (RFC draft-ietf-secsh-filexfer-02 and later) as a TELKcode, and its text.
TELKcode Telk_sftp_status_error(unsigned long status);
char const* Telk_sftp_status_text(unsigned long status);

// The remote path of a URL path that is already percent-decoded. SCP: "/~/x" is "x", relative to the
// login directory. SFTP: "/~" and "/~/x" are under homedir (which may be null: then "/~" stays as
// it is). Everything else is kept. *out is owned by the caller.
[[nodiscard]] TELKcode Telk_ssh_working_path(char const* decoded, char const* homedir, bool scp, char** out);

// One argument of a quote command at *cp: leading blanks (space, tab, CR, LF) skipped, then a double-
// or single-quoted string (a backslash escapes a quote of either kind or a backslash) or a word up to
// the next blank. A word starting "/~/" is homedir + "/" + the rest. *cp moves past the argument.
// TELKE_QUOTE_ERROR for nothing to take, an empty quoted string, a missing closing quote or more
// than 65535 bytes.
[[nodiscard]] TELKcode Telk_ssh_quote_argument(char const** cp, char const* homedir, char** out);

enum class SftpQuoteKind : uint8_t {
    Pwd,
    Chgrp,
    Chmod,
    Chown,
    Atime,
    Mtime,
    Ln, // ln and symlink: a link path2 -> path1
    Mkdir,
    Rename,
    Rmdir,
    Rm,
    Statvfs,
};

// One parsed quote command. For chgrp, chmod, chown, atime and mtime path1 is the value and path2
// the file.
struct SftpQuote {
    SftpQuoteKind kind;
    bool may_fail; // the command started with "*": a failure is ignored
    char* path1;   // owned
    char* path2;   // owned, or null
};

// Parses command. On TELKE_QUOTE_ERROR why holds the message; nothing is left allocated on failure.
[[nodiscard]] TELKcode Telk_sftp_quote_parse(char const* command, char const* homedir, SftpQuote* out,
                                             char* why, size_t why_size);
void Telk_sftp_quote_free(SftpQuote* q);

// The value of a chgrp/chown (decimal id), chmod (octal, at most 07777) or atime/mtime (a date)
// command; false when it is not one.
[[nodiscard]] bool Telk_sftp_quote_value(SftpQuote const& q, uint64_t* value);

// A download range "from-to", "from-" or "-count" applied to a file of size bytes (size > 0): *from
// is the first byte and *count how many follow. TELKE_RANGE_ERROR for an overflowing number,
// TELKE_BAD_DOWNLOAD_RESUME when from is beyond the size.
[[nodiscard]] TELKcode Telk_sftp_range(char const* range, int64_t size, int64_t* from, int64_t* count);

// Appends the listing line of one directory entry: the name alone (list_only) or the server's long
// entry, with " -> target" when the entry is a symbolic link whose target is known; then "\n".
[[nodiscard]] TELKcode Telk_sftp_listing_line(DynBuf& line, bool list_only, char const* name,
                                              char const* longentry, char const* link_target);

} // namespace telk

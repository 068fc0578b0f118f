#include "proto/ssh_text.h"

#include "util/alloc.h"
#include "util/mprintf.h"
#include "util/parsedate.h"
#include "util/strparse.h"

#include <cstring>
#include <libssh2.h>
#include <libssh2_sftp.h>

namespace telk {

TELKcode Telk_ssh_error(int rc)
{
    switch (rc) {
    case 0: return TELKE_OK;
    case LIBSSH2_ERROR_EAGAIN: return TELKE_AGAIN;
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_TIMEOUT: return TELKE_OPERATION_TIMEDOUT;
    case LIBSSH2_ERROR_SCP_PROTOCOL: return TELKE_REMOTE_FILE_NOT_FOUND;
    case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
    case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
    case LIBSSH2_ERROR_HOSTKEY_SIGN:
    case LIBSSH2_ERROR_HOSTKEY_INIT: return TELKE_PEER_FAILED_VERIFICATION;
    case LIBSSH2_ERROR_PASSWORD_EXPIRED: return TELKE_LOGIN_DENIED;
    case LIBSSH2_ERROR_SOCKET_SEND: return TELKE_SEND_ERROR;
    case LIBSSH2_ERROR_ALLOC: return TELKE_OUT_OF_MEMORY;
    case LIBSSH2_ERROR_SOCKET_NONE: return TELKE_COULDNT_CONNECT;
    default: return TELKE_SSH;
    }
}

TELKcode Telk_sftp_status_error(unsigned long status)
{
    switch (status) {
    case LIBSSH2_FX_OK: return TELKE_OK;
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH: return TELKE_REMOTE_FILE_NOT_FOUND;
    case LIBSSH2_FX_PERMISSION_DENIED:
    case LIBSSH2_FX_WRITE_PROTECT:
    case LIBSSH2_FX_LOCK_CONFlICT: return TELKE_REMOTE_ACCESS_DENIED;
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return TELKE_REMOTE_FILE_EXISTS;
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
    case LIBSSH2_FX_QUOTA_EXCEEDED: return TELKE_REMOTE_DISK_FULL;
    case LIBSSH2_FX_DIR_NOT_EMPTY: return TELKE_QUOTE_ERROR;
    default: return TELKE_SSH;
    }
}

char const* Telk_sftp_status_text(unsigned long status)
{
    static char const* const texts[] = {
        nullptr,
        nullptr,
        "No such file or directory",
        "Permission denied",
        "Operation failed",
        "Bad message from SFTP server",
        "Not connected to SFTP server",
        "Connection to SFTP server lost",
        "Operation not supported by SFTP server",
        "Invalid handle",
        "No such file or directory",
        "File already exists",
        "File is write protected",
        "No media",
        "Disk full",
        "User quota exceeded",
        "Unknown principle",
        "File lock conflict",
        "Directory not empty",
        "Not a directory",
        "Invalid filename",
        "Link points to itself",
    };
    if (status < sizeof(texts) / sizeof(texts[0]) && texts[status])
        return texts[status];
    return "Unknown error in libssh2";
}

TELKcode Telk_ssh_working_path(char const* decoded, char const* homedir, bool scp, char** out)
{
    *out = nullptr;
    size_t len = strlen(decoded);
    if (scp) {
        if (len > 3 && !memcmp(decoded, "/~/", 3))
            decoded += 3;
        *out = tstrdup(decoded);
        return *out ? TELKE_OK : TELKE_OUT_OF_MEMORY;
    }
    bool tilde =
        homedir && ((len == 2 && !memcmp(decoded, "/~", 2)) || (len > 2 && !memcmp(decoded, "/~/", 3)));
    if (!tilde) {
        *out = tstrdup(decoded);
        return *out ? TELKE_OK : TELKE_OUT_OF_MEMORY;
    }
    size_t hlen = strlen(homedir);
    // The "/" after "~" is kept unless the home directory already ends in one.
    char const* rest = decoded + ((hlen && homedir[hlen - 1] == '/') ? 3 : 2);
    if (rest > decoded + len)
        rest = decoded + len;
    size_t rlen = strlen(rest);
    char* p = static_cast<char*>(tmalloc(hlen + rlen + 1));
    if (!p)
        return TELKE_OUT_OF_MEMORY;
    memcpy(p, homedir, hlen);
    memcpy(p + hlen, rest, rlen + 1);
    *out = p;
    return TELKE_OK;
}

namespace {

constexpr size_t MAX_QUOTE_ARGUMENT = 65535;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

TELKcode Telk_ssh_quote_argument(char const** cp, char const* homedir, char** out)
{
    *out = nullptr;
    char const* p = *cp;
    while (is_blank(*p))
        ++p;
    DynBuf arg(MAX_QUOTE_ARGUMENT + 1); // with the terminating NUL
    if (*p == '"' || *p == '\'') {
        char quote = *p++;
        bool closed = false;
        while (*p) {
            if (*p == quote) {
                closed = true;
                ++p;
                break;
            }
            if (*p == '\\' && (p[1] == '"' || p[1] == '\'' || p[1] == '\\'))
                ++p;
            TELKcode rc = arg.add(p, 1);
            if (rc != TELKE_OK)
                return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_QUOTE_ERROR;
            ++p;
        }
        if (!closed || !arg.length())
            return TELKE_QUOTE_ERROR;
    } else {
        char const* end = p;
        while (*end && !is_blank(*end))
            ++end;
        if (end == p)
            return TELKE_QUOTE_ERROR;
        bool home = homedir && end - p >= 3 && !memcmp(p, "/~/", 3);
        char const* start = home ? p + 3 : p;
        TELKcode rc = home ? arg.add_strings({homedir, "/"}) : TELKE_OK;
        if (rc == TELKE_OK)
            rc = arg.add(start, size_t(end - start));
        if (rc != TELKE_OK)
            return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_QUOTE_ERROR;
        p = end;
    }
    size_t n = 0;
    *out = arg.take(&n);
    if (!*out)
        return TELKE_OUT_OF_MEMORY;
    *cp = p;
    return TELKE_OK;
}

void Telk_sftp_quote_free(SftpQuote* q)
{
    tfree_and_null(q->path1);
    tfree_and_null(q->path2);
}

namespace {

struct QuoteWord {
    char const* word; // with its trailing space
    SftpQuoteKind kind;
    bool second;               // takes a second argument
    bool second_names_command; // the message for a missing second argument names the command
    char const* second_error;  // that message, or what follows the command in it
};

constexpr QuoteWord kQuoteWords[] = {
    {"chgrp ", SftpQuoteKind::Chgrp, true, true, ": Bad second parameter"},
    {"chmod ", SftpQuoteKind::Chmod, true, true, ": Bad second parameter"},
    {"chown ", SftpQuoteKind::Chown, true, true, ": Bad second parameter"},
    {"atime ", SftpQuoteKind::Atime, true, true, ": Bad second parameter"},
    {"mtime ", SftpQuoteKind::Mtime, true, true, ": Bad second parameter"},
    {"ln ", SftpQuoteKind::Ln, true, false, "Syntax error in ln/symlink: Bad second parameter"},
    {"symlink ", SftpQuoteKind::Ln, true, false, "Syntax error in ln/symlink: Bad second parameter"},
    {"mkdir ", SftpQuoteKind::Mkdir, false, false, nullptr},
    {"rename ", SftpQuoteKind::Rename, true, false, "Syntax error in rename: Bad second parameter"},
    {"rmdir ", SftpQuoteKind::Rmdir, false, false, nullptr},
    {"rm ", SftpQuoteKind::Rm, false, false, nullptr},
    {"statvfs ", SftpQuoteKind::Statvfs, false, false, nullptr},
};

bool ascii_prefix_nocase(char const* text, char const* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        char a = *text, b = *prefix;
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// The message is before + command + after.
TELKcode quote_fail(char* why, size_t why_size, char const* before, char const* command, char const* after)
{
    Telk_msnprintf(why, why_size, "%s%s%s", before, command, after);
    return TELKE_QUOTE_ERROR;
}

} // namespace

TELKcode Telk_sftp_quote_parse(char const* command, char const* homedir, SftpQuote* out, char* why,
                               size_t why_size)
{
    *out = SftpQuote{};
    if (why_size)
        why[0] = '\0';
    char const* cmd = command;
    if (*cmd == '*') {
        out->may_fail = true;
        ++cmd;
    }
    if (ascii_prefix_nocase(cmd, "pwd") && cmd[3] == '\0') {
        out->kind = SftpQuoteKind::Pwd;
        return TELKE_OK;
    }
    char const* space = strchr(cmd, ' ');
    if (!space)
        return quote_fail(why, why_size, "Syntax error command '", cmd, "', missing parameter");
    char const* cp = space;
    TELKcode rc = Telk_ssh_quote_argument(&cp, homedir, &out->path1);
    if (rc != TELKE_OK) {
        if (rc == TELKE_OUT_OF_MEMORY)
            return rc;
        return quote_fail(why, why_size, "Syntax error: Bad first parameter to '", cmd, "'");
    }
    for (QuoteWord const& w : kQuoteWords) {
        if (!ascii_prefix_nocase(cmd, w.word))
            continue;
        out->kind = w.kind;
        if (w.second) {
            rc = Telk_ssh_quote_argument(&cp, homedir, &out->path2);
            if (rc != TELKE_OK) {
                Telk_sftp_quote_free(out);
                if (rc == TELKE_OUT_OF_MEMORY)
                    return rc;
                if (w.second_names_command)
                    return quote_fail(why, why_size, "Syntax error in ", cmd, w.second_error);
                return quote_fail(why, why_size, w.second_error, "", "");
            }
        }
        return TELKE_OK;
    }
    Telk_sftp_quote_free(out);
    return quote_fail(why, why_size, "Unknown SFTP command", "", "");
}

bool Telk_sftp_quote_value(SftpQuote const& q, uint64_t* value)
{
    *value = 0;
    char const* text = q.path1;
    if (!text)
        return false;
    switch (q.kind) {
    case SftpQuoteKind::Chgrp:
    case SftpQuoteKind::Chown: {
        int64_t v = 0;
        char const* p = text;
        if (parse_number(&p, &v, 0xFFFFFFFF) != PARSE_OK)
            return false;
        *value = uint64_t(v);
        return true;
    }
    case SftpQuoteKind::Chmod: {
        int64_t v = 0;
        char const* p = text;
        if (parse_octal_number(&p, &v, 07777) != PARSE_OK)
            return false;
        *value = uint64_t(v);
        return true;
    }
    case SftpQuoteKind::Atime:
    case SftpQuoteKind::Mtime: {
        time_t when = 0;
        if (date_parse(text, &when) != DATE_PARSED || when < 0)
            return false;
        *value = uint64_t(when);
        return true;
    }
    default: return false;
    }
}

TELKcode Telk_sftp_range(char const* range, int64_t size, int64_t* from, int64_t* count)
{
    *from = 0;
    *count = size;
    char const* p = range;
    int64_t start = 0;
    ParseResult from_rc = parse_number(&p, &start, INT64_MAX);
    if (from_rc == PARSE_OVERFLOW)
        return TELKE_RANGE_ERROR;
    skip_blanks(&p);
    (void)parse_byte(&p, '-');
    int64_t to = 0;
    ParseResult to_rc = parse_number_after_blanks(&p, &to);
    if (to_rc == PARSE_OVERFLOW)
        return TELKE_RANGE_ERROR;
    if (from_rc != PARSE_OK) {
        // "-N": the last N bytes, the whole file when N reaches its size.
        if (to_rc != PARSE_OK)
            return TELKE_RANGE_ERROR;
        start = to >= size ? 0 : size - to;
        to = size - 1;
    } else if (to_rc != PARSE_OK || to >= size) {
        to = size - 1;
    }
    if (start > size) {
        *from = start;
        return TELKE_BAD_DOWNLOAD_RESUME;
    }
    *from = start;
    if (start > to) {
        *count = 0;
        return TELKE_OK;
    }
    *count = to - start + 1;
    return TELKE_OK;
}

TELKcode Telk_sftp_listing_line(DynBuf& line, bool list_only, char const* name, char const* longentry,
                                char const* link_target)
{
    if (list_only)
        return line.add_strings({name, "\n"});
    TELK_TRY(line.add_string(longentry));
    if (link_target)
        TELK_TRY(line.add_strings({" -> ", link_target}));
    return line.add_string("\n");
}

} // namespace telk

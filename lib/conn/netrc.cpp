// The credentials file lookup: loading the file without its comment lines, then a token scanner over
// the "machine", "default", "login", "password" and "macdef" keywords.
#include "conn/netrc.h"

#include "util/alloc.h"
#include "util/mprintf.h"
#include "util/strcase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace telk {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

NetrcStatus load_file(NetrcState* state, char const* name)
{
    FILE* f = fopen(name, "r");
    if (!f)
        return NETRC_FILE_MISSING;
    NetrcStatus status = NETRC_OK;
    char* line = static_cast<char*>(tmalloc(NETRC_LINE_MAX + 1));
    if (!line) {
        fclose(f);
        return NETRC_OUT_OF_MEMORY;
    }
    while (fgets(line, int(NETRC_LINE_MAX + 1), f)) {
        size_t len = strlen(line);
        bool whole = len && line[len - 1] == '\n';
        if (!whole) {
            // A line that does not fit ends the reading; a last line without newline gets one.
            if (len >= NETRC_LINE_MAX || !feof(f))
                break;
            line[len++] = '\n';
            line[len] = '\0';
        }
        char const* p = line;
        while (is_blank(*p))
            ++p;
        if (*p == '#')
            continue;
        TELKcode rc = state->content.add(p, len - size_t(p - line));
        if (rc != TELKE_OK) {
            status = rc == TELKE_OUT_OF_MEMORY ? NETRC_OUT_OF_MEMORY : NETRC_SYNTAX_ERROR;
            break;
        }
    }
    tfree(line);
    fclose(f);
    if (status == NETRC_OK)
        state->loaded = true;
    else
        state->content.free();
    return status;
}

// The file to read: the given one, else "$HOME/.netrc".
NetrcStatus default_file(char** out)
{
    char const* home = getenv("HOME");
    struct passwd pw;
    char scratch[1024];
    if (!home || !*home) {
        struct passwd* found = nullptr;
        if (getpwuid_r(geteuid(), &pw, scratch, sizeof(scratch), &found) || !found || !found->pw_dir)
            return NETRC_FILE_MISSING;
        home = found->pw_dir;
    }
    *out = Telk_aprintf("%s%s.netrc", home, "/");
    return *out ? NETRC_OK : NETRC_OUT_OF_MEMORY;
}

enum class ScanState { Nothing, HostExpected, HostValid, Macro };
enum class Keyword { None, Login, Password };
constexpr unsigned FOUND_LOGIN = 1;
constexpr unsigned FOUND_PASSWORD = 2;

struct Scanner {
    char const* host;
    char const* wanted; // the caller's login, or null
    ScanState state = ScanState::Nothing;
    Keyword keyword = Keyword::None;
    unsigned found = 0;
    bool our_login = false;
    char* login = nullptr; // from the file (never the caller's)
    char* password = nullptr;
    NetrcStatus result = NETRC_NO_MATCH;

    void forget_entry()
    {
        tfree_and_null(password);
        tfree_and_null(login);
    }
    ~Scanner() { forget_entry(); }

    // Interprets one token; sets *done when scanning ends.
    NetrcStatus take(char const* tok, bool* done)
    {
        switch (state) {
        case ScanState::Nothing:
            if (ascii_equal_nocase(tok, "macdef")) {
                state = ScanState::Macro;
            } else if (ascii_equal_nocase(tok, "machine")) {
                state = ScanState::HostExpected;
                keyword = Keyword::None;
                found = 0;
                our_login = false;
                forget_entry();
            } else if (ascii_equal_nocase(tok, "default")) {
                state = ScanState::HostValid;
                result = NETRC_OK;
            }
            return NETRC_OK;
        case ScanState::Macro:
            if (!*tok)
                state = ScanState::Nothing;
            return NETRC_OK;
        case ScanState::HostExpected:
            if (ascii_equal_nocase(tok, host)) {
                state = ScanState::HostValid;
                result = NETRC_OK;
            } else {
                state = ScanState::Nothing;
            }
            return NETRC_OK;
        case ScanState::HostValid: break;
        }
        if (keyword == Keyword::Login) {
            if (wanted) {
                our_login = !timing_safe_differs(tok, wanted);
            } else {
                char* copy = tstrdup(tok);
                if (!copy)
                    return NETRC_OUT_OF_MEMORY;
                tfree(login);
                login = copy;
                our_login = true;
            }
            found |= FOUND_LOGIN;
            keyword = Keyword::None;
        } else if (keyword == Keyword::Password) {
            char* copy = tstrdup(tok);
            if (!copy)
                return NETRC_OUT_OF_MEMORY;
            tfree(password);
            password = copy;
            if (!wanted || our_login)
                found |= FOUND_PASSWORD;
            keyword = Keyword::None;
        } else if (ascii_equal_nocase(tok, "login")) {
            keyword = Keyword::Login;
        } else if (ascii_equal_nocase(tok, "password")) {
            keyword = Keyword::Password;
        } else if (ascii_equal_nocase(tok, "machine")) {
            if (found & FOUND_PASSWORD) {
                *done = true;
                return NETRC_OK;
            }
            state = ScanState::HostExpected;
            keyword = Keyword::None;
            found = 0;
            forget_entry();
        } else if (ascii_equal_nocase(tok, "default")) {
            forget_entry();
            result = NETRC_OK;
        }
        if (found == (FOUND_LOGIN | FOUND_PASSWORD) && our_login)
            *done = true;
        return NETRC_OK;
    }
};

// Reads the token at *pp into token; *pp moves past it and the character behind it.
NetrcStatus read_token(char const** pp, DynBuf& token)
{
    char const* p = *pp;
    TELKcode rc = TELKE_OK;
    if (*p == '"') {
        ++p;
        for (;;) {
            char c = *p;
            if (!c)
                return NETRC_SYNTAX_ERROR;
            ++p;
            if (c == '"')
                break;
            if (c == '\\') {
                c = *p;
                if (!c)
                    return NETRC_SYNTAX_ERROR;
                ++p;
                c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            }
            rc = token.add(&c, 1);
            if (rc != TELKE_OK)
                break;
        }
    } else {
        if (static_cast<unsigned char>(*p) < 0x21)
            return NETRC_SYNTAX_ERROR;
        char const* start = p;
        while (static_cast<unsigned char>(*p) > 0x20)
            ++p;
        rc = token.add(start, size_t(p - start));
    }
    if (rc != TELKE_OK)
        return rc == TELKE_OUT_OF_MEMORY ? NETRC_OUT_OF_MEMORY : NETRC_SYNTAX_ERROR;
    if (*p)
        ++p;
    *pp = p;
    return NETRC_OK;
}

NetrcStatus scan(char const* content, Scanner& s)
{
    DynBuf token(NETRC_TOKEN_MAX);
    char const* p = content;
    NetrcStatus status = NETRC_OK;
    bool done = false;
    while (!done) {
        token.reset();
        while (is_blank(*p))
            ++p;
        if (s.state == ScanState::Macro && (*p == '\n' || *p == '\r'))
            s.state = ScanState::Nothing;
        if (!*p || *p == '\n') {
            p = strchr(p, '\n');
            if (!p)
                break;
            ++p;
            continue;
        }
        status = read_token(&p, token);
        if (status == NETRC_OK)
            status = s.take(token.c_str(), &done);
        if (status != NETRC_OK)
            break;
    }
    token.free();
    return status;
}

} // namespace

void Telk_netrc_init(NetrcState* state)
{
    state->content.free();
    state->content.init(NETRC_CONTENT_MAX);
    state->loaded = false;
}

void Telk_netrc_release(NetrcState* state)
{
    state->content.free();
    state->loaded = false;
}

NetrcStatus Telk_netrc_lookup(NetrcState* state, char const* host, char** login, char** password,
                              char const* file)
{
    *password = nullptr;
    NetrcStatus status = NETRC_OK;
    if (!state->loaded) {
        char* name = nullptr;
        if (!file) {
            status = default_file(&name);
            file = name;
        }
        if (status == NETRC_OK)
            status = load_file(state, file);
        tfree(name);
        if (status != NETRC_OK)
            return status;
    }
    if (!state->content.length()) {
        Telk_netrc_release(state);
        return NETRC_NO_MATCH;
    }

    Scanner s{host ? host : "", *login};
    status = scan(state->content.c_str(), s);
    if (status == NETRC_OK) {
        status = s.result;
        // A password read in the entry of another login is not the wanted login's.
        if (s.wanted && !s.our_login)
            tfree_and_null(s.password);
        if (status == NETRC_OK) {
            if (!s.password && s.our_login) {
                s.password = tstrdup("");
                if (!s.password)
                    status = NETRC_OUT_OF_MEMORY;
            } else if (!s.login && !s.wanted && !s.password) {
                status = NETRC_NO_MATCH;
            }
        }
    }
    if (status != NETRC_OK) {
        Telk_netrc_release(state);
        return status;
    }
    if (!s.wanted) {
        *login = s.login;
        s.login = nullptr;
    }
    *password = s.password;
    s.password = nullptr;
    return NETRC_OK;
}

char const* Telk_netrc_message(int code)
{
    switch (code) {
    case NETRC_NO_MATCH: return "no matching entry";
    case NETRC_SYNTAX_ERROR: return "syntax error";
    case NETRC_FILE_MISSING: return "no such file";
    case NETRC_OUT_OF_MEMORY: return "out of memory";
    default: return "";
    }
}

} // namespace telk

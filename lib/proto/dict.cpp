/*
 * Turns a dict URL into a single request and leaves the reply to the generic receive path. The do
 * step fetches the URL path, percent-decodes it and passes it to the request builder, which picks
 * a MATCH, DEFINE or free-form command from the path's prefix. The finished text is sent in one
 * go, and the transfer is then set up for receiving only. Nothing is kept between these steps
 * except local buffers, so each must be released on its own error path.
 */
#include "proto/dict.h"

#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "engine/request.h"
#include "engine/transfer.h"
#include "proto/oneshot.h"
#include "telk_config.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/escape.h"
#include "util/strcase.h"

#include <cstring>

namespace telk {

namespace {

constexpr size_t WORD_QUOTE_MAX = 10000;
constexpr char kClientLine[] = "CLIENT libtelk " TELK_VERSION_TEXT "\r\n";

bool needs_backslash(unsigned char c)
{
    return c < 0x21 || c >= 0x7F || c == '"' || c == '\'' || c == '\\';
}

// The word with a backslash before each byte the server would otherwise read as a separator.
TELKcode quote_word(char const* word, size_t len, DynBuf* out)
{
    DynBuf q(WORD_QUOTE_MAX);
    for (size_t i = 0; i < len; ++i) {
        // Both output forms share this array: an escaped byte sends the whole pair, a plain one
        // starts at the second element, so a"b becomes a\"b.
        char pair[2] = {'\\', word[i]};
        bool esc = needs_backslash(static_cast<unsigned char>(word[i]));
        if (q.add(esc ? pair : pair + 1, esc ? 2 : 1) != TELKE_OK)
            return TELKE_OUT_OF_MEMORY;
    }
    return out->add(q.c_str(), q.length());
}

// Whether path starts with one of the prefixes (compared without case); *rest is what follows it.
bool has_prefix(char const* path, std::initializer_list<char const*> prefixes, char const** rest)
{
    for (char const* p : prefixes) {
        size_t n = std::strlen(p);
        if (ascii_nequal_nocase(path, p, n)) {
            *rest = path + n;
            return true;
        }
    }
    return false;
}

// Splits text at the next ':' into [text, *end) and the remainder after it (null when none).
char const* field(char const* text, char const** end)
{
    char const* colon = std::strchr(text, ':');
    *end = colon ? colon : text + std::strlen(text);
    return colon ? colon + 1 : nullptr;
}

// Equal pointers mean no field. That covers an empty one ("word::x") and an absent one, where both
// pointers are null, so the fallback is chosen before any length is taken.
TELKcode add_field_or(DynBuf* out, char const* from, char const* to, char const* fallback)
{
    if (from == to)
        return out->add_string(fallback);
    return out->add(from, size_t(to - from));
}

TELKcode add_word(DynBuf* out, char const* from, char const* to, bool* word_missing)
{
    if (from == to) {
        *word_missing = true;
        return out->add_string("default");
    }
    return quote_word(from, size_t(to - from), out);
}

TELKcode dict_do(Transfer* t, bool* done)
{
    *done = true;
    TELK_TRY(Telk_req_start(t));
    char* raw = nullptr;
    TELK_TRY(Telk_oneshot_url_path(t, false, &raw));
    char* path = nullptr;
    // Rejecting control bytes matters because the free-form command is copied without quoting: a
    // decoded line break would end it and begin another command.
    TELKcode rc = url_decode(raw, 0, &path, nullptr, DECODE_REJECT_CONTROL);
    tfree(raw);
    if (rc != TELKE_OK)
        return rc;
    DynBuf req(WORD_QUOTE_MAX * 2 + 1024);
    bool word_missing = false;
    rc = Telk_dict_request(path, &req, &word_missing);
    tfree(path);
    // Overflowing the request buffer is reported with the same code as overflowing the quoting
    // buffer.
    if (rc != TELKE_OK)
        return rc == TELKE_TOO_LARGE ? TELKE_OUT_OF_MEMORY : rc;
    // Only a notice: the request is still sent, with "default" as the word.
    if (word_missing)
        Telk_infof(t, "lookup word is missing");
    rc = Telk_oneshot_send_all(t, req.c_str(), req.length(), false);
    if (rc != TELKE_OK) {
        Telk_failf(t, "Failed sending DICT request");
        return rc;
    }
    Telk_xfer_setup1(t, KEEP_RECV, -1, false);
    return TELKE_OK;
}

} // namespace

TELKcode Telk_dict_request(char const* path, DynBuf* out, bool* word_missing)
{
    *word_missing = false;
    TELK_TRY(out->add_string(kClientLine));
    char const* rest = nullptr;
    // The URL puts the word first, the command puts it last: "/M:cat:wn:prefix" becomes "MATCH wn
    // prefix cat", and "/M:cat" becomes "MATCH ! . cat".
    if (has_prefix(path, {"/MATCH:", "/M:", "/FIND:"}, &rest)) {
        char const* word_end = nullptr;
        char const* db = field(rest, &word_end);
        char const* db_end = db;
        char const* strat = db ? field(db, &db_end) : nullptr;
        char const* strat_end = strat ? strat + std::strlen(strat) : nullptr;
        TELK_TRY(out->add_string("MATCH "));
        TELK_TRY(add_field_or(out, db, db_end, "!"));
        TELK_TRY(out->add_string(" "));
        TELK_TRY(add_field_or(out, strat, strat_end, "."));
        TELK_TRY(out->add_string(" "));
        TELK_TRY(add_word(out, rest, word_end, word_missing));
    } else if (has_prefix(path, {"/DEFINE:", "/D:", "/LOOKUP:"}, &rest)) {
        char const* word_end = nullptr;
        char const* db = field(rest, &word_end);
        char const* db_end = db;
        // Called only to find where the database name ends; text after a further ':' is dropped.
        if (db)
            field(db, &db_end);
        TELK_TRY(out->add_string("DEFINE "));
        TELK_TRY(add_field_or(out, db, db_end, "!"));
        TELK_TRY(out->add_string(" "));
        TELK_TRY(add_word(out, rest, word_end, word_missing));
    } else {
        // Any other path is the command itself, with colons as spaces: "/show:db" is sent as "show
        // db".
        char const* cmd = std::strchr(path, '/');
        cmd = cmd ? cmd + 1 : path;
        for (char const* p = cmd; *p; ++p)
            TELK_TRY(out->add(*p == ':' ? " " : p, 1));
    }
    // QUIT travels with the command so that the server closes after answering, which is what ends
    // the body.
    return out->add_string("\r\nQUIT\r\n");
}

// Only the do step: the request goes out whole, then the body is whatever arrives until the close.
constexpr ProtocolHandler dict_descriptor()
{
    ProtocolHandler h = Telk_protocol_descriptor("dict", 2628, PROTO_DICT, PROTO_DICT, PROTO_FLAG_BIT6);
    h.do_it = dict_do;
    return h;
}

constinit ProtocolHandler const Telk_dict_handler = dict_descriptor();

} // namespace telk

#include "easy/trace.h"

#include "easy/global.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "util/mprintf.h"
#include "util/strcase.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace telk {

// Targets start at level 0, which is off. The word list has no category word for
// TRACE_CATEGORY_IDS.
constinit TraceTarget Telk_trace_ids = {"LIB-IDS", 0, TRACE_CATEGORY_IDS};
constinit TraceTarget Telk_trace_multi = {"MULTI", 0, TRACE_CATEGORY_NETWORK};
// With category 0 no category word matches; this target is switched by "all" or by its own name.
constinit TraceTarget Telk_trace_read = {"READ", 0, 0};
constinit TraceTarget Telk_trace_write = {"WRITE", 0, 0};
constinit TraceTarget Telk_trace_dns = {"DNS", 0, TRACE_CATEGORY_NETWORK};
constinit TraceTarget Telk_trace_ftp = {"FTP", 0, TRACE_CATEGORY_PROTOCOL};
constinit TraceTarget Telk_trace_smtp = {"SMTP", 0, TRACE_CATEGORY_PROTOCOL};
constinit TraceTarget Telk_trace_ssls = {"SSLS", 0, TRACE_CATEGORY_NETWORK};
constinit TraceTarget Telk_trace_ws = {"WS", 0, TRACE_CATEGORY_PROTOCOL};

namespace {

constinit TraceTarget* const kFeatures[] = {
    &Telk_trace_ids, &Telk_trace_multi, &Telk_trace_read, &Telk_trace_write, &Telk_trace_dns,
    &Telk_trace_ftp, &Telk_trace_smtp,  &Telk_trace_ssls, &Telk_trace_ws,
};

// In FilterTraceId order. "SOCKS-PROXYY" is the SOCKS filter's name, double Y included.
constinit TraceTarget kFilterTraces[FILTER_TRACE_COUNT] = {
    {"TCP", 0, TRACE_CATEGORY_NETWORK},
    {"UDP", 0, TRACE_CATEGORY_NETWORK},
    {"UNIX", 0, TRACE_CATEGORY_NETWORK},
    {"TCP-ACCEPT", 0, TRACE_CATEGORY_NETWORK},
    {"HAPPY-EYEBALLS", 0, TRACE_CATEGORY_NETWORK},
    {"SSL", 0, TRACE_CATEGORY_NETWORK},
    {"SETUP", 0, TRACE_CATEGORY_PROTOCOL},
    {"HTTPS-CONNECT", 0, TRACE_CATEGORY_PROTOCOL},
    {"SSL-PROXY", 0, TRACE_CATEGORY_PROXY},
    {"H1-PROXY", 0, TRACE_CATEGORY_PROXY},
    {"HTTP-PROXY", 0, TRACE_CATEGORY_PROXY},
    {"HAPROXY", 0, TRACE_CATEGORY_PROXY},
    {"SOCKS-PROXYY", 0, TRACE_CATEGORY_PROXY},
};

// Longest word of a trace configuration.
inline constexpr size_t TRACE_WORD_MAX = 32;
// Past this many characters a line is cut to end in "...\n".
inline constexpr size_t TRACE_TEXT_MAX = TRACE_LINE_MAX - 3;
// Past this many bytes prefixed debug data is cut the same way.
inline constexpr size_t TRACE_DATA_MAX = TRACE_LINE_MAX - 2;
constexpr char kCredentialMask[] = "*****";

bool ids_enabled(Transfer const* t)
{
    return Telk_trace_ids.log_level > 0 && (!t->trace_feature || t->trace_feature->log_level > 0);
}

// Writes the ids prefix into buf (at least 48 bytes) and returns its length.
size_t ids_prefix(Transfer const* t, char* buf, size_t size)
{
    int64_t xfer = t->id;
    int64_t conn = t->last_connection_id; // the attached connection's id, once connections exist
    int n;
    if (xfer >= 0 && conn >= 0)
        n = Telk_msnprintf(buf, size, "[%lld-%lld] ", static_cast<long long>(xfer),
                           static_cast<long long>(conn));
    else if (xfer >= 0)
        n = Telk_msnprintf(buf, size, "[%lld-x] ", static_cast<long long>(xfer));
    else if (conn >= 0)
        n = Telk_msnprintf(buf, size, "[x-%lld] ", static_cast<long long>(conn));
    else
        n = Telk_msnprintf(buf, size, "[x-x] ");
    return n > 0 ? size_t(n) : 0;
}

void write_stream(Transfer* t, void const* bytes, size_t len)
{
    if (len)
        fwrite(bytes, 1, len, t->set.err);
}

// The transfer is marked as inside a callback during the call. The earlier mark is put back rather
// than cleared, so output produced within another callback does not end that callback's mark.
void call_debug(Transfer* t, telk_infotype type, char* bytes, size_t len)
{
    bool was_inside = Telk_mark_in_callback(t, true);
    t->set.fdebug(Telk_handle_of(t), type, bytes, len, t->set.debugdata);
    Telk_mark_in_callback(t, was_inside);
}

// Text output: to the debug callback as TELKINFO_TEXT, or to the stream as a "* " line.
void output_text(Transfer* t, char* text, size_t len)
{
    // Needed although most callers have tested it: Telk_failf also gets here when only an error
    // buffer is set.
    if (!t->set.bits1.verbose)
        return;
    // A callback replaces the stream and gets the text without the "* " mark, since the type tells
    // it the same.
    if (t->set.fdebug) {
        call_debug(t, TELKINFO_TEXT, text, len);
        return;
    }
    write_stream(t, "* ", 2);
    write_stream(t, text, len);
}

// The length of the header name (with its colon, or the command with its blank) when the line of len bytes
// carries credentials, else 0.
size_t credential_name_length(char const* line, size_t len)
{
    // HTTP credential headers, and the password and account commands of the line protocols.
    static constexpr char const* kNames[] = {"Authorization:", "Proxy-Authorization:", "Cookie:", "PASS ",
                                             "ACCT "};
    for (char const* name : kNames) {
        size_t n = strlen(name);
        if (len >= n && ascii_nequal_nocase(line, name, n))
            return n;
    }
    return 0;
}

// Writes outgoing header bytes to the stream with the credential values masked, line by line.
void write_masked_headers(Transfer* t, char const* bytes, size_t len)
{
    while (len) {
        char const* lf = static_cast<char const*>(memchr(bytes, '\n', len));
        size_t line_len = lf ? size_t(lf - bytes) + 1 : len;
        size_t name_len = credential_name_length(bytes, line_len);
        if (name_len) {
            // Keep the name and the line ending; the value in between becomes the mask.
            size_t end = line_len;
            if (end && bytes[end - 1] == '\n')
                --end;
            if (end && bytes[end - 1] == '\r')
                --end;
            write_stream(t, bytes, name_len);
            if (bytes[name_len - 1] != ' ')
                write_stream(t, " ", 1);
            write_stream(t, kCredentialMask, sizeof kCredentialMask - 1);
            write_stream(t, bytes + end, line_len - end);
        } else {
            write_stream(t, bytes, line_len);
        }
        bytes += line_len;
        len -= line_len;
    }
}

// Ends the text in buf (of len characters) with a newline, or cuts it to end in "...\n".
size_t finish_line(char* buf, size_t len)
{
    // The five bytes copied include the terminator and fill the buffer exactly to its end. At this
    // length the text already reaches past the place where the dots begin, so no unwritten gap is
    // left.
    if (len > TRACE_TEXT_MAX) {
        memcpy(buf + TRACE_LINE_MAX - 5, "...\n", 5);
        return TRACE_LINE_MAX - 1;
    }
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

// Assembles prefix, tags and message into one line and outputs it as text.
void emit_line(Transfer* t, char const* tag1, char const* tag2, char const* format, va_list args)
    __attribute__((format(printf, 4, 0)));
void emit_line(Transfer* t, char const* tag1, char const* tag2, char const* format, va_list args)
{
    char buf[TRACE_LINE_MAX];
    size_t len = 0;
    if (ids_enabled(t))
        len = ids_prefix(t, buf, sizeof buf);
    // Each part is appended at the current length; a null tag is skipped. Tags go through "%s" so
    // that a percent sign in one is not read as a format.
    for (char const* tag : {tag1, tag2}) {
        if (tag) {
            int n = Telk_msnprintf(buf + len, sizeof buf - len, "%s", tag);
            len += n > 0 ? size_t(n) : 0;
        }
    }
    int n = Telk_mvsnprintf(buf + len, sizeof buf - len, format, args);
    len += n > 0 ? size_t(n) : 0;
    len = finish_line(buf, len);
    output_text(t, buf, len);
}

bool word_is(char const* word, size_t len, char const* name)
{
    // The word is a slice of the configuration without a terminator. Equal lengths are required,
    // so "FT" does not select "FTP".
    return strlen(name) == len && ascii_nequal_nocase(word, name, len);
}

// Sets the level of every feature and filter type that pick accepts.
template <class Pick> void set_targets(int level, Pick pick)
{
    for (TraceTarget* f : kFeatures) {
        if (pick(*f))
            f->log_level = level;
    }
    for (TraceTarget& f : kFilterTraces) {
        if (pick(f))
            f.log_level = level;
    }
}

void set_level(char const* word, size_t len, int level)
{
    // Group words are tried before single names. A word that fits nothing changes no level and
    // reports nothing.
    if (word_is(word, len, "all")) {
        set_targets(level, [](TraceTarget const&) { return true; });
        return;
    }
    int category = 0;
    if (word_is(word, len, "protocol"))
        category = TRACE_CATEGORY_PROTOCOL;
    else if (word_is(word, len, "network"))
        category = TRACE_CATEGORY_NETWORK;
    else if (word_is(word, len, "proxy"))
        category = TRACE_CATEGORY_PROXY;
    if (category) {
        set_targets(level, [category](TraceTarget const& f) { return (f.category & category) != 0; });
        return;
    }
    // "doh" is an alias for the DNS target; both variables change because the match compares the
    // length too.
    if (word_is(word, len, "doh")) {
        word = "dns";
        len = 3;
    }
    set_targets(level, [word, len](TraceTarget const& f) { return word_is(word, len, f.name); });
}

} // namespace

// The id is used as an index without a check and must be below FILTER_TRACE_COUNT.
TraceTarget* Telk_filter_trace(FilterTraceId id)
{
    return &kFilterTraces[id];
}

// Returns the previous mark, which the caller passes back in to undo the change.
bool Telk_mark_in_callback(Transfer* t, bool inside)
{
    MultiHandle* m = t->multi;
    bool was_inside = Telk_multi_in_callback(m);
    if (inside)
        Telk_multi_enter_callback(m);
    else
        Telk_multi_leave_callback(m);
    return was_inside;
}

bool Telk_info_enabled(Transfer const* t)
{
    return t->set.bits1.verbose && (!t->trace_feature || t->trace_feature->log_level > 0);
}

void Telk_failf(Transfer* t, char const* format, ...)
{
    // Skips the formatting when nobody would receive the message.
    if (!t->set.bits1.verbose && !t->set.errorbuffer)
        return;
    char buf[ERROR_MESSAGE_MAX + 1];
    va_list args;
    va_start(args, format);
    // The limit is one byte below the buffer's size: a text of ERROR_MESSAGE_MAX - 1 characters
    // still leaves room for the newline and its terminator.
    int n = Telk_mvsnprintf(buf, ERROR_MESSAGE_MAX, format, args);
    va_end(args);
    size_t len = n > 0 ? size_t(n) : 0;
    // The first failure is usually the cause of later ones, so it is kept; later ones still go to
    // the trace. The copy is made before the newline is added.
    if (t->set.errorbuffer && !t->state.errorbuf) {
        memcpy(t->set.errorbuffer, buf, len + 1);
        t->state.errorbuf = true;
    }
    buf[len++] = '\n';
    buf[len] = '\0';
    output_text(t, buf, len);
}

void Telk_clear_errorbuffer(Transfer* t)
{
    if (t->set.errorbuffer)
        t->set.errorbuffer[0] = '\0';
    // Allows the next failure to be stored, even if a buffer is only set later.
    t->state.errorbuf = false;
}

void Telk_infof(Transfer* t, char const* format, ...)
{
    if (!Telk_info_enabled(t))
        return;
    va_list args;
    va_start(args, format);
    emit_line(t, nullptr, nullptr, format, args);
    va_end(args);
}

// The parentheses around the name keep a function-like macro of that name from expanding here.
void(Telk_trace_feature)(Transfer* t, TraceTarget const* feature, char const* format, ...)
{
    if (!Telk_info_enabled(t) || feature->log_level <= 0)
        return;
    char tag[48];
    Telk_msnprintf(tag, sizeof tag, "[%s] ", feature->name);
    va_list args;
    va_start(args, format);
    emit_line(t, tag, nullptr, format, args);
    va_end(args);
}

void(Telk_trace_multi_state)(Transfer* t, char const* state_name, char const* format, ...)
{
    if (!Telk_info_enabled(t) || Telk_trace_multi.log_level <= 0)
        return;
    char tag[48];
    char state[48];
    Telk_msnprintf(tag, sizeof tag, "[%s] ", Telk_trace_multi.name);
    // The state tag is filled only for a transfer with an id; the same condition below passes null
    // otherwise, so the unfilled array is never read.
    if (t->id >= 0)
        Telk_msnprintf(state, sizeof state, "[%s] ", state_name);
    va_list args;
    va_start(args, format);
    emit_line(t, tag, t->id >= 0 ? state : nullptr, format, args);
    va_end(args);
}

void Telk_trace_filter(Transfer* t, TraceTarget const* filter, int sockindex, char const* format, ...)
{
    if (!Telk_info_enabled(t) || filter->log_level <= 0)
        return;
    char tag[64];
    // Index 0 is left out: "[TCP] " for the first socket, "[TCP-1] " for the next.
    if (sockindex > 0)
        Telk_msnprintf(tag, sizeof tag, "[%s-%d] ", filter->name, sockindex);
    else
        Telk_msnprintf(tag, sizeof tag, "[%s] ", filter->name);
    va_list args;
    va_start(args, format);
    emit_line(t, tag, nullptr, format, args);
    va_end(args);
}

void Telk_debug_data(Transfer* t, telk_infotype type, char const* bytes, size_t length)
{
    if (!t->set.bits1.verbose)
        return;
    bool ids = ids_enabled(t);
    if (t->set.fdebug) {
        // Prefixing needs a copy, so longer data goes to the callback directly and without ids.
        if (ids && length < TRACE_LINE_MAX) {
            char buf[TRACE_LINE_MAX];
            size_t len = ids_prefix(t, buf, sizeof buf);
            size_t room = sizeof buf - 1 - len;
            size_t take = length < room ? length : room;
            memcpy(buf + len, bytes, take);
            len += take;
            // The sum is prefix plus full data length. With a 6-byte prefix, TRACE_LINE_MAX - 8
            // bytes pass whole, and one more byte causes the cut.
            if (len + (length - take) > TRACE_DATA_MAX) {
                memcpy(buf + TRACE_LINE_MAX - 5, "...\n", 4);
                len = TRACE_LINE_MAX - 1;
            }
            buf[len] = '\0';
            call_debug(t, type, buf, len);
        } else {
            // The callback may not write through the pointer, but its type says char*.
            call_debug(t, type, const_cast<char*>(bytes), length);
        }
        return;
    }
    static constexpr char const* kMarks[] = {"* ", "< ", "> "};
    // Types above this have no entry in kMarks and are not written to the stream.
    if (type > TELKINFO_HEADER_OUT)
        return;
    if (ids) {
        char prefix[64];
        // The array is filled while the arguments are evaluated, before write_stream reads it.
        write_stream(t, prefix, ids_prefix(t, prefix, sizeof prefix));
    }
    write_stream(t, kMarks[type], 2);
    if (type == TELKINFO_HEADER_OUT)
        write_masked_headers(t, bytes, length);
    else
        write_stream(t, bytes, length);
}

void Telk_trace_configure_locked(char const* config)
{
    if (!config)
        return;
    char const* p = config;
    for (;;) {
        char const* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        // An empty or overlong word, its sign included, ends the parsing; words before it stay
        // applied, so "all,,-dns" leaves DNS on.
        if (len == 0 || len > TRACE_WORD_MAX)
            return;
        int level = 1;
        char const* word = p;
        size_t word_len = len;
        if (*word == '-' || *word == '+') {
            level = *word == '-' ? 0 : 1;
            ++word;
            --word_len;
        }
        // Words apply from left to right and later ones win: "all,-dns" turns everything on, then
        // DNS off.
        set_level(word, word_len, level);
        if (!end)
            return;
        p = end + 1;
    }
}

} // namespace telk

extern "C" {

// Reports success for a null configuration and for unknown words too.
TELK_EXPORT TELKcode telk_global_trace(const char* config)
{
    telk::Telk_global_lock();
    telk::Telk_trace_configure_locked(config);
    telk::Telk_global_unlock();
    return TELKE_OK;
}

} // extern "C"

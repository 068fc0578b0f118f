// Diagnostic output of a transfer: error messages, informational lines, feature and filter traces,
// and the raw protocol data for the debug callback.
//
// Where output goes. Everything needs TELKOPT_VERBOSE, except that the first error message of a
// transfer is also kept in TELKOPT_ERRORBUFFER. With a debug callback the text (type TELKINFO_TEXT) and
// the data go to it unchanged. Without one, text, header-in and header-out data are written to the
// TELKOPT_STDERR stream as "* ", "< " and "> " lines.
//
// Credentials in the stream dump. A verbose log is often pasted into bug reports, so the stream dump
// masks the value of every outgoing "Authorization:" and "Proxy-Authorization:" header line with
// "*****" (the header name stays). The debug callback still receives the bytes exactly as sent: an
// application that wants them can have them.
//
// Lines are assembled in a 2048-byte buffer; a line that would exceed 2045 characters is cut and ends
// in "...\n". With the "LIB-IDS" feature on, lines start with "[transfer-connection] " ids.
#pragma once

#include "util/forward.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// Categories that telk_global_trace can switch as a group.
inline constexpr int TRACE_CATEGORY_PROTOCOL = 1;
inline constexpr int TRACE_CATEGORY_NETWORK = 2;
inline constexpr int TRACE_CATEGORY_PROXY = 4;
inline constexpr int TRACE_CATEGORY_IDS = 8;

// The buffer lines are assembled in, and the size of an error message.
inline constexpr size_t TRACE_LINE_MAX = 2048;
inline constexpr size_t ERROR_MESSAGE_MAX = 256;

// A trace switch: a feature of the library, or a connection filter type. log_level 0 is off. Only
// telk_global_trace writes log_level, under the global lock.
struct TraceTarget {
    char const* name;
    int log_level;
    int category;
};

// The features.
extern constinit TraceTarget Telk_trace_ids;   // "LIB-IDS"
extern constinit TraceTarget Telk_trace_multi; // "MULTI"
extern constinit TraceTarget Telk_trace_read;  // "READ"
extern constinit TraceTarget Telk_trace_write; // "WRITE"
extern constinit TraceTarget Telk_trace_dns;   // "DNS" (also switched by "doh")
extern constinit TraceTarget Telk_trace_ftp;   // "FTP"
extern constinit TraceTarget Telk_trace_smtp;  // "SMTP"
extern constinit TraceTarget Telk_trace_ssls;  // "SSLS"
extern constinit TraceTarget Telk_trace_ws;    // "WS"

// The trace switches of the connection filter types. A filter type descriptor points at its entry
// here (FilterType's trace level lives in this list, so telk_global_trace reaches every filter type
// without the filter code registering itself at run time).
enum FilterTraceId : int {
    FILTER_TRACE_TCP,
    FILTER_TRACE_UDP,
    FILTER_TRACE_UNIX,
    FILTER_TRACE_TCP_ACCEPT,
    FILTER_TRACE_HAPPY_EYEBALLS,
    FILTER_TRACE_SSL,
    FILTER_TRACE_SETUP,
    FILTER_TRACE_HTTPS_CONNECT,
    FILTER_TRACE_SSL_PROXY,
    FILTER_TRACE_H1_PROXY,
    FILTER_TRACE_HTTP_PROXY,
    FILTER_TRACE_HAPROXY,
    FILTER_TRACE_SOCKS_PROXY,
    FILTER_TRACE_COUNT
};
TraceTarget* Telk_filter_trace(FilterTraceId id);

// Marks the transfer's multi handle as inside an application callback and returns the previous mark;
// the debug callback runs between a call with true and one restoring the returned value. A transfer in
// no multi handle has no mark: nothing is marked and false is returned.
bool Telk_mark_in_callback(Transfer* t, bool inside);

// True when informational lines of t are shown: verbose on and no disabled current feature.
bool Telk_info_enabled(Transfer const* t);

// The error line: kept in the error buffer when it is the transfer's first, and shown as text.
void Telk_failf(Transfer* t, char const* format, ...) __attribute__((format(printf, 2, 3)));
// Empties the error buffer, so that the next error message is kept as the first again.
void Telk_clear_errorbuffer(Transfer* t);
// An informational line.
void Telk_infof(Transfer* t, char const* format, ...) __attribute__((format(printf, 2, 3)));
// A line of one feature; shown only with that feature switched on as well.
void Telk_trace_feature(Transfer* t, TraceTarget const* feature, char const* format, ...)
    __attribute__((format(printf, 3, 4)));
// A "MULTI" feature line, which also names the transfer's state.
void Telk_trace_multi_state(Transfer* t, char const* state_name, char const* format, ...)
    __attribute__((format(printf, 3, 4)));
// A feature line costs a test when its feature is off, as it is unless telk_global_trace switched it
// on: neither the call nor its arguments are made. Inside its own expansion the name is the function.
#define Telk_trace_feature(t, feature, ...)                                                                  \
    (((feature)->log_level > 0) ? Telk_trace_feature(t, feature, __VA_ARGS__) : void())
#define Telk_trace_multi_state(t, state_name, ...)                                                           \
    ((::telk::Telk_trace_multi.log_level > 0) ? Telk_trace_multi_state(t, state_name, __VA_ARGS__) : void())

// A line of one connection filter; sockindex above 0 is shown after the filter name.
void Telk_trace_filter(Transfer* t, TraceTarget const* filter, int sockindex, char const* format, ...)
    __attribute__((format(printf, 4, 5)));
// Raw data for the debug callback (or the stream dump).
void Telk_debug_data(Transfer* t, telk_infotype type, char const* bytes, size_t length);

// The telk_global_trace configuration, with the global lock held.
void Telk_trace_configure_locked(char const* config);

} // namespace telk

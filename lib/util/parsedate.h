// Lenient parsing of the date forms met on the wire and in state files (RFC 1123, RFC 850, asctime,
// cookie "expires" variants, compact YYYYMMDD), and the English name tables date writers use.
#pragma once

#include <ctime>
#include <telk/telk.h>

namespace telk {

enum DateOutcome : int {
    DATE_BAD = -1,      // *out untouched
    DATE_PARSED = 0,    // *out is the parsed time
    DATE_TOO_LATE = 1,  // beyond the time type: *out is its largest value
    DATE_TOO_EARLY = 2, // before the time type: *out is its smallest value
};

// Parses text into seconds since 1970-01-01 00:00:00 UTC. Fields are recognised by their shape, in
// any order; at most six parts are read and the rest of the text is ignored.
[[nodiscard]] DateOutcome date_parse(char const* text, time_t* out);
// The parsed time (-1 reported as 0, so that -1 always means failure), the largest time for a date
// beyond the time type, -1 for anything else.
[[nodiscard]] time_t date_parse_capped(char const* text);

// Broken-down UTC through gmtime_r; TELKE_BAD_FUNCTION_ARGUMENT when the platform refuses the value.
[[nodiscard]] TELKcode time_to_utc(time_t when, struct tm* out);

// "Mon" .. "Sun", indexed Monday first: see weekday_index.
extern char const* const weekday_names_short[7];
// "Jan" .. "Dec", indexed by tm_mon.
extern char const* const month_names[12];

// Index into weekday_names_short for a broken-down time's tm_wday (which counts from Sunday).
inline int weekday_index(struct tm const& tm)
{
    return (tm.tm_wday + 6) % 7;
}

} // namespace telk

// Fuzz target for the date parser: any text, and the entry points must agree with each other; every
// parsed time must survive formatting as an RFC 1123 date and parsing again.
#include "util/parsedate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <telk/telk.h>

namespace {

void check(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser reads NUL-terminated text; a copy without the terminator lets ASan catch an overread.
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text)
        return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';

    constexpr time_t kUntouched = 0x5A5A5A5A;
    time_t t = kUntouched;
    telk::DateOutcome outcome = telk::date_parse(text, &t);
    time_t public_result = telk_getdate(text, nullptr);
    time_t capped = telk::date_parse_capped(text);

    switch (outcome) {
    case telk::DATE_BAD:
        check(t == kUntouched, "a failed parse wrote its output");
        check(public_result == -1 && capped == -1, "a failed parse was not reported as -1");
        break;
    case telk::DATE_TOO_LATE:
        check(t == std::numeric_limits<time_t>::max(), "too late without the largest time");
        check(public_result == -1 && capped == t, "too late reported wrongly");
        break;
    case telk::DATE_TOO_EARLY:
        check(t == std::numeric_limits<time_t>::min(), "too early without the smallest time");
        check(public_result == -1 && capped == -1, "too early reported wrongly");
        break;
    case telk::DATE_PARSED: {
        time_t expected = t == -1 ? 0 : t;
        check(public_result == expected && capped == expected, "entry points disagree on a parsed time");
        struct tm tm;
        check(telk::time_to_utc(t, &tm) == TELKE_OK, "a parsed time has no broken-down form");
        long long year = tm.tm_year + 1900LL;
        // Two-digit years are completed on input, and a number above 99999999 is no date part, so
        // only years from 100 to 99999999 can be written back. A zone can carry a parsed date into
        // the year after that.
        if (year >= 100 && year <= 99999999) {
            char again[96];
            std::snprintf(again, sizeof again, "%s, %02d %s %lld %02d:%02d:%02d GMT",
                          telk::weekday_names_short[telk::weekday_index(tm)], tm.tm_mday,
                          telk::month_names[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
            time_t back = kUntouched;
            check(telk::date_parse(again, &back) == telk::DATE_PARSED, "a formatted date does not parse");
            check(back == t, "a formatted date parses to another time");
        }
        break;
    }
    default: check(false, "unknown outcome");
    }
    std::free(text);
    return 0;
}

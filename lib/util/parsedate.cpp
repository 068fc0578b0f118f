#include "util/parsedate.h"

#include "util/strcase.h"
#include "util/strparse.h"

#include <cstdint>
#include <limits>

namespace telk {

constinit char const* const weekday_names_short[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constinit char const* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

static_assert(sizeof(time_t) == 8, "dates are computed in 64-bit time");

constinit char const* const kWeekdayNamesLong[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

struct Zone {
    char name[5];
    int minutes; // added to the written time to reach UTC: positive west of Greenwich
};

// Daylight-saving names carry their standard zone's offset less an hour.
// clang-format off
constinit Zone const kZones[] = {
    {"GMT", 0},     {"UT", 0},      {"UTC", 0},     {"WET", 0},     {"BST", -60},   {"WAT", 60},
    {"AST", 240},   {"ADT", 180},   {"EST", 300},   {"EDT", 240},   {"CST", 360},   {"CDT", 300},
    {"MST", 420},   {"MDT", 360},   {"PST", 480},   {"PDT", 420},   {"YST", 540},   {"YDT", 480},
    {"HST", 600},   {"HDT", 540},   {"CAT", 600},   {"AHST", 600},  {"NT", 660},    {"IDLW", 720},
    {"CET", -60},   {"MET", -60},   {"MEWT", -60},  {"MEST", -120}, {"CEST", -120}, {"MESZ", -120},
    {"FWT", -60},   {"FST", -120},  {"EET", -120},  {"WAST", -420}, {"WADT", -480}, {"CCT", -480},
    {"JST", -540},  {"EAST", -600}, {"EADT", -660}, {"GST", -600},  {"NZT", -720},  {"NZST", -720},
    {"NZDT", -780}, {"IDLE", -720},
    // Military letters (RFC 822 section 5.1); there is no "J".
    {"A", 60},      {"B", 120},     {"C", 180},     {"D", 240},     {"E", 300},     {"F", 360},
    {"G", 420},     {"H", 480},     {"I", 540},     {"K", 600},     {"L", 660},     {"M", 720},
    {"N", -60},     {"O", -120},    {"P", -180},    {"Q", -240},    {"R", -300},    {"S", -360},
    {"T", -420},    {"U", -480},    {"V", -540},    {"W", -600},    {"X", -660},    {"Y", -720},
    {"Z", 0},
};
// clang-format on
static_assert(sizeof kZones / sizeof kZones[0] == 69);

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int MAX_WORD = 12; // a run of letters this long is no date word
constexpr int MAX_PARTS = 6;
constexpr int64_t MAX_NUMBER = 99999999;

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// word/len matches name exactly ignoring ASCII case.
bool word_is(char const* word, int len, char const* name)
{
    int i = 0;
    for (; i < len; ++i) {
        if (!name[i] || ascii_toupper(word[i]) != ascii_toupper(name[i]))
            return false;
    }
    return name[i] == '\0';
}

int find_name(char const* word, int len, char const* const* names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (word_is(word, len, names[i]))
            return i;
    }
    return -1;
}

// One or two digits at p; their value, or -1 when p holds no digit.
int one_or_two_digits(char const*& p)
{
    if (!is_digit(*p))
        return -1;
    int v = *p++ - '0';
    if (is_digit(*p))
        v = v * 10 + (*p++ - '0');
    return v;
}

// H[H]:M[M][:S[S]] at p. On success sets the three fields and moves p past the time.
bool parse_time(char const*& p, int* hour, int* minute, int* second)
{
    char const* q = p;
    int h = one_or_two_digits(q);
    if (h < 0 || h > 23 || q[0] != ':' || !is_digit(q[1]))
        return false;
    ++q;
    int m = one_or_two_digits(q);
    if (m > 59)
        return false;
    int s = 0;
    if (q[0] == ':' && is_digit(q[1])) {
        ++q;
        s = one_or_two_digits(q);
        if (s > 60) // 60 allows a leap second
            return false;
    }
    *hour = h;
    *minute = m;
    *second = s;
    p = q;
    return true;
}

// Integer division rounding towards minus infinity, so that leap days before year 1 count right.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t leap_days_through(int64_t y)
{
    return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

struct DateFields {
    int weekday = -1, month = -1, day = -1, year = -1;
    int hour = -1, minute = -1, second = -1;
    int zone = 0; // seconds to add to reach UTC, once zone_set
    bool zone_set = false;
    bool expect_year = false; // the next plain number is tried as the day first, then as the year
};

// A word of letters: weekday, month or zone, each only while still unset.
bool take_word(DateFields& f, char const* word, int len)
{
    if (f.weekday < 0 && len >= 3) {
        int i = len == 3 ? find_name(word, len, weekday_names_short, 7)
                         : find_name(word, len, kWeekdayNamesLong, 7);
        if (i >= 0) {
            f.weekday = i;
            return true;
        }
    }
    if (f.month < 0 && len == 3) {
        int i = find_name(word, len, month_names, 12);
        if (i >= 0) {
            f.month = i;
            return true;
        }
    }
    if (f.zone_set)
        return false; // a second zone
    if (len <= 4) {
        for (Zone const& z : kZones) {
            if (word_is(word, len, z.name)) {
                f.zone = z.minutes * 60;
                f.zone_set = true;
                return true;
            }
        }
    }
    return false;
}

// A plain number of n digits with value v that starts at start (text is the whole input).
bool take_number(DateFields& f, char const* text, char const* start, int64_t n, int64_t v)
{
    if (!f.zone_set && n == 4 && v <= 1400 && start > text && (start[-1] == '+' || start[-1] == '-')) {
        int64_t offset = (v / 100 * 60 + v % 100) * 60;
        // "+0100" is an hour ahead of UTC: an hour has to be taken off to reach it.
        f.zone = int(start[-1] == '+' ? -offset : offset);
        f.zone_set = true;
        return true;
    }
    if (n == 8 && f.year < 0 && f.month < 0 && f.day < 0) {
        f.year = int(v / 10000);
        f.month = int(v % 10000 / 100) - 1;
        f.day = int(v % 100);
        return true;
    }
    if (!f.expect_year && f.day < 0) {
        f.expect_year = true;
        if (v >= 1 && v <= 31) {
            f.day = int(v);
            return true;
        }
    }
    if (f.expect_year && f.year < 0) {
        if (v < 100)
            v += v <= 70 ? 2000 : 1900;
        f.year = int(v);
        if (f.day < 0)
            f.expect_year = false;
        return true;
    }
    return false;
}

} // namespace

DateOutcome date_parse(char const* text, time_t* out)
{
    DateFields f;
    char const* p = text;
    for (int parts = 0; parts < MAX_PARTS;) {
        while (*p && !is_letter(*p) && !is_digit(*p))
            ++p;
        if (!*p)
            break;
        if (is_letter(*p)) {
            int len = 0;
            while (len < MAX_WORD && is_letter(p[len]))
                ++len;
            if (len == MAX_WORD || !take_word(f, p, len))
                return DATE_BAD;
            p += len;
        } else if (f.second < 0 && parse_time(p, &f.hour, &f.minute, &f.second)) {
            // p has moved past the time
        } else {
            char const* start = p;
            int64_t v;
            if (parse_number(&p, &v, MAX_NUMBER) != PARSE_OK)
                return DATE_BAD;
            if (!take_number(f, text, start, p - start, v))
                return DATE_BAD;
        }
        ++parts;
        if (!*p)
            break;
    }

    if (f.second < 0) {
        f.hour = 0;
        f.minute = 0;
        f.second = 0;
    }
    if (f.day < 0 || f.month < 0 || f.year < 0)
        return DATE_BAD;
    // The day is not checked against the month's length: "Feb 30" is March 2 or 1, as mktime would do.
    if (f.day > 31 || f.month > 11 || f.hour > 23 || f.minute > 59 || f.second > 60)
        return DATE_BAD;

    // The year is at most 99999999, so none of this comes near the 64-bit range.
    int64_t year = f.year;
    int64_t leap_year = f.month <= 1 ? year - 1 : year; // this year's leap day only counts from March
    int64_t days = (year - 1970) * 365 + leap_days_through(leap_year) - leap_days_through(1969) +
                   kDaysBeforeMonth[f.month] + f.day - 1;
    int64_t seconds = ((days * 24 + f.hour) * 60 + f.minute) * 60 + f.second;
    int64_t offset = f.zone_set ? f.zone : 0;

    constexpr int64_t kLatest = std::numeric_limits<time_t>::max();
    constexpr int64_t kEarliest = std::numeric_limits<time_t>::min();
    if (offset > 0 && seconds > kLatest - offset) {
        *out = std::numeric_limits<time_t>::max();
        return DATE_TOO_LATE;
    }
    if (offset < 0 && seconds < kEarliest - offset) {
        *out = std::numeric_limits<time_t>::min();
        return DATE_TOO_EARLY;
    }
    *out = time_t(seconds + offset);
    return DATE_PARSED;
}

time_t date_parse_capped(char const* text)
{
    time_t t = -1;
    switch (date_parse(text, &t)) {
    case DATE_PARSED: return t == -1 ? 0 : t;
    case DATE_TOO_LATE: return std::numeric_limits<time_t>::max();
    case DATE_TOO_EARLY:
    case DATE_BAD: return -1;
    }
    return -1;
}

TELKcode time_to_utc(time_t when, struct tm* out)
{
    if (!gmtime_r(&when, out))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    return TELKE_OK;
}

} // namespace telk

extern "C" {

TELK_EXPORT time_t telk_getdate(const char* datestring, const time_t* /*unused*/)
{
    if (!datestring)
        return -1;
    time_t t = -1;
    if (telk::date_parse(datestring, &t) != telk::DATE_PARSED)
        return -1;
    return t == -1 ? 0 : t;
}

} // extern "C"

// The date parser. Every expected value was computed independently with Python's calendar.timegm on
// the broken-down UTC time named in the comment, then shifted by the zone where one is given.
#include "util/parsedate.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <telk/telk.h>

TEST(ParseDate, SupportedForms)
{
    struct Case {
        char const* text;
        time_t seconds;
    } const cases[] = {
        // 1994-11-06 08:49:37 UTC
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},         // RFC 1123
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},        // RFC 850
        {"Sun Nov  6 08:49:37 1994", 784111777},              // asctime
        {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},         // cookie expires
        {"sun, 06 NOV 1994 08:49:37 gmt", 784111777},         // names in any case
        {"1994 Nov 6 08:49:37", 784111777},                   // year first: too big for a day
        {"08:49:37 06 Nov 1994", 784111777},                  // time first
        {"Nov 06 08:49:37 GMT 1994", 784111777},              // zone before the year
        {"19941106 08:49:37", 784111777},                     // compact date and a time
        {"Sun, 06 Nov 1994 08:49:37 GMT garbage", 784111777}, // a seventh part is never read
        {"6 Nov 94 8:49:37 Z", 784111777},                    // one-digit day and hour, military zone Z
        // 1994-11-06 00:00:00 UTC
        {"19941106", 784080000},
        // 1994-11-06 08:49:00 UTC: hours and minutes only
        {"6 Nov 1994 08:49 GMT", 784111740},
        // 1994-11-06 08:05:07 UTC
        {"6 Nov 1994 8:5:7", 784109107},
        // zones: 1994-11-06 08:49:37 plus the offset west of Greenwich
        {"06 Nov 1994 08:49:37 +0100", 784108177},    // minus 3600
        {"06 Nov 1994 08:49:37 -0100", 784115377},    // plus 3600
        {"Sun, 06 Nov 1994 08:49:37 A", 784115377},   // military A = +60 minutes
        {"Sun, 06 Nov 1994 08:49:37 PST", 784140577}, // plus 8 hours
        // 2024-07-01 12:00:00 minus 2 hours (CEST)
        {"Mon, 01 Jul 2024 12:00:00 CEST", 1719828000},
        // 2024-01-01 00:00:00 minus 13 hours (NZDT)
        {"1 Jan 2024 00:00:00 NZDT", 1704020400},
        // 2024-03-15 10:00:00 minus 5:30, and plus 14:00 (the largest numeric zone)
        {"15 Mar 2024 10:00:00 +0530", 1710477000},
        {"15 Mar 2024 10:00:00 -1400", 1710547200},
        // two-digit years: 2000-01-01, 2070-01-01, 1971-01-01
        {"1 Jan 00", 946684800},
        {"1 Jan 70", 3155760000},
        {"1 Jan 71", 31536000},
        // 2061-01-10: "10:61" is no time (minute 61), so 10 is the day and 61 the year, which as a
        // two-digit year below 71 lies in this century
        {"Jan 10:61", 2872540800},
        // 2001-02-30 is taken as 2001-03-02
        {"Feb 30 2001", 983491200},
        // 1994-11-00 from the compact form: 1994-10-31
        {"19941100", 783561600},
        // 1998-12-31 23:59:60, a leap second: the same as 1999-01-01 00:00:00
        {"Thu, 31 Dec 1998 23:59:60 GMT", 915148800},
        // leap years: 2000-02-29 12:00, 1900-03-01 (1900 is no leap year), 2100-03-01
        {"29 Feb 2000 12:00:00", 951825600},
        {"1 Mar 1900", -2203891200},
        {"1 Mar 2100", 4107542400},
        // the epoch
        {"1 Jan 1970 00:00:00 GMT", 0},
        // beyond 32 bits: 2038-01-01, 2106-02-07 06:28:16 (2^32), 9999-12-31 23:59:59
        {"1 Jan 2038", 2145916800},
        {"Sun, 07 Feb 2106 06:28:16 GMT", 4294967296},
        {"31 Dec 9999 23:59:59 GMT", 253402300799},
        // before 1902: 1902-01-01, and year 0 from the compact form (0000-01-01 and 0000-03-01,
        // year 0 being a leap year of the proleptic Gregorian calendar)
        {"1 Jan 1902", -2145916800},
        {"00000101", -62167219200},
        {"00000301", -62162035200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        time_t t = 12345;
        EXPECT_EQ(telk::date_parse(c.text, &t), telk::DATE_PARSED);
        EXPECT_EQ(t, c.seconds);
        EXPECT_EQ(telk_getdate(c.text, nullptr), c.seconds);
        EXPECT_EQ(telk::date_parse_capped(c.text), c.seconds);
    }
}

TEST(ParseDate, RejectedInputs)
{
    char const* const cases[] = {
        "",
        " ,;-:",
        "Nov 1994",                               // no day
        "08:49:37",                               // only a time
        "Wednesdayxyz, 06 Nov 1994 08:49:37 GMT", // twelve letters
        "Sun, 06 Nov 1994 08:49:37 XYZ",          // unknown word
        "Sun, 06 Nov 1994 08:49:37 Greenwich",    // unknown longer word
        "06 Nov 1994 08:49:37 GMT UTC",           // a second zone
        "06 Nov 1994 08:49:37 +0100 GMT",         // a word zone after a numeric one
        "06 Nov 1994 J",                          // J is no military zone
        "25:00",                                  // no time (hour 25): day 25, year 2000, no month
        "Sun, 06 Nov 123456789",                  // number above 99999999
        "19941306",                               // compact month 13
        "19941132",                               // compact day 32
        "15 Mar 2024 10:00:00 +1401",             // not a zone, and a third number
        "Jan 1 1994 1995",                        // a third number
        "06 Nov 1994 08:49:37 Sun Mon",           // a second weekday
        "Nov Dec 6 1994",                         // a second month
    };
    for (char const* text : cases) {
        SCOPED_TRACE(text);
        time_t t = 12345;
        EXPECT_EQ(telk::date_parse(text, &t), telk::DATE_BAD);
        EXPECT_EQ(t, 12345) << "a failed parse wrote the output";
        EXPECT_EQ(telk_getdate(text, nullptr), -1);
        EXPECT_EQ(telk::date_parse_capped(text), -1);
    }
    EXPECT_EQ(telk_getdate(nullptr, nullptr), -1);
}

TEST(ParseDate, MinusOneIsReportedAsZero)
{
    // 1969-12-31 23:59:59 UTC is -1, which would read as failure.
    time_t t = 0;
    ASSERT_EQ(telk::date_parse("31 Dec 1969 23:59:59 GMT", &t), telk::DATE_PARSED);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(telk_getdate("31 Dec 1969 23:59:59 GMT", nullptr), 0);
    EXPECT_EQ(telk::date_parse_capped("31 Dec 1969 23:59:59 GMT"), 0);
    // One second earlier is an ordinary negative time.
    EXPECT_EQ(telk_getdate("31 Dec 1969 23:59:58 GMT", nullptr), -2);
}

TEST(ParseDate, BrokenDownTimeAndNames)
{
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    ASSERT_EQ(telk::time_to_utc(784111777, &tm), TELKE_OK);
    EXPECT_EQ(tm.tm_year, 94);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_mday, 6);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_min, 49);
    EXPECT_EQ(tm.tm_sec, 37);
    EXPECT_STREQ(telk::weekday_names_short[telk::weekday_index(tm)], "Sun");
    EXPECT_STREQ(telk::month_names[tm.tm_mon], "Nov");
    // 1994-11-07 was a Monday: index 0.
    ASSERT_EQ(telk::time_to_utc(784111777 + 86400, &tm), TELKE_OK);
    EXPECT_EQ(telk::weekday_index(tm), 0);
    // A year beyond what struct tm can hold.
    EXPECT_EQ(telk::time_to_utc(INT64_MAX, &tm), TELKE_BAD_FUNCTION_ARGUMENT);
}

// The scheme registry: all 24 schemes by name, ignoring case, and nothing else.
#include "engine/protocol.h"

#include <cstring>
#include <gtest/gtest.h>

using telk::ProtocolHandler;
using telk::Telk_lookup_scheme;
using telk::Telk_lookup_scheme_string;

TEST(SchemeRegistry, EverySchemeAtItsSlotWithItsProperties)
{
    struct Case {
        char const* name;
        // The slot is the name's place in the lookup table, the rest are fields of the descriptor.
        // A TLS variant has a protocol bit of its own but carries its plain scheme's bit as
        // family: smtps has 0x20000 and the 0x10000 of smtp.
        uint32_t slot, port, protocol, family, flags;
    } const cases[] = {
        {"file", 0, 0, 0x400, 0x400, 0x50},         {"gophers", 3, 70, 0x20000000, 0x2000000, 0x1},
        {"smtp", 6, 25, 0x10000, 0x10000, 0x444},   {"sftp", 7, 22, 0x20, 0x20, 0x4C},
        {"smb", 8, 445, 0x4000000, 0x4000000, 0x0}, {"smtps", 9, 465, 0x20000, 0x10000, 0x445},
        {"telnet", 10, 23, 0x40, 0x40, 0x40},       {"gopher", 11, 70, 0x2000000, 0x2000000, 0x0},
        {"tftp", 12, 69, 0x800, 0x800, 0x4040},     {"ftps", 16, 990, 0x8, 0x4, 0x1067},
        {"http", 17, 80, 0x1, 0x1, 0x2080},         {"imap", 18, 143, 0x1000, 0x1000, 0x404},
        {"wss", 25, 443, 0x80000000, 0x1, 0x2081},  {"https", 26, 443, 0x2, 0x1, 0x2181},
        {"rtsp", 35, 554, 0x40000, 0x40000, 0x0},   {"smbs", 36, 445, 0x8000000, 0x4000000, 0x1},
        {"scp", 37, 22, 0x10, 0x10, 0x4C},          {"pop3", 41, 110, 0x4000, 0x4000, 0x444},
        {"dict", 52, 2628, 0x200, 0x200, 0x40},     {"mqtt", 56, 1883, 0x10000000, 0x10000000, 0x0},
        {"pop3s", 57, 995, 0x8000, 0x4000, 0x445},  {"imaps", 58, 993, 0x2000, 0x1000, 0x405},
        {"ws", 60, 80, 0x40000000, 0x1, 0x2080},    {"ftp", 66, 21, 0x4, 0x4, 0x1866},
    };
    // Together with the count below, this ties the table to the registry: a scheme added to only
    // one of them fails here.
    static_assert(sizeof cases / sizeof cases[0] == 24);
    EXPECT_EQ(telk::Telk_all_protocols().count, 24u);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t len = std::strlen(c.name);
        EXPECT_EQ(telk::Telk_scheme_slot(c.name, len), c.slot);
        ProtocolHandler const* h = Telk_lookup_scheme(c.name, len);
        // An ASSERT, because the checks below read through h.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->default_port, c.port);
        EXPECT_EQ(h->protocol, c.protocol);
        EXPECT_EQ(h->family, c.family);
        EXPECT_EQ(h->flags, c.flags);
        // Upper case finds the same descriptor.
        char upper[8] = {};
        // The longest name, gophers, has 7 letters, so the zeroed array of 8 still ends in a zero.
        // Subtracting 32 makes an ASCII letter upper case; the digit in pop3 stays as it is.
        for (size_t i = 0; i < len; ++i)
            upper[i] = char(c.name[i] >= 'a' && c.name[i] <= 'z' ? c.name[i] - 32 : c.name[i]);
        // Compares pointers: both spellings must lead to the one descriptor, not to an equal copy.
        EXPECT_EQ(Telk_lookup_scheme(upper, len), h);
    }
}

TEST(SchemeRegistry, NearMissesAndLengths)
{
    EXPECT_EQ(Telk_lookup_scheme_string("HTTP"), Telk_lookup_scheme_string("http"));
    EXPECT_EQ(Telk_lookup_scheme_string("Http"), Telk_lookup_scheme_string("http"));
    // The descriptor keeps its own upper-case spelling, whatever case the caller used.
    EXPECT_STREQ(Telk_lookup_scheme_string("WS")->scheme, "WS");
    EXPECT_STREQ(Telk_lookup_scheme_string("sFtP")->scheme, "SFTP");
    // "https" cut to four bytes is "http".
    EXPECT_EQ(Telk_lookup_scheme("https", 4), Telk_lookup_scheme_string("http"));
    // Real names with a letter lost or added, a separator or a space inside, the empty string, and
    // schemes the registry does not hold.
    char const* misses[] = {"",    "httpx", "htt",      "ftpx",     "gophe", "ldap",  "ldaps", "h2",
                            "htp", "filee", "gopherss", "telnetss", "http:", "ht tp", "wsss"};
    for (char const* m : misses) {
        SCOPED_TRACE(m);
        EXPECT_EQ(Telk_lookup_scheme_string(m), nullptr);
    }
    // Eight or more characters never match, whatever they hash to.
    EXPECT_EQ(Telk_lookup_scheme("gophersx", 8), nullptr);
    // A zero length matches nothing even with valid text behind the pointer, and a null pointer is
    // refused even with a length that would fit.
    EXPECT_EQ(Telk_lookup_scheme("http", 0), nullptr);
    EXPECT_EQ(Telk_lookup_scheme(nullptr, 4), nullptr);
    EXPECT_EQ(Telk_lookup_scheme_string(nullptr), nullptr);
}

TEST(SchemeRegistry, ANameOnAnOccupiedSlotIsNotTakenForItsOwner)
{
    // Find short names that hash to the slot of "http" but are not "http": the lookup must compare.
    int found = 0;
    char name[4] = {};
    // None of the registered three-letter names (ftp, smb, scp, wss) has the slot of http, so each
    // name the loops find there must be rejected.
    uint32_t target = telk::Telk_scheme_slot("http", 4);
    for (char a = 'a'; a <= 'z' && found < 3; ++a)
        for (char b = 'a'; b <= 'z' && found < 3; ++b)
            for (char c = 'a'; c <= 'z' && found < 3; ++c) {
                name[0] = a, name[1] = b, name[2] = c;
                if (telk::Telk_scheme_slot(name, 3) == target) {
                    EXPECT_EQ(Telk_lookup_scheme(name, 3), nullptr) << name;
                    ++found;
                }
            }
    // Guards the test itself: had no name landed on the slot, the loops would have ended without
    // checking anything.
    EXPECT_EQ(found, 3);
}

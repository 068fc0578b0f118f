// DynHeaders: HTTP/1 line parsing, continuation lines, limits, printing and allocation failures.
#include "support/alloc_hooks.h"
#include "util/dynbuf.h"
#include "util/dynhds.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string printed(telk::DynHeaders const& h)
{
    telk::DynBuf out(4096);
    EXPECT_EQ(h.print_h1(out), TELKE_OK);
    return out.c_str();
}

} // namespace

TEST(DynHeaders, AddsH1Lines)
{
    struct Case {
        char const* line;
        TELKcode rc;
        char const* name; // null: no entry added
        char const* value;
    } const cases[] = {
        {"Host:   example.com\r\n", TELKE_OK, "Host", "example.com"},
        {"Name:\t \tvalue\n", TELKE_OK, "Name", "value"},
        {"Empty:", TELKE_OK, "Empty", ""},
        {"Empty:  \r\n", TELKE_OK, "Empty", ""},
        {"A: b\rc\n", TELKE_OK, "A", "b"},      // the first CR ends the value
        {"A: b\nc", TELKE_OK, "A", "b"},        // with no CR, the first LF does
        {"A:b: c", TELKE_OK, "A", "b: c"},      // the name ends at the first colon
        {"A: tail  ", TELKE_OK, "A", "tail  "}, // trailing blanks are part of the value
        {"no colon", TELKE_BAD_FUNCTION_ARGUMENT, nullptr, nullptr},
        {"no colon\r\n", TELKE_BAD_FUNCTION_ARGUMENT, nullptr, nullptr},
        {"", TELKE_OK, nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        telk::DynHeaders h;
        h.init(10, 1000);
        EXPECT_EQ(h.add_h1_line_string(c.line), c.rc);
        if (!c.name) {
            EXPECT_EQ(h.count(), 0u);
            continue;
        }
        ASSERT_EQ(h.count(), 1u);
        telk::DynHeaderEntry const* e = h.get(size_t(0));
        EXPECT_STREQ(e->name, c.name);
        EXPECT_EQ(e->name_len, std::strlen(c.name));
        EXPECT_STREQ(e->value, c.value);
        EXPECT_EQ(e->value_len, std::strlen(c.value));
    }
    telk::DynHeaders h;
    h.init(10, 1000);
    EXPECT_EQ(h.add_h1_line(nullptr, 5), TELKE_OK);
    EXPECT_EQ(h.add_h1_line("X: y", 0), TELKE_OK);
    EXPECT_EQ(h.add_h1_line("X: yz", 4), TELKE_OK); // only n bytes are read
    EXPECT_STREQ(h.get(size_t(0))->value, "y");
}

TEST(DynHeaders, ContinuationLines)
{
    telk::DynHeaders h;
    h.init(10, 1000);
    EXPECT_EQ(h.add_h1_line_string("  more"), TELKE_BAD_FUNCTION_ARGUMENT); // nothing to continue
    ASSERT_EQ(h.add_h1_line_string("A: b\r\n"), TELKE_OK);
    ASSERT_EQ(h.add_h1_line_string("  more"), TELKE_OK);
    ASSERT_EQ(h.count(), 1u);
    EXPECT_STREQ(h.get(size_t(0))->name, "A");
    EXPECT_STREQ(h.get(size_t(0))->value, "b more");
    EXPECT_EQ(h.get(size_t(0))->value_len, 6u);

    // Blanks only, with or without a line end, are rejected and change nothing.
    for (char const* blank : {" \t ", "\t", "  \r\n"}) {
        SCOPED_TRACE(blank);
        EXPECT_EQ(h.add_h1_line_string(blank), TELKE_BAD_FUNCTION_ARGUMENT);
        EXPECT_STREQ(h.get(size_t(0))->value, "b more");
    }

    // Only the last header is continued; inner blanks stay, the line end does not.
    ASSERT_EQ(h.add_h1_line_string("C: d"), TELKE_OK);
    ASSERT_EQ(h.add_h1_line_string("\tx  y\r\n"), TELKE_OK);
    EXPECT_STREQ(h.get(size_t(1))->value, "d x  y");
    EXPECT_EQ(printed(h), "A: b more\r\nC: d x  y\r\n");
}

TEST(DynHeaders, LimitsAreOutOfMemory)
{
    telk::DynHeaders h;
    h.init(2, 10);
    EXPECT_EQ(h.add_strings("abc", "defg"), TELKE_OK);         // 7
    EXPECT_EQ(h.add_strings("ab", "cd"), TELKE_OUT_OF_MEMORY); // 11 > 10
    EXPECT_EQ(h.count(), 1u);
    EXPECT_EQ(h.strings_len(), 7u);
    EXPECT_EQ(h.add_strings("a", "bc"), TELKE_OK); // exactly 10
    EXPECT_EQ(h.strings_len(), 10u);
    EXPECT_EQ(h.add_strings("", ""), TELKE_OUT_OF_MEMORY); // count limit
    EXPECT_EQ(h.count(), 2u);
    // Continuations are not held to the limits.
    EXPECT_EQ(h.add_h1_line_string(" folded"), TELKE_OK);
    EXPECT_STREQ(h.get(size_t(1))->value, "bc folded");
    EXPECT_EQ(h.strings_len(), 10u);
    EXPECT_EQ(printed(h), "abc: defg\r\na: bc folded\r\n");

    // No wrap-around in the size check.
    telk::DynHeaders big;
    big.init(0, 100);
    EXPECT_EQ(big.add("a", SIZE_MAX, "b", 2), TELKE_OUT_OF_MEMORY);
    EXPECT_EQ(big.add("a", 1, "b", SIZE_MAX), TELKE_OUT_OF_MEMORY);

    // max_entries 0 means no count limit: well past one array growth.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(big.add_strings("n", "v"), TELKE_OK);
    EXPECT_EQ(big.count(), 40u);
}

TEST(DynHeaders, LookupAndLowerCase)
{
    telk::DynHeaders h;
    h.init(0, 1000);
    ASSERT_EQ(h.add_strings("Content-Type", "text/plain"), TELKE_OK);
    ASSERT_EQ(h.add_strings("X-Twice", "1"), TELKE_OK);
    ASSERT_EQ(h.add_strings("x-twice", "2"), TELKE_OK);
    ASSERT_NE(h.get("content-TYPE"), nullptr);
    EXPECT_STREQ(h.get("content-TYPE")->value, "text/plain");
    EXPECT_STREQ(h.get("X-TWICE")->value, "1"); // the first match
    EXPECT_EQ(h.get("Content-Typ"), nullptr);
    EXPECT_EQ(h.get("Content-Types"), nullptr);
    EXPECT_EQ(h.get(size_t(3)), nullptr);
    EXPECT_STREQ(h.get(size_t(0))->name, "Content-Type"); // case kept without the option

    telk::DynHeaders lower;
    lower.init(0, 1000);
    lower.set_options(telk::DYNHDS_OPT_LOWERCASE);
    ASSERT_EQ(lower.add_h1_line_string("Content-TYPE: Text/Plain"), TELKE_OK);
    EXPECT_STREQ(lower.get(size_t(0))->name, "content-type");
    EXPECT_STREQ(lower.get(size_t(0))->value, "Text/Plain"); // values keep their case

    h.free();
    EXPECT_EQ(h.count(), 0u);
    EXPECT_EQ(h.strings_len(), 0u);
    EXPECT_EQ(h.get("X-Twice"), nullptr);
    ASSERT_EQ(h.add_strings("after", "free"), TELKE_OK); // usable again
}

TEST(DynHeaders, PrintStopsAtTheFirstError)
{
    telk::DynHeaders h;
    h.init(0, 1000);
    ASSERT_EQ(h.add_strings("Name", "value"), TELKE_OK);
    ASSERT_EQ(h.add_strings("Other", "x"), TELKE_OK);
    telk::DynBuf out(16);
    EXPECT_EQ(h.print_h1(out), TELKE_TOO_LARGE);
    EXPECT_EQ(out.length(), 0u); // a failed DynBuf is left empty
}

TEST(DynHeaders, AllocationFailureChangesNothing)
{
    // Entries and array growth: the first and the 16th add grow the array.
    uint64_t allocs = telk_test::sweep_allocation_failures([] {
        telk::DynHeaders h;
        h.init(0, 100000);
        for (int i = 0; i < 20; ++i) {
            std::string name = "Name" + std::to_string(i);
            size_t before = h.count(), len = h.strings_len();
            TELKcode rc = h.add_strings(name.c_str(), "value");
            if (rc != TELKE_OK) {
                EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
                EXPECT_EQ(h.count(), before);
                EXPECT_EQ(h.strings_len(), len);
                for (size_t k = 0; k < h.count(); ++k)
                    EXPECT_EQ(h.get(k)->name, "Name" + std::to_string(k));
                return false;
            }
        }
        return true;
    });
    EXPECT_EQ(allocs, 22u); // 20 entries, 2 arrays

    // Continuation: the replacement entry.
    telk_test::sweep_allocation_failures([] {
        telk::DynHeaders h;
        h.init(0, 1000);
        TELKcode rc = h.add_h1_line_string("A: b");
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(h.count(), 0u);
            return false;
        }
        rc = h.add_h1_line_string("  more");
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(h.count(), 1u);
            EXPECT_STREQ(h.get(size_t(0))->value, "b");
            return false;
        }
        EXPECT_STREQ(h.get(size_t(0))->value, "b more");
        return true;
    });
}

// String lists.
#include "support/alloc_hooks.h"
#include "util/alloc.h"
#include "util/slist.h"

#include <cstring>
#include <gtest/gtest.h>
#include <telk/telk.h>

namespace {

// The list's strings joined by "|", for comparison.
std::string joined(telk_slist const* list)
{
    std::string s;
    for (; list; list = list->next) {
        // The separator depends on the text so far, not on the position, so leading empty strings
        // leave no trace: "" followed by "a" gives "a".
        if (!s.empty())
            s += "|";
        s += list->data;
    }
    return s;
}

} // namespace

TEST(Slist, AppendsCopiesAtTheEnd)
{
    char text[] = "first";
    telk_slist* list = telk_slist_append(nullptr, text);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->data, text);
    // Changing the caller's array after the append must not show in the list, which holds its own
    // copy.
    text[0] = 'X';
    // Appending to a non-empty list returns the same head; only an append to null yields a new
    // one.
    EXPECT_EQ(telk_slist_append(list, "second"), list);
    EXPECT_EQ(telk_slist_append(list, "third"), list);
    EXPECT_EQ(joined(list), "first|second|third");
    telk_slist_free_all(list);
    telk_slist_free_all(nullptr);
}

TEST(Slist, FailedAppendLeavesTheListUnchanged)
{
    telk_slist* list = telk_slist_append(nullptr, "a");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(telk_slist_append(list, "b"), nullptr);
    // Kept to check that a failed append leaves the tail alone, and to find the new node for
    // removal after a successful one.
    telk_slist* second = list->next;
    telk_test::sweep_allocation_failures([&] {
        telk_slist* head = telk_slist_append(list, "c");
        if (!head) {
            EXPECT_EQ(list->next, second);
            EXPECT_EQ(second->next, nullptr);
            EXPECT_EQ(joined(list), "a|b");
            return false;
        }
        EXPECT_EQ(head, list);
        EXPECT_EQ(joined(list), "a|b|c");
        // Take the new node off again so the sweep sees no growth.
        telk_slist_free_all(second->next);
        // The link must be cleared once the node is freed, or the final free of the list would
        // follow it into released memory.
        second->next = nullptr;
        return true;
    });
    telk_slist_free_all(list);
}

TEST(Slist, AppendOwnedHandsTheStringBackOnFailure)
{
    telk_test::sweep_allocation_failures([] {
        // The string and the list node are allocated separately, so the sweep can fail either one;
        // each failure has its own exit.
        char* s = telk::tstrdup("owned");
        if (!s)
            return false;
        telk_slist* list = telk::slist_append_owned(nullptr, s);
        if (!list) {
            telk::tfree(s); // still ours
            return false;
        }
        // The list stores the very pointer it was given, not a copy, so freeing the list also
        // frees the string and s must not be freed again.
        bool ok = list->data == s;
        telk_slist_free_all(list);
        return ok;
    });
}

TEST(Slist, DuplicateIsDeep)
{
    EXPECT_EQ(telk::slist_duplicate(nullptr), nullptr);
    telk_slist* list = telk_slist_append(nullptr, "one");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(telk_slist_append(list, "two"), nullptr);
    ASSERT_NE(telk_slist_append(list, "three"), nullptr);
    telk_test::sweep_allocation_failures([&] {
        telk_slist* copy = telk::slist_duplicate(list);
        // A failed duplicate returns only null, so nodes copied before the failure can't be
        // released here; slist_duplicate has to free them itself.
        if (!copy)
            return false;
        bool ok = joined(copy) == "one|two|three";
        // Equal text alone would also hold for shared nodes, so each pair must differ in both node
        // and string address. The joined text above already covers a copy of the wrong length,
        // where this loop would stop early.
        for (telk_slist *a = list, *b = copy; a && b; a = a->next, b = b->next) {
            EXPECT_NE(a, b);
            EXPECT_NE(a->data, b->data);
        }
        telk_slist_free_all(copy);
        return ok;
    });
    telk_slist_free_all(list);
}

// A header line is found by its name in any case, followed by ':' or by ';' (a header sent empty); a
// longer name or one with a blank before the colon is another header.
TEST(Slist, HeaderFoundByNameIgnoringCase)
{
    telk_slist* list = nullptr;
    for (char const* line :
         {"Host: example", "X-Empty;", "Accept-Encoding : gzip", "Content-Type:text/plain"})
        list = telk_slist_append(list, line);
    ASSERT_NE(list, nullptr);
    struct Case {
        char const* name;
        char const* found; // null for none
    } const cases[] = {
        {"host", "Host: example"},    {"HOST", "Host: example"}, {"x-empty", "X-Empty;"},
        {"Accept-Encoding", nullptr}, {"Content", nullptr},      {"Content-Type", "Content-Type:text/plain"},
        {"Content-Type-X", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        char const* line = telk::slist_find_header(list, c.name, strlen(c.name));
        if (c.found) {
            EXPECT_STREQ(line, c.found);
        } else {
            EXPECT_EQ(line, nullptr) << line;
        }
    }
    EXPECT_EQ(telk::slist_find_header(nullptr, "Host", 4), nullptr);
    telk_slist_free_all(list);
}

// main for the unit test programs: installs the counting allocation hooks as the library's hooks, so
// that every test can sweep allocation failures and count leaks.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (telk_global_init_mem(0, telk_test::counting_malloc, telk_test::counting_free,
                             telk_test::counting_realloc, telk_test::counting_strdup,
                             telk_test::counting_calloc) != TELKE_OK)
        return 1;
    int rc = RUN_ALL_TESTS();
    telk_global_cleanup();
    return rc;
}

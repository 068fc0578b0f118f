// Compiled as C++: the public header must be usable from C++ with C linkage.
#include <cstdio>
#include <telk/telk.h>

int main()
{
    static_assert(TELKE_OK == 0 && TELKE_OUT_OF_MEMORY == 27, "result codes are ABI");
    if (telk_global_init(0) != TELKE_OK)
        return 1;
    TELK* easy = telk_easy_init();
    if (!easy)
        return 1;
    TELK* copy = telk_easy_duphandle(easy);
    telk_easy_cleanup(copy);
    telk_easy_cleanup(easy);
    telk_global_cleanup();
    std::puts("ok");
    return 0;
}

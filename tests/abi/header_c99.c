/* Compiled as strict C99: the public header must stand alone in C. */
#include <telk/telk.h>

#include <stdio.h>

int main(void)
{
    TELK* easy;
    if (telk_global_init(0) != TELKE_OK)
        return 1;
    easy = telk_easy_init();
    if (!easy)
        return 1;
    telk_easy_cleanup(easy);
    telk_global_cleanup();
    printf("ok\n");
    return 0;
}

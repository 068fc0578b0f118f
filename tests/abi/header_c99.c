/* Compiled as strict C99: the public header must stand alone in C. */
#include <stdio.h>
#include <telk/telk.h>

/* Records and callback types must be usable from C as declared. */
static size_t sizes_of_public_records(void)
{
    struct telk_waitfd wfd = {TELK_SOCKET_BAD, TELK_WAIT_POLLIN, 0};
    struct telk_blob blob = {NULL, 0, TELK_BLOB_COPY};
    struct telk_hstsentry entry;
    telk_write_callback write_cb = NULL;
    telk_multi_timer_callback timer_cb = NULL;
    entry.includeSubDomains = 1;
    return sizeof(wfd) + sizeof(blob) + sizeof(entry) + sizeof(write_cb) + sizeof(timer_cb) +
           sizeof(struct telk_sockaddr) + sizeof(struct telk_fileinfo) + sizeof(struct telk_formpost) +
           sizeof(struct telk_httppost) + sizeof(telk_version_info_data) + sizeof(TELKMsg);
}

int main(void)
{
    TELK* easy;
    if (sizes_of_public_records() == 0)
        return 1;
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

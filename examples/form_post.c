/* form_post: a multipart/form-data upload with the MIME interface, then the response headers read
 * back with the header interface.
 *
 *   form_post URL FIELD...
 *
 * Each FIELD is NAME=VALUE, or NAME=@PATH to upload a file. The response body goes to standard
 * output, decoded when the server compressed it; then each response header of the last request is
 * printed to standard error as "NAME: VALUE (INDEX/AMOUNT)". Exits with the result code on failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <telk/telk.h>

/* Adds one NAME=VALUE or NAME=@PATH field; returns 0 or the library's code. */
static TELKcode add_field(telk_mime* form, const char* field)
{
    const char* eq = strchr(field, '=');
    telk_mimepart* part;
    char name[256];
    TELKcode rc;
    if (!eq || (size_t)(eq - field) >= sizeof name)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    memcpy(name, field, (size_t)(eq - field));
    name[eq - field] = '\0';
    part = telk_mime_addpart(form);
    if (!part)
        return TELKE_OUT_OF_MEMORY;
    rc = telk_mime_name(part, name);
    if (rc == TELKE_OK)
        rc = eq[1] == '@' ? telk_mime_filedata(part, eq + 2)
                          : telk_mime_data(part, eq + 1, TELK_ZERO_TERMINATED);
    return rc;
}

int main(int argc, char** argv)
{
    char error[TELK_ERROR_SIZE] = "";
    TELKcode result = TELKE_OK;
    telk_mime* form;
    struct telk_header* h = NULL;
    TELK* easy;
    int i;

    if (argc < 3) {
        fprintf(stderr, "usage: %s URL NAME=VALUE|NAME=@FILE...\n", argv[0]);
        return 2;
    }
    if (telk_global_init(TELK_GLOBAL_DEFAULT) != TELKE_OK || !(easy = telk_easy_init())) {
        fprintf(stderr, "could not initialise the library\n");
        return 2;
    }
    form = telk_mime_init(easy);
    if (!form)
        result = TELKE_OUT_OF_MEMORY;
    for (i = 2; i < argc && result == TELKE_OK; ++i) {
        result = add_field(form, argv[i]);
        if (result != TELKE_OK)
            fprintf(stderr, "field '%s': %s\n", argv[i], telk_easy_strerror(result));
    }
    if (result == TELKE_OK) {
        telk_easy_setopt(easy, TELKOPT_URL, argv[1]);
        telk_easy_setopt(easy, TELKOPT_MIMEPOST, form);
        telk_easy_setopt(easy, TELKOPT_ACCEPT_ENCODING, ""); /* any coding the library decodes */
        telk_easy_setopt(easy, TELKOPT_FOLLOWLOCATION, 1L);  /* a 307 or 308 sends the form again */
        telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, error);
        result = telk_easy_perform(easy);
        if (result != TELKE_OK)
            fprintf(stderr, "%s\n", error[0] ? error : telk_easy_strerror(result));
    }
    /* Request -1 is the last one, after any redirects. */
    while (result == TELKE_OK && (h = telk_easy_nextheader(easy, TELKH_HEADER, -1, h)))
        fprintf(stderr, "%s: %s (%zu/%zu)\n", h->name, h->value, h->index + 1, h->amount);
    telk_easy_cleanup(easy);
    telk_mime_free(form); /* after the handle: the transfer reads it until then */
    telk_global_cleanup();
    return (int)result;
}

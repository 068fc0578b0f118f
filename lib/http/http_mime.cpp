#include "http/http_mime.h"

#include "easy/transfer.h"
#include "http/http.h"
#include "mime/formdata.h"
#include "mime/mime.h"
#include "util/alloc.h"
#include "util/dynbuf.h"

#include <utility>

namespace telk {

TELKcode Telk_http_mime_setup(Transfer* t, DynBuf* headers, int64_t* size)
{
    // A fresh top part; the previous one stays until the new reader replaced the one reading it.
    MimePost fresh;
    TELK_TRY(Telk_mimepost_reset(&fresh));
    telk_mimepart* top = fresh.top;
    if (t->set.method == HttpRequestKind::PostForm)
        TELK_TRY(
            Telk_form_to_mime(t, top, static_cast<telk_formpost const*>(t->set.httppost), t->fread_func));
    else
        Telk_mime_bind_subparts(top, static_cast<telk_mime*>(t->set.mimepost));
    // The top part's headers go into the request head.
    top->flags |= MIME_BODY_ONLY;
    char* user_type = nullptr;
    if (char const* line = Telk_http_find_user_header(t, "Content-Type", 12)) {
        user_type = Telk_http_header_value_copy(line);
        if (!user_type)
            return TELKE_OUT_OF_MEMORY;
    }
    TELKcode rc = Telk_mime_prepare_headers(
        t, top, user_type && *user_type ? user_type : "multipart/form-data", nullptr, MimeStrategy::Form);
    tfree(user_type);
    TELK_TRY(rc);
    for (telk_slist const* h = top->ownheaders; h; h = h->next)
        TELK_TRY(headers->add_printf("%s\r\n", h->data));
    TELK_TRY(Telk_mime_add_reader(t, top));
    *size = Telk_mime_size(top);
    std::swap(t->http.mimepost.top, fresh.top); // the old part goes with fresh
    return TELKE_OK;
}

} // namespace telk

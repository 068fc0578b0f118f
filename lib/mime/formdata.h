// The older form interface: a list of telk_formpost records built by telk_formadd, sent by turning it
// into a MIME tree before each request.
#pragma once

#include "mime/mime.h"

#include <telk/telk.h>

namespace telk {

struct Transfer;

// Builds part as a multipart container of the form's fields. File parts read their files, "-" the
// standard input; callback parts read through readfunc (null: none). Any failure leaves part empty.
[[nodiscard]] TELKcode Telk_form_to_mime(Transfer* t, telk_mimepart* part, telk_formpost const* form,
                                         telk_read_callback readfunc);

} // namespace telk

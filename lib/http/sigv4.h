// AWS Signature Version 4 request signing (and the same scheme under other provider names): the
// Authorization line made from an HMAC-SHA256 signature over a canonical form of the request, with the
// date header and, for S3, the payload-hash header.
#pragma once

#include "easy/settings.h"

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
class DynBuf;

// Signs the request being built (method, kind, path with query, the Host line already made) with
// the user name as access key and the password as secret key, and appends the Authorization line
// and the lines that go with it to authorization. Sets *produced when it signed; nothing is done when
// the application supplied its own Authorization header. Errors: 43 for a bad provider string or a
// credential with CR or LF, 3 when the service or region can neither be read from the provider string
// nor from the host name, or when the query has 64 pairs or more; 27. On failure authorization is
// unchanged.
[[nodiscard]] TELKcode Telk_aws_sigv4_sign(Transfer* t, Connection* conn, char const* user,
                                           char const* password, char const* method, HttpRequestKind kind,
                                           char const* path, DynBuf* authorization, bool* produced);

} // namespace telk

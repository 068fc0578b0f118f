// HttpRequest: a request given as its parts, for requests the library sends on its own (the CONNECT
// of a proxy tunnel), and its HTTP/1.x form.
#pragma once

#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/dynhds.h"
#include "util/result.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// Each header list holds at most this many bytes of names and values.
inline constexpr size_t HTTP_REQUEST_HEADERS_MAX = 1048576;

struct HttpRequest {
    OwnedString scheme;    // absent for the origin and authority forms
    OwnedString authority; // host and port, or absent
    OwnedString path;      // absent for the authority form
    DynHeaders headers;
    DynHeaders trailers;
    char method[1]; // the method text continues past the record (one allocation)
};

// True when s holds CR or LF: such a value written into a head would start lines of its own.
bool Telk_http_has_crlf(char const* s);

// A new request; null parts stay absent. 27 when memory runs out, 43 for a part with CR or LF.
[[nodiscard]] Result<HttpRequest*> Telk_http_request_create(char const* method, char const* scheme,
                                                            char const* authority, char const* path);
void Telk_http_request_free(HttpRequest* req);
// Appends "METHOD [scheme://]authoritypath HTTP/1.minor", the header lines and the empty line.
[[nodiscard]] TELKcode Telk_http_request_write_head(HttpRequest const* req, int minor, DynBuf& out);

} // namespace telk

#include "http/http_request.h"

#include <cstring>
#include <new>

namespace telk {

bool Telk_http_has_crlf(char const* s)
{
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

Result<HttpRequest*> Telk_http_request_create(char const* method, char const* scheme, char const* authority,
                                              char const* path)
{
    if (!method || Telk_http_has_crlf(method) || Telk_http_has_crlf(scheme) ||
        Telk_http_has_crlf(authority) || Telk_http_has_crlf(path))
        return TELKE_BAD_FUNCTION_ARGUMENT;
    size_t mlen = std::strlen(method);
    void* mem = tcalloc(1, sizeof(HttpRequest) + mlen);
    if (!mem)
        return TELKE_OUT_OF_MEMORY;
    HttpRequest* req = new (mem) HttpRequest{};
    std::memcpy(req->method, method, mlen + 1);
    req->headers.init(0, HTTP_REQUEST_HEADERS_MAX);
    req->trailers.init(0, HTTP_REQUEST_HEADERS_MAX);
    if (req->scheme.assign(scheme) != TELKE_OK || req->authority.assign(authority) != TELKE_OK ||
        req->path.assign(path) != TELKE_OK) {
        Telk_http_request_free(req);
        return TELKE_OUT_OF_MEMORY;
    }
    return req;
}

void Telk_http_request_free(HttpRequest* req)
{
    if (!req)
        return;
    // Placement new on tcalloc memory rules out delete: destroy first, then tfree.
    req->~HttpRequest();
    tfree(req);
}

TELKcode Telk_http_request_write_head(HttpRequest const* req, int minor, DynBuf& out)
{
    char const* scheme = req->scheme.get();
    TELK_TRY(out.add_printf("%s %s%s%s%s HTTP/1.%d\r\n", req->method, scheme ? scheme : "",
                            scheme ? "://" : "", req->authority ? req->authority.get() : "",
                            req->path ? req->path.get() : "", minor));
    TELK_TRY(req->headers.print_h1(out));
    return out.add("\r\n", 2);
}

} // namespace telk

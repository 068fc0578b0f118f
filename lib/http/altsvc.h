// Alternative services (RFC 7838): the cache of other places an origin can be reached. The cache is not
// built yet: nothing is found and no request names one.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
class DynBuf;

// Connection set-up without a connect-to rule: an "h1" entry for an HTTPS origin becomes the
// connection's connect-to host and port.
[[nodiscard]] TELKcode Telk_altsvc_connect_to(Transfer* t, Connection* conn);
// Request building: appends "Alt-Used: host:port\r\n" when the connection was made to an alternative
// service.
[[nodiscard]] TELKcode Telk_altsvc_used_line(Transfer* t, DynBuf* out);

} // namespace telk

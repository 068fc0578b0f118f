// HTTP authentication towards the server ("host") and an HTTP proxy: which methods the application
// allows and the peer offers, the parsing of WWW-Authenticate and Proxy-Authenticate challenges, the
// pick of one method, the Authorization and Proxy-Authorization lines of the next request (Basic,
// Digest, NTLM, Bearer, AWS SigV4), and the decision after a response to repeat the request.
//
// The per-side AuthState records are the transfer's authhost and authproxy; the Digest state lives
// here per transfer; the NTLM exchange lives on the connection it is bound to.
#pragma once

#include "easy/lifecycle.h"
#include "easy/settings.h"
#include "http/digest.h"
#include "http/http_resp.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
class DynBuf;

// The lifecycle row (listed in lib/compose/lifecycle.cpp): at the start of every transfer the allowed
// methods come from the settings and nothing is done yet; a handle reset forgets every challenge.
extern SubsystemLifecycle const Telk_http_auth_lifecycle;
TELKcode Telk_http_auth_transfer_start(Transfer* t);
void Telk_http_auth_reset(Transfer* t);

// The response-header rows of WWW-Authenticate (read for a 401) and Proxy-Authenticate (for a 407).
[[nodiscard]] TELKcode Telk_http_auth_on_www_authenticate(Transfer* t, ResponseHeader const& header);
[[nodiscard]] TELKcode Telk_http_auth_on_proxy_authenticate(Transfer* t, ResponseHeader const& header);

// Appends the Authorization and Proxy-Authorization lines (each ending in CR LF) of the coming request
// (method text, kind, path with query) to authorization and proxy_authorization, and decides whether
// the request only negotiates (no body). for_tunnel: the request is a CONNECT to the proxy, which
// gets proxy credentials only (authorization is then not touched and may be null). Host credentials go only
// where Telk_http_auth_allowed_to_host allows (decided for this request before the call), or when they were
// looked up in the netrc file for this very host. Errors: 43 for a credential that would put CR or LF into a
// header line, 9 for an empty Basic encoding, 27, the errors of the methods.
[[nodiscard]] TELKcode Telk_http_auth_output(Transfer* t, Connection* conn, char const* method,
                                             HttpRequestKind kind, char const* path, bool for_tunnel,
                                             DynBuf* authorization, DynBuf* proxy_authorization);

// Reads one WWW-Authenticate (proxy false) or Proxy-Authenticate (true) value: every challenge in it
// is offered, and the picked method's challenge is taken in. Problems become auth_problem and a note;
// only memory failures are errors.
[[nodiscard]] TELKcode Telk_http_auth_input(Transfer* t, bool proxy, char const* value, size_t length);

// After the header block of a final response: picks the method to answer a 401 or 407 with and sets
// *repeat when the request is to be sent again (with credentials, or now with its body). Sets
// auth_problem when credentials were challenged and no allowed method can answer.
[[nodiscard]] TELKcode Telk_http_auth_act(Transfer* t, bool* repeat);

// True when an NTLM exchange on the transfer's connection has begun: a request body still going out
// must be sent in full rather than cut by closing the connection.
bool Telk_http_auth_ntlm_started(Transfer const* t);

} // namespace telk

// Where a transfer started and what its redirects changed: one record for every protocol that follows
// redirects, and the one answer to "may credentials go to this origin" that HTTP, authentication,
// cookies, request signing and netrc ask.
//
// A protocol records the first destination of a transfer when it sends the transfer's first request
// (and again for every request that is not a redirect follow); the follow step records it from the URL
// when no request did. A new transfer on the handle starts with a fresh record.
#pragma once

#include "easy/settings.h"
#include "util/alloc.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct SubsystemLifecycle;

struct OriginRecord {
    // The first destination: host name (an IPv6 literal without brackets), port and PROTO_* bit.
    OwnedString host;
    OwnedString host_kept; // the previous transfer's, reused when the next one names the same host
    int port;
    uint32_t protocol;

    // What redirects changed.
    bool is_follow;             // the current request follows a redirect
    bool port_dropped;          // TELKOPT_PORT no longer applies (redirected to an absolute URL)
    bool credentials_dropped;   // the user name and password stay with the first host
    bool method_changed;        // `method` replaces the configured request kind
    bool custom_method_dropped; // TELKOPT_CUSTOMREQUEST is no longer sent
    HttpRequestKind method;
};

// How a destination differs from the first one, in the order the comparison looks.
enum class OriginChange : uint8_t {
    Same,
    Port,
    Protocol,
    Host, // compared ignoring ASCII case
};

// Records host, port and protocol as the transfer's first destination. Error 27.
[[nodiscard]] TELKcode Telk_origin_record(Transfer* t, char const* host, int port, uint32_t protocol);
bool Telk_origin_recorded(Transfer const* t);
// How host, port and protocol differ from the recorded first destination (a protocol of 0 is not
// compared; an IPv6 literal is the same with or without brackets); Host when none is recorded.
OriginChange Telk_origin_compare(Transfer const* t, char const* host, int port, uint32_t protocol);
// Whether credentials given for the transfer may go to a request for host, port and protocol: always
// with TELKOPT_UNRESTRICTED_AUTH and for a request that is not a redirect follow; after a redirect
// only to the first destination.
bool Telk_origin_credentials_allowed(Transfer const* t, char const* host, int port, uint32_t protocol);

// The request kind of the next request: the configured one unless a redirect changed it.
HttpRequestKind Telk_request_kind(Transfer const* t);
// The custom request method still in use, or null.
char const* Telk_request_custom_method(Transfer const* t);

// The record's row of the subsystem lifecycle: a transfer starts, and a handle is reset, with a fresh
// record (the last first host kept for reuse of its storage).
extern SubsystemLifecycle const Telk_origin_lifecycle;

} // namespace telk

// The authentication state a transfer record embeds: the Digest challenge of each side and what the
// next request needs to know of the last one. Only the records: the operations are in http/auth.h
// and http/digest.h. (The per-side AuthState records are in easy/settings.h; the NTLM exchange lives
// on its connection.)
#pragma once

#include "util/alloc.h"

#include <cstdint>

namespace telk {

enum class DigestAlgorithm : uint8_t {
    Md5 = 0,
    Md5Sess = 1,
    Sha256 = 2,
    Sha256Sess = 3,
    Sha512_256 = 4,
    Sha512_256Sess = 5,
};

enum class DigestQop : uint8_t { None, Auth, AuthInt };

// What the last challenge of one side (server or proxy) said, and the client's counters for it.
struct DigestState {
    OwnedString nonce;
    OwnedString cnonce;
    OwnedString realm;
    OwnedString opaque;
    OwnedString algorithm_text; // as the server wrote it, echoed back
    DigestQop qop;
    DigestAlgorithm algorithm;
    bool stale;
    bool userhash;
    // The nonce went out in a request of the current transfer: a new challenge that is not stale then
    // means the credentials were refused.
    bool sent;
    uint32_t nc; // nonce count of the next request, from 1
};

// AuthState::picked when no allowed method could be picked.
inline constexpr uint32_t AUTH_PICKED_NONE = 0x40000000;

// What a transfer keeps between its requests (and its transfers on the same handle).
struct HttpAuth {
    DigestState digest_host;
    DigestState digest_proxy;
    bool body_request; // the last request built was neither GET nor HEAD
};

} // namespace telk

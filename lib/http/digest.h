// HTTP Digest authentication (RFC 7616): decoding a challenge into the state of one side and writing
// the Authorization or Proxy-Authorization line that answers it. MD5, SHA-256 and SHA-512/256, their
// session variants, qop "auth" and "auth-int", userhash, and the stale flag.
#pragma once

#include "http/auth_state.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct Transfer;
class DynBuf;

// Forgets the challenge (and the counters).
void Telk_digest_clear(DigestState* d);

// Decodes the text after "Digest" (which must start with a blank). TELKE_BAD_CONTENT_ENCODING when
// the challenge is malformed, names an unknown algorithm, has no nonce, a session algorithm without
// qop, or follows a nonce this transfer already answered without saying it is stale (the credentials
// were refused), or says stale again right after a stale challenge; TELKE_OUT_OF_MEMORY.
[[nodiscard]] TELKcode Telk_digest_decode(DigestState* d, char const* text);

// Appends "[Proxy-]Authorization: Digest ...\r\n" for method and uri to out. Sets *produced when a
// line was written (nothing is written before a nonce is known). TELKE_BAD_FUNCTION_ARGUMENT for a user
// name with CR, LF (a header line must not carry them), TELKE_OUT_OF_MEMORY, random source errors.
[[nodiscard]] TELKcode Telk_digest_output(Transfer* t, DigestState* d, bool proxy, char const* user,
                                          char const* password, char const* method, char const* uri,
                                          DynBuf* out, bool* produced);

} // namespace telk

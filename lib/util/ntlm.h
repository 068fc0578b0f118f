// The NTLM core: LM, NT and NTLMv2 hashes, the DES and HMAC-MD5 responses, and the three messages of
// the handshake (negotiate, challenge, authenticate), as MS-NLMP describes them. Callers Base64-encode
// and -decode the messages for their protocol.
#pragma once

#include "util/bufref.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <telk/telk.h>

namespace telk {

struct Transfer;

// Flag bits of the messages.
inline constexpr uint32_t NTLMFLAG_NEGOTIATE_UNICODE = 0x00000001;
inline constexpr uint32_t NTLMFLAG_NEGOTIATE_OEM = 0x00000002;
inline constexpr uint32_t NTLMFLAG_REQUEST_TARGET = 0x00000004;
inline constexpr uint32_t NTLMFLAG_NEGOTIATE_NTLM_KEY = 0x00000200;
inline constexpr uint32_t NTLMFLAG_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr uint32_t NTLMFLAG_NEGOTIATE_NTLM2_KEY = 0x00080000;
inline constexpr uint32_t NTLMFLAG_NEGOTIATE_TARGET_INFO = 0x00800000;

// Progress of one side's handshake over a connection-oriented protocol, kept by the connection.
inline constexpr int NTLMSTATE_NONE = 0;
inline constexpr int NTLMSTATE_TYPE1 = 1; // a type-1 message is (to be) sent
inline constexpr int NTLMSTATE_TYPE2 = 2; // a type-2 message arrived
inline constexpr int NTLMSTATE_TYPE3 = 3; // the type-3 message went out
inline constexpr int NTLMSTATE_LAST = 4;  // the exchange is finished

// What the last challenge (type-2) message told one side of a connection. A plain record: its owner
// zero-initialises it and releases it with ntlm_clear.
struct NtlmContext {
    uint32_t flags;
    unsigned char challenge[8];
    uint32_t target_info_length;
    unsigned char* target_info; // owned copy of the target information block, or null
};

// Frees the target information and sets its length to 0.
void ntlm_clear(NtlmContext* ntlm);

// NT hash: MD4 of the password's bytes widened to 16-bit little-endian units; bytes 16..23 are zero.
void ntlm_nt_hash(char const* password, unsigned char out[24]);
// LM hash of the first 14 characters of the password, upper-cased; bytes 16..23 are zero.
void ntlm_lm_hash(char const* password, unsigned char out[24]);
// NTLMv2 hash: HMAC-MD5 keyed with the NT hash over the user upper-cased and the domain, both widened.
// TELKE_OUT_OF_MEMORY for a user or domain over 8,000,000 characters or a failed allocation.
[[nodiscard]] TELKcode ntlm_v2_hash(char const* user, size_t user_length, char const* domain,
                                    size_t domain_length, unsigned char const nt_hash[16],
                                    unsigned char out[16]);
// The three DES blocks of the challenge under keys made of bytes 0-6, 7-13 and 14-20 of hash.
void ntlm_des_response(unsigned char const hash[21], unsigned char const challenge[8], unsigned char out[24]);
// HMAC-MD5 over server and client challenge, then the client challenge.
[[nodiscard]] TELKcode ntlm_lmv2_response(unsigned char const v2_hash[16],
                                          unsigned char const client_challenge[8],
                                          unsigned char const server_challenge[8], unsigned char out[24]);
// The NTLMv2 response block (48 + target information bytes, freed with tfree) for the calendar time
// when (seconds since 1970).
[[nodiscard]] TELKcode ntlm_v2_response(unsigned char const v2_hash[16],
                                        unsigned char const client_challenge[8], NtlmContext const* ntlm,
                                        time_t when, unsigned char** out, size_t* out_length);

// The negotiate message: the same 32 bytes every time (released with telk_free). Drops the context's
// target information first.
[[nodiscard]] TELKcode ntlm_type1(NtlmContext* ntlm, BufRef* out);
// Reads a challenge message (already Base64-decoded) into the context. TELKE_BAD_CONTENT_ENCODING for a
// malformed message or a target information block outside it, TELKE_OUT_OF_MEMORY. t may be null (no
// informational lines then).
[[nodiscard]] TELKcode ntlm_decode_type2(Transfer* t, unsigned char const* message, size_t length,
                                         NtlmContext* ntlm);
// The authenticate message for user ("DOMAIN\user", "DOMAIN/user" or "user") and password, answering
// the context's last challenge: NTLMv2 when the challenge asked for the NTLM2 key, else NTLMv1. The
// bytes go to out (released with telk_free); the target information is dropped afterwards.
// TELKE_OUT_OF_MEMORY (also when the message would not fit 1,024 bytes), or the random source's error.
[[nodiscard]] TELKcode ntlm_type3(Transfer* t, char const* user, char const* password, NtlmContext* ntlm,
                                  BufRef* out);

} // namespace telk

// Message digests behind one descriptor record, used one-shot or incrementally, and HMAC (RFC 2104)
// over any descriptor. MD4 (RFC 1320) is computed here; MD5, SHA-1, SHA-256 and SHA-512/256 come from
// libcrypto. Nothing here keeps global state.
#pragma once

#include <cstddef>
#include <telk/telk.h>

namespace telk {

// A hash function as a table of operations over context memory that the caller provides.
struct HashParams {
    // Prepares the context memory (context_size bytes); on failure nothing stays acquired.
    TELKcode (*init)(void* context);
    void (*update)(void* context, unsigned char const* bytes, size_t length);
    // Writes result_size bytes to out and releases what init acquired. Returns 0, or an error when the
    // platform could not finish (the context is released all the same).
    TELKcode (*final)(unsigned char* out, void* context);
    size_t context_size;
    // The hash block size: HMAC keys longer than this are first replaced by their digest.
    size_t block_size;
    size_t result_size;
};

extern HashParams const md4_params;
extern HashParams const md5_params;
extern HashParams const hmac_md5_params;
extern HashParams const sha1_params;
extern HashParams const sha256_params;
extern HashParams const hmac_sha256_params;
extern HashParams const sha512_256_params;

inline constexpr size_t MD4_DIGEST_LENGTH = 16;
// Context memory of md4_params, for callers that keep it on the stack.
inline constexpr size_t MD4_CONTEXT_SIZE = 96;
inline constexpr size_t MD5_DIGEST_LENGTH = 16;
inline constexpr size_t SHA1_DIGEST_LENGTH = 20;
inline constexpr size_t SHA256_DIGEST_LENGTH = 32;
inline constexpr size_t SHA512_256_DIGEST_LENGTH = 32;

// One-shot digests.
void md4_digest(void const* bytes, size_t length, unsigned char out[16]);
// TELKE_OUT_OF_MEMORY when the platform's MD5 cannot be started.
[[nodiscard]] TELKcode md5_digest(unsigned char out[16], void const* bytes, size_t length);
// TELKE_OUT_OF_MEMORY when no platform digest context can be made, TELKE_FAILED_INIT when SHA-256
// cannot be started.
[[nodiscard]] TELKcode sha256_digest(unsigned char out[32], void const* bytes, size_t length);
// As sha256_digest (for SHA-1 as well).
[[nodiscard]] TELKcode sha1_digest(unsigned char out[20], void const* bytes, size_t length);
// As sha256_digest, and TELKE_SSL_CIPHER when feeding or finishing fails.
[[nodiscard]] TELKcode sha512_256_digest(unsigned char out[32], void const* bytes, size_t length);

// An incremental digest: the descriptor and its context memory in one allocation.
struct DigestContext;
// Null when the allocation or the descriptor's init fails.
[[nodiscard]] DigestContext* digest_init(HashParams const* params);
void digest_update(DigestContext* context, void const* bytes, size_t length);
// Writes the digest to out (result_size bytes) and frees the context.
TELKcode digest_final(DigestContext* context, unsigned char* out);

// HMAC: the descriptor, the inner and outer contexts and room for one digest, in one allocation.
struct HmacContext;
// Null when the allocation or a context's init fails.
[[nodiscard]] HmacContext* hmac_init(HashParams const* params, void const* key, size_t key_length);
// Feeds the inner hash.
void hmac_update(HmacContext* context, void const* bytes, size_t length);
// Writes the result_size byte MAC to out (with null out it is only computed) and frees the context.
TELKcode hmac_final(HmacContext* context, unsigned char* out);
// One call; TELKE_OUT_OF_MEMORY when the context cannot be made.
[[nodiscard]] TELKcode hmac_compute(HashParams const* params, void const* key, size_t key_length,
                                    void const* data, size_t data_length, unsigned char* out);

} // namespace telk

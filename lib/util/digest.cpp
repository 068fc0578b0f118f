/*
 * Computes message digests and HMACs through descriptors that pair init, update and final
 * functions with their sizes. Callers either use a one-call function or start a context, feed it
 * any number of times and finish it. MD4 keeps its whole state in the context memory, while the
 * other digests keep a pointer to a libcrypto context there. That context is released by the final
 * function, so each successful init must be followed by exactly one final, even when the result is
 * not wanted.
 */
#include "util/digest.h"

#include "util/alloc.h"

#include <cstdint>
#include <cstring>
#include <openssl/evp.h>

namespace telk {

namespace {

// MD4 (RFC 1320), kept here because libcrypto 3 moved it to a provider that is not loaded by default.
struct Md4State {
    uint32_t a, b, c, d;
    // Modulo 64 this is also the number of bytes waiting in block.
    uint64_t length;         // bytes fed so far
    unsigned char block[64]; // the partial block
};

static_assert(sizeof(Md4State) <= MD4_CONTEXT_SIZE);

// s must lie in 1..31, since a shift by 32 would be undefined; the rotation tables below hold 3 to
// 19.
inline uint32_t rotl(uint32_t x, int s)
{
    return x << s | x >> (32 - s);
}

// Mixes one 64-byte block into the state: three rounds of 16 steps, each using all sixteen message
// words once but with a different word order, mixing function and set of rotations.
void md4_block(Md4State& m, unsigned char const* p)
{
    uint32_t x[16];
    // MD4 reads its words little-endian; assembling them from bytes gives the same result on any
    // host and needs no alignment of p.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = m.a, b = m.b, c = m.c, d = m.d;
    auto f = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto h = [](uint32_t x1, uint32_t y, uint32_t z) { return x1 ^ y ^ z; };
    static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rotl(a + f(b, c, d) + x[i], kS1[i % 4]);
        // The registers change roles instead of the code being unrolled: after four steps each has
        // been replaced once.
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
        // Walks the words by columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
        int k = (i % 4) * 4 + i / 4;
        uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5A827999u, kS2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rotl(a + h(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u, kS3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    // The state from before the block is added back in, so each block's result depends on all the
    // blocks before it.
    m.a += a, m.b += b, m.c += c, m.d += d;
}

TELKcode md4_init(void* context)
{
    auto& m = *static_cast<Md4State*>(context);
    m.a = 0x67452301u, m.b = 0xEFCDAB89u, m.c = 0x98BADCFEu, m.d = 0x10325476u;
    m.length = 0;
    return TELKE_OK;
}

// Accepts input in pieces of any size; the digest depends only on their concatenation. A partial
// block is topped up first, whole blocks are then hashed directly from the input, and the rest is
// stored. With 60 bytes waiting, 10 more complete the block with 4 and leave 6.
void md4_update(void* context, unsigned char const* bytes, size_t length)
{
    auto& m = *static_cast<Md4State*>(context);
    size_t used = size_t(m.length % 64);
    m.length += length;
    if (used) {
        size_t n = length < 64 - used ? length : 64 - used;
        memcpy(m.block + used, bytes, n);
        bytes += n, length -= n, used += n;
        if (used < 64)
            return;
        md4_block(m, m.block);
    }
    for (; length >= 64; bytes += 64, length -= 64)
        md4_block(m, bytes);
    if (length)
        memcpy(m.block, bytes, length);
}

TELKcode md4_final(unsigned char* out, void* context)
{
    auto& m = *static_cast<Md4State*>(context);
    // Taken before the padding is fed, because md4_update adds the padding to length as well.
    uint64_t bits = m.length * 8;
    unsigned char pad[72] = {0x80};
    size_t used = size_t(m.length % 64);
    // Pads to 56 bytes modulo 64, which leaves 8 for the bit count. With 3 bytes waiting, padlen
    // is 53 and one block is finished; with 60 it is 60 and a second block is needed. The longest
    // case, 56 waiting, takes 64 + 8 = 72 bytes, the size of pad.
    size_t padlen = (used < 56 ? 56 : 120) - used;
    for (int i = 0; i < 8; ++i)
        pad[padlen + size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
    md4_update(&m, pad, padlen + 8);
    uint32_t const words[4] = {m.a, m.b, m.c, m.d};
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
    return TELKE_OK;
}

// The libcrypto digests: the context memory holds one EVP_MD_CTX pointer.
EVP_MD_CTX*& evp(void* context)
{
    return *static_cast<EVP_MD_CTX**>(context);
}

// On failure nothing is left allocated and the context memory is not written, so the final
// function must not be called. start_failure lets each digest choose its own code for a refused
// start.
TELKcode evp_init(void* context, EVP_MD const* md, TELKcode start_failure)
{
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    if (!EVP_DigestInit_ex(c, md, nullptr)) {
        EVP_MD_CTX_free(c);
        return start_failure;
    }
    evp(context) = c;
    return TELKE_OK;
}

TELKcode md5_init(void* context)
{
    return evp_init(context, EVP_md5(), TELKE_OUT_OF_MEMORY);
}
TELKcode sha256_init(void* context)
{
    return evp_init(context, EVP_sha256(), TELKE_FAILED_INIT);
}
TELKcode sha1_init(void* context)
{
    return evp_init(context, EVP_sha1(), TELKE_FAILED_INIT);
}
TELKcode sha512_256_init(void* context)
{
    return evp_init(context, EVP_sha512_256(), TELKE_FAILED_INIT);
}

// Feeding cannot report through the descriptor, so a failed feed is remembered by dropping the
// context's digest, which makes the final step fail.
void evp_update(void* context, unsigned char const* bytes, size_t length)
{
    EVP_MD_CTX* c = evp(context);
    if (EVP_MD_CTX_get0_md(c) && length && !EVP_DigestUpdate(c, bytes, length))
        EVP_MD_CTX_reset(c);
}

// Frees the libcrypto context whether or not the digest succeeded. A context whose digest was
// dropped by evp_update ends here with TELKE_SSL_CIPHER.
TELKcode evp_final(unsigned char* out, void* context)
{
    EVP_MD_CTX* c = evp(context);
    bool ok = EVP_MD_CTX_get0_md(c) && EVP_DigestFinal_ex(c, out, nullptr);
    EVP_MD_CTX_free(c);
    evp(context) = nullptr;
    return ok ? TELKE_OK : TELKE_SSL_CIPHER;
}

// Runs a whole digest in stack memory. The buffer has the size of the MD4 state, which also holds
// the pointer of the libcrypto digests; a descriptor with a larger context_size must not be passed
// here.
TELKcode one_shot(HashParams const& p, unsigned char* out, void const* bytes, size_t length)
{
    alignas(std::max_align_t) unsigned char context[sizeof(Md4State)];
    static_assert(sizeof(Md4State) >= sizeof(EVP_MD_CTX*));
    TELK_TRY(p.init(context));
    p.update(context, static_cast<unsigned char const*>(bytes), length);
    return p.final(out, context);
}

// Context memory starts at a multiple of this after a record's header.
constexpr size_t align_up(size_t n)
{
    // Rounds up to the next multiple: with an alignment of 16, 8 becomes 16, 16 stays and 17
    // becomes 32.
    return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

} // namespace

namespace {
// The sizes here drive the generic code below: context_size decides how much memory is set aside
// behind a header, block_size the length of the HMAC pads and result_size the bytes passed from
// the inner hash to the outer.
constexpr HashParams kMd4 = {
    .init = md4_init,
    .update = md4_update,
    .final = md4_final,
    .context_size = sizeof(Md4State),
    .block_size = 64,
    .result_size = MD4_DIGEST_LENGTH,
};
constexpr HashParams kMd5 = {
    .init = md5_init,
    .update = evp_update,
    .final = evp_final,
    .context_size = sizeof(EVP_MD_CTX*),
    .block_size = 64,
    .result_size = MD5_DIGEST_LENGTH,
};
constexpr HashParams kSha1 = {
    .init = sha1_init,
    .update = evp_update,
    .final = evp_final,
    .context_size = sizeof(EVP_MD_CTX*),
    .block_size = 64,
    .result_size = SHA1_DIGEST_LENGTH,
};
constexpr HashParams kSha256 = {
    .init = sha256_init,
    .update = evp_update,
    .final = evp_final,
    .context_size = sizeof(EVP_MD_CTX*),
    .block_size = 64,
    .result_size = SHA256_DIGEST_LENGTH,
};
// Its block is 128 bytes, twice that of the others, so HMAC keys up to that length are used
// unhashed.
constexpr HashParams kSha512_256 = {
    .init = sha512_256_init,
    .update = evp_update,
    .final = evp_final,
    .context_size = sizeof(EVP_MD_CTX*),
    .block_size = 128,
    .result_size = SHA512_256_DIGEST_LENGTH,
};
} // namespace

// constinit guarantees that the descriptors are filled in before any dynamic initialisation runs,
// so other static objects may use them.
constinit HashParams const md4_params = kMd4;
constinit HashParams const md5_params = kMd5;
constinit HashParams const hmac_md5_params = kMd5;
constinit HashParams const sha1_params = kSha1;
constinit HashParams const sha256_params = kSha256;
constinit HashParams const hmac_sha256_params = kSha256;
constinit HashParams const sha512_256_params = kSha512_256;

// Needs no allocation and no libcrypto, so there is no failure to report.
void md4_digest(void const* bytes, size_t length, unsigned char out[16])
{
    Md4State m;
    (void)md4_init(&m);
    md4_update(&m, static_cast<unsigned char const*>(bytes), length);
    (void)md4_final(out, &m);
}

TELKcode md5_digest(unsigned char out[16], void const* bytes, size_t length)
{
    TELKcode rc = one_shot(md5_params, out, bytes, length);
    // Every failure, including one while feeding or finishing, is reported as out of memory.
    return rc == TELKE_OK ? rc : TELKE_OUT_OF_MEMORY;
}

TELKcode sha1_digest(unsigned char out[20], void const* bytes, size_t length)
{
    return one_shot(sha1_params, out, bytes, length);
}

TELKcode sha256_digest(unsigned char out[32], void const* bytes, size_t length)
{
    return one_shot(sha256_params, out, bytes, length);
}

TELKcode sha512_256_digest(unsigned char out[32], void const* bytes, size_t length)
{
    return one_shot(sha512_256_params, out, bytes, length);
}

// The header of a running digest; the descriptor's context memory follows it in the same
// allocation, at kDigestHeader bytes from the start.
struct DigestContext {
    HashParams const* params;
};

namespace {
constexpr size_t kDigestHeader = align_up(sizeof(DigestContext));
unsigned char* digest_memory(DigestContext* c)
{
    return reinterpret_cast<unsigned char*>(c) + kDigestHeader;
}
} // namespace

DigestContext* digest_init(HashParams const* params)
{
    void* mem = tmalloc(kDigestHeader + params->context_size);
    if (!mem)
        return nullptr;
    auto* c = new (mem) DigestContext{params};
    // A failed init has already cleaned up after itself, so only the block remains to be freed.
    if (params->init(digest_memory(c)) != TELKE_OK) {
        tfree(mem);
        return nullptr;
    }
    return c;
}

void digest_update(DigestContext* context, void const* bytes, size_t length)
{
    context->params->update(digest_memory(context), static_cast<unsigned char const*>(bytes), length);
}

// Ends the context's life on success and failure alike; context must not be used afterwards.
TELKcode digest_final(DigestContext* context, unsigned char* out)
{
    TELKcode rc = context->params->final(out, digest_memory(context));
    tfree(context);
    return rc;
}

// The largest hash block any descriptor here has (SHA-512/256).
constexpr size_t kHmacBlockMax = 128;

// A running HMAC. The three pointers lead into the same allocation as this header, so one tfree
// releases everything except what the hash contexts themselves hold.
struct HmacContext {
    HashParams const* params;
    unsigned char* inner;
    unsigned char* outer;
    unsigned char* result;
};

HmacContext* hmac_init(HashParams const* params, void const* key, size_t key_length)
{
    // The pads live in fixed arrays of kHmacBlockMax bytes, and a hashed key must fit into one
    // block.
    if (params->block_size > kHmacBlockMax || params->result_size > params->block_size)
        return nullptr;
    size_t ctx_size = align_up(params->context_size);
    // Laid out as header, inner context, outer context, result. For SHA-256 with 8-byte pointers
    // and an alignment of 16 that is 32 + 16 + 16 + 32 = 96 bytes.
    void* mem = tmalloc(align_up(sizeof(HmacContext)) + 2 * ctx_size + params->result_size);
    if (!mem)
        return nullptr;
    auto* base = static_cast<unsigned char*>(mem);
    auto* h = new (mem) HmacContext{params, base + align_up(sizeof(HmacContext)), nullptr, nullptr};
    h->outer = h->inner + ctx_size;
    h->result = h->outer + ctx_size;

    auto const* k = static_cast<unsigned char const*>(key);
    // With SHA-256, a 100-byte key shrinks to its 32-byte digest, while one of exactly 64 bytes is
    // used as it is.
    if (key_length > params->block_size) {
        // RFC 2104: a long key is replaced by its digest, computed in the result room.
        if (params->init(h->inner) != TELKE_OK) {
            tfree(mem);
            return nullptr;
        }
        params->update(h->inner, k, key_length);
        if (params->final(h->result, h->inner) != TELKE_OK) {
            tfree(mem);
            return nullptr;
        }
        k = h->result;
        key_length = params->result_size;
    }
    // The inner context is started afresh: hashing a long key finished its earlier use.
    if (params->init(h->inner) != TELKE_OK) {
        tfree(mem);
        return nullptr;
    }
    if (params->init(h->outer) != TELKE_OK) {
        // Called only to release what the inner context holds; the digest is thrown away.
        unsigned char scratch[64];
        (void)params->final(scratch, h->inner);
        tfree(mem);
        return nullptr;
    }
    unsigned char ipad[kHmacBlockMax], opad[kHmacBlockMax];
    for (size_t i = 0; i < params->block_size; ++i) {
        // Keys shorter than a block are extended with zero bytes.
        unsigned char kb = i < key_length ? k[i] : 0;
        ipad[i] = kb ^ 0x36;
        opad[i] = kb ^ 0x5c;
    }
    // Both hashes take their pad block now, so the key itself is not needed after this call and
    // the message can go straight to the inner hash.
    params->update(h->inner, ipad, params->block_size);
    params->update(h->outer, opad, params->block_size);
    return h;
}

void hmac_update(HmacContext* context, void const* bytes, size_t length)
{
    context->params->update(context->inner, static_cast<unsigned char const*>(bytes), length);
}

// Hashes the inner digest with the outer context and frees everything. The buffer holds the inner
// digest first and is then overwritten with the HMAC, so out needs room for result_size bytes.
// With out null the result lands in the context and vanishes with it, which serves to abandon a
// computation.
TELKcode hmac_final(HmacContext* context, unsigned char* out)
{
    HashParams const* p = context->params;
    unsigned char* o = out ? out : context->result;
    TELKcode rc = p->final(o, context->inner);
    if (rc == TELKE_OK)
        p->update(context->outer, o, p->result_size);
    // Runs even after the inner hash failed, because it also releases the outer context; the first
    // error is the one returned.
    TELKcode rc2 = p->final(o, context->outer);
    tfree(context);
    return rc != TELKE_OK ? rc : rc2;
}

TELKcode hmac_compute(HashParams const* params, void const* key, size_t key_length, void const* data,
                      size_t data_length, unsigned char* out)
{
    HmacContext* h = hmac_init(params, key, key_length);
    // hmac_init gives no reason for its null, so an unsuitable descriptor or a failed hash start
    // is reported as out of memory too.
    if (!h)
        return TELKE_OUT_OF_MEMORY;
    hmac_update(h, data, data_length);
    return hmac_final(h, out);
}

} // namespace telk

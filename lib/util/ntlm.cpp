#include "util/ntlm.h"

#include "easy/trace.h"
#include "util/alloc.h"
#include "util/digest.h"
#include "util/rand.h"
#include "util/strcase.h"
#include "util/wallclock.h"

#include <cstddef>
#include <cstring>

// The single-DES primitive NTLM needs is only reachable through the older libcrypto interface (the
// provider interface keeps DES in the legacy provider).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

namespace telk {

namespace {

constexpr unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr size_t kType3Max = 1024;
constexpr size_t kNameMax = 8000000;
// Seconds between 1601-01-01 (the Windows epoch) and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600;

void put16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}
uint32_t get16(unsigned char const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t get32(unsigned char const* p)
{
    return get16(p) | get16(p + 2) << 16;
}

// Feeds text widened to 16-bit little-endian units (each byte, then 0), upper-cased when asked.
enum class Fold { No, Upper };
template <class Feed> void feed_widened(char const* text, size_t length, Fold fold, Feed&& feed)
{
    unsigned char chunk[128];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = fold == Fold::Upper ? ascii_toupper(text[i]) : text[i];
        chunk[used++] = static_cast<unsigned char>(c);
        chunk[used++] = 0;
        if (used == sizeof chunk) {
            feed(chunk, used);
            used = 0;
        }
    }
    if (used)
        feed(chunk, used);
}

// Expands 7 key bytes into a DES key with odd parity and schedules it (no weak-key check).
void des_schedule(unsigned char const* b, DES_key_schedule* ks)
{
    DES_cblock key;
    key[0] = b[0];
    key[1] = static_cast<unsigned char>(b[0] << 7 | b[1] >> 1);
    key[2] = static_cast<unsigned char>(b[1] << 6 | b[2] >> 2);
    key[3] = static_cast<unsigned char>(b[2] << 5 | b[3] >> 3);
    key[4] = static_cast<unsigned char>(b[3] << 4 | b[4] >> 4);
    key[5] = static_cast<unsigned char>(b[4] << 3 | b[5] >> 5);
    key[6] = static_cast<unsigned char>(b[5] << 2 | b[6] >> 6);
    key[7] = static_cast<unsigned char>(b[6] << 1);
    DES_set_odd_parity(&key);
    DES_set_key_unchecked(&key, ks);
}

void des_encrypt(unsigned char const* key7, unsigned char const* in, unsigned char* out)
{
    DES_key_schedule ks;
    des_schedule(key7, &ks);
    DES_cblock block;
    memcpy(block, in, 8);
    DES_cblock result;
    DES_ecb_encrypt(&block, &result, &ks, DES_ENCRYPT);
    memcpy(out, result, 8);
}

void store_message(BufRef* out, unsigned char* bytes, size_t length)
{
    out->set(bytes, length, telk_free);
}

} // namespace

void ntlm_clear(NtlmContext* ntlm)
{
    tfree_and_null(ntlm->target_info);
    ntlm->target_info_length = 0;
}

void ntlm_nt_hash(char const* password, unsigned char out[24])
{
    alignas(std::max_align_t) unsigned char context[MD4_CONTEXT_SIZE];
    (void)md4_params.init(context);
    feed_widened(password ? password : "", password ? strlen(password) : 0, Fold::No,
                 [&](unsigned char const* p, size_t n) { md4_params.update(context, p, n); });
    (void)md4_params.final(out, context);
    memset(out + 16, 0, 8);
}

void ntlm_lm_hash(char const* password, unsigned char out[24])
{
    static constexpr unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    unsigned char pw[14] = {};
    size_t len = password ? strlen(password) : 0;
    for (size_t i = 0; i < len && i < sizeof pw; ++i)
        pw[i] = static_cast<unsigned char>(ascii_toupper(password[i]));
    des_encrypt(pw, kMagic, out);
    des_encrypt(pw + 7, kMagic, out + 8);
    memset(out + 16, 0, 8);
}

TELKcode ntlm_v2_hash(char const* user, size_t user_length, char const* domain, size_t domain_length,
                      unsigned char const nt_hash[16], unsigned char out[16])
{
    if (user_length > kNameMax || domain_length > kNameMax)
        return TELKE_OUT_OF_MEMORY;
    HmacContext* h = hmac_init(&hmac_md5_params, nt_hash, 16);
    if (!h)
        return TELKE_OUT_OF_MEMORY;
    auto feed = [&](unsigned char const* p, size_t n) { hmac_update(h, p, n); };
    feed_widened(user, user_length, Fold::Upper, feed);
    feed_widened(domain, domain_length, Fold::No, feed);
    return hmac_final(h, out);
}

void ntlm_des_response(unsigned char const hash[21], unsigned char const challenge[8], unsigned char out[24])
{
    des_encrypt(hash, challenge, out);
    des_encrypt(hash + 7, challenge, out + 8);
    des_encrypt(hash + 14, challenge, out + 16);
}

TELKcode ntlm_lmv2_response(unsigned char const v2_hash[16], unsigned char const client_challenge[8],
                            unsigned char const server_challenge[8], unsigned char out[24])
{
    unsigned char data[16];
    memcpy(data, server_challenge, 8);
    memcpy(data + 8, client_challenge, 8);
    TELK_TRY(hmac_compute(&hmac_md5_params, v2_hash, 16, data, sizeof data, out));
    memcpy(out + 16, client_challenge, 8);
    return TELKE_OK;
}

TELKcode ntlm_v2_response(unsigned char const v2_hash[16], unsigned char const client_challenge[8],
                          NtlmContext const* ntlm, time_t when, unsigned char** out, size_t* out_length)
{
    *out = nullptr;
    *out_length = 0;
    size_t length = 48 + size_t(ntlm->target_info_length);
    auto* block = static_cast<unsigned char*>(tcalloc(1, length));
    if (!block)
        return TELKE_OUT_OF_MEMORY;
    // 100-nanosecond intervals since 1601, in 64 bits.
    uint64_t stamp = (uint64_t(int64_t(when)) + uint64_t(kEpochDelta)) * 10000000u;
    block[16] = 1;
    block[17] = 1;
    put32(block + 24, uint32_t(stamp));
    put32(block + 28, uint32_t(stamp >> 32));
    memcpy(block + 32, client_challenge, 8);
    if (ntlm->target_info_length)
        memcpy(block + 44, ntlm->target_info, ntlm->target_info_length);

    HmacContext* h = hmac_init(&hmac_md5_params, v2_hash, 16);
    if (!h) {
        tfree(block);
        return TELKE_OUT_OF_MEMORY;
    }
    hmac_update(h, ntlm->challenge, 8);
    hmac_update(h, block + 16, length - 16);
    TELKcode rc = hmac_final(h, block);
    if (rc != TELKE_OK) {
        tfree(block);
        return rc;
    }
    *out = block;
    *out_length = length;
    return TELKE_OK;
}

TELKcode ntlm_type1(NtlmContext* ntlm, BufRef* out)
{
    ntlm_clear(ntlm);
    auto* msg = static_cast<unsigned char*>(tcalloc(1, 32));
    if (!msg)
        return TELKE_OUT_OF_MEMORY;
    memcpy(msg, kSignature, 8);
    put32(msg + 8, 1);
    put32(msg + 12, NTLMFLAG_NEGOTIATE_OEM | NTLMFLAG_REQUEST_TARGET | NTLMFLAG_NEGOTIATE_NTLM_KEY |
                        NTLMFLAG_NEGOTIATE_ALWAYS_SIGN | NTLMFLAG_NEGOTIATE_NTLM2_KEY);
    // The domain and workstation descriptors stay zero: they are optional in a negotiate message.
    store_message(out, msg, 32);
    return TELKE_OK;
}

TELKcode ntlm_decode_type2(Transfer* t, unsigned char const* message, size_t length, NtlmContext* ntlm)
{
    static constexpr char kBad[] = "NTLM handshake failure (bad type-2 message)";
    ntlm->flags = 0;
    if (length < 32 || memcmp(message, kSignature, 8) != 0 || get32(message + 8) != 2) {
        if (t)
            Telk_infof(t, "%s", kBad);
        return TELKE_BAD_CONTENT_ENCODING;
    }
    ntlm->flags = get32(message + 20);
    memcpy(ntlm->challenge, message + 24, 8);
    if (!(ntlm->flags & NTLMFLAG_NEGOTIATE_TARGET_INFO) || length < 48) {
        ntlm_clear(ntlm);
        return TELKE_OK;
    }
    size_t info_length = get16(message + 40);
    size_t info_offset = get32(message + 44);
    if (info_length == 0) {
        ntlm_clear(ntlm);
        return TELKE_OK;
    }
    // The block must lie after the fixed part of the message and wholly inside it.
    if (info_offset < 48 || info_offset > length || info_length > length - info_offset) {
        if (t) {
            Telk_infof(t, "%s. Target Info Offset Len is set incorrect by the peer", kBad);
            Telk_infof(t, "%s", kBad);
        }
        return TELKE_BAD_CONTENT_ENCODING;
    }
    auto* copy = static_cast<unsigned char*>(tmemdup(message + info_offset, info_length));
    if (!copy) {
        if (t)
            Telk_infof(t, "%s", kBad);
        return TELKE_OUT_OF_MEMORY;
    }
    ntlm_clear(ntlm);
    ntlm->target_info = copy;
    ntlm->target_info_length = uint32_t(info_length);
    return TELKE_OK;
}

TELKcode ntlm_type3(Transfer* t, char const* user, char const* password, NtlmContext* ntlm, BufRef* out)
{
    static constexpr char kWorkstation[] = "WORKSTATION";
    if (!user)
        user = "";
    // "DOMAIN\user" or "DOMAIN/user"; the backslash wins when both appear.
    char const* sep = strchr(user, '\\');
    if (!sep)
        sep = strchr(user, '/');
    char const* domain = "";
    size_t domain_len = 0;
    if (sep) {
        domain = user;
        domain_len = size_t(sep - user);
        user = sep + 1;
    }
    size_t user_len = strlen(user);

    unsigned char lm_field[24];
    unsigned char nt_v1[24];
    unsigned char* nt_v2 = nullptr;
    unsigned char const* nt_field = nt_v1;
    size_t nt_len = 24;
    if (ntlm->flags & NTLMFLAG_NEGOTIATE_NTLM2_KEY) {
        if (88 + 48 + size_t(ntlm->target_info_length) > kType3Max) {
            if (t)
                Telk_failf(t, "incoming NTLM message too big");
            return TELKE_OUT_OF_MEMORY;
        }
        unsigned char client_challenge[8];
        TELK_TRY(fill_random(t, client_challenge, sizeof client_challenge));
        unsigned char nt_hash[24];
        ntlm_nt_hash(password, nt_hash);
        unsigned char v2_hash[16];
        TELK_TRY(ntlm_v2_hash(user, user_len, domain, domain_len, nt_hash, v2_hash));
        TELK_TRY(ntlm_lmv2_response(v2_hash, client_challenge, ntlm->challenge, lm_field));
        TELK_TRY(ntlm_v2_response(v2_hash, client_challenge, ntlm, Telk_wall_time(), &nt_v2, &nt_len));
        nt_field = nt_v2;
    } else {
        unsigned char hash[24];
        ntlm_nt_hash(password, hash);
        ntlm_des_response(hash, ntlm->challenge, nt_v1);
        ntlm_lm_hash(password, hash);
        ntlm_des_response(hash, ntlm->challenge, lm_field);
    }

    bool unicode = (ntlm->flags & NTLMFLAG_NEGOTIATE_UNICODE) != 0;
    size_t unit = unicode ? 2 : 1;
    size_t d = domain_len * unit, u = user_len * unit, hlen = (sizeof kWorkstation - 1) * unit;
    // Lengths are compared one by one first so that the sum cannot wrap.
    if (domain_len >= kType3Max || user_len >= kType3Max || 88 + nt_len + d + u + hlen >= kType3Max) {
        tfree(nt_v2);
        if (t)
            Telk_failf(t, "user + domain + hostname too big");
        return TELKE_OUT_OF_MEMORY;
    }
    size_t total = 88 + nt_len + d + u + hlen;
    auto* msg = static_cast<unsigned char*>(tcalloc(1, total));
    if (!msg) {
        tfree(nt_v2);
        return TELKE_OUT_OF_MEMORY;
    }
    memcpy(msg, kSignature, 8);
    put32(msg + 8, 3);
    auto descriptor = [&](size_t at, size_t len, size_t offset) {
        put16(msg + at, uint32_t(len));
        put16(msg + at + 2, uint32_t(len));
        put32(msg + at + 4, uint32_t(offset));
    };
    size_t off_domain = 88 + nt_len, off_user = off_domain + d, off_host = off_user + u;
    descriptor(12, 24, 64);
    descriptor(20, nt_len, 88);
    descriptor(28, d, off_domain);
    descriptor(36, u, off_user);
    descriptor(44, hlen, off_host);
    put32(msg + 60, ntlm->flags);
    memcpy(msg + 64, lm_field, 24);
    memcpy(msg + 88, nt_field, nt_len);
    tfree(nt_v2);
    auto put_text = [&](size_t at, char const* text, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            msg[at + i * unit] = static_cast<unsigned char>(text[i]);
            if (unicode)
                msg[at + i * unit + 1] = 0;
        }
    };
    put_text(off_domain, domain, domain_len);
    put_text(off_user, user, user_len);
    put_text(off_host, kWorkstation, sizeof kWorkstation - 1);
    store_message(out, msg, total);
    ntlm_clear(ntlm);
    return TELKE_OK;
}

} // namespace telk

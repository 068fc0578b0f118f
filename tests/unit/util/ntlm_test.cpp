// The NTLM core: the MS-NLMP section 4.2 examples for the hashes and responses, and the three messages.
#include "support/alloc_hooks.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/hex.h"
#include "util/ntlm.h"
#include "util/wallclock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk::BufRef;
using Bytes = std::vector<unsigned char>;

std::string hex(unsigned char const* p, size_t n)
{
    std::string s(2 * n + 1, '\0');
    telk::hex_encode(p, n, s.data(), s.size());
    s.pop_back();
    return s;
}

Bytes unhex(std::string const& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

void put16(Bytes& b, size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
unsigned get16(unsigned char const* p)
{
    return p[0] | unsigned(p[1]) << 8;
}
uint32_t get32(unsigned char const* p)
{
    return get16(p) | uint32_t(get16(p + 2)) << 16;
}

// The MS-NLMP example values.
unsigned char const kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
unsigned char const kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
// AV pairs: NetBIOS domain "Domain", NetBIOS computer "Server", end of list.
std::string const kTargetInfo = "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";

// A type-2 message: 48 fixed bytes (the target information descriptor inside), then the block.
Bytes type2(uint32_t flags, Bytes const& info = {}, size_t info_offset = 48, size_t total = 0)
{
    Bytes m(total ? total : 48 + info.size(), 0);
    memcpy(m.data(), "NTLMSSP", 8);
    put32(m, 8, 2);
    put32(m, 20, flags);
    memcpy(m.data() + 24, kServerChallenge, 8);
    put16(m, 40, unsigned(info.size()));
    put16(m, 42, unsigned(info.size()));
    put32(m, 44, uint32_t(info_offset));
    if (!info.empty() && info_offset + info.size() <= m.size())
        memcpy(m.data() + info_offset, info.data(), info.size());
    return m;
}

Bytes prefix(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

struct Descriptor {
    unsigned length;
    uint32_t offset;
};
Descriptor field(BufRef const& msg, size_t at)
{
    EXPECT_EQ(get16(msg.pointer() + at), get16(msg.pointer() + at + 2)) << "length and allocated";
    return {get16(msg.pointer() + at), get32(msg.pointer() + at + 4)};
}

} // namespace

TEST(Ntlm, HashesAndResponsesMatchTheSpecificationExamples)
{
    unsigned char nt[24], lm[24], out[24], v2[16];
    telk::ntlm_nt_hash("Password", nt);
    EXPECT_EQ(hex(nt, 24), "a4f49c406510bdcab6824ee7c30fd852" + std::string(16, '0'));
    telk::ntlm_lm_hash("Password", lm);
    EXPECT_EQ(hex(lm, 24), "e52cac67419a9a224a3b108f3fa6cb6d" + std::string(16, '0'));
    // The LM hash upper-cases and uses 14 characters only.
    unsigned char lm2[24];
    telk::ntlm_lm_hash("PASSWORD", lm2);
    EXPECT_EQ(hex(lm2, 24), hex(lm, 24));
    telk::ntlm_lm_hash("abcdefghijklmnXYZ", lm);
    telk::ntlm_lm_hash("ABCDEFGHIJKLMN", lm2);
    EXPECT_EQ(hex(lm2, 24), hex(lm, 24));

    telk::ntlm_nt_hash("Password", nt);
    telk::ntlm_des_response(nt, kServerChallenge, out);
    EXPECT_EQ(hex(out, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    telk::ntlm_lm_hash("Password", lm);
    telk::ntlm_des_response(lm, kServerChallenge, out);
    EXPECT_EQ(hex(out, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");

    ASSERT_EQ(telk::ntlm_v2_hash("User", 4, "Domain", 6, nt, v2), TELKE_OK);
    EXPECT_EQ(hex(v2, 16), "0c868a403bfd7a93a3001ef22ef02e3f");
    // Only the user name is upper-cased.
    unsigned char v2b[16];
    ASSERT_EQ(telk::ntlm_v2_hash("user", 4, "Domain", 6, nt, v2b), TELKE_OK);
    EXPECT_EQ(hex(v2b, 16), hex(v2, 16));
    ASSERT_EQ(telk::ntlm_v2_hash("User", 4, "DOMAIN", 6, nt, v2b), TELKE_OK);
    EXPECT_NE(hex(v2b, 16), hex(v2, 16));

    ASSERT_EQ(telk::ntlm_lmv2_response(v2, kClientChallenge, kServerChallenge, out), TELKE_OK);
    EXPECT_EQ(hex(out, 24), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

    Bytes info = unhex(kTargetInfo);
    telk::NtlmContext ctx{};
    memcpy(ctx.challenge, kServerChallenge, 8);
    ctx.target_info = info.data();
    ctx.target_info_length = uint32_t(info.size());
    unsigned char* block = nullptr;
    size_t len = 0;
    // The example's time stamp is 0: the Windows epoch, 1601.
    ASSERT_EQ(telk::ntlm_v2_response(v2, kClientChallenge, &ctx, time_t(-11644473600LL), &block, &len),
              TELKE_OK);
    ASSERT_EQ(len, 48 + info.size());
    EXPECT_EQ(hex(block, 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(hex(block + 16, 28), "0101000000000000"
                                   "0000000000000000"
                                   "aaaaaaaaaaaaaaaa"
                                   "00000000");
    EXPECT_EQ(hex(block + 44, info.size()), kTargetInfo);
    EXPECT_EQ(hex(block + 44 + info.size(), 4), "00000000");
    telk::tfree(block);

    // The time stamp: 100 ns units since 1601, little-endian, beyond 32 bits.
    ctx.target_info_length = 0;
    ASSERT_EQ(telk::ntlm_v2_response(v2, kClientChallenge, &ctx, time_t(1700000000), &block, &len), TELKE_OK);
    uint64_t stamp = get32(block + 24) | uint64_t(get32(block + 28)) << 32;
    EXPECT_EQ(stamp, (1700000000ull + 11644473600ull) * 10000000ull);
    telk::tfree(block);
}

TEST(Ntlm, Type1IsFixed)
{
    telk::NtlmContext ctx{};
    ctx.target_info = static_cast<unsigned char*>(telk::tmemdup("old", 3));
    ctx.target_info_length = 3;
    BufRef msg;
    ASSERT_EQ(telk::ntlm_type1(&ctx, &msg), TELKE_OK);
    EXPECT_EQ(ctx.target_info, nullptr);
    EXPECT_EQ(ctx.target_info_length, 0u);
    ASSERT_EQ(msg.length(), 32u);
    EXPECT_EQ(hex(msg.pointer(), 32), "4e544c4d53535000"
                                      "01000000"
                                      "06820800"
                                      "0000000000000000"
                                      "0000000000000000");
    char* text = nullptr;
    size_t len = 0;
    ASSERT_EQ(telk::base64_encode(msg.pointer(), msg.length(), &text, &len), TELKE_OK);
    EXPECT_EQ(len, 44u);
    EXPECT_STREQ(text, "TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=");
    telk::tfree(text);
}

TEST(Ntlm, Type2BoundsChecks)
{
    constexpr uint32_t kInfo = telk::NTLMFLAG_NEGOTIATE_TARGET_INFO;
    Bytes const ten(10, 0x41);
    Bytes bad_signature = type2(0);
    bad_signature[0] = 'X';
    Bytes type3 = type2(0);
    type3[8] = 3;
    struct Case {
        char const* what;
        Bytes msg;
        TELKcode rc;
        size_t info_length;
    } const cases[] = {
        {"31 bytes", prefix(type2(0), 31), TELKE_BAD_CONTENT_ENCODING, 0},
        {"wrong signature", bad_signature, TELKE_BAD_CONTENT_ENCODING, 0},
        {"type 3", type3, TELKE_BAD_CONTENT_ENCODING, 0},
        {"32 bytes, no target info", prefix(type2(0), 32), TELKE_OK, 0},
        {"flag set, 40 bytes", prefix(type2(kInfo, ten), 40), TELKE_OK, 0},
        {"offset 40 inside the header", type2(kInfo, ten, 40, 60), TELKE_BAD_CONTENT_ENCODING, 0},
        {"length 0 at offset 40", type2(kInfo, {}, 40, 60), TELKE_OK, 0},
        {"block ends past the message", type2(kInfo, ten, 52, 60), TELKE_BAD_CONTENT_ENCODING, 0},
        {"offset beyond the message", type2(kInfo, ten, 0xFFFFFFF0u, 60), TELKE_BAD_CONTENT_ENCODING, 0},
        {"block ends at the message end", type2(kInfo, ten, 50, 60), TELKE_OK, 10},
        {"block without the flag", type2(0, ten), TELKE_OK, 0},
        {"block", type2(kInfo, ten), TELKE_OK, 10},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        telk::NtlmContext ctx{};
        ASSERT_EQ(telk::ntlm_decode_type2(nullptr, c.msg.data(), c.msg.size(), &ctx), c.rc);
        EXPECT_EQ(ctx.target_info_length, c.info_length);
        EXPECT_EQ(ctx.target_info != nullptr, c.info_length > 0);
        if (c.rc == TELKE_OK) {
            EXPECT_EQ(hex(ctx.challenge, 8), "0123456789abcdef");
        }
        if (c.info_length) {
            EXPECT_EQ(hex(ctx.target_info, c.info_length), hex(ten.data(), 10));
        }
        telk::ntlm_clear(&ctx);
    }
}

TEST(Ntlm, Type3SplitsTheDomainAndAnswersNtlmV1)
{
    constexpr uint32_t flags = telk::NTLMFLAG_NEGOTIATE_UNICODE | telk::NTLMFLAG_NEGOTIATE_NTLM_KEY;
    Bytes t2 = type2(flags);
    telk::NtlmContext ctx{};
    ASSERT_EQ(telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx), TELKE_OK);
    BufRef msg;
    ASSERT_EQ(telk::ntlm_type3(nullptr, "DOM\\user", "Password", &ctx, &msg), TELKE_OK);
    unsigned char const* m = msg.pointer();
    EXPECT_EQ(hex(m, 12), "4e544c4d53535000"
                          "03000000");
    Descriptor lm = field(msg, 12), nt = field(msg, 20), dom = field(msg, 28), usr = field(msg, 36),
               host = field(msg, 44);
    EXPECT_EQ(lm.length, 24u);
    EXPECT_EQ(lm.offset, 64u);
    EXPECT_EQ(nt.length, 24u);
    EXPECT_EQ(nt.offset, 88u);
    EXPECT_EQ(dom.length, 6u);
    EXPECT_EQ(usr.length, 8u);
    EXPECT_EQ(host.length, 22u);
    EXPECT_EQ(dom.offset, 112u);
    EXPECT_EQ(usr.offset, 118u);
    EXPECT_EQ(host.offset, 126u);
    EXPECT_EQ(msg.length(), 148u);
    EXPECT_EQ(get32(m + 60), flags);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(m + 112), 6), std::string("D\0O\0M\0", 6));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(m + 118), 8), std::string("u\0s\0e\0r\0", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(m + 126), 22),
              std::string("W\0O\0R\0K\0S\0T\0A\0T\0I\0O\0N\0", 22));
    EXPECT_EQ(hex(m + 88, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(hex(m + 64, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");

    // "/" separates as well, and OEM strings are copied as bytes.
    t2 = type2(telk::NTLMFLAG_NEGOTIATE_OEM);
    ASSERT_EQ(telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx), TELKE_OK);
    ASSERT_EQ(telk::ntlm_type3(nullptr, "DOM/user", "pw", &ctx, &msg), TELKE_OK);
    EXPECT_EQ(field(msg, 28).length, 3u);
    EXPECT_EQ(field(msg, 36).length, 4u);
    EXPECT_EQ(field(msg, 44).length, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(msg.pointer() + 112), 7), "DOMuser");
    // Without a separator the domain is empty.
    ASSERT_EQ(telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx), TELKE_OK);
    ASSERT_EQ(telk::ntlm_type3(nullptr, "user", "pw", &ctx, &msg), TELKE_OK);
    EXPECT_EQ(field(msg, 28).length, 0u);
    EXPECT_EQ(field(msg, 36).length, 4u);
}

namespace {
time_t fixed_time()
{
    return 1700000000;
}
} // namespace

TEST(Ntlm, Type3AnswersNtlmV2WithTheTargetInfo)
{
    constexpr uint32_t flags = telk::NTLMFLAG_NEGOTIATE_UNICODE | telk::NTLMFLAG_NEGOTIATE_NTLM2_KEY |
                               telk::NTLMFLAG_NEGOTIATE_TARGET_INFO;
    Bytes info = unhex(kTargetInfo);
    Bytes t2 = type2(flags, info);
    telk::NtlmContext ctx{};
    ASSERT_EQ(telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx), TELKE_OK);
    telk::Telk_set_wall_clock(fixed_time);
    BufRef msg;
    TELKcode rc = telk::ntlm_type3(nullptr, "Domain\\User", "Password", &ctx, &msg);
    telk::Telk_set_wall_clock(nullptr);
    ASSERT_EQ(rc, TELKE_OK);
    EXPECT_EQ(ctx.target_info, nullptr);
    EXPECT_EQ(ctx.target_info_length, 0u);
    unsigned char const* m = msg.pointer();
    Descriptor nt = field(msg, 20);
    ASSERT_EQ(nt.length, 48 + info.size());
    EXPECT_EQ(get32(m + 60), flags);
    unsigned char const* blob = m + 88;
    // The block carries the client challenge that the LMv2 field repeats, the time and the target info.
    EXPECT_EQ(hex(blob + 32, 8), hex(m + 64 + 16, 8));
    EXPECT_EQ(get32(blob + 24) | uint64_t(get32(blob + 28)) << 32,
              (1700000000ull + 11644473600ull) * 10000000ull);
    EXPECT_EQ(hex(blob + 44, info.size()), kTargetInfo);
    // Both proofs verify with the example's NTLMv2 hash over the server challenge.
    Bytes v2 = unhex("0c868a403bfd7a93a3001ef22ef02e3f");
    Bytes data(kServerChallenge, kServerChallenge + 8);
    data.insert(data.end(), blob + 16, blob + nt.length);
    unsigned char proof[16];
    ASSERT_EQ(telk::hmac_compute(&telk::hmac_md5_params, v2.data(), 16, data.data(), data.size(), proof),
              TELKE_OK);
    EXPECT_EQ(hex(proof, 16), hex(blob, 16));
    unsigned char lmv2[24];
    ASSERT_EQ(telk::ntlm_lmv2_response(v2.data(), blob + 32, kServerChallenge, lmv2), TELKE_OK);
    EXPECT_EQ(hex(lmv2, 24), hex(m + 64, 24));
}

TEST(Ntlm, Type3RefusesMessagesOver1024Bytes)
{
    Bytes t2 = type2(telk::NTLMFLAG_NEGOTIATE_UNICODE);
    telk::NtlmContext ctx{};
    ASSERT_EQ(telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx), TELKE_OK);
    BufRef msg;
    // 88 + 24 + 2 * 450 + 22 bytes would exceed the buffer.
    EXPECT_EQ(telk::ntlm_type3(nullptr, std::string(450, 'u').c_str(), "pw", &ctx, &msg),
              TELKE_OUT_OF_MEMORY);
    EXPECT_EQ(msg.pointer(), nullptr);
    // Just below: 88 + 24 + 2 * 444 + 22 = 1022.
    EXPECT_EQ(telk::ntlm_type3(nullptr, std::string(444, 'u').c_str(), "pw", &ctx, &msg), TELKE_OK);
    // A target information block too large for the NTLMv2 field.
    Bytes big(1000, 0);
    t2 = type2(telk::NTLMFLAG_NEGOTIATE_NTLM2_KEY | telk::NTLMFLAG_NEGOTIATE_TARGET_INFO, big);
    ASSERT_EQ(telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx), TELKE_OK);
    EXPECT_EQ(telk::ntlm_type3(nullptr, "u", "pw", &ctx, &msg), TELKE_OUT_OF_MEMORY);
    telk::ntlm_clear(&ctx);
}

TEST(Ntlm, AllocationFailuresLeaveNothing)
{
    Bytes info = unhex(kTargetInfo);
    Bytes t2 = type2(telk::NTLMFLAG_NEGOTIATE_NTLM2_KEY | telk::NTLMFLAG_NEGOTIATE_TARGET_INFO, info);
    telk_test::sweep_allocation_failures([&] {
        telk::NtlmContext ctx{};
        BufRef msg;
        TELKcode rc = telk::ntlm_type1(&ctx, &msg);
        if (rc == TELKE_OK)
            rc = telk::ntlm_decode_type2(nullptr, t2.data(), t2.size(), &ctx);
        if (rc == TELKE_OK)
            rc = telk::ntlm_type3(nullptr, "D\\u", "p", &ctx, &msg);
        telk::ntlm_clear(&ctx);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
        }
        return rc == TELKE_OK;
    });
}

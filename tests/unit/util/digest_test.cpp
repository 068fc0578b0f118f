// Digests (MD4, MD5, SHA-256, SHA-512/256) one-shot and incremental, and HMAC over the descriptors.
#include "support/alloc_hooks.h"
#include "util/digest.h"
#include "util/hex.h"

#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>

namespace {

// Turns n raw bytes into text that can be compared with the expected strings below. hex_encode
// writes two digits a byte and then a NUL, so the string is made one character longer than the
// digits.
std::string hex(unsigned char const* p, size_t n)
{
    std::string s(2 * n + 1, '\0');
    telk::hex_encode(p, n, s.data(), s.size());
    // Drops the NUL that hex_encode wrote. For 16 bytes the string goes from 33 characters to 32;
    // left in, it would make every comparison with a C string fail.
    s.pop_back();
    return s;
}

// 80 bytes, so more than one 64-byte block. Both strings must stay above kRfcCases, which copies
// them while the globals are being initialised in order of definition.
std::string const kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 62 bytes: the text fits in one 64-byte block, but the padding byte and the 8-byte length no
// longer do (62 + 1 + 8 = 71), so the padding runs into a second block.
std::string const kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One message with its two expected digests, as lowercase hex without separators, the form hex()
// gives.
struct DigestCase {
    std::string in;
    char const* md4;
    char const* md5;
};

// RFC 1320 and RFC 1321, appendix A.5 of each.
DigestCase const kRfcCases[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {kAlnum, "043f8582f241db351ce627e153e7f0e4", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

} // namespace

TEST(Digest, Md4AndMd5KnownAnswers)
{
    for (DigestCase const& c : kRfcCases) {
        SCOPED_TRACE(c.in);
        // Both digests are 16 bytes and share this buffer, so each must be checked before the next
        // call overwrites it. The argument order differs: md4_digest takes the output last,
        // md5_digest takes it first.
        unsigned char out[16];
        telk::md4_digest(c.in.data(), c.in.size(), out);
        EXPECT_EQ(hex(out, 16), c.md4);
        ASSERT_EQ(telk::md5_digest(out, c.in.data(), c.in.size()), TELKE_OK);
        EXPECT_EQ(hex(out, 16), c.md5);
    }
}

TEST(Digest, Sha256AndSha512_256KnownAnswers)
{
    // FIPS 180-4 examples: one block, and the two-block message of 448 bits.
    std::string const two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // 112 bytes. SHA-512/256 works on 128-byte blocks and pads with at least one byte and a
    // 16-byte length, so 112 + 1 + 16 = 129 needs a second block, just as 56 + 1 + 8 = 65 does for
    // SHA-256.
    std::string const sha512_two_block =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
        "klmnopqrlmnopqrsmnopqrstnopqrstu";
    // The flag picks the function under test; the expected text is 64 hex digits for both, as each
    // digest has 32 bytes.
    struct Case {
        std::string in;
        bool sha512_256;
        char const* out;
    } const cases[] = {
        {"abc", false, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {two_block, false, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"", false, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", true, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {sha512_two_block, true, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
        {"", true, "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char out[32];
        TELKcode rc = c.sha512_256 ? telk::sha512_256_digest(out, c.in.data(), c.in.size())
                                   : telk::sha256_digest(out, c.in.data(), c.in.size());
        ASSERT_EQ(rc, TELKE_OK);
        EXPECT_EQ(hex(out, 32), c.out);
    }
}

// Feeding a message in two pieces split at every position gives the one-shot digest, for each
// descriptor: the partial-block handling of MD4 and the platform contexts alike.
TEST(Digest, IncrementalMatchesOneShotAtEverySplit)
{
    // 80 + 62 = 142 bytes: two full 64-byte blocks and 14 bytes over, or one full 128-byte block
    // and 14 bytes over for SHA-512/256.
    std::string const msg = kDigits80 + kAlnum; // crosses two 64-byte blocks
    for (telk::HashParams const* p :
         {&telk::md4_params, &telk::md5_params, &telk::sha256_params, &telk::sha512_256_params}) {
        // Sized for the longest result here. MD4 and MD5 fill only the first 16 bytes, which is
        // why the comparison below stops at result_size: the rest is uninitialised.
        unsigned char whole[32];
        telk::DigestContext* c = telk::digest_init(p);
        ASSERT_NE(c, nullptr);
        telk::digest_update(c, msg.data(), msg.size());
        ASSERT_EQ(telk::digest_final(c, whole), TELKE_OK);
        // Runs up to and including the full size, so the first and last rounds feed an empty piece
        // before or after the whole message.
        for (size_t cut = 0; cut <= msg.size(); ++cut) {
            // A finished context is not used again: each cut starts from a new one, and
            // digest_final is the last call made on it.
            c = telk::digest_init(p);
            ASSERT_NE(c, nullptr);
            telk::digest_update(c, msg.data(), cut);
            telk::digest_update(c, msg.data() + cut, msg.size() - cut);
            unsigned char out[32];
            ASSERT_EQ(telk::digest_final(c, out), TELKE_OK);
            ASSERT_EQ(hex(out, p->result_size), hex(whole, p->result_size)) << "cut " << cut;
        }
    }
}

// RFC 2202 (HMAC-MD5) and RFC 4231 (HMAC-SHA-256): short keys, keys of block size and longer keys that
// are hashed first, and data longer than a block.
TEST(Hmac, RfcKnownAnswers)
{
    std::string const hash_key_first = "Test Using Larger Than Block-Size Key - Hash Key First";
    // The descriptor chooses the hash. The expected text has two digits for each byte of its
    // result_size: 32 for MD5, 64 for the SHA-2 entries.
    struct Case {
        telk::HashParams const* params;
        std::string key;
        std::string data;
        char const* mac;
    } const cases[] = {
        {&telk::hmac_md5_params, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {&telk::hmac_md5_params, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {&telk::hmac_md5_params, std::string(16, '\xaa'), std::string(50, '\xdd'),
         "56be34521d144c88dbb8c733f0e8b3f6"},
        {&telk::hmac_md5_params, std::string(80, '\xaa'), hash_key_first, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {&telk::hmac_sha256_params, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {&telk::hmac_sha256_params, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {&telk::hmac_sha256_params, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {&telk::hmac_sha256_params,
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
         "\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {&telk::hmac_sha256_params, std::string(131, '\xaa'), hash_key_first,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {&telk::hmac_sha256_params, std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // SHA-512/256 has a 128-byte block; this one was computed with Python's hmac module.
        {&telk::sha512_256_params, "key", "The quick brown fox jumps over the lazy dog",
         "7fb65e03577da9151a1016e9c2e514d4d48842857f13927f348588173dca6d89"},
    };
    for (Case const& c : cases) {
        // The expected MAC labels the case, since several keys are bytes that do not print.
        SCOPED_TRACE(c.mac);
        unsigned char out[32];
        ASSERT_EQ(telk::hmac_compute(c.params, c.key.data(), c.key.size(), c.data.data(), c.data.size(), out),
                  TELKE_OK);
        EXPECT_EQ(hex(out, c.params->result_size), c.mac);
        // The same fed in two steps.
        telk::HmacContext* h = telk::hmac_init(c.params, c.key.data(), c.key.size());
        ASSERT_NE(h, nullptr);
        // Splitting after 3 bytes needs data of at least that length, or the subtraction in the
        // next call would wrap around. The shortest entry, "Hi There", has 8.
        telk::hmac_update(h, c.data.data(), 3);
        telk::hmac_update(h, c.data.data() + 3, c.data.size() - 3);
        // Writes over the one-shot result in the same buffer, so the comparison after it checks
        // the incremental MAC only.
        ASSERT_EQ(telk::hmac_final(h, out), TELKE_OK);
        EXPECT_EQ(hex(out, c.params->result_size), c.mac);
    }
}

TEST(Hmac, AllocationFailuresGiveOutOfMemory)
{
    // The lambda returns true only when every step got its memory. A false return means an
    // allocation failed and the error was reported as expected.
    telk_test::sweep_allocation_failures([] {
        unsigned char out[32];
        std::string const key(200, 'k'); // longer than a block: the key digest runs inside the context
        TELKcode rc = telk::hmac_compute(&telk::hmac_sha256_params, key.data(), key.size(), "x", 1, out);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            return false;
        }
        // Reached only once the HMAC has succeeded. digest_init has no error code to give, so a
        // null context is the sign of failure.
        telk::DigestContext* c = telk::digest_init(&telk::md4_params);
        if (!c)
            return false;
        // Finishes with no update at all, the digest of an empty message. MD4 needs just 16 of the
        // 32 bytes in out.
        return telk::digest_final(c, out) == TELKE_OK;
    });
}

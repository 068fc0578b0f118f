// The SASL client on its own: the mechanism names, the "AUTH=" option, the choice of a mechanism and
// the dialogue against scripted server replies, with the messages checked against RFC examples.
#include "proto/sasl.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/bufref.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using namespace telk;

// What the protocol functions saw, as command lines, and the challenge the next reply carries.
struct Wire {
    std::vector<std::string> sent;
    std::string challenge;
};
Wire wire;

TELKcode send_auth(Transfer*, char const* mech, char const* ir)
{
    wire.sent.push_back(std::string("AUTH ") + mech + (ir ? std::string(" ") + ir : ""));
    return TELKE_OK;
}
TELKcode continue_auth(Transfer*, char const*, char const* response)
{
    wire.sent.push_back(response);
    return TELKE_OK;
}
TELKcode cancel_auth(Transfer*, char const*)
{
    wire.sent.push_back("*");
    return TELKE_OK;
}
TELKcode get_message(Transfer*, BufRef* out)
{
    return out->copy(wire.challenge.data(), wire.challenge.size());
}

// The SMTP form: 334 continues, 235 succeeds, an initial response line of at most 504 bytes.
constexpr SaslParams kParams = {
    .service = "smtp",
    .send_auth = send_auth,
    .continue_auth = continue_auth,
    .cancel_auth = cancel_auth,
    .get_message = get_message,
    .max_ir_length = 504,
    .cont_code = 334,
    .final_code = 235,
    .default_mechs = SASL_AUTH_DEFAULT,
    .flags = SASL_FLAG_BASE64,
};

std::string b64(std::string const& s)
{
    char* out = nullptr;
    size_t len = 0;
    if (s.empty())
        return "";
    EXPECT_EQ(base64_encode(s.data(), s.size(), &out, &len), TELKE_OK);
    std::string r(out, len);
    tfree(out);
    return r;
}

SaslCreds creds(char const* user = "user", char const* pass = "secret")
{
    SaslCreds c{};
    c.user = user;
    c.passwd = pass;
    c.host = "mail.example";
    c.port = 587;
    c.user_set = true;
    return c;
}

struct Session {
    SaslState s{};
    explicit Session(SaslCreds const& c, uint16_t offered, unsigned long httpauth = TELKAUTH_BASIC)
    {
        wire = Wire{};
        sasl_init_with(&s, &kParams, c, httpauth);
        s.offered = offered;
    }
    ~Session() { sasl_cleanup(&s); }
    SaslProgress start(bool force_ir = false)
    {
        SaslProgress p = SaslProgress::Done;
        EXPECT_EQ(sasl_start(&s, nullptr, force_ir, &p), TELKE_OK);
        return p;
    }
    // One server reply with the Base64 challenge text.
    TELKcode reply(int code, std::string const& challenge_b64, SaslProgress* p)
    {
        wire.challenge = challenge_b64;
        return sasl_continue(&s, nullptr, code, p);
    }
};

TEST(Sasl, DecodesMechanismNamesOnlyAsWholeWords)
{
    struct {
        char const* text;
        uint16_t bit;
        size_t matched;
    } const cases[] = {
        {"PLAIN", SASL_MECH_PLAIN, 5},
        {"NTLM LOGIN", SASL_MECH_NTLM, 4},
        {"NTLM2", 0, 4},
        {"PLAINX", 0, 5},
        {"CRAM-MD5", SASL_MECH_CRAM_MD5, 8},
        {"SCRAM-SHA-256", SASL_MECH_SCRAM_SHA_256, 13},
        {"SCRAM-SHA-1", SASL_MECH_SCRAM_SHA_1, 11},
        {"plain", 0, 0},
        {"LOGIN_", 0, 5},
        {"XOAUTH2,", SASL_MECH_XOAUTH2, 7},
        {"OAUTHBEARER", SASL_MECH_OAUTHBEARER, 11},
    };
    for (auto const& c : cases) {
        size_t matched = 0;
        EXPECT_EQ(sasl_decode_mech(c.text, std::strlen(c.text), &matched), c.bit) << c.text;
        if (c.bit) {
            EXPECT_EQ(matched, c.matched) << c.text;
        }
    }
}

TEST(Sasl, AuthOptionReplacesThenExtendsTheAllowedSet)
{
    SaslState s{};
    sasl_init_with(&s, &kParams, creds(), TELKAUTH_BASIC);
    EXPECT_EQ(s.preferred, SASL_AUTH_DEFAULT);
    ASSERT_EQ(sasl_parse_url_auth_option(&s, "PLAIN", 5), TELKE_OK);
    ASSERT_EQ(sasl_parse_url_auth_option(&s, "LOGIN", 5), TELKE_OK);
    EXPECT_EQ(s.preferred, SASL_MECH_PLAIN | SASL_MECH_LOGIN);
    ASSERT_EQ(sasl_parse_url_auth_option(&s, "*", 1), TELKE_OK);
    EXPECT_EQ(s.preferred, 0xFFDF);
    EXPECT_EQ(sasl_parse_url_auth_option(&s, "", 0), TELKE_URL_MALFORMAT);
    EXPECT_EQ(sasl_parse_url_auth_option(&s, "PLAINX", 6), TELKE_URL_MALFORMAT);
    EXPECT_EQ(sasl_parse_url_auth_option(&s, "PLAIN LOGIN", 11), TELKE_URL_MALFORMAT);
}

TEST(Sasl, HttpAuthBitsNarrowTheMechanisms)
{
    SaslState s{};
    sasl_init_with(&s, &kParams, creds(), TELKAUTH_NTLM);
    EXPECT_EQ(s.preferred, SASL_MECH_NTLM);
    sasl_init_with(&s, &kParams, creds(), TELKAUTH_BEARER | TELKAUTH_DIGEST);
    EXPECT_EQ(s.preferred, SASL_MECH_XOAUTH2 | SASL_MECH_OAUTHBEARER | SASL_MECH_DIGEST_MD5);
}

// The first command for each situation: the mechanism chosen and its initial response.
TEST(Sasl, ChoosesTheFirstCommand)
{
    SaslCreds bearer = creds();
    bearer.bearer = "tok";
    SaslCreds empty = creds("", "");
    SaslCreds nopass = creds("me", "");
    SaslCreds nouser = creds("", "");
    nouser.user_set = false;
    std::string longuser(600, 'u');
    SaslCreds big = creds(longuser.c_str());
    struct {
        char const* name;
        SaslCreds c;
        uint16_t offered;
        bool ir;
        char const* first; // null: nothing is started
    } const cases[] = {
        {"strongest", creds(), SASL_MECH_PLAIN | SASL_MECH_LOGIN | SASL_MECH_CRAM_MD5, true, "AUTH CRAM-MD5"},
        {"plain-ir", creds(), SASL_MECH_PLAIN, true, nullptr},
        {"plain", creds(), SASL_MECH_PLAIN, false, "AUTH PLAIN"},
        {"empty-plain", empty, SASL_MECH_PLAIN, true, "AUTH PLAIN AAA="},
        {"external", nopass, SASL_MECH_EXTERNAL | SASL_MECH_PLAIN, true, "AUTH EXTERNAL bWU="},
        {"login-ir", creds(), SASL_MECH_LOGIN, true, "AUTH LOGIN dXNlcg=="},
        {"too-long", big, SASL_MECH_PLAIN, true, "AUTH PLAIN"},
        {"no-user", nouser, SASL_MECH_PLAIN, true, nullptr},
        {"oauth-no-token", creds(), SASL_MECH_OAUTHBEARER, true, nullptr},
        {"xoauth2", bearer, SASL_MECH_XOAUTH2 | SASL_MECH_PLAIN, false, "AUTH XOAUTH2"},
    };
    for (auto const& c : cases) {
        Session s(c.c, c.offered);
        if (!std::strcmp(c.name, "external"))
            s.s.preferred |= SASL_MECH_EXTERNAL;
        SaslProgress p = s.start(c.ir);
        if (!std::strcmp(c.name, "plain-ir")) {
            ASSERT_EQ(wire.sent.size(), 1u);
            EXPECT_EQ(wire.sent[0], "AUTH PLAIN " + b64(std::string("\0user\0secret", 12)));
            continue;
        }
        if (!c.first) {
            EXPECT_EQ(p, SaslProgress::Idle) << c.name;
            EXPECT_TRUE(wire.sent.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(p, SaslProgress::InProgress) << c.name;
        ASSERT_EQ(wire.sent.size(), 1u) << c.name;
        EXPECT_EQ(wire.sent[0], c.first) << c.name;
    }
}

TEST(Sasl, CramMd5AnswersTheRfcExample)
{
    Session s(creds("tim", "tanstaaftanstaaf"), SASL_MECH_CRAM_MD5);
    ASSERT_EQ(s.start(), SaslProgress::InProgress);
    SaslProgress p;
    ASSERT_EQ(s.reply(334, b64("<1896.697170952@postoffice.reston.mci.net>"), &p), TELKE_OK);
    ASSERT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(wire.sent[1], b64("tim b913a602c7eda7a495b4e6e7334d3890"));
    ASSERT_EQ(s.reply(235, "", &p), TELKE_OK);
    EXPECT_EQ(p, SaslProgress::Done);
}

TEST(Sasl, LoginSendsUserThenPasswordAndAWrongFinalCodeIsRefused)
{
    Session s(creds(), SASL_MECH_LOGIN);
    ASSERT_EQ(s.start(), SaslProgress::InProgress);
    SaslProgress p;
    ASSERT_EQ(s.reply(334, b64("Username:"), &p), TELKE_OK);
    ASSERT_EQ(s.reply(334, b64("Password:"), &p), TELKE_OK);
    EXPECT_EQ(wire.sent, (std::vector<std::string>{"AUTH LOGIN", b64("user"), b64("secret")}));
    EXPECT_EQ(s.reply(535, "", &p), TELKE_LOGIN_DENIED);
    EXPECT_EQ(p, SaslProgress::Done);
}

TEST(Sasl, AnyReplyButContinueDuringTheDialogueIsRefused)
{
    Session s(creds(), SASL_MECH_CRAM_MD5);
    ASSERT_EQ(s.start(), SaslProgress::InProgress);
    SaslProgress p;
    EXPECT_EQ(s.reply(504, "", &p), TELKE_LOGIN_DENIED);
    EXPECT_EQ(p, SaslProgress::Done);
}

// A challenge that cannot be used cancels the mechanism; the next one allowed is tried.
TEST(Sasl, UnusableChallengeCancelsAndFallsBack)
{
    struct {
        char const* name;
        uint16_t offered;
        std::string challenge;
        char const* next;
    } const cases[] = {
        {"digest-md5-not-sess", SASL_MECH_DIGEST_MD5 | SASL_MECH_PLAIN,
         b64("realm=\"r\",nonce=\"abc\",qop=\"auth\",algorithm=md5"), "AUTH PLAIN"},
        {"digest-md5-no-auth-qop", SASL_MECH_DIGEST_MD5 | SASL_MECH_LOGIN,
         b64("nonce=\"abc\",qop=\"auth-int\",algorithm=md5-sess"), "AUTH LOGIN"},
        {"cram-md5-bad-base64", SASL_MECH_CRAM_MD5 | SASL_MECH_PLAIN, "not*base64", "AUTH PLAIN"},
    };
    for (auto const& c : cases) {
        Session s(creds(), c.offered);
        ASSERT_EQ(s.start(), SaslProgress::InProgress) << c.name;
        SaslProgress p;
        ASSERT_EQ(s.reply(334, c.challenge, &p), TELKE_OK) << c.name;
        ASSERT_EQ(wire.sent.size(), 2u) << c.name;
        EXPECT_EQ(wire.sent[1], "*") << c.name;
        ASSERT_EQ(s.reply(501, "", &p), TELKE_OK) << c.name;
        EXPECT_EQ(p, SaslProgress::InProgress) << c.name;
        ASSERT_EQ(wire.sent.size(), 3u) << c.name;
        EXPECT_EQ(wire.sent[2], c.next) << c.name;
    }
}

TEST(Sasl, DigestMd5ResponseMatchesTheRfcExample)
{
    SaslCreds c = creds("chris", "secret");
    c.host = "elwood.innosoft.com";
    std::string chlg =
        "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
        "charset=utf-8";
    BufRef out;
    ASSERT_EQ(sasl_digest_md5_message(c, "imap", reinterpret_cast<unsigned char const*>(chlg.data()),
                                      chlg.size(), "OA6MHXh6VqTrRk", &out),
              TELKE_OK);
    std::string msg(reinterpret_cast<char const*>(out.pointer()), out.length());
    EXPECT_EQ(msg, "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
                   "cnonce=\"OA6MHXh6VqTrRk\",nc=\"00000001\",digest-uri=\"imap/elwood.innosoft.com\","
                   "response=d388dad90d4bbd760a152321f2143af7,qop=auth");
    // A nonce longer than 63 characters, or none, cannot be used.
    std::string big = "nonce=\"" + std::string(64, 'n') + "\",qop=\"auth\",algorithm=md5-sess";
    EXPECT_EQ(sasl_digest_md5_message(c, "imap", reinterpret_cast<unsigned char const*>(big.data()),
                                      big.size(), "x", &out),
              TELKE_BAD_CONTENT_ENCODING);
    EXPECT_EQ(sasl_digest_md5_message(c, "imap", reinterpret_cast<unsigned char const*>(""), 0, "x", &out),
              TELKE_BAD_CONTENT_ENCODING);
}

TEST(Sasl, DigestMd5DialogueEndsWithAnEmptyResponse)
{
    Session s(creds(), SASL_MECH_DIGEST_MD5);
    ASSERT_EQ(s.start(), SaslProgress::InProgress);
    SaslProgress p;
    // The algorithm quoted, as some servers send it.
    ASSERT_EQ(s.reply(334, b64("nonce=\"abc\",qop=\"auth,auth-int\",algorithm=\"md5-sess\""), &p), TELKE_OK);
    EXPECT_NE(wire.sent[1], "*");
    ASSERT_EQ(wire.sent.size(), 2u);
    ASSERT_EQ(s.reply(334, b64("rspauth=0123"), &p), TELKE_OK);
    ASSERT_EQ(wire.sent.size(), 3u);
    EXPECT_EQ(wire.sent[2], ""); // an empty line
    ASSERT_EQ(s.reply(235, "", &p), TELKE_OK);
    EXPECT_EQ(p, SaslProgress::Done);
}

TEST(Sasl, OauthBearerMessagesAndTheErrorChallenge)
{
    SaslCreds c = creds();
    c.bearer = "tok";
    {
        Session s(c, SASL_MECH_OAUTHBEARER);
        ASSERT_EQ(s.start(true), SaslProgress::InProgress);
        EXPECT_EQ(wire.sent[0], "AUTH OAUTHBEARER " + b64("n,a=user,\x01host=mail.example\x01port=587\x01"
                                                          "auth=Bearer tok\x01\x01"));
        SaslProgress p;
        // The server's error as a challenge is acknowledged with 0x01, then refused.
        ASSERT_EQ(s.reply(334, b64("{\"status\":\"invalid_token\"}"), &p), TELKE_OK);
        EXPECT_EQ(wire.sent[1], "AQ==");
        EXPECT_EQ(s.reply(535, "", &p), TELKE_LOGIN_DENIED);
        EXPECT_EQ(p, SaslProgress::Done);
    }
    c.port = 80;
    {
        Session s(c, SASL_MECH_OAUTHBEARER);
        ASSERT_EQ(s.start(true), SaslProgress::InProgress);
        EXPECT_EQ(wire.sent[0], "AUTH OAUTHBEARER " + b64("n,a=user,\x01host=mail.example\x01"
                                                          "auth=Bearer tok\x01\x01"));
    }
    {
        Session s(c, SASL_MECH_XOAUTH2);
        ASSERT_EQ(s.start(), SaslProgress::InProgress);
        SaslProgress p;
        ASSERT_EQ(s.reply(334, "", &p), TELKE_OK);
        EXPECT_EQ(wire.sent[1], b64("user=user\x01"
                                    "auth=Bearer tok\x01\x01"));
    }
}

TEST(Sasl, NtlmSendsTheNegotiateMessageAndAnswersTheChallenge)
{
    Session s(creds(), SASL_MECH_NTLM | SASL_MECH_PLAIN, TELKAUTH_NTLM);
    ASSERT_EQ(s.start(), SaslProgress::InProgress);
    EXPECT_EQ(wire.sent[0], "AUTH NTLM");
    SaslProgress p;
    ASSERT_EQ(s.reply(334, "", &p), TELKE_OK);
    ASSERT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(wire.sent[1].compare(0, 11, "TlRMTVNTUAA"), 0) << wire.sent[1]; // "NTLMSSP\0"
    // A minimal type-2 message: signature, type 2, empty target, flags, challenge.
    std::string t2("NTLMSSP\0\x02\0\0\0\0\0\0\0\x30\0\0\0\x01\x82\0\0"
                   "ABCDEFGH\0\0\0\0\0\0\0\0\0\0\0\0\x30\0\0\0",
                   48);
    ASSERT_EQ(s.reply(334, b64(t2), &p), TELKE_OK);
    ASSERT_EQ(wire.sent.size(), 3u);
    unsigned char* t3 = nullptr;
    size_t len = 0;
    ASSERT_EQ(base64_decode(wire.sent[2].c_str(), &t3, &len), TELKE_OK);
    ASSERT_GE(len, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t3), 9), std::string("NTLMSSP\0\x03", 9));
    tfree(t3);
}

} // namespace

#include "proto/sasl.h"

#include "conn/connection.h"
#include "easy/settings.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/bufref.h"
#include "util/digest.h"
#include "util/dynbuf.h"
#include "util/rand.h"

#include <cstring>

namespace telk {

namespace {

struct MechEntry {
    char const* name;
    size_t length;
    uint16_t bit;
};

constexpr MechEntry kMechs[] = {
    {"LOGIN", 5, SASL_MECH_LOGIN},
    {"PLAIN", 5, SASL_MECH_PLAIN},
    {"CRAM-MD5", 8, SASL_MECH_CRAM_MD5},
    {"DIGEST-MD5", 10, SASL_MECH_DIGEST_MD5},
    {"GSSAPI", 6, SASL_MECH_GSSAPI},
    {"EXTERNAL", 8, SASL_MECH_EXTERNAL},
    {"NTLM", 4, SASL_MECH_NTLM},
    {"XOAUTH2", 7, SASL_MECH_XOAUTH2},
    {"OAUTHBEARER", 11, SASL_MECH_OAUTHBEARER},
    {"SCRAM-SHA-1", 11, SASL_MECH_SCRAM_SHA_1},
    {"SCRAM-SHA-256", 13, SASL_MECH_SCRAM_SHA_256},
};

// Upper bound of one built message; the longest (PLAIN) is refused well before it.
constexpr size_t kMessageMax = (size_t(1) << 31) + 16;

bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Hands the built bytes over to out (as a NUL-terminated copy).
TELKcode take_message(DynBuf* msg, BufRef* out)
{
    return out->copy(msg->c_str(), msg->length());
}

TELKcode plain_message(SaslCreds const& c, BufRef* out)
{
    char const* zid = c.authzid ? c.authzid : "";
    size_t zlen = std::strlen(zid);
    size_t clen = std::strlen(c.user);
    size_t plen = std::strlen(c.passwd);
    if (zlen >= (size_t(1) << 30) || clen >= (size_t(1) << 30) || plen > 0x7FFFFFFD)
        return TELKE_OUT_OF_MEMORY;
    DynBuf msg(kMessageMax);
    TELK_TRY(msg.add(zid, zlen));
    TELK_TRY(msg.add("", 1));
    TELK_TRY(msg.add(c.user, clen));
    TELK_TRY(msg.add("", 1));
    TELK_TRY(msg.add(c.passwd, plen));
    return take_message(&msg, out);
}

TELKcode oauth_message(SaslCreds const& c, bool bearer_form, BufRef* out)
{
    DynBuf msg(kMessageMax);
    if (!bearer_form)
        TELK_TRY(msg.add_printf("user=%s\x01"
                                "auth=Bearer %s\x01\x01",
                                c.user, c.bearer));
    else if (c.port == 80 || c.port == 0)
        TELK_TRY(msg.add_printf("n,a=%s,\x01host=%s\x01"
                                "auth=Bearer %s\x01\x01",
                                c.user, c.host, c.bearer));
    else
        TELK_TRY(msg.add_printf("n,a=%s,\x01host=%s\x01port=%ld\x01"
                                "auth=Bearer %s\x01\x01",
                                c.user, c.host, c.port, c.bearer));
    return take_message(&msg, out);
}

void hex_of(unsigned char const* bytes, size_t n, char* out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    out[2 * n] = 0;
}

TELKcode cram_md5_message(SaslCreds const& c, unsigned char const* chlg, size_t chlg_len, BufRef* out)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    TELK_TRY(hmac_compute(&hmac_md5_params, c.passwd, std::strlen(c.passwd), chlg, chlg_len, digest));
    char hex[2 * MD5_DIGEST_LENGTH + 1];
    hex_of(digest, sizeof digest, hex);
    DynBuf msg(kMessageMax);
    TELK_TRY(msg.add_strings({c.user, " ", hex}));
    return take_message(&msg, out);
}

// Copies what follows key up to the end character into value (at most max characters). False when
// the key or the end character is missing, or the value is longer.
bool challenge_value(char const* chlg, char const* key, char end, char* value, size_t max)
{
    char const* p = std::strstr(chlg, key);
    if (!p)
        return false;
    p += std::strlen(key);
    size_t n = 0;
    while (p[n] && p[n] != end) {
        if (n == max)
            return false;
        value[n] = p[n];
        ++n;
    }
    if (end != ',' && p[n] != end)
        return false;
    value[n] = 0;
    return true;
}

TELKcode md5_hex(char out[33], void const* bytes, size_t n)
{
    unsigned char d[MD5_DIGEST_LENGTH];
    TELK_TRY(md5_digest(d, bytes, n));
    hex_of(d, sizeof d, out);
    return TELKE_OK;
}

// Base64-encodes msg as the mechanisms' messages travel; without the flag the text goes as it is. An
// absent message stays absent (null). An empty initial response is "=" (RFC 4954), an empty answer to
// a challenge an empty line.
TELKcode encode_message(SaslParams const* params, BufRef const& msg, bool present, char** out,
                        bool initial = false)
{
    *out = nullptr;
    if (!present)
        return TELKE_OK;
    if (!(params->flags & SASL_FLAG_BASE64)) {
        *out = tmemdup0(msg.pointer() ? msg.pointer() : reinterpret_cast<unsigned char const*>(""),
                        msg.length());
        return *out ? TELKE_OK : TELKE_OUT_OF_MEMORY;
    }
    if (!msg.length()) {
        *out = tstrdup(initial ? "=" : "");
        return *out ? TELKE_OK : TELKE_OUT_OF_MEMORY;
    }
    size_t len = 0;
    return base64_encode(msg.pointer(), msg.length(), out, &len);
}

// The decoded challenge of the last response: empty for "" or "=", else Base64 (61 when invalid).
TELKcode server_message(SaslState* sasl, Transfer* t, BufRef* out)
{
    BufRef text;
    TELK_TRY(sasl->params->get_message(t, &text));
    if (!(sasl->params->flags & SASL_FLAG_BASE64)) {
        return out->copy(text.pointer() ? text.pointer() : reinterpret_cast<unsigned char const*>(""),
                         text.length());
    }
    char const* s = reinterpret_cast<char const*>(text.pointer());
    if (!s || !*s || *s == '=')
        return out->copy("", 0);
    unsigned char* bytes = nullptr;
    size_t len = 0;
    TELKcode rc = base64_decode(s, &bytes, &len);
    if (rc != TELKE_OK)
        return rc == TELKE_OUT_OF_MEMORY ? rc : TELKE_BAD_CONTENT_ENCODING;
    out->set(bytes, len, tfree);
    return TELKE_OK;
}

char const* service_of(SaslState const* sasl)
{
    return sasl->creds.service ? sasl->creds.service : sasl->params->service;
}

void set_state(SaslState* sasl, SaslStateId s)
{
    sasl->state = s;
}

TELKcode ntlm_type1_message(SaslState* sasl, BufRef* out)
{
    return ntlm_type1(&sasl->ntlm, out);
}

} // namespace

uint16_t sasl_decode_mech(char const* text, size_t length, size_t* matched)
{
    for (MechEntry const& m : kMechs) {
        if (length >= m.length && !std::memcmp(text, m.name, m.length)) {
            if (matched)
                *matched = m.length;
            if (length == m.length || !name_char(text[m.length]))
                return m.bit;
        }
    }
    return 0;
}

TELKcode sasl_parse_url_auth_option(SaslState* sasl, char const* value, size_t length)
{
    if (!length)
        return TELKE_URL_MALFORMAT;
    if (sasl->reset_prefs) {
        sasl->reset_prefs = false;
        sasl->preferred = 0;
    }
    if (length == 1 && value[0] == '*') {
        sasl->preferred = SASL_AUTH_DEFAULT;
        return TELKE_OK;
    }
    size_t matched = 0;
    uint16_t bit = sasl_decode_mech(value, length, &matched);
    if (!bit || matched != length)
        return TELKE_URL_MALFORMAT;
    sasl->preferred = uint16_t(sasl->preferred | bit);
    return TELKE_OK;
}

void sasl_init_with(SaslState* sasl, SaslParams const* params, SaslCreds const& creds, unsigned long httpauth)
{
    sasl->params = params;
    sasl->creds = creds;
    sasl->state = SaslStateId::Stop;
    sasl->mech = nullptr;
    sasl->offered = 0;
    sasl->used = 0;
    sasl->preferred = params->default_mechs;
    sasl->reset_prefs = true;
    sasl->force_ir = false;
    if (httpauth != TELKAUTH_BASIC) {
        uint16_t m = 0;
        if (httpauth & TELKAUTH_BASIC)
            m |= SASL_MECH_LOGIN | SASL_MECH_PLAIN;
        if (httpauth & TELKAUTH_DIGEST)
            m |= SASL_MECH_DIGEST_MD5;
        if (httpauth & TELKAUTH_NEGOTIATE)
            m |= SASL_MECH_GSSAPI;
        if (httpauth & TELKAUTH_NTLM)
            m |= SASL_MECH_NTLM;
        if (httpauth & TELKAUTH_BEARER)
            m |= SASL_MECH_XOAUTH2 | SASL_MECH_OAUTHBEARER;
        if (m)
            sasl->preferred = m;
    }
}

void sasl_init(SaslState* sasl, Transfer* t, SaslParams const* params)
{
    Connection* conn = t->conn;
    SaslCreds c{};
    c.user = conn->user ? conn->user : "";
    c.passwd = conn->passwd ? conn->passwd : "";
    c.authzid = conn->sasl_authzid;
    c.bearer = conn->oauth_bearer;
    c.service = t->set.str[STRING_SERVICE_NAME];
    c.host = conn->host.name ? conn->host.name : "";
    c.port = conn->remote_port;
    c.user_set = t->set.str[STRING_USERNAME] || c.user[0];
    c.sasl_ir = t->set.bits2.sasl_ir;
    sasl_init_with(sasl, params, c, t->set.httpauth);
}

void sasl_cleanup(SaslState* sasl)
{
    ntlm_clear(&sasl->ntlm);
}

bool sasl_can_authenticate(SaslState const* sasl)
{
    return sasl->creds.user_set || (sasl->offered & sasl->preferred & SASL_MECH_EXTERNAL);
}

TELKcode sasl_digest_md5_message(SaslCreds const& c, char const* service, unsigned char const* challenge,
                                 size_t length, char const* cnonce, BufRef* out)
{
    if (!length)
        return TELKE_BAD_CONTENT_ENCODING;
    // The challenge as text: a NUL inside it ends what is searched.
    char* chlg = tmemdup0(challenge, length);
    if (!chlg)
        return TELKE_OUT_OF_MEMORY;
    Own<char> hold(chlg);
    char nonce[64], realm[128], algorithm[64], qop[64];
    if (!challenge_value(chlg, "nonce=\"", '"', nonce, 63))
        return TELKE_BAD_CONTENT_ENCODING;
    if (!challenge_value(chlg, "realm=\"", '"', realm, 127))
        realm[0] = 0;
    // RFC 2831 writes the algorithm as a token; some servers quote it, which changes nothing.
    if (!challenge_value(chlg, "algorithm=", ',', algorithm, 63) ||
        (std::strcmp(algorithm, "md5-sess") && std::strcmp(algorithm, "\"md5-sess\"")))
        return TELKE_BAD_CONTENT_ENCODING;
    if (!challenge_value(chlg, "qop=\"", '"', qop, 63))
        return TELKE_BAD_CONTENT_ENCODING;
    bool auth = false;
    for (char* tok = qop; *tok;) {
        char* comma = std::strchr(tok, ',');
        size_t n = comma ? size_t(comma - tok) : std::strlen(tok);
        if (n == 4 && !std::memcmp(tok, "auth", 4))
            auth = true;
        tok += n;
        if (*tok)
            ++tok;
    }
    if (!auth)
        return TELKE_BAD_CONTENT_ENCODING;

    DynBuf buf(kMessageMax);
    TELK_TRY(buf.add_strings({c.user, ":", realm, ":", c.passwd}));
    unsigned char inner[MD5_DIGEST_LENGTH];
    TELK_TRY(md5_digest(inner, buf.data(), buf.length()));
    buf.reset();
    TELK_TRY(buf.add(inner, sizeof inner));
    TELK_TRY(buf.add_strings({":", nonce, ":", cnonce}));
    char ha1[33], ha2[33], resp[33];
    TELK_TRY(md5_hex(ha1, buf.data(), buf.length()));
    buf.reset();
    TELK_TRY(buf.add_strings({service, "/", c.host}));
    DynBuf uri(kMessageMax);
    TELK_TRY(uri.add(buf.data(), buf.length()));
    buf.reset();
    TELK_TRY(buf.add_strings({"AUTHENTICATE:", uri.c_str()}));
    TELK_TRY(md5_hex(ha2, buf.data(), buf.length()));
    buf.reset();
    TELK_TRY(buf.add_strings({ha1, ":", nonce, ":00000001:", cnonce, ":auth:", ha2}));
    TELK_TRY(md5_hex(resp, buf.data(), buf.length()));
    buf.reset();
    TELK_TRY(buf.add_printf("username=\"%s\",realm=\"%s\",nonce=\"%s\",cnonce=\"%s\",nc=\"%s\","
                            "digest-uri=\"%s\",response=%s,qop=%s",
                            c.user, realm, nonce, cnonce, "00000001", uri.c_str(), resp, "auth"));
    return take_message(&buf, out);
}

TELKcode sasl_start(SaslState* sasl, Transfer* t, bool force_ir, SaslProgress* progress)
{
    SaslCreds const& c = sasl->creds;
    sasl->used = 0;
    sasl->force_ir = force_ir;
    *progress = SaslProgress::Idle;
    bool want_ir = force_ir || c.sasl_ir;
    uint16_t cand = uint16_t(sasl->offered & sasl->preferred);
    BufRef ir;
    bool has_ir = false;
    SaslStateId with_ir = SaslStateId::Stop, without_ir = SaslStateId::Stop;
    char const* mech = nullptr;
    TELKcode rc = TELKE_OK;

    auto pick = [&](uint16_t bit, char const* name, SaslStateId with, SaslStateId without) {
        sasl->used = bit;
        mech = name;
        with_ir = with;
        without_ir = without;
    };
    if ((cand & SASL_MECH_EXTERNAL) && !c.passwd[0]) {
        pick(SASL_MECH_EXTERNAL, "EXTERNAL", SaslStateId::Final, SaslStateId::External);
        if (want_ir) {
            rc = ir.copy(c.user, std::strlen(c.user));
            has_ir = true;
        }
    } else if (!c.user_set) {
        return TELKE_OK;
    } else if (cand & SASL_MECH_DIGEST_MD5) {
        pick(SASL_MECH_DIGEST_MD5, "DIGEST-MD5", SaslStateId::DigestMd5, SaslStateId::DigestMd5);
    } else if (cand & SASL_MECH_CRAM_MD5) {
        pick(SASL_MECH_CRAM_MD5, "CRAM-MD5", SaslStateId::CramMd5, SaslStateId::CramMd5);
    } else if (cand & SASL_MECH_NTLM) {
        pick(SASL_MECH_NTLM, "NTLM", SaslStateId::NtlmType2, SaslStateId::Ntlm);
        if (want_ir) {
            rc = ntlm_type1_message(sasl, &ir);
            has_ir = true;
        }
    } else if ((cand & SASL_MECH_OAUTHBEARER) && c.bearer) {
        pick(SASL_MECH_OAUTHBEARER, "OAUTHBEARER", SaslStateId::Oauth2Response, SaslStateId::Oauth2);
        if (want_ir) {
            rc = oauth_message(c, true, &ir);
            has_ir = true;
        }
    } else if ((cand & SASL_MECH_XOAUTH2) && c.bearer) {
        pick(SASL_MECH_XOAUTH2, "XOAUTH2", SaslStateId::Final, SaslStateId::Oauth2);
        if (want_ir) {
            rc = oauth_message(c, false, &ir);
            has_ir = true;
        }
    } else if (cand & SASL_MECH_PLAIN) {
        pick(SASL_MECH_PLAIN, "PLAIN", SaslStateId::Final, SaslStateId::Plain);
        if (want_ir) {
            rc = plain_message(c, &ir);
            has_ir = true;
        }
    } else if (cand & SASL_MECH_LOGIN) {
        pick(SASL_MECH_LOGIN, "LOGIN", SaslStateId::LoginPassword, SaslStateId::Login);
        if (want_ir) {
            rc = ir.copy(c.user, std::strlen(c.user));
            has_ir = true;
        }
    } else {
        return TELKE_OK;
    }
    if (rc != TELKE_OK) {
        sasl->used = 0;
        return rc;
    }
    char* encoded = nullptr;
    rc = encode_message(sasl->params, ir, has_ir, &encoded, true);
    if (rc != TELKE_OK) {
        sasl->used = 0;
        return rc;
    }
    Own<char> hold(encoded);
    if (encoded && sasl->params->max_ir_length &&
        std::strlen(mech) + std::strlen(encoded) > sasl->params->max_ir_length) {
        hold.reset();
        encoded = nullptr;
    }
    rc = sasl->params->send_auth(t, mech, encoded);
    if (rc != TELKE_OK)
        return rc;
    sasl->mech = mech;
    *progress = SaslProgress::InProgress;
    set_state(sasl, encoded ? with_ir : without_ir);
    return TELKE_OK;
}

TELKcode sasl_continue(SaslState* sasl, Transfer* t, int code, SaslProgress* progress)
{
    SaslParams const* params = sasl->params;
    SaslCreds const& c = sasl->creds;
    *progress = SaslProgress::InProgress;
    auto finish = [&](TELKcode rc) {
        *progress = SaslProgress::Done;
        set_state(sasl, SaslStateId::Stop);
        return rc;
    };
    switch (sasl->state) {
    case SaslStateId::Final: return finish(code == params->final_code ? TELKE_OK : TELKE_LOGIN_DENIED);
    case SaslStateId::Cancel:
        sasl->offered = uint16_t(sasl->offered & ~sasl->used);
        return sasl_start(sasl, t, sasl->force_ir, progress);
    case SaslStateId::Oauth2Response:
        if (code == params->final_code)
            return finish(TELKE_OK);
        if (code == params->cont_code) {
            // The server sent its error as a challenge; the answer is a lone 0x01.
            BufRef one;
            TELK_TRY(one.copy("\x01", 1));
            char* encoded = nullptr;
            TELKcode rc = encode_message(params, one, true, &encoded);
            if (rc != TELKE_OK)
                return finish(rc);
            Own<char> hold(encoded);
            rc = params->continue_auth(t, sasl->mech, encoded);
            set_state(sasl, SaslStateId::Final);
            return rc;
        }
        return finish(TELKE_LOGIN_DENIED);
    default: break;
    }
    if (code != params->cont_code)
        return finish(TELKE_LOGIN_DENIED);

    BufRef resp;
    SaslStateId next = SaslStateId::Final;
    TELKcode rc = TELKE_OK;
    switch (sasl->state) {
    case SaslStateId::Stop: *progress = SaslProgress::Done; return TELKE_OK;
    case SaslStateId::Plain: rc = plain_message(c, &resp); break;
    case SaslStateId::Login:
        rc = resp.copy(c.user, std::strlen(c.user));
        next = SaslStateId::LoginPassword;
        break;
    case SaslStateId::LoginPassword: rc = resp.copy(c.passwd, std::strlen(c.passwd)); break;
    case SaslStateId::External: rc = resp.copy(c.user, std::strlen(c.user)); break;
    case SaslStateId::CramMd5: {
        BufRef chlg;
        rc = server_message(sasl, t, &chlg);
        if (rc == TELKE_OK)
            rc = cram_md5_message(c, chlg.pointer(), chlg.length(), &resp);
        break;
    }
    case SaslStateId::DigestMd5: {
        BufRef chlg;
        rc = server_message(sasl, t, &chlg);
        char cnonce[33];
        if (rc == TELKE_OK)
            rc = random_hex_text(t, cnonce, sizeof cnonce);
        if (rc == TELKE_OK)
            rc = sasl_digest_md5_message(c, service_of(sasl), chlg.pointer(), chlg.length(), cnonce, &resp);
        next = (params->flags & SASL_FLAG_BASE64) ? SaslStateId::DigestMd5Response : SaslStateId::Final;
        break;
    }
    case SaslStateId::DigestMd5Response: rc = resp.copy("", 0); break;
    case SaslStateId::Ntlm:
        rc = ntlm_type1_message(sasl, &resp);
        next = SaslStateId::NtlmType2;
        break;
    case SaslStateId::NtlmType2: {
        BufRef chlg;
        rc = server_message(sasl, t, &chlg);
        if (rc == TELKE_OK) {
            rc = ntlm_decode_type2(t, chlg.pointer(), chlg.length(), &sasl->ntlm);
            if (rc == TELKE_OK)
                rc = ntlm_type3(t, c.user, c.passwd, &sasl->ntlm, &resp);
        }
        break;
    }
    case SaslStateId::Oauth2:
        if (sasl->used == SASL_MECH_OAUTHBEARER) {
            rc = oauth_message(c, true, &resp);
            next = SaslStateId::Oauth2Response;
        } else {
            rc = oauth_message(c, false, &resp);
        }
        break;
    default:
        if (t)
            Telk_failf(t, "Unsupported SASL authentication mechanism");
        return finish(TELKE_UNSUPPORTED_PROTOCOL);
    }
    if (rc == TELKE_BAD_CONTENT_ENCODING) {
        set_state(sasl, SaslStateId::Cancel);
        return params->cancel_auth(t, sasl->mech);
    }
    if (rc != TELKE_OK)
        return finish(rc);
    char* encoded = nullptr;
    rc = encode_message(params, resp, true, &encoded);
    if (rc != TELKE_OK)
        return finish(rc);
    Own<char> hold(encoded);
    rc = params->continue_auth(t, sasl->mech, encoded);
    set_state(sasl, next);
    return rc;
}

} // namespace telk

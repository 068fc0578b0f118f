#include "http/digest.h"

#include "easy/trace.h"
#include "http/http_request.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/dynbuf.h"
#include "util/hex.h"
#include "util/rand.h"
#include "util/strcase.h"

#include <cstring>

namespace telk {

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kValueMax = 1023;
// The hashed texts hold credentials of up to 8,000,000 bytes each.
constexpr size_t kScratchMax = 17000000;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void skip_separators(char const** p)
{
    while (is_blank(**p))
        ++*p;
    if (**p == ',')
        ++*p;
    while (is_blank(**p))
        ++*p;
}

// One name=value pair at *p into name and value; false when it is malformed (the parse stops there).
bool get_pair(char const** p, char (&name)[kNameMax + 1], char (&value)[kValueMax + 1])
{
    char const* s = *p;
    size_t n = 0;
    while (*s && *s != '=') {
        if (n == kNameMax)
            return false;
        name[n++] = *s++;
    }
    if (*s != '=' || n == 0)
        return false;
    name[n] = '\0';
    ++s;
    n = 0;
    if (*s == '"') {
        ++s;
        for (;; ++s) {
            if (!*s || *s == '\r' || *s == '\n')
                return false;
            if (*s == '"') {
                ++s;
                break;
            }
            // An escaped CR or LF is still a line break: it would end the header that echoes it.
            if (*s == '\\' && s[1]) {
                ++s;
                if (*s == '\r' || *s == '\n')
                    return false;
            }
            if (n == kValueMax)
                return false;
            value[n++] = *s;
        }
    } else {
        for (; *s && *s != ',' && *s != '\r' && *s != '\n'; ++s) {
            if (*s == '"' || n == kValueMax)
                return false;
            value[n++] = *s;
        }
        while (n && is_blank(value[n - 1]))
            --n;
    }
    value[n] = '\0';
    *p = s;
    return true;
}

// The qop list: "auth" when offered, else "auth-int", else none.
DigestQop choose_qop(char const* list)
{
    bool auth_int = false;
    for (char const* p = list; *p;) {
        while (is_blank(*p) || *p == ',')
            ++p;
        size_t n = strcspn(p, ",");
        size_t len = n;
        while (len && is_blank(p[len - 1]))
            --len;
        if (len == 4 && ascii_nequal_nocase(p, "auth", 4))
            return DigestQop::Auth;
        if (len == 8 && ascii_nequal_nocase(p, "auth-int", 8))
            auth_int = true;
        p += n;
    }
    return auth_int ? DigestQop::AuthInt : DigestQop::None;
}

bool algorithm_of(char const* text, DigestAlgorithm* out)
{
    static constexpr struct {
        char const* name;
        DigestAlgorithm algorithm;
    } kNames[] = {
        {"MD5", DigestAlgorithm::Md5},
        {"MD5-sess", DigestAlgorithm::Md5Sess},
        {"SHA-256", DigestAlgorithm::Sha256},
        {"SHA-256-SESS", DigestAlgorithm::Sha256Sess},
        {"SHA-512-256", DigestAlgorithm::Sha512_256},
        {"SHA-512-256-SESS", DigestAlgorithm::Sha512_256Sess},
    };
    for (auto const& n : kNames) {
        if (ascii_equal_nocase(text, n.name)) {
            *out = n.algorithm;
            return true;
        }
    }
    return false;
}

bool is_session(DigestAlgorithm a)
{
    return static_cast<int>(a) & 1;
}

// The lowercase hex digest of text under the challenge's hash (32 or 64 digits).
TELKcode hash_hex(DigestAlgorithm a, DynBuf const& text, char (&out)[65])
{
    unsigned char md[32];
    size_t n = 32;
    switch (a) {
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Md5Sess:
        n = 16;
        TELK_TRY(md5_digest(md, text.c_str(), text.length()));
        break;
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Sha256Sess: TELK_TRY(sha256_digest(md, text.c_str(), text.length())); break;
    case DigestAlgorithm::Sha512_256:
    case DigestAlgorithm::Sha512_256Sess: TELK_TRY(sha512_256_digest(md, text.c_str(), text.length())); break;
    }
    hex_encode(md, n, out, sizeof out);
    return TELKE_OK;
}

// Hashes the concatenation of the texts.
TELKcode hash_of(DigestAlgorithm a, std::initializer_list<char const*> parts, char (&out)[65])
{
    DynBuf text(kScratchMax);
    TELK_TRY(text.add_strings(parts));
    return hash_hex(a, text, out);
}

// A quoted-string body: a backslash before every quote and backslash.
TELKcode add_quoted(DynBuf& out, char const* s)
{
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\')
            TELK_TRY(out.add("\\", 1));
        TELK_TRY(out.add(s, 1));
    }
    return TELKE_OK;
}

} // namespace

void Telk_digest_clear(DigestState* d)
{
    *d = DigestState{};
}

TELKcode Telk_digest_decode(DigestState* d, char const* text)
{
    if (!is_blank(*text))
        return TELKE_BAD_CONTENT_ENCODING;
    bool before = d->nonce && d->sent;
    // A nonce answered after a stale challenge and called stale again is a refusal too: a server that
    // says so every time would otherwise be answered without end.
    bool stale_before = before && d->stale;
    Telk_digest_clear(d);
    char name[kNameMax + 1];
    char value[kValueMax + 1];
    char const* p = text;
    skip_separators(&p);
    while (*p && get_pair(&p, name, value)) {
        if (ascii_equal_nocase(name, "nonce")) {
            TELK_TRY(d->nonce.assign(value));
        } else if (ascii_equal_nocase(name, "realm")) {
            TELK_TRY(d->realm.assign(value));
        } else if (ascii_equal_nocase(name, "opaque")) {
            TELK_TRY(d->opaque.assign(value));
        } else if (ascii_equal_nocase(name, "stale")) {
            d->stale = ascii_equal_nocase(value, "true");
        } else if (ascii_equal_nocase(name, "qop")) {
            d->qop = choose_qop(value);
        } else if (ascii_equal_nocase(name, "algorithm")) {
            if (!algorithm_of(value, &d->algorithm))
                return TELKE_BAD_CONTENT_ENCODING;
            TELK_TRY(d->algorithm_text.assign(value));
        } else if (ascii_equal_nocase(name, "userhash")) {
            d->userhash = ascii_equal_nocase(value, "true");
        }
        skip_separators(&p);
    }
    if ((before && (!d->stale || stale_before)) || !d->nonce ||
        (is_session(d->algorithm) && d->qop == DigestQop::None))
        return TELKE_BAD_CONTENT_ENCODING;
    return TELKE_OK;
}

TELKcode Telk_digest_output(Transfer* t, DigestState* d, bool proxy, char const* user, char const* password,
                            char const* method, char const* uri, DynBuf* out, bool* produced)
{
    *produced = false;
    if (!d->nonce)
        return TELKE_OK;
    if (!user)
        user = "";
    if (!password)
        password = "";
    if (Telk_http_has_crlf(user)) {
        Telk_failf(t, "Digest user name contains CR or LF, refused");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    if (d->nc == 0)
        d->nc = 1;
    if (!d->cnonce) {
        unsigned char bytes[12];
        TELK_TRY(fill_random(t, bytes, sizeof bytes));
        char* text = nullptr;
        size_t len = 0;
        TELK_TRY(base64_encode(bytes, sizeof bytes, &text, &len));
        d->cnonce.adopt(text);
    }
    DigestAlgorithm a = d->algorithm;
    char const* realm = d->realm ? d->realm.get() : "";
    char const* nonce = d->nonce.get();
    char const* cnonce = d->cnonce.get();

    char userhash[65] = "";
    if (d->userhash)
        TELK_TRY(hash_of(a, {user, ":", realm}, userhash));
    char ha1[65];
    TELK_TRY(hash_of(a, {user, ":", realm, ":", password}, ha1));
    if (is_session(a)) {
        char sess[65];
        TELK_TRY(hash_of(a, {ha1, ":", nonce, ":", cnonce}, sess));
        memcpy(ha1, sess, sizeof ha1);
    }
    char ha2[65];
    if (d->qop == DigestQop::AuthInt) {
        // The body is not hashed as it goes out: the entity is taken to be empty.
        char empty[65];
        TELK_TRY(hash_of(a, {""}, empty));
        TELK_TRY(hash_of(a, {method, ":", uri, ":", empty}, ha2));
    } else {
        TELK_TRY(hash_of(a, {method, ":", uri}, ha2));
    }
    char const* qop = d->qop == DigestQop::Auth ? "auth" : "auth-int";
    char response[65];
    if (d->qop != DigestQop::None) {
        DynBuf text(kScratchMax);
        TELK_TRY(text.add_printf("%s:%s:%08x:%s:%s:%s", ha1, nonce, d->nc, cnonce, qop, ha2));
        TELK_TRY(hash_hex(a, text, response));
    } else {
        TELK_TRY(hash_of(a, {ha1, ":", nonce, ":", ha2}, response));
    }

    DynBuf line(kScratchMax);
    TELK_TRY(line.add_strings({proxy ? "Proxy-" : "", "Authorization: Digest username=\""}));
    TELK_TRY(add_quoted(line, d->userhash ? userhash : user));
    TELK_TRY(line.add_string("\", realm=\""));
    TELK_TRY(add_quoted(line, realm));
    TELK_TRY(line.add_string("\", nonce=\""));
    TELK_TRY(add_quoted(line, nonce));
    TELK_TRY(line.add_strings({"\", uri=\"", uri, "\""}));
    if (d->qop != DigestQop::None)
        TELK_TRY(line.add_printf(", cnonce=\"%s\", nc=%08x, qop=%s", cnonce, d->nc, qop));
    TELK_TRY(line.add_strings({", response=\"", response, "\""}));
    if (d->opaque) {
        TELK_TRY(line.add_string(", opaque=\""));
        TELK_TRY(add_quoted(line, d->opaque.get()));
        TELK_TRY(line.add_string("\""));
    }
    if (d->algorithm_text)
        TELK_TRY(line.add_strings({", algorithm=", d->algorithm_text.get()}));
    if (d->userhash)
        TELK_TRY(line.add_string(", userhash=true"));
    TELK_TRY(line.add_string("\r\n"));
    TELK_TRY(out->add(line.c_str(), line.length()));
    if (d->qop != DigestQop::None)
        ++d->nc;
    d->sent = true;
    *produced = true;
    return TELKE_OK;
}

} // namespace telk

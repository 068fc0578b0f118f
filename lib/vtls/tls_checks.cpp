// Backend-independent checks of the peer: certificate name patterns, pinned public keys, and the ALPN
// offer's wire form.
#include "easy/trace.h"
#include "util/alloc.h"
#include "util/base64.h"
#include "util/strcase.h"
#include "vtls/vtls.h"
#include "vtls/vtls_int.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace telk {

namespace {

// inet_pton needs a terminated string and the caller has only a length, hence the copy. Text of 64
// characters or more is refused unparsed; an IPv6 address takes at most 45.
bool is_ip_literal(char const* host, size_t len)
{
    char buf[64];
    if (len >= sizeof buf)
        return false;
    memcpy(buf, host, len);
    buf[len] = '\0';
    unsigned char addr[16];
    return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

// Hashes the peer key once, then walks the ';'-separated pins until one equals the Base64 digest;
// one match is enough. A digest that can't be computed counts as a mismatch, so the pin is not
// skipped.
TELKcode pin_sha256_list(Transfer* t, char const* pinned, unsigned char const* pubkey, size_t pubkeylen)
{
    unsigned char digest[32];
    if (Telk_ssl_sha256(pubkey, pubkeylen, digest, sizeof digest) != TELKE_OK)
        return TELKE_SSL_PINNEDPUBKEYNOTMATCH;
    char* encoded = nullptr;
    size_t enclen = 0;
    TELK_TRY(base64_encode(digest, sizeof digest, &encoded, &enclen));
    Telk_infof(t, " public key hash: sha256//%s", encoded);
    TELKcode rc = TELKE_SSL_PINNEDPUBKEYNOTMATCH;
    char const* p = pinned;
    while (p && *p) {
        // An entry without the prefix ends the walk: pins after it are not looked at and the
        // result stays a mismatch.
        if (strncmp(p, "sha256//", 8) != 0)
            break;
        p += 8;
        char const* end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == enclen && !memcmp(p, encoded, n)) {
            rc = TELKE_OK;
            break;
        }
        p = end ? end + 1 : nullptr;
    }
    tfree(encoded);
    return rc;
}

// The base64 body of a "PUBLIC KEY" PEM block, line breaks dropped, decoded; false when there is none.
bool pem_public_key(char const* text, size_t len, unsigned char** der, size_t* derlen)
{
    static constexpr char begin[] = "-----BEGIN PUBLIC KEY-----";
    static constexpr char end[] = "\n-----END PUBLIC KEY-----";
    char const* start = nullptr;
    // The bound keeps memcmp inside the text: the marker has 26 characters, so a 30-byte text is
    // tried at offsets 0 to 4. It counts only at the start of a line.
    for (size_t i = 0; i + sizeof begin - 1 <= len; ++i) {
        if ((i == 0 || text[i - 1] == '\n') && !memcmp(text + i, begin, sizeof begin - 1)) {
            start = text + i + sizeof begin - 1;
            break;
        }
    }
    if (!start)
        return false;
    char const* stop = nullptr;
    for (char const* q = start; q + sizeof end - 1 <= text + len; ++q) {
        if (!memcmp(q, end, sizeof end - 1)) {
            stop = q;
            break;
        }
    }
    if (!stop)
        return false;
    auto* body = static_cast<char*>(tmalloc(size_t(stop - start) + 1));
    if (!body)
        return false;
    size_t n = 0;
    for (char const* q = start; q < stop; ++q) {
        if (*q != '\r' && *q != '\n')
            body[n++] = *q;
    }
    body[n] = '\0';
    bool ok = base64_decode(body, der, derlen) == TELKE_OK;
    tfree(body);
    return ok;
}

// A file exactly as long as the key is compared as raw bytes; one of another length is searched
// for a PEM block whose decoded body must equal the key. Failing to open, measure or read the file
// gives a mismatch.
TELKcode pin_file(char const* name, unsigned char const* pubkey, size_t pubkeylen)
{
    constexpr long kMaxFile = 1048576;
    FILE* f = fopen(name, "rbe");
    if (!f)
        return TELKE_SSL_PINNEDPUBKEYNOTMATCH;
    TELKcode rc = TELKE_SSL_PINNEDPUBKEYNOTMATCH;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    // The sign is tested before the cast, since ftell's -1 would become a huge size_t. A file
    // shorter than the key can match in neither form, as PEM text is longer than the bytes it
    // encodes.
    if (size >= 0 && size <= kMaxFile && size_t(size) >= pubkeylen && fseek(f, 0, SEEK_SET) == 0) {
        auto* buf = static_cast<unsigned char*>(tmalloc(size_t(size) + 1));
        if (!buf) {
            fclose(f);
            return TELKE_OUT_OF_MEMORY;
        }
        size_t got = 0;
        while (got < size_t(size)) {
            size_t want = size_t(size) - got < 1024 ? size_t(size) - got : 1024;
            size_t n = fread(buf + got, 1, want, f);
            if (!n)
                break;
            got += n;
        }
        if (got == size_t(size)) {
            buf[got] = '\0';
            if (got == pubkeylen) {
                if (!memcmp(buf, pubkey, pubkeylen))
                    rc = TELKE_OK;
            } else {
                unsigned char* der = nullptr;
                size_t derlen = 0;
                if (pem_public_key(reinterpret_cast<char*>(buf), got, &der, &derlen) && derlen == pubkeylen &&
                    !memcmp(der, pubkey, pubkeylen))
                    rc = TELKE_OK;
                tfree(der);
            }
        }
        tfree(buf);
    }
    fclose(f);
    return rc;
}

} // namespace

// No pin means nothing to check, while a pin without a peer key fails. The prefix selects the hash
// list; other text is taken as a file name.
TELKcode Telk_pin_peer_pubkey(Transfer* t, char const* pinnedpubkey, unsigned char const* pubkey,
                              size_t pubkeylen)
{
    if (!pinnedpubkey)
        return TELKE_OK;
    if (!pubkey || !pubkeylen)
        return TELKE_SSL_PINNEDPUBKEYNOTMATCH;
    if (!strncmp(pinnedpubkey, "sha256//", 8))
        return pin_sha256_list(t, pinnedpubkey, pubkey, pubkeylen);
    return pin_file(pinnedpubkey, pubkey, pubkeylen);
}

bool Telk_cert_hostcheck(char const* pattern, size_t patternlen, char const* host, size_t hostlen)
{
    if (!pattern || !patternlen || !host || !hostlen)
        return false;
    // One trailing dot is dropped on each side, so "example.com." equals "example.com". A lone "."
    // becomes empty and is refused below.
    if (pattern[patternlen - 1] == '.')
        --patternlen;
    if (host[hostlen - 1] == '.')
        --hostlen;
    if (!patternlen || !hostlen)
        return false;
    if (patternlen < 2 || pattern[0] != '*' || pattern[1] != '.')
        return patternlen == hostlen && ascii_nequal_nocase(pattern, host, hostlen);
    if (is_ip_literal(host, hostlen))
        return false;
    // "*.a" (fewer than two dots) is no wildcard: compared as it stands.
    char const* second_dot = static_cast<char const*>(memchr(pattern + 2, '.', patternlen - 2));
    if (!second_dot)
        return patternlen == hostlen && ascii_nequal_nocase(pattern, host, hostlen);
    char const* host_dot = static_cast<char const*>(memchr(host, '.', hostlen));
    if (!host_dot || host_dot == host)
        return false;
    size_t host_rest = hostlen - size_t(host_dot - host);
    size_t pattern_rest = patternlen - 1;
    return host_rest == pattern_rest && ascii_nequal_nocase(host_dot, pattern + 1, host_rest);
}

// Puts one length byte before each name: "h2" and "http/1.1" become 2, h2, 8, http/1.1, 12 bytes
// in all. A null spec gives an empty buffer and success; on failure len stays 0.
TELKcode Telk_alpn_to_proto_buf(AlpnProtoBuf* buf, AlpnSpec const* spec)
{
    buf->len = 0;
    size_t off = 0;
    for (size_t i = 0; spec && i < spec->count; ++i) {
        size_t n = strlen(spec->entries[i]);
        if (n >= ALPN_NAME_MAX || off + n + 1 > ALPN_PROTO_BUF_MAX)
            return TELKE_FAILED_INIT;
        buf->data[off++] = static_cast<unsigned char>(n);
        memcpy(buf->data + off, spec->entries[i], n);
        off += n;
    }
    buf->len = off;
    return TELKE_OK;
}

TELKcode Telk_alpn_to_proto_str(AlpnProtoBuf* buf, AlpnSpec const* spec)
{
    buf->len = 0;
    size_t off = 0;
    for (size_t i = 0; spec && i < spec->count; ++i) {
        size_t n = strlen(spec->entries[i]);
        size_t sep = i ? 1 : 0;
        // The 1 keeps room for the terminator after each name, so the write after the loop fits.
        // That terminator is not counted in len: "h2,http/1.1" gives 11.
        if (n >= ALPN_NAME_MAX || off + sep + n + 1 > ALPN_PROTO_BUF_MAX)
            return TELKE_FAILED_INIT;
        if (sep)
            buf->data[off++] = ',';
        memcpy(buf->data + off, spec->entries[i], n);
        off += n;
    }
    buf->data[off] = '\0';
    buf->len = off;
    return TELKE_OK;
}

} // namespace telk

/*
 * Parses URL text into a UrlRecord and supplies the helpers for it: login splitting, percent
 * coding, host checks, dot-segment removal and password masking. Telk_parse_url screens the bytes
 * and reads the scheme, then hands the authority to parse_authority and the rest to parse_tail;
 * file URLs go through parse_file_url, which shares parse_tail. Numeric IPv4 hosts become dotted
 * decimal and IPv6 literals are rewritten by check_ipv6. The parts collect in a fresh record that
 * replaces the caller's only on success, so a failed parse leaves the old URL in place, except
 * that refused credentials clear the stored login.
 */
#include "url/url.h"

#include "engine/protocol.h"
#include "url/url_text.h"
#include "util/dynbuf.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <utility>

namespace telk {

namespace ut = urltext;

namespace {

char const* find_byte(char const* p, char const* end, char c)
{
    return static_cast<char const*>(std::memchr(p, c, size_t(end - p)));
}

// Returns end, not null, when nothing matches, so callers can use the result directly as the end
// of a span. strchr also matches the terminator of set, so a zero byte would stop the search too.
char const* find_any(char const* p, char const* end, char const* set)
{
    for (; p < end; ++p) {
        if (std::strchr(set, *p))
            return p;
    }
    return end;
}

TELKUcode assign(OwnedString& s, char const* p, size_t n)
{
    return s.assign(p, n) == TELKE_OK ? TELKUE_OK : TELKUE_OUT_OF_MEMORY;
}

// The length of a dot at p: "." or its escape "%2e" / "%2E".
size_t dot_at(char const* p, char const* end)
{
    if (p < end && *p == '.')
        return 1;
    if (end - p >= 3 && p[0] == '%' && p[1] == '2' && (p[2] == 'e' || p[2] == 'E'))
        return 3;
    return 0;
}

// A Windows drive letter: a letter, ":" or "|", then the end, "/" or a backslash.
bool is_drive(char const* p, char const* end)
{
    if (end - p < 2 || !ut::is_alpha(static_cast<unsigned char>(p[0])) || (p[1] != ':' && p[1] != '|'))
        return false;
    // "c:" and "c:/x" match, "c:x" does not.
    return end - p == 2 || p[2] == '/' || p[2] == '\\';
}

// One number of an IPv4 host: "0x" hex, "0" octal, else decimal; it must fit in 32 bits.
bool parse_ipv4_number(char const*& p, char const* end, uint64_t& v)
{
    v = 0;
    if (p == end)
        return false;
    // The first bytes choose the base. A lone "0" is octal zero, and "08" stops at the 8 with v
    // still 0, which makes normalise_ipv4 treat the host as a name.
    unsigned base = 10;
    if (*p == '0' && end - p >= 2 && p[1] == 'x') {
        base = 16;
        p += 2;
        if (p == end || !ut::is_xdigit(static_cast<unsigned char>(*p)))
            return false;
    } else if (*p == '0') {
        base = 8;
    } else if (!ut::is_digit(static_cast<unsigned char>(*p))) {
        return false;
    }
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        unsigned d;
        if (base == 16 && ut::is_xdigit(c))
            d = ut::hex_value(c);
        else if (base == 8 && c >= '0' && c <= '7')
            d = unsigned(c - '0');
        else if (base == 10 && ut::is_digit(c))
            d = unsigned(c - '0');
        else
            break;
        v = v * base + d;
        // Tested after each digit: v was at most 0xFFFFFFFF before the step, so v * 16 + 15 cannot
        // overflow 64 bits, however long the number is.
        if (v > 0xFFFFFFFFu)
            return false;
    }
    return true;
}

// The shorthand, octal and hexadecimal IPv4 forms ("127.1", "0x7f.1", "2130706433") as dotted
// decimal; false when the host is an ordinary name.
bool normalise_ipv4(char const* host, size_t len, char* out, size_t* out_len)
{
    char const* p = host;
    char const* end = host + len;
    uint64_t n[4];
    size_t count = 0;
    // Each number must be followed by the end or a dot, and each dot by another number, so
    // "1.2.3.4." and "1.x" are not numeric hosts. The count test below also keeps n[count] inside
    // the array.
    for (;;) {
        if (!parse_ipv4_number(p, end, n[count]))
            return false;
        ++count;
        if (p == end)
            break;
        if (*p != '.' || count == 4)
            return false;
        ++p;
    }
    uint32_t addr;
    switch (count) {
    case 1: addr = uint32_t(n[0]); break;
    case 2:
        if (n[0] > 255 || n[1] > 0xFFFFFF)
            return false;
        addr = uint32_t(n[0] << 24 | n[1]);
        break;
    case 3:
        if (n[0] > 255 || n[1] > 255 || n[2] > 0xFFFF)
            return false;
        addr = uint32_t(n[0] << 24 | n[1] << 16 | n[2]);
        break;
    default:
        if (n[0] > 255 || n[1] > 255 || n[2] > 255 || n[3] > 255)
            return false;
        addr = uint32_t(n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3]);
        break;
    }
    size_t o = 0;
    // The highest byte goes first, with a dot after all but the last, for at most 15 characters.
    // Callers use out_len and do not rely on a terminator.
    for (int shift = 24; shift >= 0; shift -= 8) {
        o += ut::write_decimal((addr >> shift) & 0xFF, out + o);
        if (shift)
            out[o++] = '.';
    }
    *out_len = o;
    return true;
}

// A bracketed IPv6 literal: validated, zone split off, address rewritten in canonical form.
TELKUcode check_ipv6(DynBuf& host, OwnedString& zoneid)
{
    char const* h = host.data();
    size_t len = host.length();
    // The shortest literal is "[::]", four bytes.
    if (len < 4 || h[0] != '[')
        return TELKUE_BAD_IPV6;
    // This scan only gathers characters that an address can hold; inet_pton judges their
    // arrangement further down.
    size_t i = 1;
    while (i < len && (ut::is_xdigit(static_cast<unsigned char>(h[i])) || h[i] == ':' || h[i] == '.'))
        ++i;
    size_t addr_len = i - 1;
    OwnedString zone;
    if (i < len && h[i] == ']') {
        if (i + 1 != len)
            return TELKUE_BAD_IPV6;
    } else {
        if (i >= len || h[i] != '%')
            return TELKUE_BAD_IPV6;
        size_t z = i + 1;
        // RFC 6874 writes the separator as "%25"; a zone that is literally "25" stays.
        if (len - z > 2 && h[z] == '2' && h[z + 1] == '5' && h[z + 2] != ']')
            z += 2;
        size_t zend = z;
        while (zend < len && h[zend] != ']')
            ++zend;
        if (zend >= len || zend + 1 != len || !Telk_valid_zoneid(h + z, zend - z))
            return TELKUE_BAD_IPV6;
        // The zone is copied now because h points into host, which is reset below.
        URL_TRY(assign(zone, h + z, zend - z));
    }
    char written[64];
    if (addr_len >= sizeof written)
        return TELKUE_BAD_IPV6;
    std::memcpy(written, h + 1, addr_len);
    written[addr_len] = '\0';
    in6_addr addr;
    if (inet_pton(AF_INET6, written, &addr) != 1)
        return TELKUE_BAD_IPV6;
    char canonical[INET6_ADDRSTRLEN];
    // The canonical form is taken only when it is no longer than the written one:
    // "2001:db8:0:0:0:0:0:1" becomes "2001:db8::1". Either text lives in a local array, so it
    // survives the reset of host.
    char const* text = written;
    if (inet_ntop(AF_INET6, &addr, canonical, sizeof canonical) && std::strlen(canonical) <= addr_len)
        text = canonical;
    // The new text is never longer than the old, so the buffer does not grow and cannot fail.
    host.reset();
    URL_TRY(Telk_url_code(host.add("[", 1)));
    URL_TRY(Telk_url_code(host.add_string(text)));
    URL_TRY(Telk_url_code(host.add("]", 1)));
    if (zone)
        zoneid = std::move(zone);
    return TELKUE_OK;
}

// Splits the host and port of an authority (login removed) into fresh.
TELKUcode parse_host_port(UrlRecord& fresh, char const* hp, size_t hplen, bool written_scheme)
{
    char const* end = hp + hplen;
    char const* host_end;
    char const* port = nullptr;
    // A bracketed host is cut at "]" before the port is looked for, because the address itself
    // contains colons. Otherwise the first colon starts the port.
    if (hplen && hp[0] == '[') {
        char const* close = find_byte(hp, end, ']');
        if (!close)
            return TELKUE_BAD_IPV6;
        host_end = close + 1;
        if (host_end < end) {
            if (*host_end != ':')
                return TELKUE_BAD_PORT_NUMBER;
            port = host_end + 1;
        }
    } else {
        char const* colon = find_byte(hp, end, ':');
        host_end = colon ? colon : end;
        if (colon)
            port = colon + 1;
    }
    if (port && port == end) {
        // "http://h:/" is tolerated; without a written scheme "h:" is no host and port.
        if (!written_scheme)
            return TELKUE_BAD_PORT_NUMBER;
    } else if (port) {
        uint32_t v = 0;
        for (char const* p = port; p < end; ++p) {
            if (!ut::is_digit(static_cast<unsigned char>(*p)))
                return TELKUE_BAD_PORT_NUMBER;
            v = v * 10 + uint32_t(*p - '0');
            // Testing the range at each digit keeps a long run of digits from wrapping v. Leading
            // zeros are accepted and dropped: "0080" is stored as the text "80" and the number 80.
            if (v > 65535)
                return TELKUE_BAD_PORT_NUMBER;
        }
        if (v == 0)
            return TELKUE_BAD_PORT_NUMBER; // no service listens on port 0; it must not mean the default
        char digits[11];
        URL_TRY(assign(fresh.port, digits, ut::write_decimal(v, digits)));
        fresh.portnum = uint16_t(v);
    }
    size_t hl = size_t(host_end - hp);
    if (hl == 0)
        return TELKUE_NO_HOST;

    DynBuf host(URL_BUFFER_LIMIT);
    URL_TRY(Telk_url_code(host.add(hp, hl)));
    if (hp[0] == '[') {
        URL_TRY(check_ipv6(host, fresh.zoneid));
        return Telk_url_take_text(host, fresh.host);
    }
    char dotted[16];
    size_t dotted_len;
    // A false result means only that the host is not a number; it then goes on to be checked as a
    // name.
    if (normalise_ipv4(hp, hl, dotted, &dotted_len))
        return assign(fresh.host, dotted, dotted_len);
    if (std::memchr(hp, '%', hl)) {
        OwnedString decoded;
        size_t dlen = 0;
        TELKUcode rc = Telk_url_decode(hp, hl, decoded, &dlen);
        // Apart from running out of memory, decoding fails on a control byte, and that is reported
        // as a bad host name.
        if (rc != TELKUE_OK)
            return rc == TELKUE_OUT_OF_MEMORY ? rc : TELKUE_BAD_HOSTNAME;
        host.reset();
        URL_TRY(Telk_url_code(host.add(decoded.get(), dlen)));
    }
    URL_TRY(Telk_check_host(host, fresh.zoneid));
    return Telk_url_take_text(host, fresh.host);
}

// Authority: optional login before the first "@", then host and port.
TELKUcode parse_authority(UrlRecord* u, UrlRecord& fresh, char const* a, size_t alen,
                          ProtocolHandler const* handler, bool written_scheme, unsigned flags)
{
    char const* end = a + alen;
    // A second "@" stays in the host part and is refused there: "a@b@c" leaves "b@c", which
    // Telk_check_host rejects.
    char const* at = find_byte(a, end, '@');
    char const* hp = a;
    if (at) {
        if (flags & TELKU_REFUSE_CREDENTIALS) {
            u->user.reset();
            u->password.reset();
            u->options.reset();
            return TELKUE_USER_NOT_ALLOWED;
        }
        // Only protocols with this flag have ";options" split off the login. handler is null for
        // an unknown scheme and for one still to be guessed, and ";" then stays in the user name
        // or password.
        bool want_options = handler && (handler->flags & PROTO_FLAG_URLOPTIONS);
        // Splitting only fails for memory; that is reported as such, not as a bad login.
        if (Telk_split_login(a, size_t(at - a), &fresh.user, &fresh.password,
                             want_options ? &fresh.options : nullptr) != TELKE_OK)
            return TELKUE_OUT_OF_MEMORY;
        hp = at + 1;
    }
    return parse_host_port(fresh, hp, size_t(end - hp), written_scheme);
}

// The text passed here holds no host, so relative is true and encoding starts at the first byte.
// With query set, spaces become "+" from the start.
TELKUcode encode_into(OwnedString& s, char const* p, size_t n, bool query)
{
    DynBuf b(URL_BUFFER_LIMIT);
    URL_TRY(Telk_percent_encode_url(b, p, n, true, query));
    return Telk_url_take_text(b, s);
}

// Fragment, query and path of the text after the authority, then dot removal.
TELKUcode parse_tail(UrlRecord& f, char const* p, char const* end, unsigned flags)
{
    bool encode = flags & TELKU_ENCODE;
    // The fragment is cut off first because a "?" after "#" belongs to it: "/p?a#b?c" gives the
    // path "/p", the query "a" and the fragment "b?c". The two present flags also record a bare
    // "#" or "?" with no text after it.
    if (char const* hash = find_byte(p, end, '#')) {
        f.fragment_present = true;
        if (hash + 1 < end) {
            if (encode)
                URL_TRY(encode_into(f.fragment, hash + 1, size_t(end - hash - 1), false));
            else
                URL_TRY(assign(f.fragment, hash + 1, size_t(end - hash - 1)));
        }
        end = hash;
    }
    if (char const* q = find_byte(p, end, '?')) {
        f.query_present = true;
        if (encode)
            URL_TRY(encode_into(f.query, q + 1, size_t(end - q - 1), true));
        else
            URL_TRY(assign(f.query, q + 1, size_t(end - q - 1)));
        end = q;
    }
    // An empty path, and without TELKU_ENCODE also a lone "/", leaves f.path unset, which the test
    // before dot removal allows for.
    size_t plen = size_t(end - p);
    if (encode && plen) {
        URL_TRY(encode_into(f.path, p, plen, false));
    } else if (plen > 1) {
        URL_TRY(assign(f.path, p, plen));
    }
    if (f.path && !(flags & TELKU_KEEP_DOTS)) {
        OwnedString clean;
        URL_TRY(Telk_remove_dot_segments(f.path.get(), std::strlen(f.path.get()), clean));
        f.path = std::move(clean);
    }
    return TELKUE_OK;
}

TELKUcode parse_file_url(UrlRecord& f, char const* text, size_t len, unsigned flags)
{
    // "file:/x" has seven bytes, the least accepted. The test also guarantees that p[0] and p[1]
    // can be read below.
    if (len < 7)
        return TELKUE_BAD_FILE_URL;
    char const* end = text + len;
    char const* p = text + 5; // after "file:"
    char const* path = p;
    if (p[0] == '/' && p[1] == '/') {
        char const* q = p + 2;
        if (q < end && *q == '/')
            path = q;
        else if (is_drive(q, end))
            path = q;
        else if (ut::starts_with_nocase(q, size_t(end - q), "localhost/", 10) ||
                 ut::starts_with_nocase(q, size_t(end - q), "127.0.0.1/", 10))
            path = q + 9;
        else
            return TELKUE_BAD_FILE_URL;
    }
    // The drive letter test looks at the path alone: "file:/c:?x" has the path "/c:".
    char const* path_end = find_any(path, end, "?#");
    char const* d = path;
    if (d < path_end && *d == '/')
        ++d;
    if (is_drive(d, path_end))
        return TELKUE_BAD_FILE_URL; // drive letters are not supported
    URL_TRY(assign(f.scheme, "file", 4));
    URL_TRY(parse_tail(f, path, end, flags));
    // Removing dot segments can bring a drive letter to the front ("/x/../c:/"); refuse that too, or
    // the stored path would rebuild into a URL that does not parse.
    if (char const* stored = f.path.get()) {
        char const* stored_end = stored + std::strlen(stored);
        if (is_drive(stored + (*stored == '/'), stored_end))
            return TELKUE_BAD_FILE_URL;
    }
    return TELKUE_OK;
}

struct GuessedScheme {
    char const* prefix;
    char const* scheme;
};
constexpr GuessedScheme kGuesses[] = {
    {"ftp.", "ftp"},   {"dict.", "dict"}, {"ldap.", "ldap"},
    {"imap.", "imap"}, {"smtp.", "smtp"}, {"pop3.", "pop3"},
};

// The prefix includes its dot and case is ignored, so "FTP.host" gives "ftp" while "ftpserver"
// falls through to "http". The host must be terminated text, not null.
char const* guess_scheme(char const* host)
{
    size_t n = std::strlen(host);
    for (GuessedScheme const& g : kGuesses) {
        if (ut::starts_with_nocase(host, n, g.prefix, std::strlen(g.prefix)))
            return g.scheme;
    }
    return "http";
}

} // namespace

// Hands the buffer's text over to s, which owns it from then on. A null from take is stored as an
// empty string, so the encoded query of "/p?" is empty text and not an error.
TELKUcode Telk_url_take_text(DynBuf& b, OwnedString& s)
{
    size_t n = 0;
    char* text = b.take(&n);
    if (!text)
        return s.assign("", 0) == TELKE_OK ? TELKUE_OK : TELKUE_OUT_OF_MEMORY;
    s.adopt(text);
    return TELKUE_OK;
}

// The registry decides which schemes are known and their default ports.
ProtocolHandler const* Telk_url_scheme_lookup(char const* name, size_t len)
{
    return Telk_lookup_scheme(name, len);
}

size_t Telk_scheme_length_of(char const* text, char* out_scheme, bool guessing)
{
    if (out_scheme)
        out_scheme[0] = '\0';
    auto const* s = reinterpret_cast<unsigned char const*>(text);
    if (!ut::is_alpha(s[0]))
        return 0;
    size_t i = 1;
    while (i < URL_SCHEME_MAX && (ut::is_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    // A name longer than URL_SCHEME_MAX ends the loop on a character that is not a colon, so it
    // fails here as well.
    if (s[i] != ':')
        return 0;
    // When a missing scheme is acceptable, "localhost:8080" has to be read as host and port, so
    // the colon counts only if a slash follows it.
    if (guessing && s[i + 1] != '/')
        return 0;
    if (out_scheme) {
        for (size_t j = 0; j < i; ++j)
            out_scheme[j] = ut::to_lower(text[j]);
        out_scheme[i] = '\0';
    }
    return i;
}

MaskedUrl Telk_mask_url_password(char const* text)
{
    size_t len = std::strlen(text);
    MaskedUrl none{int(len), "", text + len};
    char const* start = std::strstr(text, "://");
    start = start ? start + 3 : text;
    size_t authority = std::strcspn(start, "/?#");
    // The last "@" is used here, although parse_authority splits at the first, so that a password
    // containing "@" is hidden whole.
    char const* at = static_cast<char const*>(memrchr(start, '@', authority));
    if (!at)
        return none;
    char const* colon = static_cast<char const*>(std::memchr(start, ':', size_t(at - start)));
    if (!colon)
        return none;
    return MaskedUrl{int(colon + 1 - text), "*****", at};
}

bool Telk_valid_zoneid(char const* s, size_t n)
{
    if (n == 0 || n > URL_ZONEID_MAX)
        return false;
    auto const* b = reinterpret_cast<unsigned char const*>(s);
    // A zone consists of unreserved characters and complete "%XX" escapes. The n - i < 3 test
    // comes before the two digits are read, which keeps the scan within n.
    for (size_t i = 0; i < n; ++i) {
        if (ut::is_unreserved(b[i]))
            continue;
        if (b[i] != '%' || n - i < 3 || !ut::is_xdigit(b[i + 1]) || !ut::is_xdigit(b[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

// Whichever separator comes first ends the user name, so "u:p;o" and "u;o:p" both give u, p and o.
// With options null, ";" is an ordinary character. The parts are stored as written, without
// percent decoding.
TELKcode Telk_split_login(char const* text, size_t length, OwnedString* user, OwnedString* password,
                          OwnedString* options)
{
    char const* end = text + length;
    char const* colon = find_byte(text, end, ':');
    char const* semi = options ? find_byte(text, end, ';') : nullptr;
    char const* user_end = end;
    if (colon)
        user_end = colon;
    if (semi && semi < user_end)
        user_end = semi;

    char const* pw = nullptr;
    char const* pw_end = nullptr;
    char const* opt = nullptr;
    char const* opt_end = nullptr;
    if (semi && (!colon || semi < colon)) {
        opt = semi + 1;
        opt_end = colon ? colon : end;
        if (colon) {
            pw = colon + 1;
            pw_end = end;
        }
    } else {
        if (colon) {
            pw = colon + 1;
            pw_end = semi ? semi : end;
        }
        if (semi) {
            opt = semi + 1;
            opt_end = end;
        }
    }
    // The parts are built in locals, so a failed allocation leaves the caller's strings as they
    // were. Without a ":" no password is assigned, while "u:" assigns an empty one.
    OwnedString u, p, o;
    TELK_TRY(u.assign(text, size_t(user_end - text)));
    if (pw)
        TELK_TRY(p.assign(pw, size_t(pw_end - pw)));
    if (opt)
        TELK_TRY(o.assign(opt, size_t(opt_end - opt)));
    *user = std::move(u);
    *password = std::move(p);
    if (options)
        *options = std::move(o);
    return TELKE_OK;
}

// Decoding never lengthens text, so length + 1 bytes are enough. An incomplete or malformed escape
// such as "%4" or "%zz" is copied as it stands. out changes only on success.
TELKUcode Telk_url_decode(char const* text, size_t length, OwnedString& out, size_t* out_len)
{
    char* buf = static_cast<char*>(tmalloc(length + 1));
    if (!buf)
        return TELKUE_OUT_OF_MEMORY;
    auto const* s = reinterpret_cast<unsigned char const*>(text);
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = s[i];
        if (c == '%' && length - i > 2 && ut::is_xdigit(s[i + 1]) && ut::is_xdigit(s[i + 2])) {
            c = static_cast<unsigned char>(ut::hex_value(s[i + 1]) << 4 | ut::hex_value(s[i + 2]));
            i += 2;
        }
        // Tested after decoding, so "%00" and "%0a" are refused just like the raw bytes, and the
        // result cannot contain an embedded zero.
        if (c < 0x20) {
            tfree(buf);
            return TELKUE_URLDECODE;
        }
        buf[o++] = char(c);
    }
    buf[o] = '\0';
    out.adopt(buf);
    if (out_len)
        *out_len = o;
    return TELKUE_OK;
}

TELKUcode Telk_percent_encode_url(DynBuf& out, char const* text, size_t length, bool relative, bool query)
{
    char const* p = text;
    char const* end = text + length;
    if (!relative) {
        // Up to the end of the host: past a "//" that starts the first "/" or "?", to the next one.
        char const* host_end = find_any(p, end, "/?");
        if (end - host_end >= 2 && host_end[0] == '/' && host_end[1] == '/')
            host_end = find_any(host_end + 2, end, "/?");
        URL_TRY(Telk_url_code(out.add(p, size_t(host_end - p))));
        p = host_end;
    }
    // A space becomes "%20" before the first "?" and "+" after it: "/a b?c d" gives "/a%20b?c+d".
    // "%" is in the printable range that is copied in runs, so existing escapes are not encoded a
    // second time.
    bool after_query = query;
    while (p < end) {
        char const* run = p;
        while (p < end && static_cast<unsigned char>(*p) >= 0x21 && static_cast<unsigned char>(*p) <= 0x7E) {
            if (*p == '?')
                after_query = true;
            ++p;
        }
        URL_TRY(Telk_url_code(out.add(run, size_t(p - run))));
        if (p == end)
            break;
        unsigned char c = static_cast<unsigned char>(*p++);
        if (c == ' ') {
            URL_TRY(Telk_url_code(after_query ? out.add("+", 1) : out.add("%20", 3)));
        } else {
            // The high half of the byte comes first: 0xC3 becomes "%c3".
            char esc[3] = {'%', ut::kLowerHex[c >> 4], ut::kLowerHex[c & 0xF]};
            URL_TRY(Telk_url_code(out.add(esc, 3)));
        }
    }
    return TELKUE_OK;
}

TELKUcode Telk_check_host(DynBuf& host, OwnedString& zoneid)
{
    if (host.length() && host.data()[0] == '[')
        return check_ipv6(host, zoneid);
    // ":" is in the set, so the port must be split off beforehand, and "%" is too, so escapes must
    // be decoded first: "a%2541" decodes to "a%41" and is refused. Bytes from 0x80 up are
    // accepted.
    static constexpr char kForbidden[] = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";
    char const* h = host.data();
    for (size_t i = 0; i < host.length(); ++i) {
        // DEL too: a decoded "%7f" would make a host that no URL can carry (the junk scan refuses it).
        if (std::memchr(kForbidden, h[i], sizeof kForbidden - 1) || h[i] == 0x7F)
            return TELKUE_BAD_HOSTNAME;
    }
    return TELKUE_OK;
}

// Each byte written accounts for at least one byte read, so length + 1 bytes suffice. For
// "/a/b/../c", "/a/b" is copied, cut back to "/a", and reading goes on at "/c", giving "/a/c".
TELKUcode Telk_remove_dot_segments(char const* path, size_t length, OwnedString& out)
{
    char* buf = static_cast<char*>(tmalloc(length + 1));
    if (!buf)
        return TELKUE_OUT_OF_MEMORY;
    size_t o = 0;
    char const* p = path;
    char const* end = path + length;

    // A relative path ("file:./x") may begin with a dot segment of its own.
    if (size_t d1 = dot_at(p, end)) {
        size_t d2 = dot_at(p + d1, end);
        if (p + d1 == end || (d2 && p + d1 + d2 == end))
            p = end;
        else if (p[d1] == '/')
            p += d1 + 1;
        else if (d2 && p[d1 + d2] == '/')
            p += d1 + d2 + 1;
    }
    // The slash in front of the segment goes as well. When nothing has been written yet there is
    // nothing to cut, so "/../x" becomes "/x" and cannot climb above the root.
    auto cut_last_segment = [&] {
        for (size_t i = o; i > 0; --i) {
            if (buf[i - 1] == '/') {
                o = i - 1;
                return;
            }
        }
    };
    while (p < end) {
        if (*p == '/') {
            // dot_at returns the number of bytes a dot takes, 1 or 3, so "/a/%2e%2e/b" is reduced
            // in the same way as "/a/../b".
            if (size_t a = dot_at(p + 1, end)) {
                char const* q = p + 1 + a;
                if (q == end) { // "/." at the end
                    buf[o++] = '/';
                    break;
                }
                if (*q == '/') { // "/./"
                    // p moves to the closing slash without writing it, so that slash is examined
                    // again as the start of the next segment. This is what lets chains such as
                    // "/./../" reduce fully.
                    p = q;
                    continue;
                }
                if (size_t b = dot_at(q, end)) {
                    char const* r = q + b;
                    if (r == end) { // "/.." at the end
                        cut_last_segment();
                        buf[o++] = '/';
                        break;
                    }
                    if (*r == '/') { // "/../"
                        cut_last_segment();
                        p = r;
                        continue;
                    }
                }
            }
        }
        // Names that merely begin with dots, such as "/.x" and "/...", also arrive here and are
        // kept.
        buf[o++] = *p++;
    }
    buf[o] = '\0';
    out.adopt(buf);
    return TELKUE_OK;
}

TELKUcode Telk_parse_url(char const* text, UrlRecord* u, unsigned flags)
{
    // The scan stops one byte past the limit, which is enough to tell that the text is too long
    // without walking all of it.
    size_t len = strnlen(text, URL_MAX_LENGTH + 1);
    if (len > URL_MAX_LENGTH)
        return TELKUE_MALFORMED_INPUT;
    // The bound is inclusive: 0x20 refuses spaces along with control bytes, and 0x1F lets spaces
    // through.
    unsigned char lowest = (flags & TELKU_ALLOW_SPACE) ? 0x1F : 0x20;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= lowest || c == 0x7F)
            return TELKUE_MALFORMED_INPUT;
    }

    UrlRecord fresh{};
    char scheme[URL_SCHEME_MAX + 1];
    bool guessing = flags & (TELKU_DEFAULT_SCHEME | TELKU_GUESS_SCHEME);
    size_t scheme_len = Telk_scheme_length_of(text, scheme, guessing);
    char const* end = text + len;
    char const* p = text;
    ProtocolHandler const* handler = nullptr;
    if (scheme_len) {
        // This comes before the registry lookup, so file URLs need no handler. They also have
        // their own rules for slashes and host.
        if (std::strcmp(scheme, "file") == 0) {
            URL_TRY(parse_file_url(fresh, text, len, flags));
            *u = std::move(fresh);
            return TELKUE_OK;
        }
        handler = Telk_url_scheme_lookup(scheme, scheme_len);
        if (!handler && !(flags & TELKU_ANY_SCHEME))
            return TELKUE_UNSUPPORTED_SCHEME;
        p = text + scheme_len + 1;
        size_t slashes = 0;
        while (slashes < 4 && p[slashes] == '/')
            ++slashes;
        if (slashes < 1 || slashes > 3)
            return TELKUE_BAD_SLASHES;
        p += slashes;
        URL_TRY(assign(fresh.scheme, scheme, scheme_len));
    } else if (flags & TELKU_DEFAULT_SCHEME) {
        // The default is tested before guessing, so it wins when both flags are set.
        URL_TRY(assign(fresh.scheme, "https", 5));
        handler = Telk_url_scheme_lookup("https", 5);
    } else if (!(flags & TELKU_GUESS_SCHEME)) {
        return TELKUE_BAD_SCHEME;
    }

    char const* authority_end = find_any(p, end, "/?#");
    if (authority_end == p) {
        if (!(flags & TELKU_NO_AUTHORITY))
            return TELKUE_NO_HOST;
        URL_TRY(assign(fresh.host, "", 0));
    } else {
        URL_TRY(parse_authority(u, fresh, p, size_t(authority_end - p), handler, scheme_len > 0, flags));
    }
    // The guess looks at the parsed host, with login and port already removed, so it has to wait
    // until the authority is done.
    if (!fresh.scheme) {
        char const* guessed = guess_scheme(fresh.host.get());
        URL_TRY(assign(fresh.scheme, guessed, std::strlen(guessed)));
        fresh.guessed_scheme = true;
    }
    URL_TRY(parse_tail(fresh, authority_end, end, flags));
    *u = std::move(fresh);
    return TELKUE_OK;
}

} // namespace telk

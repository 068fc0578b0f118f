// The public URL handle: telk_url, telk_url_cleanup, telk_url_dup, telk_url_get and telk_url_set,
// the composition of the full URL and the resolution of relative references.
#include "url/urlapi.h"

#include "engine/protocol.h"
#include "url/url.h"
#include "url/url_text.h"
#include "util/dynbuf.h"

#include <cstring>
#include <utility>

namespace telk {

namespace ut = urltext;

namespace {

// Marks a piece that is not in the composed text. No real offset can equal it, since the buffers
// used here stop at URL_BUFFER_LIMIT.
constexpr size_t NOT_SHOWN = SIZE_MAX;
// Upper bound of the part values Telk_url_get and Telk_url_set accept. Raising it needs a matching
// case in clear_part, text_part and Telk_url_get, because set_text_part dereferences what
// text_part returns.
constexpr unsigned LAST_PART = TELKUPART_ZONEID;

// Appends pieces, remembering the first failure so a composition reads as a list.
class Appender {
public:
    explicit Appender(DynBuf& b) : buf_(b) {}
    // After a failure later pieces are dropped, so the buffer may hold a cut-off text. Callers
    // have to check result() before they use it.
    void add(char const* s, size_t n)
    {
        if (rc_ == TELKE_OK)
            rc_ = buf_.add(s, n);
    }
    void add(char const* s) { add(s, std::strlen(s)); }
    size_t length() const { return buf_.length(); }
    TELKUcode result() const { return Telk_url_code(rc_); }

private:
    DynBuf& buf_;
    TELKcode rc_ = TELKE_OK;
};

// This build converts no international names: a host that would need converting is refused.
TELKUcode check_idn(char const* host, unsigned flags)
{
    bool ascii = true;
    for (char const* p = host; *p; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // With both flags set this direction decides alone: an ASCII host passes here and the "xn--"
    // test below is skipped.
    if ((flags & TELKU_PUNYCODE) && !ascii)
        return TELKUE_LACKS_IDN;
    if (!(flags & TELKU_PUNYCODE) && (flags & TELKU_IDN_FROM_PUNYCODE) && ascii &&
        std::strncmp(host, "xn--", 4) == 0)
        return TELKUE_LACKS_IDN;
    return TELKUE_OK;
}

// Only a is folded, so the second argument has to be lowercase already. Comparing the lengths
// first keeps "files" from matching "file".
bool equals_nocase(char const* a, char const* lower)
{
    size_t n = std::strlen(lower);
    return std::strlen(a) == n && ut::starts_with_nocase(a, n, lower, n);
}

// Handles Telk_url_set with null content. A part's companion fields go with its text, because
// composition reads them separately: a query_present left true would still produce a "?" under
// TELKU_GET_EMPTY.
void clear_part(UrlRecord* u, unsigned what)
{
    switch (what) {
    case TELKUPART_URL: *u = UrlRecord{}; break;
    case TELKUPART_SCHEME:
        u->scheme.reset();
        u->guessed_scheme = false;
        break;
    case TELKUPART_USER: u->user.reset(); break;
    case TELKUPART_PASSWORD: u->password.reset(); break;
    case TELKUPART_OPTIONS: u->options.reset(); break;
    case TELKUPART_HOST: u->host.reset(); break;
    case TELKUPART_ZONEID: u->zoneid.reset(); break;
    case TELKUPART_PORT:
        u->port.reset();
        u->portnum = 0;
        break;
    case TELKUPART_PATH: u->path.reset(); break;
    case TELKUPART_QUERY:
        u->query.reset();
        u->query_present = false;
        break;
    case TELKUPART_FRAGMENT:
        u->fragment.reset();
        u->fragment_present = false;
        break;
    }
}

// Gives null for the URL, scheme and port. set_text_part does not check for that; it relies on
// Telk_url_set sending those three to their own setters and refusing values above LAST_PART.
OwnedString* text_part(UrlRecord* u, unsigned what)
{
    switch (what) {
    case TELKUPART_USER: return &u->user;
    case TELKUPART_PASSWORD: return &u->password;
    case TELKUPART_OPTIONS: return &u->options;
    case TELKUPART_HOST: return &u->host;
    case TELKUPART_ZONEID: return &u->zoneid;
    case TELKUPART_PATH: return &u->path;
    case TELKUPART_QUERY: return &u->query;
    case TELKUPART_FRAGMENT: return &u->fragment;
    }
    return nullptr;
}

// Resolves a relative reference against the URL held (RFC 3986 section 5.2, by the first character of
// the reference), then parses the result with dot segments always removed.
TELKUcode join_relative_url(UrlRecord* u, char const* ref, size_t ref_len, unsigned flags)
{
    DynBuf base(URL_BUFFER_LIMIT);
    UrlOffsets off;
    // A hidden guessed scheme is still the base's scheme: the join needs one to resolve against.
    TELKUcode rc = Telk_url_compose(u, flags & ~unsigned(TELKU_HIDE_GUESSED_SCHEME), base, &off);
    // set_url has composed this same record just before, so a missing host or scheme is ruled out
    // and only a buffer failure is left to report.
    if (rc != TELKUE_OK)
        return TELKUE_OUT_OF_MEMORY;
    size_t len = base.length();
    size_t keep = len;
    bool relative = true;
    if (ref[0] == '#') {
        if (off.fragment != NOT_SHOWN)
            keep = off.fragment;
    } else if (ref[0] == '/' && ref[1] == '/') {
        // The base is cut right after "://", so the two slashes of the reference are skipped to
        // avoid doubling them. With relative false, the encoder copies the new host unchanged.
        keep = off.authority;
        ref += 2;
        ref_len -= 2;
        relative = false;
    } else if (ref[0] == '/') {
        keep = off.path;
    } else if (ref[0] == '?') {
        // The old query and fragment both go. Without a query the cut falls at the fragment, and
        // with neither the whole base stays.
        if (off.query != NOT_SHOWN)
            keep = off.query;
        else if (off.fragment != NOT_SHOWN)
            keep = off.fragment;
    } else {
        // The path ends at the query or, failing that, at the fragment. Starting the search there
        // keeps a "/" inside either of them from being taken for a path separator.
        size_t limit = off.query != NOT_SHOWN ? off.query : off.fragment != NOT_SHOWN ? off.fragment : len;
        keep = limit;
        for (size_t i = limit; i > off.path; --i) {
            if (base.data()[i - 1] == '/') {
                keep = i;
                break;
            }
        }
    }
    if (base.set_length(keep) != TELKE_OK ||
        Telk_percent_encode_url(base, ref, ref_len, relative, false) != TELKUE_OK)
        return TELKUE_OUT_OF_MEMORY;
    // base is a separate copy, so the parser can replace the strings of u while it reads. If it
    // refuses the text, the handle still holds the old URL.
    return Telk_parse_url(base.c_str(), u, flags & ~unsigned(TELKU_KEEP_DOTS));
}

// Text with a scheme is parsed as a complete URL. Other text is resolved against the URL held, or
// parsed by itself when the handle holds too little to compose one.
TELKUcode set_url(UrlRecord* u, char const* content, size_t len, unsigned flags)
{
    if (len == 0)
        return TELKUE_MALFORMED_INPUT;
    bool guessing = flags & (TELKU_DEFAULT_SCHEME | TELKU_GUESS_SCHEME);
    if (Telk_scheme_length_of(content, nullptr, guessing))
        return Telk_parse_url(content, u, flags);
    // Composing is the test for a usable base, and the text made here is thrown away. An empty
    // handle fails with TELKUE_NO_HOST, which leads to a plain parse.
    DynBuf probe(URL_BUFFER_LIMIT);
    TELKUcode rc = Telk_url_compose(u, flags, probe, nullptr);
    if (rc == TELKUE_OUT_OF_MEMORY || rc == TELKUE_TOO_LARGE)
        return TELKUE_OUT_OF_MEMORY; // could not try; not the same as "nothing to resolve against"
    if (rc != TELKUE_OK)
        return Telk_parse_url(content, u, flags);
    return join_relative_url(u, content, len, flags);
}

TELKUcode set_scheme(UrlRecord* u, char const* s, size_t len, unsigned flags)
{
    if (len < 1 || len > URL_SCHEME_MAX)
        return TELKUE_BAD_SCHEME;
    // This comes before the character checks, so without TELKU_ANY_SCHEME a name the lookup does
    // not know is reported as unsupported, not as malformed.
    if (!(flags & TELKU_ANY_SCHEME) && !Telk_url_scheme_lookup(s, len))
        return TELKUE_UNSUPPORTED_SCHEME;
    if (!ut::is_alpha(static_cast<unsigned char>(s[0])))
        return TELKUE_BAD_SCHEME;
    for (size_t i = 1; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!ut::is_alnum(c) && c != '+' && c != '-' && c != '.')
            return TELKUE_BAD_SCHEME;
    }
    // The copy is made first and moved in last, so running out of memory leaves the old scheme in
    // place.
    OwnedString value;
    if (value.assign(s, len) != TELKE_OK)
        return TELKUE_OUT_OF_MEMORY;
    u->scheme = std::move(value);
    // A scheme set by the caller is no guess, so TELKU_HIDE_GUESSED_SCHEME must not hide it.
    u->guessed_scheme = false;
    return TELKUE_OK;
}

TELKUcode set_port(UrlRecord* u, char const* s, size_t len)
{
    // Also refuses an empty string, whose first byte is the terminating NUL.
    if (!ut::is_digit(static_cast<unsigned char>(s[0])))
        return TELKUE_BAD_PORT_NUMBER;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!ut::is_digit(static_cast<unsigned char>(s[i])))
            return TELKUE_BAD_PORT_NUMBER;
        v = v * 10 + uint32_t(s[i] - '0');
        // Checking after every digit keeps v at 65535 or less before the next multiplication, so
        // the largest intermediate value is 655359 and a long run of digits cannot wrap.
        if (v > 65535)
            return TELKUE_BAD_PORT_NUMBER;
    }
    // Zero is refused because portnum 0 stands for "no port given".
    if (v == 0)
        return TELKUE_BAD_PORT_NUMBER;
    // The text is rebuilt from the number, so "0080" is stored as "80". Text and portnum must
    // agree: composition writes the one and compares the other with the scheme's default.
    char digits[11];
    OwnedString value;
    if (value.assign(digits, ut::write_decimal(v, digits)) != TELKE_OK)
        return TELKUE_OUT_OF_MEMORY;
    u->port = std::move(value);
    u->portnum = uint16_t(v);
    return TELKUE_OK;
}

// The text stored for a part: encoded byte by byte with TELKU_ENCODE, else copied with escapes
// lowercased (so "%2F" and "%2f" compare equal afterwards).
TELKUcode store_text(Appender& out, char const* s, size_t len, unsigned what, unsigned flags)
{
    bool encode = flags & TELKU_ENCODE;
    // When appending to a query, the first "=" stays as the separator of name and value and later
    // ones are escaped: "a=b=c" becomes "a=b%3dc".
    bool keep_equals = what == TELKUPART_QUERY && (flags & TELKU_APPEND_QUERY);
    // Unsigned bytes keep the nibble lookups below within 0 to 15 for bytes of 0x80 and above.
    auto const* b = reinterpret_cast<unsigned char const*>(s);
    size_t i = 0;
    while (i < len) {
        size_t run = i;
        if (encode) {
            // Bytes that need no change are gathered into a run and added in one call. A "%" is
            // not among them, so with TELKU_ENCODE the text "%2F" is stored as "%252F".
            while (i < len && (ut::is_unreserved(b[i]) || (b[i] == '/' && what == TELKUPART_PATH)))
                ++i;
        } else {
            // The run stops only at a complete escape with an uppercase hex digit. A stray "%" or
            // one cut off by the end of the text is copied as it is. "a%2Fb" is written as "a",
            // "%2f", "b".
            while (i < len &&
                   !(b[i] == '%' && len - i > 2 && ut::is_xdigit(b[i + 1]) && ut::is_xdigit(b[i + 2]) &&
                     (ut::is_upper(b[i + 1]) || ut::is_upper(b[i + 2]))))
                ++i;
        }
        out.add(s + run, i - run);
        if (i == len)
            break;
        if (!encode) {
            char esc[3] = {'%', ut::to_lower(s[i + 1]), ut::to_lower(s[i + 2])};
            out.add(esc, 3);
            i += 3;
        } else if (b[i] == ' ' && what == TELKUPART_QUERY) {
            out.add("+", 1);
            ++i;
        } else if (b[i] == '=' && keep_equals) {
            out.add("=", 1);
            keep_equals = false;
            ++i;
        } else {
            char esc[3] = {'%', ut::kLowerHex[b[i] >> 4], ut::kLowerHex[b[i] & 0xF]};
            out.add(esc, 3);
            ++i;
        }
    }
    return out.result();
}

// A login part stored as given is written back as given: a byte that ends the part or the authority
// there would make the rebuilt URL name another user or host than the handle reports.
TELKUcode check_login_text(unsigned what, char const* s, size_t len)
{
    // The sets differ by what each part may hold: a password may contain ":", since the first one
    // already ended the user, and options may contain ";".
    char const* structural = nullptr;
    TELKUcode refusal = TELKUE_OK;
    switch (what) {
    case TELKUPART_USER:
        structural = "@/?#[]:;";
        refusal = TELKUE_BAD_USER;
        break;
    case TELKUPART_PASSWORD:
        structural = "@/?#[];";
        refusal = TELKUE_BAD_PASSWORD;
        break;
    case TELKUPART_OPTIONS:
        structural = "@/?#[]:";
        refusal = TELKUE_BAD_LOGIN;
        break;
    default: return TELKUE_OK;
    }
    for (size_t i = 0; i < len; ++i) {
        // strchr would also match a NUL byte, but the length comes from strnlen, so the text holds
        // none.
        if (std::strchr(structural, s[i]))
            return refusal;
    }
    return TELKUE_OK;
}

// Builds the new text in buf, validates hosts and zones, and moves the result into the record near
// the end, so the old text of the part stays when a check or an allocation fails.
TELKUcode set_text_part(UrlRecord* u, unsigned what, char const* s, size_t len, unsigned flags)
{
    // With TELKU_ENCODE the check is not needed, as store_text escapes these bytes.
    if (!(flags & TELKU_ENCODE))
        URL_TRY(check_login_text(what, s, len));
    if (what == TELKUPART_HOST)
        u->zoneid.reset(); // a new host never keeps the old host's zone
    DynBuf buf(URL_BUFFER_LIMIT);
    Appender out(buf);
    // An empty path also gets its slash and is stored as "/".
    if (what == TELKUPART_PATH && s[0] != '/')
        out.add("/", 1);
    // The old query goes in as stored, without a second encoding, and the new text follows after
    // one "&": "a=1" and then "b=2" give "a=1&b=2", and "a=1&" gives the same.
    if (what == TELKUPART_QUERY && (flags & TELKU_APPEND_QUERY) && u->query && u->query.get()[0]) {
        char const* old = u->query.get();
        size_t old_len = std::strlen(old);
        out.add(old, old_len);
        if (old[old_len - 1] != '&')
            out.add("&", 1);
    }
    URL_TRY(store_text(out, s, len, what, flags));

    OwnedString value;
    OwnedString zone;
    if (what == TELKUPART_HOST) {
        if (buf.length() == 0 && !(flags & TELKU_NO_AUTHORITY))
            return TELKUE_BAD_HOSTNAME;
        // The host is validated in a second buffer because the check may rewrite it. A name is
        // stored from buf, with its escapes, and not from this decoded copy.
        DynBuf check(URL_BUFFER_LIMIT);
        if (flags & TELKU_ENCODE) {
            URL_TRY(Telk_url_code(check.add(buf.data(), buf.length())));
        } else {
            OwnedString decoded;
            size_t dlen = 0;
            TELKUcode rc = Telk_url_decode(buf.c_str(), buf.length(), decoded, &dlen);
            if (rc != TELKUE_OK)
                return rc == TELKUE_OUT_OF_MEMORY ? rc : TELKUE_BAD_HOSTNAME;
            URL_TRY(Telk_url_code(check.add(decoded.get(), dlen)));
        }
        TELKUcode rc = Telk_check_host(check, zone);
        if (rc != TELKUE_OK)
            return rc == TELKUE_OUT_OF_MEMORY ? rc : TELKUE_BAD_HOSTNAME;
        // buf still has the zone inside the brackets. Storing that text would make composition,
        // which inserts zoneid itself, write the zone twice.
        if (zone)
            URL_TRY(Telk_url_take_text(check, value)); // the bracketed address without its zone
    }
    // Composition writes the zone after "%25" without escaping it, so it has to be valid before it
    // is stored.
    if (what == TELKUPART_ZONEID && !Telk_valid_zoneid(buf.data(), buf.length()))
        return TELKUE_BAD_IPV6;
    // value is already filled only for an address that carried a zone.
    if (!value)
        URL_TRY(Telk_url_take_text(buf, value));
    *text_part(u, what) = std::move(value);
    if (zone)
        u->zoneid = std::move(zone);
    // Recorded even for empty text, so that TELKU_GET_EMPTY can show a bare "?".
    if (what == TELKUPART_QUERY)
        u->query_present = true;
    if (what == TELKUPART_FRAGMENT)
        u->fragment_present = true;
    return TELKUE_OK;
}

} // namespace

// Appends the parts in URL order and notes the offsets on the way. On failure buf may hold a
// partial text and offsets is left untouched.
TELKUcode Telk_url_compose(UrlRecord const* u, unsigned flags, DynBuf& buf, UrlOffsets* offsets)
{
    UrlOffsets off{NOT_SHOWN, NOT_SHOWN, NOT_SHOWN, NOT_SHOWN};
    // An empty query is shown only with TELKU_GET_EMPTY, while a fragment string that exists is
    // shown even when empty.
    bool show_query = (u->query && u->query.get()[0]) || ((flags & TELKU_GET_EMPTY) && u->query_present);
    bool show_fragment = u->fragment || ((flags & TELKU_GET_EMPTY) && u->fragment_present);
    char const* path = u->path ? u->path.get() : "/";
    char const* query = show_query && u->query ? u->query.get() : "";
    char const* fragment = show_fragment && u->fragment ? u->fragment.get() : "";
    Appender out(buf);

    // A file URL is written as the prefix and the path alone: login, host and port are left out
    // even if set. Authority and path therefore start at the same offset.
    if (u->scheme && equals_nocase(u->scheme.get(), "file")) {
        out.add("file://");
        off.authority = off.path = out.length();
    } else {
        if (!u->host)
            return TELKUE_NO_HOST;
        char const* scheme = u->scheme.get();
        if (!scheme) {
            if (!(flags & TELKU_DEFAULT_SCHEME))
                return TELKUE_NO_SCHEME;
            scheme = "https";
        }
        // Null for a scheme this build does not speak, which can be stored with TELKU_ANY_SCHEME.
        // Such a URL has no default port to add or drop, and its options are shown.
        ProtocolHandler const* handler = Telk_url_scheme_lookup(scheme, std::strlen(scheme));
        char default_port[11];
        char const* port = nullptr;
        // A port is added from the handler only when none is stored. With TELKU_NO_DEFAULT_PORT a
        // stored 443 is left out if the handler's default is 443, while 8443 stays.
        if ((flags & TELKU_DEFAULT_PORT) && !u->port && handler) {
            ut::write_decimal(handler->default_port, default_port);
            port = default_port;
        } else if (u->port && handler && (flags & TELKU_NO_DEFAULT_PORT) &&
                   handler->default_port == u->portnum) {
            port = nullptr;
        } else {
            port = u->port.get();
        }
        bool show_options = u->options && (!handler || (handler->flags & PROTO_FLAG_URLOPTIONS));

        if (!((flags & TELKU_HIDE_GUESSED_SCHEME) && u->guessed_scheme)) {
            out.add(scheme);
            out.add("://");
        }
        off.authority = out.length();
        if (u->user)
            out.add(u->user.get());
        if (u->password) {
            out.add(":");
            out.add(u->password.get());
        }
        if (show_options) {
            out.add(";");
            out.add(u->options.get());
        }
        // Any one login part calls for the separator, so a password without a user gives ":pw@".
        if (u->user || u->password || show_options)
            out.add("@");

        char const* host = u->host.get();
        size_t host_len = std::strlen(host);
        // The closing bracket is dropped and written again after the zone: "[fe80::1]" with zone
        // "eth0" becomes "[fe80::1%25eth0]".
        if (host[0] == '[' && u->zoneid) {
            out.add(host, host_len - 1);
            out.add("%25");
            out.add(u->zoneid.get());
            out.add("]");
        } else if (host[0] == '[') {
            // An IPv6 literal holds only hex digits, ":" and "."; escaping its brackets would make it
            // a name.
            out.add(host, host_len);
        } else if (flags & TELKU_ENCODE) {
            for (size_t i = 0; i < host_len; ++i) {
                unsigned char c = static_cast<unsigned char>(host[i]);
                if (ut::is_unreserved(c)) {
                    out.add(host + i, 1);
                } else {
                    char esc[3] = {'%', ut::kUpperHex[c >> 4], ut::kUpperHex[c & 0xF]};
                    out.add(esc, 3);
                }
            }
        } else {
            URL_TRY(check_idn(host, flags));
            out.add(host, host_len);
        }
        if (port) {
            out.add(":");
            out.add(port);
        }
        off.path = out.length();
        // A path taken over from a file URL may lack its "/": written straight after the host it
        // would become part of the host.
        if (path[0] != '/')
            out.add("/");
    }
    out.add(path);
    if (show_query) {
        off.query = out.length();
        out.add("?");
        out.add(query);
    }
    if (show_fragment) {
        off.fragment = out.length();
        out.add("#");
        out.add(fragment);
    }
    // The one place where failures of the appends above surface, so it must come before the
    // offsets are handed out.
    URL_TRY(out.result());
    if (offsets)
        *offsets = off;
    return TELKUE_OK;
}

TELKUcode Telk_url_get(UrlRecord const* u, unsigned what, char** part, unsigned flags)
{
    if (!u)
        return TELKUE_BAD_HANDLE;
    if (!part)
        return TELKUE_BAD_PARTPOINTER;
    *part = nullptr;
    if (what > LAST_PART)
        return TELKUE_UNKNOWN_PART;

    char const* text = nullptr;
    bool decodable = true;
    // Declared outside the switch because text may point to it until the copy is made.
    char number[11];
    switch (what) {
    case TELKUPART_URL: {
        DynBuf buf(URL_BUFFER_LIMIT);
        URL_TRY(Telk_url_compose(u, flags, buf, nullptr));
        // The caller becomes the owner of the text. Composition has applied the flags it knows, so
        // the decoding and encoding at the end of this function do not touch a full URL.
        size_t n = 0;
        *part = buf.take(&n);
        return TELKUE_OK;
    }
    case TELKUPART_SCHEME:
        if (!u->scheme || ((flags & TELKU_HIDE_GUESSED_SCHEME) && u->guessed_scheme))
            return TELKUE_NO_SCHEME;
        text = u->scheme.get();
        decodable = false;
        break;
    case TELKUPART_USER:
        if (!u->user)
            return TELKUE_NO_USER;
        text = u->user.get();
        break;
    case TELKUPART_PASSWORD:
        if (!u->password)
            return TELKUE_NO_PASSWORD;
        text = u->password.get();
        break;
    case TELKUPART_OPTIONS:
        if (!u->options)
            return TELKUE_NO_OPTIONS;
        text = u->options.get();
        break;
    case TELKUPART_HOST:
        if (!u->host)
            return TELKUE_NO_HOST;
        text = u->host.get();
        break;
    case TELKUPART_ZONEID:
        if (!u->zoneid)
            return TELKUE_NO_ZONEID;
        text = u->zoneid.get();
        break;
    case TELKUPART_PORT: {
        decodable = false;
        ProtocolHandler const* handler =
            u->scheme ? Telk_url_scheme_lookup(u->scheme.get(), std::strlen(u->scheme.get())) : nullptr;
        if (!u->port) {
            if (!(flags & TELKU_DEFAULT_PORT) || !handler)
                return TELKUE_NO_PORT;
            ut::write_decimal(handler->default_port, number);
            text = number;
        } else if ((flags & TELKU_NO_DEFAULT_PORT) && handler && handler->default_port == u->portnum) {
            return TELKUE_NO_PORT;
        } else {
            text = u->port.get();
        }
        break;
    }
    case TELKUPART_PATH: text = u->path ? u->path.get() : "/"; break;
    case TELKUPART_QUERY:
        if (!u->query || (!u->query.get()[0] && !(flags & TELKU_GET_EMPTY)))
            return TELKUE_NO_QUERY;
        text = u->query.get();
        break;
    case TELKUPART_FRAGMENT:
        if (u->fragment)
            text = u->fragment.get();
        else if (u->fragment_present && (flags & TELKU_GET_EMPTY))
            text = "";
        else
            return TELKUE_NO_FRAGMENT;
        break;
    }

    // The record is const and its strings stay its own, so the conversions below work on a copy,
    // which is then released to the caller.
    OwnedString copy;
    if (copy.assign(text) != TELKE_OK)
        return TELKUE_OUT_OF_MEMORY;
    size_t len = std::strlen(copy.get());
    if ((flags & TELKU_DECODE) && decodable) {
        if (what == TELKUPART_QUERY) {
            // This has to come before percent-decoding, or a "+" that was written as an escape
            // would turn into a space too: "a+b%2bc" decodes to "a b+c".
            for (char* p = copy.get_mut(); *p; ++p) {
                if (*p == '+')
                    *p = ' ';
            }
        }
        OwnedString decoded;
        // len is updated to the decoded length, which the encoding step below uses. A decoded
        // control byte fails the call and *part stays null.
        TELKUcode rc = Telk_url_decode(copy.get(), len, decoded, &len);
        if (rc != TELKUE_OK)
            return rc;
        copy = std::move(decoded);
    }
    // Runs after decoding, so with both flags the part is decoded first and then encoded afresh.
    // It is passed as relative because a single part has no host to copy unchanged.
    if (flags & TELKU_ENCODE) {
        DynBuf buf(URL_BUFFER_LIMIT);
        URL_TRY(Telk_percent_encode_url(buf, copy.get(), len, true, what == TELKUPART_QUERY));
        URL_TRY(Telk_url_take_text(buf, copy));
    } else if (what == TELKUPART_HOST) {
        URL_TRY(check_idn(copy.get(), flags));
    }
    *part = copy.release();
    return TELKUE_OK;
}

TELKUcode Telk_url_set(UrlRecord* u, unsigned what, char const* content, unsigned flags)
{
    if (!u)
        return TELKUE_BAD_HANDLE;
    if (!content) {
        if (what > LAST_PART)
            return TELKUE_UNKNOWN_PART;
        clear_part(u, what);
        return TELKUE_OK;
    }
    // The scan stops one byte past the limit, which is enough to tell that the text is too long
    // without reading the rest.
    size_t len = strnlen(content, URL_MAX_LENGTH + 1);
    if (len > URL_MAX_LENGTH)
        return TELKUE_MALFORMED_INPUT;
    if (what > LAST_PART)
        return TELKUE_UNKNOWN_PART;
    switch (what) {
    case TELKUPART_URL: return set_url(u, content, len, flags);
    case TELKUPART_SCHEME: return set_scheme(u, content, len, flags);
    case TELKUPART_PORT: return set_port(u, content, len);
    default: return set_text_part(u, what, content, len, flags);
    }
}

TELKUcode Telk_url_memo_parse(UrlMemo& m, char const* text, unsigned flags, UrlRecord const** out)
{
    *out = nullptr;
    // The flags must match too, since the same text can parse differently under others.
    if (m.valid && m.flags == flags && !strcmp(m.text.get(), text)) {
        *out = &m.rec;
        return TELKUE_OK;
    }
    // Clearing first is what leaves the memo empty on failure, as the parser keeps the old
    // contents of a record it could not fill. It also releases text and normal, so the argument
    // must not point to either of them.
    Telk_url_memo_clear(m);
    // A fresh handle has nothing to resolve a relative text against, so setting the URL is parsing it.
    if (!*text)
        return TELKUE_MALFORMED_INPUT;
    URL_TRY(Telk_parse_url(text, &m.rec, flags));
    // The record is dropped along with the failed copy: without its text it could not be matched
    // on a later call.
    if (m.text.assign(text) != TELKE_OK) {
        m.rec = UrlRecord{};
        return TELKUE_OUT_OF_MEMORY;
    }
    m.flags = flags;
    m.valid = true;
    *out = &m.rec;
    return TELKUE_OK;
}

TELKUcode Telk_url_memo_normal(UrlMemo& m, char const** out)
{
    // Composed once per record. Telk_url_memo_clear drops it together with the record, so it
    // cannot outlive the URL it was made from.
    if (!m.normal) {
        char* text = nullptr;
        URL_TRY(Telk_url_get(&m.rec, TELKUPART_URL, &text, 0));
        // The memo takes ownership of the string here, so nobody else may free it.
        m.normal.adopt(text);
    }
    *out = m.normal.get();
    return TELKUE_OK;
}

// Every record or text pointer handed out by the two functions above is invalid after this.
void Telk_url_memo_clear(UrlMemo& m)
{
    m.valid = false;
    m.text.reset();
    m.normal.reset();
    m.rec = UrlRecord{};
}

UrlRecord* Telk_url_dup(UrlRecord const* in)
{
    if (!in)
        return nullptr;
    // The owner destroys a half-filled copy on the early returns below.
    Own<UrlRecord> out(create<UrlRecord>());
    if (!out)
        return nullptr;
    // A string field added to the record has to be listed here, or duplicates will lack it without
    // any error. The plain fields are copied one by one after the loop.
    std::pair<OwnedString*, OwnedString const*> const fields[] = {
        {&out->scheme, &in->scheme},     {&out->user, &in->user}, {&out->password, &in->password},
        {&out->options, &in->options},   {&out->host, &in->host}, {&out->zoneid, &in->zoneid},
        {&out->port, &in->port},         {&out->path, &in->path}, {&out->query, &in->query},
        {&out->fragment, &in->fragment},
    };
    for (auto const& [to, from] : fields) {
        if (to->assign(from->get()) != TELKE_OK)
            return nullptr;
    }
    out->portnum = in->portnum;
    out->query_present = in->query_present;
    out->fragment_present = in->fragment_present;
    out->guessed_scheme = in->guessed_scheme;
    return out.release();
}

} // namespace telk

extern "C" {

TELK_EXPORT TELKU* telk_url(void)
{
    return telk::create<TELKU>();
}

// Strings obtained through telk_url_get belong to the caller and stay valid after the handle is
// gone.
TELK_EXPORT void telk_url_cleanup(TELKU* handle)
{
    telk::destroy(handle);
}

TELK_EXPORT TELKU* telk_url_dup(const TELKU* in)
{
    return telk::Telk_url_dup(in);
}

// Converting the part to unsigned turns a negative value into a large one, so the single upper
// bound check refuses it as well.
TELK_EXPORT TELKUcode telk_url_get(const TELKU* handle, TELKUPart what, char** part, unsigned int flags)
{
    return telk::Telk_url_get(handle, unsigned(what), part, flags);
}

TELK_EXPORT TELKUcode telk_url_set(TELKU* handle, TELKUPart what, const char* part, unsigned int flags)
{
    return telk::Telk_url_set(handle, unsigned(what), part, flags);
}

} // extern "C"

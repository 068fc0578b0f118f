// The URL record behind a TELKU handle, and the parser pieces other subsystems share.
//
// Every URL the library handles goes through Telk_parse_url: the transfer URL, redirect targets,
// proxy strings and the URL handle interface. The parser normalises what it stores (lowercase scheme,
// dotted-decimal IPv4, canonical IPv6 with the zone split off, plain decimal port, no dot segments).
#pragma once

#include "util/alloc.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {
struct ProtocolHandler;
class DynBuf;
} // namespace telk

// The public handle type is declared at global scope by telk.h, so its record lives there too.
struct Telk_url {
    telk::OwnedString scheme; // lowercase when parsed; as given when set
    telk::OwnedString user;   // as written, percent-encoding kept
    telk::OwnedString password;
    telk::OwnedString options; // only split off for schemes with PROTO_FLAG_URLOPTIONS
    telk::OwnedString host;    // decoded name, dotted IPv4 or bracketed IPv6 without zone
    telk::OwnedString zoneid;
    telk::OwnedString port;     // decimal, no leading zeros
    telk::OwnedString path;     // with its leading "/"; absent means "/"
    telk::OwnedString query;    // without "?"; "" for a bare "?"
    telk::OwnedString fragment; // without "#"
    uint16_t portnum;           // 0 when no port was given
    bool query_present;
    bool fragment_present;
    bool guessed_scheme;
};

namespace telk {

using UrlRecord = ::Telk_url;

inline constexpr size_t URL_MAX_LENGTH = 8000000;   // longest URL or part accepted
inline constexpr size_t URL_BUFFER_LIMIT = 8000000; // every growable buffer, terminating NUL included
inline constexpr size_t URL_SCHEME_MAX = 40;
inline constexpr size_t URL_ZONEID_MAX = 15;

// A buffer failure as a URL code: TELKUE_TOO_LARGE past the limit, TELKUE_OUT_OF_MEMORY otherwise.
inline TELKUcode Telk_url_code(TELKcode rc)
{
    if (rc == TELKE_OK)
        return TELKUE_OK;
    return rc == TELKE_TOO_LARGE ? TELKUE_TOO_LARGE : TELKUE_OUT_OF_MEMORY;
}

#define URL_TRY(expr)                                                                                        \
    do {                                                                                                     \
        TELKUcode url_rc_ = (expr);                                                                          \
        if (url_rc_ != TELKUE_OK) [[unlikely]]                                                               \
            return url_rc_;                                                                                  \
    } while (0)

// Moves the buffer's text into s; an empty buffer gives "" (a present but empty part).
[[nodiscard]] TELKUcode Telk_url_take_text(DynBuf& b, OwnedString& s);

// The scheme's descriptor (case-insensitive), or null for a scheme this build does not speak.
ProtocolHandler const* Telk_url_scheme_lookup(char const* name, size_t len);

// The length of the scheme at the start of text, or 0 when it does not begin with one. out_scheme,
// when given, holds at least URL_SCHEME_MAX + 1 bytes and receives the scheme lowercased ("" when
// there is none). With guessing, a scheme must be followed by ":/" (so "localhost:8080" is a host).
size_t Telk_scheme_length_of(char const* text, char* out_scheme, bool guessing);

// Splits the login text before "@" into user (always set), password and, when options is given,
// options. Nothing is decoded. TELKE_OUT_OF_MEMORY leaves the outputs untouched.
[[nodiscard]] TELKcode Telk_split_login(char const* text, size_t length, OwnedString* user,
                                        OwnedString* password, OwnedString* options);

// Parses a complete URL into u. On failure u keeps its contents (a refused login clears user,
// password and options); on success everything in u is replaced at once.
[[nodiscard]] TELKUcode Telk_parse_url(char const* text, UrlRecord* u, unsigned flags);

// Appends an encoded copy of text: bytes outside 0x21..0x7E become lowercase escapes, a space "%20"
// before the first "?" and "+" after it (or always, with query). Unless relative, the text up to the
// end of its host is copied unchanged.
[[nodiscard]] TELKUcode Telk_percent_encode_url(DynBuf& out, char const* text, size_t length, bool relative,
                                                bool query);

// True when the n bytes at s are a zone identifier that a URL can carry back unchanged: 1 to
// URL_ZONEID_MAX characters, each unreserved or part of a "%" escape (RFC 6874).
bool Telk_valid_zoneid(char const* s, size_t n);

// A URL text for messages, with the password of its authority shown as "*****": print it with
// "%.*s%s%s" and head, the text, mask, tail. The password runs from the first ":" of the authority to
// its last "@", so a malformed value with an unencoded "@" in the password is masked whole.
struct MaskedUrl {
    int head;         // characters of the text before the password (all of it when there is none)
    char const* mask; // "*****", or "" without a password
    char const* tail; // the text after the password
};
MaskedUrl Telk_mask_url_password(char const* text);

// Validates a host name or a bracketed IPv6 literal held in host. An IPv6 literal is rewritten in
// canonical form without its zone, which goes to zoneid.
[[nodiscard]] TELKUcode Telk_check_host(DynBuf& host, OwnedString& zoneid);

// Removes "." and ".." segments (RFC 3986 section 5.2.4; "%2e" counts as a dot) from a path. The result
// is never longer than the path; an empty result is "" (present but empty).
[[nodiscard]] TELKUcode Telk_remove_dot_segments(char const* path, size_t length, OwnedString& out);

// Percent-decodes length bytes of text into a new string, failing on any decoded byte below 0x20.
// TELKUE_URLDECODE for such a byte, TELKUE_OUT_OF_MEMORY when memory runs out.
[[nodiscard]] TELKUcode Telk_url_decode(char const* text, size_t length, OwnedString& out, size_t* out_len);

// Composes the full URL of u as telk_url_get(TELKUPART_URL) does. When offsets is given it receives
// where the authority, the path, the query's "?" and the fragment's "#" begin (SIZE_MAX when not
// shown), for resolving relative references.
struct UrlOffsets {
    size_t authority;
    size_t path;
    size_t query;
    size_t fragment;
};
[[nodiscard]] TELKUcode Telk_url_compose(UrlRecord const* u, unsigned flags, DynBuf& out,
                                         UrlOffsets* offsets);

// The last text a transfer parsed with one set of flags, with its record: a transfer that parses the
// same URL for every request (each perform of a kept handle, or the request head after the connect)
// parses it once. The record is what Telk_parse_url made of the text and is only read by its users.
struct UrlMemo {
    OwnedString text;
    unsigned flags = 0;
    bool valid = false;
    UrlRecord rec{};
    OwnedString normal; // rec composed as telk_url_get(TELKUPART_URL) does, made when first asked for
};

// Parses text with flags as Telk_url_set(TELKUPART_URL) does on a fresh handle, unless it is the text
// and flags of the last call, whose record is handed out again. *out stays valid until the next call
// or Telk_url_memo_clear. On failure the memo is empty.
[[nodiscard]] TELKUcode Telk_url_memo_parse(UrlMemo& m, char const* text, unsigned flags,
                                            UrlRecord const** out);
// The composed URL of the memo's record (which must be valid); owned by the memo.
[[nodiscard]] TELKUcode Telk_url_memo_normal(UrlMemo& m, char const** out);
void Telk_url_memo_clear(UrlMemo& m);

} // namespace telk

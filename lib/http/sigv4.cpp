/*
 * Builds a canonical text of the request, hashes it and signs the result with a key derived from
 * the password, date, region and service. Telk_aws_sigv4_sign guards the entry and undoes partial
 * output, while sign does the work in a fixed order: provider string, host labels, payload hash,
 * header list, time stamp, sorting, signature. The payload hash depends on the service, and the S3
 * and date lines must be in the list before it is sorted. Lines added here go both into the signed
 * list and into the output, so that what is signed matches what is sent.
 */
#include "http/sigv4.h"

#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "http/http.h"
#include "http/http_request.h"
#include "url/url.h"
#include "util/alloc.h"
#include "util/digest.h"
#include "util/dynbuf.h"
#include "util/hex.h"
#include "util/parsedate.h"
#include "util/strcase.h"
#include "util/wallclock.h"

#include <cstdio>
#include <cstring>

namespace telk {

namespace {

// Limit of most buffers here; those that join several texts get a multiple of it.
constexpr size_t kBufMax = 102400;
constexpr size_t kFieldMax = 64;
// Empty pairs count as well, so a query of 63 ampersands, which makes 64 pairs, is refused.
constexpr size_t kQueryPairsMax = 63;
// Length of a stamp such as 20240102T030405Z, without the NUL.
constexpr size_t kTimestampLength = 16;

// A borrowed stretch of text that is not NUL-terminated; the string it points into must outlive
// it. The bool test looks at the pointer, so an empty field with a pointer counts as set.
struct Field {
    char const* text = nullptr;
    size_t len = 0;
    explicit operator bool() const { return text != nullptr; }
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One provider field at *c: 1 to 64 characters up to ":" or the end.
bool read_field(char const** c, Field* out)
{
    size_t n = strcspn(*c, ":");
    if (n == 0 || n > kFieldMax)
        return false;
    *out = {*c, n};
    *c += n;
    return true;
}

// Steps over ch only when it is the next character; at the end of the string the NUL does not
// match and the position stays.
bool single(char const** c, char ch)
{
    if (**c != ch)
        return false;
    ++*c;
    return true;
}

// A host label of 1 to 64 characters followed by ".".
bool host_label(char const** c, Field* out)
{
    size_t n = strcspn(*c, ".");
    // Unlike read_field, the separator is required: "localhost" yields no label, and the last
    // label of a host name is never taken.
    if (n == 0 || n > kFieldMax || (*c)[n] != '.')
        return false;
    *out = {*c, n};
    *c += n + 1;
    return true;
}

TELKcode sha256_hex(void const* data, size_t len, char (&out)[65])
{
    unsigned char md[32];
    TELK_TRY(sha256_digest(md, data, len));
    hex_encode(md, sizeof md, out, sizeof out);
    return TELKE_OK;
}

TELKcode hmac(unsigned char const* key, size_t key_len, char const* data, size_t len,
              unsigned char (&out)[32])
{
    return hmac_compute(&hmac_sha256_params, key, key_len, data, len, out);
}

// Text copied with ASCII case folding.
TELKcode add_folded(DynBuf& out, Field f, bool upper)
{
    for (size_t i = 0; i < f.len; ++i) {
        char c = upper ? ascii_toupper(f.text[i]) : ascii_tolower(f.text[i]);
        TELK_TRY(out.add(&c, 1));
    }
    return TELKE_OK;
}

// RFC 3986 unreserved bytes stay; an existing %XX escape stays with upper-case digits; every other
// byte is escaped with upper-case digits. Path mode keeps "/", query mode keeps "=" (and reports it).
enum class Mode { Path, Query };
// In path mode "a b=%2f%" becomes "a%20b%3D%2F%25": the escape is kept with its digit raised, the
// lone percent sign is escaped. has_equals is only ever set, so the caller clears it beforehand.
TELKcode encode(DynBuf& out, char const* s, size_t n, Mode mode, bool* has_equals)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (mode == Mode::Path && c == '/')) {
            TELK_TRY(out.add(&c, 1));
        } else if (mode == Mode::Query && c == '=') {
            // Each "=" of a pair is kept, not just the first, so "a=b=c" passes unchanged.
            TELK_TRY(out.add(&c, 1));
            *has_equals = true;
        } else if (c == '%' && i + 2 < n && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            char esc[3] = {'%', ascii_toupper(s[i + 1]), ascii_toupper(s[i + 2])};
            TELK_TRY(out.add(esc, 3));
            i += 2;
        } else {
            auto b = static_cast<unsigned char>(c);
            char esc[3] = {'%', kHex[b >> 4], kHex[b & 15]};
            TELK_TRY(out.add(esc, 3));
        }
    }
    return TELKE_OK;
}

// The header lines that enter the signature, each a NUL-terminated string in hook memory.
class HeaderList {
public:
    HeaderList() noexcept = default;
    ~HeaderList()
    {
        for (size_t i = 0; i < count_; ++i)
            tfree(lines_[i]);
        tfree(lines_);
    }
    HeaderList(HeaderList const&) = delete;
    HeaderList& operator=(HeaderList const&) = delete;

    // Stores a copy, so the caller's buffer may go away and normalise can edit the line in place.
    // The count grows only after the copy succeeded, which keeps the destructor from meeting an
    // unset entry.
    TELKcode add(char const* text, size_t n)
    {
        if (count_ == room_) {
            size_t room = room_ ? room_ * 2 : 8;
            // Kept apart from lines_ until it is known to be valid, because after a failed
            // reallocation the old array still exists and the destructor has to free it.
            auto* grown = static_cast<char**>(trealloc(lines_, room * sizeof(char*)));
            if (!grown)
                return TELKE_OUT_OF_MEMORY;
            lines_ = grown;
            room_ = room;
        }
        char* copy = tmemdup0(text, n);
        if (!copy)
            return TELKE_OUT_OF_MEMORY;
        lines_[count_++] = copy;
        return TELKE_OK;
    }
    size_t count() const { return count_; }
    // Gives a reference to the pointer itself, which lets the sort in sign exchange lines without
    // copying text.
    char*& operator[](size_t i) { return lines_[i]; }

private:
    char** lines_ = nullptr;
    size_t count_ = 0;
    size_t room_ = 0;
};

// Lower-cases the name and folds the blanks of the value: none at its ends, one space inside.
void normalise(char* line)
{
    // The line must contain a colon; add_user_headers ensures this by rewriting a ";" separator
    // before the line gets here.
    char* colon = strchr(line, ':');
    for (char* p = line; p < colon; ++p)
        *p = ascii_tolower(*p);
    char* in = colon + 1;
    // Reading and writing share the buffer, since out never overtakes in. "X-Foo:  a   b " ends as
    // "x-foo:a b".
    char* out = colon + 1;
    while (is_blank(*in))
        ++in;
    while (*in) {
        if (is_blank(*in)) {
            while (is_blank(*in))
                ++in;
            // The space is written only when more text follows, which is what drops trailing
            // blanks.
            if (*in)
                *out++ = ' ';
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

size_t name_length(char const* line)
{
    return strcspn(line, ":");
}

// Header names in byte order, a shorter name first when it is a prefix of the longer.
int compare_names(char const* a, char const* b)
{
    size_t na = name_length(a), nb = name_length(b);
    int c = memcmp(a, b, na < nb ? na : nb);
    if (c)
        return c;
    // With the common part equal the length decides, so "x-a" sorts before "x-ab".
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// Copies the entries of the application's header list that carry a value (or end in ";"), with the
// separator made a colon.
TELKcode add_user_headers(Transfer* t, HeaderList& list)
{
    for (telk_slist const* e = t->set.headers; e; e = e->next) {
        char const* d = e->data;
        if (!d)
            continue;
        char const* sep = strchr(d, ':');
        // The semicolon is looked for only when there is no colon, so one inside a value such as
        // "Accept: a;q=1" is not taken for the separator.
        if (!sep)
            sep = strchr(d, ';');
        if (!sep)
            continue;
        char const* v = sep + 1;
        // Only colon entries need a value. "X-Empty;" is accepted and becomes "X-Empty:", a header
        // signed with an empty value.
        if (*sep == ':') {
            if (!*v)
                continue; // "name:" removes a header, it sends none
            char const* b = v;
            while (is_blank(*b))
                ++b;
            if (!*b)
                continue;
        }
        size_t n = strlen(d);
        TELK_TRY(list.add(d, n));
        // Changes the copy in the list; the application's own string stays as it was.
        list[list.count() - 1][sep - d] = ':';
    }
    return TELKE_OK;
}

// The value of a user header line after its separator, blanks skipped, trailing blanks cut.
Field header_value(char const* line)
{
    char const* v = line + strcspn(line, ":;");
    if (*v)
        ++v;
    while (is_blank(*v))
        ++v;
    size_t n = strlen(v);
    while (n && is_blank(v[n - 1]))
        --n;
    return {v, n};
}

// The parts that name the signing scope, as views into the provider string or the host name.
struct Signing {
    Field provider0, provider1, region, service;
};

// Only the first field is required. "aws" alone makes provider1 "aws" too, and "aws:amz:eu-west-1"
// leaves the service for service_and_region_from_host to fill in.
TELKcode parse_provider(Transfer* t, char const* text, Signing* s)
{
    char const* c = text;
    // Also fails for a first field of more than 64 characters.
    if (!read_field(&c, &s->provider0)) {
        Telk_failf(t, "first aws-sigv4 provider cannot be empty");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    if (!single(&c, ':') || !read_field(&c, &s->provider1)) {
        s->provider1 = s->provider0;
        return TELKE_OK;
    }
    if (single(&c, ':') && read_field(&c, &s->region)) {
        if (single(&c, ':'))
            (void)read_field(&c, &s->service);
    }
    return TELKE_OK;
}

// Fills gaps from the leading host labels: with "aws:amz" the host "s3.eu-west-1.example.com"
// gives service "s3" and region "eu-west-1". A service in the provider string implies a region
// there, since parse_provider reads the region first.
TELKcode service_and_region_from_host(Transfer* t, char const* host, Signing* s)
{
    if (s->service)
        return TELKE_OK;
    char const* c = host;
    if (!host_label(&c, &s->service)) {
        Telk_failf(t, "aws-sigv4: service missing in parameters and hostname");
        return TELKE_URL_MALFORMAT;
    }
    Telk_infof(t, "aws_sigv4: picked service %.*s from host", int(s->service.len), s->service.text);
    // A region from the provider string wins; then only the service label is taken from the host.
    if (!s->region) {
        if (!host_label(&c, &s->region)) {
            Telk_failf(t, "aws-sigv4: region missing in parameters and hostname");
            return TELKE_URL_MALFORMAT;
        }
        Telk_infof(t, "aws_sigv4: picked region %.*s from host", int(s->region.len), s->region.text);
    }
    return TELKE_OK;
}

bool equals_nocase(Field f, char const* s)
{
    return strlen(s) == f.len && ascii_nequal_nocase(f.text, s, f.len);
}

// Query pairs: an empty pair first, else bytes over the shorter length (pairs equal over it keep their
// order).
int compare_pairs(Field a, Field b)
{
    // Gives -1 when only a is empty, 1 when only b is and 0 when both are, which gathers the empty
    // pairs at the front.
    if (!a.len || !b.len)
        return (a.len ? 1 : 0) - (b.len ? 1 : 0);
    return memcmp(a.text, b.text, a.len < b.len ? a.len : b.len);
}

// Splits at "&", sorts, then encodes. "b=2&a" comes out as "a=&b=2", since a pair without "=" gets
// one appended.
TELKcode canonical_query(Transfer* t, char const* query, DynBuf& out)
{
    Field pairs[kQueryPairsMax];
    size_t count = 0;
    for (char const* p = query;;) {
        size_t n = strcspn(p, "&");
        // Tested before the store, so the array is never written past its end.
        if (count == kQueryPairsMax) {
            Telk_failf(t, "aws-sigv4: too many query pairs in URL");
            return TELKE_URL_MALFORMAT;
        }
        pairs[count++] = {p, n};
        if (!p[n])
            break;
        p += n + 1;
    }
    // Insertion sort: stable, and the list is short.
    for (size_t i = 1; i < count; ++i) {
        Field f = pairs[i];
        size_t j = i;
        for (; j > 0 && compare_pairs(pairs[j - 1], f) > 0; --j)
            pairs[j] = pairs[j - 1];
        pairs[j] = f;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!pairs[i].len)
            continue;
        bool has_equals = false;
        TELK_TRY(encode(out, pairs[i].text, pairs[i].len, Mode::Query, &has_equals));
        if (!has_equals)
            TELK_TRY(out.add("=", 1));
        // Empty pairs were sorted to the front and skipped, so whatever follows here is a real
        // pair and no stray "&" can end the text.
        if (i + 1 < count)
            TELK_TRY(out.add("&", 1));
    }
    return TELKE_OK;
}

// The hash of the payload and, for S3, the header line that announces it.
TELKcode payload_hash(Transfer* t, Signing const& s, char const* method, HttpRequestKind kind, DynBuf& hash,
                      DynBuf& s3_line)
{
    DynBuf name(kBufMax);
    TELK_TRY(name.add_string("x-"));
    TELK_TRY(name.add(s.provider1.text, s.provider1.len));
    TELK_TRY(name.add_string("-content-sha256"));
    // A hash header given by the application is used as it stands, for whatever provider or
    // service. s3_line then stays empty, since that header already reaches the list through
    // add_user_headers.
    if (char const* user = Telk_http_find_user_header(t, name.c_str(), name.length())) {
        Field v = header_value(user);
        return hash.add(v.text, v.len);
    }
    auto fields_hash = [&]() -> TELKcode {
        char const* data = t->set.postfields;
        size_t len = 0;
        // A negative size means the data is a NUL-terminated string; an explicit size allows NUL
        // bytes inside it. Without data the hash is that of zero bytes.
        if (data)
            len = t->set.postfieldsize >= 0 ? size_t(t->set.postfieldsize) : strlen(data);
        char hex[65];
        TELK_TRY(sha256_hex(data ? data : "", len, hex));
        return hash.add_string(hex);
    };
    // The service may have come from the host name, so service_and_region_from_host has to run
    // before this.
    if (equals_nocase(s.provider0, "aws") && equals_nocase(s.service, "s3")) {
        bool get_like = kind == HttpRequestKind::Get || kind == HttpRequestKind::Head ||
                        !strcmp(method, "GET") || !strcmp(method, "HEAD");
        bool post_fields = kind == HttpRequestKind::Post && t->set.postfields;
        // The hash is computed where the body is empty or fully in memory; an S3 upload from
        // another source is announced as unsigned instead.
        if (get_like || t->set.filesize == 0 || post_fields)
            TELK_TRY(fields_hash());
        else
            TELK_TRY(hash.add_string("UNSIGNED-PAYLOAD"));
        return s3_line.add_printf("x-%.*s-content-sha256: %s", int(s.provider1.len), s.provider1.text,
                                  hash.c_str());
    }
    return fields_hash();
}

TELKcode sign(Transfer* t, Connection* conn, char const* user, char const* password, char const* method,
              HttpRequestKind kind, char const* path, DynBuf* authorization)
{
    char const* provider = t->set.str[STRING_AWS_SIGV4] ? t->set.str[STRING_AWS_SIGV4] : "aws:amz";
    // The provider parts and the user name are written into header lines, where a line break would
    // start a new header. The password goes only into the key.
    if (Telk_http_has_crlf(provider) || Telk_http_has_crlf(user)) {
        Telk_failf(t, "aws-sigv4: CR or LF in the provider or the access key, refused");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    Signing s;
    TELK_TRY(parse_provider(t, provider, &s));
    // The connection's host, or the URL's while a request is built without a connection.
    char const* host = "";
    if (conn && conn->host.name)
        host = conn->host.name;
    else if (t->url_request.valid && t->url_request.rec.host)
        host = t->url_request.rec.host.get();
    TELK_TRY(service_and_region_from_host(t, host, &s));
    if (!s.region)
        s.region = {"", 0};

    DynBuf hash(kBufMax), s3_line(kBufMax);
    TELK_TRY(payload_hash(t, s, method, kind, hash, s3_line));

    struct tm tm {};
    TELK_TRY(time_to_utc(Telk_wall_time(), &tm));
    char now[32];
    int n = snprintf(now, sizeof now, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A year above 9999 makes the text longer; the copies of timestamp below rely on exactly 16
    // characters and the NUL.
    if (n != int(kTimestampLength))
        return TELKE_OUT_OF_MEMORY;
    char timestamp[kTimestampLength + 1];
    memcpy(timestamp, now, sizeof timestamp);

    HeaderList list;
    // A Host header from the application arrives with add_user_headers instead, so the host is not
    // listed twice.
    if (!Telk_http_find_user_header(t, "Host", 4)) {
        char const* line = t->http.build_host_line.c_str();
        // Cuts the line ending off, because the canonical form supplies its own "\n".
        size_t len = strcspn(line, "\r\n");
        if (len) {
            TELK_TRY(list.add(line, len));
        } else {
            DynBuf h(kBufMax);
            TELK_TRY(h.add_strings({"host:", host}));
            TELK_TRY(list.add(h.c_str(), h.length()));
        }
    }
    if (s3_line.length())
        TELK_TRY(list.add(s3_line.c_str(), s3_line.length()));
    TELK_TRY(add_user_headers(t, list));
    for (size_t i = 0; i < list.count(); ++i)
        normalise(list[i]);

    // The date: the application's own date header fixes the time stamp, else one is added.
    DynBuf date_key(kBufMax), date_line(kBufMax);
    TELK_TRY(date_key.add_string("X-"));
    // Provider "amz" gives "X-Amz-Date". The field has at least one character, as read_field
    // refuses empty ones, so splitting off the first is valid.
    TELK_TRY(add_folded(date_key, {s.provider1.text, 1}, true));
    TELK_TRY(add_folded(date_key, {s.provider1.text + 1, s.provider1.len - 1}, false));
    TELK_TRY(date_key.add_string("-Date"));
    char const* user_date = Telk_http_find_user_header(t, date_key.c_str(), date_key.length());
    // The provider's own date header takes precedence over a plain "Date".
    if (!user_date)
        user_date = Telk_http_find_user_header(t, "Date", 4);
    if (user_date) {
        Field v = header_value(user_date);
        size_t alnum = 0;
        while (alnum < v.len && is_alnum(v.text[alnum]))
            ++alnum;
        // A value that starts with exactly 16 letters and digits, as 20240102T030405Z does,
        // becomes the time stamp, so the signature and the header sent agree.
        if (alnum == kTimestampLength)
            memcpy(timestamp, v.text, kTimestampLength);
        else
            timestamp[0] = '\0';
    } else {
        // Added after the normalise loop, so it is built in final form: lower-case name and no
        // blank after the colon. date_line is the same header as it will be sent.
        DynBuf line(kBufMax);
        TELK_TRY(line.add_string("x-"));
        TELK_TRY(add_folded(line, s.provider1, false));
        TELK_TRY(line.add_strings({"-date:", timestamp}));
        TELK_TRY(list.add(line.c_str(), line.length()));
        TELK_TRY(date_line.add_printf("%s: %s\r\n", date_key.c_str(), timestamp));
    }

    // Sorted by name with neighbour swaps until none is needed, then equal names merged.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (size_t i = 1; i < list.count(); ++i) {
            if (compare_names(list[i - 1], list[i]) > 0) {
                char* tmp = list[i - 1];
                list[i - 1] = list[i];
                list[i] = tmp;
                swapped = true;
            }
        }
    }
    DynBuf canonical_headers(kBufMax), signed_headers(kBufMax);
    for (size_t i = 0; i < list.count(); ++i) {
        char const* line = list[i];
        size_t name = name_length(line);
        // The sort made equal names neighbours, so comparing with the line before is enough, also
        // for a third or fourth repeat.
        bool same = i > 0 && name == name_length(list[i - 1]) && !memcmp(line, list[i - 1], name);
        if (same) {
            // Folded into the previous line, whose "\n" is replaced.
            TELK_TRY(canonical_headers.set_length(canonical_headers.length() - 1));
            // "x-a:1" followed by "x-a:2" becomes "x-a:1,2", and the name enters signed_headers
            // once.
            TELK_TRY(canonical_headers.add_strings({",", line + name + 1, "\n"}));
            continue;
        }
        TELK_TRY(canonical_headers.add_strings({line, "\n"}));
        if (signed_headers.length())
            TELK_TRY(signed_headers.add(";", 1));
        TELK_TRY(signed_headers.add(line, name));
    }

    // Everything after the first "?" is the query; without one the canonical query stays empty but
    // keeps its line in the request text.
    char const* query = strchr(path, '?');
    size_t path_len = query ? size_t(query - path) : strlen(path);
    DynBuf canonical_path(kBufMax), canonical_q(kBufMax);
    bool unused = false;
    TELK_TRY(encode(canonical_path, path, path_len, Mode::Path, &unused));
    if (query)
        TELK_TRY(canonical_query(t, query + 1, canonical_q));

    DynBuf request(kBufMax * 6);
    // canonical_headers ends in "\n" already, so the "\n" after it makes the blank line that
    // separates headers from the signed names.
    TELK_TRY(request.add_printf("%s\n%s\n%s\n%s\n%s\n%s", method, canonical_path.c_str(), canonical_q.c_str(),
                                canonical_headers.c_str(), signed_headers.c_str(), hash.c_str()));
    char request_hash[65];
    TELK_TRY(sha256_hex(request.c_str(), request.length(), request_hash));

    DynBuf request_type(kBufMax), scope(kBufMax), to_sign(kBufMax), p0_upper(kBufMax);
    // Provider "aws" gives "aws4_request" here and the upper-case "AWS" for the algorithm name and
    // the key prefix.
    TELK_TRY(add_folded(request_type, s.provider0, false));
    TELK_TRY(request_type.add_string("4_request"));
    TELK_TRY(add_folded(p0_upper, s.provider0, true));
    char date[9];
    // The day is cut from the time stamp, not read from the clock again, so scope and stamp cannot
    // fall on different days.
    memcpy(date, timestamp, 8);
    date[8] = '\0';
    // Gives, for example, "20240102/eu-west-1/s3/aws4_request"; the same text is signed and sent
    // in Credential.
    TELK_TRY(scope.add_printf("%s/%.*s/%.*s/%s", date, int(s.region.len), s.region.text, int(s.service.len),
                              s.service.text, request_type.c_str()));
    TELK_TRY(to_sign.add_printf("%s4-HMAC-SHA256\n%s\n%s\n%s", p0_upper.c_str(), timestamp, scope.c_str(),
                                request_hash));

    DynBuf secret(2 * 8000000);
    // The first key is the prefix and the password joined, such as "AWS4" and the secret.
    TELK_TRY(secret.add_strings({p0_upper.c_str(), "4", password}));
    unsigned char k[32];
    TELK_TRY(
        hmac(reinterpret_cast<unsigned char const*>(secret.c_str()), secret.length(), date, strlen(date), k));
    // Each round's output is the key of the next: day, region, service, request type. These are
    // the parts of the scope in the same order, so the key is valid for that scope alone.
    TELK_TRY(hmac(k, sizeof k, s.region.text, s.region.len, k));
    TELK_TRY(hmac(k, sizeof k, s.service.text, s.service.len, k));
    TELK_TRY(hmac(k, sizeof k, request_type.c_str(), request_type.length(), k));
    unsigned char sig[32];
    TELK_TRY(hmac(k, sizeof k, to_sign.c_str(), to_sign.length(), sig));
    char signature[65];
    hex_encode(sig, sizeof sig, signature, sizeof signature);

    // Collected in a local buffer first, so an error up to here leaves the caller's buffer
    // untouched.
    DynBuf result(kBufMax * 4);
    TELK_TRY(result.add_printf(
        "Authorization: %s4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s\r\n",
        p0_upper.c_str(), user, scope.c_str(), signed_headers.c_str(), signature));
    // Empty when the application supplied the date, whose header is then not sent a second time.
    TELK_TRY(result.add(date_line.c_str(), date_line.length()));
    if (s3_line.length())
        TELK_TRY(result.add_strings({s3_line.c_str(), "\r\n"}));
    return authorization->add(result.c_str(), result.length());
}

} // namespace

TELKcode Telk_aws_sigv4_sign(Transfer* t, Connection* conn, char const* user, char const* password,
                             char const* method, HttpRequestKind kind, char const* path,
                             DynBuf* authorization, bool* produced)
{
    *produced = false;
    // Returns with *produced false, which tells the caller that nothing was signed although the
    // call succeeded.
    if (Telk_http_find_user_header(t, "Authorization", 13))
        return TELKE_OK;
    size_t before = authorization->length();
    // A null user or password is signed as an empty string.
    TELKcode rc =
        sign(t, conn, user ? user : "", password ? password : "", method, kind, path, authorization);
    if (rc != TELKE_OK) {
        // The buffer may hold lines from before this call, so it is cut back to its earlier
        // length, not emptied.
        if (authorization->length() > before)
            (void)authorization->set_length(before);
        return rc;
    }
    *produced = true;
    return TELKE_OK;
}

} // namespace telk

// The no-proxy match: whether a host is exempt from proxying by a comma-separated list of names,
// domains and address ranges.
#include "conn/connect.h"

#include "util/strcase.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace telk {

namespace {

// Entries this long or longer never match an address host.
constexpr size_t NOPROXY_ADDRESS_MAX = 128;

// Decides whether a host bypasses the proxy by testing it against list entries in order until one
// matches. Telk_noproxy_match first classifies the host as an IPv4 address, an IPv6 address or a
// name, and that choice holds for the whole list. Address hosts are compared in binary by
// address_match and prefix_equal, names as text by name_match. Nothing is resolved, so a host name
// does not match an address range.
enum class HostKind { Name, IPv4, IPv6 };

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The leading `bits` bits of two addresses of `len` bytes are equal.
bool prefix_equal(unsigned char const* a, unsigned char const* b, size_t len, unsigned bits)
{
    // An entry without a suffix arrives with 0 bits, so 0 asks for the whole address, just as a
    // full-length prefix does.
    if (bits == 0 || bits >= len * 8)
        return memcmp(a, b, len) == 0;
    size_t whole = bits / 8;
    if (memcmp(a, b, whole) != 0)
        return false;
    unsigned rest = bits % 8;
    if (!rest)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// An address entry with an optional "/bits" suffix; a suffix that is no number counts as 0.
bool address_match(int family, unsigned char const* host, char const* entry, size_t len)
{
    if (len >= NOPROXY_ADDRESS_MAX)
        return false;
    char buf[NOPROXY_ADDRESS_MAX];
    memcpy(buf, entry, len);
    buf[len] = '\0';
    unsigned bits = 0;
    if (char* slash = strchr(buf, '/')) {
        *slash = '\0';
        for (char const* p = slash + 1; *p >= '0' && *p <= '9'; ++p) {
            bits = bits * 10 + unsigned(*p - '0');
            // Stopping here keeps a long run of digits from overflowing; the value is already too
            // large for either family, so the range check below rejects it.
            if (bits > 1000)
                break;
        }
    }
    char* addr = buf;
    if (family == AF_INET6 && addr[0] == '[') {
        char* close = strchr(addr, ']');
        if (!close)
            return false;
        *close = '\0';
        ++addr;
    }
    size_t size = family == AF_INET ? 4 : 16;
    if (bits > size * 8)
        return false;
    unsigned char other[16];
    if (inet_pton(family, addr, other) != 1)
        return false;
    return prefix_equal(host, other, size, bits);
}

bool name_match(char const* host, size_t hlen, char const* entry, size_t len)
{
    // One dot at either end is dropped, so example.com, .example.com and example.com. all cover
    // the domain itself and its subdomains.
    if (len && entry[len - 1] == '.')
        --len;
    if (len && entry[0] == '.') {
        ++entry;
        --len;
    }
    if (!len || len > hlen)
        return false;
    if (len == hlen)
        return ascii_nequal_nocase(host, entry, len);
    return host[hlen - len - 1] == '.' && ascii_nequal_nocase(host + hlen - len, entry, len);
}

} // namespace

bool Telk_noproxy_match(char const* host, char const* list)
{
    if (!host || !*host || !list || !*list)
        return false;
    // Only a list that is exactly one asterisk exempts every host; within a longer list it is
    // compared as ordinary text.
    if (!strcmp(list, "*"))
        return true;

    HostKind kind = HostKind::Name;
    unsigned char address[16];
    size_t hlen = strlen(host);
    char v6[NOPROXY_ADDRESS_MAX];
    if (inet_pton(AF_INET, host, address) == 1) {
        kind = HostKind::IPv4;
    } else {
        // An IPv6 literal, written with or without brackets, matches address entries with a prefix.
        char const* inner = host;
        size_t ilen = hlen;
        if (host[0] == '[' && hlen >= 2 && host[hlen - 1] == ']') {
            ++inner;
            ilen -= 2;
        }
        if (ilen < sizeof(v6)) {
            memcpy(v6, inner, ilen);
            v6[ilen] = '\0';
            if (inet_pton(AF_INET6, v6, address) == 1)
                kind = HostKind::IPv6;
        }
        if (kind == HostKind::Name && hlen && host[hlen - 1] == '.')
            --hlen;
    }

    char const* p = list;
    for (;;) {
        while (is_blank(*p))
            ++p;
        char const* start = p;
        while (*p && *p != ',' && !is_blank(*p))
            ++p;
        size_t len = size_t(p - start);
        if (len) {
            bool match = false;
            switch (kind) {
            case HostKind::Name: match = name_match(host, hlen, start, len); break;
            case HostKind::IPv4: match = address_match(AF_INET, address, start, len); break;
            case HostKind::IPv6: match = address_match(AF_INET6, address, start, len); break;
            }
            if (match)
                return true;
        }
        while (is_blank(*p))
            ++p;
        // Only a comma leads on to another entry: in "a b,c" the scan ends at b, and neither b nor
        // c is tested.
        if (*p != ',')
            return false;
        while (*p == ',')
            ++p;
        if (!*p)
            return false;
    }
}

} // namespace telk

/*
 * Turns resolver answers, binary or textual IP addresses and Unix socket paths into AddressList
 * entries that the caller frees with Telk_freeaddrinfo. entry_alloc builds each entry as a single
 * block holding the struct, the address and the name, so one free releases all three.
 * Telk_getaddrinfo_ex copies the usable answers into such a list, while Telk_str2addr parses text
 * and leaves the building to Telk_ip2addr. The resolver function can be replaced, and that pointer
 * is the only shared state.
 */
#include "resolve/addrinfo.h"

#include "util/alloc.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace telk {

namespace {

// Null selects the system's getaddrinfo. Answers of a replacement are released with freeaddrinfo
// too, so it has to allocate them in a compatible way.
std::atomic<GetaddrinfoFunction> getaddrinfo_fn{nullptr};

// One entry with room for an address of addrlen bytes and a copy of name; the fields are zero but for
// addr, addrlen and canonname.
AddressList* entry_alloc(size_t addrlen, char const* name)
{
    size_t namelen = name ? strlen(name) + 1 : 0;
    size_t size = sizeof(AddressList) + addrlen + namelen;
    auto* entry = static_cast<AddressList*>(tcalloc(1, size));
    if (!entry)
        return nullptr;
    unsigned char* after = reinterpret_cast<unsigned char*>(entry + 1);
    entry->addr = reinterpret_cast<struct sockaddr*>(after);
    entry->addrlen = static_cast<unsigned int>(addrlen);
    if (name) {
        entry->canonname = reinterpret_cast<char*>(after + addrlen);
        memcpy(entry->canonname, name, namelen);
    }
    return entry;
}

} // namespace

// An empty list is fine. next is read before the entry that holds it is freed.
void Telk_freeaddrinfo(AddressList* list)
{
    while (list) {
        AddressList* next = list->next;
        tfree(list);
        list = next;
    }
}

void Telk_set_getaddrinfo(GetaddrinfoFunction fn)
{
    getaddrinfo_fn.store(fn, std::memory_order_release);
}

int Telk_getaddrinfo_ex(char const* host, char const* service, struct addrinfo const* hints,
                        AddressList** result)
{
    *result = nullptr;
    GetaddrinfoFunction fn = getaddrinfo_fn.load(std::memory_order_acquire);
    struct addrinfo* answers = nullptr;
    int rc = fn ? fn(host, service, hints, &answers) : getaddrinfo(host, service, hints, &answers);
    if (rc != 0)
        return rc;

    AddressList* head = nullptr;
    // Points at the link to fill next, which keeps the resolver's order without a special case for
    // the first entry.
    AddressList** tail = &head;
    for (struct addrinfo* ai = answers; ai; ai = ai->ai_next) {
        size_t need;
        if (ai->ai_family == AF_INET)
            need = sizeof(struct sockaddr_in);
        else if (ai->ai_family == AF_INET6)
            need = sizeof(struct sockaddr_in6);
        else
            continue;
        // An address shorter than its family's structure is skipped, because the copy below reads
        // need bytes.
        if (!ai->ai_addr || ai->ai_addrlen < need)
            continue;
        AddressList* entry = entry_alloc(need, ai->ai_canonname);
        if (!entry) {
            // Neither list may leak: both the entries built so far and the resolver's answers are
            // released.
            Telk_freeaddrinfo(head);
            freeaddrinfo(answers);
            return EAI_MEMORY;
        }
        entry->flags = ai->ai_flags;
        entry->family = ai->ai_family;
        entry->socktype = ai->ai_socktype;
        entry->protocol = ai->ai_protocol;
        memcpy(entry->addr, ai->ai_addr, need);
        *tail = entry;
        tail = &entry->next;
    }
    freeaddrinfo(answers);
    // Answers without a usable IPv4 or IPv6 address count as not found, so a result of 0 comes
    // with at least one entry.
    if (!head)
        return EAI_NONAME;
    *result = head;
    return 0;
}

// address points to an in_addr or in6_addr in network byte order, while port is in host order.
// hostname may be null. The result is null for another family or when memory runs out.
AddressList* Telk_ip2addr(int family, void const* address, char const* hostname, int port)
{
    AddressList* entry;
    if (family == AF_INET) {
        entry = entry_alloc(sizeof(struct sockaddr_in), hostname);
        if (!entry)
            return nullptr;
        auto* sin = reinterpret_cast<struct sockaddr_in*>(entry->addr);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        memcpy(&sin->sin_addr, address, sizeof(sin->sin_addr));
    } else if (family == AF_INET6) {
        entry = entry_alloc(sizeof(struct sockaddr_in6), hostname);
        if (!entry)
            return nullptr;
        auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(entry->addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        memcpy(&sin6->sin6_addr, address, sizeof(sin6->sin6_addr));
    } else {
        return nullptr;
    }
    entry->family = family;
    entry->socktype = SOCK_STREAM;
    return entry;
}

// The text itself becomes the entry's name. Null means either that it is not a numeric address or
// that memory ran out.
AddressList* Telk_str2addr(char const* text, int port)
{
    struct in_addr in;
    if (inet_pton(AF_INET, text, &in) == 1)
        return Telk_ip2addr(AF_INET, &in, text, port);
    struct in6_addr in6;
    if (inet_pton(AF_INET6, text, &in6) == 1)
        return Telk_ip2addr(AF_INET6, &in6, text, port);
    return nullptr;
}

AddressList* Telk_unix2addr(char const* path, bool* too_long, bool abstract)
{
    *too_long = false;
    size_t len = strlen(path);
    struct sockaddr_un sun;
    // The path needs one byte besides its own, so it must be shorter than sun_path.
    if (len >= sizeof(sun.sun_path)) {
        *too_long = true;
        return nullptr;
    }
    // Family (2 bytes), the path and one more byte: the terminating zero, or the leading zero of an
    // abstract name.
    size_t addrlen = offsetof(struct sockaddr_un, sun_path) + len + 1;
    // Room for the whole structure is allocated, and addrlen is reduced afterwards. The zeroed
    // memory supplies the extra zero before or after the path.
    AddressList* entry = entry_alloc(sizeof(struct sockaddr_un), nullptr);
    if (!entry)
        return nullptr;
    auto* su = reinterpret_cast<struct sockaddr_un*>(entry->addr);
    su->sun_family = AF_UNIX;
    memcpy(su->sun_path + (abstract ? 1 : 0), path, len);
    entry->family = AF_UNIX;
    entry->socktype = SOCK_STREAM;
    entry->addrlen = static_cast<unsigned int>(addrlen);
    return entry;
}

// Applies the same two tests as Telk_str2addr but allocates nothing.
bool Telk_host_is_ipnum(char const* text)
{
    struct in_addr in;
    struct in6_addr in6;
    return inet_pton(AF_INET, text, &in) == 1 || inet_pton(AF_INET6, text, &in6) == 1;
}

// Writes the address without its port. The buffer holds an empty string for other families or when
// the text does not fit; with size 0 it is not touched.
void Telk_printable_address(AddressList const* entry, char* buffer, size_t size)
{
    if (!size)
        return;
    buffer[0] = 0;
    void const* bytes;
    if (entry->family == AF_INET)
        bytes = &reinterpret_cast<struct sockaddr_in const*>(entry->addr)->sin_addr;
    else if (entry->family == AF_INET6)
        bytes = &reinterpret_cast<struct sockaddr_in6 const*>(entry->addr)->sin6_addr;
    else
        return;
    if (!inet_ntop(entry->family, bytes, buffer, static_cast<socklen_t>(size)))
        buffer[0] = 0;
}

} // namespace telk

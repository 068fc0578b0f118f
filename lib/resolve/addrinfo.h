// AddressList: the socket addresses of one resolved host, and the constructors that build them.
//
// Each entry is one allocation from the hooks: the fixed fields, then the socket address, then the
// canonical name. Freeing an entry is one free; Telk_freeaddrinfo frees a whole list.
#pragma once

#include <cstddef>
#include <sys/socket.h>

struct addrinfo;

namespace telk {

struct AddressList {
    int flags;             // 0
    int family;            // AF_INET, AF_INET6 or AF_UNIX
    int socktype;          // SOCK_STREAM
    int protocol;          // 0, or IPPROTO_TCP for the built-in localhost entries
    unsigned int addrlen;  // 16 for IPv4, 28 for IPv6, path length + 3 for Unix
    char* canonname;       // the host name the entry was made for, or null; inside the entry
    struct sockaddr* addr; // inside the entry, right after these fields
    AddressList* next;
};

// Frees every entry of list (null is fine).
void Telk_freeaddrinfo(AddressList* list);

// The system lookup, replaceable so that tests can stand in for a slow or failing name server. The
// pointer is read atomically, so a lookup thread sees either function; null puts back getaddrinfo.
using GetaddrinfoFunction = int (*)(char const* node, char const* service, struct addrinfo const* hints,
                                    struct addrinfo** result);
void Telk_set_getaddrinfo(GetaddrinfoFunction fn);

// Runs the system lookup with hints and copies its IPv4 and IPv6 answers, in the order received, into
// a list of our own. 0 with *result set, or the lookup's error code: EAI_MEMORY when copying failed,
// EAI_NONAME when no answer was usable.
[[nodiscard]] int Telk_getaddrinfo_ex(char const* host, char const* service, struct addrinfo const* hints,
                                      AddressList** result);

// One entry for an IPv4 (4 bytes) or IPv6 (16 bytes) address with the port, stream type, and hostname
// as canonical name (may be null); null for another family or when allocation fails.
[[nodiscard]] AddressList* Telk_ip2addr(int family, void const* address, char const* hostname, int port);
// One entry for a numeric IPv4 or IPv6 address text, else null.
[[nodiscard]] AddressList* Telk_str2addr(char const* text, int port);
// One AF_UNIX entry. A path of 108 characters or more sets *too_long and gives null. An abstract
// socket keeps its path after a leading zero byte and without a terminating zero.
[[nodiscard]] AddressList* Telk_unix2addr(char const* path, bool* too_long, bool abstract);

// True when text is a numeric IPv4 or IPv6 address.
bool Telk_host_is_ipnum(char const* text);

// The numeric text of an IPv4 or IPv6 entry into buffer (size bytes); empty for other families.
void Telk_printable_address(AddressList const* entry, char* buffer, size_t size);

} // namespace telk

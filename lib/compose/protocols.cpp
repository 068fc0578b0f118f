// The scheme registry: every protocol descriptor of this build, found by name through a hash table
// built at compile time.
#include "engine/protocol.h"
#include "http/http.h"
#include "http/ws.h"
#include "proto/dict.h"
#include "proto/file.h"
#include "proto/ftp.h"
#include "proto/gopher.h"
#include "proto/mqtt.h"
#include "proto/pending.h"
#include "proto/ssh.h"
#include "proto/tftp.h"

#include <cstring>

namespace telk {

namespace {

// The schemes of this build: the name each one is hashed by, and its module's descriptor. A name that
// differs from its descriptor's scheme makes that scheme unfindable (the lookup compares against the
// descriptor).
struct RegistryEntry {
    char const* name;
    ProtocolHandler const* handler;
};

constexpr RegistryEntry kRegistry[] = {
    {"dict", &Telk_dict_handler},     {"file", &Telk_file_handler},     {"ftp", &Telk_ftp_handler},
    {"ftps", &Telk_ftps_handler},     {"gopher", &Telk_gopher_handler}, {"gophers", &Telk_gophers_handler},
    {"http", &Telk_http_handler},     {"https", &Telk_https_handler},   {"imap", &Telk_imap_handler},
    {"imaps", &Telk_imaps_handler},   {"mqtt", &Telk_mqtt_handler},     {"pop3", &Telk_pop3_handler},
    {"pop3s", &Telk_pop3s_handler},   {"rtsp", &Telk_rtsp_handler},     {"smb", &Telk_smb_handler},
    {"smbs", &Telk_smbs_handler},     {"smtp", &Telk_smtp_handler},     {"smtps", &Telk_smtps_handler},
    {"telnet", &Telk_telnet_handler}, {"tftp", &Telk_tftp_handler},     {"ws", &Telk_ws_handler},
    {"wss", &Telk_wss_handler},       {"scp", &Telk_scp_handler},       {"sftp", &Telk_sftp_handler},
};
constexpr size_t REGISTRY_SIZE = sizeof kRegistry / sizeof kRegistry[0];

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

constexpr size_t SCHEME_SLOTS = 67;
constexpr size_t SCHEME_MAX_LEN = 7;

constexpr uint32_t scheme_hash(char const* name, size_t len)
{
    uint32_t h = 978;
    for (size_t i = 0; i < len; ++i)
        h = h * 32 + uint32_t(static_cast<unsigned char>(ascii_lower(name[i])));
    return h % SCHEME_SLOTS;
}

constexpr size_t const_strlen(char const* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Every descriptor, in registry order.
struct HandlerList {
    ProtocolHandler const* entries[REGISTRY_SIZE];
};
consteval HandlerList build_handler_list()
{
    HandlerList list{};
    for (size_t i = 0; i < REGISTRY_SIZE; ++i)
        list.entries[i] = kRegistry[i].handler;
    return list;
}
constexpr HandlerList kAllHandlers = build_handler_list();

struct SchemeTable {
    ProtocolHandler const* slots[SCHEME_SLOTS];
    bool valid; // every name fits and no two names share a slot
};

// The hash table is built at compile time.
consteval SchemeTable build_scheme_table()
{
    SchemeTable table{};
    table.valid = true;
    for (RegistryEntry const& e : kRegistry) {
        size_t len = const_strlen(e.name);
        uint32_t slot = scheme_hash(e.name, len);
        if (len == 0 || len > SCHEME_MAX_LEN || table.slots[slot])
            table.valid = false;
        table.slots[slot] = e.handler;
    }
    return table;
}

constexpr SchemeTable kSchemeTable = build_scheme_table();
static_assert(kSchemeTable.valid, "scheme names must fit the lookup and hash to distinct slots");

} // namespace

ProtocolHandler const* Telk_lookup_scheme(char const* name, size_t len)
{
    if (!name || len < 1 || len > SCHEME_MAX_LEN)
        return nullptr;
    ProtocolHandler const* h = kSchemeTable.slots[scheme_hash(name, len)];
    if (!h)
        return nullptr;
    for (size_t i = 0; i < len; ++i) {
        if (ascii_lower(h->scheme[i]) != ascii_lower(name[i]) || h->scheme[i] == '\0')
            return nullptr;
    }
    return h->scheme[len] == '\0' ? h : nullptr;
}

ProtocolHandler const* Telk_lookup_scheme_string(char const* name)
{
    return name ? Telk_lookup_scheme(name, std::strlen(name)) : nullptr;
}

uint32_t Telk_scheme_slot(char const* name, size_t len)
{
    return scheme_hash(name, len);
}

ProtocolList Telk_all_protocols()
{
    return {kAllHandlers.entries, REGISTRY_SIZE};
}

} // namespace telk

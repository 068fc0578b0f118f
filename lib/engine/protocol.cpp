#include "engine/protocol.h"

#include "http/http.h"
#include "http/http_resp.h"
#include "proto/file.h"
#include "proto/ftp.h"

#include <cstring>

namespace telk {

namespace {

// Descriptors of schemes whose protocol operations are not built yet carry no slots: they are known
// to the registry, and a transfer with them ends as an unsupported protocol.
constexpr ProtocolHandler scheme_only(char const* scheme, uint32_t port, uint32_t protocol, uint32_t family,
                                      uint32_t flags)
{
    return ProtocolHandler{
        .scheme = scheme,
        .setup_connection = nullptr,
        .do_it = nullptr,
        .done = nullptr,
        .do_more = nullptr,
        .protocol_connect = nullptr,
        .protocol_connecting = nullptr,
        .doing = nullptr,
        .pollset_protocol_connect = nullptr,
        .pollset_doing = nullptr,
        .pollset_do_more = nullptr,
        .pollset_performing = nullptr,
        .disconnect = nullptr,
        .write_response = nullptr,
        .write_response_header = nullptr,
        .check_connection = nullptr,
        .attach = nullptr,
        .follow = nullptr,
        .default_port = port,
        .protocol = protocol,
        .family = family,
        .flags = flags,
    };
}

constexpr ProtocolHandler kDictHandler = scheme_only("dict", 2628, PROTO_DICT, PROTO_DICT, 0x40);
constexpr ProtocolHandler file_handler()
{
    ProtocolHandler h = scheme_only("file", 0, PROTO_FILE, PROTO_FILE, 0x50);
    h.setup_connection = Telk_file_setup_connection;
    h.do_it = Telk_file_do;
    h.done = Telk_file_done;
    h.protocol_connect = Telk_file_connect;
    h.disconnect = Telk_file_disconnect;
    return h;
}
constexpr ProtocolHandler kFileHandler = file_handler();
// FTP over plain TCP and with TLS from the start share their operations.
constexpr ProtocolHandler ftp_scheme(char const* scheme, uint32_t port, uint32_t protocol, uint32_t flags)
{
    ProtocolHandler h = scheme_only(scheme, port, protocol, PROTO_FTP, flags);
    h.setup_connection = Telk_ftp_setup_connection;
    h.do_it = Telk_ftp_do;
    h.done = Telk_ftp_done;
    h.do_more = Telk_ftp_do_more;
    h.protocol_connect = Telk_ftp_connect;
    h.protocol_connecting = Telk_ftp_multi_statemach;
    h.doing = Telk_ftp_doing;
    h.pollset_protocol_connect = Telk_ftp_pollset;
    h.pollset_doing = Telk_ftp_pollset;
    h.pollset_do_more = Telk_ftp_pollset_do_more;
    h.pollset_performing = Telk_ftp_pollset_performing;
    h.disconnect = Telk_ftp_disconnect;
    return h;
}
constexpr ProtocolHandler kFtpHandler = ftp_scheme("ftp", 21, PROTO_FTP, 0x1866);
constexpr ProtocolHandler kFtpsHandler = ftp_scheme("ftps", 990, PROTO_FTPS, 0x1067);
constexpr ProtocolHandler kGopherHandler = scheme_only("gopher", 70, PROTO_GOPHER, PROTO_GOPHER, 0x0);
constexpr ProtocolHandler kGophersHandler = scheme_only("gophers", 70, PROTO_GOPHERS, PROTO_GOPHER, 0x1);
// HTTP/1.x over plain TCP and over TLS share their operations.
constexpr ProtocolHandler http_scheme(char const* scheme, uint32_t port, uint32_t protocol, uint32_t flags)
{
    ProtocolHandler h = scheme_only(scheme, port, protocol, PROTO_HTTP, flags);
    h.setup_connection = Telk_http_setup_connection;
    h.do_it = Telk_http_do;
    h.done = Telk_http_done;
    h.protocol_connect = Telk_http_connect;
    h.doing = Telk_http_doing;
    h.pollset_doing = Telk_http_pollset_doing;
    h.write_response = Telk_http_write_response;
    h.write_response_header = Telk_http_write_response_header;
    h.follow = Telk_http_follow;
    return h;
}

constexpr ProtocolHandler kHttpHandler = http_scheme("http", 80, PROTO_HTTP, 0x2080);
constexpr ProtocolHandler kHttpsHandler = http_scheme("https", 443, PROTO_HTTPS, 0x2181);
constexpr ProtocolHandler kImapHandler = scheme_only("imap", 143, PROTO_IMAP, PROTO_IMAP, 0x404);
constexpr ProtocolHandler kImapsHandler = scheme_only("imaps", 993, PROTO_IMAPS, PROTO_IMAP, 0x405);
constexpr ProtocolHandler kMqttHandler = scheme_only("mqtt", 1883, PROTO_MQTT, PROTO_MQTT, 0x0);
constexpr ProtocolHandler kPop3Handler = scheme_only("pop3", 110, PROTO_POP3, PROTO_POP3, 0x444);
constexpr ProtocolHandler kPop3sHandler = scheme_only("pop3s", 995, PROTO_POP3S, PROTO_POP3, 0x445);
constexpr ProtocolHandler kRtspHandler = scheme_only("rtsp", 554, PROTO_RTSP, PROTO_RTSP, 0x0);
constexpr ProtocolHandler kSmbHandler = scheme_only("smb", 445, PROTO_SMB, PROTO_SMB, 0x0);
constexpr ProtocolHandler kSmbsHandler = scheme_only("smbs", 445, PROTO_SMBS, PROTO_SMB, 0x1);
constexpr ProtocolHandler kSmtpHandler = scheme_only("smtp", 25, PROTO_SMTP, PROTO_SMTP, 0x444);
constexpr ProtocolHandler kSmtpsHandler = scheme_only("smtps", 465, PROTO_SMTPS, PROTO_SMTP, 0x445);
constexpr ProtocolHandler kTelnetHandler = scheme_only("telnet", 23, PROTO_TELNET, PROTO_TELNET, 0x40);
constexpr ProtocolHandler kTftpHandler = scheme_only("tftp", 69, PROTO_TFTP, PROTO_TFTP, 0x4040);
// The upper-case names here and below are found from any spelling, because hash and comparison
// both fold case. The HTTP family alone brings no operations: the slots are still null.
constexpr ProtocolHandler kWsHandler = scheme_only("WS", 80, PROTO_WS, PROTO_HTTP, 0x2080);
constexpr ProtocolHandler kWssHandler = scheme_only("WSS", 443, PROTO_WSS, PROTO_HTTP, 0x2081);
constexpr ProtocolHandler kScpHandler = scheme_only("SCP", 22, PROTO_SCP, PROTO_SCP, 0x4C);
constexpr ProtocolHandler kSftpHandler = scheme_only("SFTP", 22, PROTO_SFTP, PROTO_SFTP, 0x4C);

// Folds only A to Z, independent of the locale, and works in constant expressions as the table
// needs.
constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// This size, the start value 978 and the factor 32 together keep the present names apart. A new
// scheme may collide, which the static_assert reports; then these numbers have to change.
constexpr size_t SCHEME_SLOTS = 67;
constexpr size_t SCHEME_MAX_LEN = 7;

// For "ftp" (102, 116, 112) h goes 978, 31398, 1004852, 32155376, and the remainder by 67 is slot
// 66. Longer names can wrap around, which is well defined for unsigned values, so compile time and
// run time agree.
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

constexpr ProtocolHandler const* kAllHandlers[] = {
    &kDictHandler,   &kFileHandler,  &kFtpHandler,  &kFtpsHandler,  &kGopherHandler, &kGophersHandler,
    &kHttpHandler,   &kHttpsHandler, &kImapHandler, &kImapsHandler, &kMqttHandler,   &kPop3Handler,
    &kPop3sHandler,  &kRtspHandler,  &kSmbHandler,  &kSmbsHandler,  &kSmtpHandler,   &kSmtpsHandler,
    &kTelnetHandler, &kTftpHandler,  &kWsHandler,   &kWssHandler,   &kScpHandler,    &kSftpHandler,
};

struct SchemeTable {
    ProtocolHandler const* slots[SCHEME_SLOTS];
    bool valid; // every name fits and no two names share a slot
};

// The hash table is built at compile time.
consteval SchemeTable build_scheme_table()
{
    // The braces set every slot to null, which the collision test and the lookup take to mean
    // free.
    SchemeTable table{};
    table.valid = true;
    for (ProtocolHandler const* h : kAllHandlers) {
        size_t len = const_strlen(h->scheme);
        uint32_t slot = scheme_hash(h->scheme, len);
        // The slot has to be tested before it is filled, or each name would collide with itself.
        if (len == 0 || len > SCHEME_MAX_LEN || table.slots[slot])
            table.valid = false;
        table.slots[slot] = h;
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
    // Unrelated names can share a slot, so this is only a candidate; the comparison below decides.
    ProtocolHandler const* h = kSchemeTable.slots[scheme_hash(name, len)];
    if (!h)
        return nullptr;
    for (size_t i = 0; i < len; ++i) {
        // The test for the terminator stops a name that is longer than the scheme, even one with a
        // zero byte of its own, before the next read passes the end.
        if (ascii_lower(h->scheme[i]) != ascii_lower(name[i]) || h->scheme[i] == '\0')
            return nullptr;
    }
    // The loop saw len non-zero characters, so this read is in bounds. It rejects a name that is
    // just the beginning of the scheme.
    return h->scheme[len] == '\0' ? h : nullptr;
}

ProtocolHandler const* Telk_lookup_scheme_string(char const* name)
{
    return name ? Telk_lookup_scheme(name, std::strlen(name)) : nullptr;
}

uint32_t Telk_scheme_slot(char const* name, size_t len)
{
    // The length is not checked here: name must have len readable characters. Results lie in 0 to
    // 66.
    return scheme_hash(name, len);
}

ProtocolList Telk_all_protocols()
{
    // Points into static storage, so the list stays valid throughout the program and nobody frees
    // it.
    return {kAllHandlers, sizeof kAllHandlers / sizeof kAllHandlers[0]};
}

} // namespace telk

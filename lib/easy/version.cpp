/*
 * Answers the two public version queries from one static store, filled on first use. The first
 * call to either query builds both the text line and the record, so later calls only return a
 * pointer. Version numbers are turned into text by per-library helpers that the line and the
 * record share, while the feature table yields both the name list and the bit mask. The record
 * points into the store's buffers and into static tables, so callers receive shared memory that
 * lives as long as the process.
 */
#include "easy/version.h"

#include "telk_config.h"
#include "util/mprintf.h"

#include <brotli/decode.h>
#include <cstring>
#include <iterator>
#include <libpsl.h>
#include <libssh2.h>
#include <openssl/crypto.h>
#include <zlib.h>
#include <zstd.h>

namespace telk {

namespace {

// One byte each for minor and patch, so 8.5.1 gives 0x080501; a minor or patch above 255 would
// spill into the field above it.
constexpr unsigned VERSION_NUMBER =
    (TELK_VERSION_MAJOR << 16) | (TELK_VERSION_MINOR << 8) | TELK_VERSION_PATCH;
constexpr size_t VERSION_LINE_SIZE = 300;
constexpr size_t RECORD_TEXT_SIZE = 80;

// The TLS backend's version text: OpenSSL is the only backend of this build.
void tls_version_text(char* buf, size_t size)
{
    Telk_msnprintf(buf, size, "%s/%s", "OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING));
}

// The OpenSSL backend supports HTTPS proxies.
bool tls_supports_https_proxy()
{
    return true;
}

// Each dependency encodes its version number differently.
void brotli_text(char* buf, size_t size, uint32_t v)
{
    // Major sits above bit 24, with minor and patch in 12 bits each: 0x1001000 gives 1.1.0.
    Telk_msnprintf(buf, size, "brotli/%u.%u.%u", v >> 24, (v >> 12) & 0xFFFu, v & 0xFFFu);
}

void zstd_text(char* buf, size_t size, unsigned n)
{
    // Decimal packing with two digits each for minor and patch: 10507 gives 1.5.7.
    Telk_msnprintf(buf, size, "zstd/%u.%u.%u", n / 10000, (n % 10000) / 100, n % 100);
}

struct Feature {
    char const* name;
    unsigned bit;
    bool (*present)(); // null: always present
};

// Table order is the order of the published names, kept alphabetical without regard to case.
constinit Feature const kFeatures[] = {
    {"alt-svc", 0x1000000, nullptr},
    {"AsynchDNS", 0x80, nullptr},
    {"brotli", 0x800000, nullptr},
    {"HSTS", 0x10000000, nullptr},
    {"HTTPS-proxy", 0x200000, tls_supports_https_proxy},
    {"IPv6", 0x1, nullptr},
    {"Largefile", 0x200, nullptr},
    {"libz", 0x8, nullptr},
    {"NTLM", 0x10, nullptr},
    {"PSL", 0x100000, nullptr},
    {"SSL", 0x4, nullptr},
    {"threadsafe", 0x40000000, nullptr},
    {"TLS-SRP", 0x4000, nullptr},
    {"UnixSockets", 0x80000, nullptr},
    {"zstd", 0x4000000, nullptr},
};

constexpr size_t FEATURE_NAME_SLOTS = 16;
// The strict comparison reserves the null slot: 15 features fill 16 slots, and one more stops the
// build until the slot count is raised.
static_assert(std::size(kFeatures) < FEATURE_NAME_SLOTS, "the list needs room for its terminator");

constinit char const* const kProtocols[] = {
    "dict",  "file",  "ftp",    "ftps",  "gopher", "gophers", "http",  "https", "imap",
    "imaps", "mqtt",  "pop3",   "pop3s", "rtsp",   "scp",     "sftp",  "smb",   "smbs",
    "smtp",  "smtps", "telnet", "tftp",  "ws",     "wss",     nullptr,
};

// The static storage behind both queries. The texts never change within a process, so they are
// computed once, under the thread-safe initialisation of a function-local static, rather than
// rewritten on every call: two threads asking at once must not race on the buffers.
struct VersionStore {
    // Must stay where it is built: a copied record would still point into the first store's
    // buffers.
    char line[VERSION_LINE_SIZE];
    char tls[RECORD_TEXT_SIZE];
    char ssh[RECORD_TEXT_SIZE];
    char brotli[RECORD_TEXT_SIZE];
    char zstd[RECORD_TEXT_SIZE];
    char const* feature_names[FEATURE_NAME_SLOTS];
    telk_version_info_data record;
};

void build_line(char* out)
{
    char tls[200], zlib[30], brotli[30], zstd[30], psl[30], ssh[30];
    tls_version_text(tls, sizeof tls);
    Telk_msnprintf(zlib, sizeof zlib, "zlib/%s", zlibVersion());
    brotli_text(brotli, sizeof brotli, BrotliDecoderVersion());
    zstd_text(zstd, sizeof zstd, ZSTD_versionNumber());
    // Passing 0 sets no minimum version, so the call just reports the library's own, one byte per
    // field: 0x001505 prints as 0.21.5.
    int p = psl_check_version_number(0);
    Telk_msnprintf(psl, sizeof psl, "libpsl/%d.%d.%d", p >> 16, (p >> 8) & 0xFF, p & 0xFF);
    Telk_msnprintf(ssh, sizeof ssh, "libssh2/%s", libssh2_version(0));
    // Order matters when space runs out: the join stops at the first part that does not fit, so
    // the later ones are lost first.
    char const* parts[] = {"libtelk/" TELK_VERSION_TEXT, tls, zlib, brotli, zstd, psl, ssh};
    Telk_version_join(parts, std::size(parts), out, VERSION_LINE_SIZE);
}

void build_record(VersionStore& s)
{
    telk_version_info_data& r = s.record;
    r = {};
    r.generation = TELKVERSION_NOW;
    r.version_text = TELK_VERSION_TEXT;
    r.version_number = VERSION_NUMBER;
    r.build_target = TELK_BUILD_TARGET;
    tls_version_text(s.tls, sizeof s.tls);
    r.tls_text = s.tls;
    r.zlib_text = zlibVersion();
    r.protocols = kProtocols;
    Telk_msnprintf(s.ssh, sizeof s.ssh, "libssh2/%s", libssh2_version(0));
    r.ssh_text = s.ssh;
    r.brotli_number = BrotliDecoderVersion();
    brotli_text(s.brotli, sizeof s.brotli, r.brotli_number);
    r.brotli_text = s.brotli;
    r.zstd_number = ZSTD_versionNumber();
    zstd_text(s.zstd, sizeof s.zstd, r.zstd_number);
    r.zstd_text = s.zstd;
    size_t n = 0;
    unsigned bits = 0;
    for (Feature const& f : kFeatures) {
        // Skipping here drops the name and the bit together, so the two lists cannot disagree.
        if (f.present && !f.present())
            continue;
        s.feature_names[n++] = f.name;
        bits |= f.bit;
    }
    s.feature_names[n] = nullptr;
    // The highest bit in the table is 0x40000000, so the mask still fits a positive int.
    r.feature_bits = int(bits);
    r.feature_names = s.feature_names;
}

VersionStore& store()
{
    // Zero-filled storage; the guarded initialiser below fills it exactly once, in place (the record
    // points into the store's own buffers).
    static VersionStore s;
    static bool const built = [] {
        build_line(s.line);
        build_record(s);
        return true;
    }();
    (void)built;
    return s;
}

} // namespace

void Telk_version_join(char const* const* parts, size_t count, char* out, size_t size)
{
    if (size == 0)
        return;
    char* p = out;
    size_t room = size;
    for (size_t i = 0; i < count; ++i) {
        size_t n = std::strlen(parts[i]);
        // The 2 stands for a space and the NUL, and is demanded of the first part too. With size
        // 10, a 7-character part goes in (9 < 10) and leaves room 3; a 1-character part then needs
        // 3 and ends the join. The NUL written after the loop therefore has its byte in every
        // case.
        if (n + 2 >= room)
            break;
        if (i) {
            *p++ = ' ';
            --room;
        }
        std::memcpy(p, parts[i], n);
        p += n;
        room -= n;
    }
    *p = '\0';
}

} // namespace telk

extern "C" {

TELK_EXPORT char* telk_version(void)
{
    return telk::store().line;
}

// The argument is ignored: every caller gets the same record, whose generation field tells which
// layout it has.
TELK_EXPORT telk_version_info_data* telk_version_info(TELKversion)
{
    return &telk::store().record;
}

} // extern "C"

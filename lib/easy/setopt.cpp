// telk_easy_setopt: validating, copying and storing one option value.
//
// Every check runs before anything changes, except that the string and blob copy rules release the
// previous value first: a refused or failed copy leaves that option empty rather than half-set.
#include "easy/lifecycle.h"
#include "easy/options.h"
#include "easy/settings.h"
#include "easy/share.h"
#include "easy/transfer.h"
#include "easy/varargs_entry.h"
#include "engine/protocol.h"
#include "url/url.h"
#include "util/alloc.h"
#include "util/escape.h"
#include "util/slist.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstring>

namespace telk {

namespace {

// One bit per protocol handler, so all 32 bits set admits any protocol. A null PROTOCOLS_STR and
// the word "all" both come to this mask.
inline constexpr uint32_t ALL_PROTOCOLS = 0xFFFFFFFFu;
// The narrower set that a null REDIR_PROTOCOLS_STR goes back to: a redirect can then lead to HTTP
// and FTP, with or without TLS, and to no other scheme.
inline constexpr uint32_t DEFAULT_REDIR_PROTOCOLS = PROTO_HTTP | PROTO_HTTPS | PROTO_FTP | PROTO_FTPS;
// Longest INTERFACE value accepted.
inline constexpr size_t MAX_INTERFACE_LENGTH = 512;

// Inclusive at both ends. Callers run it on the full long before narrowing the value to a smaller
// type, since a cast first would wrap: 65536 would turn into port 0 and pass.
bool in_range(long v, long lo, long hi)
{
    return v >= lo && v <= hi;
}

// The length of s when it is at most MAX_INPUT_LENGTH, else MAX_INPUT_LENGTH + 1.
size_t bounded_length(char const* s)
{
    // Reads at most one byte past the limit, so an overlong string is recognised without being
    // measured to its end. Callers compare the result with MAX_INPUT_LENGTH and must not take it
    // for the true length when it is larger.
    return strnlen(s, MAX_INPUT_LENGTH + 1);
}

// Turns a missing TLS backend feature into TELKE_NOT_BUILT_IN. Callers run it before they touch
// the setting, so an unsupported option leaves the old value in place.
TELKcode need_tls(unsigned capability)
{
    return Telk_ssl_supports(capability) ? TELKE_OK : TELKE_NOT_BUILT_IN;
}

// Frees the handle's own copy of the POST body. postfields may point at that copy or at memory of
// the application; only in the first case is it cleared. The comparison has to come before the
// free, which sets the slot to null and would leave postfields dangling.
void release_copypostfields(Transfer* t)
{
    if (t->set.postfields == t->set.str[STRING_COPYPOSTFIELDS])
        t->set.postfields = nullptr;
    tfree_and_null(t->set.str[STRING_COPYPOSTFIELDS]);
}

// Shared by POSTFIELDSIZE and POSTFIELDSIZE_LARGE; -1 means the body is measured as a string. The
// comparison is with the old size, not with the real length of the copy. Going from 10 to 4 keeps
// the copy, but going from -1 to 5 drops it even if it holds five bytes, so an application sets
// the size before COPYPOSTFIELDS. The request kind is left as it was.
TELKcode set_postfieldsize(Transfer* t, int64_t size)
{
    if (size < -1)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // A larger size would read past the end of our own copy: drop the copy instead.
    if (size > t->set.postfieldsize && t->set.str[STRING_COPYPOSTFIELDS] &&
        t->set.postfields == t->set.str[STRING_COPYPOSTFIELDS])
        release_copypostfields(t);
    t->set.postfieldsize = size;
    return TELKE_OK;
}

// HTTPAUTH and PROXYAUTH. Bits from 32 up of the long are no method of ours and are ignored.
TELKcode set_auth_mask(long arg, uint32_t* mask, AuthState* state)
{
    // Zero switches authentication off and is accepted here, because the test for an empty mask
    // further down would refuse it.
    if (arg == 0) {
        *mask = 0;
        return TELKE_OK;
    }
    // Goes through unsigned long so that a negative long has a well-defined bit pattern before the
    // upper half is cut off.
    uint32_t auth = static_cast<uint32_t>(static_cast<unsigned long>(arg) & 0xFFFFFFFFul);
    bool iestyle = (auth & TELKAUTH_DIGEST_IE) != 0;
    // DIGEST_IE is a variant of Digest, not a method of its own. It is folded into the DIGEST bit
    // and remembered in iestyle: BASIC with DIGEST_IE is stored as BASIC with DIGEST, and iestyle
    // becomes true.
    if (iestyle) {
        auth &= ~uint32_t(TELKAUTH_DIGEST_IE | TELKAUTH_NEGOTIATE | TELKAUTH_DIGEST);
        auth |= TELKAUTH_DIGEST;
    }
    auth &= ~uint32_t(TELKAUTH_NEGOTIATE); // no GSS-API in this build
    // Bit 31 does not count as a method, so a mask with nothing else left is refused. NEGOTIATE
    // alone ends here: its bit was just cleared and nothing remains.
    if (!(auth & 0x7FFFFFFFu))
        return TELKE_NOT_BUILT_IN;
    // Both results are written after the last check, so a refused mask leaves the earlier mask and
    // the earlier Digest style together.
    state->iestyle = iestyle;
    *mask = auth;
    return TELKE_OK;
}

// One long carries two values: the low 16 bits are the version and the bits above are version_max.
// 0x70006 gives 6 and 7. Used for the server's and the proxy's TLS settings alike.
TELKcode set_sslversion(long arg, TlsSettings* tls)
{
    // The upper bound also limits the high half to 7, which is why max needs no test of its own
    // below. 0x80000 would give 8 and is refused here.
    if (arg < 0 || arg > 0x7FFFF)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    long min = arg & 0xFFFF;
    long max = arg >> 16;
    // Applies to the low half alone: 0, 1 and 4 to 7 pass. Nothing is stored until this test is
    // over, so a refused value changes neither field.
    if (min > 7 || min == 2 || min == 3)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    tls->version = static_cast<uint16_t>(min);
    tls->version_max = static_cast<uint16_t>(max);
    return TELKE_OK;
}

// A comma-separated list of scheme names into protocol bits; "all" allows everything.
TELKcode protocols_from_string(char const* text, uint32_t* out)
{
    // Holds for the whole text only. In a list such as "all,http" the first entry is looked up as
    // a scheme called "all".
    if (ascii_equal_nocase(text, "all")) {
        *out = ALL_PROTOCOLS;
        return TELKE_OK;
    }
    // Bits are gathered in a local and reach *out at the end, so an unknown name in the middle of
    // the list leaves the caller's mask alone.
    uint32_t bits = 0;
    char const* p = text;
    while (*p) {
        char const* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        // Empty entries are skipped: "http,,ftp" gives the same bits as "http,ftp".
        if (len) {
            ProtocolHandler const* h = Telk_lookup_scheme(p, len);
            if (!h)
                return TELKE_UNSUPPORTED_PROTOCOL;
            bits |= h->protocol;
        }
        // Steps over the name and then over one comma. After the last name p stands on the
        // terminating zero and the loop ends; a trailing comma is stepped over in the same way.
        p += len;
        if (*p == ',')
            ++p;
    }
    // An empty text, or one made of commas, names no protocol and is refused rather than stored as
    // a mask that allows nothing.
    if (!bits)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    *out = bits;
    return TELKE_OK;
}

// Percent-decodes a login half, refusing a decoded zero byte.
TELKcode decode_half(OwnedString& half)
{
    if (!half || !*half.get())
        return TELKE_OK; // absent or empty stays so (a zero length would mean "measure it")
    // The decoded text goes into a separate buffer and replaces the half once decoding has
    // succeeded, since the source is still being read until then. A decoded zero byte is refused
    // because the halves are kept as C strings and would end early at it.
    char* decoded = nullptr;
    TELK_TRY(url_decode(half.get(), strlen(half.get()), &decoded, nullptr, DECODE_REJECT_ZERO));
    half.adopt(decoded);
    return TELKE_OK;
}

// USERPWD: user name and password split at the first colon by the URL login splitter (a missing
// password stays absent); PROXYUSERPWD additionally percent-decodes each half.
TELKcode set_login(Transfer* t, char const* value, StringSlot user_slot, StringSlot password_slot,
                   bool decode)
{
    // Both halves are prepared in locals before the slots change, so a login that is too long,
    // cannot be split or cannot be decoded leaves the previous user name and password untouched. A
    // null value skips the work and clears both slots.
    OwnedString user, password;
    if (value) {
        size_t len = bounded_length(value);
        if (len > MAX_INPUT_LENGTH)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        TELK_TRY(Telk_split_login(value, len, &user, &password, nullptr));
        // Decoding comes after the split, so an encoded colon (%3A) in a proxy user name does not
        // count as the separator: "a%3Ab:c" gives the user "a:b" and the password "c".
        if (decode) {
            TELK_TRY(decode_half(user));
            TELK_TRY(decode_half(password));
        }
    }
    tfree(t->set.str[user_slot]);
    tfree(t->set.str[password_slot]);
    // release() hands the buffers over to the slots, which own them from here on. A half that is
    // absent puts null into its slot.
    t->set.str[user_slot] = user.release();
    t->set.str[password_slot] = password.release();
    return TELKE_OK;
}

// INTERFACE: "if!name" sets the interface, "host!name" the host, "ifhost!if!host" both, and any other
// text names the device, which serves as interface and host too.
TELKcode set_interface(Transfer* t, char const* value)
{
    // Whichever form is used, the other two values stay null and overwrite their slots below, so
    // no part of an earlier INTERFACE setting survives. A null value clears all three.
    char* device = nullptr;
    char* iface = nullptr;
    char* host = nullptr;
    if (value) {
        // Capped one past the limit, so an overlong value is noticed without reading it through.
        // An empty string is refused; null is the way to clear the option.
        size_t len = strnlen(value, MAX_INTERFACE_LENGTH + 1);
        if (len == 0 || len > MAX_INTERFACE_LENGTH)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // Prefixes match with exact case, and a prefix with nothing after it is refused. "if!eth0"
        // sets the interface to "eth0" and leaves device and host empty.
        if (!strncmp(value, "if!", 3)) {
            if (!value[3])
                return TELKE_BAD_FUNCTION_ARGUMENT;
            iface = tstrdup(value + 3);
            if (!iface)
                return TELKE_OUT_OF_MEMORY;
        } else if (!strncmp(value, "host!", 5)) {
            if (!value[5])
                return TELKE_BAD_FUNCTION_ARGUMENT;
            host = tstrdup(value + 5);
            if (!host)
                return TELKE_OUT_OF_MEMORY;
        } else if (!strncmp(value, "ifhost!", 7)) {
            char const* name = value + 7;
            char const* bang = strchr(name, '!');
            // Both parts of the ifhost form must be present: a missing second '!', an empty
            // interface and an empty host are each refused. "ifhost!eth0!myhost" gives "eth0" and
            // "myhost".
            if (!bang || bang == name || !bang[1])
                return TELKE_BAD_FUNCTION_ARGUMENT;
            iface = tmemdup0(name, size_t(bang - name));
            host = tstrdup(bang + 1);
            // The two copies are tested together, so when one of them fails the other is still
            // given back.
            if (!iface || !host) {
                tfree(iface);
                tfree(host);
                return TELKE_OUT_OF_MEMORY;
            }
        } else {
            device = tstrdup(value);
            if (!device)
                return TELKE_OUT_OF_MEMORY;
        }
    }
    // Reached only with every copy made. Freeing the old values this late keeps the earlier
    // setting whole after a refusal or a failed allocation.
    tfree(t->set.str[STRING_DEVICE]);
    tfree(t->set.str[STRING_INTERFACE]);
    tfree(t->set.str[STRING_BINDHOST]);
    t->set.str[STRING_DEVICE] = device;
    t->set.str[STRING_INTERFACE] = iface;
    t->set.str[STRING_BINDHOST] = host;
    return TELKE_OK;
}

// Appends a copy of value to an owned file list.
TELKcode append_file(telk_slist** list, char const* value)
{
    if (bounded_length(value) > MAX_INPUT_LENGTH)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    char* copy = tstrdup(value);
    if (!copy)
        return TELKE_OUT_OF_MEMORY;
    // On success the list owns the copy. On failure the copy is still ours and is freed here, and
    // *list keeps its old entries because it is assigned last.
    telk_slist* grown = slist_append_owned(*list, copy);
    if (!grown) {
        tfree(copy);
        return TELKE_OUT_OF_MEMORY;
    }
    *list = grown;
    return TELKE_OK;
}

// change.url is the URL in use and url_alloc says whether it owns its memory. An owned one is
// freed first and the flag cleared; otherwise it may be the very string in the slot, which
// Telk_set_string frees. It is pointed at the slot again even after an error: the slot is then
// null, so change.url becomes null instead of dangling.
TELKcode set_url(Transfer* t, char const* value)
{
    if (t->change.url_alloc)
        tfree(t->change.url);
    t->change.url_alloc = false;
    TELKcode rc = Telk_set_string(&t->set.str[STRING_URL], value);
    t->change.url = t->set.str[STRING_URL];
    return rc;
}

// Follows the same ownership rule as set_url: referer_alloc decides whether the referer in use is
// freed, and change.referer then borrows the string in the slot, or null after a failed copy.
TELKcode set_referer(Transfer* t, char const* value)
{
    if (t->change.referer_alloc)
        tfree(t->change.referer);
    t->change.referer_alloc = false;
    TELKcode rc = Telk_set_string(&t->set.str[STRING_REFERER], value);
    t->change.referer = t->set.str[STRING_REFERER];
    return rc;
}

// Copies the body so that the application may free its own. How much is copied depends on the size
// set before this call: -1 copies up to the terminating zero, any other size copies exactly that
// many bytes. A null value leaves no body but still makes the request a POST.
TELKcode set_copypostfields(Transfer* t, char const* value)
{
    release_copypostfields(t);
    TELKcode rc;
    if (t->set.postfieldsize == -1 || !value) {
        rc = Telk_set_string(&t->set.str[STRING_COPYPOSTFIELDS], value);
    } else {
        int64_t size = t->set.postfieldsize;
        if (size < 0)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // The copy needs one byte more for the NUL.
        if (static_cast<uint64_t>(size) >= SIZE_MAX)
            return TELKE_OUT_OF_MEMORY;
        // Takes the bytes by count, so the body may contain zeros: with size 5, 'a', 'b', 0, 'c',
        // 'd' is copied whole. value must point at no fewer than size bytes.
        char* copy = tmemdup0(value, static_cast<size_t>(size));
        if (!copy)
            return TELKE_OUT_OF_MEMORY;
        t->set.str[STRING_COPYPOSTFIELDS] = copy;
        rc = TELKE_OK;
    }
    if (rc != TELKE_OK)
        return rc;
    // From here postfields and the slot hold the same pointer. release_copypostfields and
    // set_postfieldsize rely on that equality to tell our copy from memory of the application.
    t->set.postfields = t->set.str[STRING_COPYPOSTFIELDS];
    t->set.method = HttpRequestKind::Post;
    return TELKE_OK;
}

// COOKIELIST: checked here, carried out by the cookie engine (which switches on for a cookie line).
TELKcode set_cookielist(Transfer* t, char const* value)
{
    if (!value)
        return TELKE_OK;
    // The four command words are matched ignoring case and as the whole text. Anything else is
    // taken as a cookie line, and only that can be long enough to need the length check.
    bool command = ascii_equal_nocase(value, "ALL") || ascii_equal_nocase(value, "SESS") ||
                   ascii_equal_nocase(value, "FLUSH") || ascii_equal_nocase(value, "RELOAD");
    if (!command && bounded_length(value) > MAX_INPUT_LENGTH)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    TELK_TRY(Telk_seams.cookie_option(t, TELKOPT_COOKIELIST, value));
    // Done after the cookie engine has accepted the line, so a refused one does not switch cookies
    // on. Commands leave the switch as it is.
    if (!command)
        t->change.cookies_off = false;
    return TELKE_OK;
}

// SHARE: leave the current share, then join the new one when it carries the share stamp.
TELKcode set_share(Transfer* t, void* value)
{
    // Detaching comes first in every case, so the handle is never in two shares. An argument that
    // Telk_share_of turns down leaves the handle without a share, and the call still succeeds.
    Telk_share_detach(t);
    if (ShareHandle* sh = Telk_share_of(static_cast<TELKSH*>(value)))
        Telk_share_attach(t, sh);
    return TELKE_OK;
}

// Reads a switch: on for any non-zero value.
bool on(long arg)
{
    return arg != 0;
}

// Handles the ids below 10000, whose argument is a long. Cases that belong together share their
// range check and then pick the field. A refused value returns before any field is written.
TELKcode set_long(Transfer* t, int option, long arg)
{
    UserSettings& s = t->set;
    switch (option) {
    case TELKOPT_PORT:
    case TELKOPT_PROXYPORT:
    case TELKOPT_LOCALPORT:
    case TELKOPT_LOCALPORTRANGE: {
        if (!in_range(arg, 0, 65535))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // The range check above makes this cast lossless.
        uint16_t port = static_cast<uint16_t>(arg);
        if (option == TELKOPT_PORT)
            s.use_port = port;
        else if (option == TELKOPT_PROXYPORT)
            s.proxyport = port;
        else if (option == TELKOPT_LOCALPORT)
            s.localport = port;
        else
            s.localportrange = port;
        return TELKE_OK;
    }
    case TELKOPT_TIMEOUT:
    case TELKOPT_CONNECTTIMEOUT:
    case TELKOPT_SERVER_RESPONSE_TIMEOUT: {
        // The largest whole-second count whose milliseconds still fit an int.
        if (!in_range(arg, 0, 2147483))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // Widened before the multiplication, because long has 32 bits on some platforms. The
        // largest accepted value gives 2147483000, just below the int limit of 2147483647.
        int64_t ms = int64_t(arg) * 1000;
        if (option == TELKOPT_TIMEOUT)
            s.timeout = ms;
        else if (option == TELKOPT_CONNECTTIMEOUT)
            s.connecttimeout = ms;
        else
            s.server_response_timeout = ms;
        return TELKE_OK;
    }
    case TELKOPT_TIMEOUT_MS: s.timeout = arg; return TELKE_OK;
    case TELKOPT_CONNECTTIMEOUT_MS: s.connecttimeout = arg; return TELKE_OK;
    case TELKOPT_ACCEPTTIMEOUT_MS: s.accepttimeout = arg; return TELKE_OK;
    case TELKOPT_HAPPY_EYEBALLS_TIMEOUT_MS: s.happy_eyeballs_timeout = arg; return TELKE_OK;

    // Negative values are refused.
    case TELKOPT_SERVER_RESPONSE_TIMEOUT_MS:
    case TELKOPT_EXPECT_100_TIMEOUT_MS:
    case TELKOPT_UPKEEP_INTERVAL_MS:
    case TELKOPT_TCP_KEEPIDLE:
    case TELKOPT_TCP_KEEPINTVL:
    case TELKOPT_TCP_KEEPCNT:
    case TELKOPT_MAXAGE_CONN:
    case TELKOPT_MAXLIFETIME_CONN:
    case TELKOPT_LOW_SPEED_LIMIT:
    case TELKOPT_LOW_SPEED_TIME:
    case TELKOPT_MAXFILESIZE:
    case TELKOPT_POSTREDIR:
        if (arg < 0)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        // The outer labels decide which ids arrive here, and the last one falls to default. A new
        // id added to the outer list also needs a case here, or its value would land in postredir.
        // For postredir only the low three bits count: 8 is stored as 0 and 15 as 7.
        switch (option) {
        case TELKOPT_SERVER_RESPONSE_TIMEOUT_MS: s.server_response_timeout = arg; break;
        case TELKOPT_EXPECT_100_TIMEOUT_MS: s.expect_100_timeout = arg; break;
        case TELKOPT_UPKEEP_INTERVAL_MS: s.upkeep_interval_ms = arg; break;
        case TELKOPT_TCP_KEEPIDLE: s.tcp_keepidle = arg; break;
        case TELKOPT_TCP_KEEPINTVL: s.tcp_keepintvl = arg; break;
        case TELKOPT_TCP_KEEPCNT: s.tcp_keepcnt = arg; break;
        case TELKOPT_MAXAGE_CONN: s.maxage_conn = arg; break;
        case TELKOPT_MAXLIFETIME_CONN: s.maxlifetime_conn = arg; break;
        case TELKOPT_LOW_SPEED_LIMIT: s.low_speed_limit = arg; break;
        case TELKOPT_LOW_SPEED_TIME: s.low_speed_time = arg; break;
        case TELKOPT_MAXFILESIZE: s.max_filesize = arg; break;
        default: s.postredir = static_cast<uint8_t>(arg & 7); break; // 301, 302, 303
        }
        return TELKE_OK;

    // -1 is allowed and means unknown, no resume, unlimited or forever.
    case TELKOPT_INFILESIZE:
    case TELKOPT_RESUME_FROM:
    case TELKOPT_MAXREDIRS:
    case TELKOPT_DNS_CACHE_TIMEOUT:
        // The one negative number let through is -1; -2 is refused. The final else takes
        // DNS_CACHE_TIMEOUT, so a new label above needs a branch of its own.
        if (arg < -1)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        if (option == TELKOPT_INFILESIZE)
            s.filesize = arg;
        else if (option == TELKOPT_RESUME_FROM)
            s.set_resume_from = arg;
        else if (option == TELKOPT_MAXREDIRS)
            s.maxredirs = arg;
        else
            s.dns_cache_timeout = arg;
        return TELKE_OK;
    case TELKOPT_POSTFIELDSIZE: return set_postfieldsize(t, arg);
    case TELKOPT_CA_CACHE_TIMEOUT:
        // The capability is tested before the value, so without it even an invalid number is
        // answered with TELKE_NOT_BUILT_IN.
        TELK_TRY(need_tls(SSLSUPP_CA_CACHE));
        if (arg < -1)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        s.ca_cache_timeout = arg;
        return TELKE_OK;
    case TELKOPT_TIMEVALUE: s.timevalue = arg; return TELKE_OK;

    // Clamped rather than refused.
    case TELKOPT_BUFFERSIZE:
        // Zero and negative values select the default of 16384 bytes, not the minimum: 0 gives
        // 16384, while 500 is raised to 1024. The cap of 10485760 keeps the result well inside
        // uint32_t.
        if (arg <= 0)
            arg = 16384;
        else if (arg < 1024)
            arg = 1024;
        else if (arg > 10485760)
            arg = 10485760;
        s.buffer_size = static_cast<uint32_t>(arg);
        return TELKE_OK;
    case TELKOPT_UPLOAD_BUFFERSIZE:
        // Here the minimum and the default are the same, 16384, so one test covers zero, negative
        // and small values. Larger requests are cut at 2097152.
        if (arg < 16385)
            arg = 16384;
        else if (arg > 2097152)
            arg = 2097152;
        s.upload_buffer_size = static_cast<uint32_t>(arg);
        return TELKE_OK;
    case TELKOPT_TFTP_BLKSIZE:
        // Too small a value falls back to 512 rather than to the smallest legal size: 5 becomes
        // 512, 8 stays 8 and 70000 becomes 65464. The cap also makes the result fit uint16_t.
        if (arg < 8)
            arg = 512;
        else if (arg > 65464)
            arg = 65464;
        s.tftp_blksize = static_cast<uint16_t>(arg);
        return TELKE_OK;

    case TELKOPT_NEW_FILE_PERMS:
    case TELKOPT_NEW_DIRECTORY_PERMS:
        // The limit is octal: the nine permission bits for owner, group and others. Anything above
        // them, such as 01000, is refused.
        if (!in_range(arg, 0, 0777))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        (option == TELKOPT_NEW_FILE_PERMS ? s.new_file_perms : s.new_directory_perms) = uint32_t(arg);
        return TELKE_OK;

    // Small enumerations.
    case TELKOPT_NETRC:
    case TELKOPT_FTP_CREATE_MISSING_DIRS:
    case TELKOPT_IPRESOLVE:
    case TELKOPT_FTPSSLAUTH:
    case TELKOPT_FTP_SSL_CCC:
    case TELKOPT_CONNECT_ONLY: {
        if (!in_range(arg, 0, 2))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        uint8_t v = static_cast<uint8_t>(arg);
        // The default branch stands for CONNECT_ONLY, the one label above without a case here. An
        // id added to the outer list must be added here too, or it would overwrite connect_only.
        switch (option) {
        case TELKOPT_NETRC: s.use_netrc = v; break;
        case TELKOPT_FTP_CREATE_MISSING_DIRS: s.ftp_create_missing_dirs = v; break;
        case TELKOPT_IPRESOLVE: s.ipver = v; break;
        case TELKOPT_FTPSSLAUTH: s.ftpsslauth = v; break;
        case TELKOPT_FTP_SSL_CCC: s.ftp_ccc = v; break;
        default: s.connect_only = v; break;
        }
        return TELKE_OK;
    }
    case TELKOPT_TIMECONDITION:
    case TELKOPT_FOLLOWLOCATION:
    case TELKOPT_USE_SSL:
    case TELKOPT_FTP_FILEMETHOD: {
        if (!in_range(arg, 0, 3))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        uint8_t v = static_cast<uint8_t>(arg);
        // As in the group before, default means the remaining label, here FTP_FILEMETHOD.
        switch (option) {
        case TELKOPT_TIMECONDITION: s.timecondition = v; break;
        case TELKOPT_FOLLOWLOCATION: s.followlocation = v; break;
        case TELKOPT_USE_SSL: s.use_ssl = v; break;
        default: s.ftp_filemethod = v; break;
        }
        return TELKE_OK;
    }
    case TELKOPT_PROXYTYPE:
        if (!in_range(arg, 0, 7))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        s.proxytype = static_cast<uint8_t>(arg);
        return TELKE_OK;
    case TELKOPT_RTSP_REQUEST:
        if (!in_range(arg, 1, 11))
            return TELKE_BAD_FUNCTION_ARGUMENT;
        s.rtsp_request = static_cast<uint8_t>(arg);
        return TELKE_OK;
    case TELKOPT_HTTP_VERSION:
        // Two different answers: a negative number is a bad argument, while a version above 2 is a
        // valid request that this build cannot serve.
        if (arg < 0)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        if (arg > 2) // HTTP/2 and HTTP/3 are not built in
            return TELKE_UNSUPPORTED_PROTOCOL;
        s.httpwant = static_cast<uint8_t>(arg);
        return TELKE_OK;
    case TELKOPT_SSLVERSION: return set_sslversion(arg, &s.ssl);
    case TELKOPT_PROXY_SSLVERSION: return set_sslversion(arg, &s.proxy_ssl);
    case TELKOPT_SOCKS5_AUTH:
        // Any bit besides BASIC and NEGOTIATE refuses the whole mask instead of being dropped,
        // unlike set_auth_mask. Zero passes.
        if (arg & ~long(TELKAUTH_BASIC | TELKAUTH_NEGOTIATE))
            return TELKE_NOT_BUILT_IN;
        s.socks5auth = static_cast<uint8_t>(arg);
        return TELKE_OK;
    case TELKOPT_HTTPAUTH: return set_auth_mask(arg, &s.httpauth, &t->authhost);
    case TELKOPT_PROXYAUTH: return set_auth_mask(arg, &s.proxyauth, &t->authproxy);
    case TELKOPT_ALTSVC_CTRL:
        if (!arg)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        s.altsvc_ctrl = arg;
        return TELKE_OK;
    case TELKOPT_HSTS_CTRL: s.hsts_ctrl = arg; return TELKE_OK;

    // Switches with side effects on the request kind.
    case TELKOPT_NOPROGRESS:
        // The switch is kept twice, in the settings and in the transfer's state, and both must
        // change together. Otherwise a change made while a transfer runs would not reach the state
        // copy.
        s.bits1.hide_progress = on(arg);
        t->state.hide_progress = on(arg);
        return TELKE_OK;
    case TELKOPT_NOBODY:
        // Switching off undoes only what switching on did: the kind goes back to Get if it is
        // Head. With POST chosen in between, NOBODY set to 0 leaves the POST in place.
        s.bits1.opt_no_body = on(arg);
        if (on(arg))
            s.method = HttpRequestKind::Head;
        else if (s.method == HttpRequestKind::Head)
            s.method = HttpRequestKind::Get;
        return TELKE_OK;
    case TELKOPT_UPLOAD:
    case TELKOPT_PUT:
        // Switching on selects Put and cancels NOBODY, as an upload has a body. Switching off goes
        // to Get whatever the kind was before, so POST followed by UPLOAD 0 ends as a GET.
        s.bits1.upload = on(arg);
        if (on(arg)) {
            s.method = HttpRequestKind::Put;
            s.bits1.opt_no_body = false;
        } else {
            s.method = HttpRequestKind::Get;
        }
        return TELKE_OK;
    // The last request option set wins: switching on replaces the kind and cancels NOBODY, and
    // switching off always means Get, even if the kind was not Post.
    case TELKOPT_POST:
        if (on(arg)) {
            s.method = HttpRequestKind::Post;
            s.bits1.opt_no_body = false;
        } else {
            s.method = HttpRequestKind::Get;
        }
        return TELKE_OK;
    case TELKOPT_HTTPGET:
        // Zero does nothing, since there is no other kind to fall back to.
        if (on(arg)) {
            s.method = HttpRequestKind::Get;
            s.bits1.opt_no_body = false;
        }
        return TELKE_OK;

    // TLS switches; an attached connection's TLS record follows them (Telk_ssl_conn_config_update).
    case TELKOPT_SSL_VERIFYPEER:
        s.ssl.verifypeer = on(arg);
        // Called after the field is written, because it gets only the transfer and has to find the
        // new value there. The flag selects the record: false for the server's TLS, true for the
        // proxy's.
        Telk_ssl_conn_config_update(t, false);
        return TELKE_OK;
    case TELKOPT_SSL_VERIFYHOST:
        s.ssl.verifyhost = on(arg);
        Telk_ssl_conn_config_update(t, false);
        return TELKE_OK;
    case TELKOPT_SSL_VERIFYSTATUS:
        // Asked before the field changes, so a backend without certificate status leaves the
        // setting alone.
        TELK_TRY(need_tls(SSLSUPP_CERT_STATUS));
        s.ssl.verifystatus = on(arg);
        Telk_ssl_conn_config_update(t, false);
        return TELKE_OK;
    case TELKOPT_PROXY_SSL_VERIFYPEER:
        s.proxy_ssl.verifypeer = on(arg);
        Telk_ssl_conn_config_update(t, true);
        return TELKE_OK;
    case TELKOPT_PROXY_SSL_VERIFYHOST:
        s.proxy_ssl.verifyhost = on(arg);
        Telk_ssl_conn_config_update(t, true);
        return TELKE_OK;
    case TELKOPT_DOH_SSL_VERIFYPEER: s.doh_verifypeer = on(arg); return TELKE_OK;
    case TELKOPT_DOH_SSL_VERIFYHOST: s.doh_verifyhost = on(arg); return TELKE_OK;
    case TELKOPT_DOH_SSL_VERIFYSTATUS:
        TELK_TRY(need_tls(SSLSUPP_CERT_STATUS));
        s.doh_verifystatus = on(arg);
        return TELKE_OK;
    case TELKOPT_SSL_SESSIONID_CACHE:
        // One option drives both records; there is no separate proxy switch for the session cache.
        s.ssl.sessionid = on(arg);
        s.proxy_ssl.sessionid = on(arg);
        return TELKE_OK;
    case TELKOPT_SSL_OPTIONS: s.ssl.ssl_options = arg; return TELKE_OK;
    case TELKOPT_PROXY_SSL_OPTIONS: s.proxy_ssl.ssl_options = arg; return TELKE_OK;
    case TELKOPT_SSL_FALSESTART: TELK_TRY(need_tls(SSLSUPP_FALSE_START)); return TELKE_OK;
    case TELKOPT_SSLENGINE_DEFAULT:
        // The stored engine name is dropped first, as it would no longer describe the engine in
        // use once the default is chosen.
        tfree_and_null(s.str[STRING_SSLENGINE]);
        return Telk_ssl_set_engine_default(t);
    case TELKOPT_CERTINFO:
        TELK_TRY(need_tls(SSLSUPP_CERTINFO));
        s.bits1.certinfo = on(arg);
        return TELKE_OK;

    // Values stored as given.
    case TELKOPT_MAXCONNECTS: s.maxconnects = arg; return TELKE_OK;
    case TELKOPT_RTSP_CLIENT_CSEQ: s.rtsp_client_cseq = arg; return TELKE_OK;
    case TELKOPT_RTSP_SERVER_CSEQ: s.rtsp_server_cseq = arg; return TELKE_OK;
    case TELKOPT_ADDRESS_SCOPE: s.address_scope = arg; return TELKE_OK;
    case TELKOPT_SSH_AUTH_TYPES: s.ssh_auth_types = arg; return TELKE_OK;
    case TELKOPT_UPLOAD_FLAGS: s.upload_flags = arg; return TELKE_OK;
    // Protocol bits are 32 wide; higher bits name no protocol.
    case TELKOPT_PROTOCOLS: s.allowed_protocols = static_cast<uint32_t>(arg); return TELKE_OK;
    // The cast keeps the low 32 bits, so -1 becomes 0xFFFFFFFF, the value of ALL_PROTOCOLS. Unlike
    // the _STR form, a mask without any bit is stored, not refused.
    case TELKOPT_REDIR_PROTOCOLS: s.redir_protocols = static_cast<uint32_t>(arg); return TELKE_OK;

    // Switches that only take bit 0.
    case TELKOPT_HEADEROPT: s.bits2.sep_headers = arg & 1; return TELKE_OK;
    // Other bits are ignored, not refused: 3 switches it on and 2 leaves it off.
    case TELKOPT_MIME_OPTIONS: s.bits2.mime_formescape = arg & 1; return TELKE_OK;
    case TELKOPT_WS_OPTIONS: s.bits2.ws_raw_mode = arg & 1; return TELKE_OK;

    // Plain switches.
    case TELKOPT_VERBOSE: s.bits1.verbose = on(arg); return TELKE_OK;
    case TELKOPT_HEADER: s.bits1.include_header = on(arg); return TELKE_OK;
    case TELKOPT_FAILONERROR: s.bits1.http_fail_on_error = on(arg); return TELKE_OK;
    case TELKOPT_DIRLISTONLY: s.bits1.list_only = on(arg); return TELKE_OK;
    case TELKOPT_APPEND: s.bits1.remote_append = on(arg); return TELKE_OK;
    case TELKOPT_TRANSFERTEXT: s.bits1.prefer_ascii = on(arg); return TELKE_OK;
    case TELKOPT_AUTOREFERER: s.bits1.http_auto_referer = on(arg); return TELKE_OK;
    case TELKOPT_HTTPPROXYTUNNEL: s.bits1.tunnel_thru_httpproxy = on(arg); return TELKE_OK;
    case TELKOPT_CRLF: s.bits1.crlf = on(arg); return TELKE_OK;
    case TELKOPT_FRESH_CONNECT: s.bits1.reuse_fresh = on(arg); return TELKE_OK;
    case TELKOPT_FORBID_REUSE: s.bits1.reuse_forbid = on(arg); return TELKE_OK;
    case TELKOPT_FILETIME: s.bits1.get_filetime = on(arg); return TELKE_OK;
    case TELKOPT_FTP_USE_EPSV: s.bits1.ftp_use_epsv = on(arg); return TELKE_OK;
    case TELKOPT_FTP_USE_EPRT: s.bits1.ftp_use_eprt = on(arg); return TELKE_OK;
    case TELKOPT_FTP_USE_PRET: s.bits1.ftp_use_pret = on(arg); return TELKE_OK;
    case TELKOPT_FTP_SKIP_PASV_IP: s.bits1.ftp_skip_ip = on(arg); return TELKE_OK;
    case TELKOPT_COOKIESESSION: s.bits1.cookiesession = on(arg); return TELKE_OK;
    case TELKOPT_NOSIGNAL: s.bits1.no_signal = on(arg); return TELKE_OK;
    case TELKOPT_UNRESTRICTED_AUTH:
        // The field is worded the other way round from the option: when it is on, the host
        // comparison is skipped and credentials may follow a redirect to another origin. Left off,
        // Telk_origin_credentials_allowed limits them to the first destination after a redirect.
        s.bits1.http_disable_hostname_check_before_authentication = on(arg);
        return TELKE_OK;
    case TELKOPT_TCP_NODELAY: s.bits1.tcp_nodelay = on(arg); return TELKE_OK;
    case TELKOPT_IGNORE_CONTENT_LENGTH: s.bits1.ignorecl = on(arg); return TELKE_OK;
    // The option says "decode" and the field says "skip", so the value is inverted here and in the
    // next case. Copying the pattern of the neighbouring switches would turn the meaning around.
    case TELKOPT_HTTP_TRANSFER_DECODING: s.bits1.http_te_skip = !on(arg); return TELKE_OK;
    case TELKOPT_HTTP_CONTENT_DECODING: s.bits1.http_ce_skip = !on(arg); return TELKE_OK;
    case TELKOPT_PROXY_TRANSFER_MODE: s.bits1.proxy_transfer_mode = on(arg); return TELKE_OK;
    case TELKOPT_WILDCARDMATCH: s.bits1.wildcard_enabled = on(arg); return TELKE_OK;
    case TELKOPT_TRANSFER_ENCODING: s.bits1.http_transfer_encoding = on(arg); return TELKE_OK;
    case TELKOPT_TCP_KEEPALIVE: s.bits2.tcp_keepalive = on(arg); return TELKE_OK;
    case TELKOPT_SASL_IR: s.bits2.sasl_ir = on(arg); return TELKE_OK;
    case TELKOPT_SSL_ENABLE_ALPN: s.bits2.ssl_enable_alpn = on(arg); return TELKE_OK;
    case TELKOPT_PATH_AS_IS: s.bits2.path_as_is = on(arg); return TELKE_OK;
    case TELKOPT_PIPEWAIT: s.bits2.pipewait = on(arg); return TELKE_OK;
    case TELKOPT_TFTP_NO_OPTIONS: s.bits2.tftp_no_options = on(arg); return TELKE_OK;
    case TELKOPT_TCP_FASTOPEN: s.bits2.tcp_fastopen = on(arg); return TELKE_OK;
    case TELKOPT_KEEP_SENDING_ON_ERROR: s.bits2.http_keep_sending_on_error = on(arg); return TELKE_OK;
    case TELKOPT_SUPPRESS_CONNECT_HEADERS: s.bits2.suppress_connect_headers = on(arg); return TELKE_OK;
    case TELKOPT_SSH_COMPRESSION: s.bits2.ssh_compression = on(arg); return TELKE_OK;
    case TELKOPT_HAPROXYPROTOCOL: s.bits2.haproxyprotocol = on(arg); return TELKE_OK;
    case TELKOPT_DNS_SHUFFLE_ADDRESSES: s.bits2.dns_shuffle_addresses = on(arg); return TELKE_OK;
    case TELKOPT_DISALLOW_USERNAME_IN_URL: s.bits2.disallow_username_in_url = on(arg); return TELKE_OK;
    case TELKOPT_HTTP09_ALLOWED: s.bits2.http09_allowed = on(arg); return TELKE_OK;
    case TELKOPT_MAIL_RCPT_ALLOWFAILS: s.bits2.mail_rcpt_allowfails = on(arg); return TELKE_OK;
    case TELKOPT_QUICK_EXIT: s.bits2.quick_exit = on(arg); return TELKE_OK;

    // Accepted for compatibility, without effect.
    case TELKOPT_DNS_USE_GLOBAL_CACHE:
    case TELKOPT_SSL_ENABLE_NPN: return TELKE_OK;
    // HTTP/2 stream priorities: no HTTP/2 in this build.
    case TELKOPT_STREAM_WEIGHT: return TELKE_NOT_BUILT_IN;
    default:
        // Unknown ids, and SOCKS5_GSSAPI_NEC and GSSAPI_DELEGATION (no GSS-API here).
        return TELKE_UNKNOWN_OPTION;
    }
}

// Handles the ids whose argument is a 64-bit value. They write the same fields as their long
// counterparts, so the later call of the two wins. These ids matter where long has 32 bits and
// cannot express sizes above 2 GiB.
TELKcode set_offset(Transfer* t, int option, int64_t arg)
{
    UserSettings& s = t->set;
    switch (option) {
    case TELKOPT_INFILESIZE_LARGE:
    case TELKOPT_RESUME_FROM_LARGE:
        if (arg < -1)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        (option == TELKOPT_INFILESIZE_LARGE ? s.filesize : s.set_resume_from) = arg;
        return TELKE_OK;
    case TELKOPT_MAXFILESIZE_LARGE:
    case TELKOPT_MAX_SEND_SPEED_LARGE:
    case TELKOPT_MAX_RECV_SPEED_LARGE:
        // Unlike the sizes above, -1 has no meaning here and is refused with the other negative
        // values.
        if (arg < 0)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        if (option == TELKOPT_MAXFILESIZE_LARGE)
            s.max_filesize = arg;
        else if (option == TELKOPT_MAX_SEND_SPEED_LARGE)
            s.max_send_speed = arg;
        else
            s.max_recv_speed = arg;
        return TELKE_OK;
    case TELKOPT_POSTFIELDSIZE_LARGE: return set_postfieldsize(t, arg);
    case TELKOPT_TIMEVALUE_LARGE: s.timevalue = arg; return TELKE_OK;
    default: return TELKE_UNKNOWN_OPTION;
    }
}

// The string options that follow the plain copy rule into a slot of their own.
StringSlot plain_string_slot(int option)
{
    // STRING_LAST is the answer for "not a plain string" and must never be used as an index. An
    // option belongs here only if storing the copy is its whole effect; COOKIEJAR is the
    // exception, and set_string_option finishes it.
    switch (option) {
    case TELKOPT_PROXY: return STRING_PROXY;
    case TELKOPT_RANGE: return STRING_RANGE;
    case TELKOPT_USERAGENT: return STRING_USERAGENT;
    case TELKOPT_COOKIE: return STRING_COOKIE;
    case TELKOPT_SSLCERT: return STRING_SSLCERT;
    case TELKOPT_KEYPASSWD: return STRING_KEYPASSWD;
    case TELKOPT_CUSTOMREQUEST: return STRING_CUSTOMREQUEST;
    case TELKOPT_CAINFO: return STRING_CAINFO;
    case TELKOPT_SSLCERTTYPE: return STRING_SSLCERTTYPE;
    case TELKOPT_SSLKEY: return STRING_SSLKEY;
    case TELKOPT_SSLKEYTYPE: return STRING_SSLKEYTYPE;
    case TELKOPT_NETRC_FILE: return STRING_NETRC_FILE;
    case TELKOPT_FTP_ACCOUNT: return STRING_FTP_ACCOUNT;
    case TELKOPT_FTP_ALTERNATIVE_TO_USER: return STRING_FTP_ALTERNATIVE_TO_USER;
    case TELKOPT_SSH_PUBLIC_KEYFILE: return STRING_SSH_PUBLIC_KEYFILE;
    case TELKOPT_SSH_PRIVATE_KEYFILE: return STRING_SSH_PRIVATE_KEYFILE;
    case TELKOPT_SSH_HOST_PUBLIC_KEY_MD5: return STRING_SSH_HOST_PUBLIC_KEY_MD5;
    case TELKOPT_SSH_HOST_PUBLIC_KEY_SHA256: return STRING_SSH_HOST_PUBLIC_KEY_SHA256;
    case TELKOPT_CRLFILE: return STRING_CRLFILE;
    case TELKOPT_ISSUERCERT: return STRING_ISSUERCERT;
    case TELKOPT_USERNAME: return STRING_USERNAME;
    case TELKOPT_PASSWORD: return STRING_PASSWORD;
    case TELKOPT_PROXYUSERNAME: return STRING_PROXYUSERNAME;
    case TELKOPT_PROXYPASSWORD: return STRING_PROXYPASSWORD;
    case TELKOPT_NOPROXY: return STRING_NOPROXY;
    // Two options for one slot, so the one set last replaces the other.
    case TELKOPT_SOCKS5_GSSAPI_SERVICE:
    case TELKOPT_PROXY_SERVICE_NAME: return STRING_PROXY_SERVICE_NAME;
    case TELKOPT_SSH_KNOWNHOSTS: return STRING_SSH_KNOWNHOSTS;
    case TELKOPT_MAIL_FROM: return STRING_MAIL_FROM;
    case TELKOPT_RTSP_SESSION_ID: return STRING_RTSP_SESSION_ID;
    case TELKOPT_RTSP_STREAM_URI: return STRING_RTSP_STREAM_URI;
    case TELKOPT_RTSP_TRANSPORT: return STRING_RTSP_TRANSPORT;
    case TELKOPT_TLSAUTH_USERNAME: return STRING_TLSAUTH_USERNAME;
    case TELKOPT_TLSAUTH_PASSWORD: return STRING_TLSAUTH_PASSWORD;
    case TELKOPT_MAIL_AUTH: return STRING_MAIL_AUTH;
    case TELKOPT_XOAUTH2_BEARER: return STRING_XOAUTH2_BEARER;
    case TELKOPT_LOGIN_OPTIONS: return STRING_LOGIN_OPTIONS;
    case TELKOPT_SERVICE_NAME: return STRING_SERVICE_NAME;
    case TELKOPT_DEFAULT_PROTOCOL: return STRING_DEFAULT_PROTOCOL;
    case TELKOPT_PROXY_CAINFO: return STRING_PROXY_CAINFO;
    case TELKOPT_PROXY_TLSAUTH_USERNAME: return STRING_PROXY_TLSAUTH_USERNAME;
    case TELKOPT_PROXY_TLSAUTH_PASSWORD: return STRING_PROXY_TLSAUTH_PASSWORD;
    case TELKOPT_PROXY_SSLCERT: return STRING_PROXY_SSLCERT;
    case TELKOPT_PROXY_SSLCERTTYPE: return STRING_PROXY_SSLCERTTYPE;
    case TELKOPT_PROXY_SSLKEY: return STRING_PROXY_SSLKEY;
    case TELKOPT_PROXY_SSLKEYTYPE: return STRING_PROXY_SSLKEYTYPE;
    case TELKOPT_PROXY_KEYPASSWD: return STRING_PROXY_KEYPASSWD;
    case TELKOPT_PROXY_CRLFILE: return STRING_PROXY_CRLFILE;
    case TELKOPT_PRE_PROXY: return STRING_PRE_PROXY;
    case TELKOPT_REQUEST_TARGET: return STRING_REQUEST_TARGET;
    case TELKOPT_SASL_AUTHZID: return STRING_SASL_AUTHZID;
    case TELKOPT_PROXY_ISSUERCERT: return STRING_PROXY_ISSUERCERT;
    case TELKOPT_SSL_EC_CURVES: return STRING_SSL_EC_CURVES;
    case TELKOPT_DOH_URL: return STRING_DOH_URL;
    case TELKOPT_COOKIEJAR: return STRING_COOKIEJAR;
    case TELKOPT_ALTSVC: return STRING_ALTSVC;
    default: return STRING_LAST;
    }
}

// String options that need a TLS backend capability, with their slot.
struct TlsStringOption {
    int option;
    unsigned capability;
    StringSlot slot;
};
// Searched in order by set_string_option after plain_string_slot has found nothing. An id listed
// in both places would be stored without its capability check.
constexpr TlsStringOption kTlsStringOptions[] = {
    {TELKOPT_CAPATH, SSLSUPP_CA_PATH, STRING_CAPATH},
    {TELKOPT_PROXY_CAPATH, SSLSUPP_CA_PATH, STRING_PROXY_CAPATH},
    {TELKOPT_PINNEDPUBLICKEY, SSLSUPP_PINNEDPUBKEY, STRING_PINNEDPUBLICKEY},
    {TELKOPT_PROXY_PINNEDPUBLICKEY, SSLSUPP_PINNEDPUBKEY, STRING_PROXY_PINNEDPUBLICKEY},
    {TELKOPT_TLS13_CIPHERS, SSLSUPP_TLS13_CIPHERSUITES, STRING_TLS13_CIPHERS},
    {TELKOPT_PROXY_TLS13_CIPHERS, SSLSUPP_TLS13_CIPHERSUITES, STRING_PROXY_TLS13_CIPHERS},
    {TELKOPT_SSL_CIPHER_LIST, SSLSUPP_CIPHER_LIST, STRING_SSL_CIPHER_LIST},
    {TELKOPT_PROXY_SSL_CIPHER_LIST, SSLSUPP_CIPHER_LIST, STRING_PROXY_SSL_CIPHER_LIST},
};

// Tries three stages in turn: plain slots, strings that depend on the TLS backend, then options
// with effects of their own. value may be null, which generally clears the option.
TELKcode set_string_option(Transfer* t, int option, char const* value)
{
    UserSettings& s = t->set;
    StringSlot slot = plain_string_slot(option);
    if (slot != STRING_LAST) {
        TELK_TRY(Telk_set_string(&s.str[slot], value));
        // Other plain options are finished once stored. A null jar is finished too: its name is
        // cleared and the cookie engine is not called.
        if (option != TELKOPT_COOKIEJAR || !value)
            return TELKE_OK;
        // A jar to write: the cookie store is made now.
        t->change.cookies_off = false;
        return Telk_seams.cookie_option(t, TELKOPT_COOKIEJAR, value);
    }
    for (TlsStringOption const& o : kTlsStringOptions) {
        if (o.option == option) {
            // The check precedes the copy rule, which frees the old string first. In the other
            // order an unsupported option would lose a value it had.
            TELK_TRY(need_tls(o.capability));
            return Telk_set_string(&s.str[o.slot], value);
        }
    }
    switch (option) {
    case TELKOPT_URL: return set_url(t, value);
    case TELKOPT_REFERER: return set_referer(t, value);
    case TELKOPT_FTPPORT:
        TELK_TRY(Telk_set_string(&s.str[STRING_FTPPORT], value));
        // The flag follows the argument, so null switches the option off again. It is set after
        // the copy has succeeded.
        s.bits1.ftp_use_port = value != nullptr;
        return TELKE_OK;
    case TELKOPT_USERPWD: return set_login(t, value, STRING_USERNAME, STRING_PASSWORD, false);
    case TELKOPT_PROXYUSERPWD: return set_login(t, value, STRING_PROXYUSERNAME, STRING_PROXYPASSWORD, true);
    case TELKOPT_INTERFACE: return set_interface(t, value);
    case TELKOPT_UNIX_SOCKET_PATH:
    case TELKOPT_ABSTRACT_UNIX_SOCKET:
        // Both kinds of socket path share one slot and this flag tells them apart, so the option
        // set last decides how the path is read.
        s.bits2.abstract_unix_socket = option == TELKOPT_ABSTRACT_UNIX_SOCKET;
        return Telk_set_string(&s.str[STRING_UNIX_SOCKET_PATH], value);
    case TELKOPT_HAPROXY_CLIENT_IP: {
        // The address goes into the PROXY line as it stands: only a numeric one is taken.
        unsigned char addr[16];
        // Used for validation only: addr receives the parsed address and is not read. Its 16 bytes
        // are what an IPv6 address needs. A host name parses as neither family and is refused.
        if (value && inet_pton(AF_INET, value, addr) != 1 && inet_pton(AF_INET6, value, addr) != 1)
            return TELKE_BAD_FUNCTION_ARGUMENT;
        s.bits2.haproxyprotocol = true;
        return Telk_set_string(&s.str[STRING_HAPROXY_CLIENT_IP], value);
    }
    case TELKOPT_AWS_SIGV4:
        TELK_TRY(Telk_set_string(&s.str[STRING_AWS_SIGV4], value));
        // Replaces the whole HTTPAUTH mask instead of adding a bit, so methods chosen earlier are
        // gone. Clearing the string with null leaves httpauth as it is.
        if (s.str[STRING_AWS_SIGV4])
            s.httpauth = TELKAUTH_AWS_SIGV4;
        return TELKE_OK;
    case TELKOPT_ACCEPT_ENCODING:
        // "" stays "": the request names every coding the decoders know.
        return Telk_set_string(&s.str[STRING_ENCODING], value);
    case TELKOPT_PROTOCOLS_STR:
    case TELKOPT_REDIR_PROTOCOLS_STR: {
        bool redir = option == TELKOPT_REDIR_PROTOCOLS_STR;
        // Starts from the default, which a null value then stores. With text, bits is overwritten
        // only by a list that parses completely; a bad list returns here and the stored mask keeps
        // its value.
        uint32_t bits = redir ? DEFAULT_REDIR_PROTOCOLS : ALL_PROTOCOLS;
        if (value)
            TELK_TRY(protocols_from_string(value, &bits));
        (redir ? s.redir_protocols : s.allowed_protocols) = bits;
        return TELKE_OK;
    }
    case TELKOPT_COPYPOSTFIELDS: return set_copypostfields(t, value);
    case TELKOPT_COOKIEFILE:
        if (value) {
            // Cookies are switched on after the name is in the list, so a failed append changes
            // nothing.
            TELK_TRY(append_file(&t->change.cookielist, value));
            t->change.cookies_off = false;
            return TELKE_OK;
        }
        // Null undoes earlier calls: the collected names are freed, the pointer is cleared so that
        // a later append starts a new list, and the cookie engine is told last, when the handle
        // already shows cookies as off.
        telk_slist_free_all(t->change.cookielist);
        t->change.cookielist = nullptr;
        t->change.cookies_off = true;
        return Telk_seams.cookie_option(t, TELKOPT_COOKIEFILE, nullptr);
    case TELKOPT_COOKIELIST: return set_cookielist(t, value);
    case TELKOPT_HSTS:
        if (value)
            return append_file(&t->change.hstslist, value);
        telk_slist_free_all(t->change.hstslist);
        t->change.hstslist = nullptr;
        return TELKE_OK;
    case TELKOPT_SSLENGINE:
        // Neither null nor an empty name changes the engine. For a real name the backend is asked
        // first, and the name is stored only once it has accepted the engine.
        if (!value || !*value)
            return TELKE_OK;
        TELK_TRY(Telk_ssl_set_engine(t, value));
        return Telk_set_string(&s.str[STRING_SSLENGINE], value);
    case TELKOPT_TLSAUTH_TYPE:
    // Only a check: nothing is stored, and null is accepted as well.
    case TELKOPT_PROXY_TLSAUTH_TYPE:
        // SRP is the only TLS authentication there is.
        return !value || ascii_equal_nocase(value, "SRP") ? TELKE_OK : TELKE_BAD_FUNCTION_ARGUMENT;
    case TELKOPT_RANDOM_FILE:
    case TELKOPT_EGDSOCKET: return TELKE_OK; // the TLS backend seeds itself
    default:
        // KRBLEVEL, DNS_SERVERS, DNS_INTERFACE, DNS_LOCAL_IP4/6 and ECH are not built in.
        return TELKE_UNKNOWN_OPTION;
    }
}

// Takes the ids whose argument is a data pointer. Apart from the strings passed on at the end, the
// pointers are kept and not copied: lists, callback data and the error buffer stay the caller's
// and must outlive their use by the transfer.
TELKcode set_pointer(Transfer* t, int option, void* ptr)
{
    UserSettings& s = t->set;
    switch (option) {
    case TELKOPT_ERRORBUFFER: s.errorbuffer = static_cast<char*>(ptr); return TELKE_OK;
    case TELKOPT_POSTFIELDS:
        // An earlier COPYPOSTFIELDS copy is given up, as the body now comes from the caller's
        // memory. That memory is borrowed and must stay valid until the body has been sent.
        release_copypostfields(t);
        s.postfields = static_cast<char const*>(ptr);
        s.method = HttpRequestKind::Post;
        return TELKE_OK;
    case TELKOPT_HTTPPOST:
        s.httppost = ptr;
        s.method = HttpRequestKind::PostForm;
        s.bits1.opt_no_body = false;
        return TELKE_OK;
    case TELKOPT_MIMEPOST:
        s.mimepost = ptr;
        s.method = HttpRequestKind::PostMime;
        s.bits1.opt_no_body = false;
        return TELKE_OK;
    // Null restores the process's stderr, so err is not left null by this option.
    case TELKOPT_STDERR: s.err = ptr ? static_cast<FILE*>(ptr) : stderr; return TELKE_OK;
    case TELKOPT_SHARE: return set_share(t, ptr);
    case TELKOPT_PRIVATE: s.private_data = ptr; return TELKE_OK;
    // A URL handle takes the place of the URL string, so the string is removed. The slot is freed
    // once and change.url separately only if url_alloc says it has memory of its own; otherwise it
    // is the slot string that was just freed. Clearing pointer and flag prevents a second free in
    // the next set_url.
    case TELKOPT_TELKU:
        s.uh = ptr;
        tfree_and_null(s.str[STRING_URL]);
        if (t->change.url_alloc)
            tfree(t->change.url);
        t->change.url = nullptr;
        t->change.url_alloc = false;
        return TELKE_OK;

    case TELKOPT_HTTPHEADER: s.headers = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_PROXYHEADER: s.proxyheaders = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_QUOTE: s.quote = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_POSTQUOTE: s.postquote = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_PREQUOTE: s.prequote = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_TELNETOPTIONS: s.telnet_options = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_HTTP200ALIASES: s.http200aliases = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_MAIL_RCPT: s.mail_rcpt = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_CONNECT_TO: s.connect_to = static_cast<telk_slist*>(ptr); return TELKE_OK;
    case TELKOPT_RESOLVE:
        s.resolve = static_cast<telk_slist*>(ptr);
        // Raised on each call, also when the same list pointer is passed again, as its entries may
        // have changed.
        t->change.resolve_pending = true;
        return TELKE_OK;

    case TELKOPT_WRITEDATA: s.out = ptr; return TELKE_OK;
    case TELKOPT_READDATA: s.in_set = ptr; return TELKE_OK;
    case TELKOPT_HEADERDATA: s.writeheader = ptr; return TELKE_OK;
    case TELKOPT_XFERINFODATA: s.progress_client = ptr; return TELKE_OK;
    case TELKOPT_DEBUGDATA: s.debugdata = ptr; return TELKE_OK;
    case TELKOPT_SSL_CTX_DATA:
        TELK_TRY(need_tls(SSLSUPP_SSL_CTX));
        s.ssl_ctx_data = ptr;
        return TELKE_OK;
    case TELKOPT_IOCTLDATA: s.ioctl_client = ptr; return TELKE_OK;
    case TELKOPT_SOCKOPTDATA: s.sockopt_client = ptr; return TELKE_OK;
    case TELKOPT_OPENSOCKETDATA: s.opensocket_client = ptr; return TELKE_OK;
    case TELKOPT_SEEKDATA: s.seek_client = ptr; return TELKE_OK;
    case TELKOPT_SSH_KEYDATA: s.ssh_keyfunc_data = ptr; return TELKE_OK;
    case TELKOPT_INTERLEAVEDATA: s.rtp_out = ptr; return TELKE_OK;
    case TELKOPT_CHUNK_DATA: s.wildcardptr = ptr; return TELKE_OK;
    case TELKOPT_FNMATCH_DATA: s.fnmatch_data = ptr; return TELKE_OK;
    case TELKOPT_CLOSESOCKETDATA: s.closesocket_client = ptr; return TELKE_OK;
    case TELKOPT_RESOLVER_START_DATA: s.resolver_start_client = ptr; return TELKE_OK;
    case TELKOPT_TRAILERDATA: s.trailer_data = ptr; return TELKE_OK;
    case TELKOPT_HSTSREADDATA: s.hsts_read_userp = ptr; return TELKE_OK;
    case TELKOPT_HSTSWRITEDATA: s.hsts_write_userp = ptr; return TELKE_OK;
    case TELKOPT_PREREQDATA: s.prereq_userp = ptr; return TELKE_OK;
    case TELKOPT_SSH_HOSTKEYDATA: s.ssh_hostkeyfunc_data = ptr; return TELKE_OK;
    default:
        // Everything else in this range is a string (STREAM_DEPENDS and _E are unknown here).
        return set_string_option(t, option, static_cast<char const*>(ptr));
    }
}

using AnyFunction = void (*)();

// Function pointers of different types may be converted into each other but must be called through
// their real type. Each case therefore has to name the exact type of the field it fills. A null
// function stays null.
template <class F> F as(AnyFunction f)
{
    return reinterpret_cast<F>(f);
}

// Null generally removes a callback. Writing and reading are the exceptions, as they need a
// function at all times and return to the stdio versions.
TELKcode set_function(Transfer* t, int option, AnyFunction f)
{
    UserSettings& s = t->set;
    switch (option) {
    case TELKOPT_WRITEFUNCTION:
        s.fwrite_func = f ? as<telk_write_callback>(f) : Telk_default_fwrite;
        return TELKE_OK;
    case TELKOPT_READFUNCTION:
        s.fread_func_set = f ? as<telk_read_callback>(f) : Telk_default_fread;
        // fread_func_set is never null after this call, so the flag is what still tells an
        // application callback from the default.
        s.bits2.is_fread_set = f != nullptr;
        return TELKE_OK;
    // The two progress callbacks share one slot: setting either replaces the other.
    case TELKOPT_PROGRESSFUNCTION:
        // Exactly one of the two pointers can be set afterwards, which lets progress_set stand for
        // both. Passing null to either option removes whichever callback was there, including one
        // set through the other option.
        s.fprogress = as<telk_progress_callback>(f);
        s.fxferinfo = nullptr;
        s.bits2.progress_set = f != nullptr;
        return TELKE_OK;
    case TELKOPT_XFERINFOFUNCTION:
        s.fxferinfo = as<telk_xferinfo_callback>(f);
        s.fprogress = nullptr;
        s.bits2.progress_set = f != nullptr;
        return TELKE_OK;
    case TELKOPT_HEADERFUNCTION: s.fwrite_header = as<telk_write_callback>(f); return TELKE_OK;
    case TELKOPT_DEBUGFUNCTION: s.fdebug = as<telk_debug_callback>(f); return TELKE_OK;
    case TELKOPT_SSL_CTX_FUNCTION:
        TELK_TRY(need_tls(SSLSUPP_SSL_CTX));
        s.ssl_ctx_func = as<telk_ssl_ctx_callback>(f);
        return TELKE_OK;
    case TELKOPT_IOCTLFUNCTION: s.ioctl_func = as<telk_ioctl_callback>(f); return TELKE_OK;
    case TELKOPT_SOCKOPTFUNCTION: s.fsockopt = as<telk_sockopt_callback>(f); return TELKE_OK;
    case TELKOPT_OPENSOCKETFUNCTION: s.fopensocket = as<telk_opensocket_callback>(f); return TELKE_OK;
    case TELKOPT_CLOSESOCKETFUNCTION: s.fclosesocket = as<telk_closesocket_callback>(f); return TELKE_OK;
    case TELKOPT_SEEKFUNCTION: s.seek_func = as<telk_seek_callback>(f); return TELKE_OK;
    case TELKOPT_SSH_KEYFUNCTION: s.ssh_keyfunc = as<telk_sshkey_callback>(f); return TELKE_OK;
    case TELKOPT_SSH_HOSTKEYFUNCTION: s.ssh_hostkeyfunc = as<telk_sshhostkey_callback>(f); return TELKE_OK;
    case TELKOPT_INTERLEAVEFUNCTION: s.fwrite_rtp = as<telk_write_callback>(f); return TELKE_OK;
    case TELKOPT_CHUNK_BGN_FUNCTION: s.chunk_bgn = as<telk_chunk_bgn_callback>(f); return TELKE_OK;
    case TELKOPT_CHUNK_END_FUNCTION: s.chunk_end = as<telk_chunk_end_callback>(f); return TELKE_OK;
    case TELKOPT_FNMATCH_FUNCTION: s.fnmatch = as<telk_fnmatch_callback>(f); return TELKE_OK;
    case TELKOPT_RESOLVER_START_FUNCTION:
        s.resolver_start = as<telk_resolver_start_callback>(f);
        return TELKE_OK;
    case TELKOPT_TRAILERFUNCTION: s.trailer_callback = as<telk_trailer_callback>(f); return TELKE_OK;
    case TELKOPT_HSTSREADFUNCTION: s.hsts_read = as<telk_hstsread_callback>(f); return TELKE_OK;
    case TELKOPT_HSTSWRITEFUNCTION: s.hsts_write = as<telk_hstswrite_callback>(f); return TELKE_OK;
    case TELKOPT_PREREQFUNCTION: s.fprereq = as<telk_prereq_callback>(f); return TELKE_OK;
    default:
        // Unknown, and the CONV_* character conversion callbacks, which this build does not have.
        return TELKE_UNKNOWN_OPTION;
    }
}

TELKcode set_blob_option(Transfer* t, int option, telk_blob const* blob)
{
    // Left uninitialised on purpose of the switch: each case that reaches the store below assigns
    // it, and default returns. A new case has to do one or the other.
    BlobSlot slot;
    switch (option) {
    case TELKOPT_SSLCERT_BLOB: slot = BLOB_SSLCERT; break;
    case TELKOPT_SSLKEY_BLOB: slot = BLOB_SSLKEY; break;
    case TELKOPT_PROXY_SSLCERT_BLOB: slot = BLOB_PROXY_SSLCERT; break;
    case TELKOPT_PROXY_SSLKEY_BLOB: slot = BLOB_PROXY_SSLKEY; break;
    case TELKOPT_ISSUERCERT_BLOB: slot = BLOB_ISSUERCERT; break;
    case TELKOPT_PROXY_ISSUERCERT_BLOB: slot = BLOB_PROXY_ISSUERCERT; break;
    case TELKOPT_CAINFO_BLOB:
    case TELKOPT_PROXY_CAINFO_BLOB:
        TELK_TRY(need_tls(SSLSUPP_CAINFO_BLOB));
        slot = option == TELKOPT_CAINFO_BLOB ? BLOB_CAINFO : BLOB_PROXY_CAINFO;
        break;
    default: return TELKE_UNKNOWN_OPTION;
    }
    return Telk_set_blob(&t->set.blobs[slot], blob);
}

} // namespace

// The stream is taken for a FILE*, so WRITEDATA must be one while no write callback is set. The
// result counts whole items, which equals bytes when size is 1.
size_t Telk_default_fwrite(char* buffer, size_t size, size_t nitems, void* stream)
{
    return fwrite(buffer, size, nitems, static_cast<FILE*>(stream));
}

// The reading counterpart: READDATA must be a FILE* while this default is in use. A short count
// can mean end of file or an error, which fread does not tell apart in its result.
size_t Telk_default_fread(char* buffer, size_t size, size_t nitems, void* stream)
{
    return fread(buffer, size, nitems, static_cast<FILE*>(stream));
}

// Frees the old string before looking at the new one, so value must not point into *slot: it would
// be read after the free. Null clears the slot, an empty string is stored as an empty string, and
// after any error the slot is null.
TELKcode Telk_set_string(char** slot, char const* value)
{
    tfree_and_null(*slot);
    if (!value)
        return TELKE_OK;
    if (bounded_length(value) > MAX_INPUT_LENGTH)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    *slot = tstrdup(value);
    return *slot ? TELKE_OK : TELKE_OUT_OF_MEMORY;
}

// Like Telk_set_string, the old blob goes first, so value and its data must not belong to it. A
// null value clears the slot.
TELKcode Telk_set_blob(telk_blob** slot, telk_blob const* value)
{
    tfree_and_null(*slot);
    if (!value)
        return TELKE_OK;
    if (value->len > MAX_INPUT_LENGTH)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // Without the copy flag only the small descriptor is duplicated; its data pointer still refers
    // to the caller's bytes, which then have to outlive the setting.
    bool copy = value->flags & TELK_BLOB_COPY;
    // Descriptor and bytes share one allocation, so a single free of the slot releases both. The
    // length check above keeps this sum from overflowing.
    size_t size = sizeof(telk_blob) + (copy ? value->len : 0);
    auto* blob = static_cast<telk_blob*>(tmalloc(size));
    if (!blob)
        return TELKE_OUT_OF_MEMORY;
    *blob = *value;
    if (copy) {
        // The bytes start directly behind the descriptor. The pointer taken over from the caller's
        // struct has to be replaced, or the stored blob would still refer to the caller's memory.
        blob->data = blob + 1;
        if (value->len)
            memcpy(blob->data, value->data, value->len);
    }
    *slot = blob;
    return TELKE_OK;
}

// The id's range fixes the type read from args: 10002 is read as a pointer and 30005 as a 64-bit
// value. Nothing can check what was really passed, so an int given where a long is expected is
// undefined behaviour. The tests run upwards and each relies on the ones before it.
TELKcode Telk_vsetopt(Transfer* t, int option, va_list args)
{
    if (option <= 0)
        return TELKE_UNKNOWN_OPTION;
    if (option < 10000)
        return set_long(t, option, va_arg(args, long));
    if (option < 20000)
        return set_pointer(t, option, va_arg(args, void*));
    if (option < 30000)
        return set_function(t, option, va_arg(args, AnyFunction));
    if (option < 40000)
        return set_offset(t, option, va_arg(args, int64_t));
    if (option < 50000)
        return set_blob_option(t, option, va_arg(args, telk_blob const*));
    return TELKE_UNKNOWN_OPTION;
}

// The variadic form for callers inside the library. It takes a Transfer directly, and the single
// exit makes sure that va_end runs whatever the result is.
TELKcode Telk_setopt(Transfer* t, int option, ...)
{
    va_list args;
    va_start(args, option);
    TELKcode rc = Telk_vsetopt(t, option, args);
    va_end(args);
    return rc;
}

} // namespace telk

extern "C" {

// The handle's stamp is not checked: options may be set at any time, also from callbacks.
TELKcode Telk_easy_vsetopt(TELK* handle, TELKoption option, va_list args)
{
    // A null handle is caught before args is read. Telk_vsetopt and the functions below it use the
    // transfer without testing it again.
    if (!handle)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    // The public handle type is an opaque name for Transfer, so this cast is the whole conversion.
    // It requires a pointer that came from this library and has not been freed.
    return telk::Telk_vsetopt(reinterpret_cast<telk::Transfer*>(handle), option, args);
}

} // extern "C"

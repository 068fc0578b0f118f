#include "proto/ssh.h"

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/client.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/pollset.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/select.h"
#include "engine/transfer.h"
#include "proto/ssh_text.h"
#include "url/url.h"
#include "url/urlapi.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/escape.h"
#include "util/hex.h"
#include "util/mprintf.h"
#include "util/strcase.h"
#include "util/timeval.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telk {

namespace {

enum class St : uint8_t {
    None, // no state arranged
    Stop,
    Init,
    Startup,
    HostKey,
    AuthList,
    PubkeyInit,
    Pubkey,
    PasswordInit,
    Password,
    AgentInit,
    AgentList,
    Agent,
    HostbasedInit,
    KbdInit,
    Kbd,
    AuthDone,
    SftpInit,
    SftpRealpath,
    QuoteInit,
    PostquoteInit,
    Quote,
    NextQuote,
    QuoteStat,
    QuoteSetstat,
    QuoteSymlink,
    QuoteMkdir,
    QuoteRename,
    QuoteRmdir,
    QuoteUnlink,
    QuoteStatvfs,
    QuoteSymlinkCheck,
    GetInfo,
    Filetime,
    TransInit,
    UploadInit,
    CreateDirsInit,
    CreateDirs,
    CreateDirsMkdir,
    ReaddirInit,
    Readdir,
    ReaddirLink,
    ReaddirBottom,
    ReaddirDone,
    DownloadInit,
    DownloadStat,
    SftpClose,
    SftpShutdown,
    ScpTransInit,
    ScpUploadInit,
    ScpDownloadInit,
    ScpDone,
    ScpSendEof,
    ScpWaitEof,
    ScpWaitClose,
    ScpChannelFree,
    SessionDisconnect,
    SessionFree,
    Quit,
};

constexpr size_t ENTRY_MAX = 1024; // a directory entry's name, its long entry, a link target
constexpr size_t LISTING_LINE_MAX = 2 * ENTRY_MAX + 8;
constexpr size_t REALPATH_MAX = 1024;
constexpr int64_t DISCONNECT_WAIT_MS = 1000;
// What one SFTP read asks libssh2 for (see SshConn::rbuf; docs/PERFORMANCE.md has the measurements).
constexpr size_t SFTP_READ_SIZE = 1048576;

// The state of one SSH connection: the connection's protocol state.
struct SshConn {
    Connection* conn;  // the connection this belongs to (borrowed: it owns this record)
    Transfer* current; // the transfer attached last (borrowed while attached)
    bool sftp;         // the SFTP scheme, else SCP
    LIBSSH2_SESSION* session;
    LIBSSH2_SFTP* sftp_session;
    LIBSSH2_SFTP_HANDLE* handle; // the open file or directory
    LIBSSH2_CHANNEL* channel;    // the SCP channel
    LIBSSH2_KNOWNHOSTS* kh;
    LIBSSH2_AGENT* agent;
    libssh2_agent_publickey* identity;
    libssh2_agent_publickey* prev_identity;
    char const* authlist;  // the server's methods; owned by the session
    char* known_hosts;     // the known-hosts file in use (owned), or null
    char* trusted_with;    // the trust settings the host key was accepted under (owned; trust_text)
    bool known_hosts_read; // the file could be read
    char* pubkey;          // owned, or null: libssh2 derives it
    char* privkey;         // owned
    char* passphrase;      // owned; cleared before it is freed
    char* homedir;         // SFTP: the login directory (owned)
    bool authed;
    bool second_create_dirs;
    bool scp_end_sent;            // the end of the uploaded file went out
    telk_slist const* quote_item; // the quote command running (the caller's list)
    SftpQuote quote;
    char* slash_pos;         // into the transfer's path while creating directories
    char symlink_error[128]; // what libssh2 said of the last link request
    St state;
    St nextstate;
    TELKcode actualcode;   // the result to report once the closing states are through
    unsigned orig_waitfor; // KEEP_RECV / KEEP_SEND wanted when libssh2 is not blocked
    unsigned waitfor;
    // SFTP downloads read through this block: libssh2 keeps requests in flight for about as many bytes
    // as one read asks for, so a large read keeps the connection busy whatever the transfer's buffer.
    char* rbuf; // owned, SFTP_READ_SIZE bytes, made at the first read
    size_t rbuf_len;
    size_t rbuf_pos;
};

// The per-transfer part, behind RequestState::proto.
struct SshTransfer {
    char* path; // the remote working path (owned)
    DynBuf line{LISTING_LINE_MAX};
    DynBuf link{ENTRY_MAX};
    char filename[ENTRY_MAX];
    char longentry[ENTRY_MAX];
    LIBSSH2_SFTP_ATTRIBUTES attrs;
    LIBSSH2_SFTP_ATTRIBUTES quote_attrs;
};

SshConn* conn_state(Connection* c)
{
    if (!c)
        return nullptr;
    void* d = Telk_conn_proto_data(c, &Telk_sftp_handler);
    return static_cast<SshConn*>(d ? d : Telk_conn_proto_data(c, &Telk_scp_handler));
}

SshTransfer* xfer_state(Transfer* t)
{
    return static_cast<SshTransfer*>(t->req.proto);
}

void xfer_release(void* p)
{
    SshTransfer* sp = static_cast<SshTransfer*>(p);
    tfree(sp->path);
    destroy(sp);
}

// libssh2's memory goes through the library's allocation hooks.
LIBSSH2_ALLOC_FUNC(ssh_alloc)
{
    (void)abstract;
    return tmalloc(count);
}
LIBSSH2_FREE_FUNC(ssh_free)
{
    (void)abstract;
    tfree(ptr);
}
LIBSSH2_REALLOC_FUNC(ssh_realloc)
{
    (void)abstract;
    return trealloc(ptr, count);
}

// Keyboard-interactive: one prompt is answered with the password, several get no answer.
LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(kbd_callback)
{
    (void)name;
    (void)name_len;
    (void)instruction;
    (void)instruction_len;
    (void)prompts;
    SshConn* sc = static_cast<SshConn*>(*abstract);
    if (num_prompts == 1 && sc && sc->conn->passwd) {
        responses[0].text = tstrdup(sc->conn->passwd);
        responses[0].length = responses[0].text ? unsigned(strlen(sc->conn->passwd)) : 0;
    }
}

void wipe_free(char*& secret)
{
    if (secret) {
        volatile char* p = secret;
        while (*p)
            *p++ = 0;
    }
    tfree_and_null(secret);
}

char const* last_error(SshConn* sc, int* errno_out = nullptr)
{
    char* msg = nullptr;
    int e = libssh2_session_last_error(sc->session, &msg, nullptr, 0);
    if (errno_out)
        *errno_out = e;
    return msg ? msg : "";
}

unsigned long sftp_status(SshConn* sc, int rc)
{
    return rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sc->sftp_session ? libssh2_sftp_last_error(sc->sftp_session)
                                                                 : 0;
}

// The error of a failed SFTP call: the server's status when it sent one, else libssh2's result.
TELKcode sftp_error(SshConn* sc, int rc)
{
    unsigned long st = sftp_status(sc, rc);
    if (st)
        return Telk_sftp_status_error(st);
    TELKcode code = Telk_ssh_error(rc);
    return code == TELKE_OK ? TELKE_SSH : code;
}

char const* sftp_error_text(SshConn* sc, int rc)
{
    unsigned long st = sftp_status(sc, rc);
    return st ? Telk_sftp_status_text(st) : last_error(sc);
}

// Moves to state with code as the result to report once the closing states are through.
void fail_to(SshConn* sc, St state, TELKcode code)
{
    sc->state = state;
    sc->actualcode = code;
}

// Ends the SFTP request with code: the handle is closed and nothing else follows.
void sftp_fail(SshConn* sc, TELKcode code)
{
    sc->nextstate = St::None;
    fail_to(sc, St::SftpClose, code);
}

// The end of a quote command that failed: ignored when it may fail, else the transfer ends with 21.
void quote_failed(SshConn* sc)
{
    if (sc->quote.may_fail) {
        sc->state = St::NextQuote;
        return;
    }
    Telk_sftp_quote_free(&sc->quote);
    sftp_fail(sc, TELKE_QUOTE_ERROR);
}

// libssh2 host key types (1 RSA .. 6 ED25519) as the application sees them.
telk_khtype khtype_of(int sshkeytype)
{
    switch (sshkeytype) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return TELKKHTYPE_RSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return TELKKHTYPE_DSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return TELKKHTYPE_ECDSA;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return TELKKHTYPE_ED25519;
    default: return TELKKHTYPE_UNKNOWN;
    }
}

// The key type of a known-hosts entry as the application sees it.
telk_khtype khtype_of_entry(int typemask)
{
    switch (typemask & LIBSSH2_KNOWNHOST_KEY_MASK) {
    case LIBSSH2_KNOWNHOST_KEY_RSA1: return TELKKHTYPE_RSA1;
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA: return TELKKHTYPE_RSA;
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS: return TELKKHTYPE_DSS;
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256:
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384:
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521: return TELKKHTYPE_ECDSA;
    case LIBSSH2_KNOWNHOST_KEY_ED25519: return TELKKHTYPE_ED25519;
    default: return TELKKHTYPE_UNKNOWN;
    }
}

int knownhost_keybit(int sshkeytype)
{
    switch (sshkeytype) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
    }
}

// Whether a known-hosts entry name is for this host and port: "[host]:port", or "host" for any port.
bool entry_matches(Transfer* t, SshConn* sc, char const* name)
{
    if (!name)
        return true;
    char const* host = sc->conn->host.name;
    if (name[0] == '[') {
        char const* close = strstr(name, "]:");
        if (!close) {
            Telk_infof(t, "Invalid host pattern %s in %s", name, sc->known_hosts);
            return false;
        }
        size_t hlen = size_t(close - (name + 1));
        char const* port = close + 2;
        char* end = nullptr;
        long p = strtol(port, &end, 10);
        return p == sc->conn->remote_port && end != port && !*end && hlen == strlen(host) &&
               !strncmp(name + 1, host, hlen);
    }
    return !strcmp(name, host);
}

// Prefers the host-key algorithm of the known-hosts entry for this host, so that the server offers the
// key the file can check.
TELKcode prefer_known_key_type(Transfer* t, SshConn* sc)
{
    if (!sc->kh || t->set.str[STRING_SSH_HOST_PUBLIC_KEY_MD5] ||
        t->set.str[STRING_SSH_HOST_PUBLIC_KEY_SHA256])
        return TELKE_OK;
    libssh2_knownhost* store = nullptr;
    libssh2_knownhost* prev = nullptr;
    while (libssh2_knownhost_get(sc->kh, &store, prev) == 0) {
        prev = store;
        if (!entry_matches(t, sc, store->name))
            continue;
        Telk_infof(t, "Found host %s in %s", sc->conn->host.name, sc->known_hosts);
        char const* method = nullptr;
        switch (store->typemask & LIBSSH2_KNOWNHOST_KEY_MASK) {
        case LIBSSH2_KNOWNHOST_KEY_SSHRSA: method = "rsa-sha2-256,rsa-sha2-512,ssh-rsa"; break;
        case LIBSSH2_KNOWNHOST_KEY_SSHDSS: method = "ssh-dss"; break;
        case LIBSSH2_KNOWNHOST_KEY_ECDSA_256: method = "ecdsa-sha2-nistp256"; break;
        case LIBSSH2_KNOWNHOST_KEY_ECDSA_384: method = "ecdsa-sha2-nistp384"; break;
        case LIBSSH2_KNOWNHOST_KEY_ECDSA_521: method = "ecdsa-sha2-nistp521"; break;
        case LIBSSH2_KNOWNHOST_KEY_ED25519: method = "ssh-ed25519"; break;
        case LIBSSH2_KNOWNHOST_KEY_RSA1:
            Telk_failf(t, "Found host key type RSA1 which is not supported");
            return TELKE_SSH;
        default:
            Telk_failf(t, "Unknown host key type: %i", store->typemask & LIBSSH2_KNOWNHOST_KEY_MASK);
            return TELKE_SSH;
        }
        Telk_infof(t, "Set \"%s\" as SSH hostkey type", method);
        int rc = libssh2_session_method_pref(sc->session, LIBSSH2_METHOD_HOSTKEY, method);
        if (rc) {
            Telk_failf(t, "libssh2: %s", last_error(sc));
            return Telk_ssh_error(rc);
        }
        return TELKE_OK;
    }
    Telk_infof(t, "Did not find host %s in %s", sc->conn->host.name, sc->known_hosts);
    return TELKE_OK;
}

// Up to the first "=" (or the end).
size_t unpadded_length(char const* s)
{
    char const* eq = strchr(s, '=');
    return eq ? size_t(eq - s) : strlen(s);
}

TELKcode check_sha256(Transfer* t, SshConn* sc, char const* want)
{
    char const* hash = libssh2_hostkey_hash(sc->session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!hash) {
        Telk_failf(t, "Denied establishing ssh session: sha256 fingerprint not available");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    unsigned char b64[48];
    if (EVP_EncodeBlock(b64, reinterpret_cast<unsigned char const*>(hash), 32) <= 0) {
        Telk_failf(t, "Denied establishing ssh session: sha256 fingerprint could not be encoded");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    char const* have = reinterpret_cast<char const*>(b64);
    Telk_infof(t, "SSH SHA256 fingerprint: %s", have);
    size_t hl = unpadded_length(have);
    size_t wl = unpadded_length(want);
    if (hl != wl || strncmp(have, want, hl)) {
        Telk_failf(
            t, "Denied establishing ssh session: mismatch sha256 fingerprint. Remote %s is not equal to %s",
            have, want);
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    Telk_infof(t, "SHA256 checksum match");
    return TELKE_OK;
}

TELKcode check_md5(Transfer* t, SshConn* sc, char const* want)
{
    char const* hash = libssh2_hostkey_hash(sc->session, LIBSSH2_HOSTKEY_HASH_MD5);
    char hex[33] = "";
    if (hash) {
        hex_encode(reinterpret_cast<unsigned char const*>(hash), 16, hex, sizeof hex);
        Telk_infof(t, "SSH MD5 fingerprint: %s", hex);
    }
    if (!hash || strlen(want) != 32 || !ascii_equal_nocase(hex, want)) {
        if (hash)
            Telk_failf(
                t, "Denied establishing ssh session: mismatch md5 fingerprint. Remote %s is not equal to %s",
                hex, want);
        else
            Telk_failf(t, "Denied establishing ssh session: md5 fingerprint not available");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    Telk_infof(t, "MD5 checksum match");
    return TELKE_OK;
}

// The built-in key callback: a match is fine, anything else is rejected.
int builtin_keycheck(TELK*, telk_khkey const*, telk_khkey const*, telk_khmatch match, void*)
{
    return match == TELKKHMATCH_OK ? TELKKHSTAT_FINE : TELKKHSTAT_REJECT;
}

// The known-hosts entry name of this host: "[host]:port" unless the port is 22.
TELKcode entry_name(SshConn* sc, DynBuf& name)
{
    if (sc->conn->remote_port == 22)
        return name.add_string(sc->conn->host.name);
    return name.add_printf("[%s]:%d", sc->conn->host.name, sc->conn->remote_port);
}

// Checks the server's key against the known-hosts file and asks the key callback. *defer: the
// callback asked to wait.
TELKcode check_known_hosts(Transfer* t, SshConn* sc, bool* defer)
{
    *defer = false;
    size_t keylen = 0;
    int keytype = 0;
    char const* remotekey = libssh2_session_hostkey(sc->session, &keylen, &keytype);
    int keybit = knownhost_keybit(keytype);
    if (!remotekey || !keybit) {
        Telk_infof(t, "unsupported key type, cannot check knownhosts");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    int port = sc->conn->remote_port == 22 ? -1 : sc->conn->remote_port;
    libssh2_knownhost* host = nullptr;
    int typemask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keybit;
    int check = LIBSSH2_KNOWNHOST_CHECK_FAILURE;
    if (sc->kh)
        check =
            libssh2_knownhost_checkp(sc->kh, sc->conn->host.name, port, remotekey, keylen, typemask, &host);
    bool known = check <= LIBSSH2_KNOWNHOST_CHECK_MISMATCH && host;
    Telk_infof(t, "SSH host check: %d, key: %s", check, known ? host->key : "<none>");

    telk_sshkey_callback func = t->set.ssh_keyfunc ? t->set.ssh_keyfunc : builtin_keycheck;
    telk_khkey knownkey{known ? host->key : nullptr, 0,
                        known ? khtype_of_entry(host->typemask) : TELKKHTYPE_UNKNOWN};
    telk_khkey foundkey{remotekey, keylen, khtype_of(keytype)};
    int answer;
    {
        ClientCallbackScope scope(t);
        answer = func(Telk_handle_of(t), known ? &knownkey : nullptr, &foundkey, telk_khmatch(check),
                      t->set.ssh_keyfunc_data);
    }
    switch (answer) {
    case TELKKHSTAT_FINE_ADD_TO_FILE:
    case TELKKHSTAT_FINE_REPLACE:
    case TELKKHSTAT_FINE: break;
    case TELKKHSTAT_DEFER: *defer = true; return TELKE_PEER_FAILED_VERIFICATION;
    default: return TELKE_PEER_FAILED_VERIFICATION;
    }
    if (answer == TELKKHSTAT_FINE_REPLACE && known)
        (void)libssh2_knownhost_del(sc->kh, host);
    if (check != LIBSSH2_KNOWNHOST_CHECK_MATCH && sc->kh) {
        DynBuf name(1024);
        TELK_TRY(entry_name(sc, name));
        if (libssh2_knownhost_addc(sc->kh, name.c_str(), nullptr, remotekey, keylen, nullptr, 0, typemask,
                                   nullptr))
            Telk_infof(t, "WARNING: adding the known host %s failed", name.c_str());
        else if (answer != TELKKHSTAT_FINE && sc->known_hosts &&
                 libssh2_knownhost_writefile(sc->kh, sc->known_hosts, LIBSSH2_KNOWNHOST_FILE_OPENSSH))
            Telk_infof(t, "WARNING: writing %s failed", sc->known_hosts);
    }
    return TELKE_OK;
}

// The settings a host key is judged by, as one text: a pooled connection is taken over only by a
// transfer that would have judged its host key the same way.
char* trust_text(Transfer const* t)
{
    char const* md5 = t->set.str[STRING_SSH_HOST_PUBLIC_KEY_MD5];
    char const* sha256 = t->set.str[STRING_SSH_HOST_PUBLIC_KEY_SHA256];
    char const* kh = t->set.str[STRING_SSH_KNOWNHOSTS];
    return Telk_aprintf("%s\n%s\n%s\n%" PRIxPTR "\n%p\n%" PRIxPTR "\n%p", md5 ? md5 : "",
                        sha256 ? sha256 : "", kh ? kh : "",
                        reinterpret_cast<uintptr_t>(t->set.ssh_hostkeyfunc), t->set.ssh_hostkeyfunc_data,
                        reinterpret_cast<uintptr_t>(t->set.ssh_keyfunc), t->set.ssh_keyfunc_data);
}

TELKcode check_host_key(Transfer* t, SshConn* sc, bool* defer)
{
    *defer = false;
    char const* md5 = t->set.str[STRING_SSH_HOST_PUBLIC_KEY_MD5];
    char const* sha256 = t->set.str[STRING_SSH_HOST_PUBLIC_KEY_SHA256];
    Telk_infof(t, "SSH MD5 public key: %s", md5 ? md5 : "NULL");
    Telk_infof(t, "SSH SHA256 public key: %s", sha256 ? sha256 : "NULL");
    if (sha256 || md5) {
        if (sha256)
            TELK_TRY(check_sha256(t, sc, sha256));
        if (md5)
            TELK_TRY(check_md5(t, sc, md5));
        return TELKE_OK;
    }
    if (t->set.ssh_hostkeyfunc) {
        size_t keylen = 0;
        int keytype = 0;
        char const* key = libssh2_session_hostkey(sc->session, &keylen, &keytype);
        if (!key) {
            Telk_failf(t, "Denied establishing ssh session: host key not available");
            return TELKE_PEER_FAILED_VERIFICATION;
        }
        int answer;
        {
            ClientCallbackScope scope(t);
            answer = t->set.ssh_hostkeyfunc(t->set.ssh_hostkeyfunc_data, khtype_of(keytype), key, keylen);
        }
        if (answer != TELKKHMATCH_OK) {
            Telk_failf(t, "Denied establishing ssh session: the host key callback rejected the key");
            return TELKE_PEER_FAILED_VERIFICATION;
        }
        return TELKE_OK;
    }
    // No trust without a source of it: a known-hosts file, a fingerprint or a callback.
    if (!sc->known_hosts_read && !t->set.ssh_keyfunc) {
        Telk_failf(t, "no way to verify the SSH host key");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    TELKcode rc = check_known_hosts(t, sc, defer);
    if (rc != TELKE_OK && !*defer)
        Telk_failf(t, "Denied establishing ssh session: the host key is not trusted");
    return rc;
}

// Whether the server's list names method.
bool method_offered(SshConn* sc, char const* method)
{
    if (!sc->authlist)
        return false;
    size_t n = strlen(method);
    for (char const* p = sc->authlist; (p = strstr(p, method)); p += n) {
        bool start = p == sc->authlist || p[-1] == ',';
        bool end = p[n] == '\0' || p[n] == ',';
        if (start && end)
            return true;
    }
    return false;
}

bool auth_allowed(Transfer* t, long bit)
{
    return (t->set.ssh_auth_types & bit) != 0;
}

// The private key file: the option, else id_rsa or id_dsa under $HOME/.ssh when it exists, else none.
TELKcode choose_key_files(Transfer* t, SshConn* sc)
{
    tfree_and_null(sc->privkey);
    tfree_and_null(sc->pubkey);
    wipe_free(sc->passphrase);
    char const* priv = t->set.str[STRING_SSH_PRIVATE_KEYFILE];
    if (priv) {
        sc->privkey = tstrdup(priv);
    } else {
        char* home = telk_getenv("HOME");
        if (home) {
            for (char const* name : {"id_rsa", "id_dsa"}) {
                char* path = Telk_aprintf("%s/.ssh/%s", home, name);
                if (!path)
                    break;
                if (!access(path, R_OK)) {
                    sc->privkey = path;
                    break;
                }
                tfree(path);
            }
            tfree(home);
        }
        if (!sc->privkey)
            sc->privkey = tstrdup("");
    }
    if (!sc->privkey)
        return TELKE_OUT_OF_MEMORY;
    char const* pub = t->set.str[STRING_SSH_PUBLIC_KEYFILE];
    if (pub && *pub && !(sc->pubkey = tstrdup(pub)))
        return TELKE_OUT_OF_MEMORY;
    char const* pass = t->set.str[STRING_KEYPASSWD];
    sc->passphrase = tstrdup(pass ? pass : "");
    if (!sc->passphrase)
        return TELKE_OUT_OF_MEMORY;
    if (sc->pubkey)
        Telk_infof(t, "Using SSH public key file '%s'", sc->pubkey);
    Telk_infof(t, "Using SSH private key file '%s'", sc->privkey);
    return TELKE_OK;
}

// Writes text as header data for the client.
TELKcode write_header_text(Transfer* t, char const* text, size_t len)
{
    return Telk_client_write(t, WRITE_HEADER, text, len);
}

// The download size, range and resume offset applied to an open file of the given size.
TELKcode download_setup(Transfer* t, SshConn* sc, int64_t size)
{
    if (size < 0) {
        Telk_failf(t, "Bad file size (%lld)", static_cast<long long>(size));
        return TELKE_BAD_DOWNLOAD_RESUME;
    }
    if (t->req.use_range && t->set.str[STRING_RANGE]) {
        int64_t from = 0, count = 0;
        TELKcode rc = Telk_sftp_range(t->set.str[STRING_RANGE], size, &from, &count);
        if (rc == TELKE_BAD_DOWNLOAD_RESUME)
            Telk_failf(t, "Offset (%lld) was beyond file size (%lld)", static_cast<long long>(from),
                       static_cast<long long>(size));
        if (rc != TELKE_OK)
            return rc;
        libssh2_sftp_seek64(sc->handle, uint64_t(from));
        size = count;
    }
    int64_t resume = t->req.use_range ? 0 : t->req.resume_from;
    if (resume) {
        int64_t offset = resume;
        if (resume < 0)
            offset = -resume > size ? -1 : size + resume;
        if (offset < 0 || offset > size) {
            Telk_failf(t, "Offset (%lld) was beyond file size (%lld)", static_cast<long long>(resume),
                       static_cast<long long>(size));
            return TELKE_BAD_DOWNLOAD_RESUME;
        }
        size -= offset;
        t->req.resume_from = offset;
        libssh2_sftp_seek64(sc->handle, uint64_t(offset));
    }
    t->req.size = size;
    t->req.max_download = size;
    Telk_pgrs_set_download_size(t, size);
    if (size == 0) {
        Telk_xfer_setup_nop(t);
        Telk_infof(t, "File already completely downloaded");
        return TELKE_OK;
    }
    Telk_xfer_setup1(t, KEEP_RECV, size, false);
    sc->orig_waitfor = KEEP_RECV;
    t->select_bits = SELECT_READABLE;
    return TELKE_OK;
}

// Starts an upload on the open file: the input moves past a resume offset, the remote file too.
TELKcode upload_setup(Transfer* t, SshConn* sc)
{
    int64_t resume = t->req.resume_from;
    if (resume > 0) {
        TELKcode rc = Telk_reader_set_fread(t, t->infile_size);
        if (rc == TELKE_OK)
            rc = Telk_reader_resume_from(t, resume);
        if (rc != TELKE_OK)
            return rc;
        if (t->infile_size > 0) {
            t->infile_size -= resume;
            if (t->infile_size <= 0) {
                Telk_failf(t, "File already completely uploaded");
                return TELKE_PARTIAL_FILE;
            }
        }
        libssh2_sftp_seek64(sc->handle, uint64_t(resume));
    }
    if (t->infile_size > 0)
        Telk_pgrs_set_upload_size(t, t->infile_size);
    Telk_xfer_setup1(t, KEEP_SEND, -1, false);
    sc->orig_waitfor = KEEP_SEND;
    t->select_bits = SELECT_WRITABLE;
    return TELKE_OK;
}

char const* quote_command(SshConn* sc)
{
    return sc->quote_item ? sc->quote_item->data : "";
}

// Puts the value of a chgrp, chown, chmod, atime or mtime command into the attributes to set.
TELKcode quote_stat_value(Transfer* t, SshConn* sc, SshTransfer* sp)
{
    uint64_t v = 0;
    LIBSSH2_SFTP_ATTRIBUTES& a = sp->quote_attrs;
    SftpQuoteKind kind = sc->quote.kind;
    if (!Telk_sftp_quote_value(sc->quote, &v)) {
        if (kind == SftpQuoteKind::Atime || kind == SftpQuoteKind::Mtime)
            Telk_failf(t, "incorrect date format for %.*s", 5,
                       quote_command(sc) + (sc->quote.may_fail ? 1 : 0));
        else
            Telk_failf(t, "Syntax error: %s",
                       kind == SftpQuoteKind::Chgrp   ? "chgrp gid not a number"
                       : kind == SftpQuoteKind::Chown ? "chown uid not a number"
                                                      : "chmod permissions not a number");
        return TELKE_QUOTE_ERROR;
    }
    unsigned long value = static_cast<unsigned long>(v);
    switch (kind) {
    case SftpQuoteKind::Chgrp: a.gid = value; break;
    case SftpQuoteKind::Chown: a.uid = value; break;
    case SftpQuoteKind::Chmod: a.permissions = value; break;
    case SftpQuoteKind::Atime: a.atime = value; break;
    default: a.mtime = value; break;
    }
    a.flags = kind == SftpQuoteKind::Chmod                                   ? LIBSSH2_SFTP_ATTR_PERMISSIONS
              : kind == SftpQuoteKind::Chgrp || kind == SftpQuoteKind::Chown ? LIBSSH2_SFTP_ATTR_UIDGID
                                                                             : LIBSSH2_SFTP_ATTR_ACMODTIME;
    return TELKE_OK;
}

TELKcode write_statvfs(Transfer* t, LIBSSH2_SFTP_STATVFS const& s)
{
    char* text =
        Telk_aprintf("statvfs:\nf_bsize: %llu\nf_frsize: %llu\nf_blocks: %llu\nf_bfree: %llu\n"
                     "f_bavail: %llu\nf_files: %llu\nf_ffree: %llu\nf_favail: %llu\n"
                     "f_fsid: %llu\nf_flag: %llu\nf_namemax: %llu\n",
                     static_cast<unsigned long long>(s.f_bsize), static_cast<unsigned long long>(s.f_frsize),
                     static_cast<unsigned long long>(s.f_blocks), static_cast<unsigned long long>(s.f_bfree),
                     static_cast<unsigned long long>(s.f_bavail), static_cast<unsigned long long>(s.f_files),
                     static_cast<unsigned long long>(s.f_ffree), static_cast<unsigned long long>(s.f_favail),
                     static_cast<unsigned long long>(s.f_fsid), static_cast<unsigned long long>(s.f_flag),
                     static_cast<unsigned long long>(s.f_namemax));
    if (!text)
        return TELKE_OUT_OF_MEMORY;
    TELKcode rc = write_header_text(t, text, strlen(text));
    tfree(text);
    return rc;
}

unsigned len32(char const* s)
{
    return unsigned(strlen(s));
}

int stat_path(SshConn* sc, char const* path, int type, LIBSSH2_SFTP_ATTRIBUTES* attrs)
{
    return libssh2_sftp_stat_ex(sc->sftp_session, path, len32(path), type, attrs);
}

// The libssh2 call of a quote state, and what a failure is called.
int quote_call(Transfer* t, SshConn* sc, SshTransfer* sp, LIBSSH2_SFTP_STATVFS* vfs, char const** what)
{
    LIBSSH2_SFTP* s = sc->sftp_session;
    char const* p1 = sc->quote.path1;
    char const* p2 = sc->quote.path2;
    switch (sc->state) {
    case St::QuoteStat:
        *what = "Attempt to get SFTP stats failed";
        return stat_path(sc, p2, LIBSSH2_SFTP_STAT, &sp->quote_attrs);
    case St::QuoteSetstat:
        *what = "Attempt to set SFTP stats failed";
        return stat_path(sc, p2, LIBSSH2_SFTP_SETSTAT, &sp->quote_attrs);
    case St::QuoteSymlink:
        *what = "symlink command failed";
        return libssh2_sftp_symlink_ex(s, p1, len32(p1), const_cast<char*>(p2), len32(p2),
                                       LIBSSH2_SFTP_SYMLINK);
    case St::QuoteMkdir:
        *what = "mkdir command failed";
        return libssh2_sftp_mkdir_ex(s, p1, len32(p1), long(t->set.new_directory_perms));
    case St::QuoteRename:
        *what = "rename command failed";
        return libssh2_sftp_rename_ex(s, p1, len32(p1), p2, len32(p2),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                          LIBSSH2_SFTP_RENAME_NATIVE);
    case St::QuoteRmdir: *what = "rmdir command failed"; return libssh2_sftp_rmdir_ex(s, p1, len32(p1));
    case St::QuoteUnlink: *what = "rm command failed"; return libssh2_sftp_unlink_ex(s, p1, len32(p1));
    default: *what = "statvfs command failed"; return libssh2_sftp_statvfs(s, p1, strlen(p1), vfs);
    }
}

// Closes the open SFTP handle, if any; a failure is only logged.
int close_handle(Transfer* t, SshConn* sc)
{
    sc->rbuf_len = sc->rbuf_pos = 0;
    if (!sc->handle)
        return 0;
    int rc = libssh2_sftp_close(sc->handle);
    if (rc == LIBSSH2_ERROR_EAGAIN)
        return rc;
    if (rc < 0)
        Telk_infof(t, "Failed to close libssh2 file: %d %s", rc, last_error(sc));
    sc->handle = nullptr;
    return 0;
}

// Frees the SCP channel, if any; a failure is only logged.
int free_channel(Transfer* t, SshConn* sc)
{
    if (!sc->channel)
        return 0;
    int rc = libssh2_channel_free(sc->channel);
    if (rc == LIBSSH2_ERROR_EAGAIN)
        return rc;
    if (rc < 0)
        Telk_infof(t, "Failed to free libssh2 scp subsystem: %d %s", rc, last_error(sc));
    sc->channel = nullptr;
    return 0;
}

// The call of an SCP upload's end state, what its failure is called and the state after it.
int scp_end_call(SshConn* sc, char const** what, St* next)
{
    switch (sc->state) {
    case St::ScpSendEof:
        *what = "Failed to send libssh2 channel EOF";
        *next = St::ScpWaitEof;
        // The zero byte that ends a file in the SCP protocol, so that the remote end confirms it.
        if (!sc->scp_end_sent) {
            ssize_t n = libssh2_channel_write(sc->channel, "", 1);
            if (n == LIBSSH2_ERROR_EAGAIN)
                return int(n);
            sc->scp_end_sent = true;
            if (n < 0)
                return int(n);
        }
        return libssh2_channel_send_eof(sc->channel);
    case St::ScpWaitEof:
        *what = "Failed to get channel EOF";
        *next = St::ScpWaitClose;
        return libssh2_channel_wait_eof(sc->channel);
    default:
        *what = "Channel failed to close";
        *next = St::ScpChannelFree;
        return libssh2_channel_wait_closed(sc->channel);
    }
}

// One step of the state machine. *block: libssh2 would block, run again when the socket is ready.
TELKcode step(Transfer* t, SshConn* sc, bool* block)
{
    *block = false;
    Connection* conn = sc->conn;
    SshTransfer* sp = xfer_state(t);
    int rc = 0;
#define SSH_AGAIN_IF(cond)                                                                                   \
    do {                                                                                                     \
        if (cond) {                                                                                          \
            *block = true;                                                                                   \
            return TELKE_OK;                                                                                 \
        }                                                                                                    \
    } while (0)

    switch (sc->state) {
    case St::Init: {
        sc->second_create_dirs = false;
        sc->nextstate = St::None;
        sc->actualcode = TELKE_OK;
        libssh2_session_set_blocking(sc->session, 0);
        TELKcode r = prefer_known_key_type(t, sc);
        if (r != TELKE_OK) {
            fail_to(sc, St::SessionFree, r);
            break;
        }
        sc->state = St::Startup;
        break;
    }
    case St::Startup:
        rc = libssh2_session_handshake(sc->session, conn->sock[FIRSTSOCKET]);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc) {
            Telk_failf(t, "Failure establishing ssh session: %d, %s", rc, last_error(sc));
            fail_to(sc, St::SessionFree, TELKE_FAILED_INIT);
            break;
        }
        if (t->set.bits2.ssh_compression) {
            char const* comp = libssh2_session_methods(sc->session, LIBSSH2_METHOD_COMP_SC);
            Telk_infof(t, "SSH compression: %s", comp ? comp : "none");
        }
        sc->state = St::HostKey;
        break;
    case St::HostKey: {
        bool defer = false;
        TELKcode r = check_host_key(t, sc, &defer);
        if (defer)
            return r; // stays in HostKey
        if (r == TELKE_OK) {
            tfree(sc->trusted_with);
            sc->trusted_with = trust_text(t);
            if (!sc->trusted_with)
                r = TELKE_OUT_OF_MEMORY;
        }
        if (r != TELKE_OK) {
            fail_to(sc, St::SessionFree, r);
            break;
        }
        sc->state = St::AuthList;
        break;
    }
    case St::AuthList: {
        char const* user = conn->user ? conn->user : "";
        sc->authlist = libssh2_userauth_list(sc->session, user, unsigned(strlen(user)));
        if (!sc->authlist) {
            if (libssh2_userauth_authenticated(sc->session)) {
                sc->authed = true;
                Telk_infof(t, "SSH user accepted with no authentication");
                sc->state = St::AuthDone;
                break;
            }
            int e = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(e == LIBSSH2_ERROR_EAGAIN);
            fail_to(sc, St::SessionFree, Telk_ssh_error(e));
            break;
        }
        Telk_infof(t, "SSH authentication methods available: %s", sc->authlist);
        sc->state = St::PubkeyInit;
        break;
    }
    case St::PubkeyInit:
        if (auth_allowed(t, TELKSSH_AUTH_PUBLICKEY) && method_offered(sc, "publickey")) {
            TELKcode r = choose_key_files(t, sc);
            if (r != TELKE_OK) {
                fail_to(sc, St::SessionFree, r);
                break;
            }
            sc->state = St::Pubkey;
        } else {
            sc->state = St::PasswordInit;
        }
        break;
    case St::Pubkey: {
        char const* user = conn->user ? conn->user : "";
        rc = libssh2_userauth_publickey_fromfile_ex(sc->session, user, unsigned(strlen(user)), sc->pubkey,
                                                    sc->privkey, sc->passphrase);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        wipe_free(sc->passphrase);
        if (rc == 0) {
            sc->authed = true;
            Telk_infof(t, "Initialized SSH public key authentication");
            sc->state = St::AuthDone;
        } else {
            Telk_infof(t, "SSH public key authentication failed: %s",
                       rc == -1 ? "Reason unknown (-1)" : last_error(sc));
            sc->state = St::PasswordInit;
        }
        break;
    }
    case St::PasswordInit:
        sc->state = auth_allowed(t, TELKSSH_AUTH_PASSWORD) && method_offered(sc, "password")
                        ? St::Password
                        : St::HostbasedInit;
        break;
    case St::Password: {
        char const* user = conn->user ? conn->user : "";
        char const* pass = conn->passwd ? conn->passwd : "";
        rc = libssh2_userauth_password_ex(sc->session, user, unsigned(strlen(user)), pass,
                                          unsigned(strlen(pass)), nullptr);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc == 0) {
            sc->authed = true;
            Telk_infof(t, "Initialized password authentication");
            sc->state = St::AuthDone;
        } else {
            sc->state = St::HostbasedInit;
        }
        break;
    }
    case St::HostbasedInit:
        // Host-based authentication is not performed.
        sc->state = St::AgentInit;
        break;
    case St::AgentInit:
        if (!auth_allowed(t, TELKSSH_AUTH_AGENT) || !method_offered(sc, "publickey")) {
            sc->state = St::KbdInit;
            break;
        }
        if (!sc->agent) {
            sc->agent = libssh2_agent_init(sc->session);
            if (!sc->agent) {
                Telk_infof(t, "Could not create agent object");
                sc->state = St::KbdInit;
                break;
            }
        }
        rc = libssh2_agent_connect(sc->agent);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc < 0) {
            Telk_infof(t, "Failure connecting to agent");
            sc->state = St::KbdInit;
            break;
        }
        sc->state = St::AgentList;
        break;
    case St::AgentList:
        rc = libssh2_agent_list_identities(sc->agent);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc < 0) {
            Telk_infof(t, "Failure requesting identities to agent");
            sc->state = St::KbdInit;
            break;
        }
        sc->prev_identity = nullptr;
        sc->identity = nullptr;
        sc->state = St::Agent;
        break;
    case St::Agent: {
        char const* user = conn->user ? conn->user : "";
        if (!sc->identity) {
            rc = libssh2_agent_get_identity(sc->agent, &sc->identity, sc->prev_identity);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            if (rc != 0) {
                Telk_infof(t, rc < 0 ? "Failure requesting identities to agent" : "No identity would match");
                sc->identity = nullptr;
                sc->state = St::KbdInit;
                break;
            }
        }
        rc = libssh2_agent_userauth(sc->agent, user, sc->identity);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc == 0) {
            sc->authed = true;
            Telk_infof(t, "Agent based authentication successful");
            sc->state = St::AuthDone;
        } else {
            sc->prev_identity = sc->identity;
            sc->identity = nullptr;
        }
        break;
    }
    case St::KbdInit:
        sc->state = auth_allowed(t, TELKSSH_AUTH_KEYBOARD) && method_offered(sc, "keyboard-interactive")
                        ? St::Kbd
                        : St::AuthDone;
        break;
    case St::Kbd: {
        char const* user = conn->user ? conn->user : "";
        rc =
            libssh2_userauth_keyboard_interactive_ex(sc->session, user, unsigned(strlen(user)), kbd_callback);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc == 0) {
            sc->authed = true;
            Telk_infof(t, "Initialized keyboard interactive authentication");
        }
        sc->state = St::AuthDone;
        break;
    }
    case St::AuthDone:
        if (!sc->authed) {
            Telk_failf(t, "Authentication failure");
            fail_to(sc, St::SessionFree, TELKE_LOGIN_DENIED);
            break;
        }
        Telk_infof(t, "Authentication complete");
        Telk_pgrs_record_time(t, ProgressTimer::AppConnect);
        if (sc->sftp) {
            sc->state = St::SftpInit;
        } else {
            Telk_infof(t, "SSH CONNECT phase done");
            sc->state = St::Stop;
        }
        break;
    case St::SftpInit:
        sc->sftp_session = libssh2_sftp_init(sc->session);
        if (!sc->sftp_session) {
            int e = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(e == LIBSSH2_ERROR_EAGAIN);
            Telk_failf(t, "Failure initializing sftp session: %s", last_error(sc));
            fail_to(sc, St::SessionFree, TELKE_FAILED_INIT);
            break;
        }
        sc->state = St::SftpRealpath;
        break;
    case St::SftpRealpath: {
        char path[REALPATH_MAX];
        rc = libssh2_sftp_symlink_ex(sc->sftp_session, ".", 1, path, sizeof path - 1, LIBSSH2_SFTP_REALPATH);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc < 0) {
            unsigned long st = sftp_status(sc, rc);
            TELKcode code = st ? Telk_sftp_status_error(st) : TELKE_SSH;
            Telk_failf(t, "error getting the SFTP home directory: %s", sftp_error_text(sc, rc));
            sc->state = St::Stop;
            return code == TELKE_OK ? TELKE_SSH : code;
        }
        path[rc] = '\0';
        tfree(sc->homedir);
        sc->homedir = tstrdup(path);
        if (!sc->homedir) {
            fail_to(sc, St::SessionFree, TELKE_OUT_OF_MEMORY);
            break;
        }
        sc->state = St::Stop;
        break;
    }

    // Quote commands.
    case St::QuoteInit:
    case St::PostquoteInit: {
        bool post = sc->state == St::PostquoteInit;
        telk_slist const* list = post ? t->set.postquote : t->set.quote;
        if (list) {
            Telk_infof(t, "Sending quote commands");
            sc->quote_item = list;
            sc->state = St::Quote;
        } else {
            sc->state = post ? St::Stop : St::GetInfo;
        }
        break;
    }
    case St::Quote: {
        char why[256];
        TELKcode r = Telk_sftp_quote_parse(quote_command(sc), sc->homedir, &sc->quote, why, sizeof why);
        if (r != TELKE_OK) {
            if (r == TELKE_QUOTE_ERROR)
                Telk_failf(t, "%s", why);
            sftp_fail(sc, r);
            break;
        }
        sp->quote_attrs = LIBSSH2_SFTP_ATTRIBUTES{};
        switch (sc->quote.kind) {
        case SftpQuoteKind::Pwd: {
            char* line = Telk_aprintf("257 \"%s\" is current directory.\n", sp->path);
            if (!line) {
                fail_to(sc, St::SftpClose, TELKE_OUT_OF_MEMORY);
                break;
            }
            Telk_debug_data(t, TELKINFO_HEADER_OUT, "PWD\n", 4);
            Telk_debug_data(t, TELKINFO_HEADER_IN, line, strlen(line));
            r = write_header_text(t, line, strlen(line));
            tfree(line);
            if (r != TELKE_OK) {
                sftp_fail(sc, r);
                break;
            }
            sc->state = St::NextQuote;
            break;
        }
        case SftpQuoteKind::Chmod: sc->state = St::QuoteSetstat; break; // chmod sets only the permissions
        case SftpQuoteKind::Chgrp:
        case SftpQuoteKind::Chown:
        case SftpQuoteKind::Atime:
        case SftpQuoteKind::Mtime: sc->state = St::QuoteStat; break;
        case SftpQuoteKind::Ln: sc->state = St::QuoteSymlink; break;
        case SftpQuoteKind::Mkdir: sc->state = St::QuoteMkdir; break;
        case SftpQuoteKind::Rename: sc->state = St::QuoteRename; break;
        case SftpQuoteKind::Rmdir: sc->state = St::QuoteRmdir; break;
        case SftpQuoteKind::Rm: sc->state = St::QuoteUnlink; break;
        case SftpQuoteKind::Statvfs: sc->state = St::QuoteStatvfs; break;
        }
        if (sc->quote.kind == SftpQuoteKind::Chmod && quote_stat_value(t, sc, sp) != TELKE_OK)
            quote_failed(sc);
        break;
    }
    case St::NextQuote:
        Telk_sftp_quote_free(&sc->quote);
        sc->quote_item = sc->quote_item ? sc->quote_item->next : nullptr;
        if (sc->quote_item) {
            sc->state = St::Quote;
        } else if (sc->nextstate != St::None) {
            sc->state = sc->nextstate;
            sc->nextstate = St::None;
        } else {
            sc->state = St::GetInfo;
        }
        break;
    case St::QuoteStat:
    case St::QuoteSetstat:
    case St::QuoteSymlink:
    case St::QuoteMkdir:
    case St::QuoteRename:
    case St::QuoteRmdir:
    case St::QuoteUnlink:
    case St::QuoteStatvfs: {
        LIBSSH2_SFTP_STATVFS vfs{};
        char const* what = nullptr;
        rc = quote_call(t, sc, sp, &vfs, &what);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc && sc->state == St::QuoteSymlink) {
            Telk_msnprintf(sc->symlink_error, sizeof sc->symlink_error, "%s", sftp_error_text(sc, rc));
            sc->state = St::QuoteSymlinkCheck;
            break;
        }
        if (rc) {
            if (!sc->quote.may_fail)
                Telk_failf(t, "%s: %s", what, sftp_error_text(sc, rc));
            quote_failed(sc);
            break;
        }
        TELKcode r = TELKE_OK;
        if (sc->state == St::QuoteStat)
            r = quote_stat_value(t, sc, sp);
        else if (sc->state == St::QuoteStatvfs)
            r = write_statvfs(t, vfs);
        if (r == TELKE_QUOTE_ERROR) {
            quote_failed(sc);
            break;
        }
        if (r != TELKE_OK) {
            sftp_fail(sc, r);
            break;
        }
        sc->state = sc->state == St::QuoteStat ? St::QuoteSetstat : St::NextQuote;
        break;
    }
    case St::QuoteSymlinkCheck: {
        // libssh2 1.10 misreads the server's answer to a link request (the link is made, a failure is
        // reported): whether the link is there decides.
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        rc = stat_path(sc, sc->quote.path2, LIBSSH2_SFTP_LSTAT, &attrs);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc || !(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ||
            (attrs.permissions & LIBSSH2_SFTP_S_IFMT) != LIBSSH2_SFTP_S_IFLNK) {
            if (!sc->quote.may_fail)
                Telk_failf(t, "symlink command failed: %s", sc->symlink_error);
            quote_failed(sc);
            break;
        }
        sc->state = St::NextQuote;
        break;
    }

    case St::GetInfo: sc->state = t->set.bits1.get_filetime ? St::Filetime : St::TransInit; break;
    case St::Filetime: {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        rc = libssh2_sftp_stat_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)), LIBSSH2_SFTP_STAT,
                                  &attrs);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
            t->info.filetime = int64_t(attrs.mtime);
        sc->state = St::TransInit;
        break;
    }
    case St::TransInit: {
        size_t len = strlen(sp->path);
        if (t->state.upload)
            sc->state = St::UploadInit;
        else if (len && sp->path[len - 1] == '/')
            sc->state = St::ReaddirInit;
        else
            sc->state = St::DownloadInit;
        break;
    }
    case St::UploadInit: {
        if (t->req.resume_from < 0) {
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            rc = libssh2_sftp_stat_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)),
                                      LIBSSH2_SFTP_STAT, &attrs);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            if (rc) {
                t->req.resume_from = 0;
            } else {
                int64_t size = int64_t(attrs.filesize);
                if (size < 0) {
                    Telk_failf(t, "Bad file size (%lld)", static_cast<long long>(size));
                    return TELKE_BAD_DOWNLOAD_RESUME;
                }
                t->req.resume_from = size;
            }
        }
        unsigned long flags;
        if (t->set.bits1.remote_append)
            flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_APPEND;
        else if (t->req.resume_from > 0)
            flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_APPEND;
        else
            flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
        sc->handle = libssh2_sftp_open_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)), flags,
                                          long(t->set.new_file_perms), LIBSSH2_SFTP_OPENFILE);
        if (!sc->handle) {
            rc = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            unsigned long st = sftp_status(sc, rc);
            if (sc->second_create_dirs) {
                sftp_fail(sc, st ? Telk_sftp_status_error(st) : TELKE_SSH);
                Telk_failf(t, "Creating the dir/file failed: %s", sftp_error_text(sc, rc));
                break;
            }
            if ((st == LIBSSH2_FX_NO_SUCH_FILE || st == LIBSSH2_FX_FAILURE ||
                 st == LIBSSH2_FX_NO_SUCH_PATH) &&
                t->set.ftp_create_missing_dirs && strlen(sp->path) > 1) {
                sc->second_create_dirs = true;
                sc->state = St::CreateDirsInit;
                break;
            }
            TELKcode code = st ? Telk_sftp_status_error(st) : TELKE_SSH;
            if (code == TELKE_OK)
                code = TELKE_SSH;
            Telk_failf(t, "Upload failed: %s (%lu/%d)", st ? Telk_sftp_status_text(st) : "ssh error", st, rc);
            sftp_fail(sc, code);
            break;
        }
        TELKcode r = upload_setup(t, sc);
        if (r != TELKE_OK) {
            sftp_fail(sc, r);
            break;
        }
        sc->state = St::Stop;
        break;
    }
    case St::CreateDirsInit:
        if (strlen(sp->path) > 1) {
            sc->slash_pos = sp->path + 1;
            sc->state = St::CreateDirs;
        } else {
            sc->state = St::UploadInit;
        }
        break;
    case St::CreateDirs:
        sc->slash_pos = strchr(sc->slash_pos, '/');
        if (sc->slash_pos) {
            *sc->slash_pos = '\0';
            Telk_infof(t, "Creating directory '%s'", sp->path);
            sc->state = St::CreateDirsMkdir;
        } else {
            sc->state = St::UploadInit;
        }
        break;
    case St::CreateDirsMkdir: {
        rc = libssh2_sftp_mkdir_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)),
                                   long(t->set.new_directory_perms));
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        *sc->slash_pos = '/';
        ++sc->slash_pos;
        if (rc < 0) {
            // An existing level (reported as a failure or refused) does not stop the chain.
            unsigned long st = sftp_status(sc, rc);
            if (st != LIBSSH2_FX_FILE_ALREADY_EXISTS && st != LIBSSH2_FX_FAILURE &&
                st != LIBSSH2_FX_PERMISSION_DENIED) {
                TELKcode code = st ? Telk_sftp_status_error(st) : TELKE_SSH;
                sftp_fail(sc, code == TELKE_OK ? TELKE_SSH : code);
                break;
            }
        }
        sc->state = St::CreateDirs;
        break;
    }
    case St::ReaddirInit:
        Telk_pgrs_set_download_size(t, -1);
        if (t->set.bits1.opt_no_body) {
            sc->state = St::Stop;
            break;
        }
        sc->handle = libssh2_sftp_open_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)), 0, 0,
                                          LIBSSH2_SFTP_OPENDIR);
        if (!sc->handle) {
            rc = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            Telk_failf(t, "Could not open directory for reading: %s", sftp_error_text(sc, rc));
            sftp_fail(sc, sftp_error(sc, rc));
            break;
        }
        sc->state = St::Readdir;
        break;
    case St::Readdir: {
        sp->attrs = LIBSSH2_SFTP_ATTRIBUTES{};
        rc = libssh2_sftp_readdir_ex(sc->handle, sp->filename, sizeof sp->filename - 1, sp->longentry,
                                     sizeof sp->longentry - 1, &sp->attrs);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc > 0) {
            sp->filename[rc] = '\0';
            sp->longentry[sizeof sp->longentry - 1] = '\0';
            sp->line.reset();
            sp->link.reset();
            bool link = !t->set.bits1.list_only && (sp->attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
                        (sp->attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFLNK;
            sc->state = link ? St::ReaddirLink : St::ReaddirBottom;
        } else if (rc == 0) {
            sc->state = St::ReaddirDone;
        } else {
            int e = 0;
            (void)last_error(sc, &e);
            Telk_failf(t, "Could not open remote file for reading: %s :: %d", sftp_error_text(sc, rc), e);
            sftp_fail(sc, sftp_error(sc, rc));
        }
        break;
    }
    case St::ReaddirLink: {
        if (sp->link.length() == 0) {
            TELKcode r = sp->link.add_strings({sp->path, sp->filename});
            if (r != TELKE_OK) {
                fail_to(sc, St::SftpClose, r == TELKE_OUT_OF_MEMORY ? r : TELKE_SSH);
                break;
            }
        }
        char buf[ENTRY_MAX];
        rc = libssh2_sftp_symlink_ex(sc->sftp_session, sp->link.c_str(), unsigned(sp->link.length()), buf,
                                     sizeof buf - 1, LIBSSH2_SFTP_READLINK);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        sp->link.reset();
        if (rc > 0) {
            buf[rc] = '\0';
            TELKcode r = Telk_sftp_listing_line(sp->line, false, sp->filename, sp->longentry, buf);
            if (r != TELKE_OK) {
                fail_to(sc, St::SftpClose, r);
                break;
            }
            sc->state = St::ReaddirBottom;
            break;
        }
        sc->state = St::ReaddirBottom;
        break;
    }
    case St::ReaddirBottom: {
        TELKcode r = TELKE_OK;
        if (sp->line.length() == 0)
            r = Telk_sftp_listing_line(sp->line, t->set.bits1.list_only, sp->filename, sp->longentry,
                                       nullptr);
        if (r == TELKE_OK)
            r = Telk_client_write(t, WRITE_BODY, sp->line.c_str(), sp->line.length());
        sp->line.reset();
        if (r != TELKE_OK) {
            sftp_fail(sc, r);
            break;
        }
        sc->state = St::Readdir;
        break;
    }
    case St::ReaddirDone:
        rc = libssh2_sftp_closedir(sc->handle);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        sc->handle = nullptr;
        Telk_xfer_setup_nop(t);
        sc->state = St::Stop;
        break;
    case St::DownloadInit:
        sc->handle =
            libssh2_sftp_open_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)), LIBSSH2_FXF_READ,
                                 long(t->set.new_file_perms), LIBSSH2_SFTP_OPENFILE);
        if (!sc->handle) {
            rc = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            Telk_failf(t, "Could not open remote file for reading: %s", sftp_error_text(sc, rc));
            sftp_fail(sc, sftp_error(sc, rc));
            break;
        }
        sc->state = St::DownloadStat;
        break;
    case St::DownloadStat: {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        rc = libssh2_sftp_stat_ex(sc->sftp_session, sp->path, unsigned(strlen(sp->path)), LIBSSH2_SFTP_STAT,
                                  &attrs);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (rc == LIBSSH2_ERROR_ALLOC) {
            sftp_fail(sc, TELKE_OUT_OF_MEMORY);
            break;
        }
        if (rc || !(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) || attrs.filesize == 0) {
            // Unknown size: read until the server reports the end.
            t->req.size = -1;
            t->req.max_download = -1;
            Telk_pgrs_set_download_size(t, -1);
            Telk_xfer_setup1(t, KEEP_RECV, -1, false);
            sc->orig_waitfor = KEEP_RECV;
            t->select_bits = SELECT_READABLE;
        } else {
            TELKcode r = download_setup(t, sc, int64_t(attrs.filesize));
            if (r != TELKE_OK) {
                sftp_fail(sc, r);
                break;
            }
        }
        sc->state = St::Stop;
        break;
    }
    case St::SftpClose:
        rc = close_handle(t, sc);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (sp)
            tfree_and_null(sp->path);
        if (sc->nextstate != St::None && sc->nextstate != St::SftpClose) {
            sc->state = sc->nextstate;
            sc->nextstate = St::SftpClose;
        } else {
            sc->state = St::Stop;
            return sc->actualcode;
        }
        break;
    case St::SftpShutdown:
        rc = close_handle(t, sc);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (sc->sftp_session) {
            rc = libssh2_sftp_shutdown(sc->sftp_session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            if (rc < 0)
                Telk_infof(t, "Failed to stop libssh2 sftp subsystem");
            sc->sftp_session = nullptr;
        }
        tfree_and_null(sc->homedir);
        sc->state = St::SessionDisconnect;
        break;

    // SCP.
    case St::ScpTransInit:
        if (t->state.upload) {
            if (t->infile_size < 0) {
                Telk_failf(t, "SCP requires a known file size for upload");
                fail_to(sc, St::ScpChannelFree, TELKE_UPLOAD_FAILED);
                break;
            }
            sc->state = St::ScpUploadInit;
        } else {
            sc->state = St::ScpDownloadInit;
        }
        break;
    case St::ScpUploadInit:
        sc->channel = libssh2_scp_send64(sc->session, sp->path, int(t->set.new_file_perms & 0777),
                                         libssh2_int64_t(t->infile_size), 0, 0);
        if (!sc->channel) {
            rc = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            char const* msg = last_error(sc);
            Telk_failf(t, "%s", msg);
            TELKcode code = Telk_ssh_error(rc);
            if (code == TELKE_REMOTE_FILE_NOT_FOUND || code == TELKE_SSH || code == TELKE_OK)
                code = TELKE_UPLOAD_FAILED;
            fail_to(sc, St::ScpChannelFree, code);
            break;
        }
        sc->scp_end_sent = false;
        Telk_pgrs_set_upload_size(t, t->infile_size);
        Telk_xfer_setup1(t, KEEP_SEND, -1, false);
        sc->orig_waitfor = KEEP_SEND;
        t->select_bits = SELECT_WRITABLE;
        sc->state = St::Stop;
        break;
    case St::ScpDownloadInit: {
        libssh2_struct_stat sb{};
        sc->channel = libssh2_scp_recv2(sc->session, sp->path, &sb);
        if (!sc->channel) {
            rc = libssh2_session_last_errno(sc->session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            char const* msg = last_error(sc);
            Telk_failf(t, "%s", msg);
            TELKcode code = Telk_ssh_error(rc);
            fail_to(sc, St::ScpChannelFree, code == TELKE_OK ? TELKE_SSH : code);
            break;
        }
        int64_t size = int64_t(sb.st_size);
        t->req.max_download = size;
        Telk_pgrs_set_download_size(t, size);
        if (size == 0)
            Telk_xfer_setup_nop(t);
        else
            Telk_xfer_setup1(t, KEEP_RECV, size, false);
        sc->orig_waitfor = KEEP_RECV;
        t->select_bits = SELECT_READABLE;
        sc->state = St::Stop;
        break;
    }
    case St::ScpDone: sc->state = t->state.upload ? St::ScpSendEof : St::ScpChannelFree; break;
    case St::ScpSendEof:
    case St::ScpWaitEof:
    case St::ScpWaitClose: {
        char const* what = nullptr;
        St next = St::ScpChannelFree;
        rc = sc->channel ? scp_end_call(sc, &what, &next) : 0;
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        // The remote end may have refused the file: a failing end is a failed upload.
        if (rc) {
            Telk_infof(t, "%s: %d %s", what, rc, last_error(sc));
            if (sc->actualcode == TELKE_OK)
                sc->actualcode = TELKE_SSH;
        } else if (sc->channel && sc->state == St::ScpWaitClose &&
                   libssh2_channel_get_exit_status(sc->channel) && sc->actualcode == TELKE_OK) {
            Telk_failf(t, "the remote end rejected the upload");
            sc->actualcode = TELKE_SSH;
        }
        sc->state = sc->channel ? next : St::ScpChannelFree;
        break;
    }
    case St::ScpChannelFree:
        rc = free_channel(t, sc);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (sp)
            tfree_and_null(sp->path);
        sc->state = St::Stop;
        return sc->actualcode;

    // The end of the session.
    case St::SessionDisconnect:
        rc = free_channel(t, sc);
        SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
        if (sc->session) {
            rc = libssh2_session_disconnect_ex(sc->session, SSH_DISCONNECT_BY_APPLICATION, "Shutdown", "");
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            if (rc < 0)
                Telk_infof(t, "Failed to disconnect libssh2 session: %d %s", rc, last_error(sc));
        }
        tfree_and_null(sc->homedir);
        sc->state = St::SessionFree;
        break;
    case St::SessionFree: {
        if (sc->kh) {
            libssh2_knownhost_free(sc->kh);
            sc->kh = nullptr;
        }
        if (sc->agent) {
            rc = libssh2_agent_disconnect(sc->agent);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            if (rc < 0)
                Telk_infof(t, "Failed to disconnect from libssh2 agent: %d %s", rc, last_error(sc));
            libssh2_agent_free(sc->agent);
            sc->agent = nullptr;
            sc->identity = nullptr;
            sc->prev_identity = nullptr;
        }
        if (sc->session) {
            rc = libssh2_session_free(sc->session);
            SSH_AGAIN_IF(rc == LIBSSH2_ERROR_EAGAIN);
            if (rc < 0)
                Telk_infof(t, "Failed to free libssh2 session: %d", rc);
            sc->session = nullptr;
            sc->sftp_session = nullptr;
            sc->handle = nullptr;
            sc->channel = nullptr;
        }
        tfree_and_null(sc->privkey);
        tfree_and_null(sc->pubkey);
        wipe_free(sc->passphrase);
        Telk_sftp_quote_free(&sc->quote);
        tfree_and_null(sc->homedir);
        conn->bits.close = true;
        sc->state = St::Stop;
        return sc->actualcode;
    }
    case St::Quit:
    default: sc->state = St::Stop; break;
    }
#undef SSH_AGAIN_IF
    return TELKE_OK;
}

void set_waitfor(SshConn* sc, bool blocked)
{
    int dir = blocked && sc->session ? libssh2_session_block_directions(sc->session) : 0;
    if (dir)
        sc->waitfor = ((dir & LIBSSH2_SESSION_BLOCK_INBOUND) ? KEEP_RECV : 0) |
                      ((dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? KEEP_SEND : 0);
    else
        sc->waitfor = sc->orig_waitfor;
}

// Runs steps until the state machine stops, blocks or fails.
TELKcode run_nonblocking(Transfer* t, SshConn* sc, bool* done)
{
    TELKcode rc;
    bool blocked = false;
    do {
        rc = step(t, sc, &blocked);
    } while (rc == TELKE_OK && sc->state != St::Stop && !blocked);
    set_waitfor(sc, blocked);
    *done = sc->state == St::Stop;
    return rc;
}

// Runs the state machine to its stop, waiting on the socket in between: for the ends of transfers
// and of connections. In disconnect mode it gives up quietly after a second.
TELKcode run_blocking(Transfer* t, SshConn* sc, bool disconnect)
{
    TimePoint start = Telk_now();
    TELKcode rc = TELKE_OK;
    while (sc->state != St::Stop && rc == TELKE_OK) {
        bool blocked = false;
        rc = step(t, sc, &blocked);
        if (rc != TELKE_OK)
            break;
        TimePoint now = Telk_now();
        int64_t wait_ms = DISCONNECT_WAIT_MS;
        if (!disconnect) {
            if (Telk_pgrs_update(t) != TELKE_OK)
                return TELKE_ABORTED_BY_CALLBACK;
            rc = Telk_pgrs_speedcheck(t, now);
            if (rc != TELKE_OK)
                break;
            int64_t left = Telk_timeleft(t, &now, false);
            if (left < 0) {
                Telk_failf(t, "Operation timed out");
                return TELKE_OPERATION_TIMEDOUT;
            }
            if (left > 0 && left < wait_ms)
                wait_ms = left;
        } else if (Telk_timediff_ms(now, start) > DISCONNECT_WAIT_MS) {
            Telk_infof(t, "Disconnect timed out");
            break;
        }
        if (blocked && sc->session) {
            int dir = libssh2_session_block_directions(sc->session);
            telk_socket_t sock = sc->conn->sock[FIRSTSOCKET];
            if (dir)
                (void)Telk_socket_check(
                    (dir & LIBSSH2_SESSION_BLOCK_INBOUND) ? sock : TELK_SOCKET_BAD, TELK_SOCKET_BAD,
                    (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? sock : TELK_SOCKET_BAD, wait_ms);
        }
    }
    return rc;
}

// Runs a libssh2 call that may block until it has finished: a few short waits for the socket, then
// once more in blocking mode with a deadline.
template <class Call> int finish_call(SshConn* sc, telk_socket_t sock, Call call)
{
    int rc = call();
    for (int i = 0; rc == LIBSSH2_ERROR_EAGAIN && i < 10; ++i) {
        (void)Telk_socket_check(sock, TELK_SOCKET_BAD, sock, 10);
        rc = call();
    }
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        libssh2_session_set_timeout(sc->session, 100);
        libssh2_session_set_blocking(sc->session, 1);
        rc = call();
        libssh2_session_set_blocking(sc->session, 0);
    }
    return rc;
}

// Takes the SSH state from the connection and releases everything of it that is still held.
void conn_state_free(Connection* conn)
{
    SshConn* sc = conn_state(conn);
    if (!sc)
        return;
    void* taken = Telk_conn_proto_take(conn, sc->sftp ? &Telk_sftp_handler : &Telk_scp_handler);
    (void)taken; // sc itself
    if (sc->kh)
        libssh2_knownhost_free(sc->kh);
    if (sc->agent) {
        (void)libssh2_agent_disconnect(sc->agent);
        libssh2_agent_free(sc->agent);
    }
    if (sc->session) {
        // What the goodbye did not release (an SFTP session whose open file never closed, channels)
        // still has messages to send: a short wait for the socket, then once more blocking with a
        // deadline, so that nothing is left behind.
        libssh2_session_set_blocking(sc->session, 0);
        telk_socket_t sock = sc->conn->sock[FIRSTSOCKET];
        if (sc->handle)
            (void)finish_call(sc, sock, [sc] { return libssh2_sftp_close(sc->handle); });
        if (sc->sftp_session)
            (void)finish_call(sc, sock, [sc] { return libssh2_sftp_shutdown(sc->sftp_session); });
        (void)finish_call(sc, sock, [sc] { return libssh2_session_free(sc->session); });
    }
    tfree(sc->rbuf);
    tfree(sc->known_hosts);
    tfree(sc->trusted_with);
    tfree(sc->privkey);
    tfree(sc->pubkey);
    wipe_free(sc->passphrase);
    tfree(sc->homedir);
    Telk_sftp_quote_free(&sc->quote);
    destroy(sc);
}

// The remote path of the current URL, percent-decoded (no zero byte) and with the "~" rule applied.
TELKcode working_path(Transfer* t, SshConn* sc, char** out)
{
    *out = nullptr;
    UrlRecord* u = create<UrlRecord>();
    if (!u)
        return TELKE_OUT_OF_MEMORY;
    char* raw = nullptr;
    TELKUcode uc = Telk_url_set(u, TELKUPART_URL, t->change.url, TELKU_ANY_SCHEME);
    if (uc == TELKUE_OK)
        uc = Telk_url_get(u, TELKUPART_PATH, &raw, 0);
    destroy(u);
    if (uc != TELKUE_OK)
        return uc == TELKUE_OUT_OF_MEMORY ? TELKE_OUT_OF_MEMORY : TELKE_URL_MALFORMAT;
    char* decoded = nullptr;
    size_t len = 0;
    TELKcode rc = url_decode(raw, 0, &decoded, &len, DECODE_REJECT_ZERO);
    tfree(raw);
    if (rc != TELKE_OK)
        return rc;
    if (len > 100000) {
        tfree(decoded);
        return TELKE_URL_MALFORMAT;
    }
    rc = Telk_ssh_working_path(decoded, sc->homedir, !sc->sftp, out);
    tfree(decoded);
    return rc;
}

TELKcode ssh_done(Transfer* t, TELKcode status)
{
    SshConn* sc = conn_state(t->conn);
    TELKcode result = status;
    if (sc && status == TELKE_OK && sc->session)
        result = run_blocking(t, sc, false);
    if (sc) {
        sc->waitfor = 0;
        sc->orig_waitfor = 0;
    }
    if (SshTransfer* sp = xfer_state(t)) {
        tfree_and_null(sp->path);
        sp->line.free();
        sp->link.free();
    }
    return result;
}

TELKcode ssh_disconnect(Transfer* t, Connection* conn, St first)
{
    SshConn* sc = conn_state(conn);
    if (!sc)
        return TELKE_OK;
    if (sc->session && t) {
        sc->actualcode = TELKE_OK;
        sc->state = first;
        (void)run_blocking(t, sc, true);
    }
    conn_state_free(conn);
    return TELKE_OK;
}

// Data functions: the engine receives and sends through these once a transfer is set up, SFTP on the
// open file, SCP on the channel. Would-block is -1 with TELKE_AGAIN.
ssize_t io_result(SshConn* sc, ssize_t n, TELKcode* err)
{
    set_waitfor(sc, n == LIBSSH2_ERROR_EAGAIN);
    if (n < 0) {
        *err = sc->sftp ? sftp_error(sc, int(n)) : Telk_ssh_error(int(n));
        if (*err == TELKE_OK)
            *err = TELKE_SSH;
        return -1;
    }
    *err = TELKE_OK;
    return n;
}

// Hands out what the read block holds, reading the next block when it is empty.
ssize_t sftp_read_buffered(SshConn* sc, char* buf, size_t len)
{
    if (sc->rbuf_pos == sc->rbuf_len) {
        if (!sc->rbuf && !(sc->rbuf = static_cast<char*>(tmalloc(SFTP_READ_SIZE))))
            return LIBSSH2_ERROR_ALLOC;
        ssize_t n = libssh2_sftp_read(sc->handle, sc->rbuf, SFTP_READ_SIZE);
        if (n <= 0)
            return n;
        sc->rbuf_len = size_t(n);
        sc->rbuf_pos = 0;
    }
    size_t take = sc->rbuf_len - sc->rbuf_pos < len ? sc->rbuf_len - sc->rbuf_pos : len;
    memcpy(buf, sc->rbuf + sc->rbuf_pos, take);
    sc->rbuf_pos += take;
    return ssize_t(take);
}

ssize_t ssh_recv(Transfer* t, int, char* buf, size_t len, TELKcode* err)
{
    SshConn* sc = conn_state(t->conn);
    ssize_t n = sc->sftp ? sftp_read_buffered(sc, buf, len) : libssh2_channel_read(sc->channel, buf, len);
    return io_result(sc, n, err);
}

ssize_t ssh_send(Transfer* t, int, void const* buf, size_t len, bool, TELKcode* err)
{
    SshConn* sc = conn_state(t->conn);
    char const* data = static_cast<char const*>(buf);
    ssize_t n =
        sc->sftp ? libssh2_sftp_write(sc->handle, data, len) : libssh2_channel_write(sc->channel, data, len);
    return io_result(sc, n, err);
}

TELKcode ssh_setup_connection(Transfer* t, Connection*)
{
    if (t->req.proto && t->req.proto_release == xfer_release)
        return TELKE_OK;
    Telk_req_proto_release(t);
    SshTransfer* sp = create<SshTransfer>();
    if (!sp)
        return TELKE_OUT_OF_MEMORY;
    t->req.proto = sp;
    t->req.proto_release = xfer_release;
    return TELKE_OK;
}

TELKcode ssh_connect(Transfer* t, bool* done)
{
    *done = false;
    Connection* conn = t->conn;
    TELK_TRY(ssh_setup_connection(t, conn));
    Telk_conncontrol(conn, CONNCTRL_KEEP);
    SshConn* sc = create<SshConn>();
    if (!sc)
        return TELKE_OUT_OF_MEMORY;
    sc->conn = conn;
    sc->current = t;
    sc->sftp = conn->handler->protocol & PROTO_SFTP;
    Telk_conn_proto_set(t, conn, sc->sftp ? &Telk_sftp_handler : &Telk_scp_handler, sc);
    if (conn->user)
        Telk_infof(t, "User: '%s'", conn->user);
    else
        Telk_infof(t, "User: NULL");
    sc->session = libssh2_session_init_ex(ssh_alloc, ssh_free, ssh_realloc, sc);
    if (!sc->session) {
        Telk_failf(t, "Failure initialising ssh session");
        conn_state_free(conn);
        return TELKE_FAILED_INIT;
    }
    if (t->set.server_response_timeout > 0)
        libssh2_session_set_timeout(sc->session, long(t->set.server_response_timeout / 1000 * 1000));
    if (conn->bits.httpproxy && Telk_proxy_is_https(conn->http_proxy.proxytype)) {
        Telk_failf(t, "SSH through an HTTPS proxy is not supported");
        conn_state_free(conn);
        return TELKE_NOT_BUILT_IN;
    }
    conn->recv[FIRSTSOCKET] = ssh_recv;
    conn->send[FIRSTSOCKET] = ssh_send;
    if (t->set.bits2.ssh_compression && libssh2_session_flag(sc->session, LIBSSH2_FLAG_COMPRESS, 1) < 0)
        Telk_infof(t, "Failed to enable compression for ssh session");

    // Host keys are always checked: without a file named, the user's own known-hosts file.
    char const* file = t->set.str[STRING_SSH_KNOWNHOSTS];
    if (file) {
        sc->known_hosts = tstrdup(file);
    } else if (char* home = telk_getenv("HOME")) {
        sc->known_hosts = Telk_aprintf("%s/.ssh/known_hosts", home);
        tfree(home);
    }
    if ((file || sc->known_hosts) && !sc->known_hosts) {
        conn_state_free(conn);
        return TELKE_OUT_OF_MEMORY;
    }
    if (sc->known_hosts) {
        sc->kh = libssh2_knownhost_init(sc->session);
        if (!sc->kh) {
            conn_state_free(conn);
            return TELKE_FAILED_INIT;
        }
        int n = libssh2_knownhost_readfile(sc->kh, sc->known_hosts, LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        if (n < 0)
            Telk_infof(t, "Failed to read known hosts from %s", sc->known_hosts);
        else
            sc->known_hosts_read = true;
    }
    sc->state = St::Init;
    sc->orig_waitfor = KEEP_RECV;
    return run_nonblocking(t, sc, done);
}

TELKcode ssh_multi_statemach(Transfer* t, bool* done)
{
    *done = false;
    SshConn* sc = conn_state(t->conn);
    if (!sc)
        return TELKE_FAILED_INIT;
    return run_nonblocking(t, sc, done);
}

TELKcode ssh_do(Transfer* t, bool* done)
{
    *done = false;
    SshConn* sc = conn_state(t->conn);
    if (!sc || !sc->session)
        return TELKE_FAILED_INIT;
    TELK_TRY(ssh_setup_connection(t, t->conn));
    TELK_TRY(Telk_req_start(t));
    Telk_xfer_setup_nop(t);
    SshTransfer* sp = xfer_state(t);
    sc->second_create_dirs = false;
    sc->actualcode = TELKE_OK;
    sc->nextstate = St::None;
    sc->orig_waitfor = KEEP_RECV;
    t->req.size = -1;
    Telk_pgrs_set_upload_size(t, -1);
    Telk_pgrs_set_download_size(t, -1);
    tfree_and_null(sp->path);
    TELKcode rc = working_path(t, sc, &sp->path);
    if (rc != TELKE_OK)
        return rc;
    sc->state = sc->sftp ? St::QuoteInit : St::ScpTransInit;
    return run_nonblocking(t, sc, done);
}

TELKcode ssh_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    SshConn* sc = conn_state(conn);
    unsigned w = sc ? sc->waitfor : 0;
    if (!w)
        w = (t->req.keepon & KEEP_SEND) && !(t->req.keepon & KEEP_RECV) ? KEEP_SEND : KEEP_RECV;
    Telk_pollset_set(t, ps, conn->sock[FIRSTSOCKET], w & KEEP_RECV, w & KEEP_SEND);
    return TELKE_OK;
}

// A pooled connection is dead when its socket is. Input waiting on an idle SSH connection is normal
// (the server's end of a channel freed early, its keep-alive requests): libssh2 reads it with the
// next request.
unsigned ssh_check_connection(Transfer* t, Connection* conn, unsigned checks)
{
    SshConn* sc = conn_state(conn);
    if (checks & CONNCHECK_REUSE) {
        // Out of memory while comparing: refuse, a new connection checks the key afresh.
        char* mine = trust_text(t);
        bool same = mine && sc && sc->trusted_with && !strcmp(mine, sc->trusted_with);
        tfree(mine);
        return same ? 0 : CONNRESULT_REFUSE;
    }
    if (!(checks & CONNCHECK_ISDEAD))
        return 0;
    bool input_pending = false;
    if (!sc || !sc->session || !Telk_conn_is_alive(t, conn, &input_pending))
        return CONNRESULT_DEAD;
    // Readable may also mean the server has closed: then nothing but the end is there.
    char byte;
    if (input_pending && recv(conn->sock[FIRSTSOCKET], &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        return CONNRESULT_DEAD;
    return 0;
}

void ssh_attach(Transfer* t, Connection* conn)
{
    if (SshConn* sc = conn_state(conn))
        sc->current = t;
}

TELKcode scp_done(Transfer* t, TELKcode status, bool)
{
    SshConn* sc = conn_state(t->conn);
    if (sc && status == TELKE_OK)
        sc->state = St::ScpDone;
    return ssh_done(t, status);
}

TELKcode sftp_done(Transfer* t, TELKcode status, bool premature)
{
    SshConn* sc = conn_state(t->conn);
    if (sc && status == TELKE_OK) {
        if (!premature && t->set.postquote && !t->conn->bits.retry)
            sc->nextstate = St::PostquoteInit;
        else
            sc->nextstate = St::None;
        sc->state = St::SftpClose;
    }
    return ssh_done(t, status);
}

TELKcode scp_disconnect(Transfer* t, Connection* conn, bool)
{
    return ssh_disconnect(t, conn, St::SessionDisconnect);
}

TELKcode sftp_disconnect(Transfer* t, Connection* conn, bool)
{
    return ssh_disconnect(t, conn, St::SftpShutdown);
}

// SCP and SFTP share everything but the end of a transfer and of a connection.
constexpr uint32_t kSshFlags = PROTO_FLAG_BIT2 | PROTO_FLAG_BIT3 | PROTO_FLAG_BIT6;
static_assert(kSshFlags == 0x4C);

constexpr ProtocolHandler ssh_descriptor(char const* scheme, uint32_t protocol,
                                         TELKcode (*done)(Transfer*, TELKcode, bool),
                                         TELKcode (*disconnect)(Transfer*, Connection*, bool))
{
    ProtocolHandler h = Telk_protocol_descriptor(scheme, 22, protocol, protocol, kSshFlags);
    h.setup_connection = ssh_setup_connection;
    h.do_it = ssh_do;
    h.done = done;
    h.protocol_connect = ssh_connect;
    h.protocol_connecting = ssh_multi_statemach;
    h.doing = ssh_multi_statemach;
    h.pollset_protocol_connect = ssh_pollset;
    h.pollset_doing = ssh_pollset;
    h.pollset_performing = ssh_pollset;
    h.disconnect = disconnect;
    h.check_connection = ssh_check_connection;
    h.attach = ssh_attach;
    return h;
}

} // namespace

constinit ProtocolHandler const Telk_scp_handler = ssh_descriptor("SCP", PROTO_SCP, scp_done, scp_disconnect);
constinit ProtocolHandler const Telk_sftp_handler =
    ssh_descriptor("SFTP", PROTO_SFTP, sftp_done, sftp_disconnect);

} // namespace telk

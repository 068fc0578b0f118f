// The OpenSSL backend: contexts and connections built from the TLS settings, a BIO that moves the
// encrypted bytes through the filter below, the non-blocking handshake, application data and the
// close-notify exchange.
#include "vtls/openssl/openssl.h"

#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/origin.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/protocol.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/mprintf.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

// Engines are deprecated in OpenSSL 3 but remain its way to reach hardware keys.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/engine.h>
#pragma GCC diagnostic pop

namespace telk {

namespace {

// ---- Key log

FILE* keylog_file = nullptr; // process-wide; opened and closed under the global lock
// Handed to setvbuf(), so it has to exist for as long as keylog_file is open.
char keylog_buffer[4096];

// Opens the key log once, if SSLKEYLOGFILE names a file. Every failure leaves keylog_file null,
// and ctx_setup() then installs no callback.
void keylog_open()
{
    if (keylog_file)
        return;
    // secure_getenv() answers null in a set-user-ID program, so the variable has no effect there.
    char const* name = secure_getenv("SSLKEYLOGFILE");
    if (!name || !*name)
        return;
    // Key material: readable by the owner only, appended, never through a symbolic link.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    keylog_file = fdopen(fd, "a");
    if (!keylog_file) {
        // fdopen() takes the descriptor over only when it succeeds.
        close(fd);
        return;
    }
    // Line buffering brings each secret into the file as soon as its line is complete. It has to
    // be set before the first write.
    if (setvbuf(keylog_file, keylog_buffer, _IOLBF, sizeof keylog_buffer)) {
        fclose(keylog_file);
        keylog_file = nullptr;
    }
}

void keylog_close()
{
    if (keylog_file) {
        fclose(keylog_file);
        keylog_file = nullptr;
    }
}

void keylog_callback(SSL const*, char const* line)
{
    if (!keylog_file || !line)
        return;
    size_t len = strlen(line);
    // 254 bytes plus a newline and the NUL fill buf exactly. An empty or longer line is dropped,
    // not cut.
    if (len < 1 || len > 254)
        return;
    char buf[256];
    memcpy(buf, line, len);
    if (buf[len - 1] != '\n')
        buf[len++] = '\n';
    buf[len] = '\0';
    // The line goes out in one call, so that lines from connections on other threads do not mix
    // into it.
    fputs(buf, keylog_file);
}

// ---- Texts

char const* ssl_error_name(int err)
{
    // Indexed by the SSL_ERROR_* value, so the order has to follow OpenSSL's numbers 0 to 10.
    // Later codes, such as SSL_ERROR_WANT_RETRY_VERIFY, get the fallback text.
    static constexpr char const* names[] = {"SSL_ERROR_NONE",
                                            "SSL_ERROR_SSL",
                                            "SSL_ERROR_WANT_READ",
                                            "SSL_ERROR_WANT_WRITE",
                                            "SSL_ERROR_WANT_X509_LOOKUP",
                                            "SSL_ERROR_SYSCALL",
                                            "SSL_ERROR_ZERO_RETURN",
                                            "SSL_ERROR_WANT_CONNECT",
                                            "SSL_ERROR_WANT_ACCEPT",
                                            "SSL_ERROR_WANT_ASYNC",
                                            "SSL_ERROR_WANT_ASYNC_JOB"};
    if (err >= 0 && size_t(err) < sizeof names / sizeof names[0])
        return names[err];
    return "SSL_ERROR unknown";
}

// Null for a version not listed; msg_callback() then prints the number in hex.
char const* tls_version_name(int version)
{
    switch (version) {
    case SSL2_VERSION: return "SSLv2";
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLSv1.0";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_3_VERSION: return "TLSv1.3";
    default: return nullptr;
    }
}

char const* handshake_name(int type)
{
    switch (type) {
    case 0: return "Hello request";
    case 1: return "Client hello";
    case 2: return "Server hello";
    case 4: return "Newsession Ticket";
    case 5: return "End of early data";
    case 8: return "Encrypted Extensions";
    case 11: return "Certificate";
    case 12: return "Server key exchange";
    case 13: return "Request CERT";
    case 14: return "Server finished";
    case 15: return "CERT verify";
    case 16: return "Client key exchange";
    case 20: return "Finished";
    case 22: return "Certificate Status";
    case 23: return "Supplemental data";
    case 24: return "Key update";
    case 67: return "Next protocol";
    case 254: return "Message hash";
    default: return "Unknown";
    }
}

// Handshake traffic for the debug callback.
void msg_callback(int direction, int version, int content_type, void const* buf, size_t len, SSL*,
                  void* userp)
{
    // userp is the filter set in ctx_setup(). The transfer comes from call_data, which CallData
    // sets for the length of an operation, so outside of one nothing is reported.
    auto* cf = static_cast<ConnFilter*>(userp);
    Transfer* t = cf && cf->ctx ? tls_ctx(cf)->call_data : nullptr;
    if (!t || !t->set.fdebug || direction > 1)
        return;
    telk_infotype type = direction ? TELKINFO_SSL_DATA_OUT : TELKINFO_SSL_DATA_IN;
    if (version == 0) {
        Telk_debug_data(t, type, static_cast<char const*>(buf), len);
        return;
    }
    // These go out as bare data, without a line of text before them.
    if (content_type == 256 || content_type == 257) {
        Telk_debug_data(t, type, static_cast<char const*>(buf), len);
        return;
    }
    char vbuf[16];
    char const* vname = tls_version_name(version);
    if (!vname) {
        telk_msnprintf(vbuf, sizeof vbuf, "(%x)", version);
        vname = vbuf;
    }
    char const* record = "";
    // Record names are looked up only for major version 3, which runs from SSLv3 (0x300) to TLS
    // 1.3 (0x304).
    if (version >= 0x300 && version <= 0x3FF) {
        switch (content_type) {
        case 0: record = ""; break;
        case SSL3_RT_CHANGE_CIPHER_SPEC: record = "TLS change cipher"; break;
        case SSL3_RT_ALERT: record = "TLS alert"; break;
        case SSL3_RT_HANDSHAKE: record = "TLS handshake"; break;
        case SSL3_RT_APPLICATION_DATA: record = "TLS app data"; break;
        default: record = "TLS Unknown"; break;
        }
    }
    unsigned char const* p = static_cast<unsigned char const*>(buf);
    // An empty message has no first byte to read, so it is shown as type 0.
    int msg_type = len ? p[0] : 0;
    char const* msg_name = "Unknown";
    if (content_type == SSL3_RT_CHANGE_CIPHER_SPEC) {
        msg_name = "Change cipher spec";
    } else if (content_type == SSL3_RT_ALERT) {
        // An alert is two bytes, level and description, and the lookup uses the low byte: 2 and 40
        // give 0x228, whose low byte 40 is the handshake failure.
        msg_name = len >= 2 ? SSL_alert_desc_string_long((p[0] << 8) | p[1]) : "Unknown";
    } else if (version >= 0x300 && version <= 0x3FF) {
        msg_name = handshake_name(msg_type);
    }
    char text[512];
    int n = telk_msnprintf(text, sizeof text, "%s (%s), %s, %s (%d):\n", vname, direction ? "OUT" : "IN",
                           record, msg_name, msg_type);
    if (n > 0)
        Telk_debug_data(t, TELKINFO_TEXT, text, size_t(n));
    Telk_debug_data(t, type, static_cast<char const*>(buf), len);
}

// ---- The BIO over the filter below

int bio_create(BIO* bio)
{
    BIO_set_shutdown(bio, 1);
    // OpenSSL refuses to read or write through a BIO whose init flag is not set. The filter itself
    // comes later, from bio_attach(); until then bio_read() and bio_write() answer 0.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bio_destroy(BIO* bio)
{
    // The BIO only points at the filter and does not own it, so there is nothing to free.
    return bio ? 1 : 0;
}

long bio_ctrl(BIO* bio, int cmd, long num, void*)
{
    auto* cf = static_cast<ConnFilter*>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_EOF: return !cf || !cf->next || !cf->next->connected ? 1 : 0;
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(bio, int(num)); return 1;
    // bio_write() hands its bytes straight to the filter below, so nothing is left to flush. The
    // answer still has to be 1, because OpenSSL flushes during the handshake and takes 0 as a
    // failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    default: return 0;
    }
}

// OpenSSL calls this from inside SSL_connect(), SSL_read(), SSL_write() or SSL_shutdown() to send
// encrypted bytes. All it can pass back is -1 and a retry flag, so the real code is left in
// b->io_result for the function that made the outer call.
int bio_write(BIO* bio, char const* buf, int len)
{
    auto* cf = static_cast<ConnFilter*>(BIO_get_data(bio));
    if (len < 0 || !cf)
        return 0;
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    Transfer* t = ctx->call_data;
    TELKcode err = TELKE_SEND_ERROR;
    ssize_t n = Telk_conn_cf_send(cf->next, t, buf, size_t(len), false, &err);
    Telk_cf_trace(cf, t, "ossl_bio_cf_out_write(len=%d) -> %d, err=%d", len, int(n),
                  int(n < 0 ? err : TELKE_OK));
    // A flag left from an earlier call would make a hard failure look like a retry.
    BIO_clear_retry_flags(bio);
    b->io_result = n < 0 ? err : TELKE_OK;
    // With the flag set, SSL_get_error() answers SSL_ERROR_WANT_WRITE and the operation can be
    // repeated; without it the -1 counts as a broken connection.
    if (n < 0 && err == TELKE_AGAIN)
        BIO_set_retry_write(bio);
    return int(n);
}

// The counterpart of bio_write() for incoming bytes. A read of 0 is noted in ctx->peer_closed, by
// which recv_app_data() recognises a connection that ended without a close-notify.
int bio_read(BIO* bio, char* buf, int len)
{
    auto* cf = static_cast<ConnFilter*>(BIO_get_data(bio));
    if (!buf || len < 0 || !cf)
        return 0;
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    Transfer* t = ctx->call_data;
    TELKcode err = TELKE_RECV_ERROR;
    ssize_t n = Telk_conn_cf_recv(cf->next, t, buf, size_t(len), &err);
    Telk_cf_trace(cf, t, "ossl_bio_cf_in_read(len=%d) -> %d, err=%d", len, int(n),
                  int(n < 0 ? err : TELKE_OK));
    BIO_clear_retry_flags(bio);
    b->io_result = n < 0 ? err : TELKE_OK;
    if (n < 0 && err == TELKE_AGAIN)
        BIO_set_retry_read(bio);
    else if (n == 0)
        ctx->peer_closed = true;
    // The store must be ready before OpenSSL sees anything of the server; its failure is a hard error
    // of this read, not a retry.
    if (t) {
        TELKcode rc = Telk_ossl_ca_store_setup(cf, t);
        if (rc != TELKE_OK) {
            // The read above may have set the retry flag; left up, it would make the handshake
            // wait instead of fail.
            BIO_clear_retry_flags(bio);
            // connect_failure() and recv_app_data() pass on a code that is not one of the plain
            // transport codes, so the caller learns the real cause.
            b->io_result = rc;
            return -1;
        }
    }
    return int(n);
}

// The table is made on the filter's first bio_attach() and has to outlive the BIOs made from it;
// close_session() frees it.
BIO_METHOD* bio_method_create()
{
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "OpenSSL CF BIO");
    if (!m)
        return nullptr;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
}

// ---- Context set-up

// A new session from the server goes to the session cache; OpenSSL keeps ownership of it (answer 0).
int new_session_callback(SSL* ssl, SSL_SESSION* session)
{
    // A TLS 1.3 server sends its sessions after the handshake, so this may run inside SSL_read()
    // under recv_app_data(). The filter comes from the app data set in ctx_setup(), the transfer
    // from call_data.
    auto* cf = static_cast<ConnFilter*>(SSL_get_app_data(ssl));
    Transfer* t = cf && cf->ctx ? tls_ctx(cf)->call_data : nullptr;
    if (!t)
        return 0;
    TlsConfig cfg;
    Telk_ssl_cf_easy_config(cf, t, &cfg);
    if (!cfg.primary.cache_session)
        return 0;
    // The first call only measures. The second one writes and moves p to the end of the data,
    // which is why der keeps the start.
    int len = i2d_SSL_SESSION(session, nullptr);
    if (len <= 0)
        return 0;
    auto* der = static_cast<unsigned char*>(tmalloc(size_t(len)));
    if (!der)
        return 0;
    unsigned char* p = der;
    if (i2d_SSL_SESSION(session, &p) != len) {
        tfree(der);
        return 0;
    }
    // The session carries a lifetime in seconds, while the cache is given the moment at which it
    // ends.
    int64_t expires = int64_t(time(nullptr)) + int64_t(SSL_SESSION_get_timeout(session));
    Telk_ssl_session_put(cf, t, der, size_t(len), SSL_version(ssl), expires,
                         SSL_SESSION_get_max_early_data(session));
    return 0;
}

// Resumes a cached session of the peer when there is one. Early data would need the deferred
// handshake, which comes with the session cache: until then a resumed session never defers it.
void resume_session(ConnFilter* cf, Transfer* t)
{
    // No failure in here is fatal: without a usable session SSL_connect() does a full handshake.
    // It needs b->ssl and has to run before SSL_connect(). What a failure leaves in the error
    // queue is cleared by connect_step().
    OsslBackendData* b = ossl_data(cf);
    TlsSessionTaken taken;
    if (!Telk_ssl_session_take(cf, t, &taken))
        return;
    // A copy, because d2i_SSL_SESSION() advances the pointer it is given; taken has to go back to
    // the cache unchanged.
    unsigned char const* p = taken.der;
    SSL_SESSION* session = taken.der ? d2i_SSL_SESSION(nullptr, &p, long(taken.der_len)) : nullptr;
    if (!session) {
        Telk_infof(t, "SSL session not accepted by OpenSSL, continuing without");
    } else if (!SSL_set_session(b->ssl, session)) {
        char err[256];
        Telk_infof(t, "SSL: SSL_set_session not accepted, continuing without: %s",
                   Telk_ossl_strerror(ERR_get_error(), err, sizeof err));
    } else {
        Telk_infof(t, "SSL reusing session with ALPN '%s'", taken.alpn ? taken.alpn : "-");
        b->reused_session = true;
    }
    // SSL_set_session() takes a reference of its own, so this one is dropped whether or not the
    // session was accepted.
    if (session)
        SSL_SESSION_free(session);
    Telk_ssl_session_return(cf, t, &taken);
}

// 0 makes OpenSSL set no bound at that end of the range. The default setting ends up there; SSLv2
// and SSLv3 do not get this far, because ctx_setup() turns them away first.
int ossl_version(uint8_t v)
{
    switch (v) {
    case TELK_SSLVERSION_TLSv1:
    case TELK_SSLVERSION_TLSv1_0: return TLS1_VERSION;
    case TELK_SSLVERSION_TLSv1_1: return TLS1_1_VERSION;
    case TELK_SSLVERSION_TLSv1_2: return TLS1_2_VERSION;
    case TELK_SSLVERSION_TLSv1_3: return TLS1_3_VERSION;
    default: return 0;
    }
}

// Builds the SSL_CTX and then the SSL from it. The order matters, because SSL_new() copies
// settings such as the options and the protocol range; the certificate store is still read through
// the context, which is why it can be added during the handshake. Run again, it frees the old
// objects first. After a failure whatever was made stays in b, for the next run or close_session()
// to free.
TELKcode ctx_setup(ConnFilter* cf, Transfer* t)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    TlsPrimaryConfig const& conn_config = Telk_ssl_cf_conn_config(cf);
    TlsConfig cfg;
    Telk_ssl_cf_easy_config(cf, t, &cfg);

    if (RAND_status() != 1) {
        Telk_failf(t, "Insufficient randomness");
        return TELKE_SSL_CONNECT_ERROR;
    }
    *cfg.certverifyresult = X509_V_ERR_UNSPECIFIED;

    if (ctx->peer.transport != TRANSPORT_TCP) {
        Telk_failf(t, "unsupported transport %d in SSL init", ctx->peer.transport);
        return TELKE_SSL_CONNECT_ERROR;
    }
    switch (conn_config.version) {
    case TELK_SSLVERSION_SSLv2: Telk_failf(t, "No SSLv2 support"); return TELKE_NOT_BUILT_IN;
    case TELK_SSLVERSION_SSLv3: Telk_failf(t, "No SSLv3 support"); return TELKE_NOT_BUILT_IN;
    default:
        if (conn_config.version > TELK_SSLVERSION_TLSv1_3) {
            Telk_failf(t, "Unrecognized parameter passed via TELKOPT_SSLVERSION");
            return TELKE_SSL_CONNECT_ERROR;
        }
    }

    if (b->ctx)
        SSL_CTX_free(b->ctx);
    // The store went with the old context, so the new one has to be given its own.
    b->x509_store_setup = false;
    b->store_result = TELKE_OK;
    b->ctx = SSL_CTX_new(TLS_client_method());
    if (!b->ctx) {
        char err[256];
        Telk_failf(t, "SSL: could not create a context: %s",
                   Telk_ossl_strerror(ERR_peek_error(), err, sizeof err));
        return TELKE_OUT_OF_MEMORY;
    }
    if (t->set.fdebug && t->set.bits1.verbose) {
        SSL_CTX_set_msg_callback(b->ctx, msg_callback);
        SSL_CTX_set_msg_callback_arg(b->ctx, cf);
    }

    int min = ossl_version(conn_config.version);
    int max = 0;
    // The cap sits in the upper 16 bits: TELK_SSLVERSION_TLSv1_2 << 16 yields TLS1_2_VERSION. A
    // cap outside TLS 1.0 to 1.3 leaves max at 0, the highest version the library offers.
    uint32_t cap = conn_config.version_max >> 16;
    if (cap >= TELK_SSLVERSION_TLSv1_0 && cap <= TELK_SSLVERSION_TLSv1_3)
        max = ossl_version(uint8_t(cap));
    if (!SSL_CTX_set_min_proto_version(b->ctx, min) || !SSL_CTX_set_max_proto_version(b->ctx, max))
        return TELKE_SSL_CONNECT_ERROR;

    uint64_t options = SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET;
    // SSL_OP_ALL contains this bit, which turns off the empty fragments that protect the CBC
    // ciphers of TLS 1.0 against BEAST. It has to leave the mask before the call below, since
    // SSL_CTX_set_options() only adds bits.
    if (!(cfg.flags & TLSCFG_ENABLE_BEAST))
        options &= ~uint64_t(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    SSL_CTX_set_options(b->ctx, options);
    // After TELKE_AGAIN the caller may offer the same bytes from another address. Without this
    // mode OpenSSL would fail the repeated SSL_write() as a bad write retry.
    SSL_CTX_set_mode(b->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are read from the filter below in as large pieces as arrive, not header and body apart:
    // half the reads through the chain. What this buffers counts as pending data (SSL_has_pending).
    SSL_CTX_set_read_ahead(b->ctx, 1);

    if (conn_config.clientcert || conn_config.cert_blob || cfg.cert_type) {
        if (!Telk_ossl_client_cert(t, b->ctx, cfg))
            return TELKE_SSL_CERTPROBLEM;
    }
    // This list governs TLS 1.2 and below, so it is left alone when the minimum is already TLS
    // 1.3.
    if (conn_config.cipher_list && conn_config.version < TELK_SSLVERSION_TLSv1_3) {
        if (!SSL_CTX_set_cipher_list(b->ctx, conn_config.cipher_list)) {
            Telk_failf(t, "failed setting cipher list: %s", conn_config.cipher_list);
            return TELKE_SSL_CIPHER;
        }
        Telk_infof(t, "Cipher selection: %s", conn_config.cipher_list);
    }
    if (conn_config.cipher_list13 && (conn_config.version_max == 0 ||
                                      conn_config.version_max >= (uint32_t(TELK_SSLVERSION_TLSv1_3) << 16))) {
        if (!SSL_CTX_set_ciphersuites(b->ctx, conn_config.cipher_list13)) {
            Telk_failf(t, "failed setting TLS 1.3 cipher suite: %s", conn_config.cipher_list13);
            return TELKE_SSL_CIPHER;
        }
        Telk_infof(t, "TLS 1.3 cipher selection: %s", conn_config.cipher_list13);
    }
    // Announces that a TLS 1.3 server may ask for the client certificate after the handshake;
    // without it the server is not allowed to.
    SSL_CTX_set_post_handshake_auth(b->ctx, 1);
    if (conn_config.curves && !SSL_CTX_set1_groups_list(b->ctx, conn_config.curves)) {
        Telk_failf(t, "failed setting curves list: '%s'", conn_config.curves);
        return TELKE_SSL_CIPHER;
    }
    // TLS-SRP credentials are credentials: after a redirect they go only where the others may.
    if (conn_config.username &&
        Telk_origin_credentials_allowed(t, ctx->peer.hostname, ctx->peer.port,
                                        cf->conn->handler ? cf->conn->handler->protocol : 0)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Telk_infof(t, "Using TLS-SRP username: %s", conn_config.username);
        if (!SSL_CTX_set_srp_username(b->ctx, conn_config.username)) {
            Telk_failf(t, "Unable to set SRP username");
            return TELKE_BAD_FUNCTION_ARGUMENT;
        }
        if (!SSL_CTX_set_srp_password(b->ctx, conn_config.password)) {
            Telk_failf(t, "failed setting SRP password");
            return TELKE_BAD_FUNCTION_ARGUMENT;
        }
#pragma GCC diagnostic pop
        // A list set by the user stands as given. Only without one is the offer narrowed to the
        // suites that can use the SRP credentials.
        if (!conn_config.cipher_list) {
            Telk_infof(t, "Setting cipher list SRP");
            if (!SSL_CTX_set_cipher_list(b->ctx, "SRP")) {
                Telk_failf(t, "failed setting SRP cipher list");
                return TELKE_SSL_CIPHER;
            }
        }
    }
    // With SSL_VERIFY_PEER a bad certificate chain makes SSL_connect() itself fail, which
    // connect_failure() turns into a message. After a handshake that succeeds,
    // Telk_ossl_check_server_cert() runs in either mode.
    SSL_CTX_set_verify(b->ctx, conn_config.verifypeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (keylog_file)
        SSL_CTX_set_keylog_callback(b->ctx, keylog_callback);
    // On a client OpenSSL calls the new-session callback only with SSL_SESS_CACHE_CLIENT set;
    // NO_INTERNAL keeps it from storing the sessions itself as well.
    SSL_CTX_set_session_cache_mode(b->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(b->ctx, new_session_callback);

    if (cfg.fsslctx) {
        // Otherwise the store is set up during the handshake. Here it comes early, so that the
        // application's callback is given a context with its store in place.
        TELK_TRY(Telk_ossl_ca_store_setup(cf, t));
        // The previous mark is put back afterwards, not simply cleared, as this code may itself be
        // running under a callback.
        bool was = Telk_mark_in_callback(t, true);
        TELKcode rc = cfg.fsslctx(Telk_handle_of(t), b->ctx, cfg.fsslctxp);
        Telk_mark_in_callback(t, was);
        if (rc != TELKE_OK) {
            Telk_failf(t, "error signaled by ssl ctx callback");
            return rc;
        }
    }

    if (b->ssl)
        SSL_free(b->ssl);
    b->ssl = SSL_new(b->ctx);
    if (!b->ssl) {
        Telk_failf(t, "SSL: could not create a context (handle)");
        return TELKE_OUT_OF_MEMORY;
    }
    // new_session_callback() finds its filter through this.
    SSL_set_app_data(b->ssl, cf);
    if (conn_config.verifystatus)
        SSL_set_tlsext_status_type(b->ssl, TLSEXT_STATUSTYPE_ocsp);
    SSL_set_connect_state(b->ssl);
    b->server_cert = nullptr;
    if (ctx->peer.sni && !SSL_set_tlsext_host_name(b->ssl, ctx->peer.sni)) {
        Telk_failf(t, "Failed set SNI");
        return TELKE_SSL_CONNECT_ERROR;
    }
    b->reused_session = false;
    {
        TlsConfig cache_cfg;
        Telk_ssl_cf_easy_config(cf, t, &cache_cfg);
        if (cache_cfg.primary.cache_session)
            resume_session(cf, t);
    }

    if (ctx->alpn && ctx->alpn->count) {
        AlpnProtoBuf proto;
        if (Telk_alpn_to_proto_buf(&proto, ctx->alpn) != TELKE_OK) {
            Telk_failf(t, "Error determining ALPN");
            return TELKE_SSL_CONNECT_ERROR;
        }
        // The list is in wire form, with a length byte before each name: http/1.1 is the byte 8
        // and then eight characters. Unlike its neighbours this call answers 0 for success.
        if (SSL_set_alpn_protos(b->ssl, proto.data, unsigned(proto.len))) {
            Telk_failf(t, "Error setting ALPN");
            return TELKE_SSL_CONNECT_ERROR;
        }
    }
    return TELKE_OK;
}

TELKcode bio_attach(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    if (!b->bio_method)
        b->bio_method = bio_method_create();
    if (!b->bio_method)
        return TELKE_OUT_OF_MEMORY;
    BIO* bio = BIO_new(b->bio_method);
    if (!bio)
        return TELKE_OUT_OF_MEMORY;
    BIO_set_data(bio, cf);
    // One reference for each direction.
    BIO_up_ref(bio);
    // Each call takes over one reference, so nothing is left to free here; SSL_free() in
    // close_session() drops both.
    SSL_set0_rbio(b->ssl, bio);
    SSL_set0_wbio(b->ssl, bio);
    (void)t;
    return TELKE_OK;
}

// The failed handshake's message and code.
TELKcode connect_failure(ConnFilter* cf, Transfer* t, int detail)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    if (b->io_result != TELKE_OK && b->io_result != TELKE_AGAIN && b->io_result != TELKE_RECV_ERROR &&
        b->io_result != TELKE_SEND_ERROR)
        return b->io_result; // the certificate store failed while reading: its own code
    // connect_step() empties the queue right before SSL_connect(), so an entry of some earlier
    // operation is not taken for the cause of this failure.
    unsigned long errcode = ERR_get_error();
    int lib = ERR_GET_LIB(errcode);
    int reason = ERR_GET_REASON(errcode);
    char errbuf[256];
    if (lib == ERR_LIB_SSL &&
        (reason == SSL_R_CERTIFICATE_VERIFY_FAILED || reason == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED)) {
        TlsConfig cfg;
        Telk_ssl_cf_easy_config(cf, t, &cfg);
        // The queue says only that verification failed; the verify result names the reason, such
        // as an expired certificate, and is also handed out through certverifyresult.
        long verify = SSL_get_verify_result(b->ssl);
        *cfg.certverifyresult = verify;
        if (verify != X509_V_OK)
            Telk_failf(t, "SSL certificate problem: %s", X509_verify_cert_error_string(verify));
        else
            Telk_failf(t, "SSL certificate verification failed");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    if (lib == ERR_LIB_SSL && reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
        Telk_failf(t, "TLS cert problem: %s", Telk_ossl_strerror(errcode, errbuf, sizeof errbuf));
        return TELKE_SSL_CLIENTCERT;
    }
    if (errcode) {
        Telk_failf(t, "TLS connect error: %s", Telk_ossl_strerror(errcode, errbuf, sizeof errbuf));
        return TELKE_SSL_CONNECT_ERROR;
    }
    // With an empty queue, errno says something only for SSL_ERROR_SYSCALL. For other codes it may
    // be a leftover, so the code is named instead.
    int sockerr = errno;
    char const* why = detail == SSL_ERROR_SYSCALL && sockerr ? strerror(sockerr) : ssl_error_name(detail);
    Telk_failf(t, "OpenSSL SSL_connect: %s in connection to %s:%d ", why, ctx->peer.hostname, ctx->peer.port);
    return TELKE_SSL_CONNECT_ERROR;
}

void log_connection(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    // Spares the lookups when the line would not be shown.
    if (!Telk_info_enabled(t))
        return;
    char const* group = SSL_group_to_name(b->ssl, SSL_get_negotiated_group(b->ssl));
    int nid = NID_undef;
    char const* sig = SSL_get_peer_signature_type_nid(b->ssl, &nid) ? OBJ_nid2sn(nid) : nullptr;
    Telk_infof(t, "SSL connection using %s / %s / %s / %s", SSL_get_version(b->ssl),
               SSL_CIPHER_get_name(SSL_get_current_cipher(b->ssl)), group ? group : "[blank]",
               sig ? sig : "[blank]");
}

// Runs the handshake as a state machine: Step1 builds the SSL and its BIO, Step2 repeats
// SSL_connect() until it succeeds, Step3 checks the server's certificate, and Done makes the state
// Complete. The steps fall through, so one call can go all the way. TELKE_OK with *done false
// means that the caller has to wait and call again, and ctx->io_need names the direction when
// there is one. A failing Step1 is started afresh by the next call.
TELKcode connect_step(ConnFilter* cf, Transfer* t, bool* done)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    *done = false;
    if (ctx->state == TlsConnState::Complete) {
        *done = true;
        return TELKE_OK;
    }
    // A direction from the last call must not outlive it, or the poll would go on waiting for an
    // event that is no longer needed.
    ctx->io_need = TlsIoNeed::None;
    TELKcode rc = TELKE_OK;
    if (ctx->connecting_state == TlsConnectStep::Step1) {
        Telk_cf_trace(cf, t, "ossl_connect, step1");
        rc = ctx_setup(cf, t);
        if (rc == TELKE_OK)
            rc = bio_attach(cf, t);
        if (rc != TELKE_OK)
            return rc;
        if (ctx->alpn && ctx->alpn->count && ctx->state != TlsConnState::Deferred) {
            AlpnProtoBuf shown;
            if (Telk_alpn_to_proto_str(&shown, ctx->alpn) == TELKE_OK)
                Telk_infof(t, "ALPN: telk offers %s", reinterpret_cast<char const*>(shown.data));
        }
        ctx->connecting_state = TlsConnectStep::Step2;
    }
    if (ctx->connecting_state == TlsConnectStep::Step2) {
        Telk_cf_trace(cf, t, "ossl_connect, step2");
        // SSL_get_error() looks at the thread's error queue as well as at the return value, so a
        // stale entry would turn a plain retry into a failure.
        ERR_clear_error();
        b->io_result = TELKE_OK;
        int r = SSL_connect(b->ssl);
        // After the first call, so that the client hello is already on its way; a failure from a read
        // inside SSL_connect is answered here too.
        TELK_TRY(Telk_ossl_ca_store_setup(cf, t));
        if (r != 1) {
            int detail = SSL_get_error(b->ssl, r);
            Telk_cf_trace(cf, t, "SSL_connect() -> err=%d, detail=%d", r, detail);
            switch (detail) {
            case SSL_ERROR_WANT_READ:
                ctx->io_need = TlsIoNeed::Recv;
                Telk_cf_trace(cf, t, "SSL_connect() -> want recv");
                return TELKE_OK;
            case SSL_ERROR_WANT_ASYNC:
                ctx->io_need = TlsIoNeed::Recv;
                Telk_cf_trace(cf, t, "SSL_connect() -> want async");
                return TELKE_OK;
            case SSL_ERROR_WANT_RETRY_VERIFY:
                ctx->io_need = TlsIoNeed::Recv;
                Telk_cf_trace(cf, t, "SSL_connect() -> want retry_verify");
                return TELKE_OK;
            case SSL_ERROR_WANT_WRITE:
                ctx->io_need = TlsIoNeed::Send;
                Telk_cf_trace(cf, t, "SSL_connect() -> want send");
                return TELKE_OK;
            default: break;
            }
            // The filter below was only blocked, whatever OpenSSL made of it, so this is no
            // failure and the next call tries again.
            if (b->io_result == TELKE_AGAIN)
                return TELKE_OK;
            return connect_failure(cf, t, detail);
        }
        ctx->connecting_state = TlsConnectStep::Step3;
        log_connection(cf, t);
        // An empty selection is passed as null, which Telk_alpn_set_negotiated() takes as no
        // agreement. When nothing was offered, the question does not arise and conn->alpn stays as
        // it is.
        if (ctx->alpn) {
            unsigned char const* proto = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(b->ssl, &proto, &len);
            TELK_TRY(Telk_alpn_set_negotiated(cf, t, len ? proto : nullptr, len));
        }
    }
    if (ctx->connecting_state == TlsConnectStep::Step3) {
        Telk_cf_trace(cf, t, "ossl_connect, step3");
        TELKcode rc3 = Telk_ossl_check_server_cert(cf, t);
        if (rc3 != TELKE_OK) {
            // A session of a peer that failed its checks must not be resumed later.
            Telk_ssl_session_purge(cf, t);
            return rc3;
        }
        ctx->connecting_state = TlsConnectStep::Done;
    }
    if (ctx->connecting_state == TlsConnectStep::Done) {
        Telk_cf_trace(cf, t, "ossl_connect, done");
        // In an ordinary handshake only this makes *done true and lets tls_connect() mark the
        // filter connected, so the certificate check always comes before that.
        ctx->state = TlsConnState::Complete;
    }
    *done = ctx->state == TlsConnState::Complete || ctx->state == TlsConnState::Deferred;
    return TELKE_OK;
}

// OpenSSL counts in int, so a length of 3 GiB becomes 2147483647. The callers report what was
// really moved, and the rest follows in further calls.
int clamp_len(size_t len)
{
    return len > size_t(INT_MAX) ? INT_MAX : int(len);
}

// Answers the number of bytes read, 0 at the end of the stream, or -1 with *err set, where
// TELKE_AGAIN means try later. OpenSSL's verdict is weighed against b->io_result, because a filter
// below that blocked or failed may come back under a more general code.
ssize_t recv_app_data(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    ERR_clear_error();
    ctx->io_need = TlsIoNeed::None;
    b->io_result = TELKE_OK;
    int n = SSL_read(b->ssl, buf, clamp_len(len));
    if (n > 0)
        return n;
    int detail = SSL_get_error(b->ssl, n);
    char errbuf[256];
    switch (detail) {
    case SSL_ERROR_NONE: return n;
    // Only the end of the first socket's stream marks the connection for closing; on the second
    // socket it is just the end of that stream.
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close-notify: an orderly end of the stream.
        if (cf->sockindex == FIRSTSOCKET)
            Telk_conn_mark_for_closing(t, "TLS close notify");
        return 0;
    // The caller is waiting for input anyway, so io_need can stay None.
    case SSL_ERROR_WANT_READ: *err = TELKE_AGAIN; return -1;
    // TLS has to send something of its own, such as the answer to a key update, before it can read
    // on. io_need makes the poll wait for output although the caller is reading.
    case SSL_ERROR_WANT_WRITE:
        ctx->io_need = TlsIoNeed::Send;
        *err = TELKE_AGAIN;
        return -1;
    default: break;
    }
    if (b->io_result == TELKE_AGAIN) {
        *err = TELKE_AGAIN;
        return -1;
    }
    if (b->io_result != TELKE_OK && b->io_result != TELKE_RECV_ERROR && b->io_result != TELKE_SEND_ERROR) {
        *err = b->io_result; // the certificate store failed while reading
        return -1;
    }
    unsigned long errcode = ERR_get_error();
    // A transport that closed without a close-notify has set peer_closed and does not leave here:
    // it ends as an error below, so that a cut-off stream does not pass for a complete one.
    if (!errcode && n >= 0 && b->io_result == TELKE_OK && !ctx->peer_closed) {
        // Nothing queued and no failure: the end of the stream as OpenSSL sees it.
        return 0;
    }
    if (ERR_GET_LIB(errcode) == ERR_LIB_SSL &&
        ERR_GET_REASON(errcode) == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
        // TLS 1.3 servers refuse a missing client certificate after the client's handshake ended.
        Telk_failf(t, "TLS cert problem: %s", Telk_ossl_strerror(errcode, errbuf, sizeof errbuf));
        *err = TELKE_SSL_CLIENTCERT;
        return -1;
    }
    int sockerr = errno;
    // From the most to the least exact: OpenSSL's own message, errno when the transport failed,
    // the missing close-notify, and last the bare name of the code.
    if (errcode)
        Telk_ossl_strerror(errcode, errbuf, sizeof errbuf);
    else if (detail == SSL_ERROR_SYSCALL && sockerr && b->io_result != TELKE_OK)
        telk_msnprintf(errbuf, sizeof errbuf, "%s", strerror(sockerr));
    else if (ctx->peer_closed)
        telk_msnprintf(errbuf, sizeof errbuf, "%s", "connection closed without close notify");
    else
        telk_msnprintf(errbuf, sizeof errbuf, "%s", ssl_error_name(detail));
    Telk_failf(t, "OpenSSL SSL_read: %s, errno %d", errbuf, sockerr);
    *err = TELKE_RECV_ERROR;
    return -1;
}

// Answers the number of bytes taken, which may be fewer than len, or -1 with *err set. After
// TELKE_AGAIN the same bytes have to be offered again, because OpenSSL may still hold a half-sent
// record made from them.
ssize_t send_app_data(ConnFilter* cf, Transfer* t, void const* buf, size_t len, TELKcode* err)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    ERR_clear_error();
    ctx->io_need = TlsIoNeed::None;
    b->io_result = TELKE_OK;
    int n = SSL_write(b->ssl, buf, clamp_len(len));
    if (n > 0)
        return n;
    int detail = SSL_get_error(b->ssl, n);
    // Kept at once, because the calls below may change errno.
    int sockerr = errno;
    char errbuf[256];
    switch (detail) {
    // The write cannot go on before something arrives from the peer, so the poll has to watch for
    // input although the caller is sending. In the opposite case the caller waits for output
    // anyway and io_need stays None.
    case SSL_ERROR_WANT_READ:
        ctx->io_need = TlsIoNeed::Recv;
        *err = TELKE_AGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE: *err = TELKE_AGAIN; return -1;
    case SSL_ERROR_SSL:
        Telk_failf(t, "SSL_write() error: %s", Telk_ossl_strerror(ERR_get_error(), errbuf, sizeof errbuf));
        *err = TELKE_SEND_ERROR;
        return -1;
    case SSL_ERROR_SYSCALL: {
        if (b->io_result == TELKE_AGAIN) {
            *err = TELKE_AGAIN;
            return -1;
        }
        // With an empty queue errno gives the text, and with errno 0 only the name of the code is
        // left.
        unsigned long errcode = ERR_get_error();
        if (errcode)
            Telk_ossl_strerror(errcode, errbuf, sizeof errbuf);
        else if (sockerr)
            telk_msnprintf(errbuf, sizeof errbuf, "%s", strerror(sockerr));
        else
            telk_msnprintf(errbuf, sizeof errbuf, "%s", "SSL_ERROR_SYSCALL");
        Telk_failf(t, "OpenSSL SSL_write: %s, errno %d", errbuf, sockerr);
        *err = TELKE_SEND_ERROR;
        return -1;
    }
    default:
        Telk_failf(t, "OpenSSL SSL_write: %s, errno %d", ssl_error_name(detail), sockerr);
        *err = TELKE_SEND_ERROR;
        return -1;
    }
}

// One non-blocking step of the close-notify exchange: see whether the peer has already closed,
// send the own notice if send_shutdown asks for it, then look for the peer's. It returns TELKE_OK
// on every path; *done tells the end, and io_need the direction to wait for before the next call.
// Application data that still arrives is read and thrown away.
TELKcode shutdown_step(ConnFilter* cf, Transfer* t, bool send_shutdown, bool* done)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    OsslBackendData* b = ossl_data(cf);
    if (!b->ssl || cf->shutdown) {
        *done = true;
        return TELKE_OK;
    }
    ctx->io_need = TlsIoNeed::None;
    *done = false;
    char buf[1024];
    int n = 0;
    // Once the own notice is out, a repeated call skips this part and the sending and goes on
    // waiting for the peer.
    if (!(SSL_get_shutdown(b->ssl) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        // Ten reads of at most 1024 bytes bound the work of one call, even if the peer keeps
        // sending.
        for (int i = 0; i < 10; ++i) {
            n = SSL_read(b->ssl, buf, int(sizeof buf));
            Telk_cf_trace(cf, t, "SSL shutdown not sent, read -> %d", n);
            if (n <= 0)
                break;
        }
        if (n == 0 && SSL_get_error(b->ssl, n) == SSL_ERROR_ZERO_RETURN) {
            if (!send_shutdown) {
                Telk_cf_trace(cf, t, "SSL shutdown received, not sending");
                *done = true;
                return TELKE_OK;
            }
            bool input_pending = false;
            // When the transport is gone as well, a notice would reach no one, so the exchange
            // ends here.
            if (!cf->next || !cf->next->type->is_alive(cf->next, t, &input_pending)) {
                ctx->peer_closed = true;
                Telk_cf_trace(cf, t, "peer closed connection");
                *done = true;
                return TELKE_OK;
            }
        }
    }
    if (send_shutdown && !(SSL_get_shutdown(b->ssl) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        Telk_cf_trace(cf, t, "send SSL close notify");
        // 1 means that both notices have passed. 0 means that the own one is sent and the peer's
        // is still to come, so the code goes on to read for it.
        int r = SSL_shutdown(b->ssl);
        if (r == 1) {
            Telk_cf_trace(cf, t, "SSL shutdown finished");
            *done = true;
            return TELKE_OK;
        }
        if (SSL_get_error(b->ssl, r) == SSL_ERROR_WANT_WRITE) {
            Telk_cf_trace(cf, t, "SSL shutdown still wants to send");
            ctx->io_need = TlsIoNeed::Send;
            return TELKE_OK;
        }
    }
    for (int i = 0; i < 10; ++i) {
        ERR_clear_error();
        n = SSL_read(b->ssl, buf, int(sizeof buf));
        Telk_cf_trace(cf, t, "SSL shutdown read -> %d", n);
        if (n <= 0)
            break;
    }
    // n is the result of the last read. It is above 0 if all ten reads found data, which gives
    // SSL_ERROR_NONE and another wait for input.
    int detail = SSL_get_error(b->ssl, n);
    switch (detail) {
    case SSL_ERROR_ZERO_RETURN:
        if (SSL_shutdown(b->ssl) == 1)
            Telk_cf_trace(cf, t, "SSL shutdown finished");
        else
            Telk_cf_trace(cf, t, "SSL shutdown not received, but closed");
        *done = true;
        break;
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
        Telk_cf_trace(cf, t, "SSL shutdown sent, want receive");
        ctx->io_need = TlsIoNeed::Recv;
        break;
    case SSL_ERROR_WANT_WRITE:
        Telk_cf_trace(cf, t, "SSL shutdown send blocked");
        ctx->io_need = TlsIoNeed::Send;
        break;
    // A peer may drop the connection instead of answering the notice, so a failed read ends the
    // exchange without counting as an error.
    default: {
        unsigned long errcode = ERR_get_error();
        char errbuf[1024];
        if (errcode)
            ERR_error_string_n(errcode, errbuf, sizeof errbuf);
        Telk_cf_trace(cf, t, "SSL shutdown, ignore recv error: '%s', errno %d",
                      errcode ? errbuf : ssl_error_name(detail), errno);
        *done = true;
        break;
    }
    }
    return TELKE_OK;
}

// The SSL goes before the method table, because freeing it also frees the BIO, which still uses
// that table. The pointers are set to null so that a second call or has_pending_data() finds
// nothing to work on, and so that a new Step1 builds everything again.
void close_session(ConnFilter* cf, Transfer*)
{
    OsslBackendData* b = ossl_data(cf);
    if (b->ssl) {
        SSL_free(b->ssl);
        b->ssl = nullptr;
    }
    if (b->ctx) {
        SSL_CTX_free(b->ctx);
        b->ctx = nullptr;
        b->x509_store_setup = false;
    }
    if (b->bio_method) {
        BIO_meth_free(b->bio_method);
        b->bio_method = nullptr;
    }
    b->server_cert = nullptr;
    b->io_result = TELKE_OK;
    b->store_result = TELKE_OK;
}

bool has_pending_data(ConnFilter const* cf, Transfer const*)
{
    OsslBackendData* b = ossl_data(cf);
    // SSL_has_pending() also counts bytes read ahead but not yet decrypted, which SSL_pending()
    // would leave out. Those bytes have left the socket and can no longer wake a poll. If they are
    // only part of a record, the answer is true and the next read may still end in TELKE_AGAIN.
    return b->ssl && SSL_has_pending(b->ssl);
}

bool global_init()
{
    // Also loads the OpenSSL configuration and the built-in engines, among which select_engine()
    // and list_engines() look. The key log is opened only if this succeeds.
    if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr))
        return false;
    keylog_open();
    return true;
}

void global_cleanup()
{
    // OpenSSL releases its own global state when the process exits, so only the key log is left to
    // close.
    keylog_close();
}

size_t version_string(char* buf, size_t size)
{
    int n = telk_msnprintf(buf, size, "OpenSSL/%s", OpenSSL_version(OPENSSL_VERSION_STRING));
    return n > 0 ? size_t(n) : 0;
}

TELKcode random_bytes(Transfer*, unsigned char* buf, size_t len)
{
    // An unseeded generator would hand out predictable bytes: refuse instead.
    if (RAND_status() != 1)
        return TELKE_FAILED_INIT;
    // RAND_bytes() takes its length as an int, hence the pieces. After a failure the buffer may be
    // partly filled and must not be used.
    while (len) {
        int n = clamp_len(len);
        if (RAND_bytes(buf, n) != 1)
            return TELKE_FAILED_INIT;
        buf += n;
        len -= size_t(n);
    }
    return TELKE_OK;
}

bool supports_cert_status()
{
    return true;
}

// Hands out the live objects, which stay with the backend: they are null before Step1 and must not
// be used after close_session(). TELKINFO_TLS_SESSION gets the context, any other info the
// connection.
void* get_internal_handle(TlsFilterCtx* ctx, int info)
{
    auto* b = static_cast<OsslBackendData*>(ctx->backend_data);
    if (info == TELKINFO_TLS_SESSION)
        return b->ctx;
    return b->ssl;
}

TELKcode sha256(unsigned char const* in, size_t len, unsigned char* out, size_t outsize)
{
    // EVP_DigestFinal_ex() writes the 32 bytes of the digest without knowing how much room there
    // is.
    if (outsize < 32)
        return TELKE_BAD_FUNCTION_ARGUMENT;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md)
        return TELKE_OUT_OF_MEMORY;
    unsigned n = 0;
    bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) && EVP_DigestUpdate(md, in, len) &&
              EVP_DigestFinal_ex(md, out, &n);
    EVP_MD_CTX_free(md);
    return ok ? TELKE_OK : TELKE_FAILED_INIT;
}

// ---- Engines

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

ENGINE*& transfer_engine(Transfer* t)
{
    // A reference to the transfer's own field, so assigning through the result changes the
    // transfer.
    return reinterpret_cast<ENGINE*&>(t->ssl_engine);
}

void close_all(Transfer* t)
{
    ENGINE*& e = transfer_engine(t);
    if (e) {
        // ENGINE_finish() gives back the functional reference from ENGINE_init(), ENGINE_free()
        // the structural one from ENGINE_by_id(); both are held for a selected engine.
        ENGINE_finish(e);
        ENGINE_free(e);
        e = nullptr;
    }
}

TELKcode select_engine(Transfer* t, char const* name)
{
    ENGINE* e = ENGINE_by_id(name);
    if (!e) {
        Telk_failf(t, "SSL Engine '%s' not found", name);
        return TELKE_SSL_ENGINE_NOTFOUND;
    }
    // The old engine goes only after the new one was found. An unknown name therefore keeps it,
    // while a failing ENGINE_init() leaves the transfer without an engine.
    close_all(t);
    if (!ENGINE_init(e)) {
        char buf[256];
        ENGINE_free(e);
        Telk_failf(t, "Failed to initialise SSL Engine '%s': %s", name,
                   Telk_ossl_strerror(ERR_get_error(), buf, sizeof buf));
        return TELKE_SSL_ENGINE_INITFAILED;
    }
    transfer_engine(t) = e;
    return TELKE_OK;
}

TELKcode engine_as_default(Transfer* t)
{
    ENGINE* e = transfer_engine(t);
    if (!e)
        return TELKE_OK;
    // The default holds for the whole process, so it reaches other transfers too.
    if (ENGINE_set_default(e, ENGINE_METHOD_ALL) <= 0) {
        Telk_failf(t, "set default crypto engine '%s' failed", ENGINE_get_id(e));
        return TELKE_SSL_ENGINE_SETFAILED;
    }
    Telk_infof(t, "set default crypto engine '%s'", ENGINE_get_id(e));
    return TELKE_OK;
}

telk_slist* list_engines(Transfer*)
{
    telk_slist* list = nullptr;
    // ENGINE_get_next() releases the engine it is given and returns the next one with a reference.
    // Only leaving the loop early therefore needs an ENGINE_free().
    for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e)) {
        telk_slist* grown = telk_slist_append(list, ENGINE_get_id(e));
        if (!grown) {
            ENGINE_free(e);
            telk_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    return list;
}

#pragma GCC diagnostic pop

} // namespace

// Writes the version prefix and then OpenSSL's text for error, cut to fit size. It returns buf, so
// that the call can stand among the arguments of a message.
char* Telk_ossl_strerror(unsigned long error, char* buf, size_t size)
{
    int n = telk_msnprintf(buf, size, "OpenSSL/%s: ", OpenSSL_version(OPENSSL_VERSION_STRING));
    size_t used = n > 0 ? size_t(n) : 0;
    // Without room after the prefix, size - used below would be 0 or wrap around.
    if (used >= size)
        return buf;
    ERR_error_string_n(error, buf + used, size - used);
    if (!buf[used])
        telk_msnprintf(buf + used, size - used, "%s", error ? "Unknown error" : "No error");
    return buf;
}

// tls_create() puts this table into each TLS filter. The filter calls connect_step, recv_app_data
// and send_app_data without looking, so these have to be set, whereas it checks close_session,
// adjust_pollset, has_pending_data and shutdown_step for null first. data_size tells tls_create()
// how much zeroed memory ossl_data() needs.
constinit TlsBackend const Telk_ossl_backend = {
    .id = TELKSSLBACKEND_OPENSSL,
    .name = "openssl",
    .supports = SSLSUPP_CA_PATH | SSLSUPP_CERTINFO | SSLSUPP_PINNEDPUBKEY | SSLSUPP_SSL_CTX |
                SSLSUPP_HTTPS_PROXY | SSLSUPP_TLS13_CIPHERSUITES | SSLSUPP_CAINFO_BLOB | SSLSUPP_CA_CACHE |
                SSLSUPP_CIPHER_LIST,
    .data_size = sizeof(OsslBackendData),
    .global_init = global_init,
    .global_cleanup = global_cleanup,
    .version_string = version_string,
    .shutdown_step = shutdown_step,
    .has_pending_data = has_pending_data,
    .random_bytes = random_bytes,
    .supports_cert_status = supports_cert_status,
    .connect_step = connect_step,
    .adjust_pollset = Telk_ssl_adjust_pollset,
    .get_internal_handle = get_internal_handle,
    .close_session = close_session,
    .close_all = close_all,
    .select_engine = select_engine,
    .engine_as_default = engine_as_default,
    .list_engines = list_engines,
    .false_start_supported = nullptr,
    .sha256 = sha256,
    .recv_app_data = recv_app_data,
    .send_app_data = send_app_data,
    .channel_binding = Telk_ossl_channel_binding,
};

} // namespace telk

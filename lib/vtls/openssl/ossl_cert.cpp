// Client certificates and private keys of the OpenSSL backend: PEM, DER and PKCS#12, from files or
// from memory, with a pass phrase when the key is encrypted.
#include "easy/trace.h"
#include "easy/transfer.h"
#include "util/strcase.h"
#include "vtls/openssl/openssl.h"

#include <climits>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace telk {

namespace {

// The type string of a certificate or key selects one of these, and Telk_ossl_client_cert switches
// on it twice, first for the certificate and then for the key. The accepted sets differ: P12 is a
// certificate format that brings its key along, while Engine, Provider and Unknown end in an error
// message in both switches.
enum class FileType { Pem, Der, Engine, P12, Provider, Unknown };

// A null or empty name counts as PEM, so a caller who sets no type gets PEM. A name that matches
// nothing gives Unknown, which is later refused and not guessed at.
FileType file_type(char const* name)
{
    if (!name || !*name || ascii_equal_nocase(name, "PEM"))
        return FileType::Pem;
    if (ascii_equal_nocase(name, "DER"))
        return FileType::Der;
    if (ascii_equal_nocase(name, "ENG"))
        return FileType::Engine;
    if (ascii_equal_nocase(name, "P12"))
        return FileType::P12;
    if (ascii_equal_nocase(name, "PROV"))
        return FileType::Provider;
    return FileType::Unknown;
}

// Copies the pass phrase into OpenSSL's buffer when it fits; never for encrypting.
int passwd_callback(char* buf, int size, int encrypting, void* userp)
{
    auto const* pass = static_cast<char const*>(userp);
    // Returning 0 reports that there is no pass phrase, so reading an encrypted key fails. No
    // terminal prompt follows, because this callback stands in for OpenSSL's prompting default.
    if (encrypting || !pass)
        return 0;
    size_t len = strlen(pass);
    // The terminating zero must fit too: with size 1024 a phrase of 1023 characters is copied and
    // one of 1024 is refused whole.
    if (len >= size_t(size))
        return 0;
    memcpy(buf, pass, len + 1);
    return int(len);
}

// The BIO reads straight from the blob's memory without copying it, so the blob must outlive the
// BIO, which the caller frees.
BIO* blob_bio(telk_blob const* blob)
{
    // BIO_new_mem_buf takes an int and treats a negative length as a request to call strlen, so a
    // longer blob must not reach the cast.
    if (blob->len > size_t(INT_MAX))
        return nullptr;
    return BIO_new_mem_buf(blob->data, int(blob->len));
}

// Takes the oldest entry off OpenSSL's error queue, so a second call reports the next error and
// not the same one again.
char const* err_text(char* buf, size_t size)
{
    return Telk_ossl_strerror(ERR_get_error(), buf, size);
}

// Does for memory what SSL_CTX_use_certificate_chain_file does for a file: the first certificate
// becomes the leaf and those after it join the chain in blob order.
bool use_pem_blob_chain(SSL_CTX* ctx, telk_blob const* blob, char const* pass)
{
    BIO* bio = blob_bio(blob);
    if (!bio)
        return false;
    bool ok = false;
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, passwd_callback, const_cast<char*>(pass));
    if (leaf && SSL_CTX_use_certificate(ctx, leaf) == 1 && SSL_CTX_clear_chain_certs(ctx)) {
        ok = true;
        for (;;) {
            X509* ca = PEM_read_bio_X509(bio, nullptr, passwd_callback, const_cast<char*>(pass));
            if (!ca)
                break;
            // On success add0 hands our reference over to the context; only on failure is the
            // certificate still ours to free.
            if (!SSL_CTX_add0_chain_cert(ctx, ca)) {
                X509_free(ca);
                ok = false;
                break;
            }
        }
        // The loop stops when a read yields nothing, which is either the end of the blob or a
        // broken certificate. PEM_R_NO_START_LINE means no further PEM block was found: the normal
        // end, whose error is cleared so that later calls do not trip over it. Another error, such
        // as a damaged third certificate, fails the whole load.
        unsigned long e = ERR_peek_last_error();
        if (ok && ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)
            ERR_clear_error();
        else if (ok && e)
            ok = false;
    }
    X509_free(leaf);
    BIO_free(bio);
    return ok;
}

bool use_der_blob(SSL_CTX* ctx, telk_blob const* blob)
{
    BIO* bio = blob_bio(blob);
    if (!bio)
        return false;
    X509* cert = d2i_X509_bio(bio, nullptr);
    // The context takes a reference of its own, so ours is dropped on success as well.
    bool ok = cert && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    BIO_free(bio);
    return ok;
}

// A given blob wins over file. Each failure logs its own message, so the caller only passes false
// on.
bool use_p12(Transfer* t, SSL_CTX* ctx, char const* file, telk_blob const* blob, char const* pass)
{
    char err[256];
    BIO* bio = nullptr;
    if (blob) {
        bio = blob_bio(blob);
        if (!bio) {
            Telk_failf(t, "BIO_new_mem_buf NULL, OpenSSL error %s", err_text(err, sizeof err));
            return false;
        }
    } else {
        bio = BIO_new(BIO_s_file());
        if (!bio) {
            Telk_failf(t, "BIO_new return NULL, OpenSSL error %s", err_text(err, sizeof err));
            return false;
        }
        if (BIO_read_filename(bio, file) <= 0) {
            Telk_failf(t, "could not open PKCS12 file '%s'", file);
            BIO_free(bio);
            return false;
        }
    }
    char const* shown = blob ? "(memory blob)" : file;
    PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (!p12) {
        Telk_failf(t, "error reading PKCS12 file '%s'", shown);
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    bool ok = false;
    // PKCS12_parse allocates key, cert and ca, all owned here from then on. The certificate goes
    // into the context before the key, and the check that the two belong together needs both in
    // place.
    if (!PKCS12_parse(p12, pass, &key, &cert, &ca)) {
        Telk_failf(t, "could not parse PKCS12 file, check password, OpenSSL error %s",
                   err_text(err, sizeof err));
    } else if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        Telk_failf(t, "could not load PKCS12 client certificate, OpenSSL error %s",
                   err_text(err, sizeof err));
    } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        Telk_failf(t, "unable to use private key from PKCS12 file '%s'", shown);
    } else if (!SSL_CTX_check_private_key(ctx)) {
        Telk_failf(t, "private key from PKCS12 file '%s' does not match certificate in same file", shown);
    } else {
        ok = true;
        // Each extra certificate goes to two places: the client CA list, which keeps its name, and
        // the chain sent with the leaf. add1 takes its own reference, so the stack can be freed
        // below with all its contents.
        for (int i = 0; ca && i < sk_X509_num(ca); ++i) {
            X509* x = sk_X509_value(ca, i);
            if (!SSL_CTX_add_client_CA(ctx, x)) {
                Telk_failf(t, "cannot add certificate to client CA list");
                ok = false;
                break;
            }
            if (!SSL_CTX_add1_chain_cert(ctx, x)) {
                Telk_failf(t, "cannot add certificate to certificate chain");
                ok = false;
                break;
            }
        }
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    if (ca)
        sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return ok;
}

// type must be Pem or Der, since whatever is not Pem is read as DER. For files the pass phrase
// comes from the callback set on the context; pass itself serves PEM blobs only.
bool use_key(Transfer* t, SSL_CTX* ctx, char const* file, telk_blob const* blob, FileType type,
             char const* type_name, char const* pass)
{
    bool ok = false;
    if (blob) {
        BIO* bio = blob_bio(blob);
        EVP_PKEY* key = nullptr;
        if (bio) {
            key = type == FileType::Pem
                      ? PEM_read_bio_PrivateKey(bio, nullptr, passwd_callback, const_cast<char*>(pass))
                      : d2i_PrivateKey_bio(bio, nullptr);
            BIO_free(bio);
        }
        ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
    } else {
        ok = SSL_CTX_use_PrivateKey_file(ctx, file,
                                         type == FileType::Pem ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1) == 1;
    }
    if (!ok)
        Telk_failf(t, "unable to set private key file: '%s' type %s", blob ? "(memory blob)" : file,
                   type_name ? type_name : "PEM");
    return ok;
}

} // namespace

bool Telk_ossl_client_cert(Transfer* t, SSL_CTX* ctx, TlsConfig const& cfg)
{
    char const* cert_file = cfg.primary.clientcert;
    telk_blob const* cert_blob = cfg.primary.cert_blob;
    FileType cert_type = file_type(cfg.cert_type);
    // With nothing configured the call succeeds without a certificate. Engine and Provider pass
    // this test even without a file or blob, so that they reach their error messages in the
    // switch.
    if (!cert_file && !cert_blob && cert_type != FileType::Engine && cert_type != FileType::Provider)
        return true;
    char const* pass = cfg.key_passwd;
    // Set before anything is loaded, because the file loaders take the phrase from the context.
    // The context keeps just the pointer, so key_passwd must stay valid for as long as the
    // callback may run.
    if (pass) {
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(pass));
        SSL_CTX_set_default_passwd_cb(ctx, passwd_callback);
    }
    char err[256];
    char const* shown = cert_blob ? "TELKOPT_SSLCERT_BLOB" : cert_file;
    bool key_loaded = false;
    switch (cert_type) {
    case FileType::Pem: {
        bool ok = cert_blob ? use_pem_blob_chain(ctx, cert_blob, pass)
                            : SSL_CTX_use_certificate_chain_file(ctx, cert_file) == 1;
        if (!ok) {
            Telk_failf(
                t,
                "could not load PEM client certificate from %s, OpenSSL error %s, (no key found, wrong pass "
                "phrase, or wrong file format?)",
                shown, err_text(err, sizeof err));
            return false;
        }
        break;
    }
    case FileType::Der: {
        bool ok = cert_blob ? use_der_blob(ctx, cert_blob)
                            : SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_ASN1) == 1;
        if (!ok) {
            Telk_failf(
                t,
                "could not load ASN1 client certificate from %s, OpenSSL error %s, (no key found, wrong pass "
                "phrase, or wrong file format?)",
                shown, err_text(err, sizeof err));
            return false;
        }
        break;
    }
    case FileType::P12:
        if (!use_p12(t, ctx, cert_file, cert_blob, pass))
            return false;
        key_loaded = true;
        break;
    case FileType::Engine:
        // Certificates held by an engine need its command interface, which this build does not drive.
        Telk_failf(t, "crypto engine not set, cannot load certificate");
        return false;
    case FileType::Provider:
    case FileType::Unknown:
        Telk_failf(t, "not supported file type '%s' for certificate", cfg.cert_type);
        return false;
    }

    char const* key_file = cfg.key;
    telk_blob const* key_blob = cfg.key_blob;
    char const* key_type_name = cfg.key_type;
    // Without a key setting the key is looked for where the certificate came from, under the
    // certificate's type: one PEM file can hold both.
    if (!key_file && !key_blob) {
        key_file = cert_file;
        key_blob = cert_blob;
        key_type_name = cfg.cert_type;
    }
    FileType key_type = file_type(key_type_name);
    // After a P12 certificate, a key type of PEM or P12 leaves the bundle's key in place, and a
    // separately named PEM key is not read; a DER key still replaces it.
    if (!(key_loaded && (key_type == FileType::Pem || key_type == FileType::P12))) {
        switch (key_type) {
        case FileType::Pem:
        case FileType::Der:
            if (!use_key(t, ctx, key_file, key_blob, key_type, key_type_name, pass))
                return false;
            break;
        case FileType::Engine: Telk_failf(t, "crypto engine not set, cannot load private key"); return false;
        case FileType::P12: Telk_failf(t, "file type P12 for private key not supported"); return false;
        default: Telk_failf(t, "not supported file type for private key"); return false;
        }
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        Telk_failf(t, "unable to create an SSL structure");
        return false;
    }
    X509* x = SSL_get_certificate(ssl);
    EVP_PKEY* pub = x ? X509_get_pubkey(x) : nullptr;
    EVP_PKEY* priv = SSL_get_privatekey(ssl);
    // Some key types, DSA among them, may lack domain parameters in the certificate's public key.
    // They are filled in from the private key so that the comparison below has both sides
    // complete.
    if (pub && priv)
        EVP_PKEY_copy_parameters(pub, priv);
    // X509_get_pubkey returned a counted reference and SSL_get_privatekey a borrowed one, so only
    // pub is released.
    EVP_PKEY_free(pub);
    SSL_free(ssl);
    if (!SSL_CTX_check_private_key(ctx)) {
        Telk_failf(t, "Private key does not match the certificate public key");
        return false;
    }
    return true;
}

} // namespace telk

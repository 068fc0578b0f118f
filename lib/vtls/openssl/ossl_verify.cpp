// The certificate side of the OpenSSL backend: the certificate store, the checks of the server
// certificate after the handshake, the certificate information for the caller and channel binding.
#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "util/alloc.h"
#include "util/dynbuf.h"
#include "util/mprintf.h"
#include "util/strcase.h"
#include "util/timeval.h"
#include "vtls/openssl/openssl.h"
#include "vtls/vtls.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace telk {

namespace {

// Memory BIO contents as text for the caller.
struct MemBio {
    // Null when the allocation failed, so whoever creates a MemBio tests bio before writing. One
    // object then serves for value after value, with a reset between them.
    BIO* bio = BIO_new(BIO_s_mem());
    ~MemBio()
    {
        if (bio)
            BIO_free(bio);
    }
    MemBio() = default;
    MemBio(MemBio const&) = delete;
    MemBio& operator=(MemBio const&) = delete;
    // Points p into the BIO's own buffer without copying. The text has no terminating zero, so the
    // length must travel with it, and the next write or reset invalidates it. An empty BIO gives
    // length 0 and a pointer that is not null.
    size_t text(char const** p) const
    {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        *p = data ? data : "";
        return n > 0 ? size_t(n) : 0;
    }
    void reset() { (void)BIO_reset(bio); }
};

// Adds the certificates and CRLs of a PEM blob to store. Entries of other kinds, such as private
// keys, are passed over, but a blob that yields neither a certificate nor a CRL is an error, and
// so is the first entry the store refuses.
TELKcode import_ca_blob(Transfer* t, X509_STORE* store, telk_blob const* blob)
{
    // The cast below would turn a longer length negative, which BIO_new_mem_buf takes as a request
    // to measure the data with strlen.
    if (blob->len > size_t(INT_MAX))
        return TELKE_SSL_CACERT_BADFILE;
    BIO* bio = BIO_new_mem_buf(blob->data, int(blob->len));
    if (!bio)
        return TELKE_OUT_OF_MEMORY;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool ok = infos && sk_X509_INFO_num(infos) > 0;
    int count = 0;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
            if (!X509_STORE_add_cert(store, info->x509))
                ok = false;
            ++count;
        }
        if (info->crl) {
            if (!X509_STORE_add_crl(store, info->crl))
                ok = false;
            ++count;
        }
    }
    // The store holds its own references to what it accepted, so the list can go with all its
    // contents.
    if (infos)
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!ok || !count) {
        Telk_failf(t, "error importing CA certificate blob");
        return TELKE_SSL_CACERT_BADFILE;
    }
    Telk_infof(t, "successfully imported CA certificate blob");
    return TELKE_OK;
}

// Trust anchors go in first, then the CRL file, then the verification flags. Anchors are loaded
// only with verifypeer, the CRL file with or without it. A blob takes the place of CAfile, and
// beside a blob an unusable CApath is logged and not fatal.
TELKcode populate_store(ConnFilter* cf, Transfer* t, X509_STORE* store)
{
    TlsPrimaryConfig const& c = Telk_ssl_cf_conn_config(cf);
    TlsConfig cfg;
    Telk_ssl_cf_easy_config(cf, t, &cfg);
    char const* cafile = c.ca_info_blob ? nullptr : c.CAfile;
    Telk_cf_trace(cf, t, "ossl_populate_x509_store, path=%s, blob=%d", cafile ? cafile : "none",
                  c.ca_info_blob ? 1 : 0);
    if (!store)
        return TELKE_OUT_OF_MEMORY;
    if (c.verifypeer) {
        if (c.ca_info_blob)
            TELK_TRY(import_ca_blob(t, store, c.ca_info_blob));
        if (cafile && !X509_STORE_load_file(store, cafile)) {
            if (!c.ca_info_blob) {
                Telk_failf(t, "error setting certificate file: %s", cafile);
                return TELKE_SSL_CACERT_BADFILE;
            }
            Telk_infof(t, "error setting certificate file, continuing anyway");
        }
        // OpenSSL looks into the directory only when it needs a certificate: a missing one would pass here.
        struct stat st {};
        bool path_ok = !c.CApath || (stat(c.CApath, &st) == 0 && S_ISDIR(st.st_mode));
        if (c.CApath && (!path_ok || !X509_STORE_load_path(store, c.CApath))) {
            if (!c.ca_info_blob) {
                Telk_failf(t, "error setting certificate path: %s", c.CApath);
                return TELKE_SSL_CACERT_BADFILE;
            }
            Telk_infof(t, "error setting certificate path, continuing anyway");
        }
        if (!cafile && !c.CApath && !c.ca_info_blob) {
            // Nothing named: the system's trust store where OpenSSL is configured to find it.
            if (!X509_STORE_set_default_paths(store)) {
                Telk_failf(t, "error setting the default certificate locations");
                return TELKE_SSL_CACERT_BADFILE;
            }
        }
        if (cafile || c.CApath) {
            Telk_infof(t, " CAfile: %s", cafile ? cafile : "none");
            Telk_infof(t, " CApath: %s", c.CApath ? c.CApath : "none");
        }
    }
    if (c.CRLfile) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (!lookup || !X509_load_crl_file(lookup, c.CRLfile, X509_FILETYPE_PEM)) {
            Telk_failf(t, "error loading CRL file: %s", c.CRLfile);
            return TELKE_SSL_CRL_BADFILE;
        }
        Telk_infof(t, "successfully loaded CRL file:");
        // CRL_CHECK alone covers the leaf only; CRL_CHECK_ALL extends it to the whole chain. Under
        // these flags a certificate whose issuer has no CRL in the store fails verification, so
        // the file must cover each issuer in the chain.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        Telk_infof(t, "  CRLfile: %s", c.CRLfile);
    }
    if (c.verifypeer) {
        // Looks for issuers in the store before those the server sent, so a chain can end at a
        // known anchor even when the server adds further certificates.
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST);
        // PARTIAL_CHAIN lets verification stop at any certificate in the store, so an intermediate
        // CA in the CA file is enough without its root. It stays off with a CRL file or when the
        // caller's flags forbid it.
        if (!c.CRLfile && !(cfg.flags & TLSCFG_NO_PARTIALCHAIN))
            X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    }
    return TELKE_OK;
}

// ---- Host name check

TELKcode verify_host(ConnFilter* cf, Transfer* t, X509* cert)
{
    TlsPeer const& peer = tls_ctx(cf)->peer;
    unsigned char addr[16];
    size_t addrlen = 0;
    // Addresses are compared as raw network bytes, 4 or 16 of them, with the IP entries; names are
    // matched as text with the DNS entries. For a name addr stays unset and is not read.
    int target = GEN_DNS;
    switch (peer.kind) {
    case TlsPeerKind::Ipv4:
        if (inet_pton(AF_INET, peer.hostname, addr) != 1)
            return TELKE_PEER_FAILED_VERIFICATION;
        addrlen = 4;
        target = GEN_IPADD;
        break;
    case TlsPeerKind::Ipv6:
        if (inet_pton(AF_INET6, peer.hostname, addr) != 1)
            return TELKE_PEER_FAILED_VERIFICATION;
        addrlen = 16;
        target = GEN_IPADD;
        break;
    case TlsPeerKind::Name: break;
    }
    bool dns_seen = false;
    bool ip_seen = false;
    bool matched = false;
    auto* altnames =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (altnames) {
        int n = sk_GENERAL_NAME_num(altnames);
        for (int i = 0; i < n && !matched; ++i) {
            GENERAL_NAME const* name = sk_GENERAL_NAME_value(altnames, i);
            if (name->type == GEN_DNS)
                dns_seen = true;
            else if (name->type == GEN_IPADD)
                ip_seen = true;
            if (name->type != target)
                continue;
            ASN1_STRING const* s = name->d.ia5;
            char const* data = reinterpret_cast<char const*>(ASN1_STRING_get0_data(s));
            size_t len = size_t(ASN1_STRING_length(s));
            if (target == GEN_DNS) {
                // A zero byte inside the entry makes strnlen stop early: "a.example", a zero byte
                // and ".b.example" measure 9 against a length of 20. Such an entry is passed over,
                // since text functions would see only its first part.
                if (len == strnlen(data, len) &&
                    Telk_cert_hostcheck(data, len, peer.hostname, strlen(peer.hostname))) {
                    Telk_infof(t, " subjectAltName: host \"%s\" matched cert's \"%.*s\"", peer.dispname,
                               int(len), data);
                    matched = true;
                }
            } else if (len == addrlen && !memcmp(data, addr, addrlen)) {
                Telk_infof(t, " subjectAltName: host \"%s\" matched cert's IP address!", peer.dispname);
                matched = true;
            }
        }
        GENERAL_NAMES_free(altnames);
    }
    if (matched)
        return TELKE_OK;
    char const* kind = peer.kind == TlsPeerKind::Name   ? "hostname"
                       : peer.kind == TlsPeerKind::Ipv4 ? "ipv4 address"
                                                        : "ipv6 address";
    // A DNS or IP entry rules out the common name even when it is not of the kind looked for: a
    // certificate with DNS names only, checked for an IPv4 address, fails here without a look at
    // its subject.
    if (dns_seen || ip_seen) {
        Telk_infof(t, " subjectAltName does not match %s %s", kind, peer.dispname);
        Telk_failf(t, "SSL: no alternative certificate subject name matches target %s '%s'", kind,
                   peer.dispname);
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    // No alternative names at all: the last common name of the subject.
    X509_NAME* subject = X509_get_subject_name(cert);
    int last = -1;
    // Each call searches after index i and returns a negative value at the end. With common names
    // at 2 and 5, i runs 2, 5, -1 and last stays 5.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;)
        last = i;
    if (last < 0) {
        Telk_failf(t, "SSL: unable to obtain common name from peer certificate");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, cn);
    if (len <= 0)
        return TELKE_OUT_OF_MEMORY;
    TELKcode rc = TELKE_OK;
    char const* name = reinterpret_cast<char const*>(utf8);
    // The same test for an embedded zero byte as for the alternative names, but here it refuses
    // the certificate, as there is no further name to try.
    if (size_t(len) != strlen(name)) {
        Telk_failf(t, "SSL: illegal cert name field");
        rc = TELKE_PEER_FAILED_VERIFICATION;
    } else if (!Telk_cert_hostcheck(name, size_t(len), peer.hostname, strlen(peer.hostname))) {
        Telk_failf(t, "SSL: certificate subject name '%s' does not match target hostname '%s'", name,
                   peer.dispname);
        rc = TELKE_PEER_FAILED_VERIFICATION;
    } else {
        Telk_infof(t, " common name: %s (matched)", name);
    }
    OPENSSL_free(utf8);
    return rc;
}

// ---- OCSP

TELKcode verify_status(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    unsigned char const* p = nullptr;
    // p points into memory that belongs to the SSL object. It is not freed here, and decoding
    // moves it forward.
    long len = SSL_get_tlsext_status_ocsp_resp(b->ssl, &p);
    if (!p || len <= 0) {
        Telk_failf(t, "No OCSP response received");
        return TELKE_SSL_INVALIDCERTSTATUS;
    }
    // Starts as a failure and becomes TELKE_OK in one place only, for a status of good. The loop
    // runs once: each break leaves rc as it is and leads to the shared cleanup.
    TELKcode rc = TELKE_SSL_INVALIDCERTSTATUS;
    OCSP_RESPONSE* rsp = d2i_OCSP_RESPONSE(nullptr, &p, len);
    OCSP_BASICRESP* br = nullptr;
    X509* cert = nullptr;
    OCSP_CERTID* id = nullptr;
    do {
        if (!rsp) {
            Telk_failf(t, "Invalid OCSP response");
            break;
        }
        // This outer status only says whether the responder could answer at all; the state of the
        // certificate comes from the basic response inside.
        int status = OCSP_response_status(rsp);
        if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
            Telk_failf(t, "Invalid OCSP response status: %s (%d)", OCSP_response_status_str(status), status);
            break;
        }
        br = OCSP_response_get1_basic(rsp);
        if (!br) {
            Telk_failf(t, "Invalid OCSP response");
            break;
        }
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(b->ssl);
        if (!chain) {
            Telk_failf(t, "Could not get peer certificate chain");
            break;
        }
        // Checks the response's signature and that its signer leads to the context's store, with
        // the server's chain to help find the signer. It has to come before the statuses inside
        // the response are used, since until then they are only what the server claims.
        if (OCSP_basic_verify(br, chain, SSL_CTX_get_cert_store(b->ctx), 0) <= 0) {
            Telk_failf(t, "OCSP response verification failed");
            break;
        }
        cert = SSL_get1_peer_certificate(b->ssl);
        if (!cert) {
            Telk_failf(t, "Error getting peer certificate");
            break;
        }
        // The issuer comes from what the server sent or, when it sent the leaf alone, from the chain
        // verification built up to the trust anchor.
        for (STACK_OF(X509) * from : {chain, SSL_get0_verified_chain(b->ssl)}) {
            // Testing id in the condition keeps the first issuer found, so the verified chain is
            // searched only when the server's chain gave none. The ID holds hashes of the issuer's
            // name and key, which is why the leaf alone is not enough to build it.
            for (int i = 0; from && !id && i < sk_X509_num(from); ++i) {
                X509* issuer = sk_X509_value(from, i);
                if (X509_check_issued(issuer, cert) == X509_V_OK)
                    id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
            }
        }
        if (!id) {
            Telk_failf(t, "Error computing OCSP ID");
            break;
        }
        int cert_status = 0;
        int reason = 0;
        ASN1_GENERALIZEDTIME *rev = nullptr, *thisupd = nullptr, *nextupd = nullptr;
        // The three times point into br, so they are not freed on their own and br must outlive
        // their use.
        if (!OCSP_resp_find_status(br, id, &cert_status, &reason, &rev, &thisupd, &nextupd)) {
            Telk_failf(t, "Could not find certificate ID in OCSP response");
            break;
        }
        // Allows 300 seconds of clock difference, and -1 sets no limit on the response's age: a
        // next update at 12:00:00 is accepted until 12:05:00.
        if (!OCSP_check_validity(thisupd, nextupd, 300L, -1L)) {
            Telk_failf(t, "OCSP response has expired");
            break;
        }
        Telk_infof(t, "SSL certificate status: %s (%d)", OCSP_cert_status_str(cert_status), cert_status);
        // Revoked and unknown both keep the failure in rc; unknown has no message beyond the
        // status line above.
        if (cert_status == V_OCSP_CERTSTATUS_GOOD) {
            rc = TELKE_OK;
        } else if (cert_status == V_OCSP_CERTSTATUS_REVOKED) {
            Telk_failf(t, "SSL certificate revocation reason: %s (%d)", OCSP_crl_reason_str(reason), reason);
        }
    } while (false);
    OCSP_CERTID_free(id);
    X509_free(cert);
    OCSP_BASICRESP_free(br);
    OCSP_RESPONSE_free(rsp);
    return rc;
}

// ---- Certificate information

TELKcode push_bio(Transfer* t, int index, char const* label, MemBio& mb)
{
    char const* p = nullptr;
    size_t n = mb.text(&p);
    TELKcode rc = Telk_ssl_certinfo_push(t, index, label, p, n);
    // Emptied after a failed push as well, so that leftovers cannot run into the value of the next
    // label.
    mb.reset();
    return rc;
}

// Expects mb to be empty, the state in which push_bio leaves it; the other helpers that write to
// mb rely on the same.
TELKcode push_name(Transfer* t, int index, char const* label, X509_NAME const* name, MemBio& mb)
{
    X509_NAME_print_ex(mb.bio, name, 0, XN_FLAG_ONELINE);
    return push_bio(t, index, label, mb);
}

// kind and param form the label, such as "rsa(n)", while ossl_name is the name under which OpenSSL
// looks the number up in the key.
TELKcode push_bn(Transfer* t, int index, char const* kind, char const* param, EVP_PKEY const* key,
                 char const* ossl_name, MemBio& mb)
{
    char label[32];
    telk_msnprintf(label, sizeof label, "%s(%s)", kind, param);
    BIGNUM* bn = nullptr;
    // A null bn makes OpenSSL allocate the number, which is freed below. A parameter the key does
    // not have is pushed as an empty value and is not an error.
    if (EVP_PKEY_get_bn_param(key, ossl_name, &bn) && bn)
        BN_print(mb.bio, bn);
    BN_free(bn);
    return push_bio(t, index, label, mb);
}

// key is borrowed from cert. Types other than RSA, DSA and DH, such as EC, add no entries, and an
// unreadable key still counts as success, so that the remaining fields of the certificate can
// follow.
TELKcode push_pubkey(Transfer* t, int index, X509* cert, MemBio& mb)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) {
        Telk_infof(t, "   Unable to load public key");
        return TELKE_OK;
    }
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
        BIO_printf(mb.bio, "%d", EVP_PKEY_get_bits(key));
        TELK_TRY(push_bio(t, index, "RSA Public Key", mb));
        TELK_TRY(push_bn(t, index, "rsa", "n", key, OSSL_PKEY_PARAM_RSA_N, mb));
        return push_bn(t, index, "rsa", "e", key, OSSL_PKEY_PARAM_RSA_E, mb);
    }
    case EVP_PKEY_DSA:
    case EVP_PKEY_DH: {
        char const* kind = EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA ? "dsa" : "dh";
        TELK_TRY(push_bn(t, index, kind, "p", key, OSSL_PKEY_PARAM_FFC_P, mb));
        TELK_TRY(push_bn(t, index, kind, "q", key, OSSL_PKEY_PARAM_FFC_Q, mb));
        TELK_TRY(push_bn(t, index, kind, "g", key, OSSL_PKEY_PARAM_FFC_G, mb));
        return push_bn(t, index, kind, "pub_key", key, OSSL_PKEY_PARAM_PUB_KEY, mb);
    }
    default: return TELKE_OK;
    }
}

// Works through one BIO: a value is written, then pushed under its label, which empties the BIO
// for the next. The names, algorithms and signature taken from cert are borrowed, so nothing is
// freed here.
TELKcode cert_info(Transfer* t, int index, X509* cert, MemBio& mb)
{
    TELK_TRY(push_name(t, index, "Subject", X509_get_subject_name(cert), mb));
    TELK_TRY(push_name(t, index, "Issuer", X509_get_issuer_name(cert), mb));
    // The encoded version counts from zero, so an X.509 v3 certificate shows as 2.
    BIO_printf(mb.bio, "%lx", X509_get_version(cert));
    TELK_TRY(push_bio(t, index, "Version", mb));
    ASN1_INTEGER const* serial = X509_get0_serialNumber(cert);
    // OpenSSL keeps the magnitude in data and the sign in type: bytes 0a ff print as "0aff", or as
    // "-0aff" when the type is negative.
    if (serial->type == V_ASN1_NEG_INTEGER)
        BIO_puts(mb.bio, "-");
    for (int i = 0; i < serial->length; ++i)
        BIO_printf(mb.bio, "%02x", serial->data[i]);
    TELK_TRY(push_bio(t, index, "Serial Number", mb));
    X509_ALGOR const* sigalg = nullptr;
    ASN1_BIT_STRING const* sig = nullptr;
    X509_get0_signature(&sig, &sigalg, cert);
    ASN1_OBJECT const* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
    i2a_ASN1_OBJECT(mb.bio, obj);
    TELK_TRY(push_bio(t, index, "Signature Algorithm", mb));
    X509_PUBKEY* xpub = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* pkobj = nullptr;
    if (X509_PUBKEY_get0_param(&pkobj, nullptr, nullptr, nullptr, xpub))
        i2a_ASN1_OBJECT(mb.bio, pkobj);
    TELK_TRY(push_bio(t, index, "Public Key Algorithm", mb));
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        char label[129];
        // The final 0 asks for OpenSSL's name of the extension, with the dotted number for one it
        // does not know. Longer text is cut to 128 characters and the terminating zero.
        OBJ_obj2txt(label, sizeof label, X509_EXTENSION_get_object(ext), 0);
        // Extensions that OpenSSL has no printer for, or cannot decode, fall back to their raw
        // contents.
        if (!X509V3_EXT_print(mb.bio, ext, 0, 0))
            ASN1_STRING_print(mb.bio, X509_EXTENSION_get_data(ext));
        TELK_TRY(push_bio(t, index, label, mb));
    }
    ASN1_TIME_print(mb.bio, X509_get0_notBefore(cert));
    TELK_TRY(push_bio(t, index, "Start date", mb));
    ASN1_TIME_print(mb.bio, X509_get0_notAfter(cert));
    TELK_TRY(push_bio(t, index, "Expire date", mb));
    TELK_TRY(push_pubkey(t, index, cert, mb));
    // A colon follows each byte, the last one included: bytes ab cd give "ab:cd:".
    for (int i = 0; sig && i < sig->length; ++i)
        BIO_printf(mb.bio, "%02x:", sig->data[i]);
    TELK_TRY(push_bio(t, index, "Signature", mb));
    PEM_write_bio_X509(mb.bio, cert);
    return push_bio(t, index, "Cert", mb);
}

// Returns nothing, so a failure costs the caller the information and not the connection. Index 0
// is the first certificate in the order the server sent them.
void gather_certinfo(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(b->ssl);
    if (!chain)
        return;
    int n = sk_X509_num(chain);
    MemBio mb;
    if (!mb.bio || Telk_ssl_certinfo_init(t, n) != TELKE_OK)
        return;
    for (int i = 0; i < n; ++i) {
        if (cert_info(t, i, sk_X509_value(chain, i), mb) != TELKE_OK) {
            // A half-filled set is dropped as a whole, so the caller gets the full chain or
            // nothing.
            Telk_ssl_certinfo_free(t);
            return;
        }
    }
}

// ---- Pieces of the check

TELKcode check_issuer(Transfer* t, X509* server_cert, TlsPrimaryConfig const& c, bool strict)
{
    BIO* bio = nullptr;
    if (c.issuercert_blob) {
        bio = BIO_new_mem_buf(c.issuercert_blob->data, int(c.issuercert_blob->len));
        if (!bio) {
            char err[256];
            Telk_failf(t, "BIO_new_mem_buf NULL, OpenSSL error %s",
                       Telk_ossl_strerror(ERR_get_error(), err, sizeof err));
            return TELKE_OUT_OF_MEMORY;
        }
    } else {
        bio = BIO_new(BIO_s_file());
        if (!bio) {
            char err[256];
            Telk_failf(t, "BIO_new return NULL, OpenSSL error %s",
                       Telk_ossl_strerror(ERR_get_error(), err, sizeof err));
            return TELKE_OUT_OF_MEMORY;
        }
        if (BIO_read_filename(bio, c.issuercert) <= 0) {
            // strict decides only whether the message is logged; the error code is returned either
            // way, and the same goes for the two failures below.
            if (strict)
                Telk_failf(t, "SSL: Unable to open issuer cert (%s)", c.issuercert);
            BIO_free(bio);
            return TELKE_SSL_ISSUER_ERROR;
        }
    }
    char const* shown = c.issuercert ? c.issuercert : "(memory blob)";
    X509* issuer = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!issuer) {
        if (strict)
            Telk_failf(t, "SSL: Unable to read issuer cert (%s)", shown);
        return TELKE_SSL_ISSUER_ERROR;
    }
    // Returns X509_V_OK, which is 0, on a match and a reason code otherwise, so the result must be
    // compared with the constant and not used as a truth value.
    int r = X509_check_issued(issuer, server_cert);
    X509_free(issuer);
    if (r != X509_V_OK) {
        if (strict)
            Telk_failf(t, "SSL: Certificate issuer check failed (%s)", shown);
        return TELKE_SSL_ISSUER_ERROR;
    }
    Telk_infof(t, " SSL certificate issuer check ok (%s)", shown);
    return TELKE_OK;
}

// A verified chain is the one OpenSSL built up to the trust anchor, which can include a root the
// server did not send. Without verification the certificates are listed as they arrived. Both
// chains are borrowed.
void log_chain(ConnFilter* cf, Transfer* t, bool verified)
{
    OsslBackendData* b = ossl_data(cf);
    if (!Telk_info_enabled(t))
        return;
    STACK_OF(X509)* chain = verified ? SSL_get0_verified_chain(b->ssl) : SSL_get_peer_cert_chain(b->ssl);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        EVP_PKEY* key = X509_get0_pubkey(cert);
        char group[80] = "";
        // The slash, up to 79 characters of group and the terminating zero need 81 bytes. For keys
        // without a group, such as RSA, this stays empty.
        char groupsep[82] = "";
        size_t glen = 0;
        if (key && EVP_PKEY_get_group_name(key, group, sizeof group, &glen) && glen)
            telk_msnprintf(groupsep, sizeof groupsep, "/%s", group);
        int sig_nid = X509_get_signature_nid(cert);
        char const* type = key ? EVP_PKEY_get0_type_name(key) : nullptr;
        Telk_infof(t, "  Certificate level %d: Public key type %s%s (%d/%d Bits/secBits), signed using %s", i,
                   type ? type : "?", groupsep, key ? EVP_PKEY_get_bits(key) : 0,
                   key ? EVP_PKEY_get_security_bits(key) : 0, OBJ_nid2ln(sig_nid));
    }
}

// Hands the DER form of the certificate's public key, algorithm identifier included, to the pin
// comparison. Without a pin the check passes. rc starts as a mismatch, so a failed encoding or
// allocation refuses the connection and does not skip the check.
TELKcode check_pinned(ConnFilter* cf, Transfer* t, X509* cert)
{
    TlsConfig cfg;
    Telk_ssl_cf_easy_config(cf, t, &cfg);
    char const* pinned = cfg.primary.pinned_key;
    if (!pinned)
        return TELKE_OK;
    // Called with null, i2d only reports the size; the second call writes and must give the same
    // length.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
    TELKcode rc = TELKE_SSL_PINNEDPUBKEYNOTMATCH;
    if (len > 0) {
        auto* der = static_cast<unsigned char*>(tmalloc(size_t(len)));
        if (der) {
            // i2d moves the pointer it is given past the bytes it wrote, so it gets a copy and der
            // keeps the start for the comparison and the free.
            unsigned char* p = der;
            if (i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p) == len)
                rc = Telk_pin_peer_pubkey(t, pinned, der, size_t(len));
            tfree(der);
        }
    }
    if (rc != TELKE_OK)
        Telk_failf(t, "SSL: public key does not match pinned public key");
    return rc;
}

// ---- The certificate store shared by the transfers of one multi handle

constexpr char kStoreShareKey[] = "tls:ossl:x509:share";

// The single entry in the multi handle's proto_hash under kStoreShareKey. It holds just one store,
// the last one shared: a transfer with another CAfile replaces it, so transfers that alternate
// between two CA files fill a store each time.
struct StoreShare {
    char* CAfile;      // owned, or null
    X509_STORE* store; // one reference held
    // When the store was put here; shared_store measures its age from this.
    TimePoint filled;
};

// Given to the hash as the entry's destructor. Contexts that use the store hold references of
// their own, so dropping this one does not take it away from them.
void store_share_free(void*, size_t, void* value)
{
    auto* s = static_cast<StoreShare*>(value);
    if (s->store)
        X509_STORE_free(s->store);
    tfree(s->CAfile);
    destroy(s);
}

// Only a store made from nothing but a CA file (or the default locations) is the same for everyone.
bool store_shareable(ConnFilter* cf, Transfer* t)
{
    TlsPrimaryConfig const& c = Telk_ssl_cf_conn_config(cf);
    TlsConfig cfg;
    Telk_ssl_cf_easy_config(cf, t, &cfg);
    // A timeout of 0 turns sharing off. Verification flags live in the store itself, so a transfer
    // that forbids partial chains can neither use a store that allows them nor offer its own to
    // the others.
    return t->multi && t->set.ca_cache_timeout != 0 && c.verifypeer && !c.CApath && !c.ca_info_blob &&
           !c.CRLfile && !(cfg.flags & (TLSCFG_NATIVE_CA | TLSCFG_NO_PARTIALCHAIN));
}

// Returns the store without adding a reference, so the caller must take one before keeping it. An
// entry that is too old gives null but stays in the hash until share_store replaces it.
X509_STORE* shared_store(Transfer* t, char const* cafile)
{
    auto* s = static_cast<StoreShare*>(t->multi->proto_hash.get(kStoreShareKey, sizeof kStoreShareKey - 1));
    if (!s || !s->store || !safe_str_equal(s->CAfile, cafile))
        return nullptr;
    long timeout = t->set.ca_cache_timeout;
    // A negative timeout never expires. With 60 seconds the limit is 60000 ms: an entry 59999 ms
    // old is used, one of 60000 is not. Widening to 64 bits comes before the multiplication, which
    // could overflow a 32-bit long.
    if (timeout >= 0 && Telk_timediff_ms(Telk_now(), s->filled) >= int64_t(timeout) * 1000)
        return nullptr;
    return s->store;
}

// Keeps store for the next connections; a failure only means it is not shared.
void share_store(Transfer* t, char const* cafile, X509_STORE* store)
{
    HashTable& h = t->multi->proto_hash;
    auto* s = static_cast<StoreShare*>(h.get(kStoreShareKey, sizeof kStoreShareKey - 1));
    if (!s) {
        s = create<StoreShare>();
        if (!s)
            return;
        if (!h.add_with_destructor(kStoreShareKey, sizeof kStoreShareKey - 1, s, store_share_free)) {
            destroy(s);
            return;
        }
    }
    // The new name and the new reference are obtained before the old ones are released. If either
    // fails, the entry still pairs its old store with the right CAfile.
    char* name = nullptr;
    if (cafile && !(name = tstrdup(cafile)))
        return;
    if (!X509_STORE_up_ref(store)) {
        tfree(name);
        return;
    }
    if (s->store)
        X509_STORE_free(s->store);
    tfree(s->CAfile);
    s->store = store;
    s->CAfile = name;
    s->filled = Telk_now();
}

// Declared ahead because Telk_ossl_ca_store_setup needs external linkage and so stands between two
// parts of the unnamed namespace.
TELKcode ca_store_fill(ConnFilter* cf, Transfer* t);

} // namespace

// The state sits in the filter's backend data: the first call does the work and later calls return
// the stored result, so callers need not keep track of whether the store is ready.
TELKcode Telk_ossl_ca_store_setup(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    if (b->x509_store_setup)
        return b->store_result; // a failure stays the answer: the handshake never goes on without the store
    b->x509_store_setup = true;
    b->store_result = ca_store_fill(cf, t);
    return b->store_result;
}

namespace {

// Either adopts the store shared in the multi handle or fills the one the context already has and
// offers it to others. An adopted store serves several contexts at once, so a change to it would
// reach all of them.
TELKcode ca_store_fill(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    TlsPrimaryConfig const& c = Telk_ssl_cf_conn_config(cf);
    bool shareable = store_shareable(cf, t);
    if (shareable) {
        if (X509_STORE* cached = shared_store(t, c.CAfile)) {
            // SSL_CTX_set_cert_store takes over one reference and releases the context's former
            // store. Without the extra reference, the context and the hash entry would both free
            // the same one. If the count cannot be raised, the context's own store is filled
            // instead.
            if (X509_STORE_up_ref(cached)) {
                SSL_CTX_set_cert_store(b->ctx, cached);
                return TELKE_OK;
            }
        }
    }
    // Borrowed from the context, which goes on owning it; share_store adds a reference for the
    // hash entry.
    X509_STORE* store = SSL_CTX_get_cert_store(b->ctx);
    TELK_TRY(populate_store(cf, t, store));
    // Comes after the fill, so that what others receive already has its anchors and flags.
    if (shareable)
        share_store(t, c.CAfile, store);
    return TELKE_OK;
}

} // namespace

// A failed host name, issuer certificate or stapled status ends the check at once, while a bad
// verification result waits in rc so that the later steps still run. Once the certificate is
// fetched, each way out must free it and clear b->server_cert, or the backend data would keep a
// dangling pointer.
TELKcode Telk_ossl_check_server_cert(ConnFilter* cf, Transfer* t)
{
    OsslBackendData* b = ossl_data(cf);
    TlsPrimaryConfig const& c = Telk_ssl_cf_conn_config(cf);
    TlsConfig cfg;
    Telk_ssl_cf_easy_config(cf, t, &cfg);
    bool strict = c.verifypeer || c.verifyhost;
    MemBio mb;
    if (!mb.bio) {
        char err[256];
        Telk_failf(t, "BIO_new return NULL, OpenSSL error %s",
                   Telk_ossl_strerror(ERR_get_error(), err, sizeof err));
        return TELKE_OUT_OF_MEMORY;
    }
    TlsConfig origin;
    Telk_ssl_easy_config(t, false, &origin);
    // Gathered ahead of the checks, so the caller can look at the certificates of a server that is
    // then refused.
    if (origin.flags & TLSCFG_CERTINFO)
        gather_certinfo(cf, t);

    X509* cert = SSL_get1_peer_certificate(b->ssl);
    if (!cert) {
        if (!strict)
            return TELKE_OK;
        Telk_failf(t, "SSL: could not get peer certificate");
        return TELKE_PEER_FAILED_VERIFICATION;
    }
    b->server_cert = cert;
    TELKcode rc = TELKE_OK;
    Telk_infof(t, "%s certificate:", Telk_ssl_cf_is_proxy(cf) ? "Proxy" : "Server");
    char const* text = nullptr;
    size_t n = 0;
    if (X509_NAME_print_ex(mb.bio, X509_get_subject_name(cert), 0, XN_FLAG_SEP_SPLUS_SPC) >= 0) {
        n = mb.text(&text);
        Telk_infof(t, " subject: %.*s", int(n), text);
    } else {
        Telk_infof(t, " subject: [NONE]");
    }
    // The BIO appends, so without this reset the start date would be printed with the subject in
    // front of it.
    mb.reset();
    ASN1_TIME_print(mb.bio, X509_get0_notBefore(cert));
    n = mb.text(&text);
    Telk_infof(t, " start date: %.*s", int(n), text);
    mb.reset();
    ASN1_TIME_print(mb.bio, X509_get0_notAfter(cert));
    n = mb.text(&text);
    Telk_infof(t, " expire date: %.*s", int(n), text);
    mb.reset();

    if (c.verifyhost) {
        rc = verify_host(cf, t, cert);
        if (rc != TELKE_OK) {
            X509_free(cert);
            b->server_cert = nullptr;
            return rc;
        }
    }
    bool issuer_ok = X509_NAME_print_ex(mb.bio, X509_get_issuer_name(cert), 0, XN_FLAG_SEP_SPLUS_SPC) >= 0;
    if (!issuer_ok) {
        if (strict)
            Telk_failf(t, "SSL: could not get X509-issuer name");
        rc = TELKE_PEER_FAILED_VERIFICATION;
    } else {
        n = mb.text(&text);
        Telk_infof(t, " issuer: %.*s", int(n), text);
        mb.reset();
        if (c.issuercert || c.issuercert_blob) {
            rc = check_issuer(t, cert, c, strict);
            if (rc != TELKE_OK) {
                X509_free(cert);
                b->server_cert = nullptr;
                return rc;
            }
        }
        // The result goes to the caller through certverifyresult even when verifypeer is off. In
        // that case a failed verification is only logged and leaves rc alone; with verifypeer on
        // it becomes the error returned at the end.
        long verify = SSL_get_verify_result(b->ssl);
        *cfg.certverifyresult = verify;
        if (verify != X509_V_OK) {
            if (c.verifypeer) {
                if (strict)
                    Telk_failf(t, "SSL certificate verify result: %s (%ld)",
                               X509_verify_cert_error_string(verify), verify);
                rc = TELKE_PEER_FAILED_VERIFICATION;
            } else {
                Telk_infof(t, " SSL certificate verify result: %s (%ld), continuing anyway.",
                           X509_verify_cert_error_string(verify), verify);
            }
        } else {
            Telk_infof(t, " SSL certificate verify ok.");
        }
        log_chain(cf, t, verify == X509_V_OK);
    }
    // A resumed session was checked when it was made; its stapled status is not looked at again.
    if (c.verifystatus && !SSL_session_reused(b->ssl)) {
        // Does not depend on strict: with verifystatus as the only check switched on, a missing or
        // bad status still refuses the server.
        TELKcode st = verify_status(cf, t);
        if (st != TELKE_OK) {
            X509_free(cert);
            b->server_cert = nullptr;
            return st;
        }
    }
    // Without strict the one failure that can still be in rc here is an issuer name that could not
    // be printed, and it is forgiven.
    if (!strict)
        rc = TELKE_OK;
    // The pin is compared last, once the other checks have passed, and also without strict: a
    // configured pin applies even with verifypeer and verifyhost off.
    if (rc == TELKE_OK)
        rc = check_pinned(cf, t, cert);
    X509_free(cert);
    b->server_cert = nullptr;
    return rc;
}

// Appends the tls-server-end-point binding to out: the prefix and then a digest of the server
// certificate, so that an authentication exchange can be tied to this TLS connection.
TELKcode Telk_ossl_channel_binding(Transfer* t, int sockindex, DynBuf* out)
{
    Connection* conn = t->conn;
    ConnFilter* cf = conn ? conn->cfilter[sockindex] : nullptr;
    // A filter's kind is told by the address of its type object. The first TLS filter found from
    // the head of the list is used, and a missing connection gives the same error as a missing
    // filter.
    while (cf && cf->type != &kTlsFilter)
        cf = cf->next;
    if (!cf || !ossl_data(cf)->ssl) {
        Telk_failf(t, "Failed to find the SSL filter");
        return TELKE_BAD_FUNCTION_ARGUMENT;
    }
    X509* cert = SSL_get1_peer_certificate(ossl_data(cf)->ssl);
    // Without a certificate there is nothing to bind to: the call succeeds and out stays as it
    // was, so the caller has to look at out to tell the cases apart.
    if (!cert)
        return TELKE_OK;
    int md_nid = NID_undef;
    TELKcode rc = TELKE_OK;
    // Splits the signature algorithm into digest and key type: sha256WithRSAEncryption gives
    // SHA-256, ecdsa-with-SHA384 gives SHA-384.
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md_nid, nullptr)) {
        Telk_failf(t, "Unable to find digest NID for certificate signature algorithm");
        rc = TELKE_SSL_INVALIDCERTSTATUS;
    }
    EVP_MD const* md = nullptr;
    if (rc == TELKE_OK) {
        // RFC 5929 replaces MD5 and SHA-1 with SHA-256 and otherwise keeps the signature's own
        // digest. Both ends must choose alike, or their bindings differ and authentication fails.
        if (md_nid == NID_md5 || md_nid == NID_sha1) {
            md = EVP_sha256();
        } else {
            md = EVP_get_digestbyname(OBJ_nid2sn(md_nid));
            if (!md) {
                Telk_failf(t, "Could not find digest algorithm %s (NID %d)", OBJ_nid2sn(md_nid), md_nid);
                rc = TELKE_SSL_INVALIDCERTSTATUS;
            }
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (rc == TELKE_OK && !X509_digest(cert, md, digest, &len)) {
        Telk_failf(t, "X509_digest() failed");
        rc = TELKE_SSL_INVALIDCERTSTATUS;
    }
    X509_free(cert);
    // The prefix has 21 characters without its terminating zero, so a SHA-256 digest gives 21 + 32
    // = 53 bytes. If the second add fails, out already holds the prefix and should not be used.
    if (rc == TELKE_OK &&
        (out->add("tls-server-end-point:", 21) != TELKE_OK || out->add(digest, len) != TELKE_OK))
        rc = TELKE_OUT_OF_MEMORY;
    return rc;
}

} // namespace telk

// The TLS settings that decide whether two transfers may share a connection.
//
// A transfer's record borrows its texts and blobs from the option store; a connection keeps deep copies
// of its two records (origin and HTTPS proxy), made when it is created and freed with it.
#pragma once

#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct TlsPrimaryConfig {
    char* CApath;
    char* CAfile;
    char* issuercert;
    char* clientcert;
    char* cipher_list;   // TLS 1.2 and below
    char* cipher_list13; // TLS 1.3 suites
    char* pinned_key;
    char* CRLfile;
    telk_blob* cert_blob;
    telk_blob* ca_info_blob;
    telk_blob* issuercert_blob;
    char* username; // TLS-SRP
    char* password;
    char* curves;
    uint8_t ssl_options;  // low byte of TELKOPT_SSL_OPTIONS
    uint32_t version_max; // high half of TELKOPT_SSLVERSION, kept shifted (0, 1 << 16, 4 << 16 ... 7 << 16)
    uint8_t version;      // the minimum (TELK_SSLVERSION_*)
    bool verifypeer : 1;
    bool verifyhost : 1;
    bool verifystatus : 1;
    bool cache_session : 1; // not part of the comparison
};

} // namespace telk

// Which TLS settings let two transfers share a connection.
#include "vtls/tls_config.h"
#include "vtls/vtls.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using telk::TlsPrimaryConfig;

// Each row makes one change to a copy of the base settings and states whether the two may still
// share a connection. Paths, the SRP user and blob bytes must match exactly, cipher lists match
// regardless of case, and session caching plays no part.
TEST(TlsConfigEqual, WhatDecidesSharing)
{
    char ca_a[] = "/etc/ca.pem";
    char ca_b[] = "/etc/CA.pem";
    char ciphers_a[] = "ECDHE-RSA-AES128-GCM-SHA256";
    char ciphers_b[] = "ecdhe-rsa-aes128-gcm-sha256";
    char user_a[] = "alice";
    char user_b[] = "alicf";
    char bytes_a[] = "blob-1";
    char bytes_b[] = "blob-2";
    // Both blobs have length 6 (the terminator is left out) and the same flags, so only a
    // comparison of their bytes can tell them apart.
    telk_blob blob_a{bytes_a, 6, 0};
    telk_blob blob_b{bytes_b, 6, 0};
    TlsPrimaryConfig base{};
    base.CAfile = ca_a;
    base.cipher_list = ciphers_a;
    base.username = user_a;
    base.ca_info_blob = &blob_a;
    base.verifypeer = true;
    base.verifyhost = true;
    base.cache_session = true;
    struct Case {
        char const* name;
        // Capturing lambdas do not convert to plain function pointers, hence std::function. The
        // captured arrays and blobs are locals that outlive the table's use.
        std::function<void(TlsPrimaryConfig&)> change;
        bool equal;
    } cases[] = {
        {"the same", [](TlsPrimaryConfig&) {}, true},
        {"CA file differing in case", [&](TlsPrimaryConfig& c) { c.CAfile = ca_b; }, false},
        {"no CA file", [&](TlsPrimaryConfig& c) { c.CAfile = nullptr; }, false},
        {"cipher list differing in case", [&](TlsPrimaryConfig& c) { c.cipher_list = ciphers_b; }, true},
        {"another SRP user", [&](TlsPrimaryConfig& c) { c.username = user_b; }, false},
        {"CA blob with other bytes", [&](TlsPrimaryConfig& c) { c.ca_info_blob = &blob_b; }, false},
        {"verify peer off", [](TlsPrimaryConfig& c) { c.verifypeer = false; }, false},
        {"verify host off", [](TlsPrimaryConfig& c) { c.verifyhost = false; }, false},
        {"status check on", [](TlsPrimaryConfig& c) { c.verifystatus = true; }, false},
        {"another minimum version", [](TlsPrimaryConfig& c) { c.version = TELK_SSLVERSION_TLSv1_3; }, false},
        {"another maximum version", [](TlsPrimaryConfig& c) { c.version_max = TELK_SSLVERSION_MAX_TLSv1_2; },
         false},
        {"other SSL options", [](TlsPrimaryConfig& c) { c.ssl_options = TELKSSLOPT_NO_REVOKE; }, false},
        {"session caching off", [](TlsPrimaryConfig& c) { c.cache_session = false; }, true},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh copy for each row keeps changes from adding up.
        TlsPrimaryConfig other = base;
        k.change(other);
        EXPECT_EQ(telk::Telk_ssl_config_equal(base, other), k.equal);
        // The swapped call catches a comparison that examines only one side, for instance when
        // just one CAfile is null.
        EXPECT_EQ(telk::Telk_ssl_config_equal(other, base), k.equal);
    }
}

} // namespace

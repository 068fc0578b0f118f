// Shared fixture of the TLS suites: the nginx run_nginx_tls.sh started as a ctest fixture, its
// directory named by TELK_TEST_NGINX_TLS_DIR (docroot, certs/, port file); every case skips when the
// server cannot be reached.
#pragma once

#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace tls_test {

using telk_test::collect;
using telk_test::read_file;

// Listener offsets from the base port (see run_nginx_tls.sh).
enum Listener { MAIN = 0, WRONG_NAME = 1, EXPIRED = 2, TLS12_ONLY = 3, CN_ONLY = 4, OCSP = 5 };

class TlsNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_NGINX_TLS_DIR", &dir_);
        if (!port_)
            GTEST_SKIP() << "nginx with TLS not reachable (TELK_TEST_NGINX_TLS_DIR)";
        h_ = new_handle();
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
    }
    // A handle that writes into body_ and errbuf_ and trusts the test CA.
    TELK* new_handle()
    {
        TELK* h = telk_easy_init();
        if (!h)
            return nullptr;
        errbuf_[0] = '\0';
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h, TELKOPT_CAINFO, cert("ca.pem").c_str());
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        return h;
    }
    std::string url(char const* path, Listener l = MAIN, char const* host = "localhost") const
    {
        return std::string("https://") + host + ":" + std::to_string(port_ + int(l)) + path;
    }
    std::string cert(char const* name) const { return dir_ + "/certs/" + name; }
    std::string docroot(char const* name) const { return dir_ + "/docroot/" + name; }
    bool has_ipv6() const { return std::ifstream(dir_ + "/ipv6").good(); }
    TELKcode get(std::string const& u)
    {
        body_.clear();
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    long info_long(TELKINFO what)
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h_, what, &v), TELKE_OK);
        return v;
    }

    std::string dir_;
    int port_ = 0;
    TELK* h_ = nullptr;
    std::string body_;
    char errbuf_[TELK_ERROR_SIZE];
};

} // namespace tls_test

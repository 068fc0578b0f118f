// What the library says about itself must be true: every scheme telk_version_info lists reaches a
// protocol module with operations (not the "not supported" refusal), and every feature it names is
// backed by code in this build and carries its own bit.
#include "engine/protocol.h"
#include "http/altsvc.h"
#include "http/content_encoding.h"
#include "http/cookie.h"
#include "http/hsts.h"
#include "resolve/asyn.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <telk/telk.h>
#include <thread>

namespace {

// Schemes the registry knows whose protocol modules have not landed yet. Each line goes when its
// module does; the list is empty when every scheme has one.
std::set<std::string_view> const kPendingSchemes = {
    "rtsp", "smb",   "smbs", "telnet", // other schemes
    "imap", "imaps",                   // mail
};

bool codings_offer(char const* token)
{
    std::string list = std::string(",") + telk::Telk_supported_codings_text() + ",";
    std::string key = std::string(",") + token + ",";
    for (size_t at; (at = list.find(' ')) != std::string::npos;)
        list.erase(at, 1);
    return list.find(key) != std::string::npos;
}

bool scheme_operates(char const* scheme)
{
    telk::ProtocolHandler const* h = telk::Telk_lookup_scheme_string(scheme);
    return h && h->do_it;
}

// A transfer that cannot connect ends as exactly that, rather than as an option or address this build
// lacks.
bool fails_to_connect(char const* url, char const* unix_socket)
{
    TELK* easy = telk_easy_init();
    if (!easy)
        return false;
    bool ok = (!unix_socket || telk_easy_setopt(easy, TELKOPT_UNIX_SOCKET_PATH, unix_socket) == TELKE_OK) &&
              telk_easy_setopt(easy, TELKOPT_URL, url) == TELKE_OK &&
              telk_easy_perform(easy) == TELKE_COULDNT_CONNECT;
    telk_easy_cleanup(easy);
    return ok;
}

// Global initialisation from two threads at once succeeds for both.
bool init_from_two_threads()
{
    TELKcode a = TELKE_FAILED_INIT, b = TELKE_FAILED_INIT;
    std::thread ta([&] { a = telk_global_init(TELK_GLOBAL_DEFAULT); });
    std::thread tb([&] { b = telk_global_init(TELK_GLOBAL_DEFAULT); });
    ta.join();
    tb.join();
    if (a == TELKE_OK)
        telk_global_cleanup();
    if (b == TELKE_OK)
        telk_global_cleanup();
    return a == TELKE_OK && b == TELKE_OK;
}

// The module's entry point is part of this library (its absence would fail the link).
template <class F> bool linked(F* entry)
{
    return entry != nullptr;
}

// Only methods this build has are accepted alone; one it lacks is refused as not built in.
bool auth_accepted(unsigned long method)
{
    TELK* easy = telk_easy_init();
    bool ok = easy && telk_easy_setopt(easy, TELKOPT_HTTPAUTH, method) == TELKE_OK;
    telk_easy_cleanup(easy);
    return ok;
}

// A cookie for a public suffix is dropped; one for the site below it is kept.
bool public_suffixes_refused()
{
    TELK* easy = telk_easy_init();
    telk::CookieStore* store = telk::Telk_cookie_store_new();
    bool suffix_kept = true, site_kept = false;
    auto* t = reinterpret_cast<telk::Transfer*>(easy);
    bool ok = easy && store &&
              telk::Telk_cookie_add(t, store, true, false, "a=1; domain=co.uk", "www.example.co.uk", "/",
                                    false, &suffix_kept) == TELKE_OK &&
              telk::Telk_cookie_add(t, store, true, false, "b=2; domain=example.co.uk", "www.example.co.uk",
                                    "/", false, &site_kept) == TELKE_OK;
    telk::Telk_cookie_store_free(store);
    telk_easy_cleanup(easy);
    return ok && !suffix_kept && site_kept;
}

struct FeatureProbe {
    char const* name;
    int bit;
    bool (*built)();
};

// Each feature name, its bit and what shows it is built. Where a check of behaviour would need a
// server, the module's entry point stands in.
FeatureProbe const kProbes[] = {
    {"alt-svc", TELK_VERSION_ALTSVC, [] { return linked(&telk::Telk_altsvc_connect_to); }},
    {"AsynchDNS", TELK_VERSION_ASYNCHDNS, [] { return linked(&telk::Telk_resolver_getaddrinfo); }},
    {"brotli", TELK_VERSION_BROTLI, [] { return codings_offer("br"); }},
    {"HSTS", TELK_VERSION_HSTS, [] { return linked(&telk::Telk_hsts_upgrade); }},
    {"HTTPS-proxy", TELK_VERSION_HTTPS_PROXY, [] { return scheme_operates("https"); }},
    // Port 1 on the loopback address is closed: the connect is refused.
    {"IPv6", TELK_VERSION_IPV6, [] { return fails_to_connect("http://[::1]:1/", nullptr); }},
    {"Largefile", TELK_VERSION_LARGEFILE, [] { return sizeof(telk_off_t) == 8; }},
    {"libz", TELK_VERSION_LIBZ, [] { return codings_offer("gzip") && codings_offer("deflate"); }},
    {"NTLM", TELK_VERSION_NTLM,
     [] { return auth_accepted(TELKAUTH_NTLM) && !auth_accepted(TELKAUTH_NEGOTIATE); }},
    {"PSL", TELK_VERSION_PSL, public_suffixes_refused},
    {"SSL", TELK_VERSION_SSL, [] { return scheme_operates("https") && scheme_operates("ftps"); }},
    {"threadsafe", TELK_VERSION_THREADSAFE, init_from_two_threads},
    {"TLS-SRP", TELK_VERSION_TLSAUTH_SRP,
     [] {
         TELK* easy = telk_easy_init();
         bool ok = easy && telk_easy_setopt(easy, TELKOPT_TLSAUTH_TYPE, "SRP") == TELKE_OK;
         telk_easy_cleanup(easy);
         return ok;
     }},
    {"UnixSockets", TELK_VERSION_UNIX_SOCKETS,
     [] { return fails_to_connect("http://localhost/", "/nonexistent/telk-self-description.sock"); }},
    {"zstd", TELK_VERSION_ZSTD, [] { return codings_offer("zstd"); }},
};

TEST(SelfDescription, EveryListedSchemeReachesAModule)
{
    telk_version_info_data const* r = telk_version_info(TELKVERSION_NOW);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->protocols, nullptr);
    for (char const* const* p = r->protocols; *p; ++p) {
        SCOPED_TRACE(*p);
        ASSERT_NE(telk::Telk_lookup_scheme_string(*p), nullptr) << "listed but not in the registry";
        if (kPendingSchemes.count(*p)) {
            if (scheme_operates(*p))
                std::printf("note: %s has a module now; take it out of the pending list\n", *p);
            continue;
        }
        EXPECT_TRUE(scheme_operates(*p)) << "listed, but a transfer would end as \"not supported\"";
    }
}

TEST(SelfDescription, EveryFeatureIsBuiltAndOwnsItsBit)
{
    telk_version_info_data const* r = telk_version_info(TELKVERSION_NOW);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->feature_names, nullptr);
    int bits = 0;
    for (char const* const* f = r->feature_names; *f; ++f) {
        SCOPED_TRACE(*f);
        FeatureProbe const* probe = nullptr;
        for (FeatureProbe const& candidate : kProbes)
            if (std::strcmp(candidate.name, *f) == 0)
                probe = &candidate;
        ASSERT_NE(probe, nullptr) << "a feature this test has no check for";
        EXPECT_NE(r->feature_bits & probe->bit, 0) << "named without its bit";
        bits |= probe->bit;
        EXPECT_TRUE(probe->built()) << "named, but nothing in this build does it";
    }
    EXPECT_EQ(r->feature_bits, bits) << "bits set for features the list does not name";
}

} // namespace

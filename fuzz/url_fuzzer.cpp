// URL parser and handle: parse with fuzzer-chosen flags, read every part with several flag sets,
// rebuild the URL and check that parsing the rebuilt text gives the same URL again. A second text after
// a line feed (which can never be part of a URL) is resolved against the first as a reference.
//
// Input: two bytes of parse flags (little endian), then the URL, optionally "\n" and a reference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

[[noreturn]] void fail(char const* what, std::string const& a, std::string const& b)
{
    std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
    std::abort();
}

bool get(TELKU const* u, TELKUPart part, unsigned flags, std::string* out)
{
    char* text = reinterpret_cast<char*>(1);
    TELKUcode rc = telk_url_get(u, part, &text, flags);
    if (rc != TELKUE_OK) {
        if (text)
            fail("failing get left a result", std::to_string(rc), "");
        return false;
    }
    if (!text)
        fail("successful get returned no text", std::to_string(part), "");
    if (out)
        *out = text;
    telk_free(text);
    return true;
}

void read_everything(TELKU const* u)
{
    static constexpr unsigned kGetFlags[] = {
        0,
        TELKU_DECODE,
        TELKU_ENCODE,
        TELKU_DECODE | TELKU_ENCODE,
        TELKU_DEFAULT_PORT | TELKU_DEFAULT_SCHEME | TELKU_GET_EMPTY,
        TELKU_NO_DEFAULT_PORT | TELKU_HIDE_GUESSED_SCHEME,
        TELKU_PUNYCODE,
        TELKU_IDN_FROM_PUNYCODE,
    };
    for (unsigned flags : kGetFlags) {
        for (int part = TELKUPART_URL; part <= TELKUPART_ZONEID; ++part)
            get(u, TELKUPart(part), flags, nullptr);
    }
}

// Parsing the full URL of u again must give the same full URL. Exceptions the URL syntax forces:
// an empty host (allowed by TELKU_NO_AUTHORITY) cannot be written back, nor can a file path that
// does not begin with "/"; a percent-encoded host is decoded once, and the decoded name may take an
// IPv4 number form that the next parse normalises, so such hosts only have to be stable from then on.
void check_stable(TELKU const* u, unsigned flags, bool host_was_encoded)
{
    std::string first;
    if (!get(u, TELKUPART_URL, 0, &first))
        return;
    std::string host, scheme, path;
    bool has_host = get(u, TELKUPART_HOST, 0, &host);
    get(u, TELKUPART_SCHEME, 0, &scheme);
    get(u, TELKUPART_PATH, 0, &path);
    bool is_file = scheme == "file";
    if ((has_host && host.empty()) || (is_file && path[0] != '/'))
        return;
    unsigned again = flags & (TELKU_ANY_SCHEME | TELKU_ALLOW_SPACE | TELKU_KEEP_DOTS);
    TELKU* v = telk_url();
    if (!v)
        return;
    TELKUcode rc = telk_url_set(v, TELKUPART_URL, first.c_str(), again);
    if (rc != TELKUE_OK)
        fail(("rebuilt URL does not parse: " + std::to_string(rc)).c_str(), first, "");
    std::string second;
    if (!get(v, TELKUPART_URL, 0, &second))
        fail("re-parsed URL cannot be rebuilt", first, "");
    if (second != first) {
        if (!host_was_encoded)
            fail("rebuilt URL changed when parsed again", first, second);
        TELKU* w = telk_url();
        if (w && telk_url_set(w, TELKUPART_URL, second.c_str(), again) == TELKUE_OK) {
            std::string third;
            get(w, TELKUPART_URL, 0, &third);
            if (third != second)
                fail("rebuilt URL changed when parsed a third time", second, third);
        }
        telk_url_cleanup(w);
    }
    TELKU* d = telk_url_dup(v);
    if (d) {
        std::string dup;
        get(d, TELKUPART_URL, 0, &dup);
        if (dup != second)
            fail("duplicate differs", second, dup);
    }
    telk_url_cleanup(d);
    telk_url_cleanup(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned flags = unsigned(data[0]) | unsigned(data[1]) << 8;
    std::string input(reinterpret_cast<char const*>(data + 2), size - 2);
    input.resize(std::strlen(input.c_str())); // the interface takes NUL-terminated text
    std::string url = input;
    std::string ref;
    size_t nl = input.find('\n');
    if (nl != std::string::npos) {
        url = input.substr(0, nl);
        ref = input.substr(nl + 1);
    }
    bool host_was_encoded = url.find('%') != std::string::npos;

    TELKU* u = telk_url();
    if (!u)
        return 0;
    if (telk_url_set(u, TELKUPART_URL, url.c_str(), flags) == TELKUE_OK) {
        read_everything(u);
        check_stable(u, flags, host_was_encoded);
        if (!ref.empty()) {
            std::string before;
            get(u, TELKUPART_URL, 0, &before);
            TELKUcode rc = telk_url_set(u, TELKUPART_URL, ref.c_str(), flags);
            std::string after;
            get(u, TELKUPART_URL, 0, &after);
            // A refused login clears the held one by design; every other failure changes nothing.
            if (rc != TELKUE_OK && rc != TELKUE_USER_NOT_ALLOWED && after != before)
                fail("failed join changed the handle", before, after);
            if (rc == TELKUE_OK) {
                read_everything(u);
                check_stable(u, flags, host_was_encoded || ref.find('%') != std::string::npos);
            }
        }
    }
    telk_url_cleanup(u);
    return 0;
}

// Sequences of part changes, clears and duplications on one URL handle. After every step the parts
// the handle reports and its rebuilt URL must agree: when the rebuilt URL parses, it names the same
// scheme, user, password, options, host, zone and port, so a transfer made from the handle goes where
// the handle says. (A rebuilt URL that does not parse is refused by a transfer, so it is allowed; the
// path, query and fragment may be normalised by the parse, so they are not compared; an empty host,
// which TELKU_NO_AUTHORITY allows, has no written form: "s:///p" names the host "p".)
//
// Input: steps of three parts each: an operation byte (high bits: 0-1 set, 2 clear, 3 duplicate and
// go on with the copy; low nibble: the part), a byte choosing the flags, and the content up to a NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <telk/telk.h>

namespace {

constexpr unsigned kSetFlags[] = {
    0,
    TELKU_ENCODE,
    TELKU_ANY_SCHEME,
    TELKU_NO_AUTHORITY,
    TELKU_GUESS_SCHEME,
    TELKU_DEFAULT_SCHEME,
    TELKU_APPEND_QUERY,
    TELKU_APPEND_QUERY | TELKU_ENCODE,
    TELKU_ALLOW_SPACE | TELKU_ENCODE,
    TELKU_KEEP_DOTS | TELKU_ANY_SCHEME,
};

struct Part {
    bool present = false;
    std::string text;
};

Part get(TELKU const* u, TELKUPart what, unsigned flags = 0)
{
    Part p;
    char* text = nullptr;
    if (telk_url_get(u, what, &text, flags) == TELKUE_OK) {
        p.present = true;
        p.text = text;
    }
    telk_free(text);
    return p;
}

// An absent user, password or options part and an empty one mean the same to a transfer.
std::string login_text(Part const& p)
{
    return p.present ? p.text : "";
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
}

[[noreturn]] void disagree(char const* what, std::string const& url, std::string const& handle,
                           std::string const& reparsed)
{
    std::fprintf(stderr, "the rebuilt URL disagrees on the %s\n  URL: %s\n  handle: '%s'\n  parsed: '%s'\n",
                 what, url.c_str(), handle.c_str(), reparsed.c_str());
    std::abort();
}

// The host as a URL would carry it: the handle stores a set host as given, the parser decodes it and
// rewrites numeric IPv4 forms and IPv6 literals, so the handle's host is put through the parser on its own.
Part host_as_parsed(Part const& host)
{
    if (!host.present || host.text.empty())
        return host;
    TELKU* alone = telk_url();
    Part out;
    std::string text = "http://" + host.text + "/";
    if (alone && telk_url_set(alone, TELKUPART_URL, text.c_str(), 0) == TELKUE_OK)
        out = get(alone, TELKUPART_HOST);
    telk_url_cleanup(alone);
    return out;
}

void check_agreement(TELKU const* u)
{
    Part url = get(u, TELKUPART_URL);
    if (!url.present)
        return;
    Part scheme = get(u, TELKUPART_SCHEME);
    if (scheme.present && lower(scheme.text) == "file")
        return; // a file URL has no authority to disagree on
    if (get(u, TELKUPART_HOST).text.empty())
        return;
    TELKU* again = telk_url();
    if (!again)
        return;
    if (telk_url_set(again, TELKUPART_URL, url.text.c_str(), TELKU_ANY_SCHEME | TELKU_NO_AUTHORITY) !=
        TELKUE_OK) {
        telk_url_cleanup(again);
        return;
    }
    Part rescheme = get(again, TELKUPART_SCHEME);
    if (lower(scheme.text) != lower(rescheme.text))
        disagree("scheme", url.text, scheme.text, rescheme.text);
    // A scheme this library does not speak shows options it does not split off again; it is never
    // transferred, so only its host and port count.
    TELKU* probe = telk_url();
    bool known = probe && telk_url_set(probe, TELKUPART_SCHEME, scheme.text.c_str(), 0) == TELKUE_OK;
    telk_url_cleanup(probe);
    for (TELKUPart p : {TELKUPART_USER, TELKUPART_PASSWORD}) {
        if (!known)
            break;
        std::string mine = login_text(get(u, p));
        std::string theirs = login_text(get(again, p));
        if (mine != theirs)
            disagree(p == TELKUPART_USER ? "user" : "password", url.text, mine, theirs);
    }
    // Options count only where the URL shows them.
    std::string options = login_text(get(u, TELKUPART_OPTIONS));
    std::string reoptions = login_text(get(again, TELKUPART_OPTIONS));
    if (known && !reoptions.empty() && options != reoptions)
        disagree("options", url.text, options, reoptions);
    Part host = host_as_parsed(get(u, TELKUPART_HOST));
    Part rehost = get(again, TELKUPART_HOST);
    if (host.present && (host.text != rehost.text))
        disagree("host", url.text, host.text, rehost.text);
    if (host.present && !host.text.empty() && host.text[0] == '[') {
        Part zone = get(u, TELKUPART_ZONEID);
        Part rezone = get(again, TELKUPART_ZONEID);
        if (zone.present != rezone.present || zone.text != rezone.text)
            disagree("zone id", url.text, zone.text, rezone.text);
    }
    Part port = get(u, TELKUPART_PORT);
    Part report = get(again, TELKUPART_PORT);
    if (port.present != report.present || port.text != report.text)
        disagree("port", url.text, port.text, report.text);
    telk_url_cleanup(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    TELKU* u = telk_url();
    if (!u)
        return 0;
    size_t at = 0;
    for (int steps = 0; steps < 16 && at + 2 <= size; ++steps) {
        unsigned op = data[at] >> 6;
        auto part = TELKUPart((data[at] & 15) % (TELKUPART_ZONEID + 1));
        unsigned flags = kSetFlags[data[at + 1] % (sizeof kSetFlags / sizeof kSetFlags[0])];
        at += 2;
        size_t end = at;
        while (end < size && data[end])
            ++end;
        std::string content(reinterpret_cast<char const*>(data + at), end - at);
        at = end + 1;
        if (op <= 1) {
            telk_url_set(u, part, content.c_str(), flags);
        } else if (op == 2) {
            telk_url_set(u, part, nullptr, 0);
        } else if (TELKU* copy = telk_url_dup(u)) {
            char* a = nullptr;
            char* b = nullptr;
            TELKUcode ra = telk_url_get(u, TELKUPART_URL, &a, 0);
            TELKUcode rb = telk_url_get(copy, TELKUPART_URL, &b, 0);
            if (ra != rb || (a && std::strcmp(a, b)))
                disagree("copy's URL", a ? a : "", a ? a : "", b ? b : "");
            telk_free(a);
            telk_free(b);
            telk_url_cleanup(u);
            u = copy;
        }
        check_agreement(u);
    }
    telk_url_cleanup(u);
    return 0;
}

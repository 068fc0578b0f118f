// Small helpers shared by the URL tests: an owning handle and a get that returns a std::string.
#pragma once

#include <string>
#include <telk/telk.h>

namespace url_test {

struct Handle {
    TELKU* u = telk_url();
    Handle() = default;
    explicit Handle(TELKU* adopt) : u(adopt) {}
    ~Handle() { telk_url_cleanup(u); }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    TELKU* operator->() const { return u; }
    operator TELKU*() const { return u; }
};

struct Got {
    TELKUcode rc;
    std::string text; // empty when rc is not TELKUE_OK
};

inline Got get(TELKU const* u, TELKUPart part, unsigned flags = 0)
{
    char* out = reinterpret_cast<char*>(1); // must be reset to null by every failing call
    TELKUcode rc = telk_url_get(u, part, &out, flags);
    Got g{rc, {}};
    if (rc == TELKUE_OK) {
        g.text = out;
        telk_free(out);
    } else if (out != nullptr) {
        g.rc = TELKUE_LAST; // a failing get left something in *part
    }
    return g;
}

// The code a get of a missing part returns.
inline TELKUcode missing_code(TELKUPart part)
{
    switch (part) {
    case TELKUPART_SCHEME: return TELKUE_NO_SCHEME;
    case TELKUPART_USER: return TELKUE_NO_USER;
    case TELKUPART_PASSWORD: return TELKUE_NO_PASSWORD;
    case TELKUPART_OPTIONS: return TELKUE_NO_OPTIONS;
    case TELKUPART_HOST: return TELKUE_NO_HOST;
    case TELKUPART_PORT: return TELKUE_NO_PORT;
    case TELKUPART_QUERY: return TELKUE_NO_QUERY;
    case TELKUPART_FRAGMENT: return TELKUE_NO_FRAGMENT;
    case TELKUPART_ZONEID: return TELKUE_NO_ZONEID;
    default: return TELKUE_OK;
    }
}

} // namespace url_test

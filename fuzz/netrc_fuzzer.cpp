// The netrc scanner over file contents. Besides not crashing: a failed lookup hands nothing out and
// leaves the state unloaded; a successful one keeps the content, and asking again gives the same
// answer; a wanted login is never replaced by another.
//
// Input: the host, a NUL, the wanted login (empty: none), a NUL, the file's content as loaded.
#include "conn/netrc.h"
#include "fuzz_check.h"
#include "fuzz_wire.h"
#include "util/alloc.h"

#include <cstdint>
#include <string>

namespace {

struct Answer {
    telk::NetrcStatus status;
    std::string login;
    std::string password;
    bool has_login, has_password;
};

Answer ask(telk::NetrcState* state, std::string const& host, char const* wanted)
{
    char* login = const_cast<char*>(wanted);
    char* password = nullptr;
    Answer a{telk::Telk_netrc_lookup(state, host.c_str(), &login, &password, "/nonexistent/netrc"),
             {},
             {},
             login != nullptr,
             password != nullptr};
    if (a.status != telk::NETRC_OK)
        telk_fuzz::check(!password && login == wanted && !state->loaded, "a failure handed something out");
    if (wanted)
        telk_fuzz::check(login == wanted, "the wanted login was replaced");
    if (login)
        a.login = login;
    if (password)
        a.password = password;
    if (login != wanted)
        telk::tfree(login);
    telk::tfree(password);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::vector<std::string> f = fuzz_wire::fields(data, size, 2);
    // The content is everything after the second NUL, NULs included.
    size_t skip = f[0].size() + f[1].size() + 2;
    std::string content =
        skip < size ? std::string(reinterpret_cast<char const*>(data) + skip, size - skip) : "";
    char const* wanted = f[1].empty() ? nullptr : f[1].c_str();

    telk::NetrcState state;
    if (state.content.add(content.data(), content.size()) != TELKE_OK)
        return 0;
    state.loaded = true;
    Answer first = ask(&state, f[0], wanted);
    if (first.status == telk::NETRC_OK) {
        telk_fuzz::check(state.loaded, "a success dropped the content");
        Answer again = ask(&state, f[0], wanted);
        telk_fuzz::check(again.status == first.status && again.login == first.login &&
                             again.password == first.password && again.has_login == first.has_login &&
                             again.has_password == first.has_password,
                         "asking again gave another answer");
    }
    telk::Telk_netrc_release(&state);
    return 0;
}

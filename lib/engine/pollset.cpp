/*
 * Keeps a small fixed-size set of sockets with the events to wait for on each. Adding and removing
 * both go through Telk_pollset_change, which keeps the used slots packed at the front, so searches
 * can stop at count. A set must be initialised before its first change, because count decides
 * which slots are read.
 */
#include "engine/pollset.h"

namespace telk {

void Telk_pollset_init(Pollset* ps)
{
    for (size_t i = 0; i < POLLSET_MAX; ++i) {
        ps->sockets[i] = TELK_SOCKET_BAD;
        ps->actions[i] = 0;
    }
    ps->count = 0;
}

void Telk_pollset_change(Transfer*, Pollset* ps, telk_socket_t sock, unsigned add, unsigned remove)
{
    if (sock < 0)
        return;
    // Other bits would keep an action non-zero and so hold a socket in the set.
    add &= POLL_IN | POLL_OUT;
    for (unsigned i = 0; i < ps->count; ++i) {
        if (ps->sockets[i] != sock)
            continue;
        // Removal comes first, so a bit named in both ends up set; action 3 with remove 1 and add
        // 0 gives 2.
        unsigned action = (ps->actions[i] & ~remove) | add;
        if (action) {
            ps->actions[i] = static_cast<unsigned char>(action);
            return;
        }
        for (unsigned j = i + 1; j < ps->count; ++j) {
            ps->sockets[j - 1] = ps->sockets[j];
            ps->actions[j - 1] = ps->actions[j];
        }
        --ps->count;
        ps->sockets[ps->count] = TELK_SOCKET_BAD;
        ps->actions[ps->count] = 0;
        return;
    }
    if (!add || ps->count >= POLLSET_MAX)
        return;
    ps->sockets[ps->count] = sock;
    ps->actions[ps->count] = static_cast<unsigned char>(add);
    ++ps->count;
}

void Telk_pollset_add_socks(Transfer* t, Pollset* ps, GetSocketFunction getsock, void* userp)
{
    telk_socket_t socks[POLLSET_MAX];
    // A getsock that sets a bit but no socket leaves a negative number here, which ends the loop
    // below.
    for (telk_socket_t& s : socks)
        s = TELK_SOCKET_BAD;
    unsigned mask = getsock(t, socks, userp);
    for (unsigned i = 0; i < POLLSET_MAX; ++i) {
        unsigned add = 0;
        if (mask & GETSOCK_READSOCK(i))
            add |= POLL_IN;
        if (mask & GETSOCK_WRITESOCK(i))
            add |= POLL_OUT;
        if (!add || socks[i] < 0)
            break;
        Telk_pollset_change(t, ps, socks[i], add, 0);
    }
}

bool Telk_pollset_find(Pollset const* ps, telk_socket_t sock, unsigned* action)
{
    for (unsigned i = 0; i < ps->count; ++i) {
        if (ps->sockets[i] == sock) {
            if (action)
                *action = ps->actions[i];
            return true;
        }
    }
    return false;
}

} // namespace telk

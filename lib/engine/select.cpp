/*
 * Waits for socket readiness on top of poll. Telk_socket_check packs up to three sockets into a
 * poll array, hands it to Telk_poll and folds the returned events into TELK_CSELECT_* bits.
 * Telk_poll falls back to a plain sleep when no entry has a usable descriptor, and widens error
 * and hang-up events so that callers testing for readability or writability wake up too.
 */
#include "engine/select.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/select.h>

namespace telk {

namespace {

int clamp_timeout(int64_t timeout_ms)
{
    if (timeout_ms < 0)
        return -1;
    return timeout_ms > INT_MAX ? INT_MAX : int(timeout_ms);
}

// Sleeping through select with no descriptors, as poll with none is not portable everywhere.
int wait_ms(int64_t timeout_ms)
{
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    if (timeout_ms == 0)
        return 0;
    int ms = clamp_timeout(timeout_ms);
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // The remainder is below one second, so tv_usec stays under 1000000: 2500 ms gives tv_sec 2
    // and tv_usec 500000.
    tv.tv_usec = (ms % 1000) * 1000;
    int rc = select(0, nullptr, nullptr, nullptr, &tv);
    if (rc < 0 && errno == EINTR)
        return 0;
    return rc;
}

} // namespace

int Telk_poll(struct pollfd* fds, unsigned count, int64_t timeout_ms)
{
    bool any = false;
    for (unsigned i = 0; i < count; ++i) {
        if (fds[i].fd >= 0)
            any = true;
    }
    if (!any)
        return wait_ms(timeout_ms);
    // poll skips negative descriptors on its own.
    int rc = poll(fds, count, clamp_timeout(timeout_ms));
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    for (unsigned i = 0; i < count; ++i) {
        if (fds[i].fd < 0)
            continue;
        if (fds[i].revents & POLLHUP)
            fds[i].revents |= POLLIN;
        if (fds[i].revents & POLLERR)
            fds[i].revents |= POLLIN | POLLOUT;
    }
    return rc;
}

int Telk_socket_check(telk_socket_t readfd0, telk_socket_t readfd1, telk_socket_t writefd, int64_t timeout_ms)
{
    struct pollfd fds[3];
    unsigned n = 0;
    // Absent sockets take no slot, so positions shift and must be remembered: with just readfd1
    // and writefd given, read_at is {-1, 0} and write_at is 1.
    int read_at[2] = {-1, -1};
    int write_at = -1;
    if (readfd0 != TELK_SOCKET_BAD) {
        read_at[0] = int(n);
        fds[n++] = {readfd0, POLLIN | POLLPRI, 0};
    }
    if (readfd1 != TELK_SOCKET_BAD) {
        read_at[1] = int(n);
        fds[n++] = {readfd1, POLLIN | POLLPRI, 0};
    }
    if (writefd != TELK_SOCKET_BAD) {
        write_at = int(n);
        fds[n++] = {writefd, POLLOUT | POLLPRI, 0};
    }
    int rc = Telk_poll(fds, n, timeout_ms);
    if (rc <= 0)
        return rc;
    int result = 0;
    for (int at : read_at) {
        if (at < 0)
            continue;
        short ev = fds[at].revents;
        if (ev & (POLLIN | POLLPRI))
            result |= TELK_CSELECT_IN;
        if (ev & (POLLERR | POLLHUP | POLLNVAL))
            result |= TELK_CSELECT_ERR;
    }
    // A hang-up alone gives TELK_CSELECT_ERR without TELK_CSELECT_OUT, as Telk_poll adds just
    // POLLIN for it; POLLERR gives both.
    if (write_at >= 0) {
        short ev = fds[write_at].revents;
        if (ev & POLLOUT)
            result |= TELK_CSELECT_OUT;
        if (ev & (POLLERR | POLLHUP | POLLNVAL))
            result |= TELK_CSELECT_ERR;
    }
    return result;
}

} // namespace telk

// The polling side of the multi interface: waiting inside the library (telk_multi_wait, _poll, with
// telk_multi_wakeup to interrupt), and handing the descriptors to the application's own loop
// (telk_multi_fdset, telk_multi_waitfds).
#include "easy/transfer.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/pollset.h"
#include "engine/select.h"
#include "engine/timers.h"
#include "util/alloc.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

namespace telk {

namespace {

inline constexpr unsigned POLL_LIST_INITIAL = 10;
inline constexpr unsigned POLL_LIST_GROWTH = 100;
inline constexpr short WAITFD_EVENT_MASK = TELK_WAIT_POLLIN | TELK_WAIT_POLLPRI | TELK_WAIT_POLLOUT;

// A visitor over every socket the multi handle waits on: the transfers' pollsets and the sockets of
// connections being shut down.
using SocketVisitor = bool (*)(void* user, telk_socket_t s, unsigned action);

bool visit_pollset(Pollset const& ps, SocketVisitor visit, void* user)
{
    for (unsigned i = 0; i < ps.count; ++i)
        if (ps.actions[i] && !visit(user, ps.sockets[i], ps.actions[i]))
            return false;
    return true;
}

// The connections being shut down wait on their sockets too.
bool visit_shutdown_sockets(MultiHandle* m, SocketVisitor visit, void* user)
{
    return Telk_cshutdn_visit_sockets(&m->cshutdn, m->admin, visit, user);
}

// Visits every socket; false when a visit failed (and stopped the walk).
bool visit_sockets(MultiHandle* m, char const* caller, SocketVisitor visit, void* user)
{
    for (ListNode* node = m->process.head(); node; node = node->next()) {
        Pollset ps;
        Telk_multi_transfer_pollset(static_cast<Transfer*>(node->payload()), &ps, caller);
        if (!visit_pollset(ps, visit, user))
            return false;
    }
    return visit_shutdown_sockets(m, visit, user);
}

short poll_events_of(unsigned action)
{
    return short(((action & POLL_IN) ? POLLIN : 0) | ((action & POLL_OUT) ? POLLOUT : 0));
}

short poll_events_of_waitfd(short events)
{
    return short(((events & TELK_WAIT_POLLIN) ? POLLIN : 0) | ((events & TELK_WAIT_POLLPRI) ? POLLPRI : 0) |
                 ((events & TELK_WAIT_POLLOUT) ? POLLOUT : 0));
}

short waitfd_events_of_poll(short revents)
{
    return short(((revents & POLLIN) ? TELK_WAIT_POLLIN : 0) | ((revents & POLLPRI) ? TELK_WAIT_POLLPRI : 0) |
                 ((revents & POLLOUT) ? TELK_WAIT_POLLOUT : 0));
}

// The poll descriptors of one wait. The first POLL_LIST_INITIAL entries live in the list itself, so a
// wait on a few sockets allocates nothing; beyond that the list grows through the allocation hooks.
class PollList {
public:
    PollList() = default;
    ~PollList()
    {
        if (fds_ != inline_)
            tfree(fds_);
    }
    PollList(PollList const&) = delete;
    PollList& operator=(PollList const&) = delete;

    // Adds fd, or with merge, ORs the events into an entry for fd already there. False when out of memory.
    bool add(telk_socket_t fd, short events, bool merge)
    {
        if (merge) {
            for (unsigned i = 0; i < count_; ++i) {
                if (fds_[i].fd == fd) {
                    fds_[i].events = short(fds_[i].events | events);
                    return true;
                }
            }
        }
        if (count_ == room_) {
            unsigned room = room_ + POLL_LIST_GROWTH;
            auto* grown = static_cast<pollfd*>(tmalloc(size_t(room) * sizeof(pollfd)));
            if (!grown)
                return false;
            memcpy(grown, fds_, size_t(count_) * sizeof(pollfd));
            if (fds_ != inline_)
                tfree(fds_);
            fds_ = grown;
            room_ = room;
        }
        fds_[count_++] = pollfd{fd, events, 0};
        return true;
    }
    pollfd* fds() const { return fds_; }
    unsigned count() const { return count_; }

private:
    pollfd inline_[POLL_LIST_INITIAL];
    pollfd* fds_ = inline_;
    unsigned count_ = 0;
    unsigned room_ = POLL_LIST_INITIAL;
};

bool add_to_poll_list(void* user, telk_socket_t s, unsigned action)
{
    return static_cast<PollList*>(user)->add(s, poll_events_of(action), true);
}

// Reads the eventfd until it is empty, so the next wait blocks again.
void drain_wakeup(int fd)
{
    char buf[64];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

TELKMcode multi_wait(MultiHandle* m, telk_waitfd* extra_fds, unsigned extra_count, int timeout_ms,
                     int* numfds, bool use_wakeup)
{
    if (timeout_ms < 0)
        return TELKM_BAD_FUNCTION_ARGUMENT;
    PollList list;
    if (!visit_sockets(m, "multi_wait", add_to_poll_list, &list))
        return TELKM_OUT_OF_MEMORY;
    unsigned extra_start = list.count();
    for (unsigned i = 0; i < extra_count; ++i) {
        if (!list.add(extra_fds[i].fd, poll_events_of_waitfd(short(extra_fds[i].events & WAITFD_EVENT_MASK)),
                      false))
            return TELKM_OUT_OF_MEMORY;
    }
    int wakeup_fd = use_wakeup ? m->wakeup_pair[0] : -1;
    unsigned wakeup_index = list.count();
    if (wakeup_fd >= 0 && !list.add(wakeup_fd, POLLIN, false))
        return TELKM_OUT_OF_MEMORY;

    int64_t next = Telk_multi_next_timeout(m, Telk_now(), nullptr);
    int64_t wait_ms = next >= 0 && next < timeout_ms ? next : timeout_ms;

    int ready = 0;
    if (list.count()) {
        ready = Telk_poll(list.fds(), list.count(), wait_ms);
        if (ready < 0)
            return TELKM_UNRECOVERABLE_POLL;
        if (ready > 0) {
            for (unsigned i = 0; i < extra_count; ++i)
                extra_fds[i].revents = waitfd_events_of_poll(list.fds()[extra_start + i].revents);
            if (wakeup_fd >= 0 && list.fds()[wakeup_index].revents) {
                drain_wakeup(wakeup_fd);
                --ready;
            }
        }
    } else if (use_wakeup && next != 0 && wait_ms > 0) {
        // Nothing to wait on: sleep, so a loop around telk_multi_poll does not spin.
        if (Telk_poll(nullptr, 0, wait_ms) < 0)
            return TELKM_UNRECOVERABLE_POLL;
    }
    if (numfds)
        *numfds = ready;
    return TELKM_OK;
}

struct FdSetFill {
    fd_set* read_set;
    fd_set* write_set;
    int max_fd;
};

bool add_to_fd_sets(void* user, telk_socket_t s, unsigned action)
{
    auto* fill = static_cast<FdSetFill*>(user);
    // An fd_set has room for FD_SETSIZE descriptors only; larger numbers would write past it.
    if (s < 0 || s >= FD_SETSIZE)
        return true;
    if ((action & POLL_IN) && fill->read_set)
        FD_SET(s, fill->read_set);
    if ((action & POLL_OUT) && fill->write_set)
        FD_SET(s, fill->write_set);
    if (s > fill->max_fd)
        fill->max_fd = s;
    return true;
}

struct WaitfdsFill {
    telk_waitfd* ufds;
    unsigned size;
    unsigned stored;
    unsigned needed;
};

bool add_to_waitfds(void* user, telk_socket_t s, unsigned action)
{
    auto* fill = static_cast<WaitfdsFill*>(user);
    short events =
        short(((action & POLL_IN) ? TELK_WAIT_POLLIN : 0) | ((action & POLL_OUT) ? TELK_WAIT_POLLOUT : 0));
    for (unsigned i = 0; i < fill->stored; ++i) {
        if (fill->ufds[i].fd == s) {
            fill->ufds[i].events = short(fill->ufds[i].events | events);
            return true;
        }
    }
    ++fill->needed;
    if (fill->ufds && fill->stored < fill->size)
        fill->ufds[fill->stored++] = telk_waitfd{s, events, 0};
    return true;
}

// telk_multi_wait, and with the wakeup descriptor telk_multi_poll.
TELKMcode wait_entry(TELKM* handle, telk_waitfd* extra_fds, unsigned extra_count, int timeout_ms, int* numfds,
                     bool use_wakeup)
{
    MultiHandle* m = Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    return multi_wait(m, extra_fds, extra_fds ? extra_count : 0, timeout_ms, numfds, use_wakeup);
}

} // namespace

} // namespace telk

extern "C" {

TELK_EXPORT TELKMcode telk_multi_wait(TELKM* handle, struct telk_waitfd extra_fds[], unsigned int extra_nfds,
                                      int timeout_ms, int* numfds)
{
    return telk::wait_entry(handle, extra_fds, extra_nfds, timeout_ms, numfds, false);
}

TELK_EXPORT TELKMcode telk_multi_poll(TELKM* handle, struct telk_waitfd extra_fds[], unsigned int extra_nfds,
                                      int timeout_ms, int* numfds)
{
    return telk::wait_entry(handle, extra_fds, extra_nfds, timeout_ms, numfds, true);
}

TELK_EXPORT TELKMcode telk_multi_wakeup(TELKM* handle)
{
    // Meant for another thread: only the stamp and the event descriptor are read.
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    int fd = m->wakeup_pair[1];
    if (fd < 0)
        return TELKM_WAKEUP_FAILURE;
    uint64_t one = 1;
    for (;;) {
        if (write(fd, &one, sizeof one) == ssize_t(sizeof one))
            return TELKM_OK;
        if (errno == EINTR)
            continue;
        // A full counter means a wakeup is already pending.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return TELKM_OK;
        return TELKM_WAKEUP_FAILURE;
    }
}

TELK_EXPORT TELKMcode telk_multi_fdset(TELKM* handle, fd_set* read_fd_set, fd_set* write_fd_set, fd_set*,
                                       int* max_fd)
{
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    telk::FdSetFill fill{read_fd_set, write_fd_set, -1};
    (void)telk::visit_sockets(m, "telk_multi_fdset", telk::add_to_fd_sets, &fill);
    if (max_fd)
        *max_fd = fill.max_fd;
    return TELKM_OK;
}

TELK_EXPORT TELKMcode telk_multi_waitfds(TELKM* handle, struct telk_waitfd* ufds, unsigned int size,
                                         unsigned int* fd_count)
{
    if ((!ufds && size) || (!ufds && !fd_count))
        return TELKM_BAD_FUNCTION_ARGUMENT;
    telk::MultiHandle* m = telk::Telk_multi_of(handle);
    if (!m)
        return TELKM_BAD_HANDLE;
    if (m->in_callback)
        return TELKM_RECURSIVE_API_CALL;
    telk::WaitfdsFill fill{ufds, size, 0, 0};
    (void)telk::visit_sockets(m, "telk_multi_waitfds", telk::add_to_waitfds, &fill);
    if (fd_count)
        *fd_count = fill.needed;
    if (ufds && fill.needed > size)
        return TELKM_OUT_OF_MEMORY;
    return TELKM_OK;
}

} // extern "C"

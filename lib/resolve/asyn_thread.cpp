#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/events.h"
#include "engine/timers.h"
#include "resolve/asyn.h"
#include "resolve/resolve.h"
#include "util/mprintf.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telk {

// The only memory the lookup thread touches. `mutex` guards `done`; `result` and `error` are written by
// the thread before it sets `done` and read by the transfer only after it saw `done` set.
struct ResolverShared {
    Mutex mutex;
    char* hostname;      // owned copy
    int wakeup[2];       // the eventfd in both entries; -1 when none. Closed by the transfer.
    AddressList* result; // owned until taken
    struct addrinfo hints;
    int port;
    int error;
    bool done;
};

namespace {

// The poll interval while a lookup runs doubles up to this many milliseconds.
constexpr unsigned int RESOLVE_POLL_MAX_MS = 250;

std::atomic<uint64_t> threads_started{0};
std::atomic<int64_t> threads_running{0};

// The eventfd is not closed here: the transfer closes it when it cleans up, and only then can an
// abandoned record reach the thread.
void shared_free(ResolverShared* s)
{
    s->mutex.destroy();
    tfree(s->hostname);
    Telk_freeaddrinfo(s->result);
    destroy(s);
}

void lookup_thread(void* arg)
{
    auto* s = static_cast<ResolverShared*>(arg);
    char service[12];
    Telk_msnprintf(service, sizeof service, "%d", s->port);
    errno = 0;
    int rc = Telk_getaddrinfo_ex(s->hostname, service, &s->hints, &s->result);
    if (rc != 0)
        s->error = errno ? errno : rc;

    if (s->mutex.lock() != TELKE_OK) {
        // Without the lock neither side can tell who frees the record: leaking it is the safe choice.
        threads_running.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    if (s->done) {
        // Abandoned: the record is ours.
        (void)s->mutex.unlock();
        shared_free(s);
    } else {
        if (s->wakeup[1] >= 0) {
            uint64_t one = 1;
            if (write(s->wakeup[1], &one, sizeof one) != static_cast<ssize_t>(sizeof one))
                s->error = errno;
        }
        s->done = true;
        (void)s->mutex.unlock();
    }
    threads_running.fetch_sub(1, std::memory_order_acq_rel);
}

// The transfer's TIMEOUT_RESOLVE timer is set to ms from now.
void expire_resolve_timer(Transfer* t, int64_t ms)
{
    Telk_expire(t, ms, TIMEOUT_RESOLVE);
}
// The socket registration of a descriptor about to close is dropped.
void multi_will_close(Transfer* t, int fd)
{
    Telk_multi_will_close(t, fd);
}

// Ends the transfer's part in the lookup. A finished lookup's record is freed (after joining its
// thread); a running one is handed to its thread, which is detached and frees the record itself.
void resolver_cleanup(Transfer* t)
{
    ResolverState& st = t->dns.async;
    if (!st.active)
        return;
    ResolverShared* s = st.shared;
    int fd = s->wakeup[0];
    bool was_done = true;
    if (s->mutex.lock() == TELKE_OK) {
        was_done = s->done;
        s->done = true;
        (void)s->mutex.unlock();
    } else {
        was_done = false; // let the thread keep the record rather than risk freeing it under it
    }
    if (was_done) {
        if (st.thread)
            (void)Telk_thread_join(&st.thread);
        shared_free(s);
    } else if (st.thread) {
        Telk_thread_destroy(&st.thread);
    }
    st.shared = nullptr;
    if (fd >= 0) {
        multi_will_close(t, fd);
        close(fd);
    }
    st.active = false;
}

int hints_family(Transfer* t)
{
    uint8_t ipver = Telk_resolve_ip_version(t);
    if (ipver == TELK_IPRESOLVE_V4)
        return AF_INET;
    if (!Telk_ipv6works(t))
        return AF_INET;
    return ipver == TELK_IPRESOLVE_V6 ? AF_INET6 : AF_UNSPEC;
}

// Takes the finished lookup's result to the cache.
TELKcode take_result(Transfer* t, ResolverShared* s)
{
    AddressList* result = s->result;
    s->result = nullptr;
    return Telk_addrinfo_callback(t, s->error, result);
}

} // namespace

TELKcode Telk_resolver_global_init()
{
    return TELKE_OK;
}

void Telk_resolver_global_cleanup() {}

TELKcode Telk_resolver_init(Transfer*, void** instance)
{
    if (instance)
        *instance = nullptr;
    return TELKE_OK;
}

void Telk_resolver_cleanup(Transfer* t)
{
    resolver_cleanup(t);
    Telk_resolv_unlink(t, &t->dns.async.dns);
    t->dns.async.hostname.reset();
}

TELKcode Telk_resolver_duphandle(Transfer*, Transfer const*)
{
    return TELKE_OK;
}

char const* Telk_resolver_hostname(Transfer* t)
{
    return t->dns.async.hostname.get();
}

uint64_t Telk_resolver_threads_started()
{
    return threads_started.load(std::memory_order_acquire);
}

int64_t Telk_resolver_threads_running()
{
    return threads_running.load(std::memory_order_acquire);
}

AddressList* Telk_resolver_getaddrinfo(Transfer* t, char const* hostname, int port, bool* waitp)
{
    *waitp = false;
    ResolverState& st = t->dns.async;
    resolver_cleanup(t); // at most one lookup per transfer
    Telk_resolv_unlink(t, &st.dns);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = hints_family(t);
    hints.ai_socktype = t->dns.conn && t->dns.conn->udp ? SOCK_DGRAM : SOCK_STREAM;

    st.async_done = false;
    st.port = port;
    st.thread = nullptr;
    st.started = Telk_now();
    st.poll_interval = 0;
    st.interval_end = 0;

    ResolverShared* s = create<ResolverShared>();
    bool ok = st.hostname.assign(hostname) == TELKE_OK && s;
    if (s) {
        s->hints = hints;
        s->port = port;
        s->done = true; // a failure below cleans up as if the lookup had finished
        s->wakeup[0] = s->wakeup[1] = -1;
        if (ok && s->mutex.init() != TELKE_OK)
            ok = false;
        if (ok) {
            s->wakeup[0] = s->wakeup[1] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ok = s->wakeup[0] >= 0;
        }
        if (ok) {
            s->hostname = tstrdup(hostname);
            ok = s->hostname != nullptr;
        }
    }
    if (!ok) {
        if (s) {
            if (s->wakeup[0] >= 0)
                close(s->wakeup[0]);
            shared_free(s);
        }
        errno = ENOMEM;
        Telk_failf(t, "getaddrinfo() thread failed to start");
        return nullptr;
    }

    st.shared = s;
    st.active = true;
    s->done = false;
    threads_running.fetch_add(1, std::memory_order_acq_rel);
    int sys_error = 0;
    if (Telk_thread_create(&st.thread, lookup_thread, s, &sys_error) != TELKE_OK) {
        threads_running.fetch_sub(1, std::memory_order_acq_rel);
        s->done = true;
        resolver_cleanup(t);
        errno = sys_error ? sys_error : ENOMEM;
        Telk_failf(t, "getaddrinfo() thread failed to start");
        return nullptr;
    }
    threads_started.fetch_add(1, std::memory_order_acq_rel);
    *waitp = true;
    return nullptr;
}

TELKcode Telk_resolver_is_resolved(Transfer* t, DnsEntry** entry)
{
    *entry = nullptr;
    ResolverState& st = t->dns.async;
    if (!st.active) {
        if (st.async_done && st.dns) {
            *entry = st.dns;
            return TELKE_OK;
        }
        return Telk_resolver_error(t);
    }
    ResolverShared* s = st.shared;
    bool done;
    if (s->mutex.lock() != TELKE_OK)
        return TELKE_FAILED_INIT;
    done = s->done;
    (void)s->mutex.unlock();

    if (done) {
        bool lookup_failed = s->error != 0;
        TELKcode rc = take_result(t, s);
        if (!st.dns) {
            // A lookup that found nothing is the resolve error; failing to keep what it found is not.
            if (rc != TELKE_OUT_OF_MEMORY || lookup_failed)
                rc = Telk_resolver_error(t);
            resolver_cleanup(t);
            return rc;
        }
        resolver_cleanup(t);
        *entry = st.dns;
        return TELKE_OK;
    }

    int64_t elapsed = Telk_timediff_ms(Telk_now(), st.started);
    if (elapsed < 0)
        elapsed = 0;
    if (st.poll_interval == 0)
        st.poll_interval = 1;
    else if (elapsed >= st.interval_end)
        st.poll_interval *= 2;
    if (st.poll_interval > RESOLVE_POLL_MAX_MS)
        st.poll_interval = RESOLVE_POLL_MAX_MS;
    st.interval_end = elapsed + st.poll_interval;
    expire_resolve_timer(t, st.poll_interval);
    return TELKE_OK;
}

TELKcode Telk_resolver_wait_resolv(Transfer* t, DnsEntry** entry)
{
    if (entry)
        *entry = nullptr;
    ResolverState& st = t->dns.async;
    TELKcode rc = TELKE_OK;
    if (st.active) {
        if (st.thread && Telk_thread_join(&st.thread) && entry)
            rc = take_result(t, st.shared);
        st.async_done = true;
    }
    if (!st.dns) {
        // A lookup that found nothing is the resolve error; failing to keep what it found is not.
        bool kept_nothing = rc == TELKE_OUT_OF_MEMORY && st.shared && st.shared->error == 0;
        if (!kept_nothing)
            rc = Telk_resolver_error(t);
    }
    resolver_cleanup(t);
    if (!st.dns && t->dns.conn)
        t->dns.conn->close = true;
    if (entry)
        *entry = st.dns;
    return rc;
}

int Telk_resolver_getsock(Transfer* t, int* socks)
{
    ResolverState& st = t->dns.async;
    if (st.active && st.shared && st.shared->wakeup[0] >= 0) {
        socks[0] = st.shared->wakeup[0];
        return 1; // socket 0, input
    }
    int64_t ms = Telk_timediff_ms(Telk_now(), st.started);
    if (ms < 3)
        ms = 0;
    else if (ms <= 50)
        ms /= 3;
    else if (ms <= 250)
        ms = 50;
    else
        ms = 200;
    expire_resolve_timer(t, ms);
    return 0;
}

void Telk_resolver_cancel(Transfer* t)
{
    resolver_cleanup(t);
}

void Telk_resolver_kill(Transfer* t)
{
    ResolverState& st = t->dns.async;
    if (st.active && st.thread && !t->set.bits2.quick_exit) {
        (void)Telk_thread_join(&st.thread);
        st.async_done = true;
    }
    resolver_cleanup(t);
}

} // namespace telk

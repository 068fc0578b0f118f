/*
 * Starts, joins and detaches POSIX threads and wraps a mutex, turning pthread return codes into
 * status codes. A new thread gets its function through a small heap record that the creator fills
 * and thread_start frees, unless the start failed. A handle must go to one join or one detach, not
 * both, since each frees it.
 */
#include "resolve/thread.h"

#include "util/alloc.h"

#include <signal.h>

namespace telk {

namespace {

struct StartRecord {
    ThreadFunction function;
    void* argument;
};

void* thread_start(void* arg)
{
    auto* start = static_cast<StartRecord*>(arg);
    StartRecord copy = *start;
    // The record is released before the function runs, so a long-running function does not keep it
    // alive.
    tfree(start);
    copy.function(copy.argument);
    return nullptr;
}

} // namespace

TELKcode Telk_thread_create(Thread** handle, ThreadFunction function, void* argument, int* sys_error)
{
    *sys_error = 0;
    Thread* thread = create<Thread>();
    StartRecord* start = create<StartRecord>(function, argument);
    if (!thread || !start) {
        destroy(thread);
        destroy(start);
        return TELKE_OUT_OF_MEMORY;
    }
    // The new thread inherits the signal mask: with every signal blocked there, signals keep going to
    // the application's own threads.
    sigset_t all, old;
    sigfillset(&all);
    bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    int rc = pthread_create(&thread->id, nullptr, thread_start, start);
    if (masked)
        (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // No thread was started, so the record is still owned here. After a success it may already be
    // freed by the new thread and must not be touched.
    if (rc != 0) {
        *sys_error = rc;
        destroy(thread);
        destroy(start);
        return TELKE_FAILED_INIT;
    }
    *handle = thread;
    return TELKE_OK;
}

bool Telk_thread_join(Thread** handle)
{
    bool joined = pthread_join((*handle)->id, nullptr) == 0;
    destroy(*handle);
    *handle = nullptr;
    return joined;
}

void Telk_thread_destroy(Thread** handle)
{
    (void)pthread_detach((*handle)->id);
    destroy(*handle);
    *handle = nullptr;
}

TELKcode Mutex::init()
{
    if (pthread_mutex_init(&mutex_, nullptr) != 0)
        return TELKE_FAILED_INIT;
    ready_ = true;
    return TELKE_OK;
}

void Mutex::destroy()
{
    // ready_ turns a second call, or a call without a successful init, into a no-op.
    if (ready_)
        (void)pthread_mutex_destroy(&mutex_);
    ready_ = false;
}

TELKcode Mutex::lock()
{
    return pthread_mutex_lock(&mutex_) == 0 ? TELKE_OK : TELKE_FAILED_INIT;
}

TELKcode Mutex::unlock()
{
    return pthread_mutex_unlock(&mutex_) == 0 ? TELKE_OK : TELKE_FAILED_INIT;
}

} // namespace telk

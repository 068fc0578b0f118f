// A small layer over POSIX threads and mutexes for the resolver: every failure is a TELKcode (with the
// system error number where the caller wants it), never an abort.
#pragma once

#include <pthread.h>
#include <telk/telk.h>

namespace telk {

using ThreadFunction = void (*)(void* argument);

struct Thread {
    pthread_t id;
};

// Starts function(argument) on a new thread. The thread receives a two-field start record, copies it,
// frees it and calls the function. TELKE_OUT_OF_MEMORY, or TELKE_FAILED_INIT with *sys_error set when
// the system refused the thread; *handle is set only on success.
[[nodiscard]] TELKcode Telk_thread_create(Thread** handle, ThreadFunction function, void* argument,
                                          int* sys_error);
// Waits for the thread, frees the handle and clears *handle; true when the join succeeded.
bool Telk_thread_join(Thread** handle);
// Detaches the thread and frees the handle; the thread runs on and releases its own resources.
void Telk_thread_destroy(Thread** handle);

// A plain mutex; init must have succeeded before lock and unlock are used.
class Mutex {
public:
    Mutex() noexcept = default;
    Mutex(Mutex const&) = delete;
    Mutex& operator=(Mutex const&) = delete;

    [[nodiscard]] TELKcode init();
    void destroy();
    [[nodiscard]] TELKcode lock();
    [[nodiscard]] TELKcode unlock();

private:
    pthread_mutex_t mutex_;
    bool ready_ = false;
};

} // namespace telk

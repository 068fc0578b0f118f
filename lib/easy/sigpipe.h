// Ignoring SIGPIPE around calls that may write to a socket whose peer has gone, unless the transfer
// asked for no signal handling (TELKOPT_NOSIGNAL). The previous action is restored afterwards.
#pragma once

#include "util/forward.h"

#include <signal.h>

namespace telk {

struct SigpipeState {
    struct sigaction old_pipe_act; // the action in force before, valid while !no_signal
    bool no_signal;                // nothing was changed
};

// A state that has changed nothing yet.
inline SigpipeState Telk_sigpipe_none()
{
    SigpipeState st{};
    st.no_signal = true;
    return st;
}
// Ignores SIGPIPE for t unless its TELKOPT_NOSIGNAL is set, saving the previous action.
void Telk_sigpipe_ignore(Transfer const* t, SigpipeState* st);
// Switching to transfer t inside one call: restores and re-applies when t's setting differs.
void Telk_sigpipe_apply(Transfer const* t, SigpipeState* st);
// Puts the saved action back; the state then has nothing changed.
void Telk_sigpipe_restore(SigpipeState* st);

// SIGPIPE ignored for the scope, unless the transfer doing the work (none: nothing changes) has
// TELKOPT_NOSIGNAL.
class SigpipeScope {
public:
    explicit SigpipeScope(Transfer const* t) : st_(Telk_sigpipe_none())
    {
        if (t)
            Telk_sigpipe_ignore(t, &st_);
    }
    ~SigpipeScope() { Telk_sigpipe_restore(&st_); }
    SigpipeScope(SigpipeScope const&) = delete;
    SigpipeScope& operator=(SigpipeScope const&) = delete;

private:
    SigpipeState st_;
};

} // namespace telk

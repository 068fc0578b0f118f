#include "easy/sigpipe.h"

#include "easy/transfer.h"

namespace telk {

void Telk_sigpipe_ignore(Transfer const* t, SigpipeState* st)
{
    st->no_signal = t->set.bits1.no_signal;
    if (st->no_signal)
        return;
    sigaction(SIGPIPE, nullptr, &st->old_pipe_act);
    // Already ignored with a plain handler (an enclosing call did it, or the application): the copy
    // to install is the action in force.
    if (!(st->old_pipe_act.sa_flags & SA_SIGINFO) && st->old_pipe_act.sa_handler == SIG_IGN)
        return;
    struct sigaction action = st->old_pipe_act;
    action.sa_flags &= ~SA_SIGINFO; // the handler below is a plain one
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

void Telk_sigpipe_apply(Transfer const* t, SigpipeState* st)
{
    if (bool(t->set.bits1.no_signal) == st->no_signal)
        return;
    Telk_sigpipe_restore(st);
    Telk_sigpipe_ignore(t, st);
}

void Telk_sigpipe_restore(SigpipeState* st)
{
    if (!st->no_signal)
        sigaction(SIGPIPE, &st->old_pipe_act, nullptr);
    st->no_signal = true;
}

} // namespace telk

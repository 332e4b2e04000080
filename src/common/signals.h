// The one way korvind and sessgate set a signal's disposition. Header only, so sessgate
// (a program of its own that links nothing of korvind) uses the very same code.
#pragma once

#include <signal.h>

namespace korvind {

// sigaction with every signal blocked while the handler runs, so no handler ever
// interrupts another; flags as for sigaction (SA_RESTART is not implied). handler may be
// SIG_DFL or SIG_IGN. False when sigaction fails.
inline bool install_signal(int sig, void (*handler)(int), int flags = 0) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sigaction(sig, &sa, nullptr) == 0;
}

// Every signal back to its default except `keep` (0 keeps none), and none blocked: the
// state a program started from korvind begins with, whatever its starter left.
inline void restore_default_signals(int keep = 0) {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != keep) (void)install_signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace korvind

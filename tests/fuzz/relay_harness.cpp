#include "relay_harness.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "common/codes.h"
#include "connection.h"
#include "network/session/state.h"

extern "C" int __real_pselect(int n, fd_set *in, fd_set *out, fd_set *except,
                              const timespec *timeout, const sigset_t *mask);

namespace korvind_fuzz {

namespace {

void drain(int fd) {
    std::uint8_t buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// A signal is pending that the wait's mask lets in.
bool signal_let_in(const sigset_t *mask) {
    sigset_t pending;
    if (mask == nullptr || sigpending(&pending) != 0) return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&pending, sig) == 1 && sigismember(mask, sig) == 0) return true;
    return false;
}

}  // namespace

int pselect_stepping(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                     const sigset_t *mask, bool (*idle)()) {
    const fd_set in0 = *in, out0 = *out, except0 = *except;
    for (;;) {
        *in = in0;
        *out = out0;
        *except = except0;
        const timespec now{};
        const int ready = __real_pselect(n, in, out, except, &now, mask);
        if (ready != 0) return ready;
        // A wait that does not sleep returns with the mask restored and the signal still
        // pending (the front end's SIGCHLD); the loop's real wait would have slept and
        // been interrupted. One that may sleep delivers it and reports EINTR.
        if (signal_let_in(mask)) {
            *in = in0;
            *out = out0;
            *except = except0;
            const timespec tick{0, 1000000};
            const int woken = __real_pselect(n, in, out, except, &tick, mask);
            if (woken != 0) return woken;
        }
        if (!idle()) throw LoopOver{};
        if (timeout != nullptr) return 0;
    }
}

void start_relay_input() {
    using namespace korvind;
    open_connection(ClientEnd::harness);
    // Packet mode off first, so resetting the slave's modes leaves no status behind; the
    // loop switches it on again, which clears any.
    int off = 0;
    (void)ioctl(pty_fd, TIOCPKT, &off);
    reset_session();
    drain(pty_fd);
    drain(slave_descriptor());
    drain(net_fd);
    (void)client_received();
    show_banner = 0;
}

std::vector<std::uint8_t> opening_answers(bool lflow, bool client_echo) {
    using namespace korvind;
    return {IAC,          static_cast<std::uint8_t>(lflow ? WILL : WONT),
            TELOPT_LFLOW, IAC,
            WONT,         TELOPT_NAWS,
            IAC,          static_cast<std::uint8_t>(client_echo ? WILL : WONT),
            TELOPT_ECHO,  IAC,
            DO,           TELOPT_SGA,
            IAC,          DONT,
            TELOPT_STATUS};
}

}  // namespace korvind_fuzz

// Names as the linker sees them: korvind::leave_session(), korvind::fatal_error(int,
// char const*), korvind::fatal_syserror(int, char const*).
extern "C" {
[[noreturn]] void __wrap__ZN7korvind13leave_sessionEv() { korvind_fuzz::fail("the session ended"); }
[[noreturn]] void __wrap__ZN7korvind11fatal_errorEiPKc(int, const char *text) {
    korvind_fuzz::fail("fatal error: %s", text);
}
[[noreturn]] void __wrap__ZN7korvind14fatal_syserrorEiPKc(int, const char *what) {
    korvind_fuzz::fail("fatal error: %s: %m", what);
}
}

// sessgate: the login front end korvind starts on the pty slave. It hands its
// login-style arguments ("login" "-h" HOST "-p" [USER]) to the system's own login
// program, so users authenticate the way the system normally does. Nothing else.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef KORVIND_PATH_LOGIN
#define KORVIND_PATH_LOGIN "/bin/login"
#endif

namespace {

// korvind starts us with SIGHUP ignored, and an ignored signal stays ignored across exec.
// The login program must see the terminal's hang-up at its default, or a client that
// leaves at the prompt leaves it waiting on a vanished terminal. So every signal goes back
// to its default and none stays blocked, whatever our starter left.
void restore_default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    restore_default_signals();
    execv(KORVIND_PATH_LOGIN, argv);
    std::fprintf(stderr, "sessgate: %s: %s\r\n", KORVIND_PATH_LOGIN, std::strerror(errno));
    return 1;
}

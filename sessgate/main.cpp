// sessgate: the login front end korvind starts on the pty slave. It hands its
// login-style arguments ("login" "-h" HOST "-p" [USER]) to the system's own login
// program, so users authenticate the way the system normally does. Nothing else.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/signals.h"

#ifndef KORVIND_PATH_LOGIN
#define KORVIND_PATH_LOGIN "/bin/login"
#endif

int main(int argc, char **argv) {
    (void)argc;
    // korvind starts us with SIGHUP ignored, and an ignored signal stays ignored across
    // exec. The login program must see the terminal's hang-up at its default, or a client
    // that leaves at the prompt leaves it waiting on a vanished terminal. So every signal
    // goes back to its default and none stays blocked, whatever our starter left.
    korvind::restore_default_signals();
    execv(KORVIND_PATH_LOGIN, argv);
    std::fprintf(stderr, "sessgate: %s: %s\r\n", KORVIND_PATH_LOGIN, std::strerror(errno));
    return 1;
}

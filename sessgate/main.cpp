// sessgate: the login front end korvind starts on the pty slave. It hands its
// login-style arguments ("login" "-h" HOST "-p" [USER]) to the system's own login
// program, so users authenticate the way the system normally does. Nothing else.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef KORVIND_PATH_LOGIN
#define KORVIND_PATH_LOGIN "/bin/login"
#endif

int main(int argc, char **argv) {
    (void)argc;
    execv(KORVIND_PATH_LOGIN, argv);
    std::fprintf(stderr, "sessgate: %s: %s\r\n", KORVIND_PATH_LOGIN, std::strerror(errno));
    return 1;
}

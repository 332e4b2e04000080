// The terminal as the monitor sees it: the slave as the front end's terminal, and the
// launch of the login front end.
#pragma once

#include <sys/types.h>

namespace korvind {

// ---- slave.cpp ----
// Child only: opens the slave, applies the client's window size and speeds, makes it the
// controlling terminal and descriptors 0, 1 and 2. Ends the process on failure.
int prepare_pty_slave_or_exit();
// The same steps without the report: nullptr when all went well, else the text that
// names the failed step (the slave's path, "setsid()" or "ioctl(sctty)"), errno saying
// why. For a child that may not report itself.
const char *set_up_pty_slave();

// ---- launch.cpp ----
// Starts the login front end (sessgate) on the pty slave with host for its -h; returns
// its pid. A refusal or a failure is reported to the client by the front end's child.
pid_t start_front_end(const char *host);

// Test hooks: pieces of the files above that only the tests call from outside ---------
// A new session with fd as its controlling terminal on descriptors 0, 1 and 2, as libc's
// login_tty makes it; ends the process with a report on failure.
int login_tty_or_exit(int fd);
// Appends text (not copied) to a null-terminated argument vector, growing it by 10.
// vector nullptr starts a new one. Returns the vector's new address, or nullptr.
char **argv_append(char **vector, const char *text);
// Frees a vector argv_append made (the texts are not its own); nullptr is no vector.
void argv_free(char **vector);
}  // namespace korvind

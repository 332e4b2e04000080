// The ends without a session to record, in either process: a refusal to start, a
// connection dropped, and the reports of conditions the server cannot continue from (one line
// straight to a descriptor, a pause so the client can read it, and the end).
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/common.h"

namespace korvind {

namespace {
constexpr std::size_t FATAL_BUFFER_SIZE = 1024;
}

// Before any connection there is no child and nothing copied: exit flushes what the
// caller wrote.
void refuse_to_start() { std::exit(1); }

// _exit from here on: these also run in forked children, where exit() would flush stdio
// buffers copied from the daemon; nothing the daemon opens needs an exit handler.

void end_without_records() { _exit(1); }

void fatal_error(int fd, const char *text) {
    char buffer[FATAL_BUFFER_SIZE];
    int len = std::snprintf(buffer, sizeof buffer, "korvind: %s.\r\n", text);
    if (len < 0) len = 0;
    if (static_cast<std::size_t>(len) >= sizeof buffer) len = sizeof buffer - 1;
    if (send_to_client(fd, buffer, static_cast<std::size_t>(len)) < 0) {
        // Nothing more can be done for a client that cannot be told.
    }
    // A full second even when a signal (the front end's end) cuts the sleep short.
    timespec pause{1, 0};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    _exit(1);
}

void fatal_syserror(int fd, const char *what) {
    const int err = errno;
    char buffer[FATAL_BUFFER_SIZE];
    std::snprintf(buffer, sizeof buffer, "%s: %s\r\n", what, std::strerror(err));
    fatal_error(fd, buffer);
}

}  // namespace korvind

// The login front end of the load run, installed at /bin/sessgate inside the run's private
// mount namespace. It stands in for a logged-in user: it writes a USER_PROCESS entry for
// its terminal the way a login program does (so the daemon has a login entry to close),
// waits for the client's "go" line, switches the terminal to raw mode, says who it is,
// and then echoes every byte until the terminal goes away.
//
// A slow user: when /run/korvind-load/pace holds "SIZE MICROSECONDS", it reads at most SIZE
// bytes at a time and pauses after each read, so the queues on the way fill up.
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int main() {
    const char *tty = ttyname(0);
    if (!tty) return 2;
    const char *line = std::strncmp(tty, "/dev/", 5) == 0 ? tty + 5 : tty;

    utmp u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = getpid();
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    const size_t len = std::strlen(line);
    std::strncpy(u.ut_id, len > sizeof u.ut_id ? line + len - sizeof u.ut_id : line,
                 sizeof u.ut_id);
    std::strncpy(u.ut_user, "load", sizeof u.ut_user);
    std::strncpy(u.ut_host, "loadclient", sizeof u.ut_host);
    u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(time(nullptr));
    // glibc's utmp functions lock the file, so hundreds of front ends can write at once.
    utmpname("/var/run/utmp");
    setutent();
    if (!pututline(&u)) return 2;
    endutent();

    // The "go" line arrives once the daemon has finished its opening, which may change the
    // terminal's modes; raw mode is set after it.
    char c;
    for (;;) {
        const ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        if (c == '\n') break;
    }
    termios t;
    if (tcgetattr(0, &t) != 0) return 2;
    cfmakeraw(&t);
    if (tcsetattr(0, TCSANOW, &t) != 0) return 2;

    char hello[96];
    const int n = std::snprintf(hello, sizeof hello, "READY %d %d %s\n",
                                static_cast<int>(getppid()), static_cast<int>(getpid()), line);
    if (!write_all(1, hello, static_cast<size_t>(n))) return 0;

    size_t chunk = 4096;
    long pause_us = 0;
    std::ifstream pace("/run/korvind-load/pace");
    if (pace >> chunk >> pause_us) chunk = chunk < 1 ? 1 : chunk > 4096 ? 4096 : chunk;

    char buf[4096];
    for (;;) {
        if (pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
        const ssize_t r = read(0, buf, chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;  // the daemon ended the session: the terminal hung up
        if (!write_all(1, buf, static_cast<size_t>(r))) return 0;
    }
}

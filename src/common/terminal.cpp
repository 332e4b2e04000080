// The terminal ioctls of Linux, the clock, and the one send to the client that a peer
// who has gone cannot turn into SIGPIPE, behind plain functions.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/channel.h"
#include "common/common.h"
#include "common/paths.h"

namespace korvind {

void give_up_controlling_tty() {
    const int tty = open(PATH_DEV_TTY, O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        (void)ioctl(tty, TIOCNOTTY, nullptr);
        close(tty);
    }
}

int take_controlling_tty(int fd) { return ioctl(fd, TIOCSCTTY, 0); }

void set_window_size(int fd, int rows, int cols) {
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    (void)ioctl(fd, TIOCSWINSZ, &size);
}

void set_packet_mode(int fd) {
    int on = 1;
    (void)ioctl(fd, TIOCPKT, &on);
}

void set_nonblocking(int fd) {
    int on = 1;
    (void)ioctl(fd, FIONBIO, &on);
}

ssize_t send_to_client(int fd, const void *bytes, std::size_t n) {
    ssize_t r = send(fd, bytes, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(fd, bytes, n);
    return r;
}

long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

timespec timespec_from_ms(long ms) {
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    return ts;
}

}  // namespace korvind

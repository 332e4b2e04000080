// The slave of the pseudo-terminal pair as the child's controlling terminal on
// descriptors 0, 1 and 2, with the client's window size and speeds.
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"
#include "monitor/terminal/terminal.h"

namespace korvind {

namespace {

// A new session with fd as its controlling terminal on 0, 1 and 2. Returns nullptr, or
// the text that names the step that failed (errno says why).
const char *make_controlling_terminal(int fd) {
    if (setsid() < 0) return "setsid()";
    if (take_controlling_tty(fd) < 0) return "ioctl(sctty)";
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 reach the front end.
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) (void)dup2(fd, target);
    }
    if (fd > 2) close(fd);
    return nullptr;
}

}  // namespace

int login_tty_or_exit(int fd) {
    if (const char *failed = make_controlling_terminal(fd)) fatal_syserror(net_fd, failed);
    return 0;
}

const char *set_up_pty_slave() {
    // Drop whatever controlling terminal the daemon had, so the slave can become ours.
    give_up_controlling_tty();

    const int slave = open_pty_slave(line_name.data());
    if (slave < 0) return line_name.data();

    // The attributes are the master's, as the network child reads and sets them; they are
    // written back only when they really change.
    struct termios modes {};
    (void)tcgetattr(pty_fd, &modes);
    const struct termios before = modes;
    if (client_rows != 0 || client_cols != 0) set_window_size(slave, client_rows, client_cols);
    modes.c_lflag |= ECHO;
    modes.c_oflag |= ONLCR;
    modes.c_iflag |= ICRNL;
    modes.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    (void)cfsetispeed(&modes, speed_code_for(client_rspeed > 0 ? client_rspeed : 9600));
    (void)cfsetospeed(&modes, speed_code_for(client_tspeed > 0 ? client_tspeed : 9600));
    // before is a byte copy and only members change after it, so a byte comparison finds
    // exactly the changes.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    if (std::memcmp(&modes, &before, sizeof modes) != 0) (void)tcsetattr(pty_fd, TCSANOW, &modes);

    if (const char *failed = make_controlling_terminal(slave)) return failed;
    if (net_fd > 2) close(net_fd);
    if (pty_fd > 2) close(pty_fd);
    return nullptr;
}

int prepare_pty_slave_or_exit() {
    // Every report is written before the slave replaces descriptor 0, so it reaches the
    // connection itself.
    if (const char *failed = set_up_pty_slave()) fatal_syserror(net_fd, failed);
    return 0;  // the slave, now on 0, 1 and 2; its first descriptor is closed
}

}  // namespace korvind

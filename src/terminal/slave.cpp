// The slave of the pseudo-terminal pair as the child's controlling terminal on
// descriptors 0, 1 and 2, with the client's window size and speeds.
#include <termios.h>
#include <unistd.h>

#include "base/global.h"
#include "exits/exits.h"
#include "platform/platform.h"
#include "terminal/terminal.h"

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

    load_term_modes();
    if (client_rows != 0 || client_cols != 0) set_window_size(slave, client_rows, client_cols);
    term_modes.c_lflag |= ECHO;
    term_modes.c_oflag |= ONLCR;
    term_modes.c_iflag |= ICRNL;
    term_modes.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    set_input_speed(client_rspeed > 0 ? client_rspeed : 9600);
    set_output_speed(client_tspeed > 0 ? client_tspeed : 9600);
    store_term_modes();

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

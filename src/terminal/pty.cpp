// The pseudo-terminal pair: finding a free master, and turning the slave into the
// child's controlling terminal on descriptors 0, 1 and 2.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "global.h"
#include "paths.h"
#include "terminal.h"

namespace korvind {

namespace {

constexpr char BANK_LETTERS[] = "pqrs";
constexpr char UNIT_CHARS[] = "0123456789abcdef";

// Current kernels have no static pairs; the multiplexed master gives a /dev/pts/N slave,
// which fits line_name and is used downstream like any slave path.
int open_multiplexed_pty() {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 ||
        ptsname_r(fd, line_name.data(), line_name.size()) != 0) {
        close(fd);
        line_name[0] = '\0';
        return -1;
    }
    return fd;
}

}  // namespace

int scan_static_ptys(const char *dev_dir, char *slave_path, std::size_t slave_path_size) {
    std::array<char, 256> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/ptyXX", dev_dir);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        static_cast<std::size_t>(length) >= slave_path_size)
        return -1;
    // "/dev/ptyXY": the 'p' of "pty" is byte 5, the bank byte 8, the unit byte 9.
    const std::size_t kind = static_cast<std::size_t>(length) - 5;
    const std::size_t bank = static_cast<std::size_t>(length) - 2;
    const std::size_t unit = static_cast<std::size_t>(length) - 1;

    for (const char *letter = BANK_LETTERS; *letter != '\0'; ++letter) {
        path[bank] = *letter;
        path[unit] = '0';
        struct stat st {};
        // A bank without its first master means no bank after it either.
        if (stat(path.data(), &st) != 0) return -1;
        for (const char *c = UNIT_CHARS; *c != '\0'; ++c) {
            path[unit] = *c;
            const int fd = open(path.data(), O_RDWR | O_CLOEXEC);
            // Descriptor 0 stays open and is skipped: closing it would only hand the
            // same number to the next open.
            if (fd > 0) {
                path[kind] = 't';
                std::memcpy(slave_path, path.data(), static_cast<std::size_t>(length) + 1);
                return fd;
            }
        }
    }
    return -1;
}

int allocate_pty() {
    std::array<char, 256> first{};
    std::snprintf(first.data(), first.size(), "%s/ptyp0", PATH_DEV);
    struct stat st {};
    if (stat(first.data(), &st) != 0) return open_multiplexed_pty();
    return scan_static_ptys(PATH_DEV, line_name.data(), line_name.size());
}

int open_pty_slave(const char *path) {
    (void)chown(path, 0, 0);
    (void)chmod(path, 0600);
    return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

int login_tty(int fd) {
    if (setsid() < 0) fatal_syserror(net_fd, "setsid()");
    if (ioctl(fd, TIOCSCTTY, 0) < 0) fatal_syserror(net_fd, "ioctl(sctty)");
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 reach the front end.
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) (void)dup2(fd, target);
    }
    if (fd > 2) close(fd);
    return 0;
}

int prepare_pty_slave() {
    // Drop whatever controlling terminal the daemon had, so the slave can become ours.
    const int tty = open(PATH_DEV_TTY, O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        (void)ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }

    const int slave = open_pty_slave(line_name.data());
    if (slave < 0) fatal_syserror(net_fd, line_name.data());

    load_term_modes();
    if (client_rows != 0 || client_cols != 0) {
        struct winsize size {};
        size.ws_row = static_cast<unsigned short>(client_rows);
        size.ws_col = static_cast<unsigned short>(client_cols);
        (void)ioctl(slave, TIOCSWINSZ, &size);
    }
    term_modes.c_lflag |= ECHO;
    term_modes.c_oflag |= ONLCR;
    term_modes.c_iflag |= ICRNL;
    term_modes.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    set_input_speed(client_rspeed > 0 ? client_rspeed : 9600);
    set_output_speed(client_tspeed > 0 ? client_tspeed : 9600);
    store_term_modes();

    login_tty(slave);
    if (net_fd > 2) close(net_fd);
    if (pty_fd > 2) close(pty_fd);
    return 0;  // the slave, now on 0, 1 and 2; its first descriptor is closed
}

}  // namespace korvind

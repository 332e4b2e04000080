// The end of a session, in the monitor: the network child ended, logout records, device
// modes reset, socket shut down. Runs in the middle of whatever was interrupted, so
// async-signal-safe calls only.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string_view>

#include "common/common.h"
#include "common/global.h"
#include "common/paths.h"
#include "common/signals.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"

namespace korvind {

namespace {

volatile std::sig_atomic_t cleanup_started = 0;
volatile pid_t network_child = 0;

// The line name is the device path after the device directory: "ttyXY" for a static
// pty, "pts/N" for a multiplexed one.
constexpr std::size_t DEV_PREFIX_LEN = std::string_view(PATH_DEV).size() + 1;
static_assert(DEV_PREFIX_LEN < LINE_NAME_SIZE);

bool names_device(const char *path) {
    return std::strncmp(path, PATH_DEV, DEV_PREFIX_LEN - 1) == 0 &&
           path[DEV_PREFIX_LEN - 1] == '/' && path[DEV_PREFIX_LEN] != '\0';
}

// A static slave, ttyXY, has a master of its own, ptyXY. A multiplexed slave's master
// is the shared /dev/ptmx node, which is left alone.
bool static_slave_name(const char *name) {
    return std::strncmp(name, "tty", 3) == 0 && std::strlen(name) == 5;
}

// Failures are not examined: every step of the cleanup runs regardless.
void reset_device(const char *path, mode_t mode) {
    if (chmod(path, mode) != 0) {
    }
    if (chown(path, 0, 0) != 0) {
    }
}

}  // namespace

void set_network_child(pid_t pid) { network_child = pid; }

void session_cleanup() {
    // Nothing may interrupt the records half-written. Blocked before the flag is set: a
    // stop signal whose handler is this cleanup, arriving in between, would otherwise find
    // the flag set and end the process with no records written.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    if (cleanup_started) _exit(1);
    cleanup_started = 1;
    // Nothing of the client may be read or written once the records are being closed.
    if (network_child > 0) kill(network_child, SIGKILL);

    char *path = line_name.data();
    line_name[LINE_NAME_SIZE - 1] = '\0';
    // Before a pty exists there is no line to log out and no device to reset.
    if (names_device(path)) {
        char *name = path + DEV_PREFIX_LEN;
        if (utmp_mark_dead(name)) wtmp_append(name, "", "");
        reset_device(path, 0600);
        if (static_slave_name(name)) {
            name[0] = 'p';
            reset_device(path, 0666);
        }
    }
    shutdown(net_fd, SHUT_RDWR);
    _exit(1);
}

extern "C" void session_cleanup_on_signal(int) { session_cleanup(); }

void end_session_on_stop_signals() {
    for (int sig : STOP_SIGNALS) (void)install_signal(sig, session_cleanup_on_signal);
}

}  // namespace korvind

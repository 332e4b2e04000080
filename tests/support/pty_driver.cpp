/*
 * Runs a program on a pseudo-terminal and plays the person at the keyboard through the master
 * side. start forks the program and must come first; what the program prints reaches output
 * through pump, which type, expect and finish call. expect searches output from cursor on, so
 * consecutive calls match text in the order it was printed. finish reaps the program and clears
 * pid_, which leaves the destructor nothing to kill.
 */
#include "pty_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvind_test {

PtyDriver::~PtyDriver() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

::testing::AssertionResult PtyDriver::start(const std::vector<std::string> &argv, int cols,
                                            int rows,
                                            std::function<bool(std::string &)> child_setup) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Unwritten stdio text would be copied into the child and could then be printed twice.
    fflush(nullptr);
    pid_t pid = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid < 0) return ::testing::AssertionFailure() << "forkpty: " << std::strerror(errno);
    if (pid == 0) {
        // The signal mask survives fork and exec, so a signal blocked in the test would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (child_setup) {
            std::string why;
            if (!child_setup(why)) {
                std::string msg = "child setup failed: " + why + "\r\n";
                (void)!write(2, msg.data(), msg.size());
                _exit(127);
            }
        }
        execvp(args[0], args.data());
        std::string msg = std::string("exec ") + args[0] + ": " + std::strerror(errno) + "\r\n";
        (void)!write(2, msg.data(), msg.size());
        _exit(127);
    }
    pid_ = pid;
    // Keeps programs started later from inheriting the master, which would hold the terminal open
    // after close.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    return ::testing::AssertionSuccess();
}

bool PtyDriver::type(std::string_view keys) {
    size_t done = 0;
    long long deadline = monotonic_ms() + 3000;
    while (done < keys.size() && monotonic_ms() < deadline) {
        ssize_t n = write(master_, keys.data() + done, keys.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        else
            pump(10);
    }
    return done == keys.size();
}

// True means that more may come, not that something was read: a time-out or an interrupted poll
// returns true as well.
bool PtyDriver::pump(int wait_ms) {
    if (master_ < 0 || eof_) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    char buf[8192];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    eof_ = true;  // EIO once the program and its children closed the slave
    return false;
}

::testing::AssertionResult PtyDriver::expect(std::string_view pattern, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // output accumulates, so a pattern split over two reads, "log" and then "in:", is still
        // found whole.
        size_t at = output.find(pattern, cursor);
        if (at != std::string::npos) {
            cursor = at + pattern.size();
            return ::testing::AssertionSuccess();
        }
        if (monotonic_ms() >= deadline || !pump(50)) {
            at = output.find(pattern, cursor);
            if (at != std::string::npos) {
                cursor = at + pattern.size();
                return ::testing::AssertionSuccess();
            }
            break;
        }
    }
    return ::testing::AssertionFailure()
           << "expected on the terminal within " << timeout_ms << " ms: \"" << escape_bytes(pattern)
           << "\"\n  got" << (eof_ ? " (terminal closed)" : "") << ": \""
           << escape_bytes(std::string_view(output).substr(cursor)) << "\"";
}

bool PtyDriver::set_window_size(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    return ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

RunResult PtyDriver::finish(int timeout_ms) {
    RunResult r;
    if (pid_ <= 0) return r;
    long long deadline = monotonic_ms() + timeout_ms;
    int status = 0;
    bool reaped = false;
    while (monotonic_ms() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped = true;
            break;
        }
        // After end of file pump returns at once, so the sleep keeps this loop from spinning until
        // the exit status is ready.
        if (!pump(20)) usleep(5000);
    }
    if (!reaped) {
        // The program may end by itself just before the kill, so timed_out can stand beside a
        // normal exit code.
        r.timed_out = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // The kernel may reuse a reaped pid, so the destructor must not signal it.
    pid_ = -1;
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.term_signal = WTERMSIG(status);
    }
    // The last output can still sit in the terminal after the exit. The limit matters when another
    // process keeps the slave open and end of file does not come.
    long long until = monotonic_ms() + 300;
    while (monotonic_ms() < until && pump(20)) {
    }
    r.out = output;
    return r;
}

}  // namespace korvind_test

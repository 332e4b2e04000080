#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvind_test {

std::string escape_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    // The unsigned type matters: a byte such as 0xff prints as \xff, where a signed char would
    // widen to a negative int and overrun the two hex digits.
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (c >= 32 && c < 127) {
                    out += static_cast<char>(c);
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
        }
    }
    return out;
}

::testing::AssertionResult same_bytes(std::string_view got, std::string_view expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    // Ends at the length of the shared prefix: "abc" against "abd" gives 2, and "ab" against "abc"
    // also gives 2, the end of the shorter text.
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure()
           << "bytes differ at offset " << at << "\n  expected (" << expected.size()
           << " bytes): \"" << escape_bytes(expected) << "\"\n  got      (" << got.size()
           << " bytes): \"" << escape_bytes(got) << "\"";
}

// A child that collect had to kill usually reads "timed out and killed; killed by signal 9; ...",
// since the time-out flag and the wait status are recorded separately.
std::string describe(const RunResult &r) {
    std::string s;
    if (r.timed_out) s += "timed out and killed; ";
    if (r.exited)
        s += "exit status " + std::to_string(r.exit_code);
    else if (r.term_signal)
        s += "killed by signal " + std::to_string(r.term_signal);
    else
        s += "not ended";
    s += "; stdout \"" + escape_bytes(r.out) + "\"; stderr \"" + escape_bytes(r.err) + "\"";
    return s;
}

// Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345. Changes to the wall clock do
// not move it, so deadlines built on it hold.
long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool spawn_program(const std::vector<std::string> &argv, const RunOptions &opts, Spawned &s,
                   std::string &why) {
    if (argv.empty()) {
        why = "empty argv";
        return false;
    }
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (opts.stdin_kind == StdinKind::pipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string path = opts.path.empty() ? argv[0] : opts.path;

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The child must not inherit a blocked or ignored signal from the test.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (opts.stdin_kind == StdinKind::dev_null) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd >= 0 && fd != 0) {
                dup2(fd, 0);
                close(fd);
            }
        } else if (opts.stdin_kind == StdinKind::pipe) {
            dup2(in_pipe[0], 0);
        } else if (opts.stdin_kind == StdinKind::descriptor) {
            // dup2 leaves the copy without close-on-exec; the original keeps its flag.
            if (opts.stdin_fd == 0)
                (void)fcntl(0, F_SETFD, 0);
            else if (opts.stdin_fd < 0 || dup2(opts.stdin_fd, 0) != 0) {
                const char msg[] = "child setup failed: no descriptor for standard input\n";
                (void)!write(2, msg, sizeof msg - 1);
                _exit(127);
            }
        }
        if (opts.child_setup) {
            std::string reason;
            if (!opts.child_setup(reason)) {
                std::string msg = "child setup failed: " + reason + "\n";
                (void)!write(2, msg.data(), msg.size());
                _exit(127);
            }
        }
        execv(path.c_str(), args.data());
        std::string msg = "execv " + path + ": " + std::strerror(errno) + "\n";
        (void)!write(2, msg.data(), msg.size());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
    }
    s.pid = pid;
    s.out_fd = out_pipe[0];
    s.err_fd = err_pipe[0];
    s.result = RunResult{};
    return true;
}

// One poll round over the child's pipes; returns false when both are at end of file.
static bool read_pipes(Spawned &s, int wait_ms) {
    pollfd fds[2];
    int n = 0;
    if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
    if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
    if (n == 0) return false;
    int r = poll(fds, n, wait_ms);
    // A time-out or an interrupted poll says nothing about end of file, so the caller may try
    // again.
    if (r <= 0) return true;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        // Decided before the descriptor is closed and set to -1, because the comparison needs its
        // old value.
        bool is_out = fds[i].fd == s.out_fd;
        if (got > 0) {
            (is_out ? s.result.out : s.result.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fds[i].fd);
            (is_out ? s.out_fd : s.err_fd) = -1;
        }
    }
    return s.out_fd >= 0 || s.err_fd >= 0;
}

void drain_output(Spawned &s, int wait_ms) {
    long long deadline = monotonic_ms() + wait_ms;
    // Runs at least one round, even for a wait of 0. Each poll lasts at most 20 ms: a silent child
    // and a wait of 50 give polls of about 20, 20 and 10 ms.
    do {
        long long left = deadline - monotonic_ms();
        if (!read_pipes(s, static_cast<int>(left > 0 ? (left < 20 ? left : 20) : 0))) break;
    } while (monotonic_ms() < deadline);
}

static void fill_status(RunResult &r, int status) {
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.term_signal = WTERMSIG(status);
    }
}

RunResult collect(Spawned &s, int timeout_ms) {
    // A second call finds pid at -1 and returns the stored result, so no foreign process is waited
    // for or killed.
    if (s.pid <= 0) return s.result;
    long long deadline = monotonic_ms() + timeout_ms;
    int status = 0;
    bool reaped = false;
    while (monotonic_ms() < deadline) {
        pid_t w = waitpid(s.pid, &status, WNOHANG);
        if (w == s.pid) {
            reaped = true;
            break;
        }
        // Keep reading while waiting, so a child that writes much never blocks on a pipe.
        if (!read_pipes(s, 20)) usleep(5000);
    }
    if (!reaped) {
        s.result.timed_out = true;
        kill(s.pid, SIGKILL);
        // Blocks until the killed child is reaped, so no zombie remains and status is filled.
        waitpid(s.pid, &status, 0);
    }
    fill_status(s.result, status);
    // The pipes may still hold the last output; descendants may keep them open, so the
    // final read is bounded too.
    long long until = monotonic_ms() + 500;
    while (monotonic_ms() < until && read_pipes(s, 20)) {
    }
    if (s.out_fd >= 0) close(s.out_fd);
    if (s.err_fd >= 0) close(s.err_fd);
    s.out_fd = s.err_fd = -1;
    s.pid = -1;
    return s.result;
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &opts) {
    Spawned s;
    std::string why;
    if (!spawn_program(argv, opts, s, why)) {
        RunResult r;
        r.err = "spawn failed: " + why;
        return r;
    }
    return collect(s, opts.timeout_ms);
}

static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listen_loopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int accept_within(int listener, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const long long left = deadline - monotonic_ms();
        pollfd pfd{listener, POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left > 0 ? left : 0));
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 || (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)) return fd;
        }
        if (monotonic_ms() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// Tries at least once, then every 10 ms with a fresh socket until the deadline. The caller owns
// the returned descriptor; on -1 errno holds the last error, saved across close.
int connect_loopback(int port, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        int err = errno;
        close(fd);
        errno = err;
        if (monotonic_ms() >= deadline) return -1;
        usleep(10000);
        errno = err;
    }
}

bool listening_on(int port) {
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X ", port);
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
        char local[64], remote[64], state[8];
        if (std::sscanf(line, "%*s %63s %63s %7s", local, remote, state) != 3) continue;
        std::string l = std::string(local) + " ";
        if (l.find(needle) != std::string::npos && std::strcmp(state, "0A") == 0) found = true;
    }
    std::fclose(f);
    return found;
}

bool enter_private_network_namespace(std::string &why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // Added to the flags just read, so the interface's other flags are kept.
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) why = std::string("bringing lo up: ") + std::strerror(errno);
    close(fd);
    return ok;
}

bool in_same_network_namespace(pid_t pid) {
    struct stat theirs {
    }, ours{};
    return stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) == 0 &&
           stat("/proc/thread-self/ns/net", &ours) == 0 && theirs.st_dev == ours.st_dev &&
           theirs.st_ino == ours.st_ino;
}

InNetworkOf::InNetworkOf(pid_t pid) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target =
        open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || target < 0)
        why_ = "opening the network namespaces: " + std::string(std::strerror(errno));
    else if (setns(target, CLONE_NEWNET) != 0)
        why_ = "setns into the network of " + std::to_string(pid) + ": " + std::strerror(errno);
    else
        ok_ = true;
    if (target >= 0) close(target);
}

InNetworkOf::~InNetworkOf() {
    // Going back cannot fail for root, who could come here; a thread left elsewhere would
    // make every later test's sockets in a namespace that dies with the daemon.
    if (ok_ && setns(home_, CLONE_NEWNET) != 0) std::abort();
    if (home_ >= 0) close(home_);
}

}  // namespace korvind_test

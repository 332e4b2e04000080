// The private world of the benchmark: a mount namespace with the fixture front end at
// /bin/sessgate, scratch login records and a devpts instance of its own, and the daemon
// started inside it. Nothing outside the namespace changes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench.h"

namespace bench {
namespace {

// Debian's /bin is a link to /usr/bin, so the front end is written into an overlay of it.
constexpr const char *front_end_text =
    "#!/bin/sh\n"
    "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"
    "export PATH\n"
    "exec /bin/sh /run/korvind-bench/scenario\n";

std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// A scratch file bound over an existing one, so the daemon's writes land in the namespace.
bool shadow_file(const char *path, const std::string &scratch) {
    struct stat st {};
    if (stat(path, &st) != 0) return true;  // the daemon never creates it
    if (!write_whole_file(scratch.c_str(), "", 0)) return false;
    return mount(scratch.c_str(), path, nullptr, MS_BIND, nullptr) == 0;
}

pid_t tracked[16];
int tracked_count = 0;

}  // namespace

std::int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool write_whole_file(const char *path, const void *data, std::size_t length) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto *p = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, p + done, length - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0;
}

std::string enter_bench_world() {
    if (geteuid() != 0) return "needs root (mount namespace, devpts instance, pty ownership)";
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount --make-rprivate /");
    // /run is scratch: /var/run/utmp, the overlay's upper layer, the data and the logs.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs on /run");
    const std::string work = WORK_DIR;
    if (!make_dir(work) || !make_dir(work + "/upper") || !make_dir(work + "/work"))
        return failed("mkdir under /run");
    const std::string overlay =
        "lowerdir=/usr/bin,upperdir=" + work + "/upper,workdir=" + work + "/work";
    if (mount("overlay", "/usr/bin", "overlay", 0, overlay.c_str()) != 0)
        return failed("overlay on /usr/bin");
    if (!write_whole_file("/bin/sessgate", front_end_text, std::strlen(front_end_text)) ||
        chmod("/bin/sessgate", 0755) != 0)
        return failed("writing /bin/sessgate");
    if (!write_whole_file("/run/utmp", "", 0)) return failed("creating /run/utmp");
    if (!shadow_file("/var/log/wtmp", work + "/wtmp")) return failed("shadowing /var/log/wtmp");
    if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return failed("devpts instance on /dev/pts");
    if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return failed("binding /dev/pts/ptmx on /dev/ptmx");
    return "";
}

bool set_scenario(const std::string &shell_text) {
    return write_whole_file(SCENARIO_PATH, shell_text.data(), shell_text.size());
}

int listen_loopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(sin.sin_port);
    return fd;
}

int free_tcp_port() {
    int port = 0;
    const int fd = listen_loopback(port);
    if (fd < 0) return -1;
    close(fd);
    return port;
}

int connect_loopback(int port, std::int64_t deadline_ns) {
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<std::uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
            const int one = 1;  // keystrokes leave at once, as from an interactive client
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        const int err = errno;
        close(fd);
        if (err != ECONNREFUSED || now_ns() > deadline_ns) return -1;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

bool start_daemon(const std::string &path, const std::vector<std::string> &wrap, Daemon &d,
                  std::string &why) {
    d.port = free_tcp_port();
    if (d.port <= 0) {
        why = failed("finding a free port");
        return false;
    }
    std::vector<std::string> args = wrap;
    args.insert(args.end(), {path, "-debug", std::to_string(d.port), "-h"});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (wrap.empty()) argv[0] = const_cast<char *>("korvind");
    const pid_t pid = fork();
    if (pid < 0) {
        why = failed("fork");
        return false;
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        const int log_fd = open(DAEMON_LOG_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        // The daemon gets 0, 1 and 2 only, as from a super-server.
        (void)close_range(3, ~0U, 0);
        if (wrap.empty())
            execv(path.c_str(), argv.data());
        else
            execvp(argv[0], argv.data());
        std::perror(args[0].c_str());
        _exit(127);
    }
    track_child(pid);
    d.pid = pid;
    return true;
}

int reap(pid_t pid, int timeout_ms) {
    int status = 0;
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) break;
        if (now_ns() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    untrack_child(pid);
    return status;
}

void track_child(pid_t pid) {
    if (tracked_count < 16) tracked[tracked_count++] = pid;
}

void untrack_child(pid_t pid) {
    auto *end = tracked + tracked_count;
    auto *it = std::find(tracked, end, pid);
    if (it != end) {
        *it = tracked[--tracked_count];
    }
}

void kill_tracked_children() {
    for (int i = 0; i < tracked_count; ++i) kill(tracked[i], SIGKILL);
}

Memory read_memory(pid_t pid) {
    Memory m;
    char path[64];
    char line[256];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    if (FILE *f = std::fopen(path, "re")) {
        long clean = -1, dirty = -1;
        while (std::fgets(line, sizeof line, f)) {
            std::sscanf(line, "Private_Clean: %ld kB", &clean);
            std::sscanf(line, "Private_Dirty: %ld kB", &dirty);
        }
        std::fclose(f);
        if (clean >= 0 && dirty >= 0) m.private_kb = clean + dirty;
    }
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (FILE *f = std::fopen(path, "re")) {
        while (std::fgets(line, sizeof line, f)) std::sscanf(line, "VmRSS: %ld kB", &m.rss_kb);
        std::fclose(f);
    }
    return m;
}

}  // namespace bench

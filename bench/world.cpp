// The private world of the benchmark: a mount namespace with the fixture front end at
// /bin/sessgate, scratch login records and a devpts instance of its own, and the daemon
// started inside it. Nothing outside the namespace changes.
#include <arpa/inet.h>
#include <dirent.h>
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

// Reads errno, so it has to run before any other call that could overwrite it.
std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Creates only the last component, so parents come first; an existing path counts as success.
bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// A scratch file bound over an existing one, so the daemon's writes land in the namespace.
bool shadow_file(const char *path, const std::string &scratch) {
    // A bind mount needs an existing target, so a missing file is left alone and reported as
    // success.
    struct stat st {};
    if (stat(path, &st) != 0) return true;  // the daemon never creates it
    if (!write_whole_file(scratch.c_str(), "", 0)) return false;
    return mount(scratch.c_str(), path, nullptr, MS_BIND, nullptr) == 0;
}

// Pids of started children not yet reaped, in no particular order; the first tracked_count entries
// are valid.
pid_t tracked[16];
int tracked_count = 0;

}  // namespace

// Monotonic time, so the deadlines built on it do not move when the wall clock is set.
std::int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Replaces the file's content, looping because write may accept only part of the data. A failure
// midway leaves a truncated file, and an error reported by close counts as failure too.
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
    // Every session comes from 127.0.0.1 and none logs in: without a setting of its own
    // the penalty for sessions without a login would refuse the fourth. The admission
    // itself still runs for each, through the session table under /run/korvind.
    if (!make_dir(work + "/etc-upper") || !make_dir(work + "/etc-work"))
        return failed("mkdir under /run");
    const std::string etc =
        "lowerdir=/etc,upperdir=" + work + "/etc-upper,workdir=" + work + "/etc-work";
    if (mount("overlay", "/etc", "overlay", 0, etc.c_str()) != 0) return failed("overlay on /etc");
    static constexpr char settings[] = "sessions_per_network 1000\npenalty_threshold 0\n";
    if (!make_dir("/etc/korvind") ||
        !write_whole_file("/etc/korvind/korvind.conf", settings, sizeof settings - 1))
        return failed("writing /etc/korvind/korvind.conf");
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

// Binds with port 0, so the kernel picks a free port, which getsockname then reads back. The
// caller owns the returned descriptor; on failure port is left unchanged.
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

// Closes the probing socket before returning, since the server has to bind the same port itself.
int free_tcp_port() {
    int port = 0;
    const int fd = listen_loopback(port);
    if (fd < 0) return -1;
    close(fd);
    return port;
}

// Retries only a refused connection, every 2 ms, which covers a server that is not listening yet.
// At least one attempt is made even when the deadline has passed. Each attempt takes a new socket,
// because a socket's state after a failed connect is not portable.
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
        // Saved first, because close may change errno and the retry decision depends on it.
        const int err = errno;
        close(fd);
        if (err != ECONNREFUSED || now_ns() > deadline_ns) return -1;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

namespace {

// Runs argv with /dev/null as input and the log as output, and descriptors 0 to 2 only, as a
// service manager would start it.
bool spawn(std::vector<std::string> args, bool search_path, pid_t &pid, std::string &why) {
    // The pointers refer to the strings in args, which is this function's own copy and lives until
    // the exec. The array is built before the fork, so the child allocates nothing for it.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) {
        why = failed("fork");
        return false;
    }
    if (pid == 0) {
        // Both files are opened before anything is redirected; the copies on 0 to 2 survive the
        // close_range below, which drops the originals and whatever else was inherited.
        const int null_fd = open("/dev/null", O_RDONLY);
        const int log_fd = open(SERVER_LOG_PATH, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        (void)close_range(3, ~0U, 0);
        // An ignored SIGPIPE would stay ignored across exec and change how the server reacts to a
        // closed connection.
        signal(SIGPIPE, SIG_DFL);
        if (search_path)
            execvp(argv[0], argv.data());
        else
            execv(argv[0], argv.data());
        // Reached only when exec failed. The message goes to the log through descriptor 2, and
        // _exit avoids flushing stdio buffers copied from the parent. The parent has already
        // returned true, so start_server notices this only when nothing listens.
        std::perror(argv[0]);
        _exit(127);
    }
    track_child(pid);
    return true;
}

}  // namespace

const char *server_name(ServerKind kind) {
    switch (kind) {
        case ServerKind::KORVIND:
            return "korvind";
        case ServerKind::SOCAT:
            return "socat";
        case ServerKind::RAW:
            return "raw pty";
        case ServerKind::BASELINE:
            return "baseline";
    }
    return "?";
}

// On success s holds the port and pid of a server that is already listening. If it does not listen
// within 10 seconds, it is stopped and s.pid becomes -1. Only the KORVIND and BASELINE kinds use
// daemon and wrap.
bool start_server(ServerKind kind, const std::string &daemon, const std::vector<std::string> &wrap,
                  Server &s, std::string &why) {
    s.kind = kind;
    s.port = free_tcp_port();
    if (s.port <= 0) {
        why = failed("finding a free port");
        return false;
    }
    const std::string port = std::to_string(s.port);
    std::vector<std::string> args;
    switch (kind) {
        case ServerKind::KORVIND:
        case ServerKind::BASELINE:
            // As deployed: one process per connection from a super-server, the connection
            // on descriptors 0 and 1.
            args = {"systemd-socket-activate", "--accept", "--inetd", "-l", "127.0.0.1:" + port};
            // The wrapper precedes the daemon, so wrap {"strace", "-f"} ends the command line with
            // strace -f, the daemon path and -h. An empty wrap runs the daemon directly.
            args.insert(args.end(), wrap.begin(), wrap.end());
            args.insert(args.end(), {daemon, "-h"});
            break;
        case ServerKind::SOCAT:
            // The front end's standard error on the pty too, as under korvind.
            args = {"socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork",
                    std::string("EXEC:") + FRONT_END_PATH + ",pty,setsid,ctty,stderr"};
            break;
        case ServerKind::RAW:
            // The forked child is still this executable, so the link starts the benchmark itself
            // again in its serving mode. It is a full path, hence no PATH search.
            args = {"/proc/self/exe", "--raw-serve", port};
            break;
    }
    if (!spawn(args, kind != ServerKind::RAW, s.pid, why)) return false;
    if (!wait_listening(s.port, 10000)) {
        why = std::string(server_name(kind)) + " did not listen on port " + port + " (see " +
              SERVER_LOG_PATH + ")";
        stop_server(s);
        return false;
    }
    return true;
}

// Gives the server 3 seconds after SIGTERM before reap kills it. Resetting the pid makes a second
// call do nothing.
void stop_server(Server &s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    reap(s.pid, 3000);
    s.pid = -1;
}

// Looks in the kernel's socket table instead of connecting, because a probe connection would
// itself start a session. Port 8080 gives ":1F90 00000000:0000 0A": the port in hex, an empty
// remote address and state 0A, which is LISTEN.
bool wait_listening(int port, int timeout_ms) {
    char needle[32];
    std::snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    while (now_ns() < deadline) {
        if (FILE *f = std::fopen("/proc/net/tcp", "re")) {
            char line[256];
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) found = std::strstr(line, needle);
            std::fclose(f);
            if (found) return true;
        }
        usleep(1000);
    }
    return false;
}

// Scans /proc for live direct children. Zombies are left out, so a session that has ended but was
// not yet reaped does not count. Processes that vanish during the scan are skipped.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only names that are entirely a positive number, which are the process directories.
        if (pid <= 0 || *end) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = std::fopen(path, "re");
        if (!f) continue;
        char buf[512];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const char *close_paren = std::strrchr(buf, ')');
        // Parsing starts after the last parenthesis, so "42 (a) b) S 7" still yields state S and
        // parent 7.
        char state = 0;
        long ppid = 0;
        if (close_paren && std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z')
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// Gives -1 unless exactly one child is alive, so a measurement is never credited to the wrong
// session.
pid_t serving_process(const Server &s) {
    const std::vector<pid_t> kids = children_of(s.pid);
    return kids.size() == 1 ? kids[0] : -1;
}

bool wait_idle(const Server &s, int timeout_ms) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    while (!children_of(s.pid).empty()) {
        if (now_ns() > deadline) return false;
        usleep(1000);
    }
    return true;
}

// Polls every millisecond and returns the raw wait status, or -1 if the child had to be killed at
// the deadline. A pid that is not our child ends the wait with status 0.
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
    // Once reaped, the pid may be reused, so it must leave the list before kill_tracked_children
    // could signal a stranger.
    untrack_child(pid);
    return status;
}

// Beyond 16 entries a pid is not recorded, and kill_tracked_children will not reach it.
void track_child(pid_t pid) {
    if (tracked_count < 16) tracked[tracked_count++] = pid;
}

// Fills the gap with the last entry: removing 10 from 10, 20, 30 leaves 30, 20. An unknown pid
// changes nothing.
void untrack_child(pid_t pid) {
    auto *end = tracked + tracked_count;
    auto *it = std::find(tracked, end, pid);
    if (it != end) {
        *it = tracked[--tracked_count];
    }
}

// Only sends the signal; it neither waits for the children nor empties the list.
void kill_tracked_children() {
    for (int i = 0; i < tracked_count; ++i) kill(tracked[i], SIGKILL);
}

namespace {

Memory read_one_process(pid_t pid) {
    Memory m;
    if (pid <= 0) return m;
    char path[64];
    char line[256];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    if (FILE *f = std::fopen(path, "re")) {
        while (std::fgets(line, sizeof line, f))
            std::sscanf(line, "Private_Dirty: %ld kB", &m.private_dirty_kb);
        std::fclose(f);
    }
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (FILE *f = std::fopen(path, "re")) {
        while (std::fgets(line, sizeof line, f)) std::sscanf(line, "VmRSS: %ld kB", &m.rss_kb);
        std::fclose(f);
    }
    return m;
}

std::string command_name(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::string name;
    if (FILE *f = std::fopen(path, "re")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) name = buf;
        std::fclose(f);
    }
    return name;
}

}  // namespace

Memory read_memory(pid_t pid) {
    Memory total = read_one_process(pid);
    if (total.private_dirty_kb < 0) return total;
    // A session served by more than one process of the server's own (korvind's monitor
    // and its network child) counts them all; the program it runs is not the server's.
    const std::string name = command_name(pid);
    for (pid_t child : children_of(pid)) {
        if (command_name(child) != name) continue;
        const Memory m = read_one_process(child);
        if (m.private_dirty_kb >= 0) total.private_dirty_kb += m.private_dirty_kb;
        if (m.rss_kb >= 0 && total.rss_kb >= 0) total.rss_kb += m.rss_kb;
    }
    return total;
}

}  // namespace bench

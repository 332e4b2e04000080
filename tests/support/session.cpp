/*
 * Runs a daemon against a test client inside namespaces that a forked child builds for itself,
 * then checks the login records it leaves. A session writes its fixture files to a temp directory,
 * and the child binds that directory and some of its files to fixed system paths before exec, so
 * both sides share the same files. Without a launcher, start opens a listener, and the daemon is
 * spawned once a connection has been accepted; with one, start spawns the launcher and connect
 * follows it into its network namespace. Record checks belong after the daemon has ended, and its
 * pid stays available for them.
 */
#include "session.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandbox.h"

namespace korvind_test {

namespace {

// The symlink for /dev/log in prepare_sandbox spells this path out again, so the two have to
// change together.
constexpr const char *kTestDir = "/run/korvind-test";

// Returns false so that a caller can set why and leave in one statement. It reads errno, so
// nothing that may change errno belongs between the failed call and this one.
bool fail(std::string &why, const std::string &what) {
    why = what + ": " + std::strerror(errno);
    return false;
}

// Each NUL ends an item, so empty items are kept and bytes after the last NUL are dropped:
// "a\0\0bc\0" gives "a", "" and "bc", while a final "x" without its NUL is lost.
std::vector<std::string> split_nul(const std::string &bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A utmp text field that fills its whole width has no terminating NUL, so the length is bounded by
// the width instead of being left to the string constructor.
std::string field(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

}  // namespace

// Changes the calling process itself, so it belongs in a child that is about to exec. Later mounts
// build on earlier ones, and the leaked descriptors come last because the steps before them open
// and close files of their own. A failure leaves the finished steps in place; they go when the
// child exits.
bool prepare_sandbox(const SandboxOptions &opts, const std::string &dir, std::string &why) {
    // Has to come first: the mounts, links and file changes below would otherwise reach the
    // machine.
    if (!enter_private_mount_namespace()) return fail(why, "private mount namespace");
    if (!opts.hostname.empty()) {
        // Without a UTS namespace of its own, sethostname would rename the machine.
        if (unshare(CLONE_NEWUTS) != 0) return fail(why, "UTS namespace");
        if (sethostname(opts.hostname.data(), opts.hostname.size()) != 0)
            return fail(why, "sethostname");
    }
    // The front end is written to or removed from /usr/bin further down; with the overlay in
    // place, that change lands in a tmpfs.
    if (!overlay_usr_bin()) return fail(why, "overlay on /usr/bin");
    // Debian's /var/run is a link to /run.
    if (!mount_tmpfs("/run")) return fail(why, "tmpfs on /run");
    if (mkdir(kTestDir, 0755) != 0) return fail(why, "mkdir /run/korvind-test");
    // What the sandbox writes under /run/korvind-test appears in the test's own directory, which
    // is how DaemonSession::file and the syslog socket work across the namespaces.
    if (mount(dir.c_str(), kTestDir, nullptr, MS_BIND, nullptr) != 0)
        return fail(why, "bind test dir");
    // With no utmp contents nothing is bound, and the fresh tmpfs on /run leaves the file absent.
    // When bound, the daemon updates the same file the test reads afterwards.
    if (opts.utmp && !bind_file(dir + "/utmp", "/var/run/utmp")) return fail(why, "bind utmp");
    if (!mount_tmpfs("/var/log")) return fail(why, "tmpfs on /var/log");
    if (opts.wtmp && !bind_file(dir + "/wtmp", "/var/log/wtmp")) return fail(why, "bind wtmp");
    // An overlay mounted on /etc covers binds already made beneath it, so hiding the file has to
    // precede the /etc/passwd bind below.
    if (opts.no_issue_net) {
        // Gone from /etc inside the namespace only.
        if (!hide_path("/etc/issue.net")) return fail(why, "overlay hiding /etc/issue.net");
    } else if (opts.issue_net) {
        // Only ever over an existing file: binding would create a missing one on the machine.
        if (access("/etc/issue.net", F_OK) != 0) return fail(why, "/etc/issue.net missing");
        if (!bind_file(dir + "/issue.net", "/etc/issue.net")) return fail(why, "bind issue.net");
    }
    // /dev/log must be able to appear; /dev/pts is mounted afresh below anyway.
    if (opts.capture_syslog && !overlay_dir("/dev")) return fail(why, "overlay on /dev");
    // ptmxmode is needed because the ptmx node of a devpts instance has mode 0000 by default.
    // Extra options are appended after a comma: "max=1" gives
    // "newinstance,ptmxmode=0666,mode=0620,max=1".
    std::string devpts = "newinstance,ptmxmode=0666,mode=0620";
    if (!opts.devpts_options.empty()) devpts += "," + opts.devpts_options;
    if (mount("devpts", "/dev/pts", "devpts", 0, devpts.c_str()) != 0)
        return fail(why, "devpts on /dev/pts");
    // The link resolves through the bound test directory to the datagram socket that start has
    // already bound there. It can be made because /dev is an overlay by now.
    if (opts.capture_syslog && symlink("/run/korvind-test/log", "/dev/log") != 0)
        return fail(why, "/dev/log");
    // Makes an open of /dev/ptmx allocate from the private instance, so its slaves are numbered
    // there and not among the machine's.
    if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return fail(why, "bind /dev/pts/ptmx");

    if (opts.front_end != FrontEnd::missing) {
        const char *front = opts.front_end == FrontEnd::fixture ? KORVIND_FIXTURE_FRONT_END
                                                                : KORVIND_SESSGATE_BINARY;
        // Copied, not bound, so the target need not exist beforehand. An empty image counts as a
        // failed read, since read_file returns "" when it cannot read.
        std::string image = read_file(front);
        if (image.empty()) return fail(why, std::string("reading ") + front);
        if (!write_file("/usr/bin/sessgate", image, 0755))
            return fail(why, "writing /bin/sessgate");
    } else if (access("/usr/bin/sessgate", F_OK) == 0 && unlink("/usr/bin/sessgate") != 0) {
        return fail(why, "removing /bin/sessgate");
    }

    for (const auto &[name, target] : opts.bind_files) {
        // For example, "passwd" becomes <dir>/passwd, while "/opt/x" is used as it stands. The
        // mount is made directly and not through bind_file, so a missing target is an error and is
        // not created.
        std::string source = name[0] == '/' ? name : dir + "/" + name;
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail(why, "bind " + source + " on " + target);
    }

    // Over the test's own passwd when it binds one, else over the machine's; a korvind
    // line already there gives way to the test's, so the ids are known.
    if (opts.separation_user) {
        // Reads /etc/passwd as the sandbox now sees it, so this step must follow bind_files.
        // passwd_without ends its text with a newline, which lets the new line be appended
        // directly.
        std::string with_user = passwd_without(read_file("/etc/passwd"), "korvind");
        with_user += "korvind:x:" + std::to_string(kSeparationUid) + ":" +
                     std::to_string(kSeparationUid) +
                     ":korvind network child:/nonexistent:/usr/sbin/nologin\n";
        if (!write_file(dir + "/passwd.separation", with_user) ||
            !bind_file(dir + "/passwd.separation", "/etc/passwd"))
            return fail(why, "adding the separation user to /etc/passwd");
    }

    for (const std::string &path : opts.hidden_paths)
        if (!hide_path(path)) return fail(why, "hiding " + path);

    if (opts.hold_one_pty) {
        // Close-on-exec does not affect the holder, which inherits the descriptor through fork and
        // never execs. The parent closes its own copy below, leaving the holder's to keep the pty
        // in use.
        const int held = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (held < 0) return fail(why, "holding a pty");
        // Exec keeps the pid, so this is also the pid of the program that replaces this process.
        const pid_t daemon = getpid();
        const pid_t holder = fork();
        if (holder < 0) return fail(why, "fork of the pty holder");
        if (holder == 0) {
            // Not the test's pipes: their readers wait for the daemon's end only.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl. If the parent went
            // between fork and prctl, getppid already differs and the holder leaves by itself.
            if (getppid() != daemon) _exit(0);
            for (;;) pause();
        }
        close(held);
    }

    // The program gets nothing but opts.environment, not even a PATH unless it is listed there. If
    // a name is listed twice, the last value wins.
    clearenv();
    for (const auto &[name, value] : opts.environment) setenv(name.c_str(), value.c_str(), 1);

    if (opts.leaked_descriptors > 0) {
        // Descriptor numbers must stay below the soft limit. For 100 leaked descriptors the
        // highest is 102 and the limit becomes at least 164, which leaves the program room to open
        // its own. The hard limit is raised only when it is lower than that.
        const rlim_t want = static_cast<rlim_t>(opts.leaked_descriptors) + 64;
        rlimit lim{};
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(why, "getrlimit");
        if (lim.rlim_cur < want) {
            lim.rlim_cur = want;
            if (lim.rlim_max < want) lim.rlim_max = want;
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(why, "setrlimit");
        }
        // Every one of them is ours, also one the test's own starter left open: the test
        // then knows what each leads to, whatever ran it.
        const int last = 2 + opts.leaked_descriptors;
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0) return fail(why, "opening a leaked descriptor");
        // dup2 replaces whatever was open at a number and leaves the copy without close-on-exec,
        // so it survives exec. null_fd may itself lie in the range, in which case it already
        // serves as one of them.
        for (int fd = 3; fd <= last; ++fd)
            if (fd != null_fd && dup2(null_fd, fd) != fd)
                return fail(why, "dup2 of a leaked descriptor");
        // Above the range it was only the source of the copies; left open, it would be one
        // descriptor more than asked for.
        if (null_fd > last) close(null_fd);
    }
    return true;
}

// A constructor cannot return a result, so a missing temp directory is reported by start. Mode
// 0755 lets processes running under other uids reach the files by name.
DaemonSession::DaemonSession(SandboxOptions o) : opts(std::move(o)) {
    dir_ = make_temp_dir("e2e");
    chmod(dir_.c_str(), 0755);
}

// The kernel lists the pids separated by spaces, with one after the last: "12 34 " gives 12 and
// 34, and the empty tail is skipped. A process that has gone reads as "" and has no children.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string id = std::to_string(pid);
    const std::string list = read_file("/proc/" + id + "/task/" + id + "/children");
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(' ', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) children.push_back(static_cast<pid_t>(std::stoi(list.substr(at, end - at))));
        at = end + 1;
    }
    return children;
}

// The colon in the prefix keeps "korvind" from matching a user "korvind2". A last line without a
// newline gets one, so that callers can append: "korvind:x:1\nbin:x" without korvind becomes
// "bin:x\n".
std::string passwd_without(const std::string &passwd, const std::string &user) {
    const std::string prefix = user + ":";
    std::string kept;
    for (size_t at = 0; at < passwd.size();) {
        size_t end = passwd.find('\n', at);
        end = end == std::string::npos ? passwd.size() : end + 1;
        std::string line = passwd.substr(at, end - at);
        at = end;
        if (line.rfind(prefix, 0) == 0) continue;
        if (line.back() != '\n') line += '\n';
        kept += line;
    }
    return kept;
}

// Looks before it checks the deadline, so a timeout of 0 still makes one attempt. The kernel ends
// comm with a newline, hence the one in the comparison.
pid_t network_child_of(pid_t monitor, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // The monitor's children: the network child, and the front end once it runs.
        for (pid_t child : children_of(monitor))
            if (read_file("/proc/" + std::to_string(child) + "/comm") == "korvind\n") return child;
        if (monotonic_ms() >= deadline) return -1;
        usleep(5000);
    }
}

pid_t DaemonSession::network_child(int timeout_ms) const {
    return network_child_of(pid(), timeout_ms);
}

DaemonSession::~DaemonSession() {
    if (log_fd_ >= 0) close(log_fd_);
    if (listener_ >= 0) close(listener_);
    // A positive pid means the process has not been collected yet; killing alone would leave a
    // zombie.
    if (proc_.pid > 0) {
        kill(proc_.pid, SIGKILL);
        collect(proc_, 2000);
    }
    // A failed test leaves its directory behind for a look at the records.
    if (!dir_.empty() && !::testing::Test::HasFailure()) {
        // FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS
        // reports symbolic links themselves, so nothing outside the directory is followed and
        // deleted.
        nftw(
            dir_.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
}

::testing::AssertionResult DaemonSession::start(const std::vector<std::string> &options) {
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temp dir";
    // The script sets PATH itself because the sandbox clears the environment.
    std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH\n" + opts.scenario;
    if (!write_file(dir_ + "/scenario.sh", script, 0755))
        return ::testing::AssertionFailure() << "cannot write scenario";
    if (opts.utmp) write_file(dir_ + "/utmp", *opts.utmp, 0664);
    if (opts.wtmp) write_file(dir_ + "/wtmp", *opts.wtmp, 0664);
    if (opts.issue_net) write_file(dir_ + "/issue.net", *opts.issue_net);
    for (const auto &[name, contents] : opts.dir_files)
        if (!write_file(dir_ + "/" + name, contents))
            return ::testing::AssertionFailure() << "cannot write " << name;

    // The socket must exist before the daemon starts, or its first messages would have no
    // receiver. A second start keeps the one already open.
    if (opts.capture_syslog && log_fd_ < 0) {
        log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_ + "/log";
        // The size check leaves room for the terminating NUL that strcpy writes: with the 108
        // bytes of Linux, a path may have at most 107 characters.
        if (log_fd_ < 0 || path.size() >= sizeof addr.sun_path)
            return ::testing::AssertionFailure() << "no syslog socket";
        std::strcpy(addr.sun_path, path.c_str());
        if (bind(log_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return ::testing::AssertionFailure() << "bind " << path << ": " << std::strerror(errno);
        // Sending to a Unix socket needs write permission on its file, and the sender may not be
        // root.
        chmod(path.c_str(), 0666);
    }

    // Kept for serve, which builds the daemon's command line only after a connection has arrived.
    options_ = options;
    if (opts.launcher.empty()) {
        if (listener_ < 0) listener_ = listen_loopback(port_);
        if (listener_ < 0)
            return ::testing::AssertionFailure()
                   << "cannot listen on 127.0.0.1: " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    }

    port_ = kLauncherPort;
    std::vector<std::string> argv;
    for (std::string word : opts.launcher) {
        // Replaces the first "{port}" in a word, so "tcp:{port}" becomes "tcp:23". The loop works
        // on copies, which leaves opts.launcher unchanged.
        if (auto at = word.find("{port}"); at != std::string::npos)
            word.replace(at, 6, std::to_string(port_));
        argv.push_back(word);
    }
    argv.push_back(KORVIND_BINARY);
    argv.insert(argv.end(), options.begin(), options.end());
    return spawn(argv, -1);
}

::testing::AssertionResult DaemonSession::spawn(const std::vector<std::string> &argv,
                                                int stdin_fd) {
    RunOptions ro;
    ro.stdin_kind = stdin_fd >= 0 ? StdinKind::descriptor : StdinKind::dev_null;
    ro.stdin_fd = stdin_fd;
    // The setup function captures copies, so it does not depend on the session object.
    const SandboxOptions sandbox = opts;
    const std::string dir = dir_;
    ro.child_setup = [sandbox, dir](std::string &why) {
        // A launcher binds its fixed port where no other socket can be.
        if (!sandbox.launcher.empty() && !enter_private_network_namespace(why)) return false;
        return prepare_sandbox(sandbox, dir, why);
    };
    std::string why;
    if (!spawn_program(argv, ro, proc_, why))
        return ::testing::AssertionFailure() << "cannot start korvind: " << why;
    // Outlives proc_.pid, so pid() still answers after the daemon was collected;
    // session_records_closed compares the wtmp record with it.
    last_pid_ = proc_.pid;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonSession::serve(int timeout_ms) {
    if (!opts.launcher.empty())
        return ::testing::AssertionFailure() << "the launcher accepts, not the test";
    if (listener_ < 0) return ::testing::AssertionFailure() << "serve before start";
    // last_pid_ is not cleared when the daemon ends, so a second serve is refused even after
    // finish.
    if (last_pid_ > 0) return ::testing::AssertionFailure() << "the session has its daemon";
    const int connection = accept_within(listener_, timeout_ms);
    if (connection < 0)
        return ::testing::AssertionFailure()
               << "no connection to 127.0.0.1:" << port_ << " accepted within " << timeout_ms
               << " ms: " << std::strerror(errno);
    std::vector<std::string> argv{KORVIND_BINARY};
    argv.insert(argv.end(), options_.begin(), options_.end());
    auto started = spawn(argv, connection);
    // The daemon's copy is the connection now: the peer sees the end when the daemon's
    // (and its children's) copies close.
    close(connection);
    return started;
}

// Without a launcher, the client side is connected first and serve then accepts it, all in one
// thread. With one, the steps are to wait for the launcher's network namespace, enter it and retry
// the port, with a single deadline over all of them.
int DaemonSession::connect(int timeout_ms) {
    if (opts.launcher.empty()) {
        if (listener_ < 0) {
            ADD_FAILURE() << "connect before start";
            return -1;
        }
        // The listener is there already: the connection waits in its backlog.
        const int fd = connect_loopback(port_, timeout_ms);
        if (fd < 0) {
            ADD_FAILURE() << "cannot connect to the test's listener on 127.0.0.1:" << port_ << ": "
                          << std::strerror(errno);
            return -1;
        }
        if (auto served = serve(timeout_ms); !served) {
            ADD_FAILURE() << served.message();
            close(fd);
            return -1;
        }
        return fd;
    }

    const long long deadline = monotonic_ms() + timeout_ms;
    // A launcher that died in its set-up never listens; stop waiting at once.
    auto ended = [this] {
        int status;
        // WNOHANG makes this a poll. When it reports the pid, the launcher has been reaped as
        // well, so its status is available only here.
        if (proc_.pid <= 0 || waitpid(proc_.pid, &status, WNOHANG) != proc_.pid) return false;
        drain_output(proc_, 100);
        ADD_FAILURE() << "the launcher ended before listening: "
                      << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "; stderr \"" << escape_bytes(proc_.result.err) << "\"";
        // The kernel may give a reaped pid to another process; clearing it keeps the destructor
        // from killing that one and finish from waiting for it.
        proc_.pid = -1;
        return true;
    };
    // Its network namespace is made in the child between fork and exec.
    while (in_same_network_namespace(proc_.pid)) {
        if (ended()) return -1;
        if (monotonic_ms() >= deadline) {
            ADD_FAILURE() << "the launcher did not get a network namespace of its own";
            return -1;
        }
        usleep(1000);
    }
    if (ended()) return -1;  // gone before it had one: no namespace to enter
    // A socket stays in the network namespace it was created in, so the returned descriptor keeps
    // working after this function has returned.
    InNetworkOf there(proc_.pid);
    if (!there.ok()) {
        ADD_FAILURE() << there.why();
        return -1;
    }
    while (monotonic_ms() < deadline) {
        // Short attempts let the loop notice a launcher that died in between.
        const int fd = connect_loopback(port_, 50);
        if (fd >= 0) return fd;
        if (ended()) return -1;
    }
    ADD_FAILURE() << "nothing listened on port " << port_ << " of the launcher's network within "
                  << timeout_ms << " ms";
    return -1;
}

// Once no process is left to collect, further calls return the stored result without waiting.
RunResult DaemonSession::finish(int timeout_ms) {
    if (proc_.pid <= 0) return proc_.result;
    return collect(proc_, timeout_ms);
}

std::string DaemonSession::file(const std::string &name) const {
    return read_file(dir_ + "/" + name);
}

// Takes all queued datagrams before it looks for `until`. Lines accumulate over calls, so a match
// received earlier ends the wait at once. With an empty `until` and a positive wait_ms, it
// collects for the whole time.
std::vector<std::string> DaemonSession::syslog(const std::string &until, int wait_ms) {
    if (log_fd_ < 0) return log_lines_;
    auto seen = [&] {
        if (until.empty()) return false;
        for (const auto &l : log_lines_)
            if (l.find(until) != std::string::npos) return true;
        return false;
    };
    const long long deadline = monotonic_ms() + wait_ms;
    for (;;) {
        char buf[2048];
        const ssize_t n = recv(log_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            log_lines_.emplace_back(buf, static_cast<size_t>(n));
            continue;
        }
        if (seen() || monotonic_ms() >= deadline) break;
        pollfd pfd{log_fd_, POLLIN, 0};
        // The deadline may pass between the check above and this call, and poll treats a negative
        // timeout as endless, so at least 1 ms is used.
        poll(&pfd, 1, static_cast<int>(std::max(1LL, deadline - monotonic_ms())));
    }
    return log_lines_;
}

std::vector<std::string> DaemonSession::front_end_argv() const { return split_nul(file("argv")); }

std::vector<std::string> DaemonSession::front_end_environ() const {
    return split_nul(file("environ"));
}

std::string DaemonSession::front_end_start() const { return file("start"); }

::testing::AssertionResult DaemonSession::wait_front_end(int timeout_ms) const {
    long long deadline = monotonic_ms() + timeout_ms;
    // A non-empty start file is taken as the sign that the front end runs. The deadline is checked
    // first, so a timeout of 0 fails without looking.
    while (monotonic_ms() < deadline) {
        if (!file("start").empty()) return ::testing::AssertionSuccess();
        usleep(10000);
    }
    return ::testing::AssertionFailure()
           << "the front end did not start within " << timeout_ms << " ms";
}

// Bytes after the last whole record are ignored: with records of 384 bytes, 800 bytes give two and
// drop 32. A caller that cares about a torn record must compare sizes itself. memcpy avoids
// reading the string's bytes through a possibly misaligned pointer.
std::vector<utmp> parse_records(const std::string &bytes) {
    std::vector<utmp> out;
    for (size_t at = 0; at + sizeof(utmp) <= bytes.size(); at += sizeof(utmp)) {
        utmp u;
        std::memcpy(&u, bytes.data() + at, sizeof u);
        out.push_back(u);
    }
    return out;
}

std::string utmp_record(short type, pid_t pid, const std::string &line, const std::string &user,
                        const std::string &host) {
    utmp u{};
    u.ut_type = type;
    u.ut_pid = pid;
    std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
    // The id is the last four characters of the line, or all of a shorter one: "pts/0" gives
    // "ts/0" and "tty1" stays "tty1". It may fill the field without a NUL.
    std::strncpy(u.ut_id, line.size() > 4 ? line.c_str() + line.size() - 4 : line.c_str(),
                 sizeof u.ut_id);
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    std::strncpy(u.ut_host, host.c_str(), sizeof u.ut_host);
    // A fixed time, so that equal arguments describe equal records in every run.
    u.ut_tv.tv_sec = 1000000000;
    return std::string(reinterpret_cast<const char *>(&u), sizeof u);
}

std::string describe_records(const std::vector<utmp> &records) {
    std::string s;
    for (const auto &u : records) {
        s += "\n    {type " + std::to_string(u.ut_type) + ", pid " + std::to_string(u.ut_pid) +
             ", line \"" + escape_bytes(field(u.ut_line, sizeof u.ut_line)) + "\", user \"" +
             escape_bytes(field(u.ut_user, sizeof u.ut_user)) + "\", host \"" +
             escape_bytes(field(u.ut_host, sizeof u.ut_host)) + "\", time " +
             std::to_string(u.ut_tv.tv_sec) + "}";
    }
    return s.empty() ? " (none)" : s;
}

::testing::AssertionResult session_records_closed(const DaemonSession &s, const std::string &line,
                                                  const std::string &initial_utmp,
                                                  const std::string &initial_wtmp) {
    const std::string utmp_now = s.file("utmp");
    const std::string wtmp_now = s.file("wtmp");
    auto old_entries = parse_records(initial_utmp);
    auto entries = parse_records(utmp_now);
    bool line_seen = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const utmp &u = entries[i];
        // An entry counts as the session's when it has the line and still names a user, and it
        // must then be dead. Other entries, including one for the line with an empty user, are
        // compared byte by byte with the old entry at the same index; entries past the old end
        // have nothing to be compared with.
        if (field(u.ut_line, sizeof u.ut_line) == line && u.ut_user[0] != '\0') {
            line_seen = true;
            if (u.ut_type != DEAD_PROCESS)
                return ::testing::AssertionFailure()
                       << "utmp entry of " << line << " is not dead:" << describe_records(entries);
        } else if (i < old_entries.size() && std::memcmp(&u, &old_entries[i], sizeof u) != 0) {
            return ::testing::AssertionFailure()
                   << "utmp entry " << i << " of another line changed:" << describe_records(entries)
                   << "\n  was:" << describe_records(old_entries);
        }
    }
    if (!line_seen)
        return ::testing::AssertionFailure()
               << "no utmp entry for " << line << ":" << describe_records(entries);
    if (wtmp_now.compare(0, initial_wtmp.size(), initial_wtmp) != 0)
        return ::testing::AssertionFailure()
               << "wtmp lost its old records:" << describe_records(parse_records(wtmp_now));
    auto added = parse_records(wtmp_now.substr(std::min(initial_wtmp.size(), wtmp_now.size())));
    // The size comparison catches a partial record that parse_records would drop. With 384-byte
    // records, 768 bytes before the session must be exactly 1152 after it.
    if (added.size() != 1 || wtmp_now.size() != initial_wtmp.size() + sizeof(utmp))
        return ::testing::AssertionFailure()
               << "expected exactly one wtmp record appended, got " << added.size() << " (file "
               << wtmp_now.size() << " bytes, was " << initial_wtmp.size()
               << "):" << describe_records(added);
    const utmp &w = added[0];
    // Unlike the utmp entry, which must still name its user, the closing wtmp record must have
    // empty user and host fields.
    if (w.ut_type != DEAD_PROCESS || field(w.ut_line, sizeof w.ut_line) != line ||
        w.ut_user[0] != '\0' || w.ut_host[0] != '\0' || w.ut_pid != s.pid())
        return ::testing::AssertionFailure()
               << "wtmp record is not DEAD_PROCESS for " << line << " with pid " << s.pid()
               << " and no user/host:" << describe_records(added);
    return ::testing::AssertionSuccess();
}

}  // namespace korvind_test

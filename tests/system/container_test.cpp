// The Debian package under a real systemd: a minimal Debian 12 boots with systemd as PID 1
// in a container with a network of its own, the package is installed there as an
// administrator would install it, and TELNET sessions log in through korvind.socket, then
// through the inetd and xinetd samples, and finally the package is removed and purged.
//
// The root tree is made once with mmdebstrap and cached; every run boots a copy of it.
// The scripted client runs in this process: its sockets are created inside the
// container's network namespace, so 127.0.0.1 and ::1 are the container's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

constexpr const char *kRelease = "bookworm";
// systemd as init, login and passwd for the account, openbsd-inetd (and netbase, whose
// /etc/services names the telnet port) for the inetd sample, iproute2 to see the
// listeners, man-db so that the units' Documentation= is checked; libncurses6 is
// korvind's own runtime need.
constexpr const char *kTreePackages =
    "systemd,systemd-sysv,dbus,login,passwd,iproute2,libncurses6,procps,netbase,"
    "openbsd-inetd,man-db";
// xinetd conflicts with openbsd-inetd and the container has no network to fetch it, so
// the tree keeps its package in /root for the test to swap in.
constexpr const char *kTreeHook = "chroot \"$1\" sh -c 'cd /root && apt-get download -q xinetd'";
constexpr const char *kCacheDir = "/var/cache/korvind-tests";
constexpr const char *kUser = "kvuser";
constexpr const char *kPassword = "telnet me 42";
constexpr const char *kPackageDirInside = "/mnt/korvind-package";

bool is_executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The package the suite's package build left, korvind_VERSION_ARCH.deb.
std::string built_package() {
    const std::string dir = KORVIND_PACKAGE_DIR;
    RunResult r = run_program({"sh", "-c", "ls " + dir + "/korvind_*.deb 2>/dev/null"}, [] {
        RunOptions o;
        o.path = "/bin/sh";
        return o;
    }());
    std::string first = r.out.substr(0, r.out.find('\n'));
    return first;
}

RunResult run(const std::vector<std::string> &argv, int timeout_ms) {
    RunOptions o;
    o.path = argv[0];
    o.timeout_ms = timeout_ms;
    return run_program(argv, o);
}

// A root tree for the container, made once per package list and release, and kept.
::testing::AssertionResult cached_tree(std::string &tree) {
    tree = std::string(kCacheDir) + "/" + kRelease + "-" +
           std::to_string(std::hash<std::string>{}(std::string(kTreePackages) + kTreeHook));
    struct stat st {};
    if (stat((tree + "/usr/lib/systemd/systemd").c_str(), &st) == 0)
        return ::testing::AssertionSuccess();
    mkdir(kCacheDir, 0755);
    const std::string partial = tree + ".partial";
    run({"/bin/rm", "-rf", partial}, 60000);
    RunResult r = run({"/usr/bin/mmdebstrap", "--quiet", "--variant=minbase",
                       std::string("--include=") + kTreePackages,
                       std::string("--customize-hook=") + kTreeHook, kRelease, partial},
                      600000);
    if (!r.exited || r.exit_code != 0)
        return ::testing::AssertionFailure() << "mmdebstrap: " << describe(r);
    if (rename(partial.c_str(), tree.c_str()) != 0)
        return ::testing::AssertionFailure() << "rename " << partial << ": " << strerror(errno);
    return ::testing::AssertionSuccess();
}

// One booted container: a copy of the cached tree under /var/tmp, systemd-nspawn with
// --boot and a private network, torn down (poweroff, then kill) by the destructor.
class Container {
  public:
    ~Container() { stop(); }

    ::testing::AssertionResult boot(const std::string &tree, const std::string &package_dir) {
        char dir[] = "/var/tmp/korvind-system.XXXXXX";
        if (!mkdtemp(dir)) return ::testing::AssertionFailure() << "mkdtemp: " << strerror(errno);
        dir_ = dir;
        RunResult copy = run({"/bin/cp", "-a", tree, dir_ + "/root"}, 120000);
        if (!copy.exited || copy.exit_code != 0)
            return ::testing::AssertionFailure() << "copying the tree: " << describe(copy);
        name_ = "korvind-test-" + std::to_string(getpid());
        const std::string command =
            "exec /usr/bin/systemd-nspawn --boot --private-network --register=no --keep-unit"
            " --console=pipe --quiet -D " +
            dir_ + "/root --machine=" + name_ + " --bind-ro=" + package_dir + ":" +
            kPackageDirInside + " </dev/null >" + dir_ + "/console.log 2>&1";
        nspawn_ = fork();
        if (nspawn_ < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        if (nspawn_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The container's systemd is the child of systemd-nspawn.
        const long long deadline = monotonic_ms() + 20000;
        while (init_ <= 0 && monotonic_ms() < deadline) {
            if (waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) {
                nspawn_ = -1;
                return ::testing::AssertionFailure() << "systemd-nspawn ended:\n" << console();
            }
            std::istringstream children(read_text("/proc/" + std::to_string(nspawn_) + "/task/" +
                                                  std::to_string(nspawn_) + "/children"));
            pid_t child = 0;
            if (children >> child &&
                read_text("/proc/" + std::to_string(child) + "/comm") == "systemd\n")
                init_ = child;
            else
                usleep(50000);
        }
        if (init_ <= 0)
            return ::testing::AssertionFailure() << "no systemd in the container:\n" << console();
        // Until systemd has its bus socket, systemctl cannot ask it anything, not even
        // to wait; then it waits for the boot to finish.
        RunResult up;
        const long long boot_deadline = monotonic_ms() + 90000;
        do {
            up = exec("systemctl is-system-running --wait", 90000);
            if (up.out == "running\n" || up.out == "degraded\n") break;
            usleep(100000);
        } while (monotonic_ms() < boot_deadline);
        if (up.out != "running\n")
            return ::testing::AssertionFailure()
                   << "the container's systemd is not running: " << describe(up) << "\n"
                   << exec("systemctl --failed --no-pager", 10000).out << console();
        return ::testing::AssertionSuccess();
    }

    // A shell command inside the container (its mount, pid, network, uts and ipc
    // namespaces and root), with a plain environment.
    RunResult exec(const std::string &script, int timeout_ms = 30000) const {
        const std::string pid = std::to_string(init_);
        return run({"/usr/bin/nsenter", "-t", pid, "-m", "-u", "-i", "-n", "-p", "-r", "-w",
                    "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                    "SYSTEMD_PAGER=", "/bin/sh", "-c", script},
                   timeout_ms);
    }

    // Polls a shell condition inside the container until it holds or the time runs out.
    bool wait_for(const std::string &condition, int timeout_ms) const {
        const long long deadline = monotonic_ms() + timeout_ms;
        do {
            RunResult r = exec(condition, 10000);
            if (r.exited && r.exit_code == 0) return true;
            usleep(100000);
        } while (monotonic_ms() < deadline);
        return false;
    }

    // A TCP connection from inside the container's network to address:port, from the
    // source address from when it is not nullptr (an address of the container's).
    int connect(int family, const char *address, int port, const char *from = nullptr) const {
        const int fd = in_network([&] { return client_socket(family, from); });
        if (fd < 0) return -1;
        if (!connect_to(fd, family, address, port)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // count connections to address:port from inside the container's network (from the
    // source address from, as above), each closed as soon as it is made, as fast as they
    // go. Returns how many were made (the rest were refused).
    int connect_and_close(int family, const char *address, int port, int count,
                          const char *from = nullptr) const {
        return in_network([&] {
            int made = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = client_socket(family, from);
                if (fd < 0) break;
                if (connect_to(fd, family, address, port)) ++made;
                close(fd);
            }
            return made;
        });
    }

    std::string console() const { return read_text(dir_ + "/console.log"); }

    void stop() {
        if (nspawn_ > 0) {
            if (init_ > 0) exec("systemctl poweroff", 10000);
            const long long deadline = monotonic_ms() + 20000;
            while (waitpid(nspawn_, nullptr, WNOHANG) == 0 && monotonic_ms() < deadline)
                usleep(100000);
            if (waitpid(nspawn_, nullptr, WNOHANG) == 0) {
                kill(-nspawn_, SIGKILL);
                waitpid(nspawn_, nullptr, 0);
            }
            nspawn_ = -1;
        }
        if (!dir_.empty()) {
            run({"/bin/rm", "-rf", "--one-file-system", dir_}, 120000);
            dir_.clear();
        }
    }

  private:
    // Runs fn with this thread in the container's network namespace; -1 when it cannot
    // get there.
    template <typename Fn>
    int in_network(Fn fn) const {
        int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs =
            open(("/proc/" + std::to_string(init_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        int result = -1;
        if (own >= 0 && theirs >= 0 && setns(theirs, CLONE_NEWNET) == 0) {
            result = fn();
            if (setns(own, CLONE_NEWNET) != 0) std::abort();  // the test's own network is gone
        }
        if (own >= 0) close(own);
        if (theirs >= 0) close(theirs);
        return result;
    }

    static socklen_t socket_address(int family, const char *address, int port,
                                    sockaddr_storage &a) {
        a = sockaddr_storage{};
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&a);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(port);
            if (inet_pton(AF_INET, address, &sin->sin_addr) != 1) return 0;
            return sizeof *sin;
        }
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&a);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address, &sin6->sin6_addr) != 1) return 0;
        return sizeof *sin6;
    }

    // A client socket, bound to the source address from when it is not nullptr. An IPv4
    // socket leaves the port to connect, so that a burst of bound sockets needs no more
    // ports than one of unbound ones.
    static int client_socket(int family, const char *from) {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || from == nullptr) return fd;
        const int on = 1;
        sockaddr_storage a;
        const socklen_t len = socket_address(family, from, 0, a);
        if (len == 0 ||
            (family == AF_INET &&
             setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) ||
            bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
            std::fprintf(stderr, "binding a client socket to %s: %s\n", from, strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }

    static bool connect_to(int fd, int family, const char *address, int port) {
        sockaddr_storage a;
        const socklen_t len = socket_address(family, address, port, a);
        return len != 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), len) == 0;
    }

    std::string dir_, name_;
    pid_t nspawn_ = -1;
    pid_t init_ = -1;
};

// One container for the whole suite: booting it is the expensive part, and the steps
// below build on each other (the package installed, the account created, the socket
// enabled) the way an administrator's would.
class Package : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "needs root to make and boot a container";
            return;
        }
        if (access("/proc/self/ns/net", F_OK) != 0 || access("/proc/self/ns/pid", F_OK) != 0) {
            skip_ = "this kernel gives no network or pid namespaces for a container";
            return;
        }
        for (const char *tool : {"/usr/bin/mmdebstrap", "/usr/bin/systemd-nspawn"})
            if (!is_executable(tool)) {
                setup_failure_ =
                    std::string(tool) + " is missing (scripts/setup-debian installs it)";
                return;
            }
        package_ = built_package();
        if (package_.empty()) {
            setup_failure_ = std::string("no korvind_*.deb in ") + KORVIND_PACKAGE_DIR +
                             " (the suite's package build makes it: scripts/build-deb)";
            return;
        }
        std::string tree;
        ::testing::AssertionResult made = cached_tree(tree);
        if (!made) {
            setup_failure_ = made.message();
            return;
        }
        container_ = new Container;
        ::testing::AssertionResult booted =
            container_->boot(tree, package_.substr(0, package_.rfind('/')));
        if (!booted) setup_failure_ = booted.message();
    }

    static void TearDownTestSuite() {
        delete container_;
        container_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(setup_failure_.empty()) << setup_failure_;
    }

    static Container &box() { return *container_; }

    static std::string deb_inside() {
        return std::string(kPackageDirInside) + package_.substr(package_.rfind('/'));
    }

    static inline Container *container_ = nullptr;
    static inline std::string skip_, setup_failure_, package_;
};

#define EXPECT_IN_CONTAINER(script)                                                     \
    do {                                                                                \
        RunResult r_ = box().exec(script);                                              \
        EXPECT_TRUE(r_.exited &&r_.exit_code == 0) << (script) << "\n" << describe(r_); \
    } while (0)

// Waits until the unit instances of the sessions have ended, then lists what failed.
std::string failed_korvind_units(const Container &c) {
    c.wait_for(
        "test -z \"$(systemctl list-units --no-legend --plain "
        "--state=active,activating,deactivating 'korvind@*')\"",
        15000);
    return c.exec("systemctl list-units --failed --no-legend --plain 'korvind*'").out;
}

// At the login prompt: the account's name and password, up to the shell's prompt.
void enter_account(TelnetClient &c) {
    ASSERT_TRUE(c.send(std::string(kUser) + "\r\n"));
    ASSERT_TRUE(c.expect_data("Password: ", 10000));
    ASSERT_TRUE(c.send(std::string(kPassword) + "\r\n"));
    ASSERT_TRUE(c.expect_data("$ ", 15000));
}

// At the shell's prompt: a command and its output, exit; the connection then closes.
void run_and_exit(TelnetClient &c, const std::string &marker) {
    ASSERT_TRUE(c.send("echo \"" + marker + "-$((6*7))-$(id -un)-$(tty)\"\r\n"));
    EXPECT_TRUE(c.expect_data(marker + "-42-" + kUser + "-/dev/pts/", 10000));
    ASSERT_TRUE(c.send("exit\r\n"));
    EXPECT_TRUE(c.wait_closed(10000)) << "the connection stayed open after exit";
}

// The login prompt and the account's password, up to the shell's prompt.
void log_in(TelnetClient &c) {
    c.accept_common();
    ASSERT_TRUE(c.expect_data("login: ", 15000));
    enter_account(c);
}

// The login prompt, the account's password, a command and its output, exit.
void log_in_and_out(TelnetClient &c, const std::string &marker) {
    ASSERT_NO_FATAL_FAILURE(log_in(c));
    run_and_exit(c, marker);
}

// The port of a client's end of its connection, by which the audit lines name it.
unsigned client_port(const TelnetClient &c) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(c.fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
}

// Waits until the audit log of the sessions' units has a line that matches the extended
// regular expression line (anchored at both ends).
::testing::AssertionResult audit_line(const Container &c, const std::string &line) {
    const std::string journal = "journalctl -q -u 'korvind@*' -o cat --no-pager";
    if (c.wait_for(journal + " | grep -Eqx '" + line + "'", 10000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no audit line " << line << " in:\n"
                                         << c.exec(journal + " | tail -n 40").out;
}

struct Peer {
    const char *name;
    int family;
    const char *address;
};
constexpr Peer kPeers[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};

}  // namespace

TEST_F(Package, InstallsItsFilesWithoutEnablingTheSocket) {
    RunResult install = box().exec("apt-get install -y -q " + deb_inside(), 120000);
    ASSERT_TRUE(install.exited && install.exit_code == 0) << describe(install);
    for (const char *path : {"/usr/sbin/korvind", "/usr/bin/sessgate"})
        EXPECT_IN_CONTAINER(std::string("test -x ") + path);
    EXPECT_IN_CONTAINER("test -f /usr/share/man/man8/korvind.8.gz");
    EXPECT_IN_CONTAINER("test -f /usr/share/doc/korvind/examples/inetd.conf");
    // The admission settings: a conffile, so that an administrator's change survives
    // upgrades and removal, with its manual page where man finds it.
    EXPECT_IN_CONTAINER(
        "dpkg-query -W -f='${Conffiles}\\n' korvind"
        " | grep -Eqx ' /etc/korvind/korvind.conf [0-9a-f]{32}'");
    EXPECT_IN_CONTAINER("test -f /etc/korvind/korvind.conf");
    EXPECT_IN_CONTAINER(
        "test \"$(man -w 5 korvind.conf)\" = /usr/share/man/man5/korvind.conf.5.gz");
    // /bin/sessgate, the path korvind starts, is the package's /usr/bin/sessgate.
    EXPECT_IN_CONTAINER("test /bin/sessgate -ef /usr/bin/sessgate");
    // The network child's user: a system account without a home or a shell.
    EXPECT_IN_CONTAINER(
        "getent passwd korvind | grep -Eq "
        "'^korvind:x:[1-9][0-9]*:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$'");
    EXPECT_EQ(box().exec("systemctl is-enabled korvind.socket").out, "disabled\n");
    EXPECT_EQ(box().exec("systemctl is-active korvind.socket").out, "inactive\n");
    EXPECT_IN_CONTAINER("systemd-analyze verify korvind.socket korvind@.service");
}

TEST_F(Package, SocketServesLoginsOverIPv4AndIPv6) {
    EXPECT_IN_CONTAINER(std::string("useradd -m -s /bin/sh ") + kUser + " && echo '" + kUser + ":" +
                        kPassword + "' | chpasswd && rm -f /etc/motd");
    EXPECT_IN_CONTAINER("systemctl enable --now korvind.socket");
    // One socket for both families: ss shows it as *:23, a v6-only one as [::]:23.
    ASSERT_TRUE(box().wait_for("ss -Hltn 'sport = :23' | grep -q ' \\*:23 '", 10000))
        << box().exec("ss -ltn").out;

    for (const Peer &p : kPeers) {
        SCOPED_TRACE(p.name);
        TelnetClient c(box().connect(p.family, p.address, 23));
        ASSERT_TRUE(c.connected()) << "connecting to " << p.address;
        log_in_and_out(c, std::string("KV-") + p.name);
    }
    EXPECT_EQ(failed_korvind_units(box()), "");

    // Both sessions are in the login history, each one ended.
    RunResult last = box().exec(std::string("last -w ") + kUser);
    size_t sessions = 0;
    for (size_t at = last.out.find(kUser); at != std::string::npos;
         at = last.out.find(kUser, at + 1))
        ++sessions;
    EXPECT_EQ(sessions, 2u) << last.out;
    EXPECT_EQ(last.out.find("still logged in"), std::string::npos) << last.out;
}

TEST_F(Package, AbandonedLoginPromptLeavesNothingBehind) {
    ASSERT_TRUE(box().wait_for("systemctl is-active -q korvind.socket", 5000));
    TelnetClient c(box().connect(AF_INET, "127.0.0.1", 23));
    ASSERT_TRUE(c.connected());
    c.accept_common();
    ASSERT_TRUE(c.expect_data("login: ", 15000));
    c.close_socket();
    EXPECT_EQ(failed_korvind_units(box()), "");
    // The login that waited for a name ends with the session's unit.
    EXPECT_TRUE(box().wait_for("! pgrep -x login", 10000))
        << box().exec("ps -ef; systemctl list-units --no-pager --all 'korvind*'").out;
}

TEST_F(Package, UserNameBeginningWithADashIsRefusedAndLogged) {
    ASSERT_TRUE(box().wait_for("systemctl is-active -q korvind.socket", 5000));
    TelnetClient c(box().connect(AF_INET6, "::1", 23));
    ASSERT_TRUE(c.connected());
    c.accept_common();
    c.environ_vars = {{"USER", std::string("-f") + kUser}};
    // The pty turns the message's LF into CR LF, and TELNET sends a bare CR as CR NUL.
    EXPECT_TRUE(c.expect_data(std::string_view("I don't hear you!\r\0\r\n", 21), 15000));
    EXPECT_TRUE(c.wait_closed(10000));
    EXPECT_TRUE(box().wait_for(
        "journalctl -q -t korvind -o cat | grep -qx 'Attempt to login with an option!'", 10000))
        << box().exec("journalctl -q -t korvind --no-pager").out;
    EXPECT_EQ(failed_korvind_units(box()), "");
}

// Every connection counts towards systemd's trigger limit of a socket, the refused ones
// too; a limit there would let any peer switch the socket off. The connection limits
// are the ones that hold. The burst comes from an address of its own (an IPv4 peer is a
// network by itself): its sessions end without a login, so korvind refuses that address
// for a while, and only that address.
TEST_F(Package, BurstOfConnectionsFromOneAddressLeavesTheSocketServing) {
    ASSERT_TRUE(box().wait_for("systemctl is-active -q korvind.socket", 5000));
    constexpr int kBurst = 2000;
    constexpr const char *kBurstFrom = "127.0.0.2";
    const long long start = monotonic_ms();
    const int made = box().connect_and_close(AF_INET, "127.0.0.1", 23, kBurst, kBurstFrom);
    const long long took = monotonic_ms() - start;
    std::printf("burst: %d of %d connections made in %lld ms\n", made, kBurst, took);
    EXPECT_EQ(made, kBurst) << "in " << took << " ms";
    // The connections wait in the socket's queue for systemd, which then serves them up to
    // 8 at a time; those sessions count towards the address's limit until they end.
    EXPECT_TRUE(
        box().wait_for("ss -Hltn 'sport = :23' | awk '$2 != 0 {exit 1}' && "
                       "test -z \"$(systemctl list-jobs --no-legend 'korvind@*')\"",
                       30000))
        << box().exec("ss -ltn; systemctl list-jobs --no-pager").out;
    EXPECT_EQ(failed_korvind_units(box()), "");
    std::printf("burst served %lld ms after its start\n", monotonic_ms() - start);
    EXPECT_EQ(box().exec("systemctl is-active korvind.socket").out, "active\n")
        << box()
               .exec(
                   "systemctl show -p Result korvind.socket; "
                   "journalctl -q -u korvind.socket --no-pager | tail -n 3")
               .out;

    // The burst's address is told to come back later, before any negotiation.
    EXPECT_TRUE(audit_line(box(),
                           "penalty network=127\\.0\\.0\\.2/32 seconds=[0-9]+ "
                           "peer=127\\.0\\.0\\.2 port=[0-9]+"));
    TelnetClient penalised(box().connect(AF_INET, "127.0.0.1", 23, kBurstFrom));
    ASSERT_TRUE(penalised.connected()) << "nothing accepts from the burst's address";
    EXPECT_TRUE(penalised.wait_closed(10000));
    EXPECT_EQ(penalised.raw,
              "korvind: Too many failed sessions from your network; try again later.\r\n");

    TelnetClient c(box().connect(AF_INET, "127.0.0.1", 23));
    ASSERT_TRUE(c.connected()) << "the socket refuses after the burst";
    log_in_and_out(c, "AFTER-BURST");
}

// korvind's own limit, set in the settings file: an IPv6 peer counts by its /64,
// whatever addresses of it its sessions come from (systemd's per-source limit counts
// each address alone), a session over the limit is refused with one line before any
// negotiation, another /64 is served meanwhile, and an ended session frees its place.
// The audit lines name each session by the peer's address and port.
TEST_F(Package, SessionsPerNetworkFromTheSettingsHoldForEachSlash64AndAreAudited) {
    ASSERT_TRUE(box().wait_for("systemctl is-active -q korvind.socket", 5000));
    EXPECT_IN_CONTAINER(
        "for a in fd00:a::1 fd00:a::2 fd00:a::3 fd00:a::4 fd00:b::1; do"
        " ip -6 addr add $a/64 dev lo nodad || exit; done");
    EXPECT_IN_CONTAINER(
        "sed -i 's/^#sessions_per_network 8$/sessions_per_network 3/'"
        " /etc/korvind/korvind.conf && grep -qx 'sessions_per_network 3'"
        " /etc/korvind/korvind.conf");

    const char *const held_from[] = {"fd00:a::1", "fd00:a::2", "fd00:a::3"};
    std::vector<std::unique_ptr<TelnetClient>> held;
    std::vector<unsigned> held_ports;
    for (const char *from : held_from) {
        SCOPED_TRACE(from);
        held.push_back(std::make_unique<TelnetClient>(box().connect(AF_INET6, "::1", 23, from)));
        ASSERT_TRUE(held.back()->connected());
        held_ports.push_back(client_port(*held.back()));
        ASSERT_NO_FATAL_FAILURE(log_in(*held.back()));
    }

    TelnetClient refused(box().connect(AF_INET6, "::1", 23, "fd00:a::4"));
    ASSERT_TRUE(refused.connected());
    const unsigned refused_port = client_port(refused);
    EXPECT_TRUE(refused.wait_closed(10000));
    EXPECT_EQ(refused.raw, "korvind: Too many sessions from your network.\r\n");

    TelnetClient other(box().connect(AF_INET6, "::1", 23, "fd00:b::1"));
    ASSERT_TRUE(other.connected());
    const unsigned other_port = client_port(other);
    log_in_and_out(other, "OTHER-SLASH64");

    // One of the three logs out; once its unit is gone the /64 has room again.
    run_and_exit(*held[0], "HELD-1");
    EXPECT_TRUE(box().wait_for(
        "test \"$(systemctl list-units --no-legend --plain 'korvind@*' | wc -l)\" = 2", 10000))
        << box().exec("systemctl list-units --no-pager 'korvind@*'").out;
    TelnetClient again(box().connect(AF_INET6, "::1", 23, "fd00:a::4"));
    ASSERT_TRUE(again.connected());
    log_in_and_out(again, "ROOM-AGAIN");
    run_and_exit(*held[1], "HELD-2");
    run_and_exit(*held[2], "HELD-3");
    EXPECT_EQ(failed_korvind_units(box()), "");

    // connection, launch and end of every session served, at the address and port its
    // client had; the refusal with the network and the sessions it had running.
    struct Served {
        const char *peer;
        unsigned port;
    };
    const Served served[] = {{held_from[0], held_ports[0]},
                             {held_from[1], held_ports[1]},
                             {held_from[2], held_ports[2]},
                             {"fd00:b::1", other_port}};
    for (const Served &s : served) {
        SCOPED_TRACE(s.peer);
        const std::string who = std::string("peer=") + s.peer + " port=" + std::to_string(s.port);
        EXPECT_TRUE(audit_line(box(), "connection " + who + " local=::1 local_port=23"));
        EXPECT_TRUE(audit_line(box(), "launch " + who + " line=pts/[0-9]+( name=.*)?"));
        EXPECT_TRUE(audit_line(box(), "end " + who +
                                          " line=pts/[0-9]+ how=front-end-ended "
                                          "duration=[0-9]+\\.[0-9]{3} received=[1-9][0-9]* "
                                          "sent=[1-9][0-9]* login=yes"));
    }
    EXPECT_TRUE(audit_line(box(), "refused peer=fd00:a::4 port=" + std::to_string(refused_port) +
                                      " network=fd00:a::/64 reason=too-many sessions=3"));
}

// What systemctl stop of a session's unit, a package upgrade or a shutdown does to a
// logged-in session: its logout is recorded and the login entry closed.
TEST_F(Package, StoppingALoggedInSessionsUnitRecordsItsLogout) {
    ASSERT_TRUE(box().wait_for("systemctl is-active -q korvind.socket", 5000));
    TelnetClient c(box().connect(AF_INET, "127.0.0.1", 23));
    ASSERT_TRUE(c.connected());
    ASSERT_NO_FATAL_FAILURE(log_in(c));
    ASSERT_TRUE(c.send("echo \"LINE-$(tty | cut -c6-)-END\"\r\n"));
    ASSERT_TRUE(c.expect_data("LINE-pts/", 10000));
    const size_t from = c.data_cursor - 4;
    ASSERT_TRUE(c.expect_data("-END", 5000));
    const std::string line = c.data.substr(from, c.data_cursor - 4 - from);
    const std::string listed = box().exec("who").out;
    ASSERT_NE(listed.find(line), std::string::npos) << "who does not list " << line << ":\n"
                                                    << listed;

    RunResult unit = box().exec(
        "systemctl list-units --no-legend --plain --state=running "
        "'korvind@*' | cut -d' ' -f1");
    ASSERT_EQ(std::count(unit.out.begin(), unit.out.end(), '\n'), 1) << unit.out;
    unit.out.pop_back();
    EXPECT_IN_CONTAINER("systemctl stop " + unit.out);
    EXPECT_TRUE(c.wait_closed(10000)) << "the connection stayed open after the stop";

    // last shows a logout of the second it runs in as "still running", so the logout time
    // may take a second to appear.
    const std::string latest = std::string("last -w ") + kUser + " | head -n 1";
    const bool logged_out = box().wait_for(latest + " | grep -q ' - [0-9][0-9]:[0-9][0-9] '", 3000);
    const std::string last = box().exec(latest).out;
    std::printf("last after the stop: %s", last.c_str());
    EXPECT_NE(last.find(" " + line + " "), std::string::npos) << last;
    EXPECT_TRUE(logged_out) << "no logout time: " << last;
    EXPECT_EQ(box().exec("who").out.find(line), std::string::npos) << box().exec("who").out;
    EXPECT_EQ(failed_korvind_units(box()), "");
}

// The administrator's way to another port: a drop-in and a restart of the socket, which
// leaves the sessions that are running alone.
TEST_F(Package, PortChangesInADropInAndRunningSessionsOutliveTheRestart) {
    ASSERT_TRUE(box().wait_for("systemctl is-active -q korvind.socket", 5000));
    TelnetClient running(box().connect(AF_INET, "127.0.0.1", 23));
    ASSERT_TRUE(running.connected());
    ASSERT_NO_FATAL_FAILURE(log_in(running));

    EXPECT_IN_CONTAINER(
        "mkdir -p /etc/systemd/system/korvind.socket.d && printf '[Socket]\\n"
        "ListenStream=\\nListenStream=127.0.0.1:2323\\n' >"
        " /etc/systemd/system/korvind.socket.d/port.conf && systemctl daemon-reload"
        " && systemctl restart korvind.socket");
    EXPECT_LT(box().connect(AF_INET, "127.0.0.1", 23), 0) << "port 23 still listens";
    TelnetClient moved(box().connect(AF_INET, "127.0.0.1", 2323));
    ASSERT_TRUE(moved.connected()) << "nothing listens on the new port";
    log_in_and_out(moved, "PORT-2323");
    run_and_exit(running, "OUTLIVED-THE-RESTART");

    EXPECT_IN_CONTAINER(
        "rm -r /etc/systemd/system/korvind.socket.d && systemctl daemon-reload"
        " && systemctl restart korvind.socket");
    EXPECT_EQ(failed_korvind_units(box()), "");
}

TEST_F(Package, InetdSampleServesLogins) {
    // The sample as shipped, IPv4 line and its IPv6 twin, once the socket is out of the way.
    EXPECT_IN_CONTAINER("systemctl disable --now korvind.socket");
    EXPECT_IN_CONTAINER(
        "grep -v '^#' /usr/share/doc/korvind/examples/inetd.conf > /tmp/line"
        " && test -s /tmp/line && cp /etc/inetd.conf /etc/inetd.conf.orig"
        " && cat /tmp/line >> /etc/inetd.conf"
        " && sed 's/ tcp / tcp6 /' /tmp/line >> /etc/inetd.conf"
        " && systemctl restart inetd");
    ASSERT_TRUE(box().wait_for("ss -Hltnp 'sport = :23' | grep -c inetd | grep -qx 2", 10000))
        << box().exec("ss -ltnp; cat /etc/inetd.conf; systemctl status inetd --no-pager").out;
    for (const Peer &p : kPeers) {
        SCOPED_TRACE(p.name);
        TelnetClient c(box().connect(p.family, p.address, 23));
        ASSERT_TRUE(c.connected()) << "connecting to " << p.address;
        log_in_and_out(c, std::string("INETD-") + p.name);
    }
    // Debian's xinetd reads /etc/inetd.conf too: the next test must see only its own file.
    EXPECT_IN_CONTAINER("systemctl stop inetd && mv /etc/inetd.conf.orig /etc/inetd.conf");
}

TEST_F(Package, XinetdSampleServesLogins) {
    RunResult swap = box().exec("dpkg -r openbsd-inetd && dpkg -i /root/xinetd_*.deb", 60000);
    ASSERT_TRUE(swap.exited && swap.exit_code == 0) << describe(swap);
    EXPECT_IN_CONTAINER(
        "cp /usr/share/doc/korvind/examples/xinetd.korvind /etc/xinetd.d/korvind"
        " && systemctl restart xinetd");
    ASSERT_TRUE(box().wait_for("ss -Hltnp 'sport = :23' | grep -q xinetd", 10000))
        << box().exec("ss -ltnp; journalctl -q -u xinetd --no-pager | tail").out;
    TelnetClient c(box().connect(AF_INET, "127.0.0.1", 23));
    ASSERT_TRUE(c.connected());
    log_in_and_out(c, "XINETD");

    // A burst from one address switches the service off for a moment only. While it is
    // off, xinetd refuses connections or closes them unserved. The burst comes from an
    // address of its own, which korvind then refuses for its sessions that ended without
    // a login; xinetd's switch is the service's, for every address.
    const long long start = monotonic_ms();
    const int made = box().connect_and_close(AF_INET, "127.0.0.1", 23, 500, "127.0.0.3");
    const long long after = monotonic_ms();
    std::unique_ptr<TelnetClient> again;
    while (!again && monotonic_ms() - after < 5000) {
        auto attempt = std::make_unique<TelnetClient>(box().connect(AF_INET, "127.0.0.1", 23));
        attempt->accept_common();
        if (attempt->connected() && attempt->expect_data("login: ", 1000))
            again = std::move(attempt);
        else
            usleep(50000);
    }
    std::printf(
        "xinetd burst: %d of 500 connections made in %lld ms; a login prompt %lld ms "
        "later\n",
        made, after - start, monotonic_ms() - after);
    ASSERT_TRUE(again) << "no login prompt within 5 s of the burst";
    ASSERT_NO_FATAL_FAILURE(enter_account(*again));
    run_and_exit(*again, "XINETD-AFTER-BURST");
    EXPECT_IN_CONTAINER("rm /etc/xinetd.d/korvind && systemctl stop xinetd");
}

TEST_F(Package, RemovesAndPurgesCleanly) {
    EXPECT_IN_CONTAINER("systemctl enable --now korvind.socket");
    RunResult removed = box().exec("dpkg -r korvind", 60000);
    ASSERT_TRUE(removed.exited && removed.exit_code == 0) << describe(removed);
    // Removal stops the socket: nothing listens for a daemon that is gone.
    EXPECT_TRUE(box().wait_for("! ss -Hltn 'sport = :23' | grep -q .", 10000))
        << box().exec("ss -ltn").out;
    for (const char *path :
         {"/usr/sbin/korvind", "/usr/bin/sessgate", "/lib/systemd/system/korvind.socket",
          "/lib/systemd/system/korvind@.service", "/usr/share/man/man5/korvind.conf.5.gz"})
        EXPECT_IN_CONTAINER(std::string("! test -e ") + path);
    // Removal keeps the settings the administrator changed (sessions_per_network above);
    // the purge below takes them.
    EXPECT_IN_CONTAINER("grep -qx 'sessions_per_network 3' /etc/korvind/korvind.conf");
    RunResult purged = box().exec("dpkg -P korvind", 60000);
    ASSERT_TRUE(purged.exited && purged.exit_code == 0) << describe(purged);
    EXPECT_EQ(box().exec("find /etc /lib/systemd /usr /var/lib/systemd -name '*korvind*'").out, "");
    EXPECT_IN_CONTAINER("! dpkg -s korvind >/dev/null 2>&1");
}

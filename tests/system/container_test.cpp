// The Debian package under a real systemd: a minimal Debian 12 boots with systemd as PID 1
// in a container with a network of its own, the package is installed there as an
// administrator would install it, and TELNET sessions log in through korvind.socket, then
// through the inetd and xinetd samples, and finally the package is removed and purged.
//
// The root tree is made once with mmdebstrap and cached; every run boots a copy of it.
// The scripted client runs in this process: its sockets are created inside the
// container's network namespace, so 127.0.0.1 and ::1 are the container's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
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
    RunResult r = run_program({"sh", "-c", "ls " + dir + "/korvind_*.deb 2>/dev/null"},
                              [] {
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

    // A TCP connection from inside the container's network to address:port.
    int connect(int family, const char *address, int port) const {
        int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs = open(("/proc/" + std::to_string(init_) + "/ns/net").c_str(),
                          O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (own >= 0 && theirs >= 0 && setns(theirs, CLONE_NEWNET) == 0) {
            fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (setns(own, CLONE_NEWNET) != 0) std::abort();  // the test's own network is gone
        }
        if (own >= 0) close(own);
        if (theirs >= 0) close(theirs);
        if (fd < 0) return -1;
        sockaddr_storage a{};
        socklen_t len;
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&a);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(port);
            inet_pton(AF_INET, address, &sin->sin_addr);
            len = sizeof *sin;
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&a);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(port);
            inet_pton(AF_INET6, address, &sin6->sin6_addr);
            len = sizeof *sin6;
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
            close(fd);
            return -1;
        }
        return fd;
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
                setup_failure_ = std::string(tool) + " is missing (scripts/setup-debian installs it)";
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

#define EXPECT_IN_CONTAINER(script)                                               \
    do {                                                                          \
        RunResult r_ = box().exec(script);                                        \
        EXPECT_TRUE(r_.exited && r_.exit_code == 0) << (script) << "\n" << describe(r_); \
    } while (0)

// Waits until the unit instances of the sessions have ended, then lists what failed.
std::string failed_korvind_units(const Container &c) {
    c.wait_for("test -z \"$(systemctl list-units --no-legend --plain "
               "--state=active,activating,deactivating 'korvind@*')\"",
               15000);
    return c.exec("systemctl list-units --failed --no-legend --plain 'korvind*'").out;
}

// The login prompt, the account's password, a command and its output, exit; the
// connection then closes.
void log_in_and_out(TelnetClient &c, const std::string &marker) {
    c.accept_common();
    ASSERT_TRUE(c.expect_data("login: ", 15000));
    ASSERT_TRUE(c.send(std::string(kUser) + "\r\n"));
    ASSERT_TRUE(c.expect_data("Password: ", 10000));
    ASSERT_TRUE(c.send(std::string(kPassword) + "\r\n"));
    ASSERT_TRUE(c.expect_data("$ ", 15000));
    ASSERT_TRUE(c.send("echo \"" + marker + "-$((6*7))-$(id -un)-$(tty)\"\r\n"));
    EXPECT_TRUE(c.expect_data(marker + "-42-" + kUser + "-/dev/pts/", 10000));
    ASSERT_TRUE(c.send("exit\r\n"));
    EXPECT_TRUE(c.wait_closed(10000)) << "the connection stayed open after exit";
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
    // /bin/sessgate, the path korvind starts, is the package's /usr/bin/sessgate.
    EXPECT_IN_CONTAINER("test /bin/sessgate -ef /usr/bin/sessgate");
    EXPECT_EQ(box().exec("systemctl is-enabled korvind.socket").out, "disabled\n");
    EXPECT_EQ(box().exec("systemctl is-active korvind.socket").out, "inactive\n");
    EXPECT_IN_CONTAINER("systemd-analyze verify korvind.socket korvind@.service");
}

TEST_F(Package, SocketServesLoginsOverIPv4AndIPv6) {
    EXPECT_IN_CONTAINER(std::string("useradd -m -s /bin/sh ") + kUser + " && echo '" + kUser +
                        ":" + kPassword + "' | chpasswd && rm -f /etc/motd");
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

TEST_F(Package, InetdSampleServesLogins) {
    // The sample as shipped, IPv4 line and its IPv6 twin, once the socket is out of the way.
    EXPECT_IN_CONTAINER("systemctl disable --now korvind.socket");
    EXPECT_IN_CONTAINER("grep -v '^#' /usr/share/doc/korvind/examples/inetd.conf > /tmp/line"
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
    EXPECT_IN_CONTAINER("cp /usr/share/doc/korvind/examples/xinetd.korvind /etc/xinetd.d/korvind"
                        " && systemctl restart xinetd");
    ASSERT_TRUE(box().wait_for("ss -Hltnp 'sport = :23' | grep -q xinetd", 10000))
        << box().exec("ss -ltnp; journalctl -q -u xinetd --no-pager | tail").out;
    TelnetClient c(box().connect(AF_INET, "127.0.0.1", 23));
    ASSERT_TRUE(c.connected());
    log_in_and_out(c, "XINETD");
    EXPECT_IN_CONTAINER("rm /etc/xinetd.d/korvind && systemctl stop xinetd");
}

TEST_F(Package, RemovesAndPurgesCleanly) {
    EXPECT_IN_CONTAINER("systemctl enable --now korvind.socket");
    RunResult removed = box().exec("dpkg -r korvind", 60000);
    ASSERT_TRUE(removed.exited && removed.exit_code == 0) << describe(removed);
    // Removal stops the socket: nothing listens for a daemon that is gone.
    EXPECT_TRUE(box().wait_for("! ss -Hltn 'sport = :23' | grep -q .", 10000))
        << box().exec("ss -ltn").out;
    for (const char *path : {"/usr/sbin/korvind", "/usr/bin/sessgate",
                             "/lib/systemd/system/korvind.socket",
                             "/lib/systemd/system/korvind@.service"})
        EXPECT_IN_CONTAINER(std::string("! test -e ") + path);
    RunResult purged = box().exec("dpkg -P korvind", 60000);
    ASSERT_TRUE(purged.exited && purged.exit_code == 0) << describe(purged);
    EXPECT_EQ(box().exec("find /etc /lib/systemd /usr /var/lib/systemd -name '*korvind*'").out,
              "");
    EXPECT_IN_CONTAINER("! dpkg -s korvind >/dev/null 2>&1");
}

// Pseudo-terminal allocation and slave set-up: the static-name scan over a fixture device
// directory, the multiplexed fallback on this machine, and the slave set-up in a child.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/common.h"
#include "monitor/platform/platform.h"
#include "monitor/terminal/terminal.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"
#include "sandbox.h"

using namespace korvind;
using namespace korvind_test;

namespace {

// Runs body in a forked child and returns its wait status; the body's return value is
// the exit code. Bounded by an alarm so no child can hang the test.
int run_in_child(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

// A fixture device directory: "file" entries open, "dir" entries refuse O_RDWR the way
// a busy master refuses a second opener.
std::string make_dev_dir(const std::map<std::string, std::string> &entries) {
    const std::string dir = make_temp_dir("devdir");
    for (const auto &[name, kind] : entries) {
        const std::string path = dir + "/" + name;
        if (kind == "dir")
            mkdir(path.c_str(), 0755);
        else
            write_file(path, name);
    }
    return dir;
}

void add_bank(std::map<std::string, std::string> &entries, char bank, const std::string &kind,
              int count = 16) {
    const char *units = "0123456789abcdef";
    for (int i = 0; i < count; ++i) entries[std::string("pty") + bank + units[i]] = kind;
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int open_master() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    return master;
}

}  // namespace

TEST(PtyScan, BanksAreTriedInOrderAndAMissingFirstMasterEndsTheScan) {
    struct Case {
        const char *what;
        std::function<void(std::map<std::string, std::string> &)> fill;
        const char *taken;  // master expected, nullptr for -1
    };
    const std::vector<Case> cases = {
        {"free p0", [](auto &e) { add_bank(e, 'p', "file"); }, "ptyp0"},
        {"p0 missing: p1 and q0 are never opened",
         [](auto &e) {
             add_bank(e, 'p', "file");
             e.erase("ptyp0");
             add_bank(e, 'q', "file");
         },
         nullptr},
        {"last of bank p",
         [](auto &e) {
             add_bank(e, 'p', "dir", 15);
             e["ptypf"] = "file";
         },
         "ptypf"},
        {"bank p busy, no q0: banks r and s are never tried",
         [](auto &e) {
             add_bank(e, 'p', "dir");
             add_bank(e, 'q', "file");
             e.erase("ptyq0");
             add_bank(e, 'r', "file");
             add_bank(e, 's', "file");
         },
         nullptr},
        {"bank p busy, bank q present",
         [](auto &e) {
             add_bank(e, 'p', "dir");
             add_bank(e, 'q', "file");
         },
         "ptyq0"},
        {"bank p busy, q0 to q2 busy",
         [](auto &e) {
             add_bank(e, 'p', "dir");
             add_bank(e, 'q', "dir", 3);
             e["ptyq3"] = "file";
         },
         "ptyq3"},
        {"every bank busy",
         [](auto &e) {
             for (char bank : {'p', 'q', 'r', 's'}) add_bank(e, bank, "dir");
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> entries;
        c.fill(entries);
        const std::string dir = make_dev_dir(entries);
        char slave[256] = "untouched";
        const int fd = scan_static_ptys(dir.c_str(), slave, sizeof slave);
        if (c.taken == nullptr) {
            EXPECT_EQ(fd, -1);
            EXPECT_STREQ(slave, "untouched");
            continue;
        }
        ASSERT_GT(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_ino, inode_of(dir + "/" + c.taken)) << "opened the wrong master";
        std::string expected_slave = dir + "/" + c.taken;
        expected_slave[dir.size() + 1] = 't';
        EXPECT_EQ(std::string(slave), expected_slave);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        close(fd);
    }
}

TEST(PtyScan, DescriptorZeroIsSkippedAndKept) {
    const std::string dir = make_dev_dir({{"ptyp0", "file"}, {"ptyp1", "file"}});
    const int status = run_in_child([&] {
        close(0);
        char slave[256] = "";
        const int fd = scan_static_ptys(dir.c_str(), slave, sizeof slave);
        struct stat st {};
        if (fd <= 0 || fstat(0, &st) != 0) return 2;
        if (st.st_ino != inode_of(dir + "/ptyp0")) return 3;  // p0 still held on 0
        if (std::string(slave) != dir + "/ttyp1") return 4;
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(PtyScan, SlavePathThatCannotFitOpensNothing) {
    const std::string dir = make_dev_dir({{"ptyp0", "file"}});
    char slave[8] = "";
    EXPECT_EQ(scan_static_ptys(dir.c_str(), slave, sizeof slave), -1);
    EXPECT_STREQ(slave, "");
}

TEST(PtyAllocate, FallsBackToTheMultiplexedMasterWithoutStaticPairs) {
    struct stat st {};
    if (stat("/dev/ptyp0", &st) == 0) GTEST_SKIP() << "this machine has static ptys";
    const int master = allocate_pty();
    ASSERT_GE(master, 0);
    const std::string name(line_name.data());
    EXPECT_EQ(name.rfind("/dev/pts/", 0), 0u) << name;
    EXPECT_EQ(fcntl(master, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // The slave named is the master's own: bytes cross in both directions.
    const int slave = open(line_name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    struct termios raw {};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    ASSERT_EQ(write(master, "ping", 4), 4);
    EXPECT_EQ(drain(slave, 200), "ping");
    ASSERT_EQ(write(slave, "pong", 4), 4);
    EXPECT_EQ(drain(master, 200), "pong");
    close(slave);
    close(master);
}

TEST(PtySlave, BecomesControllingTerminalWithTheClientsSizeAndSpeeds) {
    KORVIND_REQUIRE_ROOT();
    struct Case {
        int rows, cols, rspeed, tspeed;
        unsigned short want_rows, want_cols;
        speed_t want_speed;
    };
    // The window starts at 10x10 and the line at 300 bps. This platform keeps one line
    // speed, so the output speed (set last) is the one seen.
    const Case cases[] = {
        {24, 80, 4800, 2400, 24, 80, B2400},
        {0, 100, -1, -1, 0, 100, B9600},  // a width alone still sets the size
        {0, 0, 0, 0, 10, 10, B9600},      // no size: left alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rows << "x" << c.cols << " " << c.rspeed << "/" << c.tspeed);
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const int status = run_in_child([&] {
            close(report[0]);
            if (!enter_private_dev()) return 90;
            const int master = open_master();
            if (master < 0) return 91;
            int sockets[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 92;
            const int daemon_master = fcntl(master, F_DUPFD_CLOEXEC, 3);
            std::strncpy(line_name.data(), ptsname(master), line_name.size() - 1);
            if (chown(line_name.data(), 1, 1) != 0) return 93;
            chmod(line_name.data(), 0666);

            struct termios t {};
            tcgetattr(master, &t);
            t.c_lflag &= ~ECHO;
            t.c_oflag &= ~ONLCR;
            t.c_iflag = (t.c_iflag & ~ICRNL) | IXOFF;
            cfsetspeed(&t, B300);
            tcsetattr(master, TCSANOW, &t);
            struct winsize start {};
            start.ws_row = start.ws_col = 10;
            ioctl(master, TIOCSWINSZ, &start);

            pty_fd = master;
            net_fd = sockets[0];
            client_rows = c.rows;
            client_cols = c.cols;
            client_rspeed = c.rspeed;
            client_tspeed = c.tspeed;
            prepare_pty_slave_or_exit();

            struct stat slave_st {
            }, st{};
            stat(line_name.data(), &slave_st);
            std::string r;
            for (int fd = 0; fd <= 2; ++fd)
                r += fstat(fd, &st) == 0 && st.st_rdev == slave_st.st_rdev ? "S" : "-";
            r += tcgetsid(0) == getpid() ? " ctty" : " no-ctty";
            r += fcntl(sockets[0], F_GETFD) < 0 ? " net-closed" : " net-open";
            r += fcntl(master, F_GETFD) < 0 ? " master-closed" : " master-open";
            // /dev/tty reaches the controlling terminal: what is written there comes
            // out of the daemon's master.
            const int tty = open("/dev/tty", O_WRONLY | O_CLOEXEC);
            r += tty >= 0 && write(tty, "via-tty", 7) == 7 &&
                         drain(daemon_master, 200).find("via-tty") != std::string::npos
                     ? " devtty"
                     : " no-devtty";
            r +=
                " owner=" + std::to_string(slave_st.st_uid) + ":" + std::to_string(slave_st.st_gid);
            r += " mode=" + std::to_string(slave_st.st_mode & 07777);
            tcgetattr(daemon_master, &t);
            r += (t.c_lflag & ECHO) ? " ECHO" : " -ECHO";
            r += (t.c_oflag & ONLCR) ? " ONLCR" : " -ONLCR";
            r += (t.c_iflag & ICRNL) ? " ICRNL" : " -ICRNL";
            r += (t.c_iflag & IXOFF) ? " IXOFF" : " -IXOFF";
            r += " speed=" + std::to_string(cfgetospeed(&t));
            struct winsize size {};
            ioctl(daemon_master, TIOCGWINSZ, &size);
            r += " size=" + std::to_string(size.ws_row) + "x" + std::to_string(size.ws_col);
            (void)!write(report[1], r.data(), r.size());
            return 0;
        });
        close(report[1]);
        const std::string got = drain(report[0]);
        close(report[0]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const std::string want =
            "SSS ctty net-closed master-closed devtty owner=0:0 mode=" + std::to_string(0600) +
            " ECHO ONLCR ICRNL -IXOFF speed=" + std::to_string(c.want_speed) +
            " size=" + std::to_string(c.want_rows) + "x" + std::to_string(c.want_cols);
        EXPECT_EQ(got, want);
    }
}

TEST(PtySlave, FailuresAreReportedToTheConnection) {
    struct Case {
        const char *what;
        std::function<void()> run;  // runs in the child with net_fd set
        std::string report;
    };
    const std::vector<Case> cases = {
        {"slave cannot be opened",
         [] {
             std::strcpy(line_name.data(), "/tmp/kv-none/ttyp0");
             prepare_pty_slave_or_exit();
         },
         "korvind: /tmp/kv-none/ttyp0: No such file or directory\r\n.\r\n"},
        {"already a process group leader",
         [] {
             setpgid(0, 0);
             const int master = open_master();
             std::strncpy(line_name.data(), ptsname(master), line_name.size() - 1);
             pty_fd = master;
             prepare_pty_slave_or_exit();
         },
         "korvind: setsid(): Operation not permitted\r\n.\r\n"},
        {"not a terminal",
         [] {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0) return;
             login_tty_or_exit(p[0]);
         },
         "korvind: ioctl(sctty): Inappropriate ioctl for device\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sockets[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        const int status = run_in_child([&] {
            close(sockets[1]);
            net_fd = sockets[0];
            c.run();
            return 0;  // not reached when the failure is reported
        });
        close(sockets[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_EQ(drain(sockets[1]), c.report);
        close(sockets[1]);
    }
}

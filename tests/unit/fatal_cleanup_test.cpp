// Fatal reports and the end of a session, each run in a forked child: the exact bytes
// and the pause of a fatal report; logout records, device modes and the socket after
// cleanup, with fixture records and devices in a private mount namespace.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/paths.h"
#include "monitor/exits/exits.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "records.h"
#include "sandbox.h"

using namespace korvind;
using namespace korvind_test;

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

pid_t start_child(const std::function<void()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        body();
        _exit(0);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

struct utmp make_entry(short type, const char *line, const char *user) {
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = type;
    u.ut_pid = 4242;
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    u.ut_tv.tv_sec = 1000;
    return u;
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

}  // namespace

// ---- Fatal reports ------------------------------------------------------------------------

TEST(Fatal, ReportIsOneWriteThenAPauseAndStatusOne) {
    struct Case {
        const char *name;
        std::function<void(int fd)> report;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fatal_error", [](int fd) { fatal_error(fd, "All network ports in use"); },
         "korvind: All network ports in use.\r\n"},
        // The system's text ends its own line; the full stop stands on the next one.
        {"fatal_syserror",
         [](int fd) {
             errno = ENOMEM;
             fatal_syserror(fd, "fork");
         },
         std::string("korvind: fork: ") + strerror(ENOMEM) + "\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        const pid_t pid = start_child([&] { c.report(sv[0]); });
        close(sv[0]);
        pollfd pfd{sv[1], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 3000), 1) << c.name;
        const long long written = now_ms();
        char buf[2048];
        const ssize_t r = recv(sv[1], buf, sizeof buf, 0);  // one record per write
        EXPECT_EQ(std::string(buf, r > 0 ? static_cast<std::size_t>(r) : 0), c.expected) << c.name;
        const int status = wait_status(pid);
        const long long paused = now_ms() - written;
        EXPECT_TRUE(exited_with(status, 1)) << c.name << ": status " << status;
        EXPECT_GE(paused, 900) << c.name;
        EXPECT_LE(paused, 3000) << c.name;
        EXPECT_EQ(recv(sv[1], buf, sizeof buf, 0), 0) << c.name << ": a second write";
        close(sv[1]);
    }
}

// A client that has gone must not turn the report into a death by SIGPIPE: the process
// still ends with status 1, as every fatal end does.
TEST(Fatal, ReportToAClientThatHasGoneStillEndsWithStatusOne) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(sv[1]);
    const pid_t pid = start_child([&] {
        signal(SIGPIPE, SIG_DFL);
        fatal_error(sv[0], "Privilege separation user korvind does not exist");
    });
    close(sv[0]);
    const int status = wait_status(pid);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
}

// ---- Session cleanup ----------------------------------------------------------------------

namespace {

// A private mount namespace with empty /run and /var/log, and a devpts instance of its
// own, so that the pty, the records and the devices the cleanup touches are the test's.
class Cleanup : public testing::Test {
  protected:
    void SetUp() override {
        KORVIND_REQUIRE_ROOT();
        ASSERT_TRUE(enter_private_mount_namespace()) << strerror(errno);
        ASSERT_TRUE(mount_tmpfs("/run")) << strerror(errno);
        ASSERT_TRUE(mount_tmpfs("/var/log")) << strerror(errno);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    }
    void TearDown() override {
        for (int fd : sock)
            if (fd >= 0) close(fd);
        if (master >= 0) close(master);
    }

    // A pty slave of a fresh devpts instance, left with a mode and owner a user's session
    // would give it. Returns its path.
    std::string open_pts() {
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
            return "";
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
        const std::string path = ptsname(master);
        if (chown(path.c_str(), 1000, 5) != 0 || chmod(path.c_str(), 0620) != 0) return "";
        return path;
    }

    // Runs session_cleanup in a child with net_fd = sock[0] and line_name = path; the
    // parent keeps its copy of sock[0] open, so the peer sees EOF only from the shutdown.
    int run_cleanup(const std::string &path) {
        std::strncpy(line_name.data(), path.c_str(), LINE_NAME_SIZE - 1);
        net_fd = sock[0];
        child = start_child([] { session_cleanup(); });
        return wait_status(child);
    }

    bool peer_sees_eof() {
        pollfd pfd{sock[1], POLLIN, 0};
        char c;
        return poll(&pfd, 1, 2000) == 1 && recv(sock[1], &c, 1, MSG_DONTWAIT) == 0;
    }

    int sock[2] = {-1, -1};
    int master = -1;
    pid_t child = -1;
};

}  // namespace

TEST_F(Cleanup, LogsOutTheLineResetsTheSlaveAndShutsTheSocket) {
    const std::string slave = open_pts();
    ASSERT_FALSE(slave.empty()) << strerror(errno);
    const std::string name = slave.substr(5);  // "pts/N"
    const std::string other = name + "1";
    const std::vector<struct utmp> before = {
        make_entry(USER_PROCESS, name.c_str(), "alice"),
        make_entry(USER_PROCESS, other.c_str(), "bob"),
        make_entry(LOGIN_PROCESS, name.c_str(), ""),
        make_entry(USER_PROCESS, name.c_str(), "carol"),
    };
    ASSERT_TRUE(write_file(PATH_UTMP, as_bytes(before)));
    const std::string old_wtmp = as_bytes({make_entry(USER_PROCESS, name.c_str(), "alice")});
    ASSERT_TRUE(write_file(PATH_WTMP, old_wtmp));
    const struct stat ptmx_before = stat_of(PATH_PTMX);

    const time_t start = time(nullptr);
    const int status = run_cleanup(slave);
    const time_t end = time(nullptr);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;

    // Both live entries of the line are dead with the current time; the rest is as it was.
    const std::vector<struct utmp> after = as_entries(read_file(PATH_UTMP));
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i : {0u, 3u}) {
        EXPECT_EQ(after[i].ut_type, DEAD_PROCESS) << i;
        EXPECT_GE(after[i].ut_tv.tv_sec, start) << i;
        EXPECT_LE(after[i].ut_tv.tv_sec, end) << i;
        EXPECT_STREQ(after[i].ut_user, before[i].ut_user) << i;
    }
    for (std::size_t i : {1u, 2u})
        EXPECT_EQ(std::memcmp(&after[i], &before[i], sizeof after[i]), 0);

    // One logout record: DEAD_PROCESS, the server's pid, the line, no user or host.
    const std::string wtmp = read_file(PATH_WTMP);
    ASSERT_EQ(wtmp.size(), old_wtmp.size() + sizeof(struct utmp));
    EXPECT_EQ(wtmp.substr(0, old_wtmp.size()), old_wtmp);
    const struct utmp logout = as_entries(wtmp).back();
    EXPECT_EQ(logout.ut_type, DEAD_PROCESS);
    EXPECT_EQ(logout.ut_pid, child);
    EXPECT_EQ(std::string(logout.ut_line), name);
    EXPECT_EQ(logout.ut_user[0], '\0');
    EXPECT_EQ(logout.ut_host[0], '\0');
    EXPECT_GE(logout.ut_tv.tv_sec, start);

    const struct stat st = stat_of(slave);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The multiplexed master is a shared node: left alone.
    const struct stat ptmx_after = stat_of(PATH_PTMX);
    EXPECT_EQ(ptmx_after.st_mode, ptmx_before.st_mode);
    EXPECT_EQ(ptmx_after.st_uid, ptmx_before.st_uid);
    EXPECT_EQ(ptmx_after.st_gid, ptmx_before.st_gid);

    EXPECT_TRUE(peer_sees_eof());
}

TEST_F(Cleanup, WithoutALiveEntryNoRecordIsWrittenButTheDeviceIsReset) {
    const std::string slave = open_pts();
    ASSERT_FALSE(slave.empty()) << strerror(errno);
    const std::string name = slave.substr(5);
    struct Case {
        const char *name;
        bool utmp_exists;
        std::string utmp;
        bool wtmp_exists;
    };
    const std::vector<Case> cases = {
        {"no utmp file", false, "", true},
        {"entry without a user", true,
         as_bytes({make_entry(LOGIN_PROCESS, name.c_str(), ""),
                   make_entry(USER_PROCESS, "tty9", "bob")}),
         true},
        {"live entry but no wtmp file", true,
         as_bytes({make_entry(USER_PROCESS, name.c_str(), "alice")}), false},
    };
    for (const Case &c : cases) {
        unlink(PATH_UTMP);
        unlink(PATH_WTMP);
        if (c.utmp_exists) {
            ASSERT_TRUE(write_file(PATH_UTMP, c.utmp));
        }
        if (c.wtmp_exists) {
            ASSERT_TRUE(write_file(PATH_WTMP, ""));
        }
        ASSERT_EQ(chmod(slave.c_str(), 0620), 0);
        ASSERT_EQ(chown(slave.c_str(), 1000, 5), 0);

        EXPECT_TRUE(exited_with(run_cleanup(slave), 1)) << c.name;
        struct stat st;
        EXPECT_EQ(stat(PATH_UTMP, &st) == 0, c.utmp_exists) << c.name;
        EXPECT_EQ(stat(PATH_WTMP, &st) == 0, c.wtmp_exists) << c.name;
        if (c.wtmp_exists) {
            EXPECT_EQ(read_file(PATH_WTMP), "") << c.name;
        }
        st = stat_of(slave);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
    }
}

TEST_F(Cleanup, StaticNameResetsTheSlaveAndItsMaster) {
    // A device directory of fixture files: the static ptys do not exist on this kernel.
    ASSERT_TRUE(mount_tmpfs("/dev")) << strerror(errno);
    ASSERT_TRUE(write_file("/dev/ttyq3", "", 0620));
    ASSERT_TRUE(write_file("/dev/ptyq3", "", 0600));
    ASSERT_EQ(chown("/dev/ttyq3", 1000, 5), 0);
    ASSERT_EQ(chown("/dev/ptyq3", 1000, 5), 0);
    ASSERT_TRUE(write_file(PATH_UTMP, as_bytes({make_entry(USER_PROCESS, "ttyq3", "alice")})));
    ASSERT_TRUE(write_file(PATH_WTMP, ""));

    EXPECT_TRUE(exited_with(run_cleanup("/dev/ttyq3"), 1));
    const struct stat slave = stat_of("/dev/ttyq3");
    const struct stat master_st = stat_of("/dev/ptyq3");
    EXPECT_EQ(slave.st_mode & 07777, 0600u);
    EXPECT_EQ(master_st.st_mode & 07777, 0666u);
    EXPECT_EQ(slave.st_uid + slave.st_gid + master_st.st_uid + master_st.st_gid, 0u);
    const std::vector<struct utmp> logout = as_entries(read_file(PATH_WTMP));
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_STREQ(logout[0].ut_line, "ttyq3");
    EXPECT_EQ(as_entries(read_file(PATH_UTMP))[0].ut_type, DEAD_PROCESS);
}

namespace {
void cleanup_on_signal(int) { session_cleanup(); }
}  // namespace

// A signal whose handler is the cleanup, arriving while the cleanup writes the records,
// waits: the records are written once and whole, then the process ends.
TEST_F(Cleanup, SignalDuringCleanupIsHeldUntilTheEnd) {
    const std::string slave = open_pts();
    ASSERT_FALSE(slave.empty()) << strerror(errno);
    const std::string name = slave.substr(5);
    signal(SIGPIPE, SIG_IGN);  // a child that ended early must fail the test, not kill it
    // utmp is a FIFO, so the cleanup waits inside the record scan until fed.
    ASSERT_EQ(mkfifo(PATH_UTMP, 0644), 0);
    ASSERT_TRUE(write_file(PATH_WTMP, ""));
    std::strncpy(line_name.data(), slave.c_str(), LINE_NAME_SIZE - 1);
    net_fd = sock[0];

    child = start_child([] {
        signal(SIGUSR1, cleanup_on_signal);  // cleanup as a signal handler too
        session_cleanup();
    });
    // The open returns once the child holds the FIFO open, inside the cleanup.
    const int fifo = open(PATH_UTMP, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    usleep(100 * 1000);
    kill(child, SIGUSR1);
    usleep(100 * 1000);
    const struct utmp live = make_entry(USER_PROCESS, name.c_str(), "alice");
    ASSERT_EQ(write(fifo, &live, sizeof live), static_cast<ssize_t>(sizeof live));
    ASSERT_EQ(write(fifo, "x", 1), 1);  // a torn record ends the scan
    const int status = wait_status(child);
    close(fifo);

    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_EQ(read_file(PATH_WTMP).size(), sizeof(struct utmp)) << "one logout record";
    EXPECT_EQ(stat_of(slave).st_mode & 07777, 0600u);
    EXPECT_TRUE(peer_sees_eof());
}

// The cleanup blocks signals only for its own thread. A second thread takes the signal
// while the first cleanup waits to append to wtmp (a FIFO nobody reads): the second entry
// ends the process at once and does not run the cleanup again. The live entry, put back
// after the first cleanup marked it, shows whether the second one got as far as utmp.
TEST_F(Cleanup, SecondEntryEndsTheProcessWithoutRunningItAgain) {
    const std::string slave = open_pts();
    ASSERT_FALSE(slave.empty()) << strerror(errno);
    const std::string name = slave.substr(5);
    const std::string live = as_bytes({make_entry(USER_PROCESS, name.c_str(), "alice")});
    ASSERT_TRUE(write_file(PATH_UTMP, live));
    ASSERT_EQ(mkfifo(PATH_WTMP, 0644), 0);
    std::strncpy(line_name.data(), slave.c_str(), LINE_NAME_SIZE - 1);
    net_fd = sock[0];

    child = start_child([] {
        signal(SIGUSR1, cleanup_on_signal);
        std::thread other([] {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
            for (;;) pause();
        });
        other.detach();
        session_cleanup();
    });

    auto utmp_type = [] {
        const std::vector<struct utmp> entries = as_entries(read_file(PATH_UTMP));
        return entries.empty() ? -1 : entries[0].ut_type;
    };
    for (int i = 0; i < 500 && utmp_type() != DEAD_PROCESS; ++i) usleep(10 * 1000);
    ASSERT_EQ(utmp_type(), DEAD_PROCESS) << "the first cleanup did not reach utmp";
    usleep(100 * 1000);  // on to the open of the FIFO, where it waits
    ASSERT_TRUE(write_file(PATH_UTMP, live));
    ASSERT_EQ(kill(child, SIGUSR1), 0);

    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) usleep(10 * 1000);
    }
    EXPECT_EQ(ended, child) << "the second entry did not end the process";
    EXPECT_EQ(utmp_type(), USER_PROCESS) << "the cleanup ran a second time";
    if (ended == child) {
        EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    } else {
        // Let both cleanups past the FIFO so that the child can end.
        const int reader = open(PATH_WTMP, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        usleep(200 * 1000);
        if (reader >= 0) close(reader);
        kill(child, SIGKILL);
        wait_status(child);
    }
}

TEST_F(Cleanup, BeforeAPtyExistsOnlyTheSocketIsShut) {
    ASSERT_TRUE(write_file(PATH_UTMP, as_bytes({make_entry(USER_PROCESS, "", "alice")})));
    ASSERT_TRUE(write_file(PATH_WTMP, ""));
    const std::string utmp = read_file(PATH_UTMP);
    EXPECT_TRUE(exited_with(run_cleanup(""), 1));
    EXPECT_EQ(read_file(PATH_UTMP), utmp);
    EXPECT_EQ(read_file(PATH_WTMP), "");
    EXPECT_TRUE(peer_sees_eof());
}

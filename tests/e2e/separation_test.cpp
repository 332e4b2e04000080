// The two processes of a session: the monitor keeps root, the network child that reads
// the client runs as the separation user with no capability, no_new_privs and a system
// call filter, and a call outside the filter ends the child alone, the session with its
// records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "session_helpers.h"

using namespace korvind_test;

namespace {

// The fields of /proc/PID/status, name to value.
std::map<std::string, std::string> status_of(pid_t pid) {
    std::map<std::string, std::string> fields;
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (const size_t colon = line.find(':'); colon != std::string::npos) {
            size_t value = line.find_first_not_of(" \t", colon + 1);
            fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
        at = end + 1;
    }
    return fields;
}

// The kernel's audit line of a seccomp kill of pid (type 1326), waited for up to wait_ms;
// "unreadable" when the kernel's log cannot be read, "" when no such line came.
std::string kernel_audit_line(pid_t pid, int wait_ms) {
    const int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "unreadable";
    const std::string want = " pid=" + std::to_string(pid) + " ";
    const long long deadline = monotonic_ms() + wait_ms;
    char record[2048];
    for (;;) {
        const ssize_t n = read(fd, record, sizeof record - 1);
        if (n > 0) {
            const std::string text(record, static_cast<size_t>(n));
            if (text.find("type=1326") != std::string::npos &&
                text.find(want) != std::string::npos) {
                close(fd);
                return text;
            }
            continue;
        }
        if (n < 0 && errno == EPIPE) continue;  // records overwritten while reading
        if (monotonic_ms() >= deadline) break;
        usleep(20000);
    }
    close(fd);
    return "";
}

}  // namespace

TEST_F(SandboxedDaemon, NetworkChildRunsAsTheSeparationUserWithoutAnyPrivilege) {
    DaemonSession s(options(kLoggedIn));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const pid_t front_end = front_end_pid(s);
    const pid_t child = s.network_child();
    ASSERT_GT(front_end, 0);
    ASSERT_GT(child, 0);

    auto net = status_of(child);
    const std::string id = std::to_string(kSeparationUid);
    const std::string all_four = id + "\t" + id + "\t" + id + "\t" + id;
    EXPECT_EQ(net["Uid"], all_four);
    EXPECT_EQ(net["Gid"], all_four);
    EXPECT_EQ(net["Groups"], "");
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_EQ(net[set], "0000000000000000") << set;
    EXPECT_EQ(net["NoNewPrivs"], "1");
    EXPECT_EQ(net["Seccomp"], "2");  // a filter
    EXPECT_TRUE(children_of(child).empty()) << "the network child started a process";

    // The monitor keeps root; its only children are the network child and the front end.
    auto monitor = status_of(s.pid());
    EXPECT_EQ(monitor["Uid"], "0\t0\t0\t0");
    EXPECT_EQ(monitor["Seccomp"], "0");
    std::vector<pid_t> expected{child, front_end};
    std::vector<pid_t> seen = children_of(s.pid());
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    write_file(s.dir() + "/quit", "");
    expect_session_ended(s, c);
}

namespace {

struct Violation {
    const char *call;  // what the injector attempts (KORVIND_VIOLATE)
    long number;       // the system call the monitor must log
};

void PrintTo(const Violation &v, std::ostream *os) { *os << v.call; }

class Confinement : public SandboxedDaemon, public ::testing::WithParamInterface<Violation> {};

}  // namespace

#ifdef KORVIND_FAULT_INJECT
// The child attempts the call when it reads the arming word from the client, in the
// middle of a logged-in session.
TEST_P(Confinement, ForbiddenCallStopsTheChildAndTheSessionEndsWithItsRecords) {
    SandboxOptions o = fault_options(kLoggedIn, nullptr);
    o.environment.push_back({"KORVIND_VIOLATE", GetParam().call});
    o.capture_syslog = true;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const pid_t child = s.network_child();
    ASSERT_GT(child, 0);

    ASSERT_TRUE(c.send("FAULT-ARM\r\n"));
    const std::string line = "network child killed by its filter (SIGSYS)";
    const auto lines = s.syslog(line, 5000);
    bool found = false;
    for (const auto &l : lines) found = found || l.find(line) != std::string::npos;
    std::string all;
    for (const auto &l : lines) all += l + "\n";
    EXPECT_TRUE(found) << "no syslog line \"" << line << "\" among:\n" << all;
    // The call itself is named by the kernel, not by the child, which may lie.
    const std::string audit = kernel_audit_line(child, 3000);
    if (audit == "unreadable")
        std::cout << "note: the kernel's log is not readable here; the call is not checked\n";
    else
        EXPECT_NE(audit.find(" syscall=" + std::to_string(GetParam().number) + " "),
                  std::string::npos)
            << "the kernel's audit line for the child: \"" << audit << "\"";
    EXPECT_TRUE(logged(s, std::string("violating with ") + GetParam().call));
    EXPECT_FALSE(logged(s, std::string("survived ") + GetParam().call));
    EXPECT_NE(access((s.dir() + "/written").c_str(), F_OK), 0) << "the child wrote a file";
    expect_session_ended(s, c);
    write_file(s.dir() + "/quit", "");
}

INSTANTIATE_TEST_SUITE_P(Calls, Confinement,
                         ::testing::Values(Violation{"execve", SYS_execve},
                                           Violation{"open_write", SYS_openat},
                                           Violation{"socket", SYS_socket},
                                           Violation{"ptrace", SYS_ptrace},
                                           Violation{"kill", SYS_kill}),
                         [](const auto &info) { return std::string(info.param.call); });
#endif

// Without its user the daemon serves nothing: it says why to the client and the system
// log, and ends before the client's answers are read.
TEST_F(SandboxedDaemon, MissingSeparationUserIsRefusedWithAMessageAndASyslogLine) {
    SandboxOptions o = options("exec cat\n");
    o.separation_user = false;
    const std::string passwd = passwd_without(read_file("/etc/passwd"), "korvind");
    o.dir_files.push_back({"passwd", passwd});
    o.bind_files.push_back({"passwd", "/etc/passwd"});
    o.capture_syslog = true;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.wait_closed(5000)) << "the connection stayed open";
    EXPECT_TRUE(
        same_bytes(c.data, "korvind: Privilege separation user korvind does not exist.\r\n"));
    const auto lines = s.syslog("privilege separation user korvind does not exist", 3000);
    bool logged = false;
    for (const auto &l : lines)
        logged = logged ||
                 l.find("privilege separation user korvind does not exist") != std::string::npos;
    EXPECT_TRUE(logged) << lines.size() << " syslog lines, none about the user";
    expect_ended_without_records(s);
}

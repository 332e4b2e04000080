// The two processes of a session: the monitor keeps root, the network child that reads
// the client runs as the separation user with no capability, no_new_privs and a system
// call filter, and a call outside the filter ends the child alone, the session with its
// records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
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

// The kernel's log from now on: opened at its end, so that a record of an earlier run
// (of a process that had the same pid) is never taken for this one's. -1 when unreadable.
int kernel_log_from_now() {
    const int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) (void)lseek(fd, 0, SEEK_END);
    return fd;
}

// The kernel's audit line of a seccomp kill of pid (type 1326) in the log fd, waited for
// up to wait_ms, and closes fd; "unreadable" without a log, "" when no such line came.
std::string kernel_audit_line(int fd, pid_t pid, int wait_ms) {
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

// A logged-in session, opened as a client would: options answered, the scenario ready,
// its network child found.
struct LoggedInSession {
    DaemonSession s;
    std::unique_ptr<TelnetClient> c;
    pid_t child = -1;
    explicit LoggedInSession(SandboxOptions o) : s(std::move(o)) {}
    ::testing::AssertionResult open() {
        if (auto r = s.start({"-h"}); !r) return r;
        c = std::make_unique<TelnetClient>(s.connect());
        c->refuse_everything();
        if (auto r = open_session(*c); !r) return r;
        if (!c->expect_data(kReady, 5000)) return ::testing::AssertionFailure() << "no ready";
        child = s.network_child();
        if (child <= 0) return ::testing::AssertionFailure() << "no network child";
        return ::testing::AssertionSuccess();
    }
    bool syslog_has(const std::string &text, int wait_ms = 5000) {
        for (const auto &l : s.syslog(text, wait_ms))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

#ifdef KORVIND_FAULT_INJECT
// A logged-in session whose child the injector turns against its own session with `call`
// when the client sends the arming word (or, for stall_opening, at once).
SandboxOptions attacker_options(const char *call) {
    SandboxOptions o = fault_options(kLoggedIn, nullptr);
    o.environment.push_back({"KORVIND_VIOLATE", call});
    o.capture_syslog = true;
    return o;
}

struct Attacked : LoggedInSession {
    explicit Attacked(const char *call) : LoggedInSession(attacker_options(call)) {}
};
#endif

}  // namespace

TEST_F(SandboxedDaemon, NetworkChildRunsAsTheSeparationUserWithoutAnyPrivilege) {
    LoggedInSession session(options(kLoggedIn));
    ASSERT_TRUE(session.open());
    DaemonSession &s = session.s;
    TelnetClient &c = *session.c;
    const pid_t front_end = front_end_pid(s);
    const pid_t child = session.child;
    ASSERT_GT(front_end, 0);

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
    // Not dumpable: the kernel gives its /proc files to root.
    struct stat proc {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(child) + "/status").c_str(), &proc), 0);
    EXPECT_EQ(proc.st_uid, 0u) << "the child is dumpable";
    // Its limits, hard ones included, and 1 and 2 on /dev/null.
    const std::string limits = read_file("/proc/" + std::to_string(child) + "/limits");
    for (const char *line : {"Max open files            32                   32",
                             "Max file size             0                    0",
                             "Max core file size        0                    0"})
        EXPECT_NE(limits.find(line), std::string::npos) << line << " not in:\n" << limits;
    for (int fd : {1, 2}) {
        char target[64] = {};
        const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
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
    LoggedInSession session(attacker_options(GetParam().call));
    ASSERT_TRUE(session.open());
    DaemonSession &s = session.s;
    TelnetClient &c = *session.c;
    const pid_t child = session.child;

    const int kernel_log = kernel_log_from_now();
    ASSERT_TRUE(c.send("FAULT-ARM\r\n"));
    const std::string line = "network child killed by its filter (SIGSYS)";
    const auto lines = s.syslog(line, 5000);
    bool found = false;
    for (const auto &l : lines) found = found || l.find(line) != std::string::npos;
    std::string all;
    for (const auto &l : lines) all += l + "\n";
    EXPECT_TRUE(found) << "no syslog line \"" << line << "\" among:\n" << all;
    // The call itself is named by the kernel, not by the child, which may lie. The kernel
    // limits the rate of its audit lines, so a run of kills may leave this one out.
    const std::string audit = kernel_audit_line(kernel_log, child, 3000);
    if (audit == "unreadable")
        std::cout << "note: the kernel's log is not readable here; the call is not checked\n";
    else if (audit.empty())
        std::cout << "note: no audit line of the kernel for this kill (rate-limited)\n";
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

INSTANTIATE_TEST_SUITE_P(
    Calls, Confinement,
    ::testing::Values(Violation{"sigsys", SYS_socket}, Violation{"lock", SYS_fcntl},
                      Violation{"sigio", SYS_fcntl}, Violation{"execve", SYS_execve},
                      Violation{"open_write", SYS_openat}, Violation{"socket", SYS_socket},
                      Violation{"ptrace", SYS_ptrace}, Violation{"kill", SYS_kill}),
    [](const auto &info) { return std::string(info.param.call); });

// The attack of the filter's old holes: F_SETOWN, F_SETSIG and O_ASYNC on the socket aim a
// SIGKILL at another session's child on the next byte. The attacker dies at its first
// fcntl; the other session goes on and ends as any other.
TEST_F(SandboxedDaemon, SignalAimedAtAnotherSessionsChildKillsOnlyTheAttacker) {
    LoggedInSession victim_session(options(kLoggedIn));
    ASSERT_TRUE(victim_session.open());
    DaemonSession &victim = victim_session.s;
    TelnetClient &vc = *victim_session.c;
    const pid_t victim_child = victim_session.child;

    Attacked a("sigio");
    a.s.opts.dir_files.push_back({"victim", std::to_string(victim_child)});
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(a.c->send("FAULT-ARM\r\n"));
    EXPECT_TRUE(a.syslog_has("network child killed by its filter (SIGSYS)"));
    EXPECT_FALSE(logged(a.s, "survived sigio"));
    expect_session_ended(a.s, *a.c);
    // Bytes reach both sockets after the attack; the victim's child lives on.
    ASSERT_TRUE(vc.send("still here\r\n"));
    usleep(300000);
    EXPECT_EQ(kill(victim_child, 0), 0) << "the victim's network child is gone";
    EXPECT_EQ(network_child_of(victim.pid(), 100), victim_child);
    write_file(victim.dir() + "/quit", "");
    expect_session_ended(victim, vc);
}

// What lies outside the child's view of the file system cannot be opened, not even for
// reading: the devices (no pty of the host can be taken), the accounts.
TEST_F(SandboxedDaemon, ChildCanOpenNoPtyAndNoFileOutsideItsView) {
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) < 1)
        GTEST_SKIP() << "the kernel has no Landlock; the daemon logs that it goes on without";
    for (const char *call : {"ptmx", "outside"}) {
        SCOPED_TRACE(call);
        Attacked a(call);
        ASSERT_TRUE(a.open());
        ASSERT_TRUE(a.c->send("FAULT-ARM\r\n"));
        EXPECT_TRUE(logged(a.s, std::string("refused open of ") +
                                    (std::string(call) == "ptmx" ? "/dev/ptmx" : "/etc/passwd")));
        EXPECT_FALSE(logged(a.s, std::string("survived ") + call, 0));
        // Refused, not killed: the session goes on.
        usleep(300000);
        EXPECT_EQ(kill(a.child, 0), 0) << "the child did not survive a refused open";
        write_file(a.s.dir() + "/quit", "");
        expect_session_ended(a.s, *a.c);
    }
}

// Once the front end runs the records never depend on how the child ends: an exit with
// the status of a fatal error still closes the line's entry.
TEST_F(SandboxedDaemon, ChildThatExitsOneAfterTheLaunchStillGetsItsRecords) {
    Attacked a("exit1");
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(a.c->send("FAULT-ARM\r\n"));
    EXPECT_TRUE(a.syslog_has("how=child-ended"));
    expect_session_ended(a.s, *a.c);
}

// A child that stalls in the opening is ended by the monitor's launch deadline (the
// opening's 60 s and 5 s more), with no front end and no records.
TEST_F(SandboxedDaemon, ChildStalledInTheOpeningIsEndedAtTheLaunchDeadline) {
    DaemonSession s(attacker_options("stall_opening"));
    ASSERT_TRUE(s.start({"-h"}));
    const long long start = monotonic_ms();
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    c.refuse_everything();
    c.read_until_quiet(500);  // the opening's requests, answered
    ASSERT_TRUE(logged(s, "stalling in the opening"));
    const std::string line =
        "network child broke the protocol: no launch within the opening's bound";
    bool found = false;
    for (const auto &l : s.syslog(line, 75000)) found = found || l.find(line) != std::string::npos;
    const long long took = monotonic_ms() - start;
    EXPECT_TRUE(found) << "no line \"" << line << "\"";
    EXPECT_GE(took, 64000) << "ended before the launch deadline";
    EXPECT_LT(took, 70000);
    EXPECT_TRUE(c.wait_closed(5000));
    expect_ended_without_records(s);
}

// A child that stops doing anything while the front end ends is killed once the drain
// deadline and its grace have passed, and the session ends with its records.
TEST_F(SandboxedDaemon, StalledChildIsEndedWithinTheDrainDeadline) {
    Attacked a("stall");
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(a.c->send("FAULT-ARM\r\n"));
    ASSERT_TRUE(logged(a.s, "stalling "));
    const long long quit = monotonic_ms();
    write_file(a.s.dir() + "/quit", "");
    EXPECT_TRUE(a.syslog_has("network child did not end within the drain deadline", 8000));
    const long long took = monotonic_ms() - quit;
    EXPECT_LT(took, 6500) << "the monitor waited " << took << " ms";
    EXPECT_GE(took, 3000) << "the child was not given its drain deadline";
    expect_session_ended(a.s, *a.c);
}

// Ten thousand lines from the child: the cap's worth reach the log, each marked as the
// child's and escaped, then one line counts the rest.
TEST_F(SandboxedDaemon, ChildLogFloodIsCappedEscapedAndMarked) {
    Attacked a("logflood");
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(a.c->send("FAULT-ARM\r\n"));
    // The monitor's syslog blocks on a full capture socket: it is read while waiting.
    const long long until = monotonic_ms() + 20000;
    while (!logged(a.s, "flooded 10000", 50) && monotonic_ms() < until) a.s.syslog("", 50);
    ASSERT_TRUE(logged(a.s, "flooded 10000", 0));
    write_file(a.s.dir() + "/quit", "");
    expect_session_ended(a.s, *a.c);
    // The count of the rest comes with the end of the session.
    EXPECT_TRUE(a.syslog_has("more log lines were dropped"));
    int flood = 0, tagged = 0, counts = 0;
    for (const auto &l : a.s.syslog()) {
        if (l.find("[network child] ") != std::string::npos) ++tagged;
        if (l.find("more log lines were dropped") != std::string::npos) ++counts;
        if (l.find("ROOT LOGIN ON") == std::string::npos) continue;
        ++flood;
        EXPECT_NE(l.find("[network child] flood\\012ROOT LOGIN ON pts/0 FROM forged\\033[2J\\\\"),
                  std::string::npos)
            << "not marked and escaped: \"" << escape_bytes(l) << "\"";
        EXPECT_EQ(l.find_first_of("\n\x1b"), std::string::npos) << escape_bytes(l);
    }
    EXPECT_GT(flood, 0);
    EXPECT_LE(tagged, 33) << "lines of the child logged";
    EXPECT_EQ(counts, 1);
}

// Every lookup of a name runs in the resolver, as the separation user: no root process of
// the daemon parses a name server's answer.
TEST_F(SandboxedDaemon, NoNameLookupRunsInARootProcess) {
    Attacked a("none");
    ASSERT_TRUE(a.open());
    write_file(a.s.dir() + "/quit", "");
    expect_session_ended(a.s, *a.c);
    ASSERT_TRUE(logged(a.s, "log closed"));
    const std::string log = a.s.file("faults");
    EXPECT_NE(log.find("lookup gethostbyaddr as uid " + std::to_string(kSeparationUid)),
              std::string::npos)
        << escape_bytes(log);
    EXPECT_EQ(log.find("as uid 0\n"), std::string::npos) << escape_bytes(log);
}
#endif

// A peer that leaves during the opening ends a connection that never became a session:
// the child says so in the log, and the monitor adds no line of a failed child and writes
// no records.
TEST_F(SandboxedDaemon, PeerLeavingDuringTheOpeningLeavesNoSpuriousLine) {
    SandboxOptions o = options("exec cat\n");
    o.capture_syslog = true;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    {
        TelnetClient c(s.connect());
        ASSERT_TRUE(c.connected());
        c.auto_answer = false;
        // The first request of the opening, DO TERMINAL-TYPE, unanswered.
        ASSERT_TRUE(c.expect_raw(std::string("\xff\xfd\x18", 3), 5000));
        c.close_socket();
    }
    expect_ended_without_records(s);
    std::string all;
    for (const auto &l : s.syslog("peer died", 3000)) all += l + "\n";
    EXPECT_NE(all.find("[network child] ttloop:  peer died"), std::string::npos) << all;
    EXPECT_EQ(all.find("launch peer="), std::string::npos) << "not in the opening:\n" << all;
    EXPECT_EQ(all.find("network child exited"), std::string::npos) << all;
    EXPECT_EQ(all.find("network child killed"), std::string::npos) << all;
    EXPECT_EQ(all.find("network child broke"), std::string::npos) << all;
}

// The opening does not wait for the resolver: an AYT that comes first waits for the local
// name alone, and its answer names the host as the resolver found it (the canonical name
// of /etc/hosts, which only a lookup gives).
TEST_F(SandboxedDaemon, AytBeforeTheResolverAnswersNamesTheHost) {
    SandboxOptions o = options("exec cat\n");
    o.hostname = "korvayt";
    o.dir_files = {{"hosts",
                    "127.0.0.1\tclient.test.example\n"
                    "127.0.0.1\tkorvayt.example.test korvayt\n"}};
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    c.auto_answer = false;
    ASSERT_TRUE(c.send(std::string("\xff\xf6", 2)));  // IAC AYT, before any answer
    EXPECT_TRUE(c.expect_data("\r\n[korvayt.example.test : yes]\r\n", 5000));
    c.close_socket();
    RunResult r = s.finish(5000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
}

// A separation user that is root in all but name separates nothing: refused with a
// message of its own.
TEST_F(SandboxedDaemon, SeparationUserWithUserIdZeroIsRefused) {
    SandboxOptions o = options("exec cat\n");
    o.separation_user = false;
    const std::string passwd = passwd_without(read_file("/etc/passwd"), "korvind") +
                               "korvind:x:0:0:korvind:/nonexistent:/usr/sbin/nologin\n";
    o.dir_files.push_back({"passwd", passwd});
    o.bind_files.push_back({"passwd", "/etc/passwd"});
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.wait_closed(5000)) << "the connection stayed open";
    EXPECT_TRUE(
        same_bytes(c.data, "korvind: Privilege separation user korvind has user id 0.\r\n"));
    expect_ended_without_records(s);
}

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

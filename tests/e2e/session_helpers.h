// Helpers shared by the session tests: the standard sandbox, the opening, the checks of
// a session's end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"
#include "session.h"
#include "telnet_client.h"

namespace korvind_test {

// An unrelated live entry that must survive the session, and an older wtmp record that
// the session's record must follow.
inline const std::string kUtmp = utmp_record(USER_PROCESS, 4242, "pts/7", "other", "elsewhere");
inline const std::string kWtmp = utmp_record(USER_PROCESS, 4141, "pts/9", "older", "before");

// Scenarios wait for a line "go" before touching the terminal, so that the daemon has
// acted on all of the opening negotiation (which may change the pty's modes) first.
inline const std::string kWaitGo = "read go\n";
inline const std::string kRaw = "stty raw -echo\n";
inline std::string ready() { return std::string("printf ") + kReady + "\n"; }

inline SandboxOptions options(const std::string &scenario) {
    SandboxOptions o;
    o.scenario = scenario;
    o.utmp = kUtmp;
    o.wtmp = kWtmp;
    o.dir_files = {{"hosts", "127.0.0.1\tclient.test.example\n"}};
    o.bind_files = {{"hosts", "/etc/hosts"}};
    o.environment = {{"TZ", "UTC0"}, {"HOME", "/root"}, {"PATH", "/usr/bin:/bin"}};
    return o;
}

// A front end that gives the slave away as a login program would, records its pid, and
// then stays (bounded) without touching the terminal until the test's file "quit" exists,
// so that it outlives the daemon and its standard input still shows the device after the
// daemon has gone.
inline const std::string kLoggedIn =
    "chown 4242:5 /dev/pts/0 && chmod 620 /dev/pts/0\n" + ready() +
    "echo $$ > /run/korvind-test/front_end_pid\n"
    "i=0; while [ $i -lt 500 ] && [ ! -e /run/korvind-test/quit ]; do sleep 0.02; i=$((i+1)); "
    "done\n";

// The pid kLoggedIn recorded, -1 when none appeared within timeout_ms.
inline pid_t front_end_pid(const DaemonSession &s, int timeout_ms = 5000) {
    const long long deadline = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < deadline) {
        if (const int pid = std::atoi(s.file("front_end_pid").c_str()); pid > 0) return pid;
        usleep(10000);
    }
    return -1;
}

#ifdef KORVIND_FAULT_INJECT
// The standard sandbox with the fault injector (tests/fault/inject.cpp) preloaded into
// the daemon under the rule `rule` (none when nullptr); it logs what it did to the test's
// file "faults".
inline SandboxOptions fault_options(const std::string &scenario, const char *rule) {
    SandboxOptions o = options(scenario);
    o.environment.push_back({"LD_PRELOAD", KORVIND_FAULT_INJECT});
    if (rule != nullptr) o.environment.push_back({"KORVIND_FAULT", rule});
    o.environment.push_back({"KORVIND_FAULT_LOG", "/run/korvind-test/faults"});
    // The sanitizer runtime wants to come first among the loaded libraries; the injector
    // is placed ahead of it on purpose.
    o.environment.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
    return o;
}

// Whether the injector logged `line` (say "net_read EAGAIN"): the fault really happened.
// The injector's logger writes the file a moment after the daemon's call, and closes it
// with "log closed" once the daemon's processes have all ended: the line is waited for
// until then (or a bound).
inline ::testing::AssertionResult logged(const DaemonSession &s, const std::string &line,
                                         int wait_ms = 3000) {
    const long long deadline = monotonic_ms() + wait_ms;
    std::string log = s.file("faults");
    while (log.find(line + "\n") == std::string::npos &&
           log.find("log closed\n") == std::string::npos && monotonic_ms() < deadline) {
        usleep(10000);
        log = s.file("faults");
    }
    if (log.find(line + "\n") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the injector did not log \"" << line
                                         << "\"; its log: \"" << escape_bytes(log) << "\"";
}
#endif

// The daemon runs in a sandbox of namespaces, which only root can build.
class SandboxedDaemon : public ::testing::Test {
  protected:
    void SetUp() override { KORVIND_REQUIRE_ROOT(); }
};

// Lets the client answer the opening by its policy, then sends the scenario's go (with the
// client's BINARY on, CR LF would reach the pty as two line ends).
inline ::testing::AssertionResult open_session(TelnetClient &c, const char *go = "go\r\n") {
    if (!c.connected()) return ::testing::AssertionFailure() << "no connection";
    if (auto r = c.complete_opening(5000); !r) return r;
    if (!c.send(go)) return ::testing::AssertionFailure() << "send failed";
    return ::testing::AssertionSuccess();
}

// The end every session must have: the connection closes, the daemon exits with status
// 1 and the line's login entry is closed in utmp and wtmp.
inline void expect_session_ended(DaemonSession &s, TelnetClient &c) {
    bool closed = !c.connected() || c.wait_closed(5000);
    EXPECT_TRUE(closed) << "the connection stayed open";
    RunResult r = s.finish(closed ? 3000 : 500);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    // Once the connection exists the daemon reports to the client only; anything here is
    // a crash or a sanitizer's report.
    EXPECT_TRUE(same_bytes(r.err, "")) << "on the daemon's standard error";
    EXPECT_TRUE(session_records_closed(s, "pts/0", kUtmp, kWtmp));
}

// The end of a session that never had a login entry: status 1, the records untouched.
inline void expect_ended_without_records(DaemonSession &s) {
    RunResult r = s.finish(3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(same_bytes(s.file("utmp"), kUtmp)) << "utmp changed";
    EXPECT_TRUE(same_bytes(s.file("wtmp"), kWtmp)) << "wtmp changed";
}

// The state letter of a process ('T' stopped, 'Z' exited and not yet reaped), 0 once it
// is gone.
inline char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

inline ::testing::AssertionResult wait_for_state(pid_t pid, char state, int timeout_ms = 5000) {
    const long long deadline = monotonic_ms() + timeout_ms;
    while (process_state(pid) != state) {
        if (monotonic_ms() >= deadline)
            return ::testing::AssertionFailure()
                   << "process " << pid << " is in state '" << process_state(pid) << "', not '"
                   << state << "'";
        usleep(10000);
    }
    return ::testing::AssertionSuccess();
}

// Waits until a process has ended: a zombie, or reaped and gone.
inline ::testing::AssertionResult wait_for_end(pid_t pid, int timeout_ms = 5000) {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (char state = process_state(pid); state != 'Z' && state != 0; state = process_state(pid)) {
        if (monotonic_ms() >= deadline)
            return ::testing::AssertionFailure() << "process " << pid << " is still running";
        usleep(10000);
    }
    return ::testing::AssertionSuccess();
}

// Keeps the daemon stopped while a test lines up events that it must then find all in
// one pass of its loop; the daemon goes on when the guard ends.
class DaemonStopped {
  public:
    // pid is the session's monitor; what is stopped is its network child, which runs the
    // loop (the monitor itself when it has none).
    explicit DaemonStopped(pid_t pid) : pid_(loop_of(pid)) {
        ok_ = kill(pid_, SIGSTOP) == 0 && wait_for_state(pid_, 'T');
    }
    ~DaemonStopped() { kill(pid_, SIGCONT); }
    DaemonStopped(const DaemonStopped &) = delete;
    DaemonStopped &operator=(const DaemonStopped &) = delete;
    bool ok() const { return ok_; }

  private:
    static pid_t loop_of(pid_t monitor) {
        const pid_t child = network_child_of(monitor);
        return child > 0 ? child : monitor;
    }
    pid_t pid_;
    bool ok_ = false;
};

// CPU time (user + system) the process has used, in seconds; negative when unknown.
inline double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15 of the whole line, counted from the state (field 3) here.
    if (std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds the process uses in the next `ms` milliseconds; negative when unknown.
inline double cpu_used_in(pid_t pid, int ms) {
    const double before = cpu_seconds(pid);
    usleep(static_cast<useconds_t>(ms) * 1000);
    const double after = cpu_seconds(pid);
    return before < 0 || after < 0 ? -1 : after - before;
}

// A connection to the session's listener (DaemonSession::port, then serve) whose receive
// window is small from the start, so that the daemon's sends keep falling short; -1 when
// the connection fails.
inline int connect_small_window(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int small = 2048;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) return fd;
    close(fd);
    return -1;
}

// With the daemon stopped: lets the program go on (it waits for the file `go` in the
// test's directory), waits until it has made the file `done`, and sends `bytes`, so that
// the daemon, once it goes on, finds the program's doing and the bytes in one pass.
inline ::testing::AssertionResult in_one_pass(DaemonSession &s, TelnetClient &c,
                                              const std::string &go, const std::string &done,
                                              const std::string &bytes) {
    DaemonStopped stopped(s.pid());
    if (!stopped.ok()) return ::testing::AssertionFailure() << "the daemon did not stop";
    if (!write_file(s.dir() + "/" + go, "")) return ::testing::AssertionFailure() << "no " << go;
    const std::string mark = s.dir() + "/" + done;
    for (int i = 0; i < 500 && access(mark.c_str(), F_OK) != 0; ++i) usleep(10000);
    if (access(mark.c_str(), F_OK) != 0)
        return ::testing::AssertionFailure() << "the program did not make " << done;
    if (!c.send(bytes)) return ::testing::AssertionFailure() << "send failed";
    return ::testing::AssertionSuccess();
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace korvind_test

// A session sandbox: the real daemon run as `korvind [options]` inside a private mount
// namespace of its own, where /bin/sessgate is a fixture (or the shipped front end),
// /var/run/utmp and /var/log/wtmp are files of the test's temp directory, /etc/issue.net
// is a fixture and /dev/pts is a private devpts instance, so the session's pty is pts/0
// of that instance. Nothing outside the namespace changes.
//
// The test is the super-server: it listens on 127.0.0.1 at a port the kernel chose and
// holds that socket for the session's whole life, accepts the client's connection and
// only then starts the daemon with the connection as descriptor 0, the way inetd does.
// No port is ever picked, released and bound again later, so nothing else on the machine
// can take it in between. A test that runs the daemon under a launcher that listens
// itself (SandboxOptions::launcher) gets a network namespace of its own for it instead,
// where the launcher's fixed port is free; the test makes its client sockets in there.
#pragma once

#include <gtest/gtest.h>
#include <utmp.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "telnet_client.h"

namespace korvind_test {

enum class FrontEnd {
    fixture,   // tests/fixtures/e2e/fixture_front_end.cpp, running scenario
    sessgate,  // the shipped sessgate, which executes /bin/login
    missing,   // no /bin/sessgate at all
};

struct SandboxOptions {
    FrontEnd front_end = FrontEnd::fixture;
    // Shell script run by the fixture front end (after PATH is set and its records are
    // written). The directory /run/korvind-test is the test's directory.
    std::string scenario = "exec cat\n";
    // Contents of /etc/issue.net; nullopt leaves the machine's file visible.
    std::optional<std::string> issue_net = std::string();
    // Hides /etc/issue.net altogether (an overlay on /etc with a whiteout); issue_net is
    // then not used.
    bool no_issue_net = false;
    // Files or directories hidden from the daemon (an overlay with a whiteout on each's
    // parent), say a library it would load.
    std::vector<std::string> hidden_paths;
    // The daemon's host name, in a UTS namespace of its own; empty keeps the machine's.
    std::string hostname;
    // Initial contents of the login record files; nullopt: the file does not exist.
    std::optional<std::string> utmp = std::string();
    std::optional<std::string> wtmp = std::string();
    // Extra devpts mount options, e.g. "max=1".
    std::string devpts_options;
    // Keep one pty of the private instance open, so that with max=1 none is free. A
    // process of the sandbox holds it (the daemon closes what it inherits) and dies with
    // the daemon.
    bool hold_one_pty = false;
    // Files written into the test's directory before the start: (name, contents).
    std::vector<std::pair<std::string, std::string>> dir_files;
    // Files of the test's own bound over system files: (source, target). A source that is
    // not absolute names a file of the test's directory.
    std::vector<std::pair<std::string, std::string>> bind_files;
    // A super-server to run the daemon under instead of the test's own accepting: its
    // command line, where "{port}" stands for the port (kLauncherPort); the daemon's path
    // and options follow it. The launcher, and so every daemon it starts, runs in a
    // network namespace of its own with only the loopback interface, up.
    std::vector<std::string> launcher;
    // The daemon's whole environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Collects the daemon's syslog lines: /dev/log (in an overlay on /dev) leads to a
    // datagram socket of the test's; see DaemonSession::syslog.
    bool capture_syslog = false;
    // The network child's user, korvind, exists in the namespace's /etc/passwd (the
    // machine's with one line more, or the test's own passwd file with it added).
    bool separation_user = true;
    // Descriptors 3 .. 2 + leaked_descriptors are left open (on /dev/null, without
    // close-on-exec, also over any the test inherited) for the daemon, as a careless
    // launcher would; the descriptor limit is raised to make room.
    int leaked_descriptors = 0;
};

// Runs in a forked child: builds the namespace described by opts around dir. On failure
// sets why and returns false.
bool prepare_sandbox(const SandboxOptions &opts, const std::string &dir, std::string &why);

// The port a launcher listens on, in its network namespace of its own.
inline constexpr int kLauncherPort = 23;

// The daemon under test, serving one connection in its sandbox.
class DaemonSession {
  public:
    explicit DaemonSession(SandboxOptions opts);
    ~DaemonSession();  // kills the daemon (by pid) if it is still running

    // Prepares the session's files and remembers the daemon's options. Without a
    // launcher it opens the test's listener on 127.0.0.1 (see port()); the daemon starts
    // once a connection is accepted (connect or serve). With a launcher it starts the
    // launcher, in a network namespace of its own, and waits for nothing.
    ::testing::AssertionResult start(const std::vector<std::string> &options = {});
    // Connects to the daemon and returns the socket, or -1 after a failure is reported.
    // Without a launcher: connects to the listener, then serve()s that connection. With
    // one: makes the socket in the launcher's network namespace and connects to
    // kLauncherPort there, retrying while refused (bounded).
    int connect(int timeout_ms = 5000);
    // Without a launcher: waits (bounded) for a connection to port() from a client the
    // test started itself (a real client on a terminal, a socket of its own), accepts it
    // and starts `korvind options...` with it as descriptor 0. One daemon per session.
    ::testing::AssertionResult serve(int timeout_ms = 5000);
    // Waits for the daemon to end, killing it after timeout_ms.
    RunResult finish(int timeout_ms = 5000);

    const std::string &dir() const { return dir_; }
    // The port clients connect to: the test's listener (on 127.0.0.1 of the test's
    // network namespace), or kLauncherPort in the launcher's namespace.
    int port() const { return port_; }
    // The daemon the super-server (or the test) started: the session's monitor. -1 before
    // the daemon exists.
    pid_t pid() const { return proc_.pid > 0 ? proc_.pid : last_pid_; }
    // The network child, which reads the client and runs the relay; -1 before it exists
    // or after it has gone (waits up to timeout_ms for it to appear).
    pid_t network_child(int timeout_ms = 2000) const;

    // What the fixture front end recorded.
    std::vector<std::string> front_end_argv() const;
    std::vector<std::string> front_end_environ() const;
    std::string front_end_start() const;
    // Waits until the fixture front end has written its records (bounded).
    ::testing::AssertionResult wait_front_end(int timeout_ms = 5000) const;
    std::string file(const std::string &name) const;
    // The syslog lines received so far (with capture_syslog), waiting up to wait_ms for
    // one that contains `until` when it is not empty. Each line is one datagram.
    std::vector<std::string> syslog(const std::string &until = "", int wait_ms = 0);

    SandboxOptions opts;

  private:
    // Starts argv (the daemon, or the launcher and the daemon) in the sandbox, with
    // stdin_fd as its descriptor 0 when it is not -1.
    ::testing::AssertionResult spawn(const std::vector<std::string> &argv, int stdin_fd);

    std::string dir_;
    std::vector<std::string> options_;  // the daemon's, given to start
    int listener_ = -1;                 // the test's, held from start to the end
    int port_ = -1;
    Spawned proc_;
    pid_t last_pid_ = -1;
    int log_fd_ = -1;
    std::vector<std::string> log_lines_;
};

// The network child of a session's monitor (see DaemonSession::network_child).
pid_t network_child_of(pid_t monitor, int timeout_ms = 2000);
// The live children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid);
// A passwd file's text without the lines of one user.
std::string passwd_without(const std::string &passwd, const std::string &user);

// The uid the network child runs as in the sandbox.
inline constexpr uid_t kSeparationUid = 4712;

// Login records of a file's contents.
std::vector<utmp> parse_records(const std::string &bytes);
std::string utmp_record(short type, pid_t pid, const std::string &line, const std::string &user,
                        const std::string &host);
std::string describe_records(const std::vector<utmp> &records);

// After a session on `line` ended: every live utmp entry of the line is dead, entries of
// other lines are untouched, and wtmp is the old contents plus exactly one DEAD_PROCESS
// record for the line with the daemon's pid and no user or host.
::testing::AssertionResult session_records_closed(const DaemonSession &s, const std::string &line,
                                                  const std::string &initial_utmp,
                                                  const std::string &initial_wtmp);

// Printed by scenarios once their terminal settings are made, so the client knows when to
// start sending.
inline constexpr const char *kReady = "FIXTURE-READY";

}  // namespace korvind_test

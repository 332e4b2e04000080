// The login front-end launch, run for real: a private mount namespace with its own /dev
// (devpts instance, /dev/tty, a /dev/log socket) and this very test binary bound at the
// front end's path, where it only reports what it was given.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/paths.h"
#include "monitor/terminal/terminal.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"
#include "sandbox.h"

extern char **environ;

using namespace korvind;
using namespace korvind_test;

namespace {

// Where the report goes: the file REPORT_VARIABLE names (sessgate hands its environment
// on), or, for a front end the daemon starts, which gets no variable but the client's,
// a file of the private /dev of the launch's helper, whose mount namespace it shares.
constexpr const char *REPORT_VARIABLE = "KORVIND_TEST_FRONT_END_REPORT";
constexpr const char *REPORT_PATH = "/dev/korvind-front-end-report";

std::string status_line(const char *field) {
    std::istringstream in(read_file("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(std::string(field) + ":", 0) == 0) {
            const std::size_t start = line.find_first_not_of(" \t", std::strlen(field) + 1);
            return line.substr(start);
        }
    }
    return "?";
}

// Started as the front end (its first argument "login", as the daemon gives it), this
// binary writes its arguments, environment, descriptors, signal state and terminal into
// the report file and ends before any test runs.
const bool started_as_front_end = [] {
    // NUL-terminated arguments, an empty one included.
    const std::string cmdline = read_file("/proc/self/cmdline");
    if (cmdline.rfind(std::string("login") + '\0', 0) != 0) return false;
    std::string r;
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', at);
        r += "arg[" + cmdline.substr(at, end - at) + "]\n";
        at = end + 1;
    }
    for (char **var = environ; *var != nullptr; ++var) r += "env[" + std::string(*var) + "]\n";
    r += "fds";
    if (DIR *dir = opendir("/proc/self/fd")) {
        std::vector<int> fds;
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != dirfd(dir)) fds.push_back(fd);
        }
        closedir(dir);
        std::sort(fds.begin(), fds.end());
        for (int fd : fds) r += " " + std::to_string(fd);
    }
    r += "\nSigBlk " + status_line("SigBlk") + "\nSigIgn " + status_line("SigIgn") + "\n";
    r += std::string("ctty ") + (tcgetsid(0) == getsid(0) && getsid(0) == getpid() ? "own" : "no");
    r += std::string(" ttys ") + (isatty(0) && isatty(1) && isatty(2) ? "012" : "no") + "\n";
    const char *named = std::getenv(REPORT_VARIABLE);
    write_file(named != nullptr ? named : REPORT_PATH, r);
    _exit(0);
}();

// Binds a datagram socket at /dev/log, where syslog(3) sends its lines. Deliberately not
// close-on-exec, like the extra descriptor below: the launch must keep both from the
// front end.
int listen_on_dev_log() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

struct Launch {
    int status = -1;  // wait status of the launched child
    std::string pty;  // what the child wrote to the slave, read at the master
    std::string log;  // syslog datagrams, one per line
    std::string report_path;
    std::optional<std::string> report;  // the front end's report, when it ran
    // SIGCHLD was pending (it stays blocked) as soon as the launch had returned.
    bool child_signal_at_return = false;
};

// Launches the front end with USER as given (nullopt: unset) and collects what happened.
Launch launch(std::optional<std::string> user, bool front_end_present = true) {
    const std::string dir = make_temp_dir("launch");
    const std::string report_path = dir + "/report";
    const std::string out_path = dir + "/out";

    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        char self[PATH_MAX] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) _exit(90);
        if (!enter_private_dev() || !overlay_usr_bin()) _exit(91);
        unlink(PATH_SESSGATE);
        if (front_end_present && !bind_file(self, PATH_SESSGATE)) _exit(92);
        const int log = listen_on_dev_log();
        if (log < 0) _exit(93);
        (void)open("/dev/null", O_RDONLY);  // an inherited descriptor without close-on-exec

        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(94);
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) _exit(95);
        std::strncpy(line_name.data(), ptsname(master), line_name.size() - 1);
        pty_fd = master;
        // As in the daemon, the connection is descriptor 0.
        if (dup2(sockets[0], 0) != 0) _exit(96);
        close(sockets[0]);
        net_fd = 0;

        clearenv();
        setenv("TZ", "UTC", 1);
        setenv("HOME", "/root", 1);  // the daemon's own: the front end must not get it
        reset_environment();
        set_client_variable("TERM", "vt100");
        set_client_variable("DISPLAY", "client:0");
        if (user) set_client_variable("USER", user->c_str());

        // The daemon's state at the fork: SIGCHLD blocked, dispositions of its own.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        signal(SIGINT, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        openlog("korvind", LOG_PID | LOG_ODELAY, LOG_DAEMON);

        start_front_end("client.example");
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        const bool chld_pending = sigismember(&pending, SIGCHLD) == 1;

        int status = -1;
        if (waitpid(-1, &status, 0) < 0) _exit(96);
        if (access(REPORT_PATH, F_OK) == 0 && !write_file(report_path, read_file(REPORT_PATH)))
            _exit(98);
        std::string out = std::to_string(status) + " " + (chld_pending ? "1" : "0") + "\n";
        const std::string pty = drain(master, 300);
        out += std::to_string(pty.size()) + "\n" + pty;
        char datagram[1024];
        ssize_t n;
        while ((n = recv(log, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
            std::string line(datagram, static_cast<std::size_t>(n));
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            out += line + "\n";
        }
        _exit(write_file(out_path, out) ? 0 : 97);
    }
    int helper = -1;
    waitpid(pid, &helper, 0);
    EXPECT_TRUE(WIFEXITED(helper) && WEXITSTATUS(helper) == 0) << "launch helper " << helper;

    Launch result;
    result.report_path = report_path;
    std::istringstream in(read_file(out_path));
    std::size_t pty_size = 0;
    int chld_pending = 0;
    in >> result.status >> chld_pending >> pty_size;
    result.child_signal_at_return = chld_pending != 0;
    in.get();
    result.pty.resize(pty_size);
    in.read(result.pty.data(), static_cast<std::streamsize>(pty_size));
    result.log.assign(std::istreambuf_iterator<char>(in), {});
    struct stat st {};
    if (stat(report_path.c_str(), &st) == 0) result.report = read_file(report_path);
    return result;
}

// The slave's line discipline maps each LF to CR LF on the way to the master.
std::string through_onlcr(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::vector<std::string> lines_with(const std::string &report, const std::string &prefix) {
    std::vector<std::string> found;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// The report's signal state: nothing blocked, and exactly `ignored` (a mask, bit 0 for
// signal 1) ignored. Signals 32 and 33 are the C library's own: no process can change
// them, so a launcher that starts the suite with them ignored (GNU make does) passes
// that on.
::testing::AssertionResult blocks_none_and_ignores(const std::string &report,
                                                   unsigned long long ignored) {
    const std::vector<std::string> blocked = lines_with(report, "SigBlk");
    const std::vector<std::string> ignoring = lines_with(report, "SigIgn");
    if (blocked != std::vector<std::string>{"SigBlk 0000000000000000"} || ignoring.size() != 1)
        return ::testing::AssertionFailure() << "signal state: " << report;
    const unsigned long long libc_reserved = (1ull << (32 - 1)) | (1ull << (33 - 1));
    if ((std::stoull(ignoring[0].substr(7), nullptr, 16) & ~libc_reserved) != ignored)
        return ::testing::AssertionFailure() << ignoring[0];
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Launch, FrontEndGetsLoginArgumentsEnvironmentAndACleanProcessState) {
    KORVIND_REQUIRE_ROOT();
    struct Case {
        std::optional<std::string> user;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"arg[login]", "arg[-h]", "arg[client.example]", "arg[-p]"}},
        {"alice", {"arg[login]", "arg[-h]", "arg[client.example]", "arg[-p]", "arg[alice]"}},
        {"", {"arg[login]", "arg[-h]", "arg[client.example]", "arg[-p]", "arg[]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("USER " + (c.user ? "\"" + *c.user + "\"" : std::string("unset")));
        const Launch run = launch(c.user);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        ASSERT_TRUE(run.report.has_value()) << "front end did not run; pty: " << run.pty;
        const std::string &report = *run.report;
        EXPECT_EQ(lines_with(report, "arg["), c.args);

        std::vector<std::string> env = lines_with(report, "env[");
        std::sort(env.begin(), env.end());
        std::vector<std::string> want_env = {"env[DISPLAY=client:0]", "env[TERM=vt100]",
                                             "env[TZ=UTC]"};
        if (c.user) want_env.push_back("env[USER=" + *c.user + "]");
        std::sort(want_env.begin(), want_env.end());
        EXPECT_EQ(env, want_env);

        EXPECT_EQ(lines_with(report, "fds"), std::vector<std::string>{"fds 0 1 2"});
        EXPECT_TRUE(blocks_none_and_ignores(report, 1ull << (SIGHUP - 1)))
            << "only SIGHUP stays ignored";
        EXPECT_EQ(lines_with(report, "ctty"), std::vector<std::string>{"ctty own ttys 012"});
        EXPECT_EQ(run.log, "") << "nothing is logged on a normal launch";
    }
}

TEST(Launch, UserThatLooksLikeAnOptionIsRefused) {
    KORVIND_REQUIRE_ROOT();
    const Launch run = launch(std::string("-abc"));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_FALSE(run.report.has_value()) << "the front end must not run";
    EXPECT_EQ(run.pty, through_onlcr("I don't hear you!\r\n"));
    EXPECT_NE(run.log.find("<27>"), std::string::npos) << run.log;  // LOG_DAEMON | LOG_ERR
    EXPECT_NE(run.log.find("Attempt to login with an option!"), std::string::npos) << run.log;
}

TEST(Launch, MissingFrontEndIsLoggedAndReported) {
    KORVIND_REQUIRE_ROOT();
    const Launch run = launch(std::nullopt, false);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    // One launch path: the child that could not exec reports and ends itself, and its end
    // is the front end's, there when the launch returns (the report took it a second).
    EXPECT_TRUE(run.child_signal_at_return) << "the launch returned before its child's report";
    const std::string error = std::string(PATH_SESSGATE) + ": No such file or directory";
    EXPECT_EQ(run.pty, through_onlcr("korvind: " + error + "\r\n.\r\n"));
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
    EXPECT_NE(run.log.find(error), std::string::npos) << run.log;
}

TEST(ArgvAppend, GrowsByTenAndKeepsEarlierEntries) {
    static const char *texts[21] = {"t0",  "t1",  "t2",  "t3",  "t4",  "t5",  "t6",
                                    "t7",  "t8",  "t9",  "t10", "t11", "t12", "t13",
                                    "t14", "t15", "t16", "t17", "t18", "t19", "t20"};
    auto capacity = [](char **vector) {
        std::size_t value = 0;
        std::memcpy(&value, vector - 1, sizeof value);
        return value;
    };
    char **vector = nullptr;
    for (int i = 0; i < 10; ++i) vector = argv_append(vector, texts[i]);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(capacity(vector), 10u);
    EXPECT_EQ(vector[10], nullptr);

    vector = argv_append(vector, texts[10]);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(capacity(vector), 20u);
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(vector[i], texts[i]) << i;  // stored, not copied
    EXPECT_EQ(vector[11], nullptr);

    for (int i = 11; i < 21; ++i) vector = argv_append(vector, texts[i]);
    EXPECT_EQ(capacity(vector), 30u);
    EXPECT_EQ(vector[20], texts[20]);
    EXPECT_EQ(vector[21], nullptr);
    argv_free(vector);
}

TEST(Sessgate, HandsItsArgumentsToTheLoginProgram) {
    KORVIND_REQUIRE_ROOT();
    struct Case {
        bool login_present;
        int exit_code;
    };
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.login_present ? "login present" : "login missing");
        const std::string report_path = make_temp_dir("sessgate") + "/report";
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            char self[PATH_MAX] = {};
            if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) _exit(90);
            if (!enter_private_mount_namespace() || !overlay_usr_bin()) _exit(91);
            unlink(KORVIND_PATH_LOGIN);
            if (c.login_present && !bind_file(self, KORVIND_PATH_LOGIN)) _exit(92);
            setenv(REPORT_VARIABLE, report_path.c_str(), 1);
            dup2(err[1], 2);
            // What a careless starter leaves (korvind itself hands over a clean state).
            signal(SIGHUP, SIG_IGN);
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            sigprocmask(SIG_BLOCK, &usr1, nullptr);
            char *const argv[] = {const_cast<char *>("login"),          const_cast<char *>("-h"),
                                  const_cast<char *>("client.example"), const_cast<char *>("-p"),
                                  const_cast<char *>("alice"),          nullptr};
            execv(KORVIND_SESSGATE_BINARY, argv);
            _exit(93);
        }
        close(err[1]);
        const std::string stderr_text = drain(err[0], 3000);
        close(err[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
        if (c.login_present) {
            const std::string report = read_file(report_path);
            EXPECT_EQ(lines_with(report, "arg["),
                      (std::vector<std::string>{"arg[login]", "arg[-h]", "arg[client.example]",
                                                "arg[-p]", "arg[alice]"}));
            // Every signal at its default and none blocked: the login program must see the
            // terminal's hang-up.
            EXPECT_TRUE(blocks_none_and_ignores(report, 0));
        } else {
            EXPECT_EQ(stderr_text, std::string("sessgate: ") + KORVIND_PATH_LOGIN +
                                       ": No such file or directory\r\n");
        }
    }
}

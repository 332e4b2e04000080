// Fuzz target of a whole session in one run: the daemon's own start (main's two calls) in a
// process forked as a super-server forks it, with the connection as descriptor 0, inside
// the end-to-end tests' sandbox (tests/support/session.h: the fixture front end at
// /bin/sessgate, utmp and wtmp files of the target's own, a private devpts, the
// separation user); from there the real monitor, the real confined network child and the
// resolver run as in production. The client is the tests' scripted client on loopback,
// driven by the input: what it sends, how it answers the negotiation, when it reads, stops
// reading, half-closes or closes, and a stop signal to the monitor. The world may differ
// too: a settings file, no free pty, static pty names, no separation user or one of user
// id 0, a kernel without close_range (and no /proc), a second connection from the same
// address while the first session runs or once it has ended.
//
// Checked, whatever the script did: the monitor ends, in bounded time, with the
// cleanup's status and not by a signal; utmp's record of another line is untouched and
// wtmp only ever grows by one logout record. Once the front end is known to have written
// its login entry (its first output reached the client), the entry must be dead at the
// end and wtmp must have gained exactly the logout record of the line (the monitor's pid,
// no user, no host); before a launch neither file changes. A client that only answers the
// negotiation and reads receives everything a front end that ends by itself wrote; one
// that reads nothing more does not keep a session whose front end ended beyond the
// drain's bound. The second connection's monitor ends as a refused or abandoned one does.
//
// The daemon's processes end with _exit (and refuse_to_start with exit): both are taken
// over at link time (see CMakeLists.txt) to hand their coverage back first
// (child_coverage.h), then they end as before, without the fuzzer's exit handlers;
// close_range is taken over to fail where the world says so, nanosleep to cut the fatal
// end's pause.
//
// Input: byte 0 the daemon's options (OPT_ bits), byte 1 the front end's scenario (low
// three bits) and the client's policy (CLIENT_ bits, ClientExtra), byte 2 the world
// (WORLD_ bits); with OPT_SETTINGS, a length byte and the text of
// /etc/korvind/korvind.conf; then the client's script: steps of an opcode byte (low three
// bits the kind, the rest an argument).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../support/sandbox.h"
#include "../support/session.h"
#include "../support/telnet_client.h"
#include "child_coverage.h"
#include "connection.h"
#include "monitor/startup/startup.h"
#include "network/child/child.h"

using korvind_fuzz::fail;
using korvind_test::TelnetClient;

namespace {

// n bytes from fd, whole; false at the end of the file or on an error. A signal may cut a
// read short (libFuzzer's own timer, SIGALRM, runs while the target waits), so a read is
// taken up again where it stopped.
bool read_whole(int fd, void *to, std::size_t n) {
    auto *p = static_cast<char *>(to);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

constexpr std::uint8_t OPT_NO_BANNER = 0x01;     // -h
constexpr std::uint8_t OPT_NO_KEEPALIVE = 0x02;  // -n
constexpr std::uint8_t OPT_OPTIONS = 0x04;       // -D options
constexpr std::uint8_t OPT_REPORT = 0x08;        // -D report
constexpr std::uint8_t OPT_NETDATA = 0x10;       // -D netdata
constexpr std::uint8_t OPT_PTYDATA = 0x20;       // -D ptydata
constexpr std::uint8_t OPT_EXERCISE = 0x40;      // -D exercise
constexpr std::uint8_t OPT_SETTINGS = 0x80;      // a settings file from the input

constexpr std::uint8_t CLIENT_ACCEPT = 0x08;  // accepts what a common client accepts
constexpr std::uint8_t CLIENT_TYPES = 0x30;   // which list of terminal types (>> 4)
// The two top bits: what else the client does.
enum ClientExtra { PLAIN, USER, OPTION_USER, SMALL_WINDOW };
// A receive window this small fills with one burst of the front end's output, so a client
// that stops reading leaves output queued in the daemon.
constexpr int SMALL_RECEIVE_BUFFER = 2048;

// The front end's script, run by the fixture on the session's terminal. Every one starts
// by saying so: the fixture has written its login entry by then.
constexpr std::string_view READY = "KORV-READY";
constexpr std::string_view DONE = "KORV-DONE";
struct Scenario {
    const char *script;
    bool ends_alone;  // ends by itself, having written DONE last
    bool fits;        // what it writes fits in the connection's buffers
};
constexpr Scenario scenarios[8] = {
    {"printf 'KORV-READY\\n'; exec cat\n", false, true},
    {"printf 'KORV-READY\\n'; printf 'KORV-DONE\\n'\n", true, true},
    {"printf 'KORV-READY\\n'; head -c 100000 /dev/zero | tr '\\0' x; printf 'KORV-DONE\\n'\n", true,
     false},
    {"printf 'KORV-READY\\n'; read line; printf 'KORV-DONE %s\\n' \"$line\"\n", false, true},
    {"printf 'KORV-READY\\n'; stty -echo -icanon; exec cat\n", false, true},
    {"printf 'KORV-READY\\n'; exec /bin/sessgate --cr-at-read-end\n", false, true},
    {"printf 'KORV-READY\\n'; exec /bin/sessgate --tcflush output\n", false, true},
    {"exit 3\n", false, true},
};

enum Kind { SEND, READ, PAUSE, SEND_URGENT, CLIENT_ENDS, SEND_LONG, STOP, WAIT_READY };
// CLIENT_ENDS, by its argument modulo 3: a half-close, a client that reads nothing more
// (and keeps the connection), a close.
enum ClientEnd { SHUT_WRITE, GONE, CLOSE };
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT};

// Once the script is done the client reads this long for the session's end, then closes.
constexpr int READ_TO_END_MS = 100;
constexpr int ENDS_ALONE_LIMIT_MS = 2000;
// The script's own steps stop after this long.
constexpr long SCRIPT_LIMIT_MS = 500;
// The session's bound from the client's close: the opening's answers come at once, the
// drain takes at most 3 seconds (and the monitor's grace one more).
constexpr long SESSION_LIMIT_MS = 8000;
// A client that reads nothing more does not hold up the end of a front end that ends by
// itself for longer than the drain's bound, the monitor's grace and some slack.
constexpr long GONE_LIMIT_MS = 3000 + 1000 + 1000;

// The session's line: the first pty of the sandbox's own devpts instance.
const std::string LINE = "pts/0";
const std::string OTHER_LINE = "pts/77";

struct World {
    std::string dir;
    int listener = -1;
    int log = -1;  // the daemon's syslog lines, shown with a failure
    pid_t self = 0;
};
World world;

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void set_up_world() {
    world.self = getpid();
    korvind_fuzz::share_child_coverage();
    // The daemon's processes left behind by an ended monitor come back here to be reaped.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    world.dir = korvind_test::make_temp_dir("fuzz-session");
    if (world.dir.empty()) fail("mkdtemp: %m");
    chmod(world.dir.c_str(), 0755);
    // The separation user missing, or one of user id 0.
    const std::string passwd =
        korvind_test::passwd_without(korvind_test::read_file("/etc/passwd"), "korvind");
    if (!korvind_test::write_file(world.dir + "/passwd.none", passwd) ||
        !korvind_test::write_file(world.dir + "/passwd.root",
                                  passwd + "korvind:x:0:0::/nonexistent:/usr/sbin/nologin\n"))
        fail("passwd files: %m");
    world.log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s/log", world.dir.c_str());
    if (world.log < 0 || bind(world.log, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0)
        fail("syslog socket: %m");
    world.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (world.listener < 0 ||
        bind(world.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(world.listener, 4) != 0)
        fail("listener: %m");
}

// A connected pair on loopback: the client's end and the daemon's.
void connect_pair(int &client, int &daemon, bool small_window) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(world.listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        fail("getsockname: %m");
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before the connection, so that the window offered stays small.
    if (small_window)
        (void)setsockopt(client, SOL_SOCKET, SO_RCVBUF, &SMALL_RECEIVE_BUFFER,
                         sizeof SMALL_RECEIVE_BUFFER);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("connect: %m");
    daemon = accept4(world.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (daemon < 0) fail("accept: %m");
    (void)fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    (void)setsockopt(client, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

std::string file_of(const char *name) { return korvind_test::read_file(world.dir + "/" + name); }

// The world the daemon starts in, beyond the sandbox's own: a byte of the input.
constexpr std::uint8_t WORLD_NO_FREE_PTY = 0x01;     // the devpts instance's one pty is taken
constexpr std::uint8_t WORLD_STATIC_BUSY = 0x02;     // /dev/ptyp0..f exist, none opens
constexpr std::uint8_t WORLD_STATIC_PAIR = 0x04;     // /dev/ptyp0 and /dev/ttyp0 exist
constexpr std::uint8_t WORLD_NO_USER = 0x08;         // no separation user
constexpr std::uint8_t WORLD_ROOT_USER = 0x10;       // a separation user of user id 0
constexpr std::uint8_t WORLD_NO_CLOSE_RANGE = 0x20;  // a kernel before 5.9
constexpr std::uint8_t WORLD_NO_PROC = 0x40;         // that, and no /proc either
constexpr std::uint8_t WORLD_SECOND = 0x80;          // a second connection at the script's end

// In the sandbox's processes: close_range fails as it does on a kernel without it.
bool no_close_range = false;

// What the super-server, a process of the target's in the sandbox, is given.
struct Start {
    std::uint8_t options = 0;
    std::uint8_t world = 0;
    std::string_view settings;
    int first = -1, second = -1;  // the daemon's ends of the connections (second: -1 none)
    int report = -1;              // to the target: the daemons' pids, then their statuses
    int go = -1;                  // from the target: when to start the second daemon
};
// The go byte: start the second daemon at once, or once the first has ended.
constexpr char GO_NOW = 'n', GO_AFTER = 'a';

// The daemon, as a super-server starts it: the connection as descriptor 0.
pid_t start_daemon(int connection, std::uint8_t options) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (dup2(connection, 0) != 0) fail("dup2: %m");
    std::vector<std::string> args = {"korvind"};
    if (options & OPT_NO_BANNER) args.emplace_back("-h");
    if (options & OPT_NO_KEEPALIVE) args.emplace_back("-n");
    const std::pair<std::uint8_t, const char *> words[] = {{OPT_OPTIONS, "options"},
                                                           {OPT_REPORT, "report"},
                                                           {OPT_NETDATA, "netdata"},
                                                           {OPT_PTYDATA, "ptydata"},
                                                           {OPT_EXERCISE, "exercise"}};
    for (const auto &[bit, word] : words)
        if (options & bit) {
            args.emplace_back("-D");
            args.emplace_back(word);
        }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 1;
    // As main does: the monitor returns only in the child it forks.
    korvind::network_child_main(korvind::monitor_main(static_cast<int>(args.size()), argv.data()));
}

// The world's own changes, once the sandbox stands (its /dev is an overlay of its own).
void shape_world(std::uint8_t world) {
    // A static pair: the master opens as a multiplexed one, whose slave is the instance's
    // first; it stays locked, so the front end cannot open it.
    if ((world & WORLD_STATIC_PAIR) &&
        (symlink("/dev/ptmx", "/dev/ptyp0") != 0 || symlink("/dev/pts/0", "/dev/ttyp0") != 0))
        fail("static pair: %m");
    if (world & WORLD_STATIC_BUSY)
        for (const char c : std::string_view("0123456789abcdef"))
            if (mkdir((std::string("/dev/ptyp") + c).c_str(), 0755) != 0 && errno != EEXIST)
                fail("static ptys: %m");
    if ((world & WORLD_NO_PROC) && umount2("/proc", MNT_DETACH) != 0) fail("umount /proc: %m");
    no_close_range = world & (WORLD_NO_CLOSE_RANGE | WORLD_NO_PROC);
}

[[noreturn]] void run_super_server(const Start &s) {
    // The daemon and the front end work in the sandbox's directory: whatever they leave
    // where they run (a coverage build's profile of the fixture) goes with it.
    if (chdir(world.dir.c_str()) != 0) fail("chdir %s: %m", world.dir.c_str());
    if (s.options & OPT_SETTINGS) {
        // Under the sandbox's own mounts, so its passwd still lies over /etc's.
        if (!korvind_test::enter_private_mount_namespace() || !korvind_test::overlay_dir("/etc") ||
            (mkdir("/etc/korvind", 0755) != 0 && errno != EEXIST) ||
            !korvind_test::write_file("/etc/korvind/korvind.conf", std::string(s.settings)))
            fail("settings file: %m");
    }
    korvind_test::SandboxOptions opts;
    opts.issue_net = "fuzz session on %h\n";
    opts.capture_syslog = true;
    if (s.world & WORLD_NO_FREE_PTY) {
        opts.devpts_options = "max=1";
        opts.hold_one_pty = true;
    }
    if (s.world & (WORLD_NO_USER | WORLD_ROOT_USER)) {
        opts.separation_user = false;
        opts.bind_files = {
            {(s.world & WORLD_ROOT_USER) ? "passwd.root" : "passwd.none", "/etc/passwd"}};
    }
    std::string why;
    if (!korvind_test::prepare_sandbox(opts, world.dir, why)) fail("sandbox: %s", why.c_str());
    shape_world(s.world);
    pid_t pids[2] = {start_daemon(s.first, s.options), 0};
    int statuses[2] = {0, 0};
    if (write(s.report, &pids[0], sizeof pids[0]) != sizeof pids[0]) fail("report: %m");
    char go = 0;
    if (s.second >= 0 && read_whole(s.go, &go, 1)) {
        if (go == GO_AFTER) (void)waitpid(pids[0], &statuses[0], 0);
        pids[1] = start_daemon(s.second, s.options);
    }
    if (write(s.report, &pids[1], sizeof pids[1]) != sizeof pids[1]) fail("report: %m");
    for (int i = 0; i < 2; ++i)
        if (pids[i] > 0 && (i != 0 || go != GO_AFTER))
            while (waitpid(pids[i], &statuses[i], 0) < 0 && errno == EINTR) {
            }
    if (write(s.report, statuses, sizeof statuses) != sizeof statuses) fail("report: %m");
    _exit(0);
}

std::vector<utmp> records_of(const std::string &bytes) {
    return korvind_test::parse_records(bytes);
}

std::string field(const char *p, std::size_t width) { return std::string(p, strnlen(p, width)); }

std::string daemon_log;

[[noreturn]] __attribute__((format(printf, 1, 2))) void session_fails(const char *format, ...) {
    std::fprintf(stderr, "the daemon logged:\n%s", daemon_log.c_str());
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fail("%s", text);
}

void check_records(const std::string &initial_utmp, const std::string &initial_wtmp, bool launched,
                   bool entry_written, pid_t monitor) {
    const std::string utmp_bytes = file_of("utmp");
    const std::string wtmp_bytes = file_of("wtmp");
    if (!launched) {
        if (utmp_bytes != initial_utmp || wtmp_bytes != initial_wtmp)
            session_fails("the login records changed with no front end started");
        return;
    }
    // The front end may be hung up before it can name its terminal; when it does, it is
    // the line.
    const std::string tty = file_of("start");
    if (tty.find("tty=/dev/") != std::string::npos && tty.find("tty=/dev/" + LINE + "\n") != 0)
        session_fails("the front end's terminal is not /dev/%s", LINE.c_str());
    const std::string &line = LINE;
    const std::vector<utmp> records = records_of(utmp_bytes);
    if (records.empty() || std::memcmp(&records[0], initial_utmp.data(), sizeof(utmp)) != 0)
        session_fails("utmp's record of %s changed", OTHER_LINE.c_str());
    const utmp *entry = nullptr;
    for (const utmp &r : records)
        if (field(r.ut_line, sizeof r.ut_line) == line) entry = &r;
    if (wtmp_bytes.compare(0, initial_wtmp.size(), initial_wtmp) != 0)
        session_fails("wtmp's earlier records changed");
    const std::string added = wtmp_bytes.substr(std::min(initial_wtmp.size(), wtmp_bytes.size()));
    const bool dead = entry != nullptr && entry->ut_type == DEAD_PROCESS;
    if (entry_written && !dead) session_fails("the login entry of %s is not dead", line.c_str());
    // The cleanup marks the entry and appends the logout in one step; a front end cut off
    // before its entry leaves neither (or an entry written after the cleanup, live).
    if (!dead) {
        if (!added.empty()) session_fails("a logout record without a dead entry");
        return;
    }
    const std::vector<utmp> logout = records_of(added);
    if (logout.size() != 1 || added.size() != sizeof(utmp))
        session_fails("wtmp grew by %zu bytes, not one record", added.size());
    const utmp &r = logout[0];
    if (r.ut_type != DEAD_PROCESS || field(r.ut_line, sizeof r.ut_line) != line ||
        r.ut_pid != monitor || r.ut_user[0] != '\0' || r.ut_host[0] != '\0')
        session_fails("the logout record is not the line's: type %d, line %s, pid %d", r.ut_type,
                      field(r.ut_line, sizeof r.ut_line).c_str(), r.ut_pid);
}

// Waits for the super-server, which waits for its daemons; on a hang the daemons it
// reported are killed too, by their pids.
void wait_super_server(pid_t super_server, pid_t monitor, int report) {
    const long deadline = now_ms() + SESSION_LIMIT_MS;
    for (;;) {
        const pid_t pid = waitpid(super_server, nullptr, WNOHANG);
        if (pid == super_server) return;
        if (pid < 0 && errno != EINTR) fail("waitpid: %m");
        if (now_ms() > deadline) {
            pid_t second = 0;
            (void)fcntl(report, F_SETFL, O_NONBLOCK);
            if (read(report, &second, sizeof second) == sizeof second && second > 0)
                kill(second, SIGKILL);
            kill(monitor, SIGKILL);
            kill(super_server, SIGKILL);
            (void)waitpid(super_server, nullptr, 0);
            fail("the session did not end within %ld ms", SESSION_LIMIT_MS);
        }
        usleep(1000);
    }
}

// The daemon's processes that outlived the monitor (a front end being hung up) are ours
// now; reaped as they end, without waiting: the process has children of its own too (the
// fuzzer's symbolizer).
void reap_strays() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

extern "C" {
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real_exit(int status);

[[noreturn]] void __wrap__exit(int status) {
    if (world.self != 0 && getpid() != world.self) korvind_fuzz::hand_back_coverage();
    __real__exit(status);
}

// The pause of a fatal end, which lets its line reach the client, is the fuzzer's time
// only: the daemon's processes skip it (nothing else of theirs sleeps this way).
int __real_nanosleep(const timespec *duration, timespec *left);
int __wrap_nanosleep(const timespec *duration, timespec *left) {
    if (world.self == 0 || getpid() == world.self) return __real_nanosleep(duration, left);
    if (left != nullptr) *left = timespec{};
    return 0;
}

int __real_close_range(unsigned first, unsigned last, int flags);
int __wrap_close_range(unsigned first, unsigned last, int flags) {
    if (!no_close_range) return __real_close_range(first, last, flags);
    errno = ENOSYS;
    return -1;
}

// refuse_to_start's exit: in a child, the fuzzer's exit handler would report the run as
// a target that exited.
[[noreturn]] void __wrap_exit(int status) {
    if (world.self == 0 || getpid() == world.self) __real_exit(status);
    std::fflush(nullptr);
    korvind_fuzz::hand_back_coverage();
    __real__exit(status);
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (geteuid() != 0) {
        std::fputs("fuzz_session: needs root (mount namespace, devices); nothing replayed\n",
                   stderr);
        __real_exit(77);
    }
    if (world.self == 0) set_up_world();
    if (size < 3) return 0;
    const std::uint8_t options = data[0];
    const std::uint8_t client_bits = data[1];
    const std::uint8_t world_bits = data[2];
    std::string_view rest(reinterpret_cast<const char *>(data) + 3, size - 3);
    std::string_view settings;
    if (options & OPT_SETTINGS) {
        if (rest.empty()) return 0;
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::uint8_t>(rest[0]), rest.size() - 1);
        settings = rest.substr(1, n);
        rest.remove_prefix(1 + n);
    }
    const std::string_view script = rest;
    const Scenario &scenario = scenarios[client_bits & 7];

    const std::string initial_utmp =
        korvind_test::utmp_record(USER_PROCESS, 4242, OTHER_LINE, "other", "elsewhere");
    const std::string initial_wtmp = initial_utmp;
    for (const char *name : {"argv", "environ", "start"}) unlink((world.dir + "/" + name).c_str());
    if (!korvind_test::write_file(world.dir + "/utmp", initial_utmp) ||
        !korvind_test::write_file(world.dir + "/wtmp", initial_wtmp) ||
        !korvind_test::write_file(world.dir + "/scenario.sh", scenario.script) ||
        !korvind_test::write_file(world.dir + "/issue.net", "fuzz session on %h\n"))
        fail("writing the sandbox's files: %m");

    int client_fd = -1, daemon_fd = -1, second_client = -1, second_daemon = -1;
    const auto extra = static_cast<ClientExtra>(client_bits >> 6);
    connect_pair(client_fd, daemon_fd, extra == SMALL_WINDOW);
    if (world_bits & WORLD_SECOND) connect_pair(second_client, second_daemon, false);
    int report[2], go[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) fail("pipe: %m");
    // The super-server starts as an exec'd one would, with no handler of the fuzzer's.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t super_server = fork();
    if (super_server < 0) fail("fork: %m");
    if (super_server == 0) {
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(client_fd);
        if (second_client >= 0) close(second_client);
        close(report[0]);
        close(go[1]);
        run_super_server(
            Start{options, world_bits, settings, daemon_fd, second_daemon, report[1], go[0]});
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(daemon_fd);
    if (second_daemon >= 0) close(second_daemon);
    close(report[1]);
    close(go[0]);
    pid_t monitor = 0;
    if (!read_whole(report[0], &monitor, sizeof monitor)) {
        int status = 0;
        (void)waitpid(super_server, &status, 0);
        fail("the sandbox was not made (status 0x%x)", status);
    }

    TelnetClient client(client_fd);
    if (client_bits & CLIENT_ACCEPT) client.accept_common();
    static const std::vector<std::string> type_lists[4] = {
        {"xterm"}, {"vt100", "xterm"}, {"no-such-terminal"}, {"bad name;", "VT100"}};
    client.ttypes = type_lists[(client_bits & CLIENT_TYPES) >> 4];
    if (extra == USER || extra == OPTION_USER)
        client.environ_vars = {{"USER", extra == OPTION_USER ? "-froot" : "fuzzer"}};

    bool sent = false, closed = false, stopped = false, gone = false;
    // A client that reads nothing more sends what the connection takes at once, no more.
    const auto send_bytes = [&](std::string_view bytes) {
        sent = true;
        if (!gone)
            (void)client.send(bytes);
        else
            (void)send(client.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    const long script_end = now_ms() + SCRIPT_LIMIT_MS;
    for (std::size_t at = 0; at < script.size() && !closed && now_ms() < script_end;) {
        const auto op = static_cast<std::uint8_t>(script[at++]);
        const unsigned arg = op >> 3;
        switch (static_cast<Kind>(op & 7)) {
            case SEND:
            case SEND_LONG: {
                const std::size_t n = (op & 7) == SEND ? arg + 1 : (arg + 1) * 32;
                const std::string_view bytes = script.substr(at, n);
                at += bytes.size();
                send_bytes(bytes);
                break;
            }
            case READ: {
                const long until = now_ms() + arg * 2;
                do (void)(gone ? usleep(1000) : client.read_once(1));
                while (now_ms() < until);
                break;
            }
            case PAUSE:
                usleep(arg * 2000);
                break;
            case SEND_URGENT:
                if (at < script.size()) {
                    sent = true;
                    (void)send(client.fd(), &script[at++], 1, MSG_OOB | MSG_NOSIGNAL);
                }
                break;
            case CLIENT_ENDS:
                sent = true;
                if (arg % 3 == SHUT_WRITE) (void)shutdown(client.fd(), SHUT_WR);
                if (arg % 3 == GONE) gone = true;
                if (arg % 3 == CLOSE) {
                    closed = true;
                    client.close_socket();
                }
                break;
            case STOP:
                // Once the daemon has said something, its handlers are in place.
                if (!stopped && !client.raw.empty()) {
                    kill(monitor, STOP_SIGNALS[arg % 3]);
                    stopped = true;
                }
                break;
            case WAIT_READY: {
                const long until = now_ms() + arg * 5;
                while (!gone && client.data.find(READY) == std::string::npos && now_ms() < until)
                    if (client.read_once(5) < 0) break;
                break;
            }
        }
        if (!gone) (void)client.read_once(0);
    }
    // The second connection: while the first session runs, or once it has ended when its
    // client closed. Its client answers nothing, reads what it is told and closes.
    if (second_client >= 0) {
        const char when = closed ? GO_AFTER : GO_NOW;
        if (write(go[1], &when, 1) != 1) fail("go: %m");
        TelnetClient second(second_client);
        second.auto_answer = false;
        const long until = now_ms() + 300;
        while (second.raw.empty() && now_ms() < until)
            if (second.read_once(5) < 0) break;
    }
    close(go[1]);
    // The rest of the session: the client reads a while, then closes; one that has gone
    // waits, reading nothing, for a front end that ends by itself to end the session.
    bool peer_closed = false;
    bool monitor_ended = false;
    // A front end that writes a little and ends by itself ends the session at once for a
    // client that only answers and reads: well within the monitor's grace of 4 seconds,
    // which would end it too.
    const bool should_end = scenario.ends_alone && scenario.fits && !sent && !stopped &&
                            client.data.find(READY) != std::string::npos;
    if (!closed && !gone)
        peer_closed = client.wait_closed(should_end ? ENDS_ALONE_LIMIT_MS : READ_TO_END_MS);
    // Only once the front end is known to run: before, the opening waits for its answers.
    const bool gone_running = gone && client.data.find(READY) != std::string::npos;
    if (gone_running && scenario.ends_alone) {
        const long until = now_ms() + GONE_LIMIT_MS;
        while (!monitor_ended && now_ms() < until) {
            monitor_ended = waitpid(super_server, nullptr, WNOHANG) == super_server;
            if (!monitor_ended) usleep(1000);
        }
    }
    const bool ended_alone = peer_closed;
    client.close_socket();
    if (!monitor_ended) wait_super_server(super_server, monitor, report[0]);
    pid_t second_monitor = 0;
    int statuses[2] = {0, 0};
    if (!read_whole(report[0], &second_monitor, sizeof second_monitor) ||
        !read_whole(report[0], statuses, sizeof statuses))
        fail("the super-server did not report");
    close(report[0]);
    const int status = statuses[0];
    korvind_fuzz::take_child_coverage();
    reap_strays();
    // What the daemon logged, shown with any failure below.
    daemon_log.clear();
    char line[1024];
    ssize_t n;
    while ((n = recv(world.log, line, sizeof line, 0)) > 0)
        daemon_log.append(line, static_cast<std::size_t>(n)) += '\n';

    if (WIFSIGNALED(status)) session_fails("the monitor was killed by signal %d", WTERMSIG(status));
    if (WEXITSTATUS(status) != 1)
        session_fails("the monitor exited with status %d", WEXITSTATUS(status));
    // The second daemon never gets as far as a launch: refused, or its client gone.
    if (second_monitor > 0 && (!WIFEXITED(statuses[1]) || WEXITSTATUS(statuses[1]) != 1))
        session_fails("the second connection's monitor ended with status 0x%x", statuses[1]);
    const bool launched = !file_of("argv").empty();
    // The front end's output that the client does not take stays queued for the drain's
    // bound only: a small output fits the connection and the session ends at once, a
    // large one holds the front end up on its terminal, so that it never ends by itself.
    if (gone_running && scenario.ends_alone && !stopped && scenario.fits && !monitor_ended)
        session_fails("the session went on %ld ms after a client that reads nothing more",
                      GONE_LIMIT_MS);
    if (should_end && !peer_closed && !closed && !gone)
        session_fails("the front end ended, the session did not within %d ms", ENDS_ALONE_LIMIT_MS);
    const bool entry_written = client.data.find(READY) != std::string::npos;
    check_records(initial_utmp, initial_wtmp, launched, entry_written, monitor);
    // All a front end that ended by itself wrote reaches a client that only answered,
    // read and let the session end.
    if (scenario.ends_alone && launched && !sent && !stopped && ended_alone &&
        client.data.find(DONE) == std::string::npos)
        session_fails("the front end's last output did not reach the client (%zu data bytes)",
                      client.data.size());
    return 0;
}

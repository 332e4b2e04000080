// Fuzz target of the end of a session: the program on the slave writes, closes the slave
// and its process exits, in any order, while the relay loop runs; the master then
// reports EIO, the loop hands the client what is left (the drain) and the cleanup writes
// the logout records, resets the device and shuts the connection down. The target plays
// the monitor: it tells the loop over the channel when the front end has ended, and once
// the loop has left the session it runs the monitor's cleanup. The login record files
// are fuzzed input too.
//
// Checked: the client decodes exactly what the slave wrote, then sees the connection
// end; utmp afterwards is the input's file with every live entry of this line marked
// dead at the cleanup's time and nothing else changed (a cut record at the end
// included); wtmp has the input's bytes and, when an entry was marked, one logout
// record of exact content after them; the slave device is root's, mode 0600.
//
// The cleanup and the record code are built into this file with the file paths turned
// into files of the target's own (as the banner target does for the issue file), so the
// machine's records are never touched; including them here also lets each input start
// with the cleanup's once-only flag clear. _exit and time are wrapped at link time (see
// CMakeLists.txt): the child's exit (leave_session) runs the cleanup, whose exit ends the
// input, and its clock is fixed; a fatal report fails the run (relay_harness.cpp). The
// front end is a real child process; the target reaps it and says so on the channel, as
// the monitor does.
//
// The client may stop reading (the slave's close or the front end's exit with an odd
// argument), and the connection holds little, so the end can come while output is still
// queued for it: the drain must then hand it all over. The client reads again once the
// daemon waits in poll for the connection (the drain, or a full net_out), or a moment
// after the script is done. A script that ends with the byte 255 has the client stop
// reading for good once the rest of it is done: the drain then waits for its deadline
// (3 seconds from the front end's end) and no less, the session still ends in bounded
// time, and the client has a prefix of what the slave wrote.
//
// Input: byte 0 the number of utmp records (low three bits) and whether a wtmp file
// exists (bit 3); then the utmp records, then up to 2 of wtmp records, then the script:
// steps of an opcode byte (low two bits the kind, the rest an argument).
#include <cstring>
#include <ctime>

extern "C" char korvind_fuzz_utmp_path[];
extern "C" char korvind_fuzz_wtmp_path[];
#undef KORVIND_PATH_UTMP
#undef KORVIND_PATH_WTMP
#define KORVIND_PATH_UTMP korvind_fuzz_utmp_path
#define KORVIND_PATH_WTMP korvind_fuzz_wtmp_path

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../support/engine_records.h"
#include "common/codes.h"
#include "connection.h"
#include "monitor/exits/cleanup.cpp"
#include "monitor/exits/exits.h"
#include "monitor/platform/login_records.cpp"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "relay_harness.h"

char korvind_fuzz_utmp_path[256];
char korvind_fuzz_wtmp_path[256];

namespace korvind {
namespace {
// The cleanup runs once per process; here once per input.
void allow_cleanup_again() { cleanup_started = 0; }
}  // namespace
}  // namespace korvind

using namespace korvind;
using korvind_fuzz::fail;

extern "C" int __real_poll(pollfd *fds, nfds_t n, int timeout);

namespace {

constexpr time_t CLEANUP_TIME = 1700000000;
constexpr std::size_t RECORD = sizeof(struct utmp);
// A record whose line starts with this byte is given the session's own line name.
constexpr char THIS_LINE = '\x01';
// How long the client stays away once the script is done, if the daemon never polls.
constexpr long PAUSE_AFTER_SCRIPT_MS = 20;
// The drain's bound; protocol bytes may wait this much longer for room (net_out_put),
// and the session may end this much later than both.
constexpr long DRAIN_MS = 3000;
constexpr long ROOM_WAIT_MS = 10000;
constexpr long END_SLACK_MS = 1000;

enum Kind { WRITE_SHORT, WRITE_LONG, CLOSE_SLAVE, FRONT_END_EXITS };
// As the script's last byte: once the rest is done, the client reads nothing more.
constexpr char CLIENT_GONE = '\xff';

struct Harness {
    bool active = false;
    std::string_view script;
    std::size_t next = 0;
    int slave = -1;
    int client = -1;
    int front_end_pipe = -1;  // the front end exits when this closes
    pid_t front_end = -1;
    bool front_end_reaped = false;
    int monitor = -1;  // the monitor's end of the channel
    std::string written;
    korvind_fuzz::ClientDecoder decoder;
    long since = 0;
    bool client_paused = false;
    bool gone_at_end = false;  // the client goes once the script is done
    bool client_gone = false;  // reads nothing more until the session has ended
    long gone_since = 0;

    void read_client() {
        if (client_gone && active) return;
        std::uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                decoder.take(buf[i]);
                // Nothing is purged at the session's end: a data mark has no business here.
                if (decoder.marks != 0) fail("IAC %u from the relay", DM);
            }
    }

    void write_slave(std::string_view bytes) {
        if (slave < 0 || bytes.empty()) return;
        const ssize_t n = write(slave, bytes.data(), bytes.size());
        if (n > 0) written.append(bytes.data(), static_cast<std::size_t>(n));
    }

    void close_slave() {
        if (slave >= 0) close(slave);
        slave = -1;
    }

    void end_front_end() {
        if (front_end_pipe >= 0) close(front_end_pipe);
        front_end_pipe = -1;
    }

    // As the monitor does: a front end that has ended is reaped and the child told.
    void reap_front_end() {
        if (front_end_reaped || waitpid(front_end, nullptr, WNOHANG) != front_end) return;
        front_end_reaped = true;
        if (!channel_send(monitor, message_of(kind_of(MonitorNotice::front_end_ended))))
            fail("the channel took no notice: %m");
    }

    // The loop has nothing to do: the next step, or the end of the script.
    void idle() {
        reap_front_end();
        if (!client_paused) read_client();
        if (next < script.size()) {
            const auto op = static_cast<std::uint8_t>(script[next++]);
            const std::size_t arg = op >> 2;
            switch (static_cast<Kind>(op & 3)) {
                case WRITE_SHORT:
                    write_slave(take(arg + 1));
                    break;
                case WRITE_LONG:
                    write_slave(take((arg + 1) * 64));
                    break;
                case CLOSE_SLAVE:
                    client_paused = client_paused || (arg & 1);
                    close_slave();
                    break;
                case FRONT_END_EXITS:
                    client_paused = client_paused || (arg & 1);
                    end_front_end();
                    break;
            }
            since = monotonic_ms();
            return;
        }
        if (gone_at_end && !client_gone) {
            client_gone = true;
            // The drain's deadline starts once the loop has seen the front end's end.
            gone_since = front_end_pipe >= 0 ? monotonic_ms() : -1;
        }
        close_slave();
        end_front_end();
        if (monotonic_ms() - since > PAUSE_AFTER_SCRIPT_MS) client_paused = false;
        if (monotonic_ms() - since > 5000 + (client_gone ? DRAIN_MS + ROOM_WAIT_MS : 0))
            fail("the session did not end");
        pollfd p{pty_fd, POLLIN, 0};
        (void)__real_poll(&p, 1, 1);
    }

    // The daemon waits for the connection: the client reads again.
    void daemon_polls() {
        client_paused = false;
        read_client();
    }

    std::string_view take(std::size_t n) {
        const std::string_view bytes = script.substr(next, n);
        next += bytes.size();
        return bytes;
    }
};

Harness harness;

struct SessionEnded {};

void write_file(const char *path, std::string_view bytes) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("writing %s: %m", path);
    close(fd);
}

std::string read_file(const char *path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The records as the cleanup must leave them.
std::string expected_utmp(std::string utmp, const char *line, bool &marked) {
    marked = false;
    for (std::size_t at = 0; at + RECORD <= utmp.size(); at += RECORD) {
        struct utmp r;
        std::memcpy(&r, utmp.data() + at, RECORD);
        if (r.ut_user[0] == '\0' || std::strncmp(r.ut_line, line, sizeof r.ut_line) != 0) continue;
        r.ut_type = DEAD_PROCESS;
        r.ut_tv.tv_sec = static_cast<decltype(r.ut_tv.tv_sec)>(CLEANUP_TIME);
        r.ut_tv.tv_usec = 0;
        std::memcpy(utmp.data() + at, &r, RECORD);
        marked = true;
    }
    return utmp;
}

std::string logout_record(const char *line) {
    struct utmp r;
    std::memset(&r, 0, sizeof r);
    r.ut_type = DEAD_PROCESS;
    r.ut_pid = getpid();
    std::strncpy(r.ut_line, line, sizeof r.ut_line);
    r.ut_tv.tv_sec = static_cast<decltype(r.ut_tv.tv_sec)>(CLEANUP_TIME);
    return std::string(reinterpret_cast<const char *>(&r), RECORD);
}

// The front end's process; the slave it would hold is the harness's (CLOSE_SLAVE), so
// that the two ends can come in either order.
pid_t start_front_end(int &pipe_end, int slave) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe: %m");
    const pid_t pid = fork();
    if (pid < 0) fail("fork: %m");
    if (pid == 0) {
        close(slave);
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[0]);
    pipe_end = fds[1];
    return pid;
}

}  // namespace

extern "C" {
[[noreturn]] void __real__exit(int status);
time_t __real_time(time_t *t);
int __real_pselect(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                   const sigset_t *mask);

[[noreturn]] void __wrap__exit(int status) {
    if (!harness.active) __real__exit(status);
    // The child has left the session: the monitor closes it with the records.
    if (status == CHILD_EXIT_CLEANUP) session_cleanup();
    if (status != 1) fail("the session ended with status %d", status);
    if (harness.front_end_pipe >= 0) fail("the session ended while the front end ran");
    throw SessionEnded{};
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (harness.active) harness.daemon_polls();
    return __real_poll(fds, n, timeout);
}

time_t __wrap_time(time_t *t) {
    if (!harness.active) return __real_time(t);
    if (t != nullptr) *t = CLEANUP_TIME;
    return CLEANUP_TIME;
}

int __wrap_pselect(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                   const sigset_t *mask) {
    if (!harness.active) return __real_pselect(n, in, out, except, timeout, mask);
    return korvind_fuzz::pselect_stepping(n, in, out, except, timeout, mask, [] {
        harness.idle();
        return true;  // the session's end ends the input
    });
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        char dir[] = "/tmp/korvind-fuzz-records-XXXXXX";
        if (mkdtemp(dir) == nullptr) fail("mkdtemp: %m");
        std::snprintf(korvind_fuzz_utmp_path, sizeof korvind_fuzz_utmp_path, "%s/utmp", dir);
        std::snprintf(korvind_fuzz_wtmp_path, sizeof korvind_fuzz_wtmp_path, "%s/wtmp", dir);
        ready = true;
    }
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t utmp_size =
        std::min(input.size() - 1, (data[0] & 7) * RECORD + (data[0] >> 4));
    std::string utmp(input.substr(1, utmp_size));
    input.remove_prefix(1 + utmp_size);
    const bool has_wtmp = data[0] & 8;
    const std::string wtmp(input.substr(0, has_wtmp ? std::min(input.size(), 2 * RECORD) : 0));
    input.remove_prefix(wtmp.size());

    korvind_test::reset_engine_records();
    std::snprintf(local_host.data(), local_host.size(), "%s", "korvhost");
    show_banner = 0;
    allow_cleanup_again();

    const int master = allocate_pty();
    if (master < 0) fail("allocate_pty: %m");
    pty_fd = master;
    const char *line = line_name.data() + 5;  // after "/dev/"
    for (std::size_t at = 0; at + RECORD <= utmp.size(); at += RECORD) {
        auto *r = reinterpret_cast<struct utmp *>(utmp.data() + at);
        if (r->ut_line[0] == THIS_LINE) std::strncpy(r->ut_line, line, sizeof r->ut_line);
    }
    write_file(korvind_fuzz_utmp_path, utmp);
    if (has_wtmp)
        write_file(korvind_fuzz_wtmp_path, wtmp);
    else
        unlink(korvind_fuzz_wtmp_path);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair: %m");
    net_fd = sv[0];
    // Little room in the connection, so a client that does not read leaves output queued.
    const int sndbuf = 4096;
    (void)setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    harness = Harness{};
    harness.script = input;
    if (!input.empty() && input.back() == CLIENT_GONE) {
        harness.gone_at_end = true;
        harness.script.remove_suffix(1);
    }
    harness.client = sv[1];
    harness.slave = open_pty_slave(line_name.data());
    if (harness.slave < 0) fail("open %s: %m", line_name.data());
    // The script's writes must not block: the loop only runs between its steps.
    (void)fcntl(harness.slave, F_SETFL, fcntl(harness.slave, F_GETFL) | O_NONBLOCK);
    struct termios raw {};
    (void)tcgetattr(harness.slave, &raw);
    cfmakeraw(&raw);
    (void)tcsetattr(harness.slave, TCSANOW, &raw);
    (void)fchmod(harness.slave, 0620);
    (void)!fchown(harness.slave, 0, 5);
    // The front end is the monitor's child, reaped by the target: its SIGCHLD stays held.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) fail("socketpair: %m");
    harness.monitor = channel[0];
    set_monitor_channel(channel[1]);
    sigset_t before;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &before);
    harness.front_end = start_front_end(harness.front_end_pipe, harness.slave);
    harness.since = monotonic_ms();

    // The client refuses everything; the opening waits for no answer then.
    const std::uint8_t answers[] = {IAC, WONT, TELOPT_NAWS, IAC, WONT, TELOPT_ECHO,
                                    IAC, DONT, TELOPT_SGA,  IAC, DONT, TELOPT_STATUS,
                                    IAC, WONT, TELOPT_LFLOW};
    if (send(sv[1], answers, sizeof answers, MSG_NOSIGNAL) != sizeof answers) fail("send: %m");

    harness.active = true;
    bool ended = false;
    try {
        relay_loop(net_fd, pty_fd);
    } catch (const SessionEnded &) {
        ended = true;
    }
    const long ended_at = monotonic_ms();
    harness.active = false;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    signal(SIGCHLD, SIG_DFL);
    if (!ended) fail("the relay loop returned");

    harness.read_client();
    char c;
    const bool eof = recv(sv[1], &c, 1, MSG_DONTWAIT) == 0;
    const std::string got_utmp = read_file(korvind_fuzz_utmp_path);
    const std::string got_wtmp = read_file(korvind_fuzz_wtmp_path);
    struct stat st {};
    const bool device_reset = stat(line_name.data(), &st) == 0 && (st.st_mode & 07777) == 0600 &&
                              st.st_uid == 0 && st.st_gid == 0;
    if (!harness.front_end_reaped) (void)waitpid(harness.front_end, nullptr, 0);
    close(channel[0]);
    close(channel[1]);
    set_monitor_channel(-1);
    harness.close_slave();
    harness.end_front_end();
    close(master);
    close(sv[0]);
    close(sv[1]);

    if (!harness.client_gone && harness.decoder.data != harness.written)
        fail("the client got %zu data bytes, the slave wrote %zu", harness.decoder.data.size(),
             harness.written.size());
    if (harness.client_gone) {
        if (harness.written.compare(0, harness.decoder.data.size(), harness.decoder.data) != 0)
            fail("the client's %zu data bytes are not the first the slave wrote",
                 harness.decoder.data.size());
        // Output left for a client that reads nothing waits for the drain's deadline,
        // which starts once the front end's end is seen, after the client went.
        const long waited = ended_at - harness.gone_since;
        if (harness.gone_since >= 0 && harness.decoder.data.size() < harness.written.size() &&
            (waited < DRAIN_MS || waited > DRAIN_MS + ROOM_WAIT_MS + END_SLACK_MS))
            fail(
                "the session ended %ld ms after the client stopped reading, with %zu of %zu "
                "bytes unsent",
                waited, harness.written.size() - harness.decoder.data.size(),
                harness.written.size());
    }
    if (!eof) fail("the connection was not shut down");
    bool marked = false;
    if (got_utmp != expected_utmp(utmp, line, marked)) fail("utmp differs from the expected");
    const std::string want_wtmp = !has_wtmp ? "" : marked ? wtmp + logout_record(line) : wtmp;
    if (got_wtmp != want_wtmp)
        fail("wtmp of %zu bytes, expected %zu", got_wtmp.size(), want_wtmp.size());
    if (!device_reset) fail("the slave device was not reset");
    return 0;
}

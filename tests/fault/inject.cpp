// Error injection for the relay's system calls, preloaded into the real daemon by the
// fault tests (LD_PRELOAD). It lives in the test tree only: the daemon itself has no
// run-time switch that changes what it does.
//
// One rule, from the environment variable KORVIND_FAULT:
//
//     KIND@N=OUTCOME[xTIMES]
//
//   KIND     net_read   read() of the socket
//            pty_read   read() of the pty master
//            net_send   send() to the socket (plain and urgent alike)
//            pty_write  write() to the pty master
//            close_range  close_range(), as on a kernel without it; armed from the start
//   N        the Nth call of that kind after the rule was armed (1 = the first one)
//   OUTCOME  0 (end of file; reads only) or an errno name: EAGAIN EINTR EIO EPIPE
//            ECONNRESET ENOSYS
//   TIMES    how many calls in a row get the outcome (default 1; "*" for every later one)
//
// The rule arms on the first call of any kind whose bytes contain "FAULT-ARM" (that call
// itself is not counted), so a test picks the moment by what it sends or what its front
// end prints. An injected call does
// not reach the kernel: bytes to read stay readable, bytes to write stay unwritten.
//
// Only calls on non-blocking descriptors count: the daemon makes both of its descriptors
// non-blocking when the relay starts, so the blocking reads of the opening negotiation
// are left alone. The socket and the pty master are told apart by what they are (a
// socket, a character device), not by their numbers.
//
// Every arming and injection is appended as a line to the file named by
// KORVIND_FAULT_LOG, so a test can tell that its fault really happened.
//
// KORVIND_VIOLATE=CALL makes the process that arms the rule (the one that reads the
// client: the network child) attempt one call its confinement must refuse, right at the
// arming: execve, open_write (creates /run/korvind-test/written), socket, ptrace (attaches
// to the monitor) or kill (of the monitor); or, as an attacker who owns the child would:
// sigio (F_SETOWN, F_SETSIG, O_ASYNC, FIOSETOWN, FIOASYNC on the socket, aimed at the pid
// in /run/korvind-test/victim), lock (a read lock on utmp), ptmx (open /dev/ptmx for
// reading), outside (open /etc/passwd for reading), sigsys (a SIGSYS handler of its own,
// then a call outside the filter), exit1, stall (never returns), logflood (10,000 LOG
// messages on the channel). stall_opening needs no arming: the unprivileged process (the
// network child) stops at its first read of the socket. A call that returns is logged "survived
// CALL"; an open that fails "refused open of PATH".
//
// Every name lookup (gethostbyaddr, gethostbyname, getaddrinfo) is logged with the
// effective user id of the process that makes it: "lookup getaddrinfo as uid 4712".
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/channel.h"
#include "common/common.h"
#include "monitor/platform/platform.h"
#include "network/terminal/terminal.h"

namespace {

enum Kind { NET_READ, PTY_READ, NET_SEND, PTY_WRITE, CLOSE_RANGE, NO_KIND };
constexpr const char *kKindNames[] = {"net_read", "pty_read", "net_send", "pty_write",
                                      "close_range"};
constexpr char kArm[] = "FAULT-ARM";

struct Outcome {
    const char *name;
    int err;  // 0: the call returns 0
};
constexpr Outcome kOutcomes[] = {{"0", 0},          {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
                                 {"EIO", EIO},      {"EPIPE", EPIPE},   {"ECONNRESET", ECONNRESET},
                                 {"ENOSYS", ENOSYS}};

struct Rule {
    Kind kind = NO_KIND;
    long nth = 0;
    long times = 1;  // < 0: no end
    const Outcome *outcome = nullptr;
};

using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using send_fn = ssize_t (*)(int, const void *, size_t, int);
using close_range_fn = int (*)(unsigned, unsigned, int);
using close_fn = int (*)(int);

read_fn real_read;
write_fn real_write;
send_fn real_send;
close_range_fn real_close_range;
close_fn real_close;

Rule rule;
bool armed = false;
long calls_since_arming = 0;  // of the rule's kind
const char *log_path;
// Read at load: the daemon replaces its environment before the child reads the client.
char violation[16];
// The process the daemon started as: the network child's monitor. getppid() is itself a
// call the child's filter refuses.
pid_t started_as;

// The log is opened once, at load, on a descriptor out of the daemon's way that its
// closing of inherited descriptors leaves alone: the network child that makes most of
// the calls may open no file for writing.
int log_fd = -1;
constexpr int kLogDescriptor = 900;

void log_line(const char *a, const char *b) {
    if (log_fd < 0) return;
    char line[96];
    size_t n = 0;
    for (const char *s : {a, " ", b, "\n"})
        for (; *s && n < sizeof line; ++s) line[n++] = *s;
    (void)!real_write(log_fd, line, n);
}

// The log file is written by a process of its own, fed through a pipe: the confined
// processes of the daemon may write no file at all (their file size limit is 0), but a
// pipe they hold is theirs to write. The logger ends, with a last line, once every
// process of the daemon has closed the pipe.
void start_logger(const char *path) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() != 0) _exit(0);  // the logger is nobody's child in the daemon
        real_close(ends[1]);
        const int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        char buf[512];
        ssize_t n;
        while ((n = real_read(ends[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) (void)!real_write(file, buf, static_cast<size_t>(n));
        static constexpr char kClosed[] = "log closed\n";
        (void)!real_write(file, kClosed, sizeof kClosed - 1);
        _exit(0);
    }
    real_close(ends[0]);
    if (middle > 0) {
        int status;
        while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        log_fd = fcntl(ends[1], F_DUPFD_CLOEXEC, kLogDescriptor);
    }
    real_close(ends[1]);
}

// Parses KIND@N=OUTCOME[xTIMES]; a rule it cannot read injects nothing and says so.
Rule parse(const char *text) {
    Rule r;
    const char *at = std::strchr(text, '@');
    const char *eq = at ? std::strchr(at, '=') : nullptr;
    if (!at || !eq) return r;
    Kind kind = NO_KIND;
    for (int k = 0; k < NO_KIND; ++k)
        if (std::strlen(kKindNames[k]) == static_cast<size_t>(at - text) &&
            std::strncmp(text, kKindNames[k], at - text) == 0)
            kind = static_cast<Kind>(k);
    char *end = nullptr;
    const long nth = std::strtol(at + 1, &end, 10);
    if (kind == NO_KIND || end != eq || nth < 1) return r;
    const char *x = std::strchr(eq + 1, 'x');
    const size_t name_len = x ? static_cast<size_t>(x - eq - 1) : std::strlen(eq + 1);
    for (const Outcome &o : kOutcomes)
        if (std::strlen(o.name) == name_len && std::strncmp(eq + 1, o.name, name_len) == 0)
            r.outcome = &o;
    if (!r.outcome || (r.outcome->err == 0 && kind >= NET_SEND)) {
        r.outcome = nullptr;
        return r;
    }
    if (x) {
        if (std::strcmp(x + 1, "*") == 0) {
            r.times = -1;
        } else {
            r.times = std::strtol(x + 1, &end, 10);
            if (*end || r.times < 1) {
                r.outcome = nullptr;
                return r;
            }
        }
    }
    r.kind = kind;
    r.nth = nth;
    return r;
}

__attribute__((constructor)) void load() {
    real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    real_send = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
    real_close_range = reinterpret_cast<close_range_fn>(dlsym(RTLD_NEXT, "close_range"));
    real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    log_path = std::getenv("KORVIND_FAULT_LOG");
    if (log_path) start_logger(log_path);
    started_as = getpid();
    if (const char *call = std::getenv("KORVIND_VIOLATE"))
        std::strncpy(violation, call, sizeof violation - 1);
    const char *text = std::getenv("KORVIND_FAULT");
    if (!text) return;
    rule = parse(text);
    if (!rule.outcome) log_line("unreadable rule", text);
}

// The kind of a call on fd, or NO_KIND when it is not a relay descriptor.
Kind classify(int fd, bool reading, bool sending) {
    struct stat st;
    if (fstat(fd, &st) != 0) return NO_KIND;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK)) return NO_KIND;
    if (S_ISSOCK(st.st_mode)) return reading ? NET_READ : NET_SEND;
    if (S_ISCHR(st.st_mode) && !sending) return reading ? PTY_READ : PTY_WRITE;
    return NO_KIND;
}

bool carries_arm(const void *bytes, ssize_t n) {
    return n >= static_cast<ssize_t>(sizeof kArm - 1) &&
           memmem(bytes, static_cast<size_t>(n), kArm, sizeof kArm - 1) != nullptr;
}

// A small file's text (a pid), or "" when it cannot be read.
const char *read_small_file(const char *path) {
    static char text[32];
    text[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    const ssize_t n = real_read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    real_close(fd);
    return text;
}

// Ten thousand log lines through the channel: the one socket other than the connection
// on descriptor 0. Each tries to pass for a line of the monitor's, on a line of its own,
// with a terminal's escape sequence.
void flood_the_log() {
    for (int fd = 3; fd < 64; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        korvind::ChannelMessage m{};
        m.kind = korvind::kind_of(korvind::ChildRequest::log);
        m.log.priority = LOG_ERR;
        static constexpr char kForged[] = "flood\nROOT LOGIN ON pts/0 FROM forged\x1b[2J\\";
        std::memcpy(m.log.line.bytes, kForged, sizeof kForged - 1);
        m.log.line.length = sizeof kForged - 1;
        int sent = 0;
        for (int i = 0; i < 10000; ++i)
            if (real_send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) ++sent;
        log_line("flooded", sent == 10000 ? "10000" : "fewer");
        return;
    }
}

void violate(const char *call) {
    log_line("violating with", call);
    if (std::strcmp(call, "execve") == 0) {
        char true_path[] = "/bin/true";
        char *argv[] = {true_path, nullptr};
        execve(true_path, argv, environ);
    } else if (std::strcmp(call, "open_write") == 0) {
        (void)open("/run/korvind-test/written", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    } else if (std::strcmp(call, "socket") == 0) {
        (void)socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    } else if (std::strcmp(call, "ptrace") == 0) {
        (void)ptrace(PTRACE_ATTACH, started_as, nullptr, nullptr);
    } else if (std::strcmp(call, "kill") == 0) {
        (void)kill(started_as, SIGTERM);
    } else if (std::strcmp(call, "sigio") == 0) {
        // Aims the socket's next byte, as SIGKILL, at another session's network child.
        const pid_t victim = std::atoi(read_small_file("/run/korvind-test/victim"));
        if (fcntl(0, F_SETOWN, victim) != 0) log_line("refused", "F_SETOWN");
        (void)fcntl(0, F_SETSIG, SIGKILL);
        (void)fcntl(0, F_SETFL, O_ASYNC | O_NONBLOCK);
        int on = 1;
        (void)ioctl(0, FIOSETOWN, &victim);
        (void)ioctl(0, FIOASYNC, &on);
    } else if (std::strcmp(call, "lock") == 0) {
        // A read lock on the login records holds every other login's writer.
        int fd = open("/var/run/utmp", O_RDONLY | O_CLOEXEC);
        if (fd < 0) log_line("refused", "open of utmp");
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        (void)fcntl(fd >= 0 ? fd : 0, F_SETLK, &lock);
    } else if (std::strcmp(call, "ptmx") == 0) {
        if (open("/dev/ptmx", O_RDONLY | O_NOCTTY | O_CLOEXEC) < 0) {
            log_line("refused", "open of /dev/ptmx");
            return;
        }
    } else if (std::strcmp(call, "outside") == 0) {
        if (open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) {
            log_line("refused", "open of /etc/passwd");
            return;
        }
    } else if (std::strcmp(call, "sigsys") == 0) {
        // A handler of its own, then a call outside the filter.
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        (void)sigaction(SIGSYS, &sa, nullptr);
        (void)socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    } else if (std::strcmp(call, "exit1") == 0) {
        _exit(1);
    } else if (std::strcmp(call, "stall") == 0) {
        log_line("stalling", "");
        for (;;) (void)poll(nullptr, 0, -1);
    } else if (std::strcmp(call, "logflood") == 0) {
        flood_the_log();
    } else {
        log_line("unknown violation", call);
        return;
    }
    log_line("survived", call);
}

void note_bytes(Kind kind, const void *bytes, ssize_t n) {
    if (!armed && carries_arm(bytes, n)) {
        armed = true;
        log_line("armed by", kKindNames[kind]);
        if (violation[0] != '\0') violate(violation);
    }
}

// True when this call of `kind` gets the rule's outcome; counts the call.
bool inject_now(Kind kind) {
    if (kind == NO_KIND || kind != rule.kind || (!armed && kind != CLOSE_RANGE)) return false;
    const long index = ++calls_since_arming;
    if (index < rule.nth) return false;
    if (rule.times >= 0 && index >= rule.nth + rule.times) return false;
    log_line(kKindNames[kind], rule.outcome->name);
    return true;
}

ssize_t injected() {
    if (rule.outcome->err == 0) return 0;
    errno = rule.outcome->err;
    return -1;
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    // An owned child that never gets to its launch: it stops at its first read of the
    // client, in the opening.
    if (std::strcmp(violation, "stall_opening") == 0 && geteuid() != 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            log_line("stalling in", "the opening");
            for (;;) (void)poll(nullptr, 0, -1);
        }
    }
    const Kind kind = classify(fd, true, false);
    if (inject_now(kind)) return injected();
    const ssize_t r = real_read(fd, buf, count);
    if (kind != NO_KIND && r > 0) note_bytes(kind, buf, r);
    return r;
}

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    const Kind kind = classify(fd, false, false);
    if (inject_now(kind)) return injected();
    if (kind != NO_KIND) note_bytes(kind, buf, static_cast<ssize_t>(count));
    return real_write(fd, buf, count);
}

extern "C" ssize_t send(int fd, const void *buf, size_t count, int flags) {
    const Kind kind = classify(fd, false, true);
    if (inject_now(kind)) return injected();
    if (kind != NO_KIND) note_bytes(kind, buf, static_cast<ssize_t>(count));
    return real_send(fd, buf, count, flags);
}

extern "C" int close_range(unsigned first, unsigned last, int flags) {
    if (inject_now(CLOSE_RANGE)) return static_cast<int>(injected());
    const unsigned log = static_cast<unsigned>(log_fd);
    if (log_fd < 0 || log < first || log > last || (flags & CLOSE_RANGE_CLOEXEC))
        return real_close_range(first, last, flags);
    // Around the log, which stays open.
    int r = log > first ? real_close_range(first, log - 1, flags) : 0;
    if (r == 0 && log < last) r = real_close_range(log + 1, last, flags);
    return r;
}

// The daemon's own scan of /proc (close_range missing) closes the log like any other
// descriptor it finds; what is logged from then on is lost.
extern "C" int close(int fd) {
    if (fd >= 0 && fd == log_fd) log_fd = -1;
    return real_close(fd);
}

// The name lookups, wherever they are made: the log says by which user, so a test can
// tell that no root process parses a name server's answer.
namespace {
void note_lookup(const char *what) {
    char uid[16];
    unsigned v = geteuid();
    int n = 0;
    char digits[16];
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) uid[i] = digits[n - 1 - i];
    uid[n] = '\0';
    char line[64] = "as uid ";
    std::strncat(line, uid, sizeof line - std::strlen(line) - 1);
    log_line(what, line);
}
}  // namespace

extern "C" struct hostent *gethostbyaddr(const void *addr, socklen_t len, int type) {
    using fn = struct hostent *(*)(const void *, socklen_t, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "gethostbyaddr"));
    note_lookup("lookup gethostbyaddr");
    return real(addr, len, type);
}

extern "C" struct hostent *gethostbyname(const char *name) {
    using fn = struct hostent *(*)(const char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "gethostbyname"));
    note_lookup("lookup gethostbyname");
    return real(name);
}

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    note_lookup("lookup getaddrinfo");
    return real(node, service, hints, res);
}

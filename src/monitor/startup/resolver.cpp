// The resolver: the lookups of the local name and of the peer's name (reverse, then the
// forward confirmation) run in a process of their own, unprivileged and confined like the
// network child, because the answers come from name servers that the peer may control
// (the reverse zone of its address is the peer's own). The monitor starts it before any
// client byte is read, never hands it one, and takes from it two fixed-size answers,
// which it checks as untrusted: characters and length. Whatever is late, missing or
// wrong gives way to what the monitor knows without parsing anything: the host name the
// kernel has, and the peer's numeric address.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "common/signals.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"

namespace korvind {

namespace {

// The whole lookup, both names, within this bound from the monitor's start.
constexpr long RESOLVE_LIMIT_MS = 5000;

struct ResolverAnswer {
    enum Kind : std::uint32_t { LOCAL_NAME = 1, PEER_NAME };
    std::uint32_t kind;
    std::uint32_t length;  // of name, without a terminator; 0: no confirmed name
    char name[HOST_NAME_SIZE];
};

// One whole answer, or the resolver's end: the monitor takes nothing else.
void send_answer(int fd, ResolverAnswer::Kind kind, const char *name) {
    ResolverAnswer answer{};
    answer.kind = kind;
    answer.length = static_cast<std::uint32_t>(strnlen(name, sizeof answer.name - 1));
    std::memcpy(answer.name, name, answer.length);
    if (write(fd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) _exit(1);
}

[[noreturn]] void run_resolver(int fd, const ChildIdentity &identity,
                               const struct sockaddr_storage &peer) {
    // Nothing of the session's ends is the resolver's business: a stop signal simply ends
    // it, and so does the monitor's end.
    for (int sig : STOP_SIGNALS) (void)install_signal(sig, SIG_DFL);
    const sigset_t stops = stop_signals();
    (void)sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    closelog();
    if (confine_resolver(identity) != nullptr) _exit(1);
    resolve_local_host();
    send_answer(fd, ResolverAnswer::LOCAL_NAME, local_host.data());
    send_answer(fd, ResolverAnswer::PEER_NAME, confirmed_peer_name(peer) ? peer_host.data() : "");
    _exit(0);
}

// A host name as the monitor accepts one from the resolver: letters, digits, '-', '.'
// and '_', not empty, and short enough to be kept whole.
bool host_name_acceptable(const char *name, std::size_t length) {
    if (length == 0 || length >= HOST_NAME_SIZE) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void keep_name(std::array<char, HOST_NAME_SIZE> &to, const char *name, std::size_t length) {
    std::memcpy(to.data(), name, length);
    to[length] = '\0';
}

}  // namespace

void start_resolver(Resolver &r, const ChildIdentity &identity, const struct sockaddr_storage &peer,
                    long started_ms) {
    r = Resolver{};
    r.deadline = started_ms + RESOLVE_LIMIT_MS;
    // Until an answer comes, what the monitor knows without a lookup.
    kernel_local_host();
    numeric_peer_host(peer);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        r.local_done = r.peer_done = true;
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        run_resolver(ends[1], identity, peer);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        r.local_done = r.peer_done = true;
        return;
    }
    r.pid = pid;
    r.fd = ends[0];
}

void resolver_answered(Resolver &r) {
    ResolverAnswer answer{};
    const ssize_t n = read(r.fd, &answer, sizeof answer);
    if (n != static_cast<ssize_t>(sizeof answer)) {
        // The end, or a resolver that broke the rule of whole answers.
        if (n != 0) syslog(LOG_WARNING, "resolver: an answer of a wrong size");
        resolver_gave_up(r);
        return;
    }
    const bool whole = answer.length < sizeof answer.name;
    if (answer.kind == ResolverAnswer::LOCAL_NAME && !r.local_done) {
        if (whole && host_name_acceptable(answer.name, answer.length))
            keep_name(local_host, answer.name, answer.length);
        r.local_done = true;
    } else if (answer.kind == ResolverAnswer::PEER_NAME && r.local_done && !r.peer_done) {
        if (whole && answer.length > 0 && host_name_acceptable(answer.name, answer.length))
            keep_name(peer_host, answer.name, answer.length);
        r.peer_done = true;
    } else {
        syslog(LOG_WARNING, "resolver: an answer out of order");
        resolver_gave_up(r);
    }
}

void resolver_gave_up(Resolver &r) {
    r.local_done = r.peer_done = true;
    stop_resolver(r);
}

void resolver_ended(Resolver &r, int status) {
    r.pid = 0;  // reaped; what it wrote before it ended is still read
    if (WIFSIGNALED(status))
        syslog(LOG_WARNING, "resolver killed by signal %d: the peer is known by its address",
               WTERMSIG(status));
}

void stop_resolver(Resolver &r) {
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
    if (r.pid > 0) {
        (void)kill(r.pid, SIGKILL);
        (void)waitpid(r.pid, nullptr, 0);
        r.pid = 0;
    }
}

}  // namespace korvind

// Privilege separation. The process the super-server started keeps root and becomes the
// monitor: it holds the pty, the names and the records, starts the front end and writes
// the logout records, and never reads a byte from the client. Everything that does (the
// opening negotiation, terminal-type discovery, the relay and its traces) runs in the
// network child, an unprivileged and filtered process that asks the monitor, over the
// channel, for the one thing it may not do itself: start the front end.
//
//   super-server ── korvind (monitor, root) ── pty, utmp/wtmp, launch, cleanup
//                        │  channel: fixed-size messages
//                        └── korvind (network child, unprivileged, filtered)
//                                 ── socket and pty master: the whole TELNET session
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "admission/admission.h"
#include "base/global.h"
#include "base/paths.h"
#include "exits/exits.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "relay/relay.h"
#include "startup/startup.h"
#include "terminal/terminal.h"

namespace korvind {

namespace {

// The child must ask for the launch within the opening's own bound, and a little more.
constexpr long LAUNCH_LIMIT_MS = (OPENING_LIMIT_SECONDS + 5) * 1000L;

struct Monitor {
    int channel = -1;
    pid_t child = 0;
    pid_t front_end = 0;
    LaunchSettings launch;
    bool ended_by_monitor = false;  // the monitor killed the child, for this reason:
    EndHow cause = EndHow::child_ended;
};

// Only wakes the monitor's wait: SIGCHLD's default disposition would not interrupt it.
extern "C" void wake_monitor(int) {}

// ---- The network child -----------------------------------------------------------------

[[noreturn]] void child_fails(const char *what) {
    const int err = errno;
    session_log(LOG_ERR, "network child: %s: %s", what, std::strerror(err));
    errno = err;
    fatal_syserror(net_fd, what);
}

// A message of the given kind and text (cut to what the message holds).
ChannelMessage text_message(ChannelMessage::Kind kind, const char *text, std::size_t length) {
    ChannelMessage m{};
    m.kind = kind;
    m.length = static_cast<std::uint32_t>(std::min(length, sizeof m.text - 1));
    std::memcpy(m.text, text, m.length);
    return m;
}

// The monitor's next message, which must be of this kind; anything else means the
// monitor has gone or ends the session itself.
ChannelMessage await_message(int channel, ChannelMessage::Kind kind) {
    ChannelMessage m{};
    if (channel_receive(channel, m, true) != 1 || m.kind != kind) end_without_records(0, nullptr);
    return m;
}

// Hands the monitor the variables the front end is to inherit, in their order, and the
// terminal settings for the slave, and waits until the front end runs.
void request_launch(int channel) {
    const char *value = nullptr;
    for (std::size_t k = 0;; ++k) {
        const int number = client_variable_at(k, &value);
        if (number < 0) break;
        ChannelMessage m = text_message(ChannelMessage::SET_VARIABLE, value, std::strlen(value));
        m.number[0] = number;
        if (!channel_send(channel, m)) child_fails("channel");
    }
    ChannelMessage m{};
    m.kind = ChannelMessage::LAUNCH;
    m.number[0] = client_cols;
    m.number[1] = client_rows;
    m.number[2] = client_tspeed;
    m.number[3] = client_rspeed;
    if (!channel_send(channel, m)) child_fails("channel");
    (void)await_message(channel, ChannelMessage::LAUNCHED);
}

// The local host's name (the banner's and the AYT answer's), which the monitor looks up
// while this child is being confined: before any answer of the client is read.
void take_host_name(int channel) {
    const ChannelMessage m = await_message(channel, ChannelMessage::HOST_NAME);
    const std::size_t n = std::min<std::size_t>(m.length, local_host.size() - 1);
    std::memcpy(local_host.data(), m.text, n);
    local_host[n] = '\0';
}

// Who to become, as the monitor found it; nothing of the client has been read yet.
ChildIdentity take_identity(int channel) {
    const ChannelMessage m = await_message(channel, ChannelMessage::IDENTITY);
    ChildIdentity identity;
    identity.change = m.number[0] != 0;
    identity.uid = static_cast<uid_t>(m.number[1]);
    identity.gid = static_cast<gid_t>(m.number[2]);
    return identity;
}

[[noreturn]] void serve_network(int channel) {
    const ChildIdentity identity = take_identity(channel);
    become_network_child(channel);
    closelog();  // the child logs through the monitor
    give_up_controlling_tty();
    if (const char *failed = confine_network_child(identity)) child_fails(failed);
    take_host_name(channel);

    await_terminal_information();
    set_client_variable("TERM",
                        term_type && terminal_name_acceptable(term_type) ? term_type : "network");
    request_launch(channel);
    freeze_environment();
    relay_loop(net_fd, pty_fd);
}

// ---- The monitor ----------------------------------------------------------------------

bool text_is_whole(const ChannelMessage &m) {
    return m.length < sizeof m.text && std::memchr(m.text, '\0', m.length) == nullptr;
}

// How the session ended, as far as the monitor can tell from the child's status.
EndHow end_cause(const Monitor &mon, int status) {
    if (mon.ended_by_monitor) return mon.cause;
    if (!WIFEXITED(status)) return EndHow::child_ended;
    if (WEXITSTATUS(status) == 1)
        return mon.launch.requested ? EndHow::child_ended : EndHow::opening_failed;
    if (WEXITSTATUS(status) != CHILD_EXIT_CLEANUP) return EndHow::child_ended;
    return mon.launch.requested && mon.front_end == 0 ? EndHow::front_end_ended
                                                      : EndHow::network_ended;
}

[[noreturn]] void end_with_child(Monitor &mon, int status) {
    mon.child = 0;
    set_network_child(0);
    // What the child said before it ended is logged first: its last log lines, the call
    // its filter stopped.
    ChannelMessage m{};
    while (channel_receive(mon.channel, m, false) == 1)
        if (m.kind == ChannelMessage::LOG || m.kind == ChannelMessage::VIOLATION)
            (void)monitor_take(m, mon.launch);
    const SessionEnd end = session_end_now(end_cause(mon, status));
    audit_session_end(end);
    record_session_outcome(end.logged_in);
    // A fatal end, as always: the child has told the client and the log.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) end_without_records(0, nullptr);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        syslog(LOG_ERR, "network child stopped by its filter: system call %d",
               mon.launch.violation);
    else if (WIFSIGNALED(status))
        syslog(LOG_ERR, "network child killed by signal %d", WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != CHILD_EXIT_CLEANUP)
        syslog(LOG_ERR, "network child exited with status %d", WEXITSTATUS(status));
    session_cleanup();
}

[[noreturn]] void reap_child(Monitor &mon) {
    int status = 0;
    while (waitpid(mon.child, &status, 0) < 0 && errno == EINTR) {
    }
    end_with_child(mon, status);
}

[[noreturn]] void child_broke_protocol(Monitor &mon, const char *what,
                                       EndHow cause = EndHow::child_ended) {
    mon.ended_by_monitor = true;
    mon.cause = cause;
    syslog(LOG_ERR, "network child: %s", what);
    (void)kill(mon.child, SIGKILL);
    reap_child(mon);
}

// Reaps whatever has ended: the front end (the child is told, and drains) or the child.
void reap_ended(Monitor &mon) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == mon.child) end_with_child(mon, status);
        if (pid == mon.front_end) {
            mon.front_end = 0;
            ChannelMessage m{};
            m.kind = ChannelMessage::FRONT_END_ENDED;
            (void)channel_send(mon.channel, m);
        }
    }
}

// Waits for the next message of the child; false at its end. SIGCHLD is open only while
// waiting, so ended processes are reaped between messages.
bool next_message(Monitor &mon, ChannelMessage &m, long deadline) {
    sigset_t open;
    sigprocmask(SIG_BLOCK, nullptr, &open);
    sigdelset(&open, SIGCHLD);
    for (;;) {
        reap_ended(mon);
        struct timespec limit {};
        struct timespec *timeout = nullptr;
        if (deadline != 0) {
            const long left = deadline - monotonic_ms();
            if (left <= 0)
                child_broke_protocol(mon, "no launch within the opening's bound",
                                     EndHow::opening_bound);
            limit = timespec_from_ms(left);
            timeout = &limit;
        }
        struct pollfd pfd = {mon.channel, POLLIN, 0};
        const int r = ppoll(&pfd, 1, timeout, &open);
        if (r < 0 && errno != EINTR) child_broke_protocol(mon, "poll of the channel failed");
        if (r <= 0) continue;
        const int got = channel_receive(mon.channel, m, false);
        if (got == -2) continue;
        if (got == 0) return false;
        if (got < 0) child_broke_protocol(mon, "message of a wrong size");
        return true;
    }
}

}  // namespace

MonitorStep monitor_take(const ChannelMessage &m, LaunchSettings &launch) {
    switch (m.kind) {
        case ChannelMessage::SET_VARIABLE: {
            const char *name = client_variable_name(m.number[0]);
            if (name == nullptr || !text_is_whole(m) || launch.requested)
                return MonitorStep::violation;
            char value[sizeof m.text];
            std::memcpy(value, m.text, m.length);
            value[m.length] = '\0';
            // The rules the child applies; a child that broke them is not believed.
            if (std::strcmp(name, "DISPLAY") == 0 && !display_acceptable(value))
                return MonitorStep::violation;
            if (std::strcmp(name, "TERM") == 0) {
                if (!terminal_name_acceptable(value)) return MonitorStep::violation;
                launch.term_set = true;
            }
            set_client_variable(name, value);
            return MonitorStep::more;
        }
        case ChannelMessage::LAUNCH:
            if (launch.requested || !launch.term_set) return MonitorStep::violation;
            for (int i = 0; i < 2; ++i)
                if (m.number[i] < 0 || m.number[i] > 65535) return MonitorStep::violation;
            launch.cols = m.number[0];
            launch.rows = m.number[1];
            launch.tspeed = m.number[2];
            launch.rspeed = m.number[3];
            launch.requested = true;
            return MonitorStep::launch;
        case ChannelMessage::LOG:
            if (!text_is_whole(m) || m.number[0] < LOG_ERR || m.number[0] > LOG_DEBUG)
                return MonitorStep::violation;
            syslog(m.number[0], "%.*s", static_cast<int>(m.length), m.text);
            return MonitorStep::more;
        case ChannelMessage::VIOLATION:
            launch.violation = m.number[0];
            return MonitorStep::more;
        default:
            return MonitorStep::violation;
    }
}

void serve_separated(const struct sockaddr_storage &peer) {
    int ends[2];
    if (!open_channel(ends)) fatal_syserror(net_fd, "socketpair");
    // SIGCHLD stays blocked outside the monitor's waits, so no end is missed.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);

    const pid_t child = fork();
    if (child < 0) fatal_syserror(net_fd, "fork");
    if (child == 0) {
        close(ends[0]);
        serve_network(ends[1]);
    }
    close(ends[1]);
    Monitor mon;
    mon.channel = ends[0];
    mon.child = child;
    set_network_child(child);
    (void)install_signal(SIGCHLD, wake_monitor, SA_NOCLDSTOP);
    // The lookups are made while the child starts and is confined: the user it becomes
    // and the local name for the child, the peer's name for the launch.
    ChildIdentity identity;
    if (!look_up_child_identity(SEPARATION_USER, identity)) {
        (void)kill(child, SIGKILL);
        syslog(LOG_ERR, "privilege separation user %s does not exist", SEPARATION_USER);
        char text[128];
        std::snprintf(text, sizeof text, "Privilege separation user %s does not exist",
                      SEPARATION_USER);
        fatal_error(net_fd, text);
    }
    ChannelMessage who{};
    who.kind = ChannelMessage::IDENTITY;
    who.number[0] = identity.change ? 1 : 0;
    who.number[1] = static_cast<std::int32_t>(identity.uid);
    who.number[2] = static_cast<std::int32_t>(identity.gid);
    if (!channel_send(mon.channel, who)) child_broke_protocol(mon, "channel closed at the start");
    resolve_local_host();
    const ChannelMessage host = text_message(ChannelMessage::HOST_NAME, local_host.data(),
                                             strnlen(local_host.data(), local_host.size()));
    if (!channel_send(mon.channel, host)) child_broke_protocol(mon, "channel closed at the start");
    resolve_peer_host(peer);

    LaunchSettings &launch = mon.launch;
    ChannelMessage m{};
    const long deadline = monotonic_ms() + LAUNCH_LIMIT_MS;
    while (!launch.requested) {
        if (!next_message(mon, m, deadline)) reap_child(mon);
        if (monitor_take(m, launch) == MonitorStep::violation)
            child_broke_protocol(mon, "message out of order or out of bounds");
    }
    client_cols = launch.cols;
    client_rows = launch.rows;
    client_tspeed = launch.tspeed;
    client_rspeed = launch.rspeed;
    mon.front_end = start_front_end(peer_host.data());
    audit_launch();
    // The master is the child's to read, but the monitor keeps its copy open: a slave of
    // the multiplexed ptys exists only while a master does, and the cleanup resets the
    // slave's mode and owner after the child (with its master) is gone. The front end is
    // hung up when the monitor ends, right after the cleanup.
    ChannelMessage launched{};
    launched.kind = ChannelMessage::LAUNCHED;
    (void)channel_send(mon.channel, launched);

    for (;;) {
        if (!next_message(mon, m, 0)) reap_child(mon);
        if (monitor_take(m, launch) != MonitorStep::more)
            child_broke_protocol(mon, "message out of order or out of bounds");
    }
}

}  // namespace korvind

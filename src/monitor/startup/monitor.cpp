// Privilege separation. The process the super-server started keeps root and becomes the
// monitor: it holds the pty and the records, starts the front end and writes the logout
// records, and never reads a byte from the client nor an answer of a name server.
// Everything that reads the client (the opening negotiation, terminal-type discovery,
// the relay and its traces) runs in the network child, an unprivileged and confined
// process that asks the monitor, over the channel, for the one thing it may not do
// itself: start the front end. The names are the resolver's (resolver.cpp). Whatever
// the child does, the monitor ends the session with its records once the front end has
// started.
//
//   super-server ── korvind (monitor, root) ── pty, utmp/wtmp, launch, cleanup
//                        │  channel: fixed-size messages
//                        ├── korvind (network child, unprivileged, confined)
//                        │        ── socket and pty master: the whole TELNET session
//                        │  pipe: two fixed-size answers
//                        └── korvind (resolver, unprivileged, confined) ── name servers
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "common/paths.h"
#include "common/signals.h"
#include "monitor/admission/admission.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"

namespace korvind {

namespace {

// The child must ask for the launch within the opening's own bound, and a little more;
// the peer's name is looked up within the same time.
constexpr long LAUNCH_LIMIT_MS = (OPENING_LIMIT_SECONDS + 5) * 1000L;
// Once the front end has ended (or the child has closed its end of the channel), the
// child drains what is left within its own bound; this one is the monitor's, a little
// longer, after which the child is killed and the session ends with its records.
constexpr long DRAIN_GRACE_MS = DRAIN_LIMIT_MS + 1000;
// A child whose channel closed during the opening is ending: it gets this long.
constexpr long CLOSED_CHANNEL_MS = 1000;

enum class Phase {
    opening,   // before the launch: no front end, no records yet
    running,   // the front end runs
    draining,  // the front end has ended or the channel is closed: a deadline runs
};

struct Monitor {
    int channel = -1;  // -1 once the child has closed it
    pid_t child = 0;
    pid_t front_end = 0;
    Phase phase = Phase::opening;
    long deadline = 0;
    // Declared hostile: nothing more of the child is read or acted on.
    bool hostile = false;
    LaunchSettings launch;
    Resolver resolver;
    bool host_name_sent = false;
    bool ended_by_monitor = false;  // the monitor killed the child, for this reason:
    EndHow cause = EndHow::child_ended;
    // The mask of the waits: the monitor's own with SIGCHLD and the stop signals open.
    sigset_t wait_mask{};
};

// A kernel without Landlock leaves the child's view of the file system open: said once
// a boot, by the first monitor that finds it so (a mark under the run directory).
void note_missing_landlock() {
    if (landlock_available()) return;
    const int mark = open(PATH_LANDLOCK_MARK, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (mark < 0) return;
    close(mark);
    syslog(LOG_WARNING,
           "the kernel has no Landlock: the network child's view of the file system is not "
           "restricted (its other limits hold)");
}

// Only wakes the monitor's wait: SIGCHLD's default disposition would not interrupt it.
extern "C" void wake_monitor(int) {}

// A stop signal, once the monitor serves the session: noted, and acted on by the wait,
// where the session can end in plain context with its audit line.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void note_stop(int) { stop_requested = 1; }

// ---- The monitor ----------------------------------------------------------------------

// A text of the child's leaves room for the terminator the monitor adds and holds no
// NUL; anything else is no text it sent honestly.
bool text_is_whole(const ChannelText &t) {
    return t.length < sizeof t.bytes && std::memchr(t.bytes, '\0', t.length) == nullptr;
}

// The text with its terminator, in the caller's buffer (text_is_whole has passed).
const char *terminated(const ChannelText &t, char (&buffer)[CHANNEL_TEXT_SIZE]) {
    std::memcpy(buffer, t.bytes, t.length);
    buffer[t.length] = '\0';
    return buffer;
}

const char *request_name(std::uint32_t kind);

MonitorStep refuse(LaunchSettings &launch, std::uint32_t kind, const char *field,
                   const char *rule) {
    std::snprintf(launch.refusal, sizeof launch.refusal, "%s (kind %u) %s: %s, %s",
                  request_name(kind), kind,
                  launch.requested ? "after the launch" : "in the opening", field, rule);
    return MonitorStep::violation;
}

// A line of the child for the system log: control bytes and DEL as octal escapes (and
// the backslash doubled), so no line can end early, hold another line, or carry a
// terminal's escape sequence; marked as the child's, so none can pose as the monitor's.
void log_child_line(int priority, const char *text, std::size_t length) {
    // A line's own end is no part of it.
    while (length > 0 && text[length - 1] == '\n') --length;
    char line[4 * CHANNEL_TEXT_SIZE + 1];
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            if (c == '\\') {
                line[n++] = '\\';
                line[n++] = '\\';
            } else {
                line[n++] = '\\';
                line[n++] = static_cast<char>('0' + (c >> 6));
                line[n++] = static_cast<char>('0' + ((c >> 3) & 7));
                line[n++] = static_cast<char>('0' + (c & 7));
            }
        } else {
            line[n++] = static_cast<char>(c);
        }
    }
    line[n] = '\0';
    syslog(priority, "%s%s", CHILD_LOG_TAG, line);
}

// The lines a child's log could not take.
void log_dropped_lines(LaunchSettings &launch) {
    if (launch.dropped == 0) return;
    syslog(LOG_WARNING, "%s%d more log lines were dropped", CHILD_LOG_TAG, launch.dropped);
    launch.dropped = 0;
}

// How the session ended, as far as the monitor can tell from the child's status.
EndHow end_cause(const Monitor &mon, int status) {
    const bool launched = mon.phase != Phase::opening;
    if (mon.ended_by_monitor) return mon.cause;
    if (!WIFEXITED(status)) return EndHow::child_ended;
    if (WEXITSTATUS(status) == 1) return launched ? EndHow::child_ended : EndHow::opening_failed;
    if (WEXITSTATUS(status) != CHILD_EXIT_CLEANUP) return EndHow::child_ended;
    // What the child says of the end: its own session's line, nothing more.
    if (mon.launch.child_end == static_cast<int>(ChildEnd::logout)) return EndHow::logout;
    if (mon.launch.child_end == static_cast<int>(ChildEnd::client_closed))
        return EndHow::client_closed;
    return launched && mon.front_end == 0 ? EndHow::front_end_ended : EndHow::network_ended;
}

[[noreturn]] void end_session(Monitor &mon, int status) {
    // The child is gone: the stop signals' cleanup has nobody left to kill.
    mon.child = 0;
    set_network_child(0);
    // What the child said before it ended is logged first, unless it was declared
    // hostile: then nothing it queued is believed.
    ChannelMessage m{};
    if (!mon.hostile && mon.channel >= 0)
        while (channel_receive(mon.channel, m, false) == 1)
            if (m.kind == kind_of(ChildRequest::log) ||
                m.kind == kind_of(ChildRequest::session_end))
                (void)monitor_take(m, mon.launch);
    log_dropped_lines(mon.launch);
    const SessionEnd end = session_end_now(end_cause(mon, status));
    audit_session_end(end);
    record_session_outcome(end.logged_in);
    const bool launched = mon.phase != Phase::opening;
    const bool normal = WIFEXITED(status) && WEXITSTATUS(status) == CHILD_EXIT_CLEANUP;
    // Before the launch there is no session to record, and a fatal end has told the
    // client and the log already. From the launch on, every end ends in the cleanup with
    // the records: they never depend on how the child went.
    if (!launched && WIFEXITED(status) && WEXITSTATUS(status) == 1) end_without_records();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        syslog(LOG_ERR,
               "network child killed by its filter (SIGSYS): it made a system call or used "
               "arguments outside its allowlist; the kernel's audit log names the call");
    else if (WIFSIGNALED(status))
        syslog(LOG_ERR, "network child killed by signal %d", WTERMSIG(status));
    else if (!normal && WEXITSTATUS(status) != 1)  // 1: a fatal end, logged by the child
        syslog(LOG_ERR, "network child exited with status %d", WEXITSTATUS(status));
    session_cleanup();
}

[[noreturn]] void reap_child(Monitor &mon) {
    int status = 0;
    while (waitpid(mon.child, &status, 0) < 0 && errno == EINTR) {
    }
    end_session(mon, status);
}

[[noreturn]] void end_child(Monitor &mon) {
    (void)kill(mon.child, SIGKILL);
    reap_child(mon);
}

[[noreturn]] void child_broke_protocol(Monitor &mon, const char *what,
                                       EndHow cause = EndHow::child_ended) {
    mon.hostile = true;
    mon.ended_by_monitor = true;
    mon.cause = cause;
    syslog(LOG_ERR, "network child broke the protocol: %s", what);
    end_child(mon);
}

// A service stop, a shutdown or an interrupt: the child is ended and the session with
// it, records written, as at any other end.
[[noreturn]] void end_on_stop(Monitor &mon) {
    mon.ended_by_monitor = true;
    mon.cause = EndHow::stop_signal;
    end_child(mon);
}

void start_draining(Monitor &mon) {
    if (mon.phase == Phase::draining) return;
    mon.phase = Phase::draining;
    mon.deadline = monotonic_ms() + DRAIN_GRACE_MS;
}

// Reaps whatever has ended: the front end (the child is told, and drains), the resolver,
// or the child.
void reap_ended(Monitor &mon) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == mon.child) end_session(mon, status);
        if (pid == mon.resolver.pid) resolver_ended(mon.resolver, status);
        if (pid == mon.front_end) {
            mon.front_end = 0;
            const ChannelMessage m = message_of(kind_of(MonitorNotice::front_end_ended));
            if (mon.channel >= 0) (void)channel_send(mon.channel, m);
            start_draining(mon);
        }
    }
}

void deadline_passed(Monitor &mon) {
    if (mon.phase == Phase::opening)
        child_broke_protocol(mon, "no launch within the opening's bound", EndHow::opening_bound);
    syslog(LOG_ERR, "network child did not end within the drain deadline");
    mon.ended_by_monitor = true;
    mon.cause = mon.front_end == 0 ? EndHow::front_end_ended : EndHow::child_ended;
    end_child(mon);
}

// The channel has closed while the child lives: it is ending, or it stalls. Either way
// it has a deadline now.
void channel_closed(Monitor &mon) {
    close(mon.channel);
    mon.channel = -1;
    if (mon.phase == Phase::opening) {
        mon.deadline = std::min(mon.deadline, monotonic_ms() + CLOSED_CHANNEL_MS);
        return;
    }
    start_draining(mon);
}

// One wait for the child's next message, taking in the resolver's answers, the deadlines
// and the ends of processes on the way; true when a message was read into m. SIGCHLD is
// open only while waiting, so ended processes are reaped between messages. No wait is
// without a bound but the one for a running front end, whose end is a SIGCHLD.
bool wait_once(Monitor &mon, ChannelMessage &m) {
    reap_ended(mon);
    const long now = monotonic_ms();
    if (mon.resolver.fd >= 0 && now >= mon.resolver.deadline) resolver_gave_up(mon.resolver);
    if (mon.deadline != 0 && now >= mon.deadline) deadline_passed(mon);
    long wake = mon.deadline;
    if (mon.resolver.fd >= 0 && (wake == 0 || mon.resolver.deadline < wake))
        wake = mon.resolver.deadline;
    struct timespec limit {};
    if (wake != 0) limit = timespec_from_ms(std::max(0L, wake - now));
    // The stop signals are open only here, so a stop is noted only here.
    struct pollfd pfd[2] = {{mon.channel, POLLIN, 0}, {mon.resolver.fd, POLLIN, 0}};
    const int r = ppoll(pfd, 2, wake != 0 ? &limit : nullptr, &mon.wait_mask);
    if (r < 0 && errno != EINTR) child_broke_protocol(mon, "poll of the channel failed");
    if (stop_requested) end_on_stop(mon);
    if (r <= 0) return false;
    if (pfd[1].revents != 0) resolver_answered(mon.resolver);
    if (pfd[0].revents == 0) return false;
    const int got = channel_receive(mon.channel, m, false);
    if (got == 0) channel_closed(mon);
    if (got == -1) child_broke_protocol(mon, "a message of a wrong size");
    return got == 1;
}

// The local name goes to the child as soon as the resolver has it (or has given up).
void hand_over_host_name(Monitor &mon) {
    if (mon.host_name_sent || !mon.resolver.local_done) return;
    ChannelMessage host = message_of(kind_of(MonitorNotice::host_name));
    set_channel_text(host.host_name.name, local_host.data(),
                     strnlen(local_host.data(), local_host.size()));
    // A child that has ended already (its peer left during the opening) cannot take it;
    // its end is reaped as any other.
    if (mon.channel >= 0) (void)channel_send(mon.channel, host);
    mon.host_name_sent = true;
}

void take(Monitor &mon, const ChannelMessage &m, MonitorStep expected) {
    const MonitorStep step = monitor_take(m, mon.launch);
    if (step == MonitorStep::violation) child_broke_protocol(mon, mon.launch.refusal);
    if (step != expected && step != MonitorStep::more)
        child_broke_protocol(mon, "an unexpected step");
}

// ---- What the monitor takes from the child: one row per request ------------------------
// Each handler checks every field of its payload; the table checks the phase and the
// once-ness. A refusal names the request, the phase, the field and the rule.

MonitorStep take_variable(const ChannelMessage &m, LaunchSettings &launch) {
    const SetVariable &v = m.set_variable;
    const char *name = client_variable_name(v.variable);
    if (name == nullptr) return refuse(launch, m.kind, "variable", "not a variable's number");
    if (!text_is_whole(v.value))
        return refuse(launch, m.kind, "value", "longer than its room or holds a NUL");
    char buffer[CHANNEL_TEXT_SIZE];
    const char *value = terminated(v.value, buffer);
    // The rules the child applies; a child that broke them is not believed.
    if (std::strcmp(name, "DISPLAY") == 0 && !display_acceptable(value))
        return refuse(launch, m.kind, "value", "not a display");
    if (std::strcmp(name, "TERM") == 0) {
        if (!terminal_name_acceptable(value))
            return refuse(launch, m.kind, "value", "not a terminal name");
        launch.term_set = true;
    }
    set_client_variable(name, value);
    return MonitorStep::more;
}

MonitorStep take_launch(const ChannelMessage &m, LaunchSettings &launch) {
    const LaunchRequest &l = m.launch;
    if (!launch.term_set) return refuse(launch, m.kind, "kind", "only after TERM");
    if (l.cols < 0 || l.cols > 65535) return refuse(launch, m.kind, "cols", "outside 0 to 65535");
    if (l.rows < 0 || l.rows > 65535) return refuse(launch, m.kind, "rows", "outside 0 to 65535");
    if (!launch_speed_acceptable(l.tspeed))
        return refuse(launch, m.kind, "tspeed", "not a launch speed");
    if (!launch_speed_acceptable(l.rspeed))
        return refuse(launch, m.kind, "rspeed", "not a launch speed");
    launch.cols = l.cols;
    launch.rows = l.rows;
    launch.tspeed = l.tspeed;
    launch.rspeed = l.rspeed;
    launch.requested = true;
    return MonitorStep::launch;
}

MonitorStep take_log(const ChannelMessage &m, LaunchSettings &launch) {
    const LogLine &l = m.log;
    if (!text_is_whole(l.line))
        return refuse(launch, m.kind, "line", "longer than its room or holds a NUL");
    if (l.priority < LOG_ERR || l.priority > LOG_DEBUG)
        return refuse(launch, m.kind, "priority", "not a priority from LOG_ERR to LOG_DEBUG");
    if (launch.logged >= CHILD_LOG_LINES_MAX) {
        ++launch.dropped;
        return MonitorStep::more;
    }
    ++launch.logged;
    log_child_line(l.priority, l.line.bytes, l.line.length);
    return MonitorStep::more;
}

MonitorStep take_session_end(const ChannelMessage &m, LaunchSettings &launch) {
    const int how = m.session_end.how;
    if (how != static_cast<int>(ChildEnd::logout) &&
        how != static_cast<int>(ChildEnd::client_closed))
        return refuse(launch, m.kind, "how", "not an end the child can tell");
    launch.child_end = how;
    return MonitorStep::more;
}

// When a request may come: before the launch (the opening), after it, or in both.
enum : unsigned { BEFORE_LAUNCH = 1, AFTER_LAUNCH = 2, ANY_PHASE = 3 };

struct RequestRule {
    ChildRequest kind;
    const char *name;
    unsigned phases;
    bool once;
    MonitorStep (*take)(const ChannelMessage &, LaunchSettings &);
};

constexpr RequestRule request_rules[] = {
    {ChildRequest::set_variable, "SET_VARIABLE", BEFORE_LAUNCH, false, take_variable},
    {ChildRequest::launch, "LAUNCH", BEFORE_LAUNCH, true, take_launch},
    {ChildRequest::log, "LOG", ANY_PHASE, false, take_log},
    {ChildRequest::session_end, "SESSION_END", ANY_PHASE, true, take_session_end},
};
// The once-ness is kept as one bit a kind.
static_assert(kind_of(ChildRequest::session_end) < 32);

const RequestRule *rule_for(std::uint32_t kind) {
    for (const RequestRule &r : request_rules)
        if (kind_of(r.kind) == kind) return &r;
    return nullptr;
}

const char *request_name(std::uint32_t kind) {
    const RequestRule *rule = rule_for(kind);
    return rule != nullptr ? rule->name : "no request of the child";
}

}  // namespace

MonitorStep monitor_take(const ChannelMessage &m, LaunchSettings &launch) {
    const RequestRule *rule = rule_for(m.kind);
    if (rule == nullptr) return refuse(launch, m.kind, "kind", "not a request of the child");
    const unsigned phase = launch.requested ? AFTER_LAUNCH : BEFORE_LAUNCH;
    if ((rule->phases & phase) == 0)
        return refuse(launch, m.kind, "kind",
                      launch.requested ? "only before the launch" : "only after the launch");
    const unsigned bit = 1U << m.kind;
    if (rule->once && (launch.taken & bit) != 0) return refuse(launch, m.kind, "kind", "only once");
    const MonitorStep step = rule->take(m, launch);
    if (step != MonitorStep::violation) launch.taken |= bit;
    return step;
}

NetworkChildStart serve_separated(const struct sockaddr_storage &peer) {
    const long started = monotonic_ms();
    // The user the child and the resolver become, found before either exists: both take
    // it from the memory they start with.
    ChildIdentity identity;
    const IdentityLookup found = look_up_child_identity(SEPARATION_USER, identity);
    if (found != IdentityLookup::found) {
        const char *problem = found == IdentityLookup::root ? "has user id 0" : "does not exist";
        syslog(LOG_ERR, "privilege separation user %s %s", SEPARATION_USER, problem);
        char text[128];
        std::snprintf(text, sizeof text, "Privilege separation user %s %s", SEPARATION_USER,
                      problem);
        fatal_error(net_fd, text);
    }
    int ends[2];
    if (!open_channel(ends)) fatal_syserror(net_fd, "socketpair");
    // SIGCHLD stays blocked outside the monitor's waits, so no end is missed. The stop
    // signals are held off across the fork: from here on each process takes them its own
    // way (the child unblocks them once its handler is in place; the monitor only in its
    // waits).
    Monitor mon;
    sigset_t held = stop_signals();
    sigaddset(&held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held, &mon.wait_mask);
    sigdelset(&mon.wait_mask, SIGCHLD);
    for (int sig : STOP_SIGNALS) sigdelset(&mon.wait_mask, sig);

    const pid_t child = fork();
    if (child < 0) fatal_syserror(net_fd, "fork");
    if (child == 0) {
        close(ends[0]);
        return NetworkChildStart{ends[1], identity};
    }
    close(ends[1]);
    // The names are looked up while the child is confined and the client answers.
    start_resolver(mon.resolver, identity, peer, started);
    mon.channel = ends[0];
    mon.child = child;
    mon.deadline = started + LAUNCH_LIMIT_MS;
    set_network_child(child);
    (void)install_signal(SIGCHLD, wake_monitor, SA_NOCLDSTOP);
    // From here on the stop signals are taken only while the monitor waits (they were the
    // cleanup's own handler until now).
    for (int sig : STOP_SIGNALS) (void)install_signal(sig, note_stop);
    // Off the child's way: what the log says of the connection and of the kernel.
    audit_connection();
    note_missing_landlock();

    LaunchSettings &launch = mon.launch;
    ChannelMessage m{};
    while (!launch.requested) {
        hand_over_host_name(mon);
        if (wait_once(mon, m)) take(mon, m, MonitorStep::launch);
    }
    // The peer's name, or its address once the resolver's bound has passed.
    while (!mon.resolver.peer_done) {
        hand_over_host_name(mon);
        if (wait_once(mon, m)) take(mon, m, MonitorStep::more);
    }
    hand_over_host_name(mon);  // the child takes it before LAUNCHED
    stop_resolver(mon.resolver);
    client_cols = launch.cols;
    client_rows = launch.rows;
    client_tspeed = launch.tspeed;
    client_rspeed = launch.rspeed;
    mon.front_end = start_front_end(peer_host.data());
    mon.phase = Phase::running;
    mon.deadline = 0;
    // The master is the child's to read, but the monitor keeps its copy open: a slave of
    // the multiplexed ptys exists only while a master does, and the cleanup resets the
    // slave's mode and owner after the child (with its master) is gone. The front end is
    // hung up when the monitor ends, right after the cleanup.
    const ChannelMessage launched = message_of(kind_of(MonitorNotice::launched));
    if (mon.channel >= 0) (void)channel_send(mon.channel, launched);
    audit_launch();

    for (;;)
        if (wait_once(mon, m)) take(mon, m, MonitorStep::more);
}

}  // namespace korvind

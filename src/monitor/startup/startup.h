// The monitor's start-up and its session: from the accepted connection to the fork of
// the network child, then the monitor's reading of the child until the end.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>

#include "common/channel.h"
#include "common/common.h"

namespace korvind {

// ---- command_line.cpp ----
// The process the super-server started: command line, connection acceptance, then
// session_start. Returns only in the network child it forks, with what the child starts
// from (main hands that to network_child_main); the monitor itself never returns.
NetworkChildStart monitor_main(int argc, char **argv);

// ---- session.cpp ----
// peer is the address getpeername gave: IPv4, or IPv6 when a launcher listens on a
// dual-stack socket (a mapped IPv4 address is treated as IPv4).
NetworkChildStart session_start(const struct sockaddr_storage &peer);

// ---- monitor.cpp ----
// Serves the connection as two processes: this one stays the monitor, a confined child
// runs everything that reads the client. Returns only in the child.
// The monitor looks up the separation user while the child starts, hands it to the child
// and starts the resolver for the names; without the user (or with one of user id 0) the
// session ends before anything is read.
NetworkChildStart serve_separated(const struct sockaddr_storage &peer);
// Fills local_host: the host's name, canonical when the resolver knows it.
void resolve_local_host();
// Fills local_host with the name the kernel has, looking nothing up.
void kernel_local_host();
// Every line the network child logs starts with this; at most this many are logged per
// session, then one line says how many more were dropped.
inline constexpr const char *CHILD_LOG_TAG = "[network child] ";
inline constexpr int CHILD_LOG_LINES_MAX = 32;

// ---- resolver.cpp ----
// The resolver process, as the monitor sees it.
struct Resolver {
    pid_t pid = 0;
    int fd = -1;              // its answers; -1 once it has nothing more to say
    long deadline = 0;        // on the monotonic clock, in milliseconds
    bool local_done = false;  // local_host is final
    bool peer_done = false;   // peer_host is final
};
// Sets local_host to the kernel's host name and peer_host to the peer's address, then
// starts the resolver (confined as identity says) to better them within its bound.
void start_resolver(Resolver &resolver, const ChildIdentity &identity,
                    const struct sockaddr_storage &peer, long started_ms);
// Reads one answer, checks it and keeps what passes.
void resolver_answered(Resolver &resolver);
// The bound has passed or the resolver broke a rule: the names stay as they are.
void resolver_gave_up(Resolver &resolver);
// The resolver's process has been reaped, with this wait status.
void resolver_ended(Resolver &resolver, int status);
// Ends the resolver, whatever it is doing.
void stop_resolver(Resolver &resolver);

// ---- monitor.cpp: the monitor's reading of the child, which the tests drive too ----
// What the monitor has of the launch the child asks for.
struct LaunchSettings {
    bool term_set = false;
    bool requested = false;
    int cols = 0, rows = 0, tspeed = 0, rspeed = 0;
    int child_end = 0;   // the ChildEnd the child reported, 0 none
    unsigned taken = 0;  // a bit for each kind of request taken, for the once-only ones
    int logged = 0;      // the child's lines logged so far
    int dropped = 0;     // and those past CHILD_LOG_LINES_MAX, not logged yet said
    // Why the last message was refused: its kind, the phase, the field and the rule.
    char refusal[160] = "";
};
enum class MonitorStep { more, launch, violation };
// One message of the network child, checked as the untrusted input it is and acted on:
// a variable for the front end's environment, the launch, a log line, a filter's report.
MonitorStep monitor_take(const ChannelMessage &message, LaunchSettings &launch);
// Fills peer_host from the peer's address: the reverse name only when it resolves back
// to that address and fits whole, else the numeric address.
void resolve_peer_host(const struct sockaddr_storage &peer);
// Its two halves: the confirmed name into peer_host (false, and peer_host untouched, when
// there is none), and the numeric address.
bool confirmed_peer_name(const struct sockaddr_storage &peer);
void numeric_peer_host(const struct sockaddr_storage &peer);

}  // namespace korvind

// Session start-up: from the accepted connection to the relay loop.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

namespace korvind {

// ---- command_line.cpp ----
// The whole of start-up: command line, connection acceptance, then session_start.
[[noreturn]] void daemon_main(int argc, char **argv);

// ---- session.cpp ----
// peer is the address getpeername gave: IPv4, or IPv6 when a launcher listens on a
// dual-stack socket (a mapped IPv4 address is treated as IPv4).
[[noreturn]] void session_start(const struct sockaddr_storage &peer);

// ---- monitor.cpp ----
// Serves the connection as two processes: this one stays the monitor, a confined child
// runs everything that reads the client. Never returns.
// The monitor looks up the separation user and the names (resolve_local_host,
// resolve_peer_host) while the child starts and is confined, and hands it the user and
// the local name; without the user the session ends before anything is read.
[[noreturn]] void serve_separated(const struct sockaddr_storage &peer);
// Fills local_host: the host's name, canonical when the resolver knows it.
void resolve_local_host();

// ---- terminal_type.cpp ----
// Terminal-type discovery in two halves: the first requests are queued, then the answers
// are awaited and the terminal type settled, so that start-up can do work of its own
// while the requests travel.
void request_terminal_information();
void await_terminal_information();
// A terminal name is letters, digits and "-._+"; a type with any other byte is never
// looked up nor exported as TERM.
bool terminal_name_acceptable(const char *name);

// Test hooks: pieces of session.cpp and terminal_type.cpp that only the tests call -----
// Both halves of terminal-type discovery in a row.
void discover_terminal_type();
// What the monitor has of the launch the child asks for.
struct LaunchSettings {
    bool term_set = false;
    bool requested = false;
    int cols = 0, rows = 0, tspeed = 0, rspeed = 0;
    int violation = -1;  // the call the child's filter stopped, -1 none
};
enum class MonitorStep { more, launch, violation };
struct ChannelMessage;
// One message of the network child, checked as the untrusted input it is and acted on:
// a variable for the front end's environment, the launch, a log line, a filter's report.
MonitorStep monitor_take(const ChannelMessage &message, LaunchSettings &launch);
// Fills peer_host from the peer's address: the reverse name only when it resolves back
// to that address and fits whole, else the numeric address.
void resolve_peer_host(const struct sockaddr_storage &peer);

}  // namespace korvind

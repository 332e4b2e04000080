// The ways out of a session: fatal reports and the session cleanup with its logout
// records. Everything above may end the session through these.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace korvind {

// ---- fatal.cpp ----
// Writes "korvind: TEXT.\r\n" to fd, sleeps one second, exits with status 1.
[[noreturn]] void fatal_error(int fd, const char *text);
// The same with "WHAT: strerror(errno)\r\n" as the text.
[[noreturn]] void fatal_syserror(int fd, const char *what);

// ---- cleanup.cpp ----
// Ends the session: logout records, device modes reset, socket shut down, exit 1.
// Uses async-signal-safe calls only and runs at most once. In the monitor it first ends
// the network child; the network child itself leaves the records to the monitor and
// exits with CHILD_EXIT_CLEANUP.
[[noreturn]] void session_cleanup(int sig);
// The network child the cleanup ends; 0 when there is none (any more).
void set_network_child(pid_t pid);

// How the network child ends: 1 as every fatal end (no records, as a daemon without a
// monitor would have ended), CHILD_EXIT_CLEANUP through the session cleanup.
inline constexpr int CHILD_EXIT_CLEANUP = 2;

// What a service stop, a shutdown or an interrupt at the terminal sends: each ends the
// session through session_cleanup, as the end of the front end does, once
// end_session_on_stop_signals has run.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT};
void end_session_on_stop_signals();
// The set of STOP_SIGNALS, for code that must hold them off for a moment.
sigset_t stop_signals();

}  // namespace korvind

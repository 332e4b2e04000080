// The ways out, one per kind of end; everything above ends the process through these:
//
//   refuse_to_start     before any connection is served: the reason is on stderr
//   fatal_error         a condition the session cannot go on from, told to the client
//   end_without_records a connection that never became a session (the peer went away or
//                       stalled during the opening, an impossible state): logged only
//   session_cleanup     the end of a session: logout records, device reset, shutdown
//
// Every one exits with status 1, as the super-server expects of an ended session.
// fatal_error and session_cleanup keep the daemon's long-standing names.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "platform/platform.h"

namespace korvind {

// ---- fatal.cpp ----
// Exits with status 1; the caller has written why to stderr.
[[noreturn]] void refuse_to_start();
// Logs the line (format as for printf) when format is not nullptr, and exits with status
// 1. Nothing reaches the client.
[[noreturn]] void end_without_records(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Writes "korvind: TEXT.\r\n" to fd, sleeps one second, exits with status 1.
[[noreturn]] void fatal_error(int fd, const char *text);
// The same with "WHAT: strerror(errno)\r\n" as the text.
[[noreturn]] void fatal_syserror(int fd, const char *what);

// ---- cleanup.cpp ----
// Ends the session: logout records, device modes reset, socket shut down, exit 1.
// Uses async-signal-safe calls only and runs at most once. In the monitor it first ends
// the network child; the network child itself leaves the records to the monitor and
// exits with CHILD_EXIT_CLEANUP.
[[noreturn]] void session_cleanup();
// In the network child: how the session is ending, which the cleanup tells the monitor
// for its audit line. Set just before session_cleanup; the last call counts.
void note_session_end(ChildEnd how);
// session_cleanup as a signal handler.
extern "C" void session_cleanup_on_signal(int sig);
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

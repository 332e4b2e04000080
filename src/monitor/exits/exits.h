// The monitor's end of a session. The ends without records (refuse_to_start,
// fatal_error, end_without_records) are common to both processes; this is the one with
// them:
//
//   session_cleanup     logout records, device reset, shutdown; the daemon's
//                       long-standing name
//
// It exits with status 1, as the super-server expects of an ended session.
#pragma once

#include <sys/types.h>

namespace korvind {

// ---- cleanup.cpp ----
// Ends the session: the network child ended, logout records, device modes reset, socket
// shut down, exit 1. Uses async-signal-safe calls only and runs at most once.
[[noreturn]] void session_cleanup();
// session_cleanup as a signal handler.
extern "C" void session_cleanup_on_signal(int sig);
// The network child the cleanup ends; 0 when there is none (any more).
void set_network_child(pid_t pid);
// Each of STOP_SIGNALS ends the session through session_cleanup from now on.
void end_session_on_stop_signals();

}  // namespace korvind

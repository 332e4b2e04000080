// The network child's own ends of its session: its channel to the monitor, its log, which
// the monitor writes, and the ways it leaves. The child holds no right to the records:
// whatever way it ends, the monitor closes the session.
#pragma once

#include "common/channel.h"

namespace korvind {

// ---- child_end.cpp ----
// The child's end of the channel, set once by the child's start (tests set a socket pair
// of their own, whose other end plays the monitor).
void set_monitor_channel(int fd);
int monitor_channel();
// A line for the system log, as a LOG message that the monitor logs: the child has no
// socket to the system log.
void session_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Logs the line (format as for printf) and exits with status 1: a connection that never
// became a session, or a child whose monitor has gone. Nothing reaches the client.
[[noreturn]] void end_without_records(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The monitor's next notice, which must be this one; anything else means the monitor has
// gone or ends the session itself, and the connection ends without records.
ChannelMessage await_notice(MonitorNotice notice);
// How the session is ending, which the child tells the monitor for its audit line. Set
// just before leave_session; the last call counts.
void note_session_end(ChildEnd how);
// The child's part of the session's end (the daemon's long-standing session_cleanup is
// the monitor's): says how the session ended, when noted, and exits with
// CHILD_EXIT_CLEANUP, leaving the records to the monitor. Async-signal-safe.
[[noreturn]] void leave_session();
// A state the decoder's table does not have: a fault of korvind's own, told on the
// standard output and logged, and the end without records.
[[noreturn]] void decoder_panic(int state);
// leave_session as a signal handler, for STOP_SIGNALS.
extern "C" void leave_session_on_signal(int sig);

}  // namespace korvind

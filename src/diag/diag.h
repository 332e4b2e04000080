// Diagnostics, errors and shutdown: fatal reports, session cleanup with login records,
// and the trace text of the -D options.
#pragma once

#include <cstdint>

namespace korvind {

// ---- fatal.cpp ----
// Writes "korvind: TEXT.\r\n" to fd, sleeps one second, exits with status 1.
[[noreturn]] void fatal_error(int fd, const char *text);
// The same with "WHAT: strerror(errno)\r\n" as the text.
[[noreturn]] void fatal_syserror(int fd, const char *what);

// ---- cleanup.cpp ----
// Ends the session: logout records, device modes reset, socket shut down, exit 1.
// Uses async-signal-safe calls only and runs at most once.
[[noreturn]] void session_cleanup(int sig);

// ---- login_records.cpp ----
// Marks every live utmp entry of line (the name after "/dev/") dead; 1 if any was.
int utmp_mark_dead(const char *line);
// Appends one record to wtmp: USER_PROCESS when user is not empty, else DEAD_PROCESS.
void wtmp_append(const char *line, const char *user, const char *host);

// ---- names.cpp ----
// Name of an option code (0-38) or command code (236-255), nullptr for any other code.
const char *option_or_command_name(unsigned code);
const char *option_name(unsigned code);   // 0-38, else nullptr
const char *command_name(unsigned code);  // 236-255, else nullptr
const char *slc_name(unsigned code);      // 0-18, else nullptr

// ---- trace.cpp ----
// "MESSAGE NAME\r\n" (or the code in decimal) at net_out_front.
void trace_option(const char *message, unsigned code);
// Hexadecimal and text dump of count bytes, 20 to a line.
void trace_data(const char *label, const std::uint8_t *data, int count);

// ---- trace_suboption.cpp ----
// Decoded text of one suboption; direction '<' received, '>' sent, 0 nested.
void trace_suboption(int direction, const std::uint8_t *data, int length);

}  // namespace korvind

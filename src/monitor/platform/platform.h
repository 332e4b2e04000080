// The monitor's platform layer: what a port to another system replaces on the root side.
// Pseudo-terminal allocation, the login record layout, the descriptors a launcher left
// open. (The terminal ioctls, the clock and the confinement are common/'s.) Nothing here
// ends the process: failures are returned to the layers above, which decide.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace korvind {

// ---- descriptors.cpp ----
// Closes every descriptor above 2: at start-up, before the daemon opens any of its own,
// they can only be what a launcher left open by mistake.
void close_inherited_descriptors();

// ---- pty.cpp ----
// Opens a free pty master and leaves line_name naming its slave; -1 when none is free.
// Tries the statically named pairs first and falls back to /dev/ptmx when the first
// static master does not exist.
int allocate_pty();
// Gives the slave to root, mode 0600, and opens it (not as controlling terminal).
int open_pty_slave(const char *path);

// ---- login_records.cpp ----
// Marks every live utmp entry of line (the name after "/dev/") dead; true if any was.
bool utmp_mark_dead(const char *line);
// Appends one record to wtmp: USER_PROCESS when user is not empty, else DEAD_PROCESS.
void wtmp_append(const char *line, const char *user, const char *host);

// Test hooks: the static-name scan over a device directory of fixtures ----------------
// The daemon passes "/dev": returns the master's descriptor and writes the slave's path
// into slave_path, or -1.
int scan_static_ptys(const char *dev_dir, char *slave_path, std::size_t slave_path_size);

}  // namespace korvind

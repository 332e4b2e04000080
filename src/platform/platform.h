// The platform layer: everything a port to another system replaces. Pseudo-terminal
// allocation, the login record layout, the terminal ioctls and the clock, the channel
// between the monitor and the network child, and the confinement of the child and the
// resolver. Nothing here ends the process: failures are returned to the layers above,
// which decide.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace korvind {

// ---- channel.cpp ----
// The messages between the monitor, which keeps the privileges, and the network child,
// which reads the client: the child's requests and the monitor's notices, two kinds of
// one channel told apart by their numbers, each with a payload of its own. Every message
// has one size on the wire, whatever its kind, and is read whole or not at all.
enum class ChildRequest : std::uint32_t {
    set_variable = 1,  // a variable for the front end's environment
    launch = 2,        // start the front end, with the terminal's settings
    log = 3,           // a line for the system log
    session_end = 4,   // how the session ended, as only the child can tell
};
enum class MonitorNotice : std::uint32_t {
    launched = 11,         // the front end is running
    front_end_ended = 12,  // the front end has ended
    host_name = 13,        // the local host's name, for the banner and the AYT answer
};
inline constexpr std::size_t CHANNEL_TEXT_SIZE = 512;
// A text of the channel: length bytes, without a terminator, which the reader adds.
struct ChannelText {
    std::uint32_t length;
    char bytes[CHANNEL_TEXT_SIZE];
};
struct SetVariable {
    std::int32_t variable;  // the number of a client variable (client_variable_name)
    ChannelText value;
};
struct LaunchRequest {
    std::int32_t cols, rows;      // the client's window
    std::int32_t tspeed, rspeed;  // launch_speed's values
};
struct LogLine {
    std::int32_t priority;
    ChannelText line;
};
struct SessionEndReport {
    std::int32_t how;  // a ChildEnd
};
struct HostName {
    ChannelText name;
};
struct ChannelMessage {
    std::uint32_t kind;  // a ChildRequest or a MonitorNotice
    union {
        SetVariable set_variable;
        LaunchRequest launch;
        LogLine log;
        SessionEndReport session_end;
        HostName host_name;
    };
};
static_assert(sizeof(ChannelMessage) == 4 + 4 + 4 + CHANNEL_TEXT_SIZE, "one size on the wire");
inline constexpr std::uint32_t kind_of(ChildRequest r) { return static_cast<std::uint32_t>(r); }
inline constexpr std::uint32_t kind_of(MonitorNotice n) { return static_cast<std::uint32_t>(n); }
// What the network child can tell of its session's end that the monitor cannot see.
enum class ChildEnd : std::int32_t { none = 0, logout = 1, client_closed = 2 };
// A message of this kind with nothing else in it.
inline ChannelMessage message_of(std::uint32_t kind) {
    ChannelMessage m{};
    m.kind = kind;
    return m;
}
// Copies text (cut to what the channel's texts hold) into a channel text.
void set_channel_text(ChannelText &to, const char *text, std::size_t length);
// A socket pair for the channel, close-on-exec; false on failure (errno says why).
bool open_channel(int ends[2]);
// Makes this process the network child, fd its end of the channel.
void become_network_child(int fd);
// The child's end of the channel, or -1 in any process that is not the network child.
int network_child_channel();
bool channel_send(int fd, const ChannelMessage &message);
// 1 a message, 0 the other end has closed, -2 none there (when not waiting), -1 an error
// or a packet of any other size.
int channel_receive(int fd, ChannelMessage &message, bool wait);
// syslog, or in the network child a LOG message that the monitor logs.
void session_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- confinement.cpp ----
// Who the network child and the resolver become: the separation user when the daemon
// runs as root; nobody else otherwise (a daemon started by a user keeps that user, and
// the rest of the confinement).
struct ChildIdentity {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};
enum class IdentityLookup { found, missing, root };
// missing when the daemon runs as root and the user does not exist, root when it exists
// with user id 0.
IdentityLookup look_up_child_identity(const char *user, ChildIdentity &identity);
// The most descriptors each process may have open: the network child holds the socket,
// the pty master, the channel, 1 and 2, and briefly the issue files of a banner and a
// file of the terminal database or its library; the resolver a few sockets and files.
inline constexpr unsigned NETWORK_CHILD_OPEN_FILES = 32;
inline constexpr unsigned RESOLVER_OPEN_FILES = 32;
// Takes the identity, drops every capability and supplementary group, sets no_new_privs,
// makes the process not dumpable, puts 1 and 2 on /dev/null, limits its open files (and
// allows it no file size and no core), restricts its view of the file system to what it
// reads, and installs its system-call filter. nullptr when all went well, else the step
// that failed (errno says why). On a kernel without Landlock the rest is in place all the
// same; the monitor says so in the log (landlock_available).
const char *confine_network_child(const ChildIdentity &identity);
const char *confine_resolver(const ChildIdentity &identity);
// Whether the running kernel has Landlock at all.
bool landlock_available();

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
// Marks every live utmp entry of line (the name after "/dev/") dead; 1 if any was.
int utmp_mark_dead(const char *line);
// Appends one record to wtmp: USER_PROCESS when user is not empty, else DEAD_PROCESS.
void wtmp_append(const char *line, const char *user, const char *host);

// ---- terminal.cpp ----
// Bits of the control byte that packet mode puts before each read of the master.
inline constexpr std::uint8_t PTY_PKT_FLUSHWRITE = TIOCPKT_FLUSHWRITE;
inline constexpr std::uint8_t PTY_PKT_STOP = TIOCPKT_NOSTOP | TIOCPKT_DOSTOP;
inline constexpr std::uint8_t PTY_PKT_DOSTOP = TIOCPKT_DOSTOP;

// Drops the controlling terminal of the process, if it has one.
void give_up_controlling_tty();
// Makes fd the controlling terminal of the (new) session; the ioctl's result.
int take_controlling_tty(int fd);
void set_window_size(int fd, int rows, int cols);
// Packet mode on a pty master: each read starts with a control byte.
void set_packet_mode(int fd);
void set_nonblocking(int fd);

// ---- terminal_database.cpp ----
// Loads the terminfo library, once; a session that never looks a type up never loads it.
// Start-up calls this while it waits for the client, to take the load off the wait that
// follows.
void load_terminal_database();
// What the database knows of the type name: 1 an entry, 0 none, -1 no database at all
// (or no library to read one).
int terminal_database_entry(const char *name);

// Milliseconds of a clock that never goes back.
long monotonic_ms();
// A duration in milliseconds (>= 0) as a timespec, for the waits that take one.
timespec timespec_from_ms(long ms);

// Test hooks: the static-name scan over a device directory of fixtures ----------------
// The daemon passes "/dev": returns the master's descriptor and writes the slave's path
// into slave_path, or -1.
int scan_static_ptys(const char *dev_dir, char *slave_path, std::size_t slave_path_size);

}  // namespace korvind

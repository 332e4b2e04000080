// What both processes of a session share besides the channel: how the unprivileged
// processes are confined, the terminal ioctls and the clock, the ends without records,
// the front end's environment and the rules for what the child hands the monitor, which
// the child applies and the monitor checks again. The monitor's code lives in monitor/,
// the network child's in network/; neither includes nor links the other.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace korvind {

// ---- confinement.cpp: the network child and the resolver ----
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

// ---- terminal.cpp: terminal ioctls, the clock, writes to the client ----
// One send to the client that a peer who has gone cannot turn into SIGPIPE (the session
// must end with status 1 and, once launched, its records); only a descriptor that is no
// socket (the slave, a pipe in a test harness) takes a plain write. send's result.
ssize_t send_to_client(int fd, const void *bytes, std::size_t n);
// Drops the controlling terminal of the process, if it has one.
void give_up_controlling_tty();
// Makes fd the controlling terminal of the (new) session; the ioctl's result.
int take_controlling_tty(int fd);
void set_window_size(int fd, int rows, int cols);
// Packet mode on a pty master: each read starts with a control byte.
void set_packet_mode(int fd);
void set_nonblocking(int fd);

// Milliseconds of a clock that never goes back.
long monotonic_ms();
// A duration in milliseconds (>= 0) as a timespec, for the waits that take one.
timespec timespec_from_ms(long ms);

// What a new network child starts from: its end of the channel and who it becomes.
struct NetworkChildStart {
    int channel = -1;
    ChildIdentity identity;
};

// ---- fatal.cpp: the ends without a session to record ----
// Exits with status 1; the caller has written why to stderr.
[[noreturn]] void refuse_to_start();
// Exits with status 1, nothing logged and nothing told.
[[noreturn]] void end_without_records();
// Writes "korvind: TEXT.\r\n" to fd, sleeps one second, exits with status 1.
[[noreturn]] void fatal_error(int fd, const char *text);
// The same with "WHAT: strerror(errno)\r\n" as the text.
[[noreturn]] void fatal_syserror(int fd, const char *what);

// ---- signals: what ends a session from outside ----
// What a service stop, a shutdown or an interrupt at the terminal sends: each ends the
// session, with its records, as the end of the front end does.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT};
// The set of STOP_SIGNALS, for code that must hold them off for a moment.
inline sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
    return set;
}

// ---- environment.cpp ----
// The front end's environment, a record handed to execve (session_environ), never the
// process environment: the inherited TZ entry, then the variables a client may set, in
// the order setenv would keep them. Its memory is fixed, whatever a client sends.
void reset_environment();
// True when a client may set the variable: "TERM", "DISPLAY", "USER", "LOGNAME",
// "POSIXLY_CORRECT", exactly; false for any other name.
bool env_name_allowed(const char *name);
// The name of the variable of a slot number, nullptr for a number that is none.
const char *client_variable_name(int number);
// A display is printable ASCII without spaces; anything else (a line end, a control
// sequence) would reach the login program's and the user's environment as sent.
bool display_acceptable(const char *display);
// Sets or removes one of those variables; other names are ignored, and so is a DISPLAY
// that display_acceptable refuses.
void set_client_variable(const char *name, const char *value);
void unset_client_variable(const char *name);
// Once the front end has started its environment is fixed: later changes are dropped.
void freeze_environment();
// The value a client set for the variable, nullptr when it set none.
const char *client_variable(const char *name);
// The k-th variable a client set, in setenv's order: its number, and its value in
// *value; -1 past the last one.
int client_variable_at(std::size_t k, const char **value);

// The front end's environment: TZ, one entry per client variable, the end mark.
inline constexpr std::size_t SESSION_ENVIRON_SIZE = 7;
extern std::array<char *, SESSION_ENVIRON_SIZE> session_environ;

// ---- rules.cpp: what the child hands the monitor, checked on both sides ----
// A speed as the launch carries it to the monitor: 0 for none (the slave then gets 9600)
// and at most LAUNCH_SPEED_MAX, above which every speed sets the same code; the slave's
// speed is the same as with the speed itself.
inline constexpr int LAUNCH_SPEED_MAX = 38401;
int launch_speed(int speed);
bool launch_speed_acceptable(int speed);
// The speed code for a speed in bits per second: the first row not below it.
speed_t speed_code_for(int speed);
// A terminal name is letters, digits and "-._+"; a type with any other byte is never
// looked up nor exported as TERM.
bool terminal_name_acceptable(const char *name);

}  // namespace korvind

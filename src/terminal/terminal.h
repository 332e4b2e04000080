// The terminal layer: the working copy of the pty's attributes and the special
// characters, the slave as the child's terminal, and the launch of the login front end.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvind {

// ---- modes.cpp ----
// Every change of the pty's attributes is load, change, store.
void load_term_modes();   // tcgetattr(pty_fd) into term_modes, copy into term_modes_saved
void store_term_modes();  // tcsetattr(pty_fd, TCSANOW) only if term_modes changed
void set_echo(int on);
void set_binary_in(int on);
void set_binary_out(int on);
void set_input_speed(int speed);
void set_output_speed(int speed);
// A speed as the launch carries it to the monitor: 0 for none (the slave then gets 9600)
// and at most LAUNCH_SPEED_MAX, above which every speed sets the same code; the slave's
// speed is the same as with the speed itself.
inline constexpr int LAUNCH_SPEED_MAX = 38401;
int launch_speed(int speed);
bool launch_speed_acceptable(int speed);

// ---- slc.cpp ----
void load_slc_defaults();

// ---- slave.cpp ----
// Child only: opens the slave, applies the client's window size and speeds, makes it the
// controlling terminal and descriptors 0, 1 and 2. Ends the process on failure.
int prepare_pty_slave_or_exit();
// The same steps without the report: nullptr when all went well, else the text that
// names the failed step (the slave's path, "setsid()" or "ioctl(sctty)"), errno saying
// why. For a child that may not report itself.
const char *set_up_pty_slave();

// ---- environment.cpp ----
// The front end's environment, a record handed to execve (session_environ), never the
// process environment: the inherited TZ entry, then the variables a client may set, in
// the order setenv would keep them. Its memory is fixed, whatever a client sends.
void reset_environment();
// 1 when a client may set the variable: "TERM", "DISPLAY", "USER", "LOGNAME",
// "POSIXLY_CORRECT", exactly; 0 for any other name.
int env_name_allowed(const char *name);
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

// ---- launch.cpp ----
// Starts the login front end (sessgate) on the pty slave with host for its -h; returns
// its pid. A refusal or a failure is reported to the client by the front end's child.
pid_t start_front_end(const char *host);

// Test hooks: pieces of the files above that only the tests call from outside ---------
// The speed code for a speed in bits per second: the first row not below it.
speed_t speed_code_for(int speed);
// The default flag byte of one function; value and slot receive its character and its
// c_cc slot in term_modes (0 and none for a function without a slot).
std::uint8_t slc_default_for(int function, std::uint8_t *value, cc_t **slot);
// A new session with fd as its controlling terminal on descriptors 0, 1 and 2, as libc's
// login_tty makes it; ends the process with a report on failure.
int login_tty_or_exit(int fd);
// Appends text (not copied) to a null-terminated argument vector, growing it by 10.
// vector nullptr starts a new one. Returns the vector's new address, or nullptr.
char **argv_append(char **vector, const char *text);
// Frees a vector argv_append made (the texts are not its own); nullptr is no vector.
void argv_free(char **vector);
// The front end's environment: TZ, one entry per client variable, the end mark.
inline constexpr std::size_t SESSION_ENVIRON_SIZE = 7;
extern std::array<char *, SESSION_ENVIRON_SIZE> session_environ;

}  // namespace korvind

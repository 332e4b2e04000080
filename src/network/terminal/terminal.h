// The terminal as the network child sees it: the working copy of the pty's attributes
// and the special characters, packet mode's control byte, and the terminal database
// that the terminal-type discovery consults.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdint>

namespace korvind {

// ---- modes.cpp ----
// Every change of the pty's attributes is load, change, store.
void load_term_modes();   // tcgetattr(pty_fd) into term_modes, copy into term_modes_saved
void store_term_modes();  // tcsetattr(pty_fd, TCSANOW) only if term_modes changed
void set_echo(bool on);
void set_binary_in(bool on);
void set_binary_out(bool on);
void set_input_speed(int speed);
void set_output_speed(int speed);

// ---- slc.cpp ----
void load_slc_defaults();

// ---- packet mode ----
// Bits of the control byte that packet mode puts before each read of the master.
inline constexpr std::uint8_t PTY_PKT_FLUSHWRITE = TIOCPKT_FLUSHWRITE;
inline constexpr std::uint8_t PTY_PKT_STOP = TIOCPKT_NOSTOP | TIOCPKT_DOSTOP;
inline constexpr std::uint8_t PTY_PKT_DOSTOP = TIOCPKT_DOSTOP;

// ---- terminal_database.cpp ----
// Loads the terminfo library, once; a session that never looks a type up never loads it.
// Start-up calls this while it waits for the client, to take the load off the wait that
// follows.
void load_terminal_database();
// What the database knows of the type name: 1 an entry, 0 none, -1 no database at all
// (or no library to read one).
int terminal_database_entry(const char *name);

// Test hooks: pieces of the files above that only the tests call from outside ---------
// The default flag byte of one function; value and slot receive its character and its
// c_cc slot in term_modes (0 and none for a function without a slot).
std::uint8_t slc_default_for(int function, std::uint8_t *value, cc_t **slot);
}  // namespace korvind

// The network child's process-wide records: the protocol engine's state. One process
// serves one connection with one thread, so the whole of it lives here, reached directly
// by every layer of the child. Each record keeps its start value until the layer that
// owns it changes it; the start values are written once, in the list of state.cpp.
#pragma once

#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/global.h"
#include "network/session/queue.h"

namespace korvind {

// ---- Option negotiation --------------------------------------------------------------
inline constexpr std::uint8_t LOCAL_ON = 0x01;
inline constexpr std::uint8_t LOCAL_WANTED = 0x02;
inline constexpr std::uint8_t REMOTE_ON = 0x04;
inline constexpr std::uint8_t REMOTE_WANTED = 0x08;

extern std::array<std::uint8_t, 256> option_state;
extern std::array<std::uint8_t, 256> do_dont_outstanding;
extern std::array<std::uint8_t, 256> will_wont_outstanding;

// The one way to read and change an option's bits. LOCAL is the server's side of the
// option (WILL/WONT), REMOTE the client's (DO/DONT); ON is what was last announced,
// WANTED what the server asks for.
inline std::uint8_t &option_bits(int option) {
    return option_state[static_cast<std::uint8_t>(option)];
}
inline bool option_has(int option, std::uint8_t bits) { return (option_bits(option) & bits) != 0; }
inline void set_option_bits(int option, std::uint8_t bits) { option_bits(option) |= bits; }
inline void clear_option_bits(int option, std::uint8_t bits) {
    option_bits(option) = static_cast<std::uint8_t>(option_bits(option) & ~bits);
}
inline bool local_on(int option) { return option_has(option, LOCAL_ON); }
inline bool local_wanted(int option) { return option_has(option, LOCAL_WANTED); }
inline bool remote_on(int option) { return option_has(option, REMOTE_ON); }
inline bool remote_wanted(int option) { return option_has(option, REMOTE_WANTED); }

// The client side of an option is changing while REMOTE_ON and REMOTE_WANTED differ.
inline bool remote_changing(int option) { return remote_on(option) != remote_wanted(option); }

extern bool urgent_ok;  // out-of-band sending of the urgent mark allowed
extern bool sga_retry;
extern bool synch_pending;
extern int flow_mode;  // the relay loop sets it

// ---- Logical clock of the opening waits ---------------------------------------------
struct EventClock {
    long now = 0;
    long wait_start = 0;
    long ttype_done = 0;
    long tspeed_done = 0;
    long xdisploc_done = 0;
    long environ_done = 0;
};
extern EventClock event_clock;

// Stamps an event: advances the clock and records the new time in the event's field.
inline void stamp(long &field) { field = ++event_clock.now; }

// ---- Receive state machine ------------------------------------------------------------
inline constexpr int RS_DATA = 0;
inline constexpr int RS_IAC = 1;
inline constexpr int RS_CR = 2;
inline constexpr int RS_SB = 3;
inline constexpr int RS_SB_IAC = 4;
inline constexpr int RS_WILL = 5;
inline constexpr int RS_WONT = 6;
inline constexpr int RS_DO = 7;
inline constexpr int RS_DONT = 8;

extern std::array<std::uint8_t, SUBOPT_SIZE> subopt_buf;
extern std::size_t subopt_next;  // index into subopt_buf
extern std::size_t subopt_end;   // index into subopt_buf

// ---- Byte buffers ---------------------------------------------------------------------
// Output buffers hold 1024 bytes for data plus 64 spare bytes for short protocol
// sequences; OUT_CAPACITY is a hard limit no writer may pass.
inline constexpr std::size_t OUT_MARK = 1024;
inline constexpr std::size_t OUT_SPARE = 64;
inline constexpr std::size_t OUT_CAPACITY = OUT_MARK + OUT_SPARE;
inline constexpr std::size_t IN_SIZE = 1024;
// Input buffers have room for a larger block: while no trace counts the reads and flushes
// (those keep the 1024-byte blocks they report), the relay loop reads this much at once,
// which costs fewer system calls per megabyte; what is sent does not change.
inline constexpr std::size_t BULK_IN_SIZE = 16384;
inline constexpr std::size_t BANNER_SIZE = 1024;

// One byte past the capacity takes the terminator of a line formatted in place; it is
// never queued, so a line exactly as long as the room left still fits.
extern NetOutputQueue<OUT_CAPACITY, 1> net_out;
extern OutputQueue<OUT_CAPACITY> pty_out;

extern std::array<std::uint8_t, BULK_IN_SIZE> net_in;
extern std::size_t net_in_next;   // index into net_in
extern std::size_t net_in_count;  // bytes of net_in from net_in_next on, not decoded yet

extern std::array<char, BANNER_SIZE> banner_buf;

// ---- Terminal modes and special characters ------------------------------------------
extern struct termios term_modes;        // working copy of the pty's attributes
extern struct termios term_modes_saved;  // term_modes as last loaded

// Special-character function numbers (TELNET linemode numbering).
inline constexpr int SLC_SYNCH = 1;
inline constexpr int SLC_BRK = 2;
inline constexpr int SLC_IP = 3;
inline constexpr int SLC_AO = 4;
inline constexpr int SLC_AYT = 5;
inline constexpr int SLC_EOR = 6;
inline constexpr int SLC_ABORT = 7;
inline constexpr int SLC_EOF = 8;
inline constexpr int SLC_SUSP = 9;
inline constexpr int SLC_EC = 10;
inline constexpr int SLC_EL = 11;
inline constexpr int SLC_EW = 12;
inline constexpr int SLC_RP = 13;
inline constexpr int SLC_LNEXT = 14;
inline constexpr int SLC_XON = 15;
inline constexpr int SLC_XOFF = 16;
inline constexpr int SLC_FORW1 = 17;
inline constexpr int SLC_FORW2 = 18;
inline constexpr int NSLC = 18;

// Levels (bits 0-1) and flags of an entry's flag bytes.
inline constexpr std::uint8_t SLC_NOSUPPORT = 0;
inline constexpr std::uint8_t SLC_CANTCHANGE = 1;
inline constexpr std::uint8_t SLC_VARIABLE = 2;
inline constexpr std::uint8_t SLC_DEFAULT = 3;
inline constexpr std::uint8_t SLC_LEVELBITS = 0x03;
inline constexpr std::uint8_t SLC_FLUSHOUT = 0x20;
inline constexpr std::uint8_t SLC_FLUSHIN = 0x40;
inline constexpr std::uint8_t SLC_ACK = 0x80;

struct SlcEntry {
    std::uint8_t default_flag = 0;
    std::uint8_t default_value = 0;
    std::uint8_t current_flag = 0;
    std::uint8_t current_value = 0;
    cc_t *char_ptr = nullptr;  // a c_cc slot of term_modes, or none
};
extern std::array<SlcEntry, NSLC + 1> slc_table;

// ---- The terminal type the client reported ---------------------------------------------
inline constexpr std::size_t TERM_TYPE_MAX = 40;
extern std::array<char, TERM_TYPE_MAX + 1> term_type_buf;
extern const char *term_type;  // none until the first TERMINAL TYPE IS, then term_type_buf

// False while local_host is still to come from the monitor (in the network child, which
// starts the opening before the resolver has answered); whatever needs the name settles
// it first.
extern bool local_host_settled;

// Each group of the records above back at its start values, on its own: the negotiation
// (option table, counters, urgency, flow, the clock of the opening, the receive state
// machine and the suboption buffer); the buffers (queues, input buffers, banner text);
// the terminal (modes, special characters, the terminal type, and the values the client
// reported); the local name's settling. The relay's own state is the relay's
// (reset_relay).
void reset_negotiation();
void reset_buffers();
void reset_terminal();
void reset_host_settling();
// All of them, the common records too: tests that run many sessions in one process. A
// new process already holds every record at its start value (resetting the buffers there
// would only make their pages private dirty memory).
void reset_records();

}  // namespace korvind

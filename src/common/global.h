// The process-wide records both processes of a session hold: the command line's
// settings, the terminal settings the launch carries, the descriptors and the names.
// One process serves one connection with one thread; the network child starts with the
// monitor's copy of these, made by the fork. Each record keeps its start value until the
// code that owns it changes it; the start values are written once, in global.cpp. The
// network child's own records (the protocol engine's) are in network/session/state.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvind {

// ---- Settings from the command line -------------------------------------------------
inline constexpr unsigned DIAG_REPORT = 0x01;    // progress of loops and flushes
inline constexpr unsigned DIAG_EXERCISE = 0x02;  // accepted, nothing acts on it
inline constexpr unsigned DIAG_NETDATA = 0x04;   // dumps of network input
inline constexpr unsigned DIAG_PTYDATA = 0x08;   // dumps of pty output
inline constexpr unsigned DIAG_OPTIONS = 0x10;   // option negotiation traces

extern bool show_banner;          // -h clears it, so does USER from the client
extern int debug_listen;          // each -debug adds 1
extern bool keepalive;            // -n clears it
extern std::uint8_t diag_flags;   // each -D word ORs bits in
extern const char *program_name;  // argv[0]

// ---- Values the client reported -------------------------------------------------------
// The longest suboption the network child keeps: no value a client reports is longer.
inline constexpr std::size_t SUBOPT_SIZE = 512;
extern int client_tspeed;  // each stays at its start value until reported
extern int client_rspeed;
extern int client_cols;
extern int client_rows;
// ---- Descriptors, device and host names -----------------------------------------------
extern int net_fd;  // the socket, descriptor 0 once the connection is in place
extern int pty_fd;  // the pty master
inline constexpr std::size_t LINE_NAME_SIZE = 20;
extern std::array<char, LINE_NAME_SIZE> line_name;  // the slave's device path
inline constexpr std::size_t HOST_NAME_SIZE = 64;
extern std::array<char, HOST_NAME_SIZE> peer_host;
extern std::array<char, HOST_NAME_SIZE> local_host;
// Each group of the records above back at its start values, on its own: the command
// line's settings; the values the client reported for the launch; the session (device
// and host names); the descriptors.
void reset_settings();
void reset_client_values();
void reset_session();
void reset_descriptors();

}  // namespace korvind

// Admission control and the audit lines: which connections the monitor serves, and what
// the log says of each session. Runs in the monitor only, before the network child
// exists and after it is gone; nothing here reads a byte of the client.
//
//   settings.cpp       /etc/korvind/korvind.conf and its parser
//   network_table.cpp  the host's table of running sessions and of networks' penalties
//                      under /run/korvind, shared by every korvind process
//   penalty.cpp        the arithmetic of penalties, on an explicit clock
//   audit.cpp          the audit lines, and the monitor's entry points below
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace korvind {

// ---- Limits ---------------------------------------------------------------------------
inline constexpr std::size_t SESSION_SLOTS = 1024;   // running sessions the table tracks
inline constexpr std::size_t NETWORK_RECORDS = 256;  // networks with a penalty or a log state
inline constexpr std::size_t MAX_EXEMPT = 32;        // exempt networks in the settings
inline constexpr std::size_t SETTINGS_MAX_BYTES = std::size_t{64} * 1024;
inline constexpr std::size_t SETTINGS_MAX_LINE = 512;
// One refusal line per network per this much; the rest are counted into the next line.
inline constexpr std::int64_t REFUSAL_LOG_INTERVAL_MS = std::int64_t{60} * 1000;

// ---- Addresses and networks -----------------------------------------------------------
// A peer's address: IPv4 (a mapped IPv4 address is IPv4) or IPv6, in network order.
struct Address {
    std::uint8_t family = 0;  // AF_INET, AF_INET6, 0 none
    std::uint8_t bytes[16] = {};
    bool operator==(const Address &) const = default;
};
// A network: an address with the bits past prefix cleared.
struct Network {
    std::uint8_t family = 0;
    std::uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6
    std::uint8_t bytes[16] = {};
    bool operator==(const Network &) const = default;
};

// The address of a socket address, and its port (host order) in port when not nullptr.
Address address_of(const struct sockaddr_storage &peer, std::uint16_t *port);
// The network of address with prefix bits kept (clipped to the family's length).
Network network_of(const Address &address, unsigned prefix);
bool network_contains(const Network &network, const Address &address);
// "2001:db8::/64", "192.0.2.7/32"; text holds at least 64 bytes.
void network_text(const Network &network, char *text, std::size_t size);
void address_text(const Address &address, char *text, std::size_t size);

// ---- settings.cpp ---------------------------------------------------------------------
struct Settings {
    unsigned sessions_per_network = 8;  // 0: no limit
    unsigned ipv6_prefix = 64;          // IPv4 peers always count by address
    unsigned penalty_threshold = 3;     // ends without a login that start a penalty; 0 off
    unsigned penalty_start_s = 30;
    unsigned penalty_cap_s = 600;
    unsigned penalty_window_s = 600;  // ends further apart than this start the count anew
    std::array<Network, MAX_EXEMPT> exempt{};
    std::size_t exempt_count = 0;
};
struct SettingsError {
    char text[SETTINGS_MAX_LINE + 256] = {};  // "FILE:LINE: what", or "FILE: what"
};
// Parses the text of the settings file named file_name (for the errors) over the
// defaults in out. False with err filled at the first bad line.
bool parse_settings(std::string_view text, const char *file_name, Settings &out,
                    SettingsError &err);
// Reads and parses path. A missing file leaves the defaults; an unreadable or bad one
// returns false with err filled.
bool load_settings(const char *path, Settings &out, SettingsError &err);
// The network a peer counts against under these settings.
Network peer_network(const Address &address, const Settings &settings);
bool peer_exempt(const Address &address, const Settings &settings);

// ---- penalty.cpp ----------------------------------------------------------------------
// What the table keeps of one network's ends without a login. Times are ms of the boot
// clock (CLOCK_BOOTTIME: one clock for every process of the host).
struct PenaltyState {
    std::uint32_t failures = 0;        // ends without a login in the current run
    std::uint32_t last_penalty_s = 0;  // the last penalty given in this run; 0 none
    std::int64_t last_failure_ms = 0;
    std::int64_t refused_until_ms = 0;
};
// Books one end of a session of the network at now_ms. Returns the penalty in seconds
// that this end starts, 0 when it starts none. A login clears the run.
std::uint32_t penalty_note_end(PenaltyState &state, bool logged_in, std::int64_t now_ms,
                               const Settings &settings);
// Milliseconds the network stays refused from now_ms; 0 when it is not.
std::int64_t penalty_left_ms(const PenaltyState &state, std::int64_t now_ms);

// ---- network_table.cpp ----------------------------------------------------------------
// A process by pid and a time no earlier than its start (clock ticks after boot, as
// /proc/PID/stat counts its start), so that a reused pid, whose process started later,
// is not taken for a session that ended.
struct ProcessId {
    std::int32_t pid = 0;
    std::uint64_t start = 0;
};
ProcessId this_process();
// False for a process that is gone, a zombie, or a pid that another process now has.
bool process_alive(const ProcessId &process);

enum class Verdict : std::uint8_t {
    admitted,   // a slot holds the session
    untracked,  // served without a slot: no table (logged) or a full one
    too_many,   // the network has its limit of sessions running
    penalty,    // the network is refused for a while
};
struct AdmissionResult {
    Verdict verdict = Verdict::untracked;
    int slot = -1;          // the session's slot when admitted
    unsigned sessions = 0;  // the network's sessions running, this one not counted
    std::int64_t penalty_left_ms = 0;
    bool log_refusal = false;       // this refusal is the network's line of the minute
    std::uint32_t suppressed = 0;   // refusals not logged since the last line
    const char *problem = nullptr;  // what was wrong with the table (logged by the caller)
};
// Admits the process self, a session from address, against the table at path (made
// when missing, rebuilt when damaged), at now_ms of the boot clock.
AdmissionResult table_admit(const char *path, const Address &address, const Settings &settings,
                            const ProcessId &self, std::int64_t now_ms);
// Frees the slot when self still holds it.
void table_release(const char *path, int slot, const ProcessId &self);
// Books the end of a session from address (see penalty_note_end); the penalty started,
// 0 for none. problem as in AdmissionResult.
std::uint32_t table_note_end(const char *path, const Address &address, bool logged_in,
                             const Settings &settings, std::int64_t now_ms, const char **problem);
// The boot clock in ms.
std::int64_t boot_clock_ms();

// ---- audit.cpp: what the monitor calls ------------------------------------------------
// How a session ended. The network child alone knows whether the client logged out or
// closed the connection: until it tells the monitor, such ends are network_ended.
enum class EndHow : std::uint8_t {
    logout,           // the client asked to log out (the child would say)
    client_closed,    // the client closed the connection (the child would say)
    network_ended,    // the child ended the session without saying why
    front_end_ended,  // the front end (the login, then the shell) ended
    opening_bound,    // no launch within the opening's bound
    opening_failed,   // the child's fatal end before the launch (client gone, stalled)
    stop_signal,      // a service stop, a shutdown, an interrupt
    refused,          // refused by a limit or a penalty
    child_ended,      // the child was killed, stopped by its filter or broke protocol
};
std::string_view end_how_name(EndHow how);

struct SessionEnd {
    EndHow how = EndHow::network_ended;
    char line[20] = {};            // "pts/3", empty before a pty exists
    std::int64_t duration_ms = 0;  // from the connection's admission
    std::uint64_t received = 0;    // bytes from the client, as the kernel counted them
    std::uint64_t sent = 0;        // bytes to the client the client acknowledged
    bool logged_in = false;        // a live login record for the line
};

// Before anything else of the connection on fd: reads the settings (a bad file refuses
// to start, with the file and line on stderr and in the log), and admits the connection
// or refuses it with one line to the client and no records.
void admit_connection(const struct sockaddr_storage &peer, int fd);
// The connection's line: peer, port, and the local address and port.
void audit_connection();
// The launch's line: peer, line, and the confirmed name when peer_host is one.
void audit_launch();
// The session's end as it stands now: line, duration, bytes each way (TCP_INFO of the
// socket, which the monitor holds too), whether the line has a login record.
SessionEnd session_end_now(EndHow how);
void audit_session_end(const SessionEnd &end);
// The penalty bookkeeping of the end, and the slot freed. Normal context only.
void record_session_outcome(bool logged_in);

// Test hooks ----------------------------------------------------------------------------
// A live USER_PROCESS entry for line (the name after "/dev/") in the utmp file at path,
// stamped not_before or later (an older one is another session's, left by a monitor
// that was killed before its cleanup).
bool line_has_login(const char *utmp_path, const char *line, std::time_t not_before);

}  // namespace korvind

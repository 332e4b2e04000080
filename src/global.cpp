/*
 * Defines the session's shared variables with the start values that hold until a subsystem changes
 * them.
 */
#include "global.h"

namespace korvind {

int show_banner = 1;
int debug_listen = 0;
int keepalive = 1;
std::uint8_t diag_flags = 0;
const char *program_name = "korvind";

std::array<std::uint8_t, 256> option_state{};
std::array<std::uint8_t, 256> do_dont_outstanding{};
std::array<std::uint8_t, 256> will_wont_outstanding{};
int urgent_ok = 1;
int sga_retry = 0;
int synch_pending = 0;
int flow_mode = 0;

EventClock event_clock{};

int receive_state = RS_DATA;
std::array<std::uint8_t, SUBOPT_SIZE> subopt_buf{};
std::size_t subopt_next = 0;
std::size_t subopt_end = 0;

std::array<std::uint8_t, OUT_CAPACITY> net_out{};
// Equal front and back mean an empty buffer, and a flush that drains it sets both to 0 again.
std::size_t net_out_front = 0;
std::size_t net_out_back = 0;
// Zero would be a valid index into net_out, so "no mark queued" needs a value outside the buffer.
std::size_t net_urgent = NET_URGENT_NONE;

std::array<std::uint8_t, OUT_CAPACITY> pty_out{};
std::size_t pty_out_front = 0;
std::size_t pty_out_back = 0;

std::array<std::uint8_t, IN_SIZE> net_in{};
std::size_t net_in_next = 0;
int net_in_count = 0;

std::array<std::uint8_t, IN_SIZE> pty_in{};
const std::uint8_t *pty_in_next = pty_in.data();
int pty_in_count = 0;

std::array<char, BANNER_SIZE> banner_buf{};

struct termios term_modes {};
struct termios term_modes_saved {};
std::array<SlcEntry, NSLC + 1> slc_table{};

int client_tspeed = -1;
int client_rspeed = -1;
int client_cols = 0;
int client_rows = 0;
std::array<char, TERM_TYPE_MAX + 1> term_type_buf{};
const char *term_type = nullptr;

int net_fd = 0;
// Descriptor 0 is valid and is where net_fd starts, so -1 stands for no pty.
int pty_fd = -1;
// While this is empty, session_cleanup finds no device path in it and skips the logout records and
// the device reset.
std::array<char, LINE_NAME_SIZE> line_name{};
std::array<char, HOST_NAME_SIZE> peer_host{};
std::array<char, HOST_NAME_SIZE> local_host{};

volatile std::sig_atomic_t front_end_exited = 0;

}  // namespace korvind

/*
 * Holds the state that the rest of the program shares as global records, in six groups. Each
 * group's list is expanded twice, into definitions and into the body of its reset, so a reset
 * brings back the values the program started with. reset_records does this for all six.
 */
#include "base/global.h"

namespace korvind {

// Every record with its start value, written once and grouped by what owns it: the
// definitions below and each group's reset expand these lists, so they never drift
// apart.
#define KORVIND_SETTINGS(X) \
    X(show_banner, 1)       \
    X(debug_listen, 0)      \
    X(keepalive, 1)         \
    X(diag_flags, 0)        \
    X(program_name, "korvind")

#define KORVIND_NEGOTIATION(X)   \
    X(option_state, {})          \
    X(do_dont_outstanding, {})   \
    X(will_wont_outstanding, {}) \
    X(urgent_ok, 1)              \
    X(sga_retry, 0)              \
    X(synch_pending, 0)          \
    X(flow_mode, 0)              \
    X(event_clock, {})           \
    X(subopt_buf, {})            \
    X(subopt_next, 0)            \
    X(subopt_end, 0)

#define KORVIND_BUFFERS(X) \
    X(net_out, {})         \
    X(pty_out, {})         \
    X(net_in, {})          \
    X(net_in_next, 0)      \
    X(net_in_count, 0)     \
    X(banner_buf, {})

#define KORVIND_TERMINAL(X) \
    X(term_modes, {})       \
    X(term_modes_saved, {}) \
    X(slc_table, {})        \
    X(client_tspeed, -1)    \
    X(client_rspeed, -1)    \
    X(client_cols, 0)       \
    X(client_rows, 0)       \
    X(term_type_buf, {})    \
    X(term_type, nullptr)

#define KORVIND_SESSION(X) \
    X(line_name, {})       \
    X(peer_host, {})       \
    X(local_host, {})      \
    X(local_host_settled, true)

#define KORVIND_DESCRIPTORS(X) \
    X(net_fd, 0)               \
    X(pty_fd, -1)

// decltype takes each type from the header's declaration, and __VA_ARGS__ lets a start value
// contain commas. The value must also work in the reset's assignment, so a built-in array cannot
// use {}.
#define KORVIND_DEFINE_RECORD(name, ...) decltype(name) name = __VA_ARGS__;
KORVIND_SETTINGS(KORVIND_DEFINE_RECORD)
KORVIND_NEGOTIATION(KORVIND_DEFINE_RECORD)
KORVIND_BUFFERS(KORVIND_DEFINE_RECORD)
KORVIND_TERMINAL(KORVIND_DEFINE_RECORD)
KORVIND_SESSION(KORVIND_DEFINE_RECORD)
KORVIND_DESCRIPTORS(KORVIND_DEFINE_RECORD)
#undef KORVIND_DEFINE_RECORD

#define KORVIND_RESET_RECORD(name, ...) name = __VA_ARGS__;
void reset_settings() { KORVIND_SETTINGS(KORVIND_RESET_RECORD) }
void reset_negotiation() { KORVIND_NEGOTIATION(KORVIND_RESET_RECORD) }
void reset_buffers() { KORVIND_BUFFERS(KORVIND_RESET_RECORD) }
void reset_terminal() { KORVIND_TERMINAL(KORVIND_RESET_RECORD) }
void reset_session() { KORVIND_SESSION(KORVIND_RESET_RECORD) }
// Only the numbers are overwritten: a descriptor still open is not closed here.
void reset_descriptors() { KORVIND_DESCRIPTORS(KORVIND_RESET_RECORD) }
#undef KORVIND_RESET_RECORD

// The start values are constants, so no group depends on another and the order is free. A new
// group needs a call here.
void reset_records() {
    reset_settings();
    reset_negotiation();
    reset_buffers();
    reset_terminal();
    reset_session();
    reset_descriptors();
}

}  // namespace korvind

#include "base/global.h"

namespace korvind {

// Every record with its start value, written once: the definitions below and
// reset_records both expand this list, so the two can never drift apart.
#define KORVIND_RECORDS(X)                   \
    X(show_banner, 1)                        \
    X(debug_listen, 0)                       \
    X(keepalive, 1)                          \
    X(diag_flags, 0)                         \
    X(program_name, "korvind")               \
    X(option_state, {})                      \
    X(do_dont_outstanding, {})               \
    X(will_wont_outstanding, {})             \
    X(urgent_ok, 1)                          \
    X(sga_retry, 0)                          \
    X(synch_pending, 0)                      \
    X(flow_mode, 0)                          \
    X(event_clock, {})                       \
    X(receive_state, RS_DATA)                \
    X(receive_waits_for_net_out, false)      \
    X(subopt_buf, {})                        \
    X(subopt_next, 0)                        \
    X(subopt_end, 0)                         \
    X(net_out, {})                           \
    X(pty_out, {})                           \
    X(net_in, {})                            \
    X(net_in_next, 0)                        \
    X(net_in_count, 0)                       \
    X(pty_in, {})                            \
    X(pty_in_next, pty_in.data())            \
    X(pty_in_count, 0)                       \
    X(pty_status_pending, 0)                 \
    X(banner_buf, {})                        \
    X(term_modes, {})                        \
    X(term_modes_saved, {})                  \
    X(slc_table, {})                         \
    X(client_tspeed, -1)                     \
    X(client_rspeed, -1)                     \
    X(client_cols, 0)                        \
    X(client_rows, 0)                        \
    X(term_type_buf, {})                     \
    X(term_type, nullptr)                    \
    X(net_fd, 0)                             \
    X(pty_fd, -1)                            \
    X(line_name, {})                         \
    X(peer_host, {})                         \
    X(local_host, {})                        \
    X(front_end_exited, 0)

#define KORVIND_DEFINE_RECORD(name, ...) decltype(name) name = __VA_ARGS__;
KORVIND_RECORDS(KORVIND_DEFINE_RECORD)
#undef KORVIND_DEFINE_RECORD

void reset_records() {
#define KORVIND_RESET_RECORD(name, ...) name = __VA_ARGS__;
    KORVIND_RECORDS(KORVIND_RESET_RECORD)
#undef KORVIND_RESET_RECORD
}

}  // namespace korvind

#include "network/session/state.h"

namespace korvind {

// Every record with its start value, written once and grouped by what owns it: the
// definitions below and each group's reset expand these lists, so they never drift
// apart.
#define KORVIND_NEGOTIATION(X)   \
    X(option_state, {})          \
    X(do_dont_outstanding, {})   \
    X(will_wont_outstanding, {}) \
    X(urgent_ok, true)           \
    X(sga_retry, false)          \
    X(synch_pending, false)      \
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
    X(term_type_buf, {})    \
    X(term_type, nullptr)

#define KORVIND_HOST_SETTLING(X) X(local_host_settled, true)

#define KORVIND_DEFINE_RECORD(name, ...) decltype(name) name = __VA_ARGS__;
KORVIND_NEGOTIATION(KORVIND_DEFINE_RECORD)
KORVIND_BUFFERS(KORVIND_DEFINE_RECORD)
KORVIND_TERMINAL(KORVIND_DEFINE_RECORD)
KORVIND_HOST_SETTLING(KORVIND_DEFINE_RECORD)
#undef KORVIND_DEFINE_RECORD

#define KORVIND_RESET_RECORD(name, ...) name = __VA_ARGS__;
void reset_negotiation() { KORVIND_NEGOTIATION(KORVIND_RESET_RECORD) }
void reset_buffers() { KORVIND_BUFFERS(KORVIND_RESET_RECORD) }
void reset_terminal() {
    KORVIND_TERMINAL(KORVIND_RESET_RECORD)
    reset_client_values();
}
void reset_host_settling() { KORVIND_HOST_SETTLING(KORVIND_RESET_RECORD) }
#undef KORVIND_RESET_RECORD

void reset_records() {
    reset_settings();
    reset_negotiation();
    reset_buffers();
    reset_terminal();
    reset_session();
    reset_host_settling();
    reset_descriptors();
}

}  // namespace korvind

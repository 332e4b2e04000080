#include "common/global.h"

namespace korvind {

// Every record with its start value, written once and grouped by what owns it: the
// definitions below and each group's reset expand these lists, so they never drift
// apart.
#define KORVIND_SETTINGS(X) \
    X(show_banner, true)    \
    X(debug_listen, 0)      \
    X(keepalive, true)      \
    X(diag_flags, 0)        \
    X(program_name, "korvind")

#define KORVIND_CLIENT_VALUES(X) \
    X(client_tspeed, -1)         \
    X(client_rspeed, -1)         \
    X(client_cols, 0)            \
    X(client_rows, 0)

#define KORVIND_SESSION(X) \
    X(line_name, {})       \
    X(peer_host, {})       \
    X(local_host, {})

#define KORVIND_DESCRIPTORS(X) \
    X(net_fd, 0)               \
    X(pty_fd, -1)

#define KORVIND_DEFINE_RECORD(name, ...) decltype(name) name = __VA_ARGS__;
KORVIND_SETTINGS(KORVIND_DEFINE_RECORD)
KORVIND_CLIENT_VALUES(KORVIND_DEFINE_RECORD)
KORVIND_SESSION(KORVIND_DEFINE_RECORD)
KORVIND_DESCRIPTORS(KORVIND_DEFINE_RECORD)
#undef KORVIND_DEFINE_RECORD

#define KORVIND_RESET_RECORD(name, ...) name = __VA_ARGS__;
void reset_settings() { KORVIND_SETTINGS(KORVIND_RESET_RECORD) }
void reset_client_values() { KORVIND_CLIENT_VALUES(KORVIND_RESET_RECORD) }
void reset_session() { KORVIND_SESSION(KORVIND_RESET_RECORD) }
void reset_descriptors() { KORVIND_DESCRIPTORS(KORVIND_RESET_RECORD) }
#undef KORVIND_RESET_RECORD

}  // namespace korvind

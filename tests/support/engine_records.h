// Every process-wide record of the protocol engine back at its start value, for tests
// and fuzz targets that run many connections in one process.
#pragma once

#include "global.h"

namespace korvind_test {

inline void reset_engine_records() {
    using namespace korvind;
    option_state.fill(0);
    do_dont_outstanding.fill(0);
    will_wont_outstanding.fill(0);
    urgent_ok = 1;
    sga_retry = 0;
    synch_pending = 0;
    flow_mode = 0;
    diag_flags = 0;
    event_clock = EventClock{};
    slc_table = {};
    receive_state = RS_DATA;
    subopt_next = subopt_end = 0;
    term_type = nullptr;
    client_tspeed = client_rspeed = -1;
    client_cols = client_rows = 0;
    net_out_front = net_out_back = 0;
    net_urgent = NET_URGENT_NONE;
    pty_out_front = pty_out_back = 0;
    net_in_next = 0;
    net_in_count = 0;
    term_type_buf.fill(0);
}

}  // namespace korvind_test

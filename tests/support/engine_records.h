// Every process-wide record back at its start value, for tests and fuzz targets that run
// many connections in one process. The descriptors of the test's own connection stay.
#pragma once

#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"

namespace korvind_test {

inline void reset_engine_records() {
    korvind::install_relay_room();
    korvind::reset_settings();
    korvind::reset_negotiation();
    korvind::reset_buffers();
    korvind::reset_terminal();
    korvind::reset_session();
    korvind::reset_receive();
    korvind::reset_suboption();
    korvind::reset_logout_request();
    korvind::reset_relay();
    korvind::reset_opening_clock();
}

}  // namespace korvind_test

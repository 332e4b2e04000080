// Every process-wide record back at its start value, for tests and fuzz targets that run
// many connections in one process. The descriptors of the test's own connection stay.
#pragma once

#include "base/global.h"

namespace korvind_test {

inline void reset_engine_records() {
    const int net = korvind::net_fd;
    const int pty = korvind::pty_fd;
    korvind::reset_records();
    korvind::net_fd = net;
    korvind::pty_fd = pty;
}

}  // namespace korvind_test

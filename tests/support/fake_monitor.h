// The monitor's end of the channel, for tests that run the network child's side in their
// own process: a socket pair whose other end is the child's monitor_channel(), so what
// the child asks for and says of its end can be read.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/channel.h"
#include "network/session/session.h"

namespace korvind_test {

struct FakeMonitor {
    int end = -1;    // the monitor's
    int child = -1;  // the network child's, as monitor_channel()

    FakeMonitor() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            end = sv[0];
            child = sv[1];
        }
        korvind::set_monitor_channel(child);
    }
    ~FakeMonitor() {
        korvind::set_monitor_channel(-1);
        if (end >= 0) close(end);
        if (child >= 0) close(child);
    }
    FakeMonitor(const FakeMonitor &) = delete;
    FakeMonitor &operator=(const FakeMonitor &) = delete;

    // The child's next message within ms milliseconds; false when none came whole.
    bool next(korvind::ChannelMessage &m, int ms) const {
        struct pollfd p {
            end, POLLIN, 0
        };
        return poll(&p, 1, ms) == 1 && korvind::channel_receive(end, m, false) == 1;
    }
};

}  // namespace korvind_test

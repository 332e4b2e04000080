// The loop of the opening: one blocking read of client input at a time, decoded at
// once, while start-up waits for the client's answers.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "base/global.h"
#include "output/output.h"
#include "relay/relay.h"
#include "telnet/telnet.h"

namespace korvind {

void ttloop() {
    if (diag_flags & DIAG_REPORT) net_out_printf("kv: ttloop\r\n");
    if (net_out_front > net_out_back) netflush();

    ssize_t r;
    do {
        r = read(net_fd, net_in.data(), IN_SIZE);
    } while (r < 0 && errno == EINTR);
    net_in_count = static_cast<int>(r);
    if (r < 0) {
        syslog(LOG_INFO, "ttloop:  read: %m\n");
        _exit(1);
    }
    if (r == 0) {
        syslog(LOG_INFO, "ttloop:  peer died: %m\n");
        _exit(1);
    }
    if (diag_flags & DIAG_REPORT) net_out_printf("kv: ttloop read %d chars\r\n", net_in_count);

    net_in_next = 0;
    net_receive();

    // Decoding stops early in two cases. pty_out full: what it holds is dropped once and
    // decoding goes on (nothing writes the pty this early). net_out full: the socket
    // still blocks here, so a flush makes room and decoding resumes. Each pass consumes
    // input, and no pass is made without progress.
    bool pty_out_dropped = false;
    for (std::size_t pass = 0; net_in_count > 0 && pass < IN_SIZE; ++pass) {
        if (net_receive_waits_for_net_out()) {
            const std::size_t queued = net_out_front - net_out_back;
            if (queued == 0) break;
            netflush();
            if (net_out_front - net_out_back == queued) break;
        } else {
            if (pty_out_dropped) break;
            pty_out_dropped = true;
            pty_out_front = 0;
            pty_out_back = 0;
        }
        const int before = net_in_count;
        net_receive();
        if (net_in_count == before && !net_receive_waits_for_net_out()) break;
    }
}

}  // namespace korvind

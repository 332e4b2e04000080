// The I/O half of decoding the client's input: the decoder (telnet/receive.cpp) stops
// where the session must flush a queue or look at the socket, and this loop does it and
// lets the decoder go on, until the input is done or a queue is full.
#include <sys/select.h>

#include <cerrno>

#include "common/common.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"

namespace korvind {

bool urgent_data_pending(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return false;
    fd_set except_set;
    int r;
    do {
        FD_ZERO(&except_set);
        FD_SET(fd, &except_set);
        timeval timeout{0, 0};
        r = select(fd + 1, nullptr, nullptr, &except_set, &timeout);
    } while (r < 0 && errno == EINTR);
    // Told to the client: the pty is the login program's input.
    if (r < 0) fatal_syserror(net_fd, "select");
    return FD_ISSET(fd, &except_set) != 0;
}

void net_receive() {
    for (;;) {
        switch (decode_client_input()) {
            case DecodeStop::flush_net_out_for_room:
            case DecodeStop::flush_net_out:
                netflush();
                break;
            case DecodeStop::flush_pty_out:
                ptyflush();
                break;
            case DecodeStop::data_mark:
                synch_pending = urgent_data_pending(net_fd);
                break;
            case DecodeStop::settle_local_host:
                settle_local_host();
                break;
            case DecodeStop::logout:
                netflush();
                note_session_end(ChildEnd::logout);
                leave_session();
            case DecodeStop::input_done:
            case DecodeStop::pty_out_full:
            case DecodeStop::net_out_full:
                return;
        }
    }
}

}  // namespace korvind

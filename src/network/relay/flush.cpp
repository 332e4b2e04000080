// The writes of the relay: net_out to the socket and pty_out to the pty, the direct
// writes from an input buffer, and the bounded wait for a client that takes too little.
// The queue operations below the codec ask for these through the room the relay installs
// (install_relay_room); they do no I/O themselves.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/common.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/trace/trace.h"

namespace korvind {

namespace {

// How long protocol bytes wait for a client that reads nothing before the session ends.
constexpr int NET_OUT_WAIT_MS = 10 * 1000;

// The count one write took. EAGAIN and EINTR are no errors: the bytes stay queued for a
// later write (0 taken). Any other failure ends the session through cleanup.
std::size_t taken_or_end(ssize_t r) {
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    leave_session();
}

// Makes room for n bytes (n <= OUT_CAPACITY): one flush, then, while the client takes
// too little, waits for the socket to become writable and flushes again, for at most
// NET_OUT_WAIT_MS in all. False when the room did not appear in time.
bool wait_for_room(std::size_t n) {
    if (net_out_room() >= n) return true;
    netflush();
    if (net_out_room() >= n) return true;
    const long deadline = monotonic_ms() + NET_OUT_WAIT_MS;
    while (net_out_room() < n) {
        const long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd pfd{net_fd, POLLOUT, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return false;
        if (r == 0) return false;
        // Writable, or an error condition that the flush turns into the end of the session.
        if (r > 0) netflush();
    }
    return true;
}

}  // namespace

void install_relay_room() { set_net_out_room(NetOutRoom{netflush, wait_for_room}); }

void ptyflush() {
    const std::size_t n = pty_out.pending();
    std::size_t written = 0;
    if (n > 0) {
        if (diag_flags & (DIAG_REPORT | DIAG_PTYDATA))
            net_out_printf("kv: ptyflush %d chars\r\n", static_cast<int>(n));
        if (diag_flags & DIAG_PTYDATA) trace_data("pd", {pty_out.unsent(), n});
        written = pty_write_direct(pty_out.unsent(), n);
    }
    pty_out.sent(written);
}

std::size_t pty_write_direct(const std::uint8_t *bytes, std::size_t n) {
    return taken_or_end(write(pty_fd, bytes, n));
}

std::size_t net_write_direct(const std::uint8_t *bytes, std::size_t n) {
    return taken_or_end(send_to_client(net_fd, bytes, n));
}

void netflush() {
    ssize_t n = static_cast<ssize_t>(net_out.pending());
    if (n > 0) {
        // The line reports the count before it was added and travels in this write; it
        // asks for no flush of its own (that would recurse) and is dropped when the buffer
        // is full to the capacity.
        if (diag_flags & DIAG_REPORT)
            n += static_cast<ssize_t>(
                net_out_printf_in_place("kv: netflush %d chars\r\n", static_cast<int>(n)));
        const std::uint8_t *first = net_out.unsent();
        if (net_out.marked() && urgent_ok) {
            const std::size_t m = net_out.unsent_before_mark();
            if (m > 1)
                n = send(net_fd, first, m - 1, MSG_NOSIGNAL);  // up to the IAC of IAC DM
            else
                n = send(net_fd, first, m, MSG_OOB | MSG_NOSIGNAL);  // the IAC, urgent
        } else {
            n = send_to_client(net_fd, first, static_cast<std::size_t>(n));
        }
    }
    net_out.sent(taken_or_end(n));
}

}  // namespace korvind

// The loop of the opening: one blocking read of client input at a time, decoded at
// once, while start-up waits for the client's answers.
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "common/channel.h"
#include "common/common.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

namespace korvind {

namespace {

// When the opening must be over; 0 while the clock has not been started (the engine's
// tests drive ttloop without a connection's clock).
long opening_deadline_ms = 0;

[[noreturn]] void opening_timed_out() {
    end_without_records(LOG_NOTICE, "ttloop:  peer did not finish the opening within %d seconds\n",
                        OPENING_LIMIT_SECONDS);
}

// Milliseconds left of the opening, at least 1; ends the process when none are left.
long opening_time_left() {
    const long left = opening_deadline_ms - monotonic_ms();
    if (left <= 0) opening_timed_out();
    return left;
}

// Waits until client input is there or the opening's time is up. Output still queued
// (a send may stop early, see start_opening_clock) goes out as the socket takes it.
void wait_for_input() {
    for (;;) {
        const bool queued = !net_out.empty();
        struct pollfd pfd = {net_fd, static_cast<short>(POLLIN | (queued ? POLLOUT : 0)), 0};
        const int r = poll(&pfd, 1, static_cast<int>(opening_time_left()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (pfd.revents & ~POLLOUT) != 0) return;  // input, or what the read reports
        if (pfd.revents & POLLOUT) netflush();
    }
}

}  // namespace

void reset_opening_clock() { opening_deadline_ms = 0; }

void start_opening_clock() {
    opening_deadline_ms = monotonic_ms() + OPENING_LIMIT_SECONDS * 1000L;
    // The socket blocks during the opening. A send to a peer that does not read may block
    // only briefly: it then fails with EAGAIN and the bytes stay queued, so the peer meets
    // the limits the other waits keep (this bound, and the one on room in net_out).
    struct timeval tv {};
    tv.tv_sec = 1;
    (void)setsockopt(net_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void flush_ahead_of_ttloop() {
    if (!(diag_flags & DIAG_REPORT) && !net_out.empty()) netflush();
}

void ttloop() {
    if (opening_deadline_ms != 0) (void)opening_time_left();
    if (diag_flags & DIAG_REPORT) net_out_printf("kv: ttloop\r\n");
    if (!net_out.empty()) netflush();
    if (opening_deadline_ms != 0) wait_for_input();

    ssize_t r;
    do {
        r = read(net_fd, net_in.data(), IN_SIZE);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        end_without_records(LOG_INFO, "ttloop:  read: %m\n");
    }
    if (r == 0) {
        end_without_records(LOG_INFO, "ttloop:  peer died: %m\n");
    }
    net_in_count = static_cast<std::size_t>(r);
    if (diag_flags & DIAG_REPORT) net_out_printf("kv: ttloop read %zu chars\r\n", net_in_count);

    net_in_next = 0;
    net_receive();

    // Decoding stops early in two cases. pty_out full: what it holds is dropped once and
    // decoding goes on (nothing writes the pty this early). net_out full: the socket
    // still blocks here, so a flush makes room and decoding resumes. Each pass consumes
    // input, and no pass is made without progress.
    bool pty_out_dropped = false;
    for (std::size_t pass = 0; net_in_count > 0 && pass < IN_SIZE; ++pass) {
        if (net_receive_waits_for_net_out()) {
            const std::size_t queued = net_out.pending();
            if (queued == 0) break;
            netflush();
            if (net_out.pending() == queued) break;
        } else {
            if (pty_out_dropped) break;
            pty_out_dropped = true;
            pty_out.clear();
        }
        const std::size_t before = net_in_count;
        net_receive();
        if (net_in_count == before && !net_receive_waits_for_net_out()) break;
    }
}

}  // namespace korvind

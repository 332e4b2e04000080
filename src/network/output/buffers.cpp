// The output buffers, their flushing, and the bounded appends every layer above uses to
// queue bytes for the client.
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "network/output/output.h"
#include "network/session/session.h"
#include "network/session/state.h"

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

// A peer that has gone must end the session through cleanup, not kill the process with
// SIGPIPE before the logout records are written. Only a descriptor that is not a socket
// (a pipe in a test harness) falls back to write.
ssize_t send_plain(int fd, const void *bytes, std::size_t n) {
    ssize_t r = send(fd, bytes, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(fd, bytes, n);
    return r;
}

// Formats at the end of net_out within the capacity. When the text does not fit and a flush
// is allowed, flushes once and formats again; a line that still does not fit is dropped
// whole. Returns the length queued (0 when dropped).
__attribute__((format(printf, 2, 0))) std::size_t format_at_front(bool may_flush,
                                                                  const char *format,
                                                                  va_list args) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        va_list copy;
        va_copy(copy, args);
        const std::size_t room = net_out_room();
        // The terminator lands in net_out's byte past the capacity at the latest.
        const int len =
            std::vsnprintf(reinterpret_cast<char *>(net_out.space()), room + 1, format, copy);
        va_end(copy);
        if (len < 0) return 0;
        if (static_cast<std::size_t>(len) <= room) {
            net_out.added(static_cast<std::size_t>(len));
            return static_cast<std::size_t>(len);
        }
        if (!may_flush || attempt > 0) break;
        netflush();
    }
    return 0;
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

void net_out_put(const void *bytes, std::size_t length) {
    const auto *src = static_cast<const std::uint8_t *>(bytes);
    while (length > 0) {
        // Items stay whole in the buffer; only a block larger than the whole buffer is
        // queued in pieces.
        const std::size_t chunk = length < OUT_CAPACITY ? length : OUT_CAPACITY;
        if (!wait_for_room(chunk)) leave_session();
        net_out.put(src, chunk);
        src += chunk;
        length -= chunk;
    }
}

void net_out_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    format_at_front(true, format, args);
    va_end(args);
}

void net_out_trace_text(const char *text, std::size_t length) {
    if (length > net_out_room()) netflush();
    if (length > net_out_room()) return;
    net_out.put(text, length);
}

void net_out_append(const void *block, int length) {
    if (length <= 0) return;
    if (net_out.room_before(OUT_MARK) < static_cast<std::size_t>(length)) netflush();
    net_out_put(block, static_cast<std::size_t>(length));
}

void ptyflush() {
    const std::size_t n = pty_out.pending();
    std::size_t written = 0;
    if (n > 0) {
        if (diag_flags & (DIAG_REPORT | DIAG_PTYDATA))
            net_out_printf("kv: ptyflush %d chars\r\n", static_cast<int>(n));
        if (diag_flags & DIAG_PTYDATA) trace_data("pd", pty_out.unsent(), static_cast<int>(n));
        written = pty_write_direct(pty_out.unsent(), n);
    }
    pty_out.sent(written);
}

std::size_t pty_write_direct(const std::uint8_t *bytes, std::size_t n) {
    return taken_or_end(write(pty_fd, bytes, n));
}

std::size_t net_write_direct(const std::uint8_t *bytes, std::size_t n) {
    return taken_or_end(send_plain(net_fd, bytes, n));
}

namespace {

// "kv: netflush" trace for netflush itself: no flush of its own (that would recurse);
// dropped when the buffer is full to the capacity.
__attribute__((format(printf, 1, 2))) std::size_t format_netflush_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::size_t len = format_at_front(false, format, args);
    va_end(args);
    return len;
}

}  // namespace

void netflush() {
    ssize_t n = static_cast<ssize_t>(net_out.pending());
    if (n > 0) {
        if (diag_flags & DIAG_REPORT) {
            // The line reports the count before it was added and travels in this write.
            n += static_cast<ssize_t>(
                format_netflush_line("kv: netflush %d chars\r\n", static_cast<int>(n)));
        }
        const std::uint8_t *first = net_out.unsent();
        if (net_out.marked() && urgent_ok) {
            const std::size_t m = net_out.unsent_before_mark();
            if (m > 1)
                n = send(net_fd, first, m - 1, MSG_NOSIGNAL);  // up to the IAC of IAC DM
            else
                n = send(net_fd, first, m, MSG_OOB | MSG_NOSIGNAL);  // the IAC, urgent
        } else {
            n = send_plain(net_fd, first, static_cast<std::size_t>(n));
        }
    }
    net_out.sent(taken_or_end(n));
}

void queue_data_mark() {
    constexpr std::uint8_t mark[] = {IAC, DM};
    net_out_put(mark, sizeof mark);
    net_out.mark_last();
}

void purge_net_output() { net_out.purge(); }

}  // namespace korvind

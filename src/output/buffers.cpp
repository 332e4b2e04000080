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

#include "base/codes.h"
#include "base/global.h"
#include "exits/exits.h"
#include "output/output.h"
#include "platform/platform.h"

namespace korvind {

namespace {

// How long protocol bytes wait for a client that reads nothing before the session ends.
constexpr int NET_OUT_WAIT_MS = 10 * 1000;

// The count one write took. EAGAIN and EINTR are no errors: the bytes stay queued for a
// later write (0 taken). Any other failure ends the session through cleanup.
std::size_t taken_or_end(ssize_t r) {
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    session_cleanup();
}

// A peer that has gone must end the session through cleanup, not kill the process with
// SIGPIPE before the logout records are written. Only a descriptor that is not a socket
// (a pipe in a test harness) falls back to write.
ssize_t send_plain(int fd, const void *bytes, std::size_t n) {
    ssize_t r = send(fd, bytes, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(fd, bytes, n);
    return r;
}

// Formats at net_out_front within the capacity. When the text does not fit and a flush
// is allowed, flushes once and formats again; a line that still does not fit is dropped
// whole. Returns the length queued (0 when dropped).
std::size_t format_at_front(bool may_flush, const char *format, va_list args) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        va_list copy;
        va_copy(copy, args);
        const std::size_t room = net_out_room();
        // The terminator lands in net_out's byte past the capacity at the latest.
        const int len = std::vsnprintf(reinterpret_cast<char *>(net_out.data() + net_out_front),
                                       room + 1, format, copy);
        va_end(copy);
        if (len < 0) return 0;
        if (static_cast<std::size_t>(len) <= room) {
            net_out_front += static_cast<std::size_t>(len);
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

bool is_option_verb(std::uint8_t c) { return c == WILL || c == WONT || c == DO || c == DONT; }

// An item that survives an output purge: an IAC command other than EC and EL.
bool survives_purge(std::size_t p) {
    if (net_out[p] != IAC || p + 1 >= net_out_front) return false;
    const std::uint8_t c = net_out[p + 1];
    return c != EC && c != EL;
}

}  // namespace

void net_out_put(const void *bytes, std::size_t length) {
    const auto *src = static_cast<const std::uint8_t *>(bytes);
    while (length > 0) {
        // Items stay whole in the buffer; only a block larger than the whole buffer is
        // queued in pieces.
        const std::size_t chunk = length < OUT_CAPACITY ? length : OUT_CAPACITY;
        if (!wait_for_room(chunk)) session_cleanup();
        std::memcpy(net_out.data() + net_out_front, src, chunk);
        net_out_front += chunk;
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
    std::memcpy(net_out.data() + net_out_front, text, length);
    net_out_front += length;
}

void net_out_append(const void *block, int length) {
    if (length <= 0) return;
    const long room_before_mark = static_cast<long>(OUT_MARK) - static_cast<long>(net_out_front);
    if (room_before_mark < length) netflush();
    net_out_put(block, static_cast<std::size_t>(length));
}

int urgent_data_pending(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return 0;
    fd_set except_set;
    int r;
    do {
        FD_ZERO(&except_set);
        FD_SET(fd, &except_set);
        timeval timeout{0, 0};
        r = select(fd + 1, nullptr, nullptr, &except_set, &timeout);
    } while (r < 0 && errno == EINTR);
    if (r < 0) fatal_syserror(pty_fd, "select");
    return FD_ISSET(fd, &except_set) ? 1 : 0;
}

void ptyflush() {
    const std::size_t n = pty_out_front - pty_out_back;
    if (n > 0) {
        if (diag_flags & (DIAG_REPORT | DIAG_PTYDATA))
            net_out_printf("kv: ptyflush %d chars\r\n", static_cast<int>(n));
        if (diag_flags & DIAG_PTYDATA)
            trace_data("pd", pty_out.data() + pty_out_back, static_cast<int>(n));
        pty_out_back += pty_write_direct(pty_out.data() + pty_out_back, n);
    }
    if (pty_out_back == pty_out_front) {
        pty_out_back = 0;
        pty_out_front = 0;
    }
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
std::size_t format_netflush_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::size_t len = format_at_front(false, format, args);
    va_end(args);
    return len;
}

}  // namespace

void netflush() {
    ssize_t n = static_cast<ssize_t>(net_out_front - net_out_back);
    if (n > 0) {
        if (diag_flags & DIAG_REPORT) {
            // The line reports the count before it was added and travels in this write.
            n += static_cast<ssize_t>(
                format_netflush_line("kv: netflush %d chars\r\n", static_cast<int>(n)));
        }
        const std::uint8_t *first = net_out.data() + net_out_back;
        if (net_urgent != NET_URGENT_NONE && net_urgent > net_out_back && urgent_ok) {
            const std::size_t m = net_urgent - net_out_back;
            if (m > 1)
                n = send(net_fd, first, m - 1, MSG_NOSIGNAL);  // up to the IAC of IAC DM
            else
                n = send(net_fd, first, m, MSG_OOB | MSG_NOSIGNAL);  // the IAC, urgent
        } else {
            n = send_plain(net_fd, first, static_cast<std::size_t>(n));
        }
    }
    net_out_back += taken_or_end(n);
    if (net_urgent != NET_URGENT_NONE && net_urgent <= net_out_back) net_urgent = NET_URGENT_NONE;
    if (net_out_back == net_out_front) {
        net_out_back = 0;
        net_out_front = 0;
    }
}

std::size_t skip_net_item(std::size_t p) {
    const std::size_t front = net_out_front;
    if (p >= front) return front;
    if (net_out[p] != IAC) return p + 1;
    if (p + 1 >= front) return front;
    const std::uint8_t command = net_out[p + 1];
    if (command == SB) {
        std::size_t q = p + 2;
        while (q < front) {
            if (net_out[q++] != IAC) continue;
            if (q >= front) break;
            if (net_out[q++] == SE) return q;
        }
        return front;
    }
    if (is_option_verb(command)) return p + 3 < front ? p + 3 : front;
    return p + 2;
}

void queue_data_mark() {
    constexpr std::uint8_t mark[] = {IAC, DM};
    net_out_put(mark, sizeof mark);
    net_urgent = net_out_front - 1;
}

void purge_net_output() {
    // The first item not completely written; an item ending exactly at back is written.
    std::size_t q = 0;
    while (q < net_out_front) {
        const std::size_t next = skip_net_item(q);
        if (next > net_out_back) break;
        q = next;
    }

    // An item cut by the last write is finished, whatever it is: the client already has
    // its first bytes, so sending them again (the IAC of a half-sent IAC DM) or dropping
    // the rest would both corrupt its stream. It stays whole at the start, with back past
    // what was written, so that a further purge still sees one item and keeps it too.
    std::size_t d = 0;
    std::size_t back = 0;
    if (q < net_out_back) {
        const std::size_t end = skip_net_item(q);
        d = end - q;
        back = net_out_back - q;
        std::memmove(net_out.data(), net_out.data() + q, d);
        q = end;
    }
    while (q < net_out_front) {
        if (!survives_purge(q)) {
            q = skip_net_item(q);
            continue;
        }
        std::size_t end = q;
        while (end < net_out_front && survives_purge(end)) end = skip_net_item(end);
        std::memmove(net_out.data() + d, net_out.data() + q, end - q);
        d += end - q;
        q = end;
    }
    net_out_back = back;
    net_out_front = d;
    net_urgent = NET_URGENT_NONE;
}

}  // namespace korvind

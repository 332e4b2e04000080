// The bounded appends every layer above uses to queue bytes for the client. Nothing here
// writes, reads or waits: where an append lacks room it asks the relay, which owns the
// socket, through the room it installed (set_net_out_room).
#include <cstdarg>
#include <cstdio>

#include "network/output/output.h"
#include "network/session/session.h"
#include "network/session/state.h"

namespace korvind {

namespace {

// Before the relay installs its own: no write, and only the room there is.
void no_flush() {}
bool room_there_is(std::size_t n) { return net_out_room() >= n; }

NetOutRoom room{no_flush, room_there_is};

// Formats at the end of net_out within the capacity. When the text does not fit and a
// flush is allowed, asks for one and formats again; a line that still does not fit is
// dropped whole. Returns the length queued (0 when dropped).
__attribute__((format(printf, 2, 0))) std::size_t format_at_front(bool may_flush,
                                                                  const char *format,
                                                                  va_list args) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        va_list copy;
        va_copy(copy, args);
        const std::size_t left = net_out_room();
        // The terminator lands in net_out's byte past the capacity at the latest.
        const int len =
            std::vsnprintf(reinterpret_cast<char *>(net_out.space()), left + 1, format, copy);
        va_end(copy);
        if (len < 0) return 0;
        if (static_cast<std::size_t>(len) <= left) {
            net_out.added(static_cast<std::size_t>(len));
            return static_cast<std::size_t>(len);
        }
        if (!may_flush || attempt > 0) break;
        room.flush();
    }
    return 0;
}

}  // namespace

void set_net_out_room(NetOutRoom relay_room) { room = relay_room; }

void ask_net_out_flush() { room.flush(); }

void net_out_put(const void *bytes, std::size_t length) {
    const auto *src = static_cast<const std::uint8_t *>(bytes);
    while (length > 0) {
        // Items stay whole in the buffer; only a block larger than the whole buffer is
        // queued in pieces.
        const std::size_t chunk = length < OUT_CAPACITY ? length : OUT_CAPACITY;
        if (net_out_room() < chunk && !room.wait_for(chunk)) leave_session();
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

std::size_t net_out_printf_in_place(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::size_t len = format_at_front(false, format, args);
    va_end(args);
    return len;
}

void net_out_trace_text(const char *text, std::size_t length) {
    if (length > net_out_room()) room.flush();
    if (length > net_out_room()) return;
    net_out.put(text, length);
}

void net_out_append(const void *block, int length) {
    if (length <= 0) return;
    if (net_out.room_before(OUT_MARK) < static_cast<std::size_t>(length)) room.flush();
    net_out_put(block, static_cast<std::size_t>(length));
}

}  // namespace korvind

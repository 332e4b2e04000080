// The appends to net_out, the queue towards the client, that every layer above uses:
// protocol bytes, blocks and trace text, each bounded. Queue operations only: the writes,
// the flushes and the waits for room are the relay's (relay/flush.cpp).
//
// net_out_append keeps the daemon's long-standing name; net_out_put is the primitive
// every protocol reply rests on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/session/state.h"

namespace korvind {

// ---- buffers.cpp ----
// How the relay makes room in net_out: this layer does no I/O. An append that lacks room
// asks through these; until the relay installs its own (install_relay_room), nothing is
// written and only the room there is counts.
struct NetOutRoom {
    void (*flush)();                  // one write of what net_out holds, as netflush
    bool (*wait_for)(std::size_t n);  // room for n bytes within a bound, or false
};
void set_net_out_room(NetOutRoom room);
// One flush, asked of the relay: for a caller that keeps room before the mark.
void ask_net_out_flush();

// The one bounded primitive for protocol bytes (replies, IAC DM, answers). They are
// never dropped and never pass OUT_CAPACITY: when they do not fit, the relay's room is
// asked for them, and if it does not come the session ends.
void net_out_put(const void *bytes, std::size_t length);
// Block append: asks for a flush first when the room before the 1024 mark is less than
// length.
void net_out_append(const void *block, int length);
// Formats one trace line at the end of net_out. A line that does not fit after one flush is
// dropped whole; nothing else is ever dropped.
void net_out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same without the flush, for netflush's own line: the length queued, 0 when dropped.
std::size_t net_out_printf_in_place(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Queues a block of trace text (whole lines); dropped whole when it cannot fit.
void net_out_trace_text(const char *text, std::size_t length);
// Bytes left before OUT_CAPACITY.
inline std::size_t net_out_room() { return net_out.room(); }
// What one decoded command may queue in net_out at most (the STATUS report is the
// largest): the decoder pauses before a command while less than this is free.
inline constexpr std::size_t NET_OUT_COMMAND_RESERVE = 200;

}  // namespace korvind

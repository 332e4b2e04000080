// Data relay: the output buffers and their flushing, and the relay loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global.h"

namespace korvind {

// ---- buffers.cpp ----
// Flushes net_out, blocks for one read of client input and decodes it. Ends the process
// (status 1, no login records) when the client has gone or the read fails.
void ttloop();
// One write (or send) of what net_out holds; EAGAIN/EINTR keep it queued, any other
// error ends the session through session_cleanup.
void netflush();
void ptyflush();
// 1 when urgent data is pending on fd; never blocks.
int urgent_data_pending(int fd);
// Index of the item that follows the queued item starting at index p of net_out.
std::size_t skip_net_item(std::size_t p);
// Drops queued client output except TELNET commands.
void purge_net_output();
// Block append: flushes first when the room before the 1024 mark is less than length.
void net_out_append(const void *block, int length);

// The one bounded primitive for protocol bytes (replies, IAC DM, answers). They are
// never dropped and never pass OUT_CAPACITY: when they do not fit, net_out is flushed,
// and if the client still takes nothing, the call waits a bounded time for the socket
// to drain before it ends the session.
void net_out_put(const void *bytes, std::size_t length);
// Formats one trace line at net_out_front. A line that does not fit after one flush is
// dropped whole; nothing else is ever dropped.
void net_out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Queues a block of trace text (whole lines); dropped whole when it cannot fit.
void net_out_trace_text(const char *text, std::size_t length);
// Bytes left before OUT_CAPACITY.
inline std::size_t net_out_room() { return OUT_CAPACITY - net_out_front; }
// What one decoded command may queue in net_out at most (the STATUS report is the
// largest): the decoder pauses before a command while less than this is free.
inline constexpr std::size_t NET_OUT_COMMAND_RESERVE = 200;

// ---- relay_loop.cpp ----
[[noreturn]] void relay_loop(int net, int pty);

}  // namespace korvind

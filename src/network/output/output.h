// The output buffers: net_out towards the client and pty_out towards the pty, their
// flushing, the purge and the urgent mark, and the bounded appends every layer above
// uses to queue bytes for the client, trace text and data dumps included.
//
// netflush, ptyflush and net_out_append keep the daemon's long-standing names; net_out_put
// is the primitive they and every protocol reply rest on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/session/state.h"

namespace korvind {

// ---- buffers.cpp ----
// One write (or send) of what net_out holds; EAGAIN/EINTR keep it queued, any other
// error ends the session through leave_session.
void netflush();
void ptyflush();

// One write of bytes straight from an input buffer, for a caller that would otherwise
// queue them and flush at once: only while the matching output buffer is empty (so the
// order of the bytes is kept) and no trace reports the flushes. Failures are handled as
// by the flushes; returns the count taken, 0 when the descriptor would block.
std::size_t net_write_direct(const std::uint8_t *bytes, std::size_t n);
std::size_t pty_write_direct(const std::uint8_t *bytes, std::size_t n);
// Drops queued client output except TELNET commands. An item the last write cut stays
// first and whole, with only its unwritten part pending: no byte of it is sent twice
// and none is dropped, by this purge or a later one (NetOutputQueue::purge).
void purge_net_output();
// Queues IAC DM and marks its DM byte as the urgent mark, for netflush to send the IAC
// before it as urgent data.
void queue_data_mark();
// Block append: flushes first when the room before the 1024 mark is less than length.
void net_out_append(const void *block, int length);

// The one bounded primitive for protocol bytes (replies, IAC DM, answers). They are
// never dropped and never pass OUT_CAPACITY: when they do not fit, net_out is flushed,
// and if the client still takes nothing, the call waits a bounded time for the socket
// to drain before it ends the session.
void net_out_put(const void *bytes, std::size_t length);
// Formats one trace line at the end of net_out. A line that does not fit after one flush is
// dropped whole; nothing else is ever dropped.
void net_out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Queues a block of trace text (whole lines); dropped whole when it cannot fit.
void net_out_trace_text(const char *text, std::size_t length);
// Bytes left before OUT_CAPACITY.
inline std::size_t net_out_room() { return net_out.room(); }
// What one decoded command may queue in net_out at most (the STATUS report is the
// largest): the decoder pauses before a command while less than this is free.
inline constexpr std::size_t NET_OUT_COMMAND_RESERVE = 200;

// ---- dump.cpp ----
// Hexadecimal and text dump of count bytes, 20 to a line.
void trace_data(const char *label, const std::uint8_t *data, int count);

}  // namespace korvind

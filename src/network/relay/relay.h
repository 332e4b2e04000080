// The loops that drive the protocol engine: ttloop while the opening waits for the
// client, then the relay loop for the rest of the session. ttloop keeps the daemon's
// long-standing name: it is the opening's read-and-decode step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvind {

// ---- flush.cpp ----
// The room of net_out, as the queue operations below ask for it: netflush, and a bounded
// wait for a client that takes too little. The network child installs it first thing.
void install_relay_room();
// One write (or send) of what net_out holds; EAGAIN/EINTR keep it queued, any other
// error ends the session through leave_session. netflush and ptyflush keep the daemon's
// long-standing names.
void netflush();
void ptyflush();
// One write of bytes straight from an input buffer, for a caller that would otherwise
// queue them and flush at once: only while the matching output buffer is empty (so the
// order of the bytes is kept) and no trace reports the flushes. Failures are handled as
// by the flushes; returns the count taken, 0 when the descriptor would block.
std::size_t net_write_direct(const std::uint8_t *bytes, std::size_t n);
std::size_t pty_write_direct(const std::uint8_t *bytes, std::size_t n);

// ---- client_input.cpp ----
// Decodes net_in (decode_client_input) and does the flushes and the urgent check the
// decoder stops for. Leaves net_in_next and net_in_count at the first byte not decoded:
// it stops early when pty_out has fewer than 2 bytes of room before its mark, or when
// net_out cannot take the worst case of one more command after a flush
// (net_receive_waits_for_net_out). The long-standing name of the read side's decode.
void net_receive();
// True when urgent data is pending on fd; never blocks. A failed check ends the session
// with its report to the client.
bool urgent_data_pending(int fd);

// ---- ttloop.cpp ----
// Starts the clock of that bound; called once the connection is on net_fd.
void start_opening_clock();
// The clock back at not started: for tests that run many sessions in one process.
void reset_opening_clock();

// Flushes net_out, blocks for one read of client input and decodes it. Ends the process
// (status 1, no login records) when the client has gone or the read fails, or when the
// opening's time is up.
void ttloop();

// Sends now what the next ttloop would send first, so that the client's answer is on its
// way while the daemon does other work. Under the report trace, which counts ttloop's
// flushes, it leaves the queue to ttloop, as it always was.
void flush_ahead_of_ttloop();

// ---- relay_setup.cpp ----
// The server's offers after the launch (SGA, ECHO, NAWS, STATUS, LFLOW), with the waits
// for the answers that decide echo.
void make_opening_offers();
// Packet mode and non-blocking descriptors, urgent data inline, job-control signals
// ignored; decodes what the waits read and left.
void set_up_relay_descriptors(int net, int pty);
// The banner's text (empty with -h or a USER from the client), after the trace line that
// the relay starts.
const char *banner_text();
// In the network child, waits for the local host's name from the monitor unless it is
// settled already (local_host_settled); a monitor that sends anything else, or has gone,
// ends the connection.
void settle_local_host();

// ---- relay_loop.cpp ----
[[noreturn]] void relay_loop(int net, int pty);
// The relay's own state (the program's output read but not yet sent, a pending status
// packet, the front end's end) back at its start: for tests that run many sessions in one
// process.
void reset_relay();

// Test hooks: pieces of the files above that only the tests call from outside ---------
// Bytes of the program's output read and not yet queued or sent.
std::size_t program_output_pending();
// Where those bytes are, and the buffer a read from the master fills (byte 0 is the
// packet-mode control byte).
struct ProgramOutputView {
    const std::uint8_t *next;
    std::size_t count;
    const std::uint8_t *buffer;
    std::size_t size;
};
ProgramOutputView program_output_view();

}  // namespace korvind

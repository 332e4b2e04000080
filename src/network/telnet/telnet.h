// The TELNET protocol engine: option negotiation, the receive state machine and the
// suboptions. Everything here works on the process-wide records of session/state.h and
// queues its output in net_out through the primitives of output/output.h. Nothing here
// reads or writes the socket or the pty's data, nor flushes a queue: the decoder stops
// where the session must (DecodeStop) and relay/ does it. The option engine reads and
// sets the pty's modes and window size through terminal/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvind {

// ---- encode.cpp ----
// Length of the run of plain bytes at the start of run: bytes that pass either way
// unchanged, up to the first IAC and, unless binary, the first CR. The fast paths write
// such runs straight from the input buffers.
std::size_t plain_run_length(std::span<const std::uint8_t> run, bool binary);
// What one step of encoding took and gave.
struct OutputEncoding {
    std::size_t taken = 0;           // input bytes consumed
    std::size_t queued = 0;          // bytes written to out
    bool cr_needs_follower = false;  // it stopped after a CR that ended the input
};
// Encodes the program's output for the client into out (its size is the room): IAC
// doubled and, unless binary, a CR followed by its LF or by NUL. A byte is taken only
// while two bytes of room remain. When a CR ends the input, the byte that decides its follower is
// not there yet: the step stops with cr_needs_follower, one byte of room kept for it.
OutputEncoding encode_program_output(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                     bool binary);
// The follower of such a CR into out, from the next input (empty: none came): its LF,
// taken, or else a NUL.
OutputEncoding follow_cr(std::span<const std::uint8_t> in, std::uint8_t &out);
// What the packet-mode control byte of one pty read asks for: a flush of the program's
// output purges the client's queue and marks it with IAC DM; a change of the flow
// control, when the client does remote flow control, is told with an LFLOW suboption.
struct PtyControl {
    bool purge_and_mark = false;
    std::array<std::uint8_t, 6> reply{};
    std::size_t reply_length = 0;
};
PtyControl decode_pty_control(std::uint8_t control, bool remote_flow_control);

// ---- urgent_mark.cpp ----
// (decode_pty_control above is there too.) Drops queued client output except TELNET
// commands. An item the last write cut stays first and whole, with only its unwritten
// part pending: no byte of it is sent twice and none is dropped, by this purge or a later
// one (NetOutputQueue::purge).
void purge_net_output();
// Queues IAC DM and marks its DM byte as the urgent mark, for netflush to send the IAC
// before it as urgent data.
void queue_data_mark();

// ---- negotiation.cpp ----
// Senders. A request is the server's own: it may find nothing to send, otherwise it
// updates option_state and counts the expected answer. A reply is only queued (the
// calling receiver updated the table). send_dont and send_wont are among the test hooks
// below.
enum class Origin { reply, request };
void send_do(int option, Origin origin);
void send_will(int option, Origin origin);

// Receivers, called with the option code that followed IAC WILL/WONT/DO/DONT.
// recv_do(LOGOUT) queues WILL LOGOUT and asks for the end of the session
// (logout_requested); the decoder stops there (DecodeStop::logout).
void recv_will(int option);
void recv_wont(int option);
void recv_do(int option);
void recv_dont(int option);
// True once the client has asked the server to log it out.
bool logout_requested();
// The request forgotten: for tests that run many sessions in one process.
void reset_logout_request();

// ---- receive.cpp ----
// Why decoding stopped: the input is done, or the session must do something before it
// can go on. The first three wait for readiness; after the next four the caller does what
// they name and calls again, and decoding resumes where it stopped; the last ends it.
enum class DecodeStop {
    input_done,              // net_in is decoded
    pty_out_full,            // pty_out has fewer than 2 bytes of room before its mark
    net_out_full,            // a command's answer does not fit in net_out even after a flush
    flush_net_out_for_room,  // flush net_out once: the next command may need its room
    flush_net_out,           // flush net_out: the option engine's answers go out here
    flush_pty_out,           // flush pty_out: a key command goes behind what it holds
    data_mark,               // IAC DM taken: synch_pending is whether urgent data is pending
    logout,                  // DO LOGOUT answered: flush net_out, then end the session
    settle_local_host,       // an AYT waits for local_host_settled, its answer names the host
};
// Decodes net_in from net_in_next while net_in_count > 0; leaves both cursors at the
// first byte not decoded. Writes nothing to a descriptor and flushes nothing.
DecodeStop decode_client_input();

// Length of the run of client bytes at net_in_next that decoding would hand to the pty
// unchanged, one for one; 0 while the decoder is inside a command, a suboption or just
// after a CR. A caller that writes the run to the pty itself moves the cursors past it.
std::size_t plain_input_run();

// True when the last net_receive stopped because net_out had no room for the reply of
// a command (the client is not reading); decoding resumes once net_out drains.
bool net_receive_waits_for_net_out();
// The decoder's state back at its start (data, not paused): for tests that run many
// sessions in one process.
void reset_receive();

// ---- suboption.cpp ----
// Acts on the suboption collected in subopt_buf between subopt_next and subopt_end, as
// far as the first point where what it queued must be written out: true when it stopped
// there, and then continue_suboption, after a flush of net_out, does the next part (true
// again while more parts follow). The decoder stops for each such flush (flush_net_out).
bool handle_suboption();
bool continue_suboption();
// Nothing left of a suboption's handling: for tests that run many sessions in one process.
void reset_suboption();

// Test hooks: pieces of the files above that only the tests call from outside ---------
// The receive state machine's state (an RS_ value), to look at or to set.
int &receive_state_for_tests();
void send_dont(int option, Origin origin);
void send_wont(int option, Origin origin);

}  // namespace korvind

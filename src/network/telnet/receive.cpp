// The receive state machine: undoes the TELNET encoding of the client's stream into
// pty_out, hands negotiation to the receivers and completed suboptions to
// handle_suboption, and turns the key commands into the pty's own special characters.
// One row per state; the decoder keeps its state between calls, so any item may be
// split across reads. It writes and flushes nothing itself: where the session needs a
// flush or a look at the socket, it stops and says so (DecodeStop), and its caller does
// it and calls again.
#include <syslog.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "network/output/output.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"
#include "network/trace/trace.h"

namespace korvind {

namespace {

// The receive state machine's state, one of the RS_ values, and whether decoding is
// paused because net_out could not take the answer of a command.
int receive_state = RS_DATA;
bool receive_waits_for_net_out = false;
// What lets a stop resume where it was. A flush of net_out was asked for: the room check
// it was for is made once more, or the suboption's next part runs. A key command asked
// for its pty flush: it is acted on next, its trace not repeated. A suboption's handling
// goes on after a flush (continue_suboption). Only this file moves these; reset_receive
// puts them back.
bool net_out_flush_asked = false;
bool command_waits_for_pty_flush = false;
bool suboption_in_progress = false;

// The moves of the state machine: for each state, the states it may go to next. Every
// change of receive_state but the reset goes through move_to, which takes any other move
// for a fault of korvind's own.
constexpr std::uint16_t to(int state) { return static_cast<std::uint16_t>(1U << state); }
constexpr std::uint16_t AFTER_OPTION_VERB = to(RS_DATA);
constexpr std::array<std::uint16_t, 9> allowed_moves = {{
    to(RS_DATA) | to(RS_IAC) | to(RS_CR),                                           // RS_DATA
    to(RS_DATA) | to(RS_SB) | to(RS_WILL) | to(RS_WONT) | to(RS_DO) | to(RS_DONT),  // RS_IAC
    to(RS_DATA) | to(RS_IAC) | to(RS_CR),                                           // RS_CR
    to(RS_SB_IAC),                                                                  // RS_SB
    to(RS_SB) | to(RS_DATA) | to(RS_IAC),                                           // RS_SB_IAC
    AFTER_OPTION_VERB, AFTER_OPTION_VERB, AFTER_OPTION_VERB, AFTER_OPTION_VERB,     // WILL..DONT
}};
static_assert(RS_DONT + 1 == allowed_moves.size(), "a row for every state");

void move_to(int next) {
    if ((allowed_moves[static_cast<std::size_t>(receive_state)] & to(next)) == 0)
        decoder_panic(next);
    receive_state = next;
}

// What a state's handler did with the byte: took it, left it to be decoded once more in
// the state it switched to, left it for after a flush of pty_out, took a data mark, or
// took the option byte of a DO LOGOUT.
enum class Step { taken, again, flush_pty_first, data_mark, logout, local_host_first };

void store_pty(std::uint8_t c) { pty_out.put(c); }

bool client_binary() { return remote_on(TELOPT_BINARY); }

// ---- Key commands ---------------------------------------------------------------------
// Each queues one byte: the pty's character for the function, 0 included, or a fixed
// character while the table has no reference yet.

void send_interrupt() {
    load_term_modes();
    const SlcEntry &entry = slc_table[SLC_IP];
    store_pty(entry.char_ptr != nullptr ? *entry.char_ptr : 127);
}

void send_quit() {
    load_term_modes();
    const SlcEntry &entry = slc_table[SLC_ABORT];
    store_pty(entry.char_ptr != nullptr ? *entry.char_ptr : 28);
}

void send_suspend() {
    const SlcEntry &entry = slc_table[SLC_SUSP];
    store_pty(entry.char_ptr != nullptr ? *entry.char_ptr : 26);
}

void send_eof() {
    load_term_modes();
    const SlcEntry &entry = slc_table[SLC_EOF];
    store_pty(entry.char_ptr != nullptr ? *entry.char_ptr : 4);
}

void answer_ayt() {
    const int host_length = static_cast<int>(strnlen(local_host.data(), local_host.size()));
    char text[HOST_NAME_SIZE + 16];
    const int length =
        std::snprintf(text, sizeof text, "\r\n[%.*s : yes]\r\n", host_length, local_host.data());
    if (length > 0) net_out_put(text, static_cast<std::size_t>(length));
}

// ---- Commands (the byte after IAC) ----------------------------------------------------

// The pty's character for an erase key, when it has one; nothing otherwise.
void queue_erase(int function) {
    load_term_modes();
    const SlcEntry &entry = slc_table[static_cast<std::size_t>(function)];
    if (entry.char_ptr != nullptr && *entry.char_ptr != 0) store_pty(*entry.char_ptr);
}

void abort_output() {
    load_term_modes();
    const SlcEntry &entry = slc_table[SLC_AO];
    if (entry.char_ptr != nullptr && *entry.char_ptr != 0) store_pty(*entry.char_ptr);
    purge_net_output();
    queue_data_mark();
    if (diag_flags & DIAG_OPTIONS) trace_option("kv: send IAC", DM);
}

void end_of_record() {
    if (remote_on(TELOPT_EOR)) send_eof();
}

void begin_suboption() {
    subopt_next = 0;
    move_to(RS_SB);
}

void escaped_iac() { store_pty(IAC); }
void nothing() {}
void to_will() { move_to(RS_WILL); }
void to_wont() { move_to(RS_WONT); }
void to_do() { move_to(RS_DO); }
void to_dont() { move_to(RS_DONT); }

// A key command reaches the pty behind everything queued before it, in a write of its own:
// pty_out is flushed first. A data mark ends a synch when no urgent data is left, which
// only the socket can tell.
enum class Effect { none, flush_pty_first, data_mark, names_the_host };

struct CommandRow {
    std::uint8_t code;
    bool traced;  // "kv: recv IAC" before the action under DIAG_OPTIONS
    Effect effect;
    void (*act)();
};

constexpr std::uint8_t FIRST_COMMAND = xEOF;

constexpr std::array<CommandRow, 20> command_rows = {{
    {xEOF, false, Effect::none, send_eof},
    {SUSP, false, Effect::flush_pty_first, send_suspend},
    {ABORT, false, Effect::flush_pty_first, send_quit},
    {EOR, false, Effect::none, end_of_record},
    {SE, false, Effect::none, nothing},
    {NOP, false, Effect::none, nothing},
    {DM, true, Effect::data_mark, nothing},
    {BREAK, true, Effect::flush_pty_first, send_quit},
    {IP, true, Effect::flush_pty_first, send_interrupt},
    {AO, true, Effect::flush_pty_first, abort_output},
    {AYT, true, Effect::names_the_host, answer_ayt},
    {EC, true, Effect::flush_pty_first, [] { queue_erase(SLC_EC); }},
    {EL, true, Effect::flush_pty_first, [] { queue_erase(SLC_EL); }},
    {GA, false, Effect::none, nothing},
    {SB, false, Effect::none, begin_suboption},
    {WILL, false, Effect::none, to_will},
    {WONT, false, Effect::none, to_wont},
    {DO, false, Effect::none, to_do},
    {DONT, false, Effect::none, to_dont},
    {IAC, false, Effect::none, escaped_iac},
}};

constexpr bool command_rows_in_order() {
    for (std::size_t i = 0; i < command_rows.size(); ++i)
        if (command_rows[i].code != FIRST_COMMAND + i) return false;
    return true;
}
static_assert(command_rows_in_order());

// ---- Suboption collection -------------------------------------------------------------

// Bytes beyond the buffer are dropped; the data reaching handle_suboption is then cut.
void append_subopt(std::uint8_t c) {
    if (subopt_next < subopt_buf.size()) subopt_buf[subopt_next++] = c;
}

// The IAC and the ending byte are kept behind the data, as far as they fit, for the
// suboption trace. subopt_end never passes SUBOPT_SIZE - 2, so a NUL written at it by
// handle_suboption stays inside the buffer.
void end_suboption(std::uint8_t ending) {
    append_subopt(IAC);
    append_subopt(ending);
    subopt_end = subopt_next - 2;
    subopt_next = 0;
    suboption_in_progress = handle_suboption();
}

// ---- States ---------------------------------------------------------------------------

Step in_data(std::uint8_t c) {
    if (c == IAC) {
        move_to(RS_IAC);
    } else if (c == '\r' && !client_binary()) {
        store_pty(c);
        move_to(RS_CR);
    } else {
        store_pty(c);
        move_to(RS_DATA);
    }
    return Step::taken;
}

Step in_cr(std::uint8_t c) {
    if (c == '\0' || c == '\n') {
        move_to(RS_DATA);
        return Step::taken;
    }
    return in_data(c);
}

Step in_iac(std::uint8_t c) {
    if (c < FIRST_COMMAND) {
        move_to(RS_DATA);
        return Step::taken;
    }
    const CommandRow &row = command_rows[c - FIRST_COMMAND];
    // Before the trace, which comes once, when the command is taken.
    if (row.effect == Effect::names_the_host && !local_host_settled) return Step::local_host_first;
    if (!command_waits_for_pty_flush) {
        if (row.traced && (diag_flags & DIAG_OPTIONS)) trace_option("kv: recv IAC", c);
        if (row.effect == Effect::flush_pty_first) {
            command_waits_for_pty_flush = true;
            return Step::flush_pty_first;  // still in RS_IAC, the byte not taken
        }
    }
    command_waits_for_pty_flush = false;
    // The command's act moves on to what follows it (SB, WILL, ...) or leaves the move
    // back to data to this.
    row.act();
    if (receive_state == RS_IAC) move_to(RS_DATA);
    return row.effect == Effect::data_mark ? Step::data_mark : Step::taken;
}

Step in_sb(std::uint8_t c) {
    if (c == IAC)
        move_to(RS_SB_IAC);
    else
        append_subopt(c);
    return Step::taken;
}

Step in_sb_iac(std::uint8_t c) {
    if (c == IAC) {
        append_subopt(IAC);
        move_to(RS_SB);
        return Step::taken;
    }
    end_suboption(c);
    if (c == SE) {
        move_to(RS_DATA);
        return Step::taken;
    }
    // Any other command ends the suboption and then counts as a command of its own; it is
    // decoded once more from RS_IAC so that its answer gets its own room check.
    move_to(RS_IAC);
    return Step::again;
}

// The option byte after IAC WILL, WONT, DO or DONT goes to its receiver.
template <void (*receiver)(int option)>
Step in_option(std::uint8_t c) {
    move_to(RS_DATA);
    receiver(c);
    return logout_requested() ? Step::logout : Step::taken;
}

struct StateRow {
    int state;
    bool may_answer;  // a byte taken here can queue protocol bytes in net_out
    Step (*take)(std::uint8_t c);
};

constexpr std::array<StateRow, 9> state_rows = {{
    {RS_DATA, false, in_data},
    {RS_IAC, true, in_iac},
    {RS_CR, false, in_cr},
    {RS_SB, false, in_sb},
    {RS_SB_IAC, true, in_sb_iac},
    {RS_WILL, true, in_option<recv_will>},
    {RS_WONT, true, in_option<recv_wont>},
    {RS_DO, true, in_option<recv_do>},
    {RS_DONT, true, in_option<recv_dont>},
}};

constexpr bool state_rows_in_order() {
    for (std::size_t i = 0; i < state_rows.size(); ++i)
        if (state_rows[i].state != static_cast<int>(i)) return false;
    return true;
}
static_assert(state_rows_in_order());

// Plain data, the bulk of any session, is copied a run at a time: up to the next IAC, or
// CR while the client's BINARY is off, and no further than the byte-by-byte room rule
// would go (every byte needs two bytes of room before the mark when it is taken).
std::size_t copy_data_run() {
    const std::size_t room = pty_out.room_before(OUT_MARK);
    const std::uint8_t *src = net_in.data() + net_in_next;
    const std::size_t n =
        plain_run_length({src, std::min(net_in_count, room - 1)}, client_binary());
    pty_out.put(src, n);
    net_in_next += n;
    net_in_count -= n;
    return n;
}

}  // namespace

DecodeStop decode_client_input() {
    for (;;) {
        // The rest of a suboption's handling comes before any more input, each part
        // behind a flush.
        if (suboption_in_progress) {
            if (!net_out_flush_asked) {
                net_out_flush_asked = true;
                return DecodeStop::flush_net_out;
            }
            net_out_flush_asked = false;
            suboption_in_progress = continue_suboption();
            continue;
        }
        if (net_in_count == 0) break;
        // A key command that asked for a pty flush passed the checks below already.
        const bool resuming = command_waits_for_pty_flush;
        // Each decoded byte queues at most one byte for the pty: keep two before the mark.
        // The callers then wait for the pty, not for the client.
        if (!resuming && pty_out.room_before(OUT_MARK) < 2) {
            receive_waits_for_net_out = false;
            return DecodeStop::pty_out_full;
        }

        if (receive_state == RS_DATA && copy_data_run() > 0) {
            receive_waits_for_net_out = false;
            continue;
        }
        if (receive_state < 0 || receive_state >= static_cast<int>(state_rows.size()))
            decoder_panic(receive_state);
        const StateRow &row = state_rows[static_cast<std::size_t>(receive_state)];
        // Room for the worst case of one decoded command, after at most one flush.
        if (!resuming && row.may_answer && net_out_room() < NET_OUT_COMMAND_RESERVE) {
            if (!net_out_flush_asked) {
                net_out_flush_asked = true;
                return DecodeStop::flush_net_out_for_room;
            }
            net_out_flush_asked = false;
            receive_waits_for_net_out = true;
            return DecodeStop::net_out_full;
        }
        net_out_flush_asked = false;
        receive_waits_for_net_out = false;

        const std::uint8_t c = net_in[net_in_next];
        ++net_in_next;
        --net_in_count;
        switch (row.take(c)) {
            case Step::taken:
                break;
            case Step::again:
                --net_in_next;
                ++net_in_count;
                break;
            case Step::flush_pty_first:
                --net_in_next;
                ++net_in_count;
                return DecodeStop::flush_pty_out;
            case Step::data_mark:
                return DecodeStop::data_mark;
            case Step::logout:
                return DecodeStop::logout;
            case Step::local_host_first:
                --net_in_next;
                ++net_in_count;
                return DecodeStop::settle_local_host;
        }
    }
    return DecodeStop::input_done;
}

std::size_t plain_input_run() {
    if (receive_state != RS_DATA || net_in_count == 0) return 0;
    return plain_run_length({net_in.data() + net_in_next, net_in_count}, client_binary());
}

bool net_receive_waits_for_net_out() { return receive_waits_for_net_out; }

void reset_receive() {
    receive_state = RS_DATA;
    receive_waits_for_net_out = false;
    net_out_flush_asked = false;
    command_waits_for_pty_flush = false;
    suboption_in_progress = false;
}

int &receive_state_for_tests() { return receive_state; }

}  // namespace korvind

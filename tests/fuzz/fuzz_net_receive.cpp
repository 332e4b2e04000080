// Fuzz target of the receive state machine: the client's byte stream decoded the way the
// relay loop decodes it, read by read, with the buffers' invariants checked after every
// call of net_receive. In the relay loop's reads the decoder is driven directly, and each
// of its stops is checked against what it claims.
//
// What reaches the pty and the client is compared with a reference decoding of the same
// stream, written here: IAC commands, SB ... SE with IAC IAC inside, CR NUL and CR LF by
// the client's BINARY, the key commands as the pty's characters, AYT, DM, AO's purge and
// mark, and the traces of DIAG_OPTIONS. The option engine is the negotiation target's
// subject: its receivers and the suboption handler are wrapped at link time, and the
// reference checks that each is called at its place in the stream with the option or the
// suboption's bytes, and takes what they queue as given. Every byte queued in net_out is
// seen (at each send, purge and wrapped call), each purge is compared with a reference
// purge of the TELNET items, and what the socket was given with what was queued.
//
// Input: byte 0 sets up the session (the FLAG_ bits below), byte 1 chooses the sizes of
// the reads and whether they arrive during the opening waits (ttloop) or in the relay
// loop, the rest is what the client sends.
#include <sys/types.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/codes.h"
#include "common/common.h"
#include "connection.h"
#include "monitor/terminal/terminal.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"
#include "network/trace/trace.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

constexpr std::uint8_t FLAG_CLIENT_BINARY = 0x01;  // the client's BINARY is on
constexpr std::uint8_t FLAG_TRACE_OPTIONS = 0x02;  // DIAG_OPTIONS
constexpr std::uint8_t FLAG_SLC_LOADED = 0x04;     // slc_table refers to the pty's characters
constexpr std::uint8_t FLAG_OFFERS_SENT = 0x08;    // the server's opening requests are out
constexpr std::uint8_t FLAG_OPTIONS_ON = 0x10;     // the suboption options are on both ways
constexpr std::uint8_t FLAG_TRACE_DATA = 0x20;     // DIAG_REPORT, DIAG_NETDATA, DIAG_PTYDATA
constexpr std::uint8_t FLAG_NO_URGENT = 0x40;      // urgent_ok cleared
constexpr std::uint8_t FLAG_LONG_HOST = 0x80;      // the longest local host name (AYT answer)

// Byte 1: the reads arrive while the opening waits for the client, through ttloop.
constexpr std::uint8_t READS_IN_OPENING = 0x04;

// Read sizes, by the low two bits of byte 1: the largest read, or pseudo-random sizes up
// to 8, 64 or the largest read, drawn from a generator seeded with the whole byte.
class ReadSizes {
  public:
    explicit ReadSizes(std::uint8_t selector)
        : limit_(limits[selector & 3]), random_((selector & 3) != 0), state_(selector | 0x100u) {}

    std::size_t next() {
        if (!random_) return limit_;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % limit_;
    }

  private:
    static constexpr std::size_t limits[4] = {IN_SIZE, 8, 64, IN_SIZE};
    std::size_t limit_;
    bool random_;
    std::uint32_t state_;
};

// Waits of 10 ms without any input decoded before the decoder counts as stuck.
constexpr int STALL_WAITS = 500;

void set_up_session(std::uint8_t flags) {
    if (flags & FLAG_TRACE_OPTIONS) diag_flags |= DIAG_OPTIONS;
    if (flags & FLAG_TRACE_DATA) diag_flags |= DIAG_REPORT | DIAG_NETDATA | DIAG_PTYDATA;
    if (flags & FLAG_NO_URGENT) urgent_ok = 0;
    if (flags & FLAG_LONG_HOST) {
        local_host.fill('h');
        local_host.back() = '\0';
    }
    if (flags & FLAG_SLC_LOADED) load_slc_defaults();
    if (flags & FLAG_CLIENT_BINARY) option_state[TELOPT_BINARY] |= REMOTE_ON;
    if (flags & FLAG_OPTIONS_ON) {
        for (int option : {TELOPT_SGA, TELOPT_TTYPE, TELOPT_EOR, TELOPT_NAWS, TELOPT_TSPEED,
                           TELOPT_LFLOW, TELOPT_XDISPLOC, TELOPT_ENVIRON})
            option_state[option] |= REMOTE_ON | REMOTE_WANTED;
        for (int option : {TELOPT_ECHO, TELOPT_SGA, TELOPT_STATUS})
            option_state[option] |= LOCAL_ON | LOCAL_WANTED;
    }
    if (flags & FLAG_OFFERS_SENT) {
        // What the start-up and the relay loop ask of a new client.
        for (int option : {TELOPT_TTYPE, TELOPT_TSPEED, TELOPT_XDISPLOC, TELOPT_ENVIRON})
            send_do(option, Origin::request);
        send_will(TELOPT_SGA, Origin::request);
        send_do(TELOPT_ECHO, Origin::request);
        send_do(TELOPT_NAWS, Origin::request);
        send_will(TELOPT_STATUS, Origin::request);
        flow_mode = 1;
        send_do(TELOPT_LFLOW, Origin::request);
    }
}

// IAC DO LOGOUT ends the process. The option byte of a DO always directly follows the
// DO byte, whatever state the decoder is in, so turning every 18 after a 253 into 19
// (an option nobody supports) removes each such request and nothing else that matters.
void remove_logout_requests(std::vector<std::uint8_t> &stream) {
    for (std::size_t i = 1; i < stream.size(); ++i)
        if (stream[i - 1] == DO && stream[i] == TELOPT_LOGOUT) stream[i] = TELOPT_LOGOUT + 1;
}

void check_buffers(const char *where) {
    if (net_out.held() > OUT_CAPACITY || net_out.pending() > net_out.held())
        fail("%s: net_out %zu pending of %zu", where, net_out.pending(), net_out.held());
    if (pty_out.held() > OUT_MARK || pty_out.pending() > pty_out.held())
        fail("%s: pty_out %zu pending of %zu", where, pty_out.pending(), pty_out.held());
    if (net_out.marked() &&
        (net_out.unsent_before_mark() == 0 || net_out.unsent_before_mark() >= net_out.pending() ||
         net_out.unsent()[net_out.unsent_before_mark()] != DM))
        fail("%s: urgent mark %zu bytes on, outside the %zu pending", where,
             net_out.unsent_before_mark(), net_out.pending());
}

void check_decoder(std::size_t read_size) {
    check_buffers("net_receive");
    if (subopt_next > SUBOPT_SIZE || subopt_end > SUBOPT_SIZE - 2)
        fail("subopt_next %zu subopt_end %zu", subopt_next, subopt_end);
    if (const int state = receive_state_for_tests(); state < RS_DATA || state > RS_DONT)
        fail("receive_state %d", state);
    if (net_in_next + net_in_count != read_size)
        fail("net_in_next %zu net_in_count %zu after a read of %zu", net_in_next, net_in_count,
             read_size);
}

// ---- What reaches the client and the pty, seen where it is queued and written -----------

// Who is queuing bytes in net_out while they are seen: the decoder (compared with the
// reference), the option engine (taken as given), a flush's own report (checked where it
// is made), or this target (the relay loop's read traces).
enum class Source { decoder, engine, flush_report, target };

// One call of a wrapped receiver, in the order the decoder made them, with the decoder's
// text queued before it and the option state it left.
enum class Call { will, wont, do_, dont, suboption, suboption_more };
struct EngineCall {
    Call kind;
    int option = 0;
    std::string block;  // a suboption's collected bytes and the two after them
    bool more = false;  // the handling stopped for a flush, a continuation follows
    std::string text_before;
    bool binary_after = false, eor_after = false;
};

struct Observer {
    bool active = false;
    Source source = Source::decoder;
    std::size_t seen_end = 0;  // index of net_out's storage up to which bytes are seen
    std::string pending;       // the unsent bytes, as this target knows them
    std::vector<bool> starts;  // for each of them: it starts a TELNET item
    // The item parser over the queued bytes, from the storage's start (as the purge walks).
    enum { ITEM, AFTER_IAC, VERB, SB, SB_IAC } item = ITEM;
    std::string decoder_text;  // the decoder's bytes since the last engine call
    std::string report_text;   // what a ptyflush queued
    std::vector<EngineCall> calls;
    std::string pty_written;
    bool opening_desync = false;
};

Observer seen;

const std::uint8_t *net_out_storage() {
    return net_out.unsent() - (net_out.held() - net_out.pending());
}

bool item_starts_at(std::uint8_t c) {
    bool start = false;
    switch (seen.item) {
        case Observer::ITEM:
            start = true;
            if (c == IAC) seen.item = Observer::AFTER_IAC;
            break;
        case Observer::AFTER_IAC:
            seen.item = c == SB                                            ? Observer::SB
                        : (c == WILL || c == WONT || c == DO || c == DONT) ? Observer::VERB
                                                                           : Observer::ITEM;
            break;
        case Observer::VERB:
            seen.item = Observer::ITEM;
            break;
        case Observer::SB:
            if (c == IAC) seen.item = Observer::SB_IAC;
            break;
        case Observer::SB_IAC:
            seen.item = c == SE ? Observer::ITEM : Observer::SB;
            break;
    }
    return start;
}

void to_source(std::string_view bytes) {
    switch (seen.source) {
        case Source::decoder:
            seen.decoder_text.append(bytes);
            break;
        case Source::flush_report:
            seen.report_text.append(bytes);
            break;
        case Source::engine:
        case Source::target:
            break;
    }
}

// Takes in what was queued since the last look, and checks that net_out's unsent bytes
// are the ones queued and not yet given to the socket or purged.
std::string_view observe_new() {
    const std::size_t held = net_out.held();
    if (held < seen.seen_end) fail("net_out lost %zu queued bytes", seen.seen_end - held);
    const auto *base = net_out_storage();
    const std::string_view added(reinterpret_cast<const char *>(base) + seen.seen_end,
                                 held - seen.seen_end);
    for (char c : added) {
        seen.pending += c;
        seen.starts.push_back(item_starts_at(static_cast<std::uint8_t>(c)));
    }
    seen.seen_end = held;
    if (seen.pending.size() != net_out.pending() ||
        seen.pending.compare(0, std::string::npos, reinterpret_cast<const char *>(net_out.unsent()),
                             net_out.pending()) != 0)
        fail("net_out holds %zu unsent bytes that are not the %zu queued and unsent",
             net_out.pending(), seen.pending.size());
    return added;
}

void observe() {
    if (seen.active) to_source(observe_new());
}

// The socket is given the first n unsent bytes (n < 0: none). netflush's report line of
// DIAG_REPORT, when it made one, is the last thing queued, with the count before it.
void observe_send(const void *bytes, std::size_t length, ssize_t n) {
    if (!seen.active) return;
    std::string_view added = observe_new();
    if (diag_flags & DIAG_REPORT) {
        for (std::size_t count = 0; count <= OUT_CAPACITY; ++count) {
            char line[48];
            const int len = std::snprintf(line, sizeof line, "kv: netflush %zu chars\r\n", count);
            const auto l = static_cast<std::size_t>(len);
            if (count + l != net_out.pending()) continue;
            if (added.size() >= l && added.substr(added.size() - l) == line) added.remove_suffix(l);
            break;
        }
    }
    to_source(added);
    if (bytes != net_out.unsent() || length > net_out.pending())
        fail("a send of %zu bytes that are not net_out's unsent ones", length);
    if (n <= 0) return;
    const auto sent = static_cast<std::size_t>(n);
    seen.pending.erase(0, sent);
    seen.starts.erase(seen.starts.begin(), seen.starts.begin() + static_cast<std::ptrdiff_t>(sent));
    // A queue that drained starts over at the start of its storage, at an item.
    if (seen.pending.empty()) {
        seen.seen_end = 0;
        seen.item = Observer::ITEM;
    }
}

// What a purge must leave of the unsent bytes: an item cut by a write whole and first,
// then every IAC command but EC and EL (IAC IAC and whole suboptions among them).
void observe_purge_before(std::string &expected, std::vector<bool> &expected_starts) {
    observe();
    std::size_t i = 0;
    while (i < seen.pending.size() && !seen.starts[i]) {
        expected += seen.pending[i];
        expected_starts.push_back(seen.starts[i]);
        ++i;
    }
    while (i < seen.pending.size()) {
        std::size_t end = i + 1;
        while (end < seen.pending.size() && !seen.starts[end]) ++end;
        const auto first = static_cast<std::uint8_t>(seen.pending[i]);
        const bool survives = first == IAC && end - i >= 2 &&
                              static_cast<std::uint8_t>(seen.pending[i + 1]) != EC &&
                              static_cast<std::uint8_t>(seen.pending[i + 1]) != EL;
        if (survives) {
            expected.append(seen.pending, i, end - i);
            for (std::size_t k = i; k < end; ++k) expected_starts.push_back(seen.starts[k]);
        }
        i = end;
    }
}

void observe_purge_after(const std::string &expected, std::vector<bool> &expected_starts) {
    const std::string_view left(reinterpret_cast<const char *>(net_out.unsent()),
                                net_out.pending());
    if (left != expected)
        fail("the purge left %zu unsent bytes, the reference purge %zu", left.size(),
             expected.size());
    if (net_out.marked()) fail("the purge kept the urgent mark");
    seen.pending = expected;
    seen.starts = std::move(expected_starts);
    seen.seen_end = net_out.held();
}

void engine_call(Call kind, int option, std::string block = {}) {
    observe();
    EngineCall call;
    call.kind = kind;
    call.option = option;
    call.block = std::move(block);
    call.text_before = std::move(seen.decoder_text);
    seen.decoder_text.clear();
    seen.calls.push_back(std::move(call));
    seen.source = Source::engine;
}

void engine_done(bool more = false) {
    observe();
    seen.source = Source::decoder;
    EngineCall &call = seen.calls.back();
    call.more = more;
    call.binary_after = (option_state[TELOPT_BINARY] & REMOTE_ON) != 0;
    call.eor_after = (option_state[TELOPT_EOR] & REMOTE_ON) != 0;
}

// ---- The reference decoding of the client's stream --------------------------------------

struct Keys {
    bool loaded = false;  // slc_table refers to the pty's characters
    cc_t intr = 0, quit = 0, susp = 0, eof = 0, erase = 0, kill = 0, discard = 0;
};

struct ReferenceDecoder {
    enum { IN_DATA, IN_CR, IN_COMMAND, IN_VERB, IN_SB, IN_SB_IAC } state = IN_DATA;
    std::uint8_t verb = 0;
    bool binary = false, eor = false;
    bool traces = false;
    Keys keys;
    std::string host;
    std::string sub;  // a suboption's bytes as collected
    std::string pty;
    // What the decoder queues for the client, in pieces: a trace line may be missing (a
    // line that does not fit after one flush is dropped whole), protocol bytes never.
    struct Piece {
        std::string bytes;
        bool trace;
    };
    std::vector<Piece> text;
    std::size_t call = 0;

    void put(std::string bytes) { text.push_back({std::move(bytes), false}); }
    void put_trace(std::string line) { text.push_back({std::move(line), true}); }
    void trace(const char *name) {
        if (traces) put_trace(std::string("kv: recv IAC ") + name + "\r\n");
    }

    void expect(Call kind, int option, const std::string &block = {}) {
        if (call >= seen.calls.size())
            fail("the reference expects engine call %zu (kind %d, option %d) that was not made",
                 call, static_cast<int>(kind), option);
        const EngineCall &got = seen.calls[call];
        if (got.kind != kind || got.option != option || got.block != block)
            fail("engine call %zu: kind %d option %d (%zu bytes), the reference %d %d (%zu bytes)",
                 call, static_cast<int>(got.kind), got.option, got.block.size(),
                 static_cast<int>(kind), option, block.size());
        compare_text(got.text_before, "before engine call");
        binary = got.binary_after;
        eor = got.eor_after;
        ++call;
    }

    void compare_text(const std::string &got, const char *where) {
        std::size_t at = 0;
        for (const Piece &piece : text) {
            if (got.compare(at, piece.bytes.size(), piece.bytes) == 0) {
                at += piece.bytes.size();
            } else if (!piece.trace) {
                fail(
                    "%s %zu: the decoder's %zu bytes for the client lack the reference's %zu "
                    "at %zu (0x%02x)",
                    where, call, got.size(), piece.bytes.size(), at,
                    static_cast<unsigned char>(piece.bytes[0]));
            }
        }
        if (at != got.size())
            fail("%s %zu: the decoder queued %zu bytes for the client beyond the reference's",
                 where, call, got.size() - at);
        text.clear();
    }

    void end_suboption(std::uint8_t ending) {
        // As much of the bytes and the IAC and ending after them as the buffer holds; the
        // handler reads up to two before the end of that.
        std::string block = sub;
        block += static_cast<char>(IAC);
        block += static_cast<char>(ending);
        if (block.size() > SUBOPT_SIZE) block.resize(SUBOPT_SIZE);
        sub.clear();
        expect(Call::suboption, 0, block);
        while (seen.calls[call - 1].more) expect(Call::suboption_more, 0);
    }

    void key(cc_t loaded, cc_t fixed) { pty += static_cast<char>(keys.loaded ? loaded : fixed); }
    void key_when_set(cc_t c) {
        if (keys.loaded && c != 0) pty += static_cast<char>(c);
    }

    void command(std::uint8_t c) {
        state = IN_DATA;
        switch (c) {
            case IAC:
                pty += static_cast<char>(IAC);
                break;
            case IP:
                trace("IP");
                key(keys.intr, 127);
                break;
            case BREAK:
                trace("BRK");
                key(keys.quit, 28);
                break;
            case ABORT:
                key(keys.quit, 28);
                break;
            case SUSP:
                key(keys.susp, 26);
                break;
            case xEOF:
                key(keys.eof, 4);
                break;
            case EOR:
                if (eor) key(keys.eof, 4);
                break;
            case EC:
                trace("EC");
                key_when_set(keys.erase);
                break;
            case EL:
                trace("EL");
                key_when_set(keys.kill);
                break;
            case AO:
                trace("AO");
                key_when_set(keys.discard);
                put({static_cast<char>(IAC), static_cast<char>(DM)});
                if (traces) put_trace("kv: send IAC DMARK\r\n");
                break;
            case AYT:
                trace("AYT");
                put("\r\n[" + host + " : yes]\r\n");
                break;
            case DM:
                trace("DMARK");
                break;
            case SB:
                state = IN_SB;
                break;
            case WILL:
            case WONT:
            case DO:
            case DONT:
                state = IN_VERB;
                verb = c;
                break;
            default:
                break;  // NOP, GA, SE, and codes below the commands
        }
    }

    void take(std::uint8_t c) {
        switch (state) {
            case IN_CR:
                state = IN_DATA;
                if (c == '\0' || c == '\n') return;
                [[fallthrough]];
            case IN_DATA:
                if (c == IAC) {
                    state = IN_COMMAND;
                } else {
                    pty += static_cast<char>(c);
                    if (c == '\r' && !binary) state = IN_CR;
                }
                return;
            case IN_COMMAND:
                command(c);
                return;
            case IN_VERB:
                state = IN_DATA;
                expect(verb == WILL   ? Call::will
                       : verb == WONT ? Call::wont
                       : verb == DO   ? Call::do_
                                      : Call::dont,
                       c);
                return;
            case IN_SB:
                if (c == IAC)
                    state = IN_SB_IAC;
                else
                    sub += static_cast<char>(c);
                return;
            case IN_SB_IAC:
                if (c == IAC) {
                    sub += static_cast<char>(IAC);
                    state = IN_SB;
                    return;
                }
                end_suboption(c);
                // Any other command ends the suboption and is a command of its own.
                if (c == SE)
                    state = IN_DATA;
                else
                    command(c);
                return;
        }
    }
};

ReferenceDecoder reference;

// The text a ptyflush queues with DIAG_REPORT or DIAG_PTYDATA: its count line, then the
// dump of the bytes it had, 20 to a line.
void check_flush_report(std::size_t pending) {
    std::string_view text = seen.report_text;
    if (pending == 0 || (diag_flags & (DIAG_REPORT | DIAG_PTYDATA)) == 0) {
        if (!text.empty())
            fail("ptyflush of %zu bytes queued %zu bytes of report", pending, text.size());
        return;
    }
    char line[48];
    std::snprintf(line, sizeof line, "kv: ptyflush %zu chars\r\n", pending);
    // Report lines that do not fit after a flush are dropped whole.
    if (text.substr(0, std::strlen(line)) == line) text.remove_prefix(std::strlen(line));
    std::size_t lines = 0;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        if (text.substr(0, 4) != "pd: " || end == std::string_view::npos)
            fail("ptyflush queued a report line that is no dump line");
        text.remove_prefix(end + 2);
        ++lines;
    }
    if (lines > ((diag_flags & DIAG_PTYDATA) ? (pending + 19) / 20 : 0))
        fail("ptyflush dumped %zu lines of %zu bytes", lines, pending);
}

bool is_key_command(std::uint8_t c) {
    return c == SUSP || c == ABORT || c == BREAK || c == IP || c == AO || c == EC || c == EL;
}

// What net_receive does, with every stop of the decoder checked: a flush or a look at the
// socket only where the decoder needs one, and the input taken on after it.
void decode_checked() {
    bool must_take_command = false;
    for (std::size_t stops = 0;; ++stops) {
        if (stops > 4 * IN_SIZE) fail("the decoder stopped %zu times in one read", stops);
        const std::size_t next = net_in_next;
        const DecodeStop stop = decode_client_input();
        if (must_take_command && net_in_next == next)
            fail("the key command at %zu was not taken after its pty flush", next);
        must_take_command = false;
        switch (stop) {
            case DecodeStop::input_done:
                if (net_in_count != 0) fail("input done with %zu bytes left", net_in_count);
                return;
            case DecodeStop::pty_out_full:
                if (pty_out.room_before(OUT_MARK) >= 2) fail("pty_out full with room");
                return;
            case DecodeStop::net_out_full:
                if (net_out_room() >= NET_OUT_COMMAND_RESERVE || !net_receive_waits_for_net_out())
                    fail("net_out full with %zu bytes of room", net_out_room());
                return;
            case DecodeStop::flush_net_out:
                netflush();  // a suboption's handling goes on after it
                break;
            case DecodeStop::settle_local_host:
                // The host's name is settled in every run of this target.
                fail("the decoder waited for a host name that is settled");
            case DecodeStop::logout:
                fail("logout without a DO LOGOUT in the input");
            case DecodeStop::flush_net_out_for_room:
                if (net_out_room() >= NET_OUT_COMMAND_RESERVE)
                    fail("net_out flush asked for with %zu bytes of room", net_out_room());
                netflush();
                break;
            case DecodeStop::flush_pty_out:
                if (net_in_count == 0 || receive_state_for_tests() != RS_IAC ||
                    !is_key_command(net_in[net_in_next]))
                    fail("pty flush asked for before byte %zu, which is no key command",
                         net_in_next);
                ptyflush();
                must_take_command = true;
                break;
            case DecodeStop::data_mark:
                if (net_in_next == 0 || net_in[net_in_next - 1] != DM || net_in_next <= next)
                    fail("data mark stop at %zu without a DM taken", net_in_next);
                synch_pending = urgent_data_pending(net_fd);
                break;
        }
    }
}

// One read's worth of client input, decoded and flushed the way the relay loop's passes
// do it, until all of it is decoded.
void relay_read(const std::uint8_t *bytes, std::size_t n) {
    std::memcpy(net_in.data(), bytes, n);
    net_in_next = 0;
    net_in_count = n;
    observe();
    seen.source = Source::target;
    if (diag_flags & (DIAG_REPORT | DIAG_NETDATA))
        net_out_printf("kv: netread %zu chars\r\n", net_in_count);
    if (diag_flags & DIAG_NETDATA) trace_data("nd", {net_in.data(), net_in_count});
    observe();
    seen.source = Source::decoder;

    int stalls = 0;
    while (net_in_count > 0) {
        const std::size_t before = net_in_count;
        decode_checked();
        check_decoder(n);

        // Input left undecoded must be waiting for room the next flush can make, or the
        // relay loop would wait for nothing, or spin.
        const bool waits_for_net = net_receive_waits_for_net_out();
        const bool waits_for_pty = pty_out.room_before(OUT_MARK) < 2;
        const bool progressed = net_in_count < before;
        if (net_in_count > 0 && !progressed && !waits_for_net && !waits_for_pty)
            fail("net_receive left %zu bytes without progress and without waiting", net_in_count);
        if (net_in_count > 0 && waits_for_net && net_out.empty())
            fail("net_receive waits for net_out, which holds nothing to write");
        if (net_in_count > 0 && waits_for_pty && pty_out.empty())
            fail("net_receive waits for pty_out, which holds nothing to write");

        if (!net_out.empty()) netflush();
        if (!pty_out.empty()) ptyflush();
        check_buffers("flush");

        if (progressed) {
            stalls = 0;
        } else if (++stalls > STALL_WAITS) {
            fail("no input decoded for 5 s, %zu bytes left", net_in_count);
        } else {
            korvind_fuzz::wait_writable(waits_for_net ? net_fd : pty_fd, 10);
        }
    }
}

// One read during the opening: ttloop reads the socket itself and decodes what it got;
// input it could not decode is overwritten by the next read, and pty_out is only
// written by the commands that flush it.
void opening_read(const std::uint8_t *bytes, std::size_t n) {
    korvind_fuzz::client_send(bytes, n);
    ttloop();
    check_decoder(n);
    // What ttloop left undecoded is overwritten by the next read: the reference, which
    // decodes all, parts from the decoder there.
    if (net_in_count > 0) seen.opening_desync = true;
}

// The reference takes one read after the daemon: the engine calls it expects are made by
// then, and so is the text the decoder queued for the read.
void reference_read(const std::uint8_t *bytes, std::size_t n, bool opening) {
    if (seen.opening_desync) return;
    if (opening && (diag_flags & DIAG_REPORT)) {
        reference.put_trace("kv: ttloop\r\n");
        reference.put_trace("kv: ttloop read " + std::to_string(n) + " chars\r\n");
    }
    for (std::size_t i = 0; i < n; ++i) reference.take(bytes[i]);
    observe();
    if (seen.opening_desync) return;
    reference.compare_text(seen.decoder_text, "after the read, engine call");
    seen.decoder_text.clear();
}

void start_reference(std::uint8_t flags) {
    seen = Observer{};
    reference = ReferenceDecoder{};
    reference.binary = (option_state[TELOPT_BINARY] & REMOTE_ON) != 0;
    reference.eor = (option_state[TELOPT_EOR] & REMOTE_ON) != 0;
    reference.traces = (diag_flags & DIAG_OPTIONS) != 0;
    reference.host.assign(local_host.data(), strnlen(local_host.data(), local_host.size()));
    if (flags & FLAG_SLC_LOADED) {
        const cc_t *cc = korvind_fuzz::slave_raw_modes().c_cc;
        reference.keys = {true,     cc[VINTR],  cc[VQUIT], cc[VSUSP],
                          cc[VEOF], cc[VERASE], cc[VKILL], cc[VDISCARD]};
    }
    seen.seen_end = net_out.held();
    seen.active = true;
}

void finish_reference(bool opening) {
    observe();
    seen.active = false;
    if (seen.opening_desync) return;
    if (reference.call != seen.calls.size())
        fail("%zu engine calls made, the reference expects %zu", seen.calls.size(), reference.call);
    if (opening) return;  // the opening drops what the pty could not take
    if (seen.pty_written != reference.pty) {
        std::size_t at = 0;
        const std::string &got = seen.pty_written;
        while (at < got.size() && at < reference.pty.size() && got[at] == reference.pty[at]) ++at;
        fail("the pty was written %zu bytes, the reference decodes %zu; they differ at %zu",
             got.size(), reference.pty.size(), at);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvind_fuzz::open_connection(korvind_fuzz::ClientEnd::drained);
    korvind_fuzz::reset_session();

    const std::uint8_t flags = size > 0 ? data[0] : 0;
    const std::uint8_t reads = size > 1 ? data[1] : 0;
    ReadSizes sizes(reads);
    static std::vector<std::uint8_t> stream;
    stream.assign(data + std::min<std::size_t>(size, 2), data + size);
    remove_logout_requests(stream);

    set_up_session(flags);
    korvind_fuzz::drain_output();
    const bool opening = (reads & READS_IN_OPENING) != 0;
    start_reference(flags);

    for (std::size_t pos = 0; pos < stream.size();) {
        if (reads & READS_IN_OPENING) {
            const std::size_t n = std::min(sizes.next(), stream.size() - pos);
            opening_read(stream.data() + pos, n);
            reference_read(stream.data() + pos, n, true);
            pos += n;
            continue;
        }
        // The relay loop reads only once pty_out is empty, never more than it can take.
        const std::size_t room = std::min(IN_SIZE, pty_out.room_before(OUT_MARK - 1));
        const std::size_t n = std::min({sizes.next(), room, stream.size() - pos});
        relay_read(stream.data() + pos, n);
        reference_read(stream.data() + pos, n, false);
        pos += n;
        korvind_fuzz::drain_output();
    }
    korvind_fuzz::drain_output();
    finish_reference(opening);
    return 0;
}

// The calls the reference watches, taken over at link time (see CMakeLists.txt).
extern "C" {
ssize_t __real_send(int fd, const void *bytes, std::size_t length, int flags);
ssize_t __real_write(int fd, const void *bytes, std::size_t length);
void __real__ZN7korvind8ptyflushEv();
void __real__ZN7korvind16purge_net_outputEv();
void __real__ZN7korvind9recv_willEi(int option);
void __real__ZN7korvind9recv_wontEi(int option);
void __real__ZN7korvind7recv_doEi(int option);
void __real__ZN7korvind9recv_dontEi(int option);
bool __real__ZN7korvind16handle_suboptionEv();
bool __real__ZN7korvind18continue_suboptionEv();

ssize_t __wrap_send(int fd, const void *bytes, std::size_t length, int flags) {
    const ssize_t n = __real_send(fd, bytes, length, flags);
    if (fd == net_fd && seen.active) {
        const int saved = errno;
        observe_send(bytes, length, n);
        errno = saved;
    }
    return n;
}

ssize_t __wrap_write(int fd, const void *bytes, std::size_t length) {
    const ssize_t n = __real_write(fd, bytes, length);
    if (fd == pty_fd && seen.active && n > 0)
        seen.pty_written.append(static_cast<const char *>(bytes), static_cast<std::size_t>(n));
    return n;
}

void __wrap__ZN7korvind8ptyflushEv() {
    if (!seen.active) return __real__ZN7korvind8ptyflushEv();
    observe();
    const std::size_t pending = pty_out.pending();
    const Source before = seen.source;
    seen.source = Source::flush_report;
    seen.report_text.clear();
    __real__ZN7korvind8ptyflushEv();
    observe();
    seen.source = before;
    check_flush_report(pending);
}

void __wrap__ZN7korvind16purge_net_outputEv() {
    if (!seen.active) return __real__ZN7korvind16purge_net_outputEv();
    std::string expected;
    std::vector<bool> starts;
    observe_purge_before(expected, starts);
    __real__ZN7korvind16purge_net_outputEv();
    observe_purge_after(expected, starts);
}

#define KORVIND_FUZZ_RECEIVER(name, kind)               \
    void __wrap_##name(int option) {                    \
        if (!seen.active) return __real_##name(option); \
        engine_call(kind, option);                      \
        __real_##name(option);                          \
        engine_done();                                  \
    }
KORVIND_FUZZ_RECEIVER(_ZN7korvind9recv_willEi, Call::will)
KORVIND_FUZZ_RECEIVER(_ZN7korvind9recv_wontEi, Call::wont)
KORVIND_FUZZ_RECEIVER(_ZN7korvind7recv_doEi, Call::do_)
KORVIND_FUZZ_RECEIVER(_ZN7korvind9recv_dontEi, Call::dont)
#undef KORVIND_FUZZ_RECEIVER

bool __wrap__ZN7korvind16handle_suboptionEv() {
    if (!seen.active) return __real__ZN7korvind16handle_suboptionEv();
    const std::size_t end = std::min(subopt_end + 2, SUBOPT_SIZE);
    engine_call(Call::suboption, 0,
                std::string(reinterpret_cast<const char *>(subopt_buf.data()), end));
    const bool more = __real__ZN7korvind16handle_suboptionEv();
    engine_done(more);
    return more;
}

bool __wrap__ZN7korvind18continue_suboptionEv() {
    if (!seen.active) return __real__ZN7korvind18continue_suboptionEv();
    engine_call(Call::suboption_more, 0);
    const bool more = __real__ZN7korvind18continue_suboptionEv();
    engine_done(more);
    return more;
}
}

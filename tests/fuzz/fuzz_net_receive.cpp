// Fuzz target of the receive state machine: the client's byte stream decoded the way the
// relay loop decodes it, read by read, with the buffers' invariants checked after every
// call of net_receive. In the relay loop's reads the decoder is driven directly, and each
// of its stops is checked against what it claims.
//
// Input: byte 0 sets up the session (the FLAG_ bits below), byte 1 chooses the sizes of
// the reads and whether they arrive during the opening waits (ttloop) or in the relay
// loop, the rest is what the client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/codes.h"
#include "base/global.h"
#include "connection.h"
#include "output/output.h"
#include "relay/relay.h"
#include "telnet/telnet.h"
#include "terminal/terminal.h"
#include "trace/trace.h"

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
    if (net_in_count < 0 || net_in_next + static_cast<std::size_t>(net_in_count) != read_size)
        fail("net_in_next %zu net_in_count %d after a read of %zu", net_in_next, net_in_count,
             read_size);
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
                if (net_in_count != 0) fail("input done with %d bytes left", net_in_count);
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
                if (net_in_count <= 0 || receive_state_for_tests() != RS_IAC ||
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
    net_in_count = static_cast<int>(n);
    if (diag_flags & (DIAG_REPORT | DIAG_NETDATA))
        net_out_printf("kv: netread %d chars\r\n", net_in_count);
    if (diag_flags & DIAG_NETDATA) trace_data("nd", net_in.data(), net_in_count);

    int stalls = 0;
    while (net_in_count > 0) {
        const int before = net_in_count;
        decode_checked();
        check_decoder(n);

        // Input left undecoded must be waiting for room the next flush can make, or the
        // relay loop would wait for nothing, or spin.
        const bool waits_for_net = net_receive_waits_for_net_out();
        const bool waits_for_pty = pty_out.room_before(OUT_MARK) < 2;
        const bool progressed = net_in_count < before;
        if (net_in_count > 0 && !progressed && !waits_for_net && !waits_for_pty)
            fail("net_receive left %d bytes without progress and without waiting", net_in_count);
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
            fail("no input decoded for 5 s, %d bytes left", net_in_count);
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

    for (std::size_t pos = 0; pos < stream.size();) {
        if (reads & READS_IN_OPENING) {
            const std::size_t n = std::min(sizes.next(), stream.size() - pos);
            opening_read(stream.data() + pos, n);
            pos += n;
            continue;
        }
        // The relay loop reads only once pty_out is empty, never more than it can take.
        const std::size_t room = std::min(IN_SIZE, pty_out.room_before(OUT_MARK - 1));
        const std::size_t n = std::min({sizes.next(), room, stream.size() - pos});
        relay_read(stream.data() + pos, n);
        pos += n;
        korvind_fuzz::drain_output();
    }
    korvind_fuzz::drain_output();
    return 0;
}

// Fuzz target of the pty-to-client path of the relay loop: what the program on the slave
// writes, its output flushes and its flow-control changes, as the loop reads them from a
// real pty master in packet mode and encodes them for the client (IAC doubled, CR LF and
// CR NUL, the flush purge with IAC DM as urgent data, the LFLOW suboption). The client's
// side decodes the stream with a reference decoder here and checks it against what the
// slave wrote. A flush drops the part of the slave's output that had not yet reached the
// master's own line buffer; what had (up to a line buffer's worth) is still read after the
// flush. So the client's data must be, in order, a prefix of what was written before the
// first flush, a prefix of what was written between the first and the second, and so on,
// and all of what was written after the last; each flush gives exactly one data mark;
// each flow change gives exactly one LFLOW suboption of the right value. After a flush
// the script writes nothing until the mark has arrived and the loop has relayed what the
// master still held, so each byte the client gets belongs to one known flush period.
//
// The daemon's own relay_loop runs, one per input. Its waits are where the script moves:
// pselect is wrapped at link time (see CMakeLists.txt), and whenever the loop would wait
// with nothing to do, the next step of the script runs (a slave write, a flush, a flow
// change, a client read). When the script is done and the client has everything, the
// wrapper ends the loop with a C++ exception; the loop's frames hold no resources.
// leave_session and the fatal reports are wrapped too: reaching them is a fault here
// (relay_harness.cpp).
// Like the daemon, the loop gives up the controlling terminal of the process it runs in.
//
// Input: byte 0 holds the FLAG_ bits; then steps, each an opcode byte (its low three bits
// the kind, the rest an argument) followed by the data a write takes.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/codes.h"
#include "connection.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "relay_harness.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

constexpr std::uint8_t FLAG_BINARY = 0x01;        // the client asks for BINARY (DO BINARY)
constexpr std::uint8_t FLAG_LFLOW = 0x02;         // the client agrees to LFLOW
constexpr std::uint8_t FLAG_CLIENT_ECHO = 0x04;   // WILL ECHO: no urgent sending
constexpr std::uint8_t FLAG_SMALL_SOCKET = 0x08;  // a small socket send buffer

enum Kind {
    WRITE_SHORT,  // arg + 1 bytes of the input
    WRITE_LONG,   // (arg + 1) * 32 bytes of the input
    WRITE_RUN,    // (arg + 1) * 8 copies of the next input byte
    FLUSH,        // the slave flushes its output
    FLOW,         // the slave's IXON set (arg odd) or cleared
    READ_SOME,    // the client reads up to (arg + 1) * 64 bytes
    READ_ALL,     // the client reads what is there
    SETTLE,       // wait until the client has everything written so far
};

// How long a wait for the client to see something may take before it counts as lost.
constexpr long WAIT_LIMIT_MS = 5000;

// The fuzzer's timer interrupts system calls now and then.
template <typename Call>
bool retried(Call call) {
    int r;
    do {
        r = call();
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Where the client's data has got to in what the slave wrote: the flush period and the
// offset in what was written in it.
struct Place {
    std::size_t period;
    std::size_t offset;
    bool operator==(const Place &) const = default;
};

struct Harness;
void data_byte(Harness &h, char c);

// The client's decoding of the stream, by the protocol's rules.
struct Decoder {
    Harness *harness = nullptr;
    bool binary = false;
    std::size_t marks = 0;
    std::vector<int> flow;  // LFLOW values in order
    enum { DATA, CR, IAC_SEEN, VERB, SUB, SUB_IAC } state = DATA;
    std::string sub;

    void take(std::uint8_t c) {
        switch (state) {
            case DATA:
                if (c == IAC) {
                    state = IAC_SEEN;
                } else {
                    data_byte(*harness, static_cast<char>(c));
                    if (c == '\r' && !binary) state = CR;
                }
                break;
            case CR:
                if (c == '\n')
                    data_byte(*harness, '\n');
                else if (c != '\0')
                    fail("CR followed by %u, not LF or NUL", c);
                state = DATA;
                break;
            case IAC_SEEN:
                state = DATA;
                if (c == IAC) {
                    data_byte(*harness, static_cast<char>(IAC));
                } else if (c == DM) {
                    ++marks;
                } else if (c == SB) {
                    sub.clear();
                    state = SUB;
                } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                    state = VERB;
                } else {
                    fail("IAC %u from the relay", c);
                }
                break;
            case VERB:
                state = DATA;
                break;
            case SUB:
                if (c == IAC)
                    state = SUB_IAC;
                else
                    sub += static_cast<char>(c);
                break;
            case SUB_IAC:
                if (c == IAC) {
                    sub += static_cast<char>(IAC);
                    state = SUB;
                    break;
                }
                if (c != SE) fail("IAC %u inside a suboption", c);
                state = DATA;
                if (sub.size() != 2 || sub[0] != TELOPT_LFLOW || (sub[1] != 0 && sub[1] != 1))
                    fail("a suboption other than LFLOW 0 or 1 (%zu bytes)", sub.size());
                flow.push_back(sub[1]);
                break;
        }
    }
};

struct Harness {
    bool active = false;
    bool opened = false;
    std::uint8_t flags = 0;
    std::string_view script;
    std::size_t next = 0;
    std::vector<std::string> written{std::string()};  // what the slave wrote, per flush
    Place at{0, 0};                                   // where the client's data has got to
    std::size_t data_bytes = 0;                       // data bytes the client has decoded
    std::vector<int> flow_sent;                       // IXON changes the client must see
    bool ixon = false;
    Decoder decoder;

    enum Wait { NONE, MARK, FLOW_SEEN, SETTLED } wait = NONE;
    long wait_since = 0;
    bool finishing = false;

    bool lflow_on() const { return flags & FLAG_LFLOW; }

    void read_client(std::size_t limit) {
        std::uint8_t buf[4096];
        while (limit > 0) {
            const ssize_t n =
                recv(korvind_fuzz::client_socket(), buf, std::min(limit, sizeof buf), MSG_DONTWAIT);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) decoder.take(buf[i]);
            limit -= static_cast<std::size_t>(n);
        }
        check_stream();
    }

    void take_data(char c) {
        const std::string &period = written[at.period];
        if (at.offset >= period.size() || period[at.offset] != c)
            fail(
                "data byte %zu (0x%02x) of the client's is not byte %zu of flush period %zu "
                "(%zu written, %zu marks seen)",
                data_bytes, static_cast<unsigned char>(c), at.offset, at.period, period.size(),
                decoder.marks);
        ++at.offset;
        ++data_bytes;
    }

    // Everything the master held when the slave flushed has been relayed to the client.
    bool old_output_relayed() const {
        int queued = 0;
        if (ioctl(pty_fd, FIONREAD, &queued) != 0) fail("FIONREAD: %m");
        return queued == 0 && program_output_pending() <= 0 && net_out.empty() &&
               decoder.state == Decoder::DATA;
    }

    // Marks and flow changes never outnumber what caused them.
    void check_stream() const {
        if (decoder.marks > written.size() - 1)
            fail("%zu data marks for %zu flushes", decoder.marks, written.size() - 1);
        if (!lflow_on() && !decoder.flow.empty()) fail("LFLOW suboption while LFLOW is off");
        if (decoder.flow.size() > flow_sent.size() ||
            !std::equal(decoder.flow.begin(), decoder.flow.end(), flow_sent.begin()))
            fail("LFLOW values seen differ from the flow changes made");
    }

    bool has_everything() const { return at == Place{written.size() - 1, written.back().size()}; }

    bool settled() const {
        return decoder.marks == written.size() - 1 && has_everything() &&
               decoder.state == Decoder::DATA &&
               (!lflow_on() || decoder.flow.size() == flow_sent.size());
    }

    bool wait_done() const {
        switch (wait) {
            case MARK:
                return decoder.marks == written.size() - 1 && old_output_relayed();
            case FLOW_SEEN:
                return decoder.flow.size() == flow_sent.size();
            case SETTLED:
                return settled();
            default:
                return true;
        }
    }

    void start_wait(Wait w) {
        wait = w;
        wait_since = monotonic_ms();
    }

    void slave_write(std::string_view bytes) {
        if (bytes.empty()) return;
        ssize_t n;
        do {
            n = write(korvind_fuzz::slave_descriptor(), bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN) fail("slave write: %m");
        if (n > 0) written.back().append(bytes.data(), static_cast<std::size_t>(n));
    }

    std::string_view take_input(std::size_t n) {
        const std::string_view bytes = script.substr(next, n);
        next += bytes.size();
        return bytes;
    }

    void perform(std::uint8_t op) {
        const unsigned arg = op >> 3;
        switch (static_cast<Kind>(op & 7)) {
            case WRITE_SHORT:
                slave_write(take_input(arg + 1));
                break;
            case WRITE_LONG:
                slave_write(take_input((arg + 1) * 32));
                break;
            case WRITE_RUN: {
                const std::string_view c = take_input(1);
                if (!c.empty()) slave_write(std::string((arg + 1) * 8, c[0]));
                break;
            }
            case FLUSH:
                if (!retried([] { return tcflush(korvind_fuzz::slave_descriptor(), TCOFLUSH); }))
                    fail("tcflush: %m");
                written.emplace_back();
                start_wait(MARK);
                break;
            case FLOW: {
                const bool on = arg & 1;
                if (on == ixon) break;
                struct termios t {};
                if (!retried([&] { return tcgetattr(korvind_fuzz::slave_descriptor(), &t); }))
                    fail("tcgetattr: %m");
                if (on)
                    t.c_iflag |= IXON;
                else
                    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
                if (!retried(
                        [&] { return tcsetattr(korvind_fuzz::slave_descriptor(), TCSANOW, &t); }))
                    fail("tcsetattr: %m");
                ixon = on;
                if (lflow_on()) {
                    flow_sent.push_back(on ? 1 : 0);
                    start_wait(FLOW_SEEN);
                }
                break;
            }
            case READ_SOME:
                read_client((arg + 1) * 64);
                break;
            case READ_ALL:
                read_client(SIZE_MAX);
                break;
            case SETTLE:
                start_wait(SETTLED);
                break;
        }
    }

    // The loop has nothing to do: move the script on. False once all is done.
    bool step() {
        if (wait != NONE) {
            read_client(SIZE_MAX);
            if (wait_done()) {
                if (wait == MARK) at = Place{written.size() - 1, 0};
                wait = NONE;
                return !finishing;
            }
            if (monotonic_ms() - wait_since > WAIT_LIMIT_MS)
                fail(
                    "the client waited %ld ms: %zu of %zu marks, %s of the last %zu bytes "
                    "written, %zu of %zu flow changes (a flush waits for the master to be "
                    "relayed)",
                    WAIT_LIMIT_MS, decoder.marks, written.size() - 1,
                    has_everything() ? "all" : "not all", written.back().size(),
                    decoder.flow.size(), flow_sent.size());
            // Give the kernel a moment to move the slave's bytes to the master.
            pollfd fds[2] = {{pty_fd, POLLIN, 0}, {korvind_fuzz::client_socket(), POLLIN, 0}};
            (void)poll(fds, 2, 1);
            return true;
        }
        if (next < script.size()) {
            perform(static_cast<std::uint8_t>(script[next++]));
            return true;
        }
        finishing = true;
        start_wait(SETTLED);
        return true;
    }

    void check_records() const {
        if (net_out.held() > OUT_CAPACITY || net_out.pending() > net_out.held())
            fail("net_out %zu pending of %zu", net_out.pending(), net_out.held());
        if (net_out.marked() && (net_out.unsent_before_mark() == 0 ||
                                 net_out.unsent_before_mark() >= net_out.pending() ||
                                 net_out.unsent()[net_out.unsent_before_mark()] != DM))
            fail("urgent mark %zu bytes on, outside the %zu pending", net_out.unsent_before_mark(),
                 net_out.pending());
        if (const ProgramOutputView v = program_output_view(); v.count > 0) {
            const std::uint8_t *first = v.buffer + 1;
            if (v.next < first || v.next + v.count > v.buffer + v.size)
                fail("pending pty input outside its buffer");
        }
    }
};

Harness harness;

void data_byte(Harness &h, char c) { h.take_data(c); }

}  // namespace

extern "C" {
int __real_pselect(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                   const sigset_t *mask);

int __wrap_pselect(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                   const sigset_t *mask) {
    if (!harness.active) return __real_pselect(n, in, out, except, timeout, mask);
    if (!harness.opened) {
        // The opening is over: the sides of the options are what the client answered.
        harness.opened = true;
        if (((option_state[TELOPT_BINARY] & LOCAL_ON) != 0) != harness.decoder.binary)
            fail("BINARY is %s on the server's side", harness.decoder.binary ? "off" : "on");
        if (((option_state[TELOPT_LFLOW] & REMOTE_ON) != 0) != harness.lflow_on())
            fail("LFLOW is %s on the client's side", harness.lflow_on() ? "off" : "on");
    }
    harness.check_records();
    return korvind_fuzz::pselect_stepping(n, in, out, except, timeout, mask,
                                          [] { return harness.step(); });
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvind_fuzz::start_relay_input();

    harness = Harness{};
    harness.decoder.harness = &harness;
    harness.flags = size > 0 ? data[0] : 0;
    harness.script =
        std::string_view(reinterpret_cast<const char *>(data), size).substr(size > 0 ? 1 : 0);
    harness.decoder.binary = harness.flags & FLAG_BINARY;
    const int sndbuf = (harness.flags & FLAG_SMALL_SOCKET) ? 4096 : 212992;
    (void)setsockopt(net_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    // The client's answers to the opening offers, all there before the loop reads.
    const std::uint8_t f = harness.flags;
    std::vector<std::uint8_t> answers =
        korvind_fuzz::opening_answers((f & FLAG_LFLOW) != 0, (f & FLAG_CLIENT_ECHO) != 0);
    if (f & FLAG_BINARY) answers.insert(answers.end(), {IAC, DO, TELOPT_BINARY});
    korvind_fuzz::client_send(answers.data(), answers.size());

    harness.active = true;
    try {
        relay_loop(net_fd, pty_fd);
    } catch (const korvind_fuzz::LoopOver &) {
    }
    harness.active = false;
    // Nothing more may come: whatever is still on its way must not change the data.
    harness.read_client(SIZE_MAX);
    if (!harness.settled()) fail("more data after the client had everything");
    if (!net_out.empty() || program_output_pending() > 0)
        fail("the loop waited with output queued");
    return 0;
}

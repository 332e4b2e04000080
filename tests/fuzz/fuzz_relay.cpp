// Fuzz target of the relay loop in both directions at once: the client sends bytes and
// abort-output commands, the program on the slave writes, reads and flushes its output,
// in any order and timing. Two reference decoders check the bytes:
//
// - what the slave reads must be exactly the client's stream decoded by the protocol's
//   rules (IAC IAC, CR NUL and CR LF, the key commands as the pty's own characters);
// - what the client receives, decoded, must hold only bytes the slave wrote, in order,
//   one data mark for each purge (an AO read from the client or a flush of the slave
//   read from the master), never a lost or an extra mark, and end with every byte
//   written after the client had seen the last mark.
//
// The client's stream is the input with the negotiation commands (WILL, WONT, DO, DONT,
// SB) and AYT replaced by NOP after an IAC: those have targets of their own, and here
// they would change the option table or add answers to the client's data.
//
// The client may send urgent data (MSG_OOB): the socket takes it in line, so the slave
// reads the same decoding, and the urgent notice only moves synch_pending. Once the
// stream holds a DM after the last urgent byte, synch_pending must be 0 again, or the
// loop would never watch the socket's urgent notices again.
//
// The daemon's own relay_loop runs, one per input; pselect is wrapped and moves the
// script (relay_harness.h). A step normally runs when the loop would
// wait with nothing to do; a step whose opcode has STEP_NOW runs at the loop's very next
// pass instead, so that it lands between two writes of the loop (between the urgent IAC
// of a data mark and its DM, for instance).
//
// Input: byte 0 holds the FLAG_ bits; then steps, each an opcode byte (low three bits the
// kind, bit 3 STEP_NOW, the high four bits an argument) followed by the bytes it takes.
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

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "connection.h"
#include "monitor/platform/platform.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"
#include "relay_harness.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

constexpr std::uint8_t FLAG_OUT_BINARY = 0x01;   // the client sends DO BINARY
constexpr std::uint8_t FLAG_IN_BINARY = 0x02;    // the client sends WILL BINARY
constexpr std::uint8_t FLAG_CLIENT_ECHO = 0x04;  // WILL ECHO: no urgent sending
constexpr std::uint8_t FLAG_SMALL_SOCKET = 0x08;

constexpr std::uint8_t STEP_NOW = 0x08;

enum Kind {
    CLIENT_SHORT,  // the client sends arg + 1 bytes of the input
    CLIENT_LONG,   // (arg + 1) * 64 bytes
    CLIENT_AO,     // IAC AO; arg bit 0: then IAC DM with the DM as urgent data, the client's
                   // synch; bit 1: without the AO; bit 2: the next CLIENT_SHORT's last byte
                   // urgent instead
    SLAVE_SHORT,   // the slave writes arg + 1 bytes of the input
    SLAVE_LONG,    // (arg + 1) * 64 bytes
    FLUSH,         // the slave flushes its output
    CLIENT_READ,   // the client reads up to (arg + 1) * 64 bytes, all of it for arg 15
    SLAVE_READ,    // the slave reads what is there
};

constexpr long WAIT_LIMIT_MS = 5000;

// The pty's characters for the key commands, as the slave's modes have them.
struct Keys {
    cc_t intr, quit, susp, eof, erase, kill, discard;
};

// What the pty must receive for the client's stream, by the decoding rules.
struct PtyReference {
    bool binary = false;
    Keys keys{};
    enum { DATA, CR, IAC_SEEN } state = DATA;
    std::string out;
    std::size_t aborts = 0;
    bool urgent_unmarked = false;  // an urgent byte came with no DM after it yet

    void take(std::uint8_t c) {
        switch (state) {
            case CR:
                state = DATA;
                if (c == '\0' || c == '\n') return;
                [[fallthrough]];
            case DATA:
                if (c == IAC) {
                    state = IAC_SEEN;
                    return;
                }
                out += static_cast<char>(c);
                if (c == '\r' && !binary) state = CR;
                return;
            case IAC_SEEN:
                state = DATA;
                command(c);
                return;
        }
    }

    void key(cc_t c, bool only_when_set) {
        if (!only_when_set || c != 0) out += static_cast<char>(c);
    }

    void command(std::uint8_t c) {
        switch (c) {
            case IAC:
                out += static_cast<char>(IAC);
                break;
            case IP:
                key(keys.intr, false);
                break;
            case ABORT:
            case BREAK:
                key(keys.quit, false);
                break;
            case SUSP:
                key(keys.susp, false);
                break;
            case xEOF:
                key(keys.eof, false);
                break;
            case EC:
                key(keys.erase, true);
                break;
            case EL:
                key(keys.kill, true);
                break;
            case AO:
                key(keys.discard, true);
                ++aborts;
                break;
            case DM:
                urgent_unmarked = false;
                break;
            default:
                break;  // NOP, GA, SE, EOR without the option, codes below 236
        }
    }
};

struct Harness {
    bool active = false;
    bool opened = false;
    std::uint8_t flags = 0;
    std::string_view script;
    std::size_t next = 0;

    std::string client_pending;  // filtered client bytes not yet taken by the socket
    // Where in client_pending an urgent send ends (its last byte is the urgent one).
    std::vector<std::size_t> urgent_ends;
    bool next_short_urgent = false;
    bool filter_after_iac = false;
    PtyReference pty_ref;
    std::string slave_got;
    std::string written;      // what the slave wrote, as taken
    std::size_t matched = 0;  // how far the client's data is matched in written
    std::size_t checked = 0;  // client data bytes matched so far
    std::size_t flushes = 0;
    // written.size() once the client had seen every mark asked for so far; unless a purge
    // is asked for again, what follows may not be dropped. npos while a mark is due.
    std::size_t safe_from = 0;
    korvind_fuzz::ClientDecoder decoder;

    bool waiting_for_status = false;
    long wait_since = 0;
    bool finishing = false;

    std::size_t purges() const { return pty_ref.aborts + flushes; }

    void queue_client(std::string_view bytes) {
        for (char ch : bytes) {
            auto c = static_cast<std::uint8_t>(ch);
            if (filter_after_iac) {
                filter_after_iac = false;
                if (c == SB || c == WILL || c == WONT || c == DO || c == DONT || c == AYT) c = NOP;
            } else if (c == IAC) {
                filter_after_iac = true;
            }
            client_pending += static_cast<char>(c);
        }
    }

    void queue_urgent(std::string_view bytes) {
        queue_client(bytes);
        if (!bytes.empty()) urgent_ends.push_back(client_pending.size());
    }

    void send_client() {
        while (!client_pending.empty()) {
            // An urgent send goes alone, up to its urgent byte.
            const bool urgent = !urgent_ends.empty();
            const std::size_t length = urgent ? urgent_ends.front() : client_pending.size();
            const ssize_t n = send(korvind_fuzz::client_socket(), client_pending.data(), length,
                                   MSG_NOSIGNAL | MSG_DONTWAIT | (urgent ? MSG_OOB : 0));
            if (n <= 0) {
                if (errno != EAGAIN && errno != EINTR) fail("client send: %m");
                return;
            }
            const auto sent = static_cast<std::size_t>(n);
            const std::size_t aborts = pty_ref.aborts;
            for (std::size_t i = 0; i < sent; ++i) {
                // The last byte a send with MSG_OOB took is the urgent one.
                if (urgent && i + 1 == sent) pty_ref.urgent_unmarked = true;
                pty_ref.take(static_cast<std::uint8_t>(client_pending[i]));
            }
            if (pty_ref.aborts != aborts) purge_asked();
            client_pending.erase(0, sent);
            for (std::size_t &end : urgent_ends) end -= std::min(end, sent);
            if (urgent && urgent_ends.front() == 0) urgent_ends.erase(urgent_ends.begin());
        }
    }

    void read_slave() {
        char buf[4096];
        ssize_t n;
        while ((n = read(korvind_fuzz::slave_descriptor(), buf, sizeof buf)) > 0)
            slave_got.append(buf, static_cast<std::size_t>(n));
        if (slave_got.size() > pty_ref.out.size() ||
            pty_ref.out.compare(0, slave_got.size(), slave_got) != 0)
            fail("the slave read %zu bytes that differ from the %zu decoded from the client",
                 slave_got.size(), pty_ref.out.size());
    }

    void read_client(std::size_t limit) {
        std::uint8_t buf[4096];
        while (limit > 0) {
            const ssize_t n =
                recv(korvind_fuzz::client_socket(), buf, std::min(limit, sizeof buf), MSG_DONTWAIT);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) decoder.take(buf[i]);
            limit -= static_cast<std::size_t>(n);
        }
        check_client();
    }

    void check_client() {
        // Every data byte is one the slave wrote, later than the one before it.
        for (; checked < decoder.data.size(); ++checked) {
            const std::size_t at = written.find(decoder.data[checked], matched);
            if (at == std::string::npos)
                fail(
                    "client data byte %zu (0x%02x) is no byte the slave wrote after byte %zu "
                    "(%zu written, %zu marks of %zu purges)",
                    checked, static_cast<unsigned char>(decoder.data[checked]), matched,
                    written.size(), decoder.marks, purges());
            matched = at + 1;
        }
        if (decoder.marks > purges())
            fail("%zu data marks for %zu purges", decoder.marks, purges());
        if (decoder.marks == purges() && safe_from == std::string::npos) safe_from = written.size();
    }

    void slave_write(std::string_view bytes) {
        if (bytes.empty()) return;
        ssize_t n;
        do {
            n = write(korvind_fuzz::slave_descriptor(), bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN) fail("slave write: %m");
        if (n > 0) written.append(bytes.data(), static_cast<std::size_t>(n));
    }

    std::string_view take_input(std::size_t n) {
        const std::string_view bytes = script.substr(next, n);
        next += bytes.size();
        return bytes;
    }

    // A purge is asked for: until the client sees its mark, data may be dropped.
    void purge_asked() {
        safe_from = std::string::npos;
        decoder.lenient_until_marks = purges();
    }

    void perform(std::uint8_t op) {
        const unsigned arg = op >> 4;
        switch (static_cast<Kind>(op & 7)) {
            case CLIENT_SHORT:
                if (next_short_urgent)
                    queue_urgent(take_input(arg + 1));
                else
                    queue_client(take_input(arg + 1));
                next_short_urgent = false;
                break;
            case CLIENT_LONG:
                queue_client(take_input((arg + 1) * 64));
                break;
            case CLIENT_AO: {
                // Right after a lone IAC of the input this is IAC IAC and a data byte; the
                // reference decides what it was.
                const char ao[] = {static_cast<char>(IAC), static_cast<char>(AO)};
                const char dm[] = {static_cast<char>(IAC), static_cast<char>(DM)};
                if ((arg & 2) == 0) queue_client(std::string_view(ao, 2));
                if (arg & 1) queue_urgent(std::string_view(dm, 2));
                if (arg & 4) next_short_urgent = true;
                break;
            }
            case SLAVE_SHORT:
                slave_write(take_input(arg + 1));
                break;
            case SLAVE_LONG:
                slave_write(take_input((arg + 1) * 64));
                break;
            case FLUSH: {
                int r;
                do {
                    r = tcflush(korvind_fuzz::slave_descriptor(), TCOFLUSH);
                } while (r != 0 && errno == EINTR);
                if (r != 0) fail("tcflush: %m");
                ++flushes;
                purge_asked();
                // Two flushes the loop reads as one status would give one mark: the next
                // step waits until the loop has taken this one.
                waiting_for_status = true;
                wait_since = monotonic_ms();
                break;
            }
            case CLIENT_READ:
                read_client(arg == 15 ? SIZE_MAX : (arg + 1) * 64);
                break;
            case SLAVE_READ:
                read_slave();
                break;
        }
        send_client();
    }

    bool status_pending() const {
        pollfd p{pty_fd, POLLPRI, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLPRI);
    }

    int master_queued() const {
        int queued = 0;
        if (ioctl(pty_fd, FIONREAD, &queued) != 0) fail("FIONREAD: %m");
        return queued;
    }

    // Nothing written after the client had seen every mark may be missing: the client's
    // data ends with all of it. (Which earlier bytes were dropped the data cannot tell.)
    bool tail_arrived() const {
        const std::size_t tail = written.size() - safe_from;
        return decoder.data.size() >= tail && decoder.data.compare(decoder.data.size() - tail, tail,
                                                                   written, safe_from, tail) == 0;
    }

    bool settled() const {
        return client_pending.empty() && net_in_count == 0 && pty_out.empty() &&
               slave_got.size() == pty_ref.out.size() && decoder.marks == purges() &&
               decoder.state == korvind_fuzz::ClientDecoder::DATA && net_out.empty() &&
               program_output_pending() <= 0 && master_queued() == 0 && !status_pending() &&
               safe_from != std::string::npos && tail_arrived();
    }

    // The loop's next pass begins.
    void at_pass() {
        send_client();
        if (waiting_for_status && !status_pending()) waiting_for_status = false;
        if (!waiting_for_status && !finishing && next < script.size() &&
            (static_cast<std::uint8_t>(script[next]) & STEP_NOW))
            perform(static_cast<std::uint8_t>(script[next++]));
    }

    // The loop has nothing to do. False once all is done.
    bool idle() {
        if (waiting_for_status || finishing) {
            read_client(SIZE_MAX);
            read_slave();
            if (finishing && settled()) return false;
            if (waiting_for_status && !status_pending()) waiting_for_status = false;
            if (monotonic_ms() - wait_since > WAIT_LIMIT_MS)
                fail(
                    "waited %ld ms: %zu of %zu marks, %zu of %zu bytes matched (safe from %zu), "
                    "slave read %zu of %zu, %zu client bytes unsent",
                    WAIT_LIMIT_MS, decoder.marks, purges(), matched, written.size(), safe_from,
                    slave_got.size(), pty_ref.out.size(), client_pending.size());
            pollfd fds[3] = {{pty_fd, POLLIN, 0},
                             {korvind_fuzz::client_socket(), POLLIN, 0},
                             {korvind_fuzz::slave_descriptor(), POLLIN, 0}};
            (void)poll(fds, 3, 1);
            return true;
        }
        if (next < script.size()) {
            perform(static_cast<std::uint8_t>(script[next++]));
            return true;
        }
        finishing = true;
        wait_since = monotonic_ms();
        return true;
    }
};

Harness harness;

}  // namespace

extern "C" {
int __real_pselect(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                   const sigset_t *mask);

int __wrap_pselect(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                   const sigset_t *mask) {
    if (!harness.active) return __real_pselect(n, in, out, except, timeout, mask);
    if (!harness.opened) {
        harness.opened = true;
        if (((option_state[TELOPT_BINARY] & LOCAL_ON) != 0) != harness.decoder.binary)
            fail("BINARY is %s on the server's side", harness.decoder.binary ? "off" : "on");
        if (((option_state[TELOPT_BINARY] & REMOTE_ON) != 0) != harness.pty_ref.binary)
            fail("BINARY is %s on the client's side", harness.pty_ref.binary ? "off" : "on");
        // The program on the slave keeps its terminal raw whatever the opening set.
        if (tcsetattr(korvind_fuzz::slave_descriptor(), TCSANOW,
                      &korvind_fuzz::slave_raw_modes()) != 0)
            fail("tcsetattr: %m");
    }
    harness.at_pass();
    return korvind_fuzz::pselect_stepping(n, in, out, except, timeout, mask,
                                          [] { return harness.idle(); });
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvind_fuzz::start_relay_input();

    harness = Harness{};
    harness.flags = size > 0 ? data[0] : 0;
    harness.script =
        std::string_view(reinterpret_cast<const char *>(data), size).substr(size > 0 ? 1 : 0);
    const std::uint8_t f = harness.flags;
    harness.decoder.binary = f & FLAG_OUT_BINARY;
    harness.pty_ref.binary = f & FLAG_IN_BINARY;
    const cc_t *cc = korvind_fuzz::slave_raw_modes().c_cc;
    harness.pty_ref.keys = {cc[VINTR],  cc[VQUIT], cc[VSUSP],   cc[VEOF],
                            cc[VERASE], cc[VKILL], cc[VDISCARD]};
    const int sndbuf = (f & FLAG_SMALL_SOCKET) ? 4096 : 212992;
    (void)setsockopt(net_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    std::vector<std::uint8_t> answers =
        korvind_fuzz::opening_answers(false, (f & FLAG_CLIENT_ECHO) != 0);
    if (f & FLAG_OUT_BINARY) answers.insert(answers.end(), {IAC, DO, TELOPT_BINARY});
    if (f & FLAG_IN_BINARY) answers.insert(answers.end(), {IAC, WILL, TELOPT_BINARY});
    korvind_fuzz::client_send(answers.data(), answers.size());

    harness.active = true;
    try {
        relay_loop(net_fd, pty_fd);
    } catch (const korvind_fuzz::LoopOver &) {
    }
    harness.active = false;
    harness.read_client(SIZE_MAX);
    harness.read_slave();
    if (!harness.settled()) fail("more output after the session had settled");
    if (!harness.pty_ref.urgent_unmarked && synch_pending != 0)
        fail("synch_pending is still set with a DM after the client's last urgent byte");
    return 0;
}

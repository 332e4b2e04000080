// Fuzz target of option negotiation with the server's own requests outstanding: the
// input interleaves the server's requests (send_do, send_dont, send_will, send_wont with
// init set, as the opening and the receivers make them) and the client's WILL, WONT, DO
// and DONT, decoded by net_receive. After every step the replies queued for the client,
// both bits of each side, both counters, urgent_ok and sga_retry are compared with a
// reference model of the negotiation rules: the answer rule that absorbs an announcement
// still expected, then the decision step of each receiver.
//
// Input: a sequence of steps of one byte: the top three bits choose the operation, the
// low five bits the option from the table below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/codes.h"
#include "common/common.h"
#include "connection.h"
#include "monitor/terminal/terminal.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

// The options the rules name, and two they do not know.
constexpr std::array<int, 16> options = {TELOPT_BINARY,
                                         TELOPT_ECHO,
                                         TELOPT_SGA,
                                         TELOPT_STATUS,
                                         TELOPT_TM,
                                         TELOPT_TTYPE,
                                         TELOPT_NAWS,
                                         TELOPT_TSPEED,
                                         TELOPT_LFLOW,
                                         TELOPT_XDISPLOC,
                                         TELOPT_ENVIRON,
                                         TELOPT_EOR,
                                         TELOPT_LOGOUT,
                                         99,
                                         200,
                                         TELOPT_BINARY};

enum Op {
    SERVER_DO,
    SERVER_DONT,
    SERVER_WILL,
    SERVER_WONT,
    CLIENT_WILL,
    CLIENT_WONT,
    CLIENT_DO,
    CLIENT_DONT
};

struct Side {
    bool on = false, wanted = false;
    std::uint8_t count = 0;  // the width of the daemon's counters
};

struct Option {
    Side remote, local;  // the client's side (WILL/WONT), the server's (DO/DONT)
};

// The reference: the rules as the protocol describes them, option by option.
struct Model {
    std::array<Option, 256> opt{};
    int urgent_ok = 1;
    int sga_retry = 0;
    std::string replies;
    bool ended = false;  // DO LOGOUT ends the session

    void reply(std::uint8_t verb, int option) {
        replies += static_cast<char>(IAC);
        replies += static_cast<char>(verb);
        replies += static_cast<char>(option);
    }

    // The senders with init set: a request that turns the option on or off.
    void request(Side &s, bool turn_on, std::uint8_t verb, int option, bool timing_mark) {
        if (turn_on ? ((s.count == 0 && s.on) || s.wanted) : ((s.count == 0 && !s.on) || !s.wanted))
            return;
        s.wanted = turn_on && !timing_mark;
        ++s.count;
        reply(verb, option);
    }
    void send_do(int o) { request(opt[o].remote, true, DO, o, o == TELOPT_TM); }
    void send_dont(int o) { request(opt[o].remote, false, DONT, o, false); }
    void send_will(int o) { request(opt[o].local, true, WILL, o, false); }
    void send_wont(int o) { request(opt[o].local, false, WONT, o, false); }

    static bool absorbs(Side &s, bool matches) {
        if (s.count > 0) --s.count;
        if (s.count > 0 && matches) --s.count;
        return s.count > 0;
    }

    static bool client_may(int o) {
        return o == TELOPT_BINARY || o == TELOPT_SGA || o == TELOPT_TTYPE || o == TELOPT_NAWS ||
               o == TELOPT_TSPEED || o == TELOPT_LFLOW || o == TELOPT_XDISPLOC ||
               o == TELOPT_ENVIRON;
    }
    static bool server_may(int o) {
        return o == TELOPT_BINARY || o == TELOPT_ECHO || o == TELOPT_SGA || o == TELOPT_STATUS;
    }

    void will(int o) {
        Side &s = opt[o].remote;
        if (absorbs(s, s.on)) {
            s.on = true;
            return;
        }
        if (s.wanted) {
            if (o == TELOPT_ECHO) {
                urgent_ok = 0;
                send_dont(TELOPT_ECHO);
            }
        } else {
            if (o == TELOPT_TM) return;
            if (o == TELOPT_ECHO) urgent_ok = 0;
            if (client_may(o)) {
                s.wanted = true;
                reply(DO, o);
            } else {
                ++s.count;
                reply(DONT, o);
            }
        }
        s.on = true;
    }

    void wont(int o) {
        Side &s = opt[o].remote;
        if (absorbs(s, !s.on)) {
            s.on = false;
            return;
        }
        if (!s.wanted) {
            s.on = false;
            return;
        }
        if (o == TELOPT_TM) {
            s.wanted = false;
            return;
        }
        if (o == TELOPT_ECHO) urgent_ok = 1;
        s.wanted = false;
        if (s.on) reply(DONT, o);
        s.on = false;
    }

    void do_(int o) {
        Side &s = opt[o].local;
        if (absorbs(s, s.on)) {
            s.on = true;
            return;
        }
        if (s.wanted) {
            s.on = true;
            return;
        }
        if (o == TELOPT_TM) {
            reply(WILL, TELOPT_TM);
            s.on = s.wanted = false;
            return;
        }
        if (o == TELOPT_LOGOUT) {
            reply(WILL, TELOPT_LOGOUT);
            ended = true;
            return;
        }
        if (o == TELOPT_SGA) sga_retry = 0;
        if (server_may(o)) {
            s.wanted = true;
            reply(WILL, o);
        } else {
            ++s.count;
            reply(WONT, o);
        }
        s.on = true;
    }

    void dont(int o) {
        Side &s = opt[o].local;
        if (absorbs(s, !s.on)) {
            s.on = false;
            return;
        }
        if (!s.wanted) {
            s.on = false;
            return;
        }
        const bool was_on = s.on;
        s.wanted = false;
        if (was_on) reply(WONT, o);
        s.on = false;
        if (o == TELOPT_SGA) {
            sga_retry ^= 1;
            if (sga_retry) send_will(TELOPT_SGA);
        }
    }
};

struct Ended {};

std::string queued() {
    std::string q(reinterpret_cast<const char *>(net_out.unsent()), net_out.pending());
    net_out.clear();
    return q;
}

void compare(const Model &m, std::size_t step) {
    const std::string got = queued();
    if (got != m.replies)
        fail("step %zu: %zu bytes queued, the rules give %zu", step, got.size(), m.replies.size());
    for (int o : options) {
        const Option &want = m.opt[o];
        const std::uint8_t bits = option_state[o];
        const bool have[4] = {(bits & REMOTE_ON) != 0, (bits & REMOTE_WANTED) != 0,
                              (bits & LOCAL_ON) != 0, (bits & LOCAL_WANTED) != 0};
        const bool expect[4] = {want.remote.on, want.remote.wanted, want.local.on,
                                want.local.wanted};
        for (int i = 0; i < 4; ++i)
            if (have[i] != expect[i])
                fail("step %zu: option %d bit %d is %d, the rules give %d", step, o, i, have[i],
                     expect[i]);
        if (do_dont_outstanding[o] != want.remote.count ||
            will_wont_outstanding[o] != want.local.count)
            fail("step %zu: option %d counters %d/%d, the rules give %d/%d", step, o,
                 do_dont_outstanding[o], will_wont_outstanding[o], want.remote.count,
                 want.local.count);
    }
    if (urgent_ok != m.urgent_ok)
        fail("step %zu: urgent_ok %d, the rules give %d", step, urgent_ok, m.urgent_ok);
    if (sga_retry != m.sga_retry)
        fail("step %zu: sga_retry %d, the rules give %d", step, sga_retry, m.sga_retry);
}

}  // namespace

extern "C" {
// DO LOGOUT ends the session (net_receive, when the decoder stops for it); here it ends
// the input.
[[noreturn]] void __wrap__ZN7korvind13leave_sessionEv() { throw Ended{}; }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvind_fuzz::open_connection(korvind_fuzz::ClientEnd::kept);
    korvind_fuzz::reset_session();
    (void)korvind_fuzz::client_received();
    Model m;
    for (std::size_t i = 0; i < size && !m.ended; ++i) {
        const int o = options[data[i] & 15];
        const auto op = static_cast<Op>(data[i] >> 5);
        m.replies.clear();
        try {
            switch (op) {
                case SERVER_DO:
                    m.send_do(o);
                    send_do(o, Origin::request);
                    break;
                case SERVER_DONT:
                    m.send_dont(o);
                    send_dont(o, Origin::request);
                    break;
                case SERVER_WILL:
                    m.send_will(o);
                    send_will(o, Origin::request);
                    break;
                case SERVER_WONT:
                    m.send_wont(o);
                    send_wont(o, Origin::request);
                    break;
                default: {
                    static constexpr std::uint8_t verbs[] = {WILL, WONT, DO, DONT};
                    const int v = op - CLIENT_WILL;
                    if (v == 0) m.will(o);
                    if (v == 1) m.wont(o);
                    if (v == 2) m.do_(o);
                    if (v == 3) m.dont(o);
                    net_in[0] = IAC;
                    net_in[1] = verbs[v];
                    net_in[2] = static_cast<std::uint8_t>(o);
                    net_in_next = 0;
                    net_in_count = 3;
                    net_receive();
                    if (net_in_count != 0) fail("step %zu: %zu bytes not decoded", i, net_in_count);
                    break;
                }
            }
        } catch (const Ended &) {
            // The WILL LOGOUT was flushed to the client before the end.
            if (!m.ended) fail("step %zu: the session ended", i);
            if (korvind_fuzz::client_received() != m.replies)
                fail("step %zu: the session ended without its WILL LOGOUT", i);
            return 0;
        }
        if (m.ended) fail("step %zu: DO LOGOUT did not end the session", i);
        compare(m, i);
    }
    return 0;
}

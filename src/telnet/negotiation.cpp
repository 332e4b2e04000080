// Option negotiation. option_state keeps, for each code, what the client last announced
// (the ON bits) and what the server wants (the WANTED bits); the two counters of
// unanswered requests let an announcement that answers the server be absorbed without a
// reply, so negotiation cannot loop.
#include <cstdint>

#include "base/codes.h"
#include "base/global.h"
#include "exits/exits.h"
#include "output/output.h"
#include "telnet/telnet.h"
#include "terminal/terminal.h"
#include "trace/trace.h"

namespace korvind {

namespace {

std::uint8_t &state_of(int option) { return option_state[static_cast<std::uint8_t>(option)]; }

bool has(int option, std::uint8_t bit) { return (state_of(option) & bit) != 0; }
void set_bit(int option, std::uint8_t bit) { state_of(option) |= bit; }
void clear_bit(int option, std::uint8_t bit) {
    state_of(option) = static_cast<std::uint8_t>(state_of(option) & ~bit);
}

// IAC, the verb and the option: a protocol item, never dropped.
void queue_command(std::uint8_t verb, int option, const char *trace) {
    const std::uint8_t bytes[3] = {IAC, verb, static_cast<std::uint8_t>(option)};
    net_out_put(bytes, sizeof bytes);
    if (diag_flags & DIAG_OPTIONS) trace_option(trace, static_cast<std::uint8_t>(option));
}

void trace_received(const char *message, int option) {
    if (diag_flags & DIAG_OPTIONS) trace_option(message, static_cast<std::uint8_t>(option));
}

// The answer rule shared by the receivers. counter is the option's entry in the table of
// the side; already_matches tells whether the ON bit equals the announcement. Returns true
// when the announcement was an answer still expected, so the caller only records it.
bool absorbs_answer(std::uint8_t &counter, bool already_matches) {
    if (counter > 0) --counter;
    if (counter > 0 && already_matches) --counter;
    return counter > 0;
}

// Flow-control characters follow the client's LFLOW: level DEFAULT while it is on,
// CANTCHANGE once it is refused or withdrawn. The flag bits beside the level stay.
void set_flow_level(std::uint8_t level) {
    for (int function : {SLC_XON, SLC_XOFF}) {
        std::uint8_t &flag = slc_table[function].default_flag;
        flag = static_cast<std::uint8_t>((flag & ~SLC_LEVELBITS) | level);
    }
}

}  // namespace

// ---- Senders --------------------------------------------------------------------------

void send_do(int option, int init) {
    if (init) {
        std::uint8_t &counter = do_dont_outstanding[static_cast<std::uint8_t>(option)];
        if ((counter == 0 && has(option, REMOTE_ON)) || has(option, REMOTE_WANTED)) return;
        // A timing mark is a one-shot question: the server never wants it kept on.
        if (option == TELOPT_TM)
            clear_bit(option, REMOTE_WANTED);
        else
            set_bit(option, REMOTE_WANTED);
        ++counter;
    }
    queue_command(DO, option, "kv: send do");
}

void send_dont(int option, int init) {
    if (init) {
        std::uint8_t &counter = do_dont_outstanding[static_cast<std::uint8_t>(option)];
        if ((counter == 0 && !has(option, REMOTE_ON)) || !has(option, REMOTE_WANTED)) return;
        clear_bit(option, REMOTE_WANTED);
        ++counter;
    }
    queue_command(DONT, option, "kv: send dont");
}

void send_will(int option, int init) {
    if (init) {
        std::uint8_t &counter = will_wont_outstanding[static_cast<std::uint8_t>(option)];
        if ((counter == 0 && has(option, LOCAL_ON)) || has(option, LOCAL_WANTED)) return;
        set_bit(option, LOCAL_WANTED);
        ++counter;
    }
    queue_command(WILL, option, "kv: send will");
}

void send_wont(int option, int init) {
    if (init) {
        std::uint8_t &counter = will_wont_outstanding[static_cast<std::uint8_t>(option)];
        if ((counter == 0 && !has(option, LOCAL_ON)) || !has(option, LOCAL_WANTED)) return;
        clear_bit(option, LOCAL_WANTED);
        ++counter;
    }
    queue_command(WONT, option, "kv: send wont");
}

// ---- Receivers ------------------------------------------------------------------------

void recv_will(int option) {
    trace_received("kv: recv will", option);
    if (absorbs_answer(do_dont_outstanding[static_cast<std::uint8_t>(option)],
                       has(option, REMOTE_ON))) {
        set_bit(option, REMOTE_ON);
        return;
    }

    if (has(option, REMOTE_WANTED)) {
        if (option == TELOPT_ECHO) {
            // The client echoing while the server echoes too: ask it to stop. REMOTE_ON is
            // still the old value here, so the first WILL that answers DO ECHO sends nothing.
            urgent_ok = 0;
            send_dont(TELOPT_ECHO, 1);
        }
    } else {
        bool accept = false;
        switch (option) {
            case TELOPT_BINARY:
                load_term_modes();
                set_binary_in(1);
                store_term_modes();
                accept = true;
                break;
            case TELOPT_ECHO:
                urgent_ok = 0;
                break;
            case TELOPT_TM:
                return;
            case TELOPT_LFLOW:
                set_flow_level(SLC_DEFAULT);
                accept = true;
                break;
            case TELOPT_SGA:
            case TELOPT_TTYPE:
            case TELOPT_NAWS:
            case TELOPT_TSPEED:
            case TELOPT_XDISPLOC:
            case TELOPT_ENVIRON:
                accept = true;
                break;
            default:
                break;
        }
        if (accept) {
            set_bit(option, REMOTE_WANTED);
            send_do(option, 0);
        } else {
            ++do_dont_outstanding[static_cast<std::uint8_t>(option)];
            send_dont(option, 0);
        }
    }
    set_bit(option, REMOTE_ON);
}

void recv_wont(int option) {
    trace_received("kv: recv wont", option);
    if (absorbs_answer(do_dont_outstanding[static_cast<std::uint8_t>(option)],
                       !has(option, REMOTE_ON))) {
        clear_bit(option, REMOTE_ON);
        return;
    }

    if (!has(option, REMOTE_WANTED)) {
        clear_bit(option, REMOTE_ON);
        return;
    }

    switch (option) {
        case TELOPT_BINARY:
            load_term_modes();
            set_binary_in(0);
            store_term_modes();
            break;
        case TELOPT_ECHO:
            urgent_ok = 1;
            break;
        case TELOPT_TM:
            clear_bit(option, REMOTE_WANTED);
            return;
        // A refusal ends the wait for the information just as a reply would.
        case TELOPT_TTYPE:
            stamp(event_clock.ttype_done);
            break;
        case TELOPT_TSPEED:
            stamp(event_clock.tspeed_done);
            break;
        case TELOPT_XDISPLOC:
            stamp(event_clock.xdisploc_done);
            break;
        case TELOPT_ENVIRON:
            stamp(event_clock.environ_done);
            break;
        case TELOPT_LFLOW:
            set_flow_level(SLC_CANTCHANGE);
            break;
        default:
            break;
    }

    clear_bit(option, REMOTE_WANTED);
    if (has(option, REMOTE_ON)) send_dont(option, 0);
    clear_bit(option, REMOTE_ON);
}

void recv_do(int option) {
    trace_received("kv: recv do", option);
    if (absorbs_answer(will_wont_outstanding[static_cast<std::uint8_t>(option)],
                       has(option, LOCAL_ON))) {
        set_bit(option, LOCAL_ON);
        return;
    }

    if (has(option, LOCAL_WANTED)) {
        set_bit(option, LOCAL_ON);
        return;
    }

    bool accept = false;
    switch (option) {
        case TELOPT_BINARY:
            load_term_modes();
            set_binary_out(1);
            store_term_modes();
            accept = true;
            break;
        case TELOPT_ECHO:
            load_term_modes();
            set_echo(1);
            store_term_modes();
            accept = true;
            break;
        case TELOPT_SGA:
            sga_retry = 0;
            accept = true;
            break;
        case TELOPT_STATUS:
            accept = true;
            break;
        case TELOPT_TM:
            // Answered every time and never kept on.
            send_will(TELOPT_TM, 0);
            clear_bit(option, LOCAL_ON | LOCAL_WANTED);
            return;
        case TELOPT_LOGOUT:
            set_bit(option, LOCAL_WANTED);
            send_will(TELOPT_LOGOUT, 0);
            set_bit(option, LOCAL_ON);
            netflush();
            session_cleanup(0);
        default:
            break;
    }
    if (accept) {
        set_bit(option, LOCAL_WANTED);
        send_will(option, 0);
    } else {
        ++will_wont_outstanding[static_cast<std::uint8_t>(option)];
        send_wont(option, 0);
    }
    set_bit(option, LOCAL_ON);
}

void recv_dont(int option) {
    trace_received("kv: recv dont", option);
    if (absorbs_answer(will_wont_outstanding[static_cast<std::uint8_t>(option)],
                       !has(option, LOCAL_ON))) {
        clear_bit(option, LOCAL_ON);
        return;
    }

    if (!has(option, LOCAL_WANTED)) {
        clear_bit(option, LOCAL_ON);
        return;
    }

    switch (option) {
        case TELOPT_BINARY:
            load_term_modes();
            set_binary_out(0);
            store_term_modes();
            break;
        case TELOPT_ECHO:
            load_term_modes();
            set_echo(0);
            store_term_modes();
            break;
        case TELOPT_SGA: {
            // Offer SUPPRESS GO AHEAD once more after a withdrawal; a refusal of that
            // renewed offer flips sga_retry back, so the exchange ends there.
            const bool was_on = has(option, LOCAL_ON);
            clear_bit(option, LOCAL_WANTED);
            if (was_on) send_wont(TELOPT_SGA, 0);
            clear_bit(option, LOCAL_ON);
            sga_retry ^= 1;
            if (sga_retry) send_will(TELOPT_SGA, 1);
            return;
        }
        default:
            break;
    }

    const bool was_on = has(option, LOCAL_ON);
    clear_bit(option, LOCAL_WANTED);
    if (was_on) send_wont(option, 0);
    clear_bit(option, LOCAL_ON);
}

}  // namespace korvind

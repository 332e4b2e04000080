// Option negotiation. option_state keeps, for each code, what the client last announced
// (the ON bits) and what the server wants (the WANTED bits); the two counters of
// unanswered requests let an announcement that answers the server be absorbed without a
// reply, so negotiation cannot loop. Which side may enable which option, and what runs
// when one changes, is the table option_rules; the receivers only apply it.
#include <array>
#include <cstdint>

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

// The client asked to be logged out (DO LOGOUT, answered).
bool client_logged_out = false;

// ---- What runs when an option changes -------------------------------------------------

void binary_in_on() {
    load_term_modes();
    set_binary_in(true);
    store_term_modes();
}
void binary_in_off() {
    load_term_modes();
    set_binary_in(false);
    store_term_modes();
}
void binary_out_on() {
    load_term_modes();
    set_binary_out(true);
    store_term_modes();
}
void binary_out_off() {
    load_term_modes();
    set_binary_out(false);
    store_term_modes();
}
void echo_on() {
    load_term_modes();
    set_echo(true);
    store_term_modes();
}
void echo_off() {
    load_term_modes();
    set_echo(false);
    store_term_modes();
}

// While the client echoes, the urgent mark is not sent out of band.
void client_echoes() { urgent_ok = false; }
void client_stops_echo() { urgent_ok = true; }
// The client echoing while the server echoes too: ask it to stop. REMOTE_ON is still the
// old value here, so the first WILL that answers DO ECHO sends nothing.
void client_echoes_too() {
    urgent_ok = false;
    send_dont(TELOPT_ECHO, Origin::request);
}

// Flow-control characters follow the client's LFLOW: level DEFAULT while it is on,
// CANTCHANGE once it is refused or withdrawn. The flag bits beside the level stay.
void set_flow_level(std::uint8_t level) {
    for (int function : {SLC_XON, SLC_XOFF}) {
        std::uint8_t &flag = slc_table[static_cast<std::size_t>(function)].default_flag;
        flag = static_cast<std::uint8_t>((flag & ~SLC_LEVELBITS) | level);
    }
}
void flow_on() { set_flow_level(SLC_DEFAULT); }
void flow_off() { set_flow_level(SLC_CANTCHANGE); }

// A refusal ends the wait for the information just as a reply would.
void ttype_refused() { stamp(event_clock.ttype_done); }
void tspeed_refused() { stamp(event_clock.tspeed_done); }
void xdisploc_refused() { stamp(event_clock.xdisploc_done); }
void environ_refused() { stamp(event_clock.environ_done); }

void sga_accepted() { sga_retry = false; }
// Offer SUPPRESS GO AHEAD once more after a withdrawal; a refusal of that renewed offer
// flips sga_retry back, so the exchange ends there.
void sga_offer_again() {
    sga_retry = !sga_retry;
    if (sga_retry) send_will(TELOPT_SGA, Origin::request);
}

// ---- The rules ------------------------------------------------------------------------

using Action = void (*)();

// How an option is negotiated. TIMING MARK and LOGOUT are questions rather than states
// and keep their own paths in the receivers.
enum class Kind : std::uint8_t { plain, timing_mark, logout };

// One row per option the server knows; any other option is refused both ways and
// nothing runs. The actions run before the reply is queued, except after_server_off.
struct OptionRule {
    int option;
    Kind kind;
    bool client_may;                    // the client's WILL is answered DO
    bool server_may;                    // the client's DO is answered WILL
    Action client_on = nullptr;         // the client's WILL, not asked for
    Action client_on_asked = nullptr;   // the client's WILL while the server wants it
    Action client_off = nullptr;        // the client's WONT while the server wants it
    Action server_on = nullptr;         // the client's DO, not asked for
    Action server_off = nullptr;        // the client's DONT while the server wants it
    Action after_server_off = nullptr;  // the same, after the server's WONT
};

constexpr std::array<OptionRule, 12> option_rules = {{
    {TELOPT_BINARY, Kind::plain, true, true, binary_in_on, nullptr, binary_in_off, binary_out_on,
     binary_out_off},
    {TELOPT_ECHO, Kind::plain, false, true, client_echoes, client_echoes_too, client_stops_echo,
     echo_on, echo_off},
    {TELOPT_SGA, Kind::plain, true, true, nullptr, nullptr, nullptr, sga_accepted, nullptr,
     sga_offer_again},
    {TELOPT_STATUS, Kind::plain, false, true},
    {TELOPT_TM, Kind::timing_mark, false, false},
    {TELOPT_LOGOUT, Kind::logout, false, false},
    {TELOPT_TTYPE, Kind::plain, true, false, nullptr, nullptr, ttype_refused},
    {TELOPT_NAWS, Kind::plain, true, false},
    {TELOPT_TSPEED, Kind::plain, true, false, nullptr, nullptr, tspeed_refused},
    {TELOPT_LFLOW, Kind::plain, true, false, flow_on, nullptr, flow_off},
    {TELOPT_XDISPLOC, Kind::plain, true, false, nullptr, nullptr, xdisploc_refused},
    {TELOPT_ENVIRON, Kind::plain, true, false, nullptr, nullptr, environ_refused},
}};

constexpr OptionRule unknown_option{-1, Kind::plain, false, false};

constexpr bool rules_unique() {
    for (std::size_t i = 0; i < option_rules.size(); ++i)
        for (std::size_t j = i + 1; j < option_rules.size(); ++j)
            if (option_rules[i].option == option_rules[j].option) return false;
    return true;
}
static_assert(rules_unique(), "one row per option");

const OptionRule &rule_for(int option) {
    for (const OptionRule &rule : option_rules)
        if (rule.option == option) return rule;
    return unknown_option;
}

void run(Action action) {
    if (action != nullptr) action();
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

std::uint8_t &do_dont_count(int option) {
    return do_dont_outstanding[static_cast<std::uint8_t>(option)];
}
std::uint8_t &will_wont_count(int option) {
    return will_wont_outstanding[static_cast<std::uint8_t>(option)];
}

// The answer rule shared by the receivers. counter is the option's entry in the table of
// the side; already_matches tells whether the ON bit equals the announcement. Returns true
// when the announcement was an answer still expected, so the caller only records it.
bool absorbs_answer(std::uint8_t &counter, bool already_matches) {
    if (counter > 0) --counter;
    if (counter > 0 && already_matches) --counter;
    return counter > 0;
}

}  // namespace

// ---- Senders --------------------------------------------------------------------------

void send_do(int option, Origin origin) {
    if (origin == Origin::request) {
        std::uint8_t &counter = do_dont_count(option);
        if ((counter == 0 && remote_on(option)) || remote_wanted(option)) return;
        // A timing mark is a one-shot question: the server never wants it kept on.
        if (rule_for(option).kind == Kind::timing_mark)
            clear_option_bits(option, REMOTE_WANTED);
        else
            set_option_bits(option, REMOTE_WANTED);
        ++counter;
    }
    queue_command(DO, option, "kv: send do");
}

void send_dont(int option, Origin origin) {
    if (origin == Origin::request) {
        std::uint8_t &counter = do_dont_count(option);
        if ((counter == 0 && !remote_on(option)) || !remote_wanted(option)) return;
        clear_option_bits(option, REMOTE_WANTED);
        ++counter;
    }
    queue_command(DONT, option, "kv: send dont");
}

void send_will(int option, Origin origin) {
    if (origin == Origin::request) {
        std::uint8_t &counter = will_wont_count(option);
        if ((counter == 0 && local_on(option)) || local_wanted(option)) return;
        set_option_bits(option, LOCAL_WANTED);
        ++counter;
    }
    queue_command(WILL, option, "kv: send will");
}

void send_wont(int option, Origin origin) {
    if (origin == Origin::request) {
        std::uint8_t &counter = will_wont_count(option);
        if ((counter == 0 && !local_on(option)) || !local_wanted(option)) return;
        clear_option_bits(option, LOCAL_WANTED);
        ++counter;
    }
    queue_command(WONT, option, "kv: send wont");
}

// ---- Receivers ------------------------------------------------------------------------

void recv_will(int option) {
    trace_received("kv: recv will", option);
    if (absorbs_answer(do_dont_count(option), remote_on(option))) {
        set_option_bits(option, REMOTE_ON);
        return;
    }

    const OptionRule &rule = rule_for(option);
    if (remote_wanted(option)) {
        run(rule.client_on_asked);
    } else {
        // A timing mark the client offers on its own is not answered at all.
        if (rule.kind == Kind::timing_mark) return;
        run(rule.client_on);
        if (rule.client_may) {
            set_option_bits(option, REMOTE_WANTED);
            send_do(option, Origin::reply);
        } else {
            ++do_dont_count(option);
            send_dont(option, Origin::reply);
        }
    }
    set_option_bits(option, REMOTE_ON);
}

void recv_wont(int option) {
    trace_received("kv: recv wont", option);
    if (absorbs_answer(do_dont_count(option), !remote_on(option))) {
        clear_option_bits(option, REMOTE_ON);
        return;
    }

    if (!remote_wanted(option)) {
        clear_option_bits(option, REMOTE_ON);
        return;
    }

    const OptionRule &rule = rule_for(option);
    if (rule.kind == Kind::timing_mark) {
        clear_option_bits(option, REMOTE_WANTED);
        return;
    }
    run(rule.client_off);
    clear_option_bits(option, REMOTE_WANTED);
    if (remote_on(option)) send_dont(option, Origin::reply);
    clear_option_bits(option, REMOTE_ON);
}

void recv_do(int option) {
    trace_received("kv: recv do", option);
    if (absorbs_answer(will_wont_count(option), local_on(option))) {
        set_option_bits(option, LOCAL_ON);
        return;
    }

    if (local_wanted(option)) {
        set_option_bits(option, LOCAL_ON);
        return;
    }

    const OptionRule &rule = rule_for(option);
    switch (rule.kind) {
        case Kind::timing_mark:
            // Answered every time and never kept on.
            send_will(TELOPT_TM, Origin::reply);
            clear_option_bits(option, LOCAL_ON | LOCAL_WANTED);
            return;
        case Kind::logout:
            set_option_bits(option, LOCAL_WANTED);
            send_will(TELOPT_LOGOUT, Origin::reply);
            set_option_bits(option, LOCAL_ON);
            client_logged_out = true;
            return;
        case Kind::plain:
            break;
    }
    run(rule.server_on);
    if (rule.server_may) {
        set_option_bits(option, LOCAL_WANTED);
        send_will(option, Origin::reply);
    } else {
        ++will_wont_count(option);
        send_wont(option, Origin::reply);
    }
    set_option_bits(option, LOCAL_ON);
}

void recv_dont(int option) {
    trace_received("kv: recv dont", option);
    if (absorbs_answer(will_wont_count(option), !local_on(option))) {
        clear_option_bits(option, LOCAL_ON);
        return;
    }

    if (!local_wanted(option)) {
        clear_option_bits(option, LOCAL_ON);
        return;
    }

    const OptionRule &rule = rule_for(option);
    run(rule.server_off);
    const bool was_on = local_on(option);
    clear_option_bits(option, LOCAL_WANTED);
    if (was_on) send_wont(option, Origin::reply);
    clear_option_bits(option, LOCAL_ON);
    run(rule.after_server_off);
}

bool logout_requested() { return client_logged_out; }

void reset_logout_request() { client_logged_out = false; }

}  // namespace korvind

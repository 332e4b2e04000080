// Suboptions from the client: terminal type, speeds, window size, X display, environment
// variables and the request for a status report. The collected bytes lie in subopt_buf
// from subopt_next up to subopt_end; a short or malformed suboption ends quietly where
// its data runs out. Where the handling writes out what it queued so far (before the
// trace of a suboption, around a status report, after a new window size or speed), it
// stops, and the next part runs after the caller's flush (continue_suboption).
#include <termios.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "network/output/output.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"
#include "network/trace/trace.h"

namespace korvind {

namespace {

// The part of the suboption's handling that runs after the next flush of net_out; null
// when nothing is left. Only handle_suboption and continue_suboption move it.
void (*part_after_flush)() = nullptr;

// The last status report, kept for its trace, which follows a flush.
std::array<std::uint8_t, 256> status_report{};
std::size_t status_report_length = 0;

void after_flush(void (*part)()) { part_after_flush = part; }
void nothing_more() {}

bool available() { return subopt_next < subopt_end; }

// Takes the next byte into c; false when the data has run out.
bool take(std::uint8_t &c) {
    if (!available()) return false;
    c = subopt_buf[subopt_next++];
    return true;
}

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal number read like strtol in base 10 (white space, a sign, digits; clamped to
// the int limits; 0 without digits), but never past subopt_end: the buffer is not
// terminated.
int read_speed(std::size_t from) {
    std::size_t p = from;
    while (p < subopt_end && is_space(subopt_buf[p])) ++p;
    bool negative = false;
    if (p < subopt_end && (subopt_buf[p] == '+' || subopt_buf[p] == '-')) {
        negative = subopt_buf[p] == '-';
        ++p;
    }
    long long value = 0;
    constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
    for (; p < subopt_end && subopt_buf[p] >= '0' && subopt_buf[p] <= '9'; ++p) {
        value = value * 10 + (subopt_buf[p] - '0');
        if (value > limit) value = limit;  // saturate; the clamp below decides
    }
    if (negative) return value >= limit ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void trace_status_report() {
    if (diag_flags & DIAG_OPTIONS) {
        trace_suboption('>', status_report.data() + 2, static_cast<int>(status_report_length) - 2);
        after_flush(nothing_more);
    }
}

// Queues a STATUS IS report of the option table; it is written out before its trace.
void queue_status_report() {
    std::array<std::uint8_t, 256> &report = status_report;  // kept for the trace
    std::size_t length = 0;
    for (std::uint8_t b : {IAC, SB, static_cast<std::uint8_t>(TELOPT_STATUS), TELQUAL_IS})
        report[length++] = b;
    for (int option = 0; option < NTELOPTS; ++option) {
        if (local_wanted(option)) {
            report[length++] = WILL;
            report[length++] = static_cast<std::uint8_t>(option);
        }
        if (remote_wanted(option)) {
            report[length++] = DO;
            report[length++] = static_cast<std::uint8_t>(option);
        }
    }
    // The LFLOW state travels inside the report's data, so it carries no IAC.
    if (remote_wanted(TELOPT_LFLOW)) {
        report[length++] = SB;
        report[length++] = TELOPT_LFLOW;
        report[length++] = static_cast<std::uint8_t>(flow_mode);
        report[length++] = SE;
    }
    report[length++] = IAC;
    report[length++] = SE;
    status_report_length = length;

    net_out_append(report.data(), static_cast<int>(length));
    after_flush(trace_status_report);
}

// The report goes out on its own: behind a flush of what was queued before it.
void send_status_report() { after_flush(queue_status_report); }

// NAWS (width, height) or TSPEED (transmit, receive): applied to the pty at once.
void apply_client_setting(int option, int first, int second) {
    load_term_modes();
    if (option == TELOPT_NAWS) {
        client_cols = first;
        client_rows = second;
        set_window_size(pty_fd, second, first);
    } else if (option == TELOPT_TSPEED) {
        client_tspeed = first;
        client_rspeed = second;
        set_input_speed(second);
        set_output_speed(first);
        store_term_modes();
    }
    after_flush(nothing_more);  // the setting's answers go out at once
}

void handle_status() {
    std::uint8_t qualifier;
    if (!take(qualifier)) return;
    if (qualifier == TELQUAL_SEND && local_on(TELOPT_STATUS)) send_status_report();
}

void handle_terminal_type() {
    if (!remote_on(TELOPT_TTYPE)) return;
    stamp(event_clock.ttype_done);
    std::uint8_t qualifier;
    if (!take(qualifier) || qualifier != TELQUAL_IS) return;
    std::size_t length = 0;
    std::uint8_t c;
    while (length < TERM_TYPE_MAX && take(c)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
        term_type_buf[length++] = static_cast<char>(c);
    }
    term_type_buf[length] = '\0';
    term_type = term_type_buf.data();
}

void handle_window_size() {
    if (!remote_on(TELOPT_NAWS)) return;
    std::uint8_t b[4];
    for (std::uint8_t &byte : b)
        if (!take(byte)) return;
    apply_client_setting(TELOPT_NAWS, b[0] * 256 + b[1], b[2] * 256 + b[3]);
}

void handle_terminal_speed() {
    if (!remote_on(TELOPT_TSPEED)) return;
    stamp(event_clock.tspeed_done);
    std::uint8_t qualifier;
    if (!take(qualifier) || qualifier != TELQUAL_IS) return;
    const int transmit = read_speed(subopt_next);
    std::uint8_t c;
    do {
        if (!take(c)) return;
    } while (c != ',');
    if (!available()) return;
    const int receive = read_speed(subopt_next);
    apply_client_setting(TELOPT_TSPEED, transmit, receive);
}

void handle_display_location() {
    std::uint8_t qualifier;
    if (!take(qualifier) || qualifier != TELQUAL_IS) return;
    stamp(event_clock.xdisploc_done);
    subopt_buf[subopt_end] = '\0';
    set_client_variable("DISPLAY", reinterpret_cast<const char *>(&subopt_buf[subopt_next]));
}

void apply_variable(std::size_t name, std::size_t value, bool has_value) {
    const char *name_text = reinterpret_cast<const char *>(&subopt_buf[name]);
    if (!env_name_allowed(name_text)) return;
    if (!has_value) {
        unset_client_variable(name_text);
        return;
    }
    set_client_variable(name_text, reinterpret_cast<const char *>(&subopt_buf[value]));
}

// Names and values are assembled in place: the write position never passes subopt_next,
// so every NUL lands on a byte already read.
void handle_environment() {
    std::uint8_t qualifier;
    if (!take(qualifier)) return;
    if (qualifier == TELQUAL_IS)
        stamp(event_clock.environ_done);
    else if (qualifier != TELQUAL_INFO)
        return;

    std::uint8_t c;
    do {
        if (!take(c)) return;
    } while (c != ENV_VAR);
    if (!available()) return;

    std::size_t name = subopt_next;
    std::size_t value = 0;
    bool has_value = false;
    std::size_t write = subopt_next;
    while (take(c)) {
        if (c == ENV_VAR) {
            subopt_buf[write] = '\0';
            apply_variable(name, value, has_value);
            name = write = subopt_next;
            has_value = false;
        } else if (c == ENV_VALUE) {
            subopt_buf[write] = '\0';
            value = write = subopt_next;
            has_value = true;
        } else if (c == ENV_ESC) {
            if (!take(c)) break;
            subopt_buf[write++] = c;
        } else {
            subopt_buf[write++] = c;
        }
    }
    subopt_buf[write] = '\0';
    apply_variable(name, value, has_value);
}

void act_on_suboption() {
    std::uint8_t option;
    if (!take(option)) return;
    switch (option) {
        case TELOPT_STATUS:
            handle_status();
            break;
        case TELOPT_TTYPE:
            handle_terminal_type();
            break;
        case TELOPT_NAWS:
            handle_window_size();
            break;
        case TELOPT_TSPEED:
            handle_terminal_speed();
            break;
        case TELOPT_XDISPLOC:
            handle_display_location();
            break;
        case TELOPT_ENVIRON:
            handle_environment();
            break;
        default:
            break;
    }
}

void trace_and_act_on_suboption() {
    trace_suboption('<', &subopt_buf[subopt_next], static_cast<int>(subopt_end - subopt_next) + 2);
    act_on_suboption();
}

}  // namespace

bool handle_suboption() {
    part_after_flush = nullptr;
    // The collector keeps subopt_end at most two bytes before the end of the buffer, so
    // the closing pair and a NUL written at subopt_end stay inside it.
    if (subopt_end > SUBOPT_SIZE - 2) subopt_end = SUBOPT_SIZE - 2;
    if (subopt_next > subopt_end) subopt_next = subopt_end;

    // Its trace follows what was queued before it, written out first.
    if (diag_flags & DIAG_OPTIONS)
        after_flush(trace_and_act_on_suboption);
    else
        act_on_suboption();
    return part_after_flush != nullptr;
}

bool continue_suboption() {
    void (*part)() = part_after_flush;
    part_after_flush = nullptr;
    if (part != nullptr) part();
    return part_after_flush != nullptr;
}

void reset_suboption() {
    part_after_flush = nullptr;
    status_report_length = 0;
}

}  // namespace korvind

// Terminal-type discovery: ask for the client's type, speed, display and environment,
// then step through the client's list of types until one the termcap database knows.

#include <cstring>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "network/child/child.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

namespace korvind {
namespace {

constexpr std::uint8_t ttype_request[] = {IAC, SB, TELOPT_TTYPE, TELQUAL_SEND, IAC, SE};
constexpr std::uint8_t tspeed_request[] = {IAC, SB, TELOPT_TSPEED, TELQUAL_SEND, IAC, SE};
constexpr std::uint8_t xdisploc_request[] = {IAC, SB, TELOPT_XDISPLOC, TELQUAL_SEND, IAC, SE};
constexpr std::uint8_t environ_request[] = {IAC, SB, TELOPT_ENVIRON, TELQUAL_SEND, IAC, SE};

struct Inquiry {
    int option;
    const std::uint8_t *request;
    long EventClock::*done;
};
// The order in which the requests leave and their answers are awaited.
constexpr Inquiry inquiries[] = {
    {TELOPT_TSPEED, tspeed_request, &EventClock::tspeed_done},
    {TELOPT_XDISPLOC, xdisploc_request, &EventClock::xdisploc_done},
    {TELOPT_ENVIRON, environ_request, &EventClock::environ_done},
    {TELOPT_TTYPE, ttype_request, &EventClock::ttype_done},
};

constexpr std::size_t TYPE_TEXT_SIZE = 256;

void copy_type(char (&to)[TYPE_TEXT_SIZE], const char *from) {
    std::strncpy(to, from ? from : "", TYPE_TEXT_SIZE - 1);
    to[TYPE_TEXT_SIZE - 1] = '\0';
}

bool same_type(const char *a, const char *b) {
    return std::strncmp(a ? a : "", b ? b : "", TYPE_TEXT_SIZE) == 0;
}

// A client that answers every request with a new type would keep the daemon looking
// names up for the whole opening. Real clients offer a handful (one to four among those
// the suite runs); past this many requests the list counts as ended.
constexpr int TYPE_REQUESTS_MAX = 16;

bool terminal_type_known(const char *name) {
    if (!name) return true;
    if (!terminal_name_acceptable(name)) return false;
    // -1 (no database) counts as known: the client's first type is then accepted.
    return terminal_database_entry(name) != 0;
}

void set_term_type(const char *type) {
    const std::size_t n = strnlen(type, TERM_TYPE_MAX);
    std::memcpy(term_type_buf.data(), type, n);
    term_type_buf[n] = '\0';
    term_type = term_type_buf.data();
}

void request_terminal_type() {
    if (!remote_on(TELOPT_TTYPE)) return;
    stamp(event_clock.wait_start);
    net_out_put(ttype_request, sizeof ttype_request);
    while (event_clock.ttype_done < event_clock.wait_start) ttloop();
}

}  // namespace

void request_terminal_information() {
    stamp(event_clock.wait_start);
    send_do(TELOPT_TTYPE, Origin::request);
    send_do(TELOPT_TSPEED, Origin::request);
    send_do(TELOPT_XDISPLOC, Origin::request);
    send_do(TELOPT_ENVIRON, Origin::request);
}

void discover_terminal_type() {
    request_terminal_information();
    await_terminal_information();
}

void await_terminal_information() {
    while (remote_changing(TELOPT_TTYPE) || remote_changing(TELOPT_TSPEED) ||
           remote_changing(TELOPT_XDISPLOC) || remote_changing(TELOPT_ENVIRON))
        ttloop();

    for (const Inquiry &q : inquiries)
        if (remote_on(q.option)) net_out_put(q.request, sizeof ttype_request);
    if (remote_on(TELOPT_TTYPE)) {
        // The terminal database's library loads while the client sends its type.
        flush_ahead_of_ttloop();
        load_terminal_database();
    }
    for (const Inquiry &q : inquiries)
        if (remote_on(q.option))
            while (event_clock.*q.done < event_clock.wait_start) ttloop();

    if (!remote_on(TELOPT_TTYPE)) return;
    if (terminal_type_known(term_type)) return;

    char first_type[TYPE_TEXT_SIZE];
    char last_type[TYPE_TEXT_SIZE];
    // The first type offered that could be exported, should the first one not be.
    char first_acceptable[TYPE_TEXT_SIZE] = "";
    const auto note_acceptable = [&first_acceptable] {
        if (first_acceptable[0] == '\0' && terminal_name_acceptable(term_type))
            copy_type(first_acceptable, term_type);
    };
    copy_type(first_type, term_type);
    note_acceptable();
    for (int requests = 0; requests < TYPE_REQUESTS_MAX; ++requests) {
        copy_type(last_type, term_type);
        request_terminal_type();
        if (terminal_type_known(term_type)) return;
        note_acceptable();
        if (same_type(term_type, last_type)) break;  // the client's list has ended
        if (!remote_on(TELOPT_TTYPE)) break;
    }
    // None is known: bring the client back to its first type and export that one.
    if (!same_type(term_type, first_type)) {
        request_terminal_type();
        note_acceptable();
        if (!same_type(term_type, first_type)) set_term_type(first_type);
    }
    // A first type that no terminal name looks like gives way to the first one that does;
    // without one, TERM becomes "network".
    if (!terminal_name_acceptable(term_type) && first_acceptable[0] != '\0')
        set_term_type(first_acceptable);
}

}  // namespace korvind

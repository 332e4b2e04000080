// Fuzz target of terminal-type discovery against a scripted client: the input chooses
// which of the four options the client accepts and the terminal types it answers, one
// per TERMINAL TYPE SEND, so the termcap lookups run on names the client chose. The
// outcome (the type kept, the number of requests, their order) is compared with a
// reference walk of the discovery rules over the same answers.
//
// The client lives inside the daemon's read of the socket: read is wrapped at link time
// (see CMakeLists.txt), and before each read of net_fd the client takes what the server
// sent and answers it. A read the client owes nothing for would block forever; it is
// reported instead, so a server that waits for an answer it never asked for is found
// at once rather than by the fuzzer's time-out.
//
// Input: byte 0 holds the FLAG_ bits and the END_ choice below; the rest is the client's
// list of terminal types, separated by NUL bytes. An entry of the single byte 1 answers
// with a reply whose qualifier is not IS; an entry of the single byte 2 refuses the
// option (WONT) instead of answering.
#include <poll.h>
#include <sys/socket.h>
#include <termcap.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codes.h"
#include "connection.h"
#include "monitor/startup/startup.h"
#include "network/child/child.h"
#include "network/session/state.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

constexpr std::uint8_t FLAG_TTYPE = 0x01;  // the client accepts TERMINAL TYPE
constexpr std::uint8_t FLAG_TSPEED = 0x02;
constexpr std::uint8_t FLAG_XDISPLOC = 0x04;
constexpr std::uint8_t FLAG_ENVIRON = 0x08;
constexpr std::uint8_t FLAG_SMALL_READS = 0x40;  // the server's reads take 1 to 7 bytes
// What the client answers once its list is used up (bits 4-5).
constexpr std::uint8_t END_SHIFT = 4;
enum EndOfList { REPEAT_LAST, REPEAT_THEN_RESTART, REFUSE, REPEAT_LAST_TOO };

constexpr std::string_view QUALIFIER_ENTRY = "\x01";
constexpr std::string_view REFUSE_ENTRY = "\x02";
constexpr std::size_t MAX_ENTRIES = 32;

struct Answer {
    enum Kind { is, other_qualifier, refuse } kind;
    std::string name;
};

// The client's answer to its n-th TERMINAL TYPE SEND (n from 1).
struct Script {
    std::vector<std::string> entries;
    EndOfList end = REPEAT_LAST;

    Answer entry(std::size_t i) const {
        const std::string &e = entries[i];
        if (e == QUALIFIER_ENTRY) return {Answer::other_qualifier, ""};
        if (e == REFUSE_ENTRY) return {Answer::refuse, ""};
        return {Answer::is, e};
    }
    Answer answer(std::size_t n) const {
        const std::size_t count = entries.size();
        if (n <= count) return entry(n - 1);
        switch (end) {
            case REFUSE:
                return {Answer::refuse, ""};
            case REPEAT_THEN_RESTART:
                // The last type once more marks the end; then the list starts again.
                if (n == count + 1) return entry(count - 1);
                return entry((n - count - 2) % count);
            default:
                return entry(count - 1);
        }
    }
};

// Letters, digits and -._+ only; no other name is looked up or exported.
bool acceptable(const std::string &name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '+';
    });
}

bool known(const std::optional<std::string> &type) {
    if (!type) return true;
    if (!acceptable(*type)) return false;
    char entry[2048];
    return tgetent(entry, type->c_str()) != 0;
}

// What the daemon keeps of a type: at most 40 bytes, A to Z lower-cased.
std::string stored(std::string_view name) {
    std::string s(name.substr(0, TERM_TYPE_MAX));
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Outcome {
    std::optional<std::string> type;
    std::size_t requests = 0;  // TERMINAL TYPE SEND
};

// The discovery rules walked over the client's answers.
Outcome expected_outcome(const Script &script, bool accepts) {
    Outcome o;
    if (!accepts) return o;
    bool on = true;
    auto ask = [&] {
        if (!on) return;
        const Answer a = script.answer(++o.requests);
        if (a.kind == Answer::is) o.type = stored(a.name);
        if (a.kind == Answer::refuse) on = false;
    };
    ask();
    if (!on || known(o.type)) return o;
    const std::string first = *o.type;
    std::optional<std::string> first_acceptable;
    auto note = [&] {
        if (!first_acceptable && acceptable(*o.type)) first_acceptable = o.type;
    };
    note();
    // At most 16 requests in the cycle, then the list counts as ended.
    for (int cycle = 0; cycle < 16; ++cycle) {
        const std::string last = *o.type;
        ask();
        if (known(o.type)) return o;
        note();
        if (*o.type == last || !on) break;
    }
    if (*o.type != first) {
        ask();
        note();
        o.type = first;
    }
    if (!acceptable(*o.type) && first_acceptable) o.type = first_acceptable;
    return o;
}

// The scripted client: it reads the server's bytes, answers the requests and records them.
struct Client {
    bool active = false;
    Script script;
    std::uint8_t flags = 0;
    std::vector<std::pair<int, int>> requests;  // (DO or SB, option) in the order sent
    std::size_t ttype_sends = 0;
    bool refused_ttype = false;  // the client has said WONT TERMINAL TYPE
    std::uint32_t read_sizes = 1;

    enum { DATA, IAC_SEEN, VERB, SUB, SUB_IAC } state = DATA;
    int verb = 0;
    std::vector<std::uint8_t> sub;

    void send_bytes(const std::vector<std::uint8_t> &bytes) {
        const int fd = korvind_fuzz::client_socket();
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) fail("client send: %m");
            if (n < 0) {
                korvind_fuzz::wait_writable(fd, 10);
                continue;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    bool accepts(int option) const {
        switch (option) {
            case TELOPT_TTYPE:
                return flags & FLAG_TTYPE;
            case TELOPT_TSPEED:
                return flags & FLAG_TSPEED;
            case TELOPT_XDISPLOC:
                return flags & FLAG_XDISPLOC;
            case TELOPT_ENVIRON:
                return flags & FLAG_ENVIRON;
            default:
                return false;
        }
    }

    void suboption(std::vector<std::uint8_t> &out, int option, std::uint8_t qualifier,
                   std::string_view text) {
        out.insert(out.end(), {IAC, SB, static_cast<std::uint8_t>(option), qualifier});
        for (unsigned char c : text) {
            if (c == IAC) out.push_back(IAC);
            out.push_back(c);
        }
        out.insert(out.end(), {IAC, SE});
    }

    void answer_send(std::vector<std::uint8_t> &out, int option) {
        switch (option) {
            case TELOPT_TSPEED:
                suboption(out, option, TELQUAL_IS, "38400,38400");
                break;
            case TELOPT_XDISPLOC:
                suboption(out, option, TELQUAL_IS, "client:0");
                break;
            case TELOPT_ENVIRON:
                suboption(out, option, TELQUAL_IS, "");
                break;
            case TELOPT_TTYPE: {
                if (refused_ttype) fail("TERMINAL TYPE SEND after the client refused the option");
                // The first request, at most 16 in the cycle, one to bring the client back.
                if (++ttype_sends > std::min<std::size_t>(script.entries.size() + 4, 18))
                    fail("%zu TERMINAL TYPE requests for a list of %zu", ttype_sends,
                         script.entries.size());
                const Answer a = script.answer(ttype_sends);
                if (a.kind == Answer::refuse) {
                    refused_ttype = true;
                    out.insert(out.end(), {IAC, WONT, TELOPT_TTYPE});
                } else {
                    suboption(out, option, a.kind == Answer::is ? TELQUAL_IS : TELQUAL_SEND,
                              a.name);
                }
                break;
            }
            default:
                fail("SEND for option %d", option);
        }
    }

    void take(std::uint8_t c, std::vector<std::uint8_t> &out) {
        switch (state) {
            case DATA:
                if (c != IAC) fail("data byte %u during the opening", c);
                state = IAC_SEEN;
                break;
            case IAC_SEEN:
                if (c == SB) {
                    sub.clear();
                    state = SUB;
                } else if (c == DO || c == DONT || c == WILL || c == WONT) {
                    verb = c;
                    state = VERB;
                } else {
                    fail("command %u during the opening", c);
                }
                break;
            case VERB:
                state = DATA;
                if (verb == DO) {
                    requests.emplace_back(DO, c);
                    out.insert(out.end(),
                               {IAC, static_cast<std::uint8_t>(accepts(c) ? WILL : WONT), c});
                } else if (verb != DONT) {
                    fail("%s %u during the opening", verb == WILL ? "WILL" : "WONT", c);
                }
                break;
            case SUB:
                if (c == IAC)
                    state = SUB_IAC;
                else
                    sub.push_back(c);
                break;
            case SUB_IAC:
                if (c == IAC) {
                    sub.push_back(c);
                    state = SUB;
                    break;
                }
                if (c != SE) fail("IAC %u inside a suboption", c);
                state = DATA;
                if (sub.size() != 2 || sub[1] != TELQUAL_SEND) fail("a suboption other than SEND");
                requests.emplace_back(SB, sub[0]);
                answer_send(out, sub[0]);
                break;
        }
    }

    // Takes everything the server has sent and answers it.
    void respond() {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(korvind_fuzz::client_socket(), buf, sizeof buf, MSG_DONTWAIT)) > 0 ||
               (n < 0 && errno == EINTR))
            for (ssize_t i = 0; i < n; ++i) take(buf[i], out);
        if (!out.empty()) send_bytes(out);
    }

    std::size_t read_limit(std::size_t n) {
        if (!(flags & FLAG_SMALL_READS)) return n;
        read_sizes ^= read_sizes << 13;
        read_sizes ^= read_sizes >> 17;
        read_sizes ^= read_sizes << 5;
        return std::min<std::size_t>(n, 1 + read_sizes % 7);
    }
};

Client client;

}  // namespace

// The termcap library keeps a few entries for the lookups it has done and loses the ones
// it drops; in a daemon that looks up a handful of names per process that is nothing, in
// a fuzzer that looks up millions it is not the daemon's leak.
extern "C" const char *__lsan_default_suppressions() { return "leak:libtinfo.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

extern "C" {
ssize_t __real_read(int fd, void *buf, std::size_t n);

ssize_t __wrap_read(int fd, void *buf, std::size_t n) {
    if (!client.active || fd != net_fd) return __real_read(fd, buf, n);
    client.respond();
    pollfd p{net_fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, 2000);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1)
        fail("the server reads the socket, but every request it made has been answered");
    return __real_read(fd, buf, client.read_limit(n));
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvind_fuzz::open_connection(korvind_fuzz::ClientEnd::harness);
    korvind_fuzz::reset_session();
    while (korvind_fuzz::client_received().size() > 0) {
    }
    // Client bytes a previous input left unread.
    std::uint8_t junk[4096];
    while (__real_read(net_fd, junk, sizeof junk) > 0) {
    }

    client = Client{};
    client.flags = size > 0 ? data[0] : 0;
    client.script.end = static_cast<EndOfList>((client.flags >> END_SHIFT) & 3);
    client.read_sizes = client.flags | 0x100u;
    const std::string_view list(reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0),
                                size > 0 ? size - 1 : 0);
    for (std::size_t start = 0;
         start < list.size() && client.script.entries.size() < MAX_ENTRIES;) {
        const std::size_t nul = std::min(list.find('\0', start), list.size());
        client.script.entries.emplace_back(list.substr(start, nul - start));
        start = nul + 1;
    }
    if (client.script.entries.empty()) client.script.entries.emplace_back("");

    const Outcome want = expected_outcome(client.script, client.flags & FLAG_TTYPE);

    client.active = true;
    discover_terminal_type();
    // What the last decoding queued (a DONT after a refusal) reaches the client too.
    korvind_fuzz::drain_output();
    client.respond();
    client.active = false;

    if (term_type != nullptr && term_type != term_type_buf.data())
        fail("term_type outside term_type_buf");
    if (term_type_buf.back() != '\0') fail("term_type_buf not terminated");
    const std::optional<std::string> got =
        term_type ? std::optional<std::string>(term_type) : std::nullopt;
    if (got != want.type)
        fail("terminal type \"%s\", expected \"%s\"", got ? got->c_str() : "(none)",
             want.type ? want.type->c_str() : "(none)");
    if (client.ttype_sends != want.requests)
        fail("%zu TERMINAL TYPE requests, expected %zu", client.ttype_sends, want.requests);

    // The order: DO for the four options, then one SEND for each accepted one (speed,
    // display, environment, type), then only further type requests.
    std::vector<std::pair<int, int>> order = {
        {DO, TELOPT_TTYPE}, {DO, TELOPT_TSPEED}, {DO, TELOPT_XDISPLOC}, {DO, TELOPT_ENVIRON}};
    for (int option : {TELOPT_TSPEED, TELOPT_XDISPLOC, TELOPT_ENVIRON, TELOPT_TTYPE})
        if (client.accepts(option)) order.emplace_back(SB, option);
    for (std::size_t i = 1; i < want.requests; ++i) order.emplace_back(SB, TELOPT_TTYPE);
    if (client.requests != order) {
        std::size_t at = 0;
        while (at < order.size() && at < client.requests.size() && order[at] == client.requests[at])
            ++at;
        fail("request %zu of %zu differs from the expected order (%zu expected)", at,
             client.requests.size(), order.size());
    }
    return 0;
}

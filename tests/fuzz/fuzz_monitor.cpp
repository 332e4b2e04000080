// Fuzz target of the monitor's reading of the network child's messages: the child is the
// process a hostile client may have taken over, so every message is outside input. The
// input is a sequence of messages, each coded compactly so that the fuzzer reaches every
// field: a kind byte, four numbers of 1 to 4 bytes (the top two bits of a selector byte
// pick each one's width), a 16-bit length, then text bytes (any bytes, NUL included) up to
// that length or the message's end. Each step is compared with a reference reading of the
// rules written here: the verdict, the variables in the front end's environment and their
// order, the launch settings, and every line logged. The run stops at the first message
// the monitor refuses, as the monitor ends the child there.
//
// Every message travels as a packet on a real socket pair of the channel's kind and is
// read back with the monitor's own reading: a kind byte of 230 or more makes the packet
// any length from 0 to 4096 bytes (two more bytes), cut from or padded behind the
// message. Only a packet of exactly one message's size is a message; an empty one reads
// as the child's end, any other as a broken rule; either ends the run.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/common.h"
#include "connection.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"
#include "network/child/child.h"
#include "network/terminal/terminal.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

// What the monitor sent to the system log in this step.
std::vector<std::pair<int, std::string>> logged;

constexpr const char *names[] = {"TERM", "DISPLAY", "USER", "LOGNAME", "POSIXLY_CORRECT"};

bool display_ok(const std::string &v) {
    for (unsigned char c : v)
        if (c <= ' ' || c > '~') return false;
    return true;
}

bool terminal_ok(const std::string &v) {
    if (v.empty()) return false;
    for (unsigned char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '+'))
            return false;
    return true;
}

struct Model {
    std::vector<std::pair<std::string, std::string>> environment;  // in setenv's order
    bool term_set = false;
    bool requested = false;
    int cols = 0, rows = 0, tspeed = 0, rspeed = 0;
    int lines = 0;      // the child's lines logged
    int child_end = 0;  // the end it reported
};

// A child's line as the log must show it: its own trailing line ends dropped, marked,
// control bytes, DEL and the backslash escaped.
std::string shown(const char *text, std::size_t length) {
    while (length > 0 && text[length - 1] == '\n') --length;  // the line's own end
    std::string line = CHILD_LOG_TAG;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            line += octal;
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

// A message as the input codes it, whatever its kind: a kind, four numbers, a text. Its
// wire form puts each field where its kind's payload has it (wire_of).
struct Coded {
    std::uint32_t kind = 0;
    std::int32_t number[4] = {};
    std::uint32_t length = 0;
    char text[CHANNEL_TEXT_SIZE] = {};
};

// The input's kind numbers 1 to 7 are the channel's kinds, in order; 0, 8 and 9 are none.
constexpr std::uint32_t coded_kinds[10] = {0,
                                           kind_of(ChildRequest::set_variable),
                                           kind_of(ChildRequest::launch),
                                           kind_of(ChildRequest::log),
                                           kind_of(ChildRequest::session_end),
                                           kind_of(MonitorNotice::launched),
                                           kind_of(MonitorNotice::front_end_ended),
                                           kind_of(MonitorNotice::host_name),
                                           8,
                                           9};

ChannelMessage wire_of(const Coded &c) {
    ChannelMessage m = message_of(c.kind);
    ChannelText *text = nullptr;
    if (c.kind == kind_of(ChildRequest::set_variable)) {
        m.set_variable.variable = c.number[0];
        text = &m.set_variable.value;
    } else if (c.kind == kind_of(ChildRequest::launch)) {
        m.launch = LaunchRequest{c.number[0], c.number[1], c.number[2], c.number[3]};
    } else if (c.kind == kind_of(ChildRequest::log)) {
        m.log.priority = c.number[0];
        text = &m.log.line;
    } else if (c.kind == kind_of(ChildRequest::session_end)) {
        m.session_end.how = c.number[0];
    } else if (c.kind == kind_of(MonitorNotice::host_name)) {
        text = &m.host_name.name;
    }
    if (text != nullptr) {
        text->length = c.length;
        std::memcpy(text->bytes, c.text, sizeof text->bytes);
    }
    return m;
}

// The reference rule for one message: the verdict, and the model changed as it must be.
MonitorStep expected_step(const Coded &m, Model &model) {
    const bool whole = m.length < sizeof m.text && std::memchr(m.text, '\0', m.length) == nullptr;
    switch (m.kind) {
        case kind_of(ChildRequest::set_variable): {
            if (m.number[0] < 0 || m.number[0] >= 5 || !whole || model.requested)
                return MonitorStep::violation;
            const std::string name = names[m.number[0]];
            const std::string value(m.text, m.length);
            if (name == "DISPLAY" && !display_ok(value)) return MonitorStep::violation;
            if (name == "TERM") {
                if (!terminal_ok(value)) return MonitorStep::violation;
                model.term_set = true;
            }
            bool found = false;
            for (auto &[n, v] : model.environment)
                if (n == name) {
                    v = value;
                    found = true;
                }
            if (!found) model.environment.emplace_back(name, value);
            return MonitorStep::more;
        }
        case kind_of(ChildRequest::launch):
            if (model.requested || !model.term_set) return MonitorStep::violation;
            if (m.number[0] < 0 || m.number[0] > 65535 || m.number[1] < 0 || m.number[1] > 65535)
                return MonitorStep::violation;
            if (m.number[2] < 0 || m.number[2] > 38401 || m.number[3] < 0 || m.number[3] > 38401)
                return MonitorStep::violation;
            model.cols = m.number[0];
            model.rows = m.number[1];
            model.tspeed = m.number[2];
            model.rspeed = m.number[3];
            model.requested = true;
            return MonitorStep::launch;
        case kind_of(ChildRequest::log):
            if (!whole || m.number[0] < LOG_ERR || m.number[0] > LOG_DEBUG)
                return MonitorStep::violation;
            return MonitorStep::more;
        case kind_of(ChildRequest::session_end):
            if (model.child_end != 0 || (m.number[0] != 1 && m.number[0] != 2))
                return MonitorStep::violation;
            model.child_end = m.number[0];
            return MonitorStep::more;
        default:
            return MonitorStep::violation;
    }
}

void check_environment(const Model &model) {
    std::size_t k = 0;
    for (char **entry = session_environ.data(); *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "TZ=", 3) == 0) continue;
        if (k >= model.environment.size()) fail("a variable the monitor was not asked to set");
        const auto &[name, value] = model.environment[k++];
        if (*entry != name + "=" + value) fail("a variable with another value or out of order");
    }
    if (k != model.environment.size()) fail("a variable the monitor was asked to set is missing");
}

class Reader {
  public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t bytes(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | byte();
        return v;
    }
    std::size_t take(char *out, std::size_t n) {
        const std::size_t k = std::min(n, size_ - std::min(at_, size_));
        if (k > 0) std::memcpy(out, data_ + at_, k);
        at_ += k;
        return k;
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The packet's length, for the message next_message reads.
std::size_t packet_size = sizeof(ChannelMessage);

Coded next_message(Reader &in) {
    Coded m;
    const std::uint8_t first = in.byte();
    m.kind = coded_kinds[first % 10];
    packet_size = first >= 230 ? in.bytes(2) % 4097 : sizeof(ChannelMessage);
    const std::uint8_t widths = in.byte();
    for (int i = 0; i < 4; ++i) {
        const int width = 1 << ((widths >> (2 * i)) & 3);  // 1, 2, 4 or 8 (read as 4)
        const std::uint32_t raw = in.bytes(width > 4 ? 4 : width);
        // Small widths are signed too, so -1 and friends come cheaply.
        m.number[i] = width == 1   ? static_cast<std::int8_t>(raw)
                      : width == 2 ? static_cast<std::int16_t>(raw)
                                   : static_cast<std::int32_t>(raw);
    }
    m.length = in.bytes(2);
    // The text the child wrote: as much as the input has, up to the message's size,
    // whatever length it claims.
    const std::size_t wanted = std::min<std::size_t>(m.length, sizeof m.text);
    in.take(m.text, wanted);
    return m;
}

}  // namespace

namespace {

void record_line(int priority, const char *format, va_list args) {
    char line[8192];  // an escaped line of the child is up to four times its 511 bytes
    std::vsnprintf(line, sizeof line, format, args);
    logged.emplace_back(priority, line);
}

}  // namespace

// The monitor's system log, taken over at link time (a fortified build calls the checked
// entry point).
extern "C" void __wrap_syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    record_line(priority, format, args);
    va_end(args);
}

extern "C" void __wrap___syslog_chk(int priority, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    record_line(priority, format, args);
    va_end(args);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool started = false;
    if (!started) {
        setenv("TZ", "UTC0", 1);
        started = true;
    }
    reset_environment();
    LaunchSettings launch;
    Model model;
    Reader in(data, size);
    static int ends[2] = {-1, -1};
    if (ends[0] < 0 && !open_channel(ends)) fail("no socket pair for the channel");
    while (!in.done()) {
        const Coded coded = next_message(in);
        const ChannelMessage sent = wire_of(coded);
        std::vector<char> packet(packet_size, 'p');
        if (!packet.empty())
            std::memcpy(packet.data(), &sent, std::min(packet.size(), sizeof sent));
        if (send(ends[1], packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size()))
            fail("a packet of %zu bytes could not be sent", packet.size());
        ChannelMessage m{};
        const int read = channel_receive(ends[0], m, false);
        const int expected = packet_size == sizeof m ? 1 : packet_size == 0 ? 0 : -1;
        if (read != expected)
            fail("a packet of %zu bytes read as %d, not %d", packet_size, read, expected);
        if (read != 1) break;
        if (std::memcmp(&m, &sent, sizeof m) != 0) fail("the message read is not the one sent");
        logged.clear();
        const MonitorStep want = expected_step(coded, model);
        const MonitorStep got = monitor_take(m, launch);
        if (got != want) fail("the monitor's verdict differs from the rule");
        if (got == MonitorStep::violation) {
            if (!logged.empty()) fail("a refused message was logged");
            break;
        }
        const bool is_log = coded.kind == kind_of(ChildRequest::log);
        if (is_log && model.lines < CHILD_LOG_LINES_MAX) {
            ++model.lines;
            if (logged.size() != 1 || logged[0].first != coded.number[0] ||
                logged[0].second != shown(coded.text, coded.length))
                fail("a log line other than the child's text, marked and escaped, at its priority");
        } else if (is_log) {
            if (!logged.empty()) fail("a line logged past the cap");
        } else if (!logged.empty()) {
            fail("a line logged for a message that is not one");
        }
        if (launch.requested != model.requested || launch.term_set != model.term_set ||
            launch.child_end != model.child_end)
            fail("the launch state differs from the rule");
        if (launch.requested && (launch.cols != model.cols || launch.rows != model.rows ||
                                 launch.tspeed != model.tspeed || launch.rspeed != model.rspeed))
            fail("the launch settings differ from the child's");
        check_environment(model);
    }
    return 0;
}

// The channel between the monitor and the network child: the wire types both sides
// speak, and the socket pair they speak them over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvind {

// The messages between the monitor, which keeps the privileges, and the network child,
// which reads the client: the child's requests and the monitor's notices, two kinds of
// one channel told apart by their numbers, each with a payload of its own. Every message
// has one size on the wire, whatever its kind, and is read whole or not at all.
enum class ChildRequest : std::uint32_t {
    set_variable = 1,  // a variable for the front end's environment
    launch = 2,        // start the front end, with the terminal's settings
    log = 3,           // a line for the system log
    session_end = 4,   // how the session ended, as only the child can tell
};
enum class MonitorNotice : std::uint32_t {
    launched = 11,         // the front end is running
    front_end_ended = 12,  // the front end has ended
    host_name = 13,        // the local host's name, for the banner and the AYT answer
};
inline constexpr std::size_t CHANNEL_TEXT_SIZE = 512;
// A text of the channel: length bytes, without a terminator, which the reader adds.
struct ChannelText {
    std::uint32_t length;
    char bytes[CHANNEL_TEXT_SIZE];
};
struct SetVariable {
    std::int32_t variable;  // the number of a client variable (client_variable_name)
    ChannelText value;
};
struct LaunchRequest {
    std::int32_t cols, rows;      // the client's window
    std::int32_t tspeed, rspeed;  // launch_speed's values
};
struct LogLine {
    std::int32_t priority;
    ChannelText line;
};
struct SessionEndReport {
    std::int32_t how;  // a ChildEnd
};
struct HostName {
    ChannelText name;
};
struct ChannelMessage {
    std::uint32_t kind;  // a ChildRequest or a MonitorNotice
    union {
        SetVariable set_variable;
        LaunchRequest launch;
        LogLine log;
        SessionEndReport session_end;
        HostName host_name;
    };
};
static_assert(sizeof(ChannelMessage) == 4 + 4 + 4 + CHANNEL_TEXT_SIZE, "one size on the wire");
inline constexpr std::uint32_t kind_of(ChildRequest r) { return static_cast<std::uint32_t>(r); }
inline constexpr std::uint32_t kind_of(MonitorNotice n) { return static_cast<std::uint32_t>(n); }
// What the network child can tell of its session's end that the monitor cannot see.
enum class ChildEnd : std::int32_t { none = 0, logout = 1, client_closed = 2 };
// A message of this kind with nothing else in it.
inline ChannelMessage message_of(std::uint32_t kind) {
    ChannelMessage m{};
    m.kind = kind;
    return m;
}
// Copies text (cut to what the channel's texts hold) into a channel text.
void set_channel_text(ChannelText &to, const char *text, std::size_t length);
// A socket pair for the channel, close-on-exec; false on failure (errno says why).
bool open_channel(int ends[2]);
bool channel_send(int fd, const ChannelMessage &message);
// 1 a message, 0 the other end has closed, -2 none there (when not waiting), -1 an error
// or a packet of any other size.
int channel_receive(int fd, ChannelMessage &message, bool wait);

// How the network child ends: 1 as every fatal end (no records, as a connection that
// never became a session), CHILD_EXIT_CLEANUP when it leaves the session to the
// monitor's cleanup.
inline constexpr int CHILD_EXIT_CLEANUP = 2;

// The bounds the child keeps, which the monitor's own bounds are a little longer than.
// The whole opening, from the connection to the start of the relay loop, may take this
// long. A peer that has not let it finish by then is dropped as one that went away,
// with a notice in syslog: a peer that connects and never answers must not hold a
// process and a pty, nor a place in the super-server's connection limit.
inline constexpr int OPENING_LIMIT_SECONDS = 60;
// Once the front end has ended, what it left in the pty is still relayed, but a client
// that does not read may hold the session no longer than this.
inline constexpr long DRAIN_LIMIT_MS = 3000;

}  // namespace korvind

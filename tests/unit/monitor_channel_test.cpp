// The monitor's side of the channel, where every message is an attacker's: the packets
// it reads off a real socket pair (one size only), and the table of what it takes from
// the network child, at the edges of each field.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "startup/startup.h"
#include "terminal/terminal.h"

using namespace korvind;

namespace {

ChannelMessage text_message(ChannelMessage::Kind kind, int number, const std::string &text,
                            std::uint32_t length) {
    ChannelMessage m{};
    m.kind = kind;
    m.number[0] = number;
    std::memcpy(m.text, text.data(), std::min(text.size(), sizeof m.text));
    m.length = length;
    return m;
}

ChannelMessage launch_message(int cols, int rows, int tspeed, int rspeed) {
    ChannelMessage m{};
    m.kind = ChannelMessage::LAUNCH;
    m.number[0] = cols;
    m.number[1] = rows;
    m.number[2] = tspeed;
    m.number[3] = rspeed;
    return m;
}

}  // namespace

// Only packets of exactly one message's size are messages: shorter, longer and the
// empty packet are not, whatever they hold.
TEST(Channel, OnlyPacketsOfTheMessageSizeAreRead) {
    int ends[2];
    ASSERT_TRUE(open_channel(ends));
    for (const std::size_t size :
         {std::size_t{24}, sizeof(ChannelMessage) - 1, sizeof(ChannelMessage),
          sizeof(ChannelMessage) + 1, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        std::vector<char> packet(size, 'x');
        ChannelMessage whole{};
        whole.kind = ChannelMessage::LOG;
        std::memcpy(packet.data(), &whole, std::min(size, sizeof whole));
        ASSERT_EQ(send(ends[1], packet.data(), packet.size(), 0), static_cast<ssize_t>(size));
        ChannelMessage m{};
        EXPECT_EQ(channel_receive(ends[0], m, true), size == sizeof(ChannelMessage) ? 1 : -1);
    }
    ChannelMessage m{};
    EXPECT_EQ(channel_receive(ends[0], m, false), -2) << "nothing more was sent";
    close(ends[1]);
    EXPECT_EQ(channel_receive(ends[0], m, true), 0) << "the other end has closed";
    close(ends[0]);
}

// A child that ends with a message of the monitor's unread (the host name it never
// needed) closes the channel as any other: the kernel reports ECONNRESET then.
TEST(Channel, APeerThatLeftMessagesUnreadHasClosed) {
    int ends[2];
    ASSERT_TRUE(open_channel(ends));
    ChannelMessage host{};
    host.kind = ChannelMessage::HOST_NAME;
    ASSERT_TRUE(channel_send(ends[0], host));
    close(ends[1]);
    ChannelMessage m{};
    EXPECT_EQ(channel_receive(ends[0], m, true), 0);
    close(ends[0]);
}

TEST(MonitorTable, EachFieldIsCheckedAtItsEdges) {
    struct Row {
        const char *what;
        ChannelMessage message;
        MonitorStep expected;
    };
    const std::string long_text(sizeof(ChannelMessage{}.text), 'a');
    const Row rows[] = {
        // The text must leave room for its terminator: 511 bytes is the longest.
        {"USER of 511 bytes", text_message(ChannelMessage::SET_VARIABLE, 2, long_text, 511),
         MonitorStep::more},
        {"USER of 512 bytes", text_message(ChannelMessage::SET_VARIABLE, 2, long_text, 512),
         MonitorStep::violation},
        {"a length past the text", text_message(ChannelMessage::SET_VARIABLE, 2, "x", 4096),
         MonitorStep::violation},
        {"a NUL inside the text",
         text_message(ChannelMessage::SET_VARIABLE, 2, std::string("a\0b", 3), 3),
         MonitorStep::violation},
        // The variable numbers are those of the table: 0 to 4.
        {"the last variable", text_message(ChannelMessage::SET_VARIABLE, 4, "1", 1),
         MonitorStep::more},
        {"one past the table", text_message(ChannelMessage::SET_VARIABLE, 5, "1", 1),
         MonitorStep::violation},
        {"a negative number", text_message(ChannelMessage::SET_VARIABLE, -1, "1", 1),
         MonitorStep::violation},
        {"TERM with a slash", text_message(ChannelMessage::SET_VARIABLE, 0, "../vt100", 8),
         MonitorStep::violation},
        {"DISPLAY with a space", text_message(ChannelMessage::SET_VARIABLE, 1, "a b:0", 5),
         MonitorStep::violation},
        {"LOG of 511 bytes", text_message(ChannelMessage::LOG, LOG_INFO, long_text, 511),
         MonitorStep::more},
        {"LOG of 512 bytes", text_message(ChannelMessage::LOG, LOG_INFO, long_text, 512),
         MonitorStep::violation},
        {"LOG at LOG_CRIT", text_message(ChannelMessage::LOG, LOG_CRIT, "x", 1),
         MonitorStep::violation},
        {"LOG at LOG_DEBUG + 1", text_message(ChannelMessage::LOG, LOG_DEBUG + 1, "x", 1),
         MonitorStep::violation},
        {"a notice of the monitor's", text_message(ChannelMessage::LAUNCHED, 0, "", 0),
         MonitorStep::violation},
        {"no kind at all", text_message(static_cast<ChannelMessage::Kind>(0), 0, "", 0),
         MonitorStep::violation},
        {"SESSION_END of no end", text_message(ChannelMessage::SESSION_END, 3, "", 0),
         MonitorStep::violation},
        {"SESSION_END logout", text_message(ChannelMessage::SESSION_END, 1, "", 0),
         MonitorStep::more},
    };
    for (const Row &r : rows) {
        reset_environment();
        LaunchSettings launch;
        EXPECT_EQ(monitor_take(r.message, launch), r.expected) << r.what;
        if (r.expected == MonitorStep::violation) {
            EXPECT_NE(launch.refusal[0], '\0') << r.what << ": a refusal without its reason";
        }
    }
}

TEST(MonitorTable, LaunchNeedsTermComesOnceAndHasItsFieldsInRange) {
    struct Row {
        const char *what;
        ChannelMessage message;
        MonitorStep expected;
    };
    const Row rows[] = {
        {"in range", launch_message(65535, 0, 0, LAUNCH_SPEED_MAX), MonitorStep::launch},
        {"cols past 65535", launch_message(65536, 24, 9600, 9600), MonitorStep::violation},
        {"negative rows", launch_message(80, -1, 9600, 9600), MonitorStep::violation},
        {"negative tspeed", launch_message(80, 24, -1, 9600), MonitorStep::violation},
        {"rspeed past the last row", launch_message(80, 24, 9600, LAUNCH_SPEED_MAX + 1),
         MonitorStep::violation},
    };
    for (const Row &r : rows) {
        reset_environment();
        LaunchSettings launch;
        ASSERT_EQ(monitor_take(text_message(ChannelMessage::SET_VARIABLE, 0, "vt100", 5), launch),
                  MonitorStep::more);
        EXPECT_EQ(monitor_take(r.message, launch), r.expected) << r.what;
        if (r.expected == MonitorStep::launch) {
            EXPECT_EQ(monitor_take(r.message, launch), MonitorStep::violation) << "a second launch";
            EXPECT_NE(std::string(launch.refusal).find("LAUNCH"), std::string::npos)
                << launch.refusal;
            EXPECT_NE(std::string(launch.refusal).find("after the launch"), std::string::npos)
                << launch.refusal;
        }
    }
    reset_environment();
    LaunchSettings launch;
    EXPECT_EQ(monitor_take(launch_message(80, 24, 9600, 9600), launch), MonitorStep::violation)
        << "a launch without TERM";
}

// The child clamps the speeds it sends into the monitor's range; the slave gets the same
// speed codes as with the client's own numbers.
TEST(MonitorTable, LaunchSpeedsKeepTheirSpeedCodes) {
    for (const int speed : {-5, 0, 1, 9600, 38400, 38401, 38402, 1000000, 2147483647}) {
        const int sent = launch_speed(speed);
        EXPECT_TRUE(launch_speed_acceptable(sent)) << speed;
        const int slave_before = speed > 0 ? speed : 9600;
        const int slave_after = sent > 0 ? sent : 9600;
        EXPECT_EQ(speed_code_for(slave_after), speed_code_for(slave_before)) << speed;
    }
}

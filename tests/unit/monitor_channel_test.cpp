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

#include "common/channel.h"
#include "common/common.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"
#include "network/child/child.h"
#include "network/terminal/terminal.h"

using namespace korvind;

namespace {

// A request of the child with the number and the text its kind carries: the variable
// and its value, the log line's priority and text, the end's how.
ChannelMessage request(ChildRequest kind, int number, const std::string &text = "",
                       std::uint32_t length = 0) {
    ChannelMessage m = message_of(kind_of(kind));
    ChannelText *t = nullptr;
    if (kind == ChildRequest::set_variable) {
        m.set_variable.variable = number;
        t = &m.set_variable.value;
    } else if (kind == ChildRequest::log) {
        m.log.priority = number;
        t = &m.log.line;
    } else if (kind == ChildRequest::session_end) {
        m.session_end.how = number;
    }
    if (t != nullptr) {
        std::memcpy(t->bytes, text.data(), std::min(text.size(), sizeof t->bytes));
        t->length = length;
    }
    return m;
}

ChannelMessage launch_message(int cols, int rows, int tspeed, int rspeed) {
    ChannelMessage m = message_of(kind_of(ChildRequest::launch));
    m.launch = LaunchRequest{cols, rows, tspeed, rspeed};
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
        ChannelMessage whole = message_of(kind_of(ChildRequest::log));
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
    const ChannelMessage host = message_of(kind_of(MonitorNotice::host_name));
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
    const std::string long_text(CHANNEL_TEXT_SIZE, 'a');
    const Row rows[] = {
        // The text must leave room for its terminator: 511 bytes is the longest.
        {"USER of 511 bytes", request(ChildRequest::set_variable, 2, long_text, 511),
         MonitorStep::more},
        {"USER of 512 bytes", request(ChildRequest::set_variable, 2, long_text, 512),
         MonitorStep::violation},
        {"a length past the text", request(ChildRequest::set_variable, 2, "x", 4096),
         MonitorStep::violation},
        {"a NUL inside the text", request(ChildRequest::set_variable, 2, std::string("a\0b", 3), 3),
         MonitorStep::violation},
        // The variable numbers are those of the table: 0 to 4.
        {"the last variable", request(ChildRequest::set_variable, 4, "1", 1), MonitorStep::more},
        {"one past the table", request(ChildRequest::set_variable, 5, "1", 1),
         MonitorStep::violation},
        {"a negative number", request(ChildRequest::set_variable, -1, "1", 1),
         MonitorStep::violation},
        {"TERM with a slash", request(ChildRequest::set_variable, 0, "../vt100", 8),
         MonitorStep::violation},
        {"DISPLAY with a space", request(ChildRequest::set_variable, 1, "a b:0", 5),
         MonitorStep::violation},
        {"LOG of 511 bytes", request(ChildRequest::log, LOG_INFO, long_text, 511),
         MonitorStep::more},
        {"LOG of 512 bytes", request(ChildRequest::log, LOG_INFO, long_text, 512),
         MonitorStep::violation},
        {"LOG at LOG_CRIT", request(ChildRequest::log, LOG_CRIT, "x", 1), MonitorStep::violation},
        {"LOG at LOG_DEBUG + 1", request(ChildRequest::log, LOG_DEBUG + 1, "x", 1),
         MonitorStep::violation},
        {"a notice of the monitor's", message_of(kind_of(MonitorNotice::launched)),
         MonitorStep::violation},
        {"no kind at all", message_of(0), MonitorStep::violation},
        {"a kind past the table", message_of(5), MonitorStep::violation},
        {"SESSION_END of no end", request(ChildRequest::session_end, 3, "", 0),
         MonitorStep::violation},
        {"SESSION_END logout", request(ChildRequest::session_end, 1, "", 0), MonitorStep::more},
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
        ASSERT_EQ(monitor_take(request(ChildRequest::set_variable, 0, "vt100", 5), launch),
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

// What the table says of when a request may come and how often: variables before the
// launch only, log lines in every phase, the session's end once.
TEST(MonitorTable, EachRequestComesInItsPhasesAndAsOftenAsItMay) {
    reset_environment();
    LaunchSettings launch;
    ASSERT_EQ(monitor_take(request(ChildRequest::set_variable, 0, "vt100", 5), launch),
              MonitorStep::more);
    ASSERT_EQ(monitor_take(request(ChildRequest::log, LOG_INFO, "before", 6), launch),
              MonitorStep::more);
    ASSERT_EQ(monitor_take(launch_message(80, 24, 9600, 9600), launch), MonitorStep::launch);
    EXPECT_EQ(monitor_take(request(ChildRequest::log, LOG_INFO, "after", 5), launch),
              MonitorStep::more);
    EXPECT_EQ(monitor_take(request(ChildRequest::set_variable, 2, "bob", 3), launch),
              MonitorStep::violation)
        << "a variable after the launch";
    EXPECT_NE(std::string(launch.refusal).find("SET_VARIABLE"), std::string::npos)
        << launch.refusal;
    EXPECT_EQ(monitor_take(request(ChildRequest::session_end, 2), launch), MonitorStep::more);
    EXPECT_EQ(monitor_take(request(ChildRequest::session_end, 1), launch), MonitorStep::violation)
        << "a second end";
    EXPECT_EQ(launch.child_end, 2) << "the first end stands";
}

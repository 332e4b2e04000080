// Peers that send what no real client sends, before anyone has logged in: floods of
// suboptions, and terminal types and displays that carry what a shell would act on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

// The private memory a process has written to, in kB (smaps_rollup); -1 when unknown.
long private_dirty_kb(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const size_t at = text.find("Private_Dirty:");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + 14, nullptr, 10);
}

std::string suboption(int option, const std::string &data) {
    std::string s{tn::IAC, tn::SB, static_cast<char>(option)};
    return s + data + std::string{tn::IAC, tn::SE};
}

constexpr char IS = 0, INFO = 2, VAR = 1, VALUE = 0;  // VAR and VALUE as the clients send them

// The i-th suboption of the flood: a display or a permitted variable, each time with a
// new value of about 500 bytes (the C library keeps every value setenv ever replaced).
std::string flood_item(long i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%09ld", i);
    const std::string value = tag + std::string(490, 'v');
    switch (i % 4) {
        case 0:
            return suboption(tn::XDISPLOC, std::string{IS} + value + ":0");
        case 1:
            return suboption(tn::ENVIRON, std::string{IS, VAR} + "USER" + VALUE + "u" + value);
        case 2:
            return suboption(tn::ENVIRON, std::string{INFO, VAR} + "LOGNAME" + VALUE + value);
        default:
            return suboption(tn::ENVIRON, std::string{INFO, VAR} + "DISPLAY" + VALUE + value);
    }
}

// Sends suboptions first .. first + count - 1, then an are-you-there, and waits for its
// answer: by then the daemon has acted on every one of them.
::testing::AssertionResult flood(TelnetClient &c, long first, long count) {
    std::string block;
    for (long i = first; i < first + count; ++i) {
        block += flood_item(i);
        if (block.size() >= 256 * 1024 || i + 1 == first + count) {
            if (!c.send(block)) return ::testing::AssertionFailure() << "send failed at " << i;
            block.clear();
        }
    }
    if (!c.send(std::string{tn::IAC, tn::AYT}))
        return ::testing::AssertionFailure() << "send of AYT failed";
    return c.expect_raw(" : yes]\r\n", 60000);
}

std::string last_value(long last, int kind) {
    while (last % 4 != kind) --last;
    const std::string item = flood_item(last);
    // The value sits between the name's VALUE byte (or XDISPLOC's IS) and IAC SE.
    const size_t from = kind == 0 ? 4 : item.find(VALUE, 4) + 1;
    return item.substr(from, item.size() - 2 - from);
}

}  // namespace

// A peer that streams suboptions that each set a variable anew, before the front end
// starts and after, leaves the memory of the process that reads them (the network
// child) where a few such suboptions leave it. The
// front end still gets the last value of each variable sent before its start.
TEST_F(SandboxedDaemon, SuboptionFloodsLeaveTheDaemonsMemoryAsItWas) {
    DaemonSession s(options(kWaitGo + "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    // The opening waits for answers to its first requests; nothing is answered yet.
    c.auto_answer = false;
    ASSERT_TRUE(c.expect_command(tn::cmd(tn::DO, tn::ENVIRON), 5000));

    constexpr long warm = 400, count = 100000;
    ASSERT_TRUE(flood(c, 0, warm));
    const long opening_before = private_dirty_kb(s.network_child());
    ASSERT_TRUE(flood(c, warm, count));
    const long opening_after = private_dirty_kb(s.network_child());

    c.auto_answer = true;
    c.refuse_everything();
    ASSERT_TRUE(c.send(tn::cmd(tn::WONT, tn::TTYPE) + tn::cmd(tn::WONT, tn::TSPEED) +
                       tn::cmd(tn::WONT, tn::XDISPLOC) + tn::cmd(tn::WONT, tn::ENVIRON)));
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(s.wait_front_end());
    const long last = warm + count - 1;
    EXPECT_EQ(sorted(s.front_end_environ()),
              sorted({"DISPLAY=" + last_value(last, 3), "LOGNAME=" + last_value(last, 2),
                      "TERM=network", "TZ=UTC0", "USER=" + last_value(last, 1)}));

    // New values again: the C library would share a value it has seen before.
    constexpr long later = 1000000;
    ASSERT_TRUE(flood(c, later, warm));
    const long session_before = private_dirty_kb(s.network_child());
    ASSERT_TRUE(flood(c, later + warm, count));
    const long session_after = private_dirty_kb(s.network_child());

    ASSERT_GT(opening_before, 0);
    ASSERT_GT(session_before, 0);
    EXPECT_LE(opening_after - opening_before, 8)
        << "kB of private memory: " << opening_before << " then " << opening_after;
    EXPECT_LE(session_after - session_before, 8)
        << "kB of private memory: " << session_before << " then " << session_after;
    c.close_socket();
    expect_session_ended(s, c);
}

// What a client names its terminal and its display reaches login's environment, and a
// user's under login -p, only when it is a name: a type with any other byte is passed
// over (TERM falls back to "network" when no other is left), and such a display is
// dropped. The trace still shows what the client sent.
TEST_F(SandboxedDaemon, TerminalTypesAndDisplaysThatAreNoNamesStayOutOfTheEnvironment) {
    const std::string bad_type = "../../tmp/x\x1b]2;pwned\x07$(id)";
    const struct {
        std::vector<std::string> types;
        std::string display;
        std::vector<std::string> environment;
    } cases[] = {
        {{bad_type}, "h:0\n$(id)", {"TERM=network", "TZ=UTC0"}},
        {{bad_type, "vt100"},
         "client.example:0",
         {"DISPLAY=client.example:0", "TERM=vt100", "TZ=UTC0"}},
    };
    for (const auto &k : cases) {
        DaemonSession s(options(kWaitGo + "exec cat\n"));
        ASSERT_TRUE(s.start({"-h", "-D", "options"}));
        TelnetClient c(s.connect());
        c.accept_common();
        c.ttypes = k.types;
        c.xdisploc = k.display;
        ASSERT_TRUE(open_session(c));
        ASSERT_TRUE(s.wait_front_end());
        EXPECT_EQ(sorted(s.front_end_environ()), k.environment) << escape_bytes(k.display);
        EXPECT_NE(c.data.find("\"" + k.display + "\""), std::string::npos)
            << "the trace shows the display as sent";
        c.close_socket();
        expect_session_ended(s, c);
    }
}

// How a session ends when its login front end exits: the client gets everything the front
// end wrote, then the connection closes and the line's login entry is closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "session_helpers.h"

using namespace korvind_test;

TEST_F(SandboxedDaemon, FrontEndExitEndsTheSession) {
    DaemonSession s(options(kWaitGo + "printf BYE\nexit 3\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    EXPECT_TRUE(c.expect_data("BYE", 5000));
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, LastOutputOfTheFrontEndIsNeverLost) {
    // 1 MiB with every byte value, IAC and CR included, written at once before the front end
    // exits. With BINARY the only encoding is the doubled IAC.
    std::string pattern(1 << 20, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    SandboxOptions o =
        options(kWaitGo + kRaw + ready() + "head -c 1048576 /run/korvind-test/pattern\nexit 0\n");
    o.dir_files.push_back({"pattern", pattern});
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    c.do_options = {tn::BINARY};
    ASSERT_TRUE(c.send(tn::cmd(tn::DO, tn::BINARY)));
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    ASSERT_TRUE(c.wait_closed(10000)) << "the connection stayed open";
    std::string got = c.data.substr(c.data_cursor);
    EXPECT_EQ(got.size(), pattern.size());
    if (got != pattern) {
        size_t at = 0;
        while (at < got.size() && at < pattern.size() && got[at] == pattern[at]) ++at;
        ADD_FAILURE() << "the block differs from byte " << at << " on; expected \""
                      << escape_bytes(pattern.substr(at, 40)) << "\" got \""
                      << escape_bytes(got.substr(at, 40)) << "\"";
    }
    expect_session_ended(s, c);
}

// Pty output is read only once net_out is empty, so when the loop finds the front end
// gone, the only thing that can still be queued is trace text of that same pass: here
// the trace of client input read just before. It reaches the client before the
// connection closes. To bring the front end's end and the client input into one pass,
// the daemon is stopped while both happen.
TEST_F(SandboxedDaemon, TracesOfThePassThatFindsTheFrontEndGoneStillReachTheClient) {
    DaemonSession s(options(kWaitGo + "echo $$ > /run/korvind-test/front_end_pid\n" + ready() +
                            "while [ ! -e /run/korvind-test/quit ]; do sleep 0.02; done\n"
                            "exit 0\n"));
    ASSERT_TRUE(s.start({"-h", "-D", "netdata"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const size_t from = c.read_until_quiet(200);  // past the traces of what came before
    const pid_t front_end = std::atoi(s.file("front_end_pid").c_str());
    ASSERT_GT(front_end, 0);
    {
        DaemonStopped stopped(s.pid());
        ASSERT_TRUE(stopped.ok());
        ASSERT_TRUE(write_file(s.dir() + "/quit", ""));
        // It has ended and closed the slave; its parent, the monitor, may have told the
        // stopped network child already: the news waits with the input for one pass.
        ASSERT_TRUE(wait_for_end(front_end));
        ASSERT_TRUE(c.send("ping"));
    }
    EXPECT_TRUE(c.wait_closed(5000)) << "the connection stayed open";
    EXPECT_TRUE(same_bytes(c.raw.substr(from), "kv: netread 4 chars\r\nnd: 7069 6e67  ping\r\n"));
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, FrontEndExitingAtOnceStillEndsTheSession) {
    // Gone before the relay loop has even made its offers.
    DaemonSession s(options("printf EARLY\nexit 0\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    EXPECT_TRUE(c.expect_data("EARLY", 5000));
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, FrontEndExitEndsTheSessionWhileItsChildHoldsTheTerminal) {
    // A job left behind keeps the slave open, so the master never reports EIO.
    DaemonSession s(options(kWaitGo + "sleep 8 &\nprintf BYE\nexit 0\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    EXPECT_TRUE(c.expect_data("BYE", 5000));
    expect_session_ended(s, c);
}

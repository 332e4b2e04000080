// korvind under a real internet super-server: systemd's socket activation tool in its
// inetd mode with one process per connection (Accept=yes), the way the shipped units
// run it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

#include "process.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

constexpr const char *kLauncher = "/usr/bin/systemd-socket-activate";

TEST_F(SandboxedDaemon, SuperServerStartsOneDaemonPerConnection) {
    if (access(kLauncher, X_OK) != 0) GTEST_SKIP() << kLauncher << " is not installed";
    SandboxOptions o = options(kWaitGo + ready() + "echo \"pid $PPID\"\nexec cat\n");
    o.launcher = {kLauncher, "--inetd", "--accept", "--listen=127.0.0.1:{port}"};
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));

    std::vector<std::string> daemons;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("connection " + std::to_string(round + 1));
        TelnetClient c(s.connect());
        // The second client names its terminal, as real ones do: the network child then
        // loads the terminal library, whose allocations are the process's first when no
        // -debug listening came before (the filter must let the C library's set-up of
        // its allocator through).
        if (round == 0)
            c.refuse_everything();
        else
            c.accept_common();
        ASSERT_TRUE(open_session(c));
        ASSERT_TRUE(c.expect_data(kReady, 5000));
        ASSERT_TRUE(c.expect_data("\r\n", 5000));
        const std::string after = c.data.substr(c.data.find(kReady));
        const auto at = after.find("pid ");
        ASSERT_NE(at, std::string::npos) << escape_bytes(after);
        daemons.push_back(after.substr(at + 4, after.find('\r', at) - at - 4));
        ASSERT_TRUE(c.send("through the launcher\r\n"));
        EXPECT_TRUE(c.expect_data("through the launcher", 5000));
        c.close_socket();
        EXPECT_TRUE(c.wait_closed(5000));
    }
    // Each connection had a daemon of its own, neither of them the launcher.
    ASSERT_EQ(daemons.size(), 2u);
    EXPECT_NE(daemons[0], daemons[1]);
    EXPECT_NE(daemons[0], std::to_string(s.pid()));

    // Both sessions ended with their logout record: one DEAD_PROCESS for each daemon.
    long long deadline = monotonic_ms() + 5000;
    std::vector<utmp> added;
    while (monotonic_ms() < deadline) {
        added = parse_records(s.file("wtmp").substr(kWtmp.size()));
        if (added.size() >= 2) break;
        usleep(20000);
    }
    ASSERT_EQ(added.size(), 2u) << describe_records(added);
    for (size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i].ut_type, DEAD_PROCESS);
        EXPECT_EQ(std::to_string(added[i].ut_pid), daemons[i]);
    }
}

}  // namespace

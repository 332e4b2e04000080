// A stop of the session (what a service stop, a shutdown or an interrupt at the terminal
// sends) ends it as the end of the front end does: logout records, the pty's device reset,
// status 1, whatever the daemon was doing when the signal came.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "session_helpers.h"

using namespace korvind_test;

namespace {

// Mode and owner of the device on a process's standard input, as "mode uid gid".
std::string device_of_stdin(pid_t pid) {
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), &st) != 0) return "gone";
    char text[64];
    std::snprintf(text, sizeof text, "%o %u %u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return text;
}

class StopSignal : public SandboxedDaemon, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(StopSignal, EndsALoggedInSessionWithItsRecordsAndTheDeviceReset) {
    DaemonSession s(options(kLoggedIn));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const pid_t front_end = front_end_pid(s);
    ASSERT_GT(front_end, 0);
    ASSERT_EQ(device_of_stdin(front_end), "620 4242 5");

    ASSERT_EQ(kill(s.pid(), GetParam()), 0);
    expect_session_ended(s, c);
    EXPECT_EQ(device_of_stdin(front_end), "600 0 0");
    write_file(s.dir() + "/quit", "");
}

INSTANTIATE_TEST_SUITE_P(TermIntQuit, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// Before the front end starts, while the terminal-type requests wait for answers: nothing
// to log out, but the daemon ends with its status and closes the connection.
TEST_F(SandboxedDaemon, StopWhileTheFirstRequestsWaitEndsWithStatusOneAndNoRecords) {
    DaemonSession s(options("exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.auto_answer = false;
    ASSERT_TRUE(c.expect_raw(tn::cmd(tn::DO, tn::TTYPE), 5000));
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    EXPECT_TRUE(c.wait_closed(3000)) << "the connection stayed open";
    expect_ended_without_records(s);
}

// The front end runs and has written its login entry while the server's own offers still
// wait for the client's answer to DO NAWS.
TEST_F(SandboxedDaemon, StopWhileTheOffersAfterTheLaunchWaitClosesTheRecords) {
    DaemonSession s(options(kLoggedIn));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.auto_answer = false;
    ASSERT_TRUE(c.expect_raw(tn::cmd(tn::DO, tn::TTYPE), 5000));
    std::string refusals;
    for (int option : {tn::TTYPE, tn::TSPEED, tn::XDISPLOC, tn::ENVIRON})
        refusals += tn::cmd(tn::WONT, option);
    ASSERT_TRUE(c.send(refusals));
    ASSERT_TRUE(c.expect_raw(tn::cmd(tn::DO, tn::NAWS), 5000));
    const pid_t front_end = front_end_pid(s);
    ASSERT_GT(front_end, 0);
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    expect_session_ended(s, c);
    EXPECT_EQ(device_of_stdin(front_end), "600 0 0");
    write_file(s.dir() + "/quit", "");
}

// The front end has ended but a process it left holds the slave open: the daemon relays
// what comes for up to three seconds before its cleanup. A stop ends that wait at once.
TEST_F(SandboxedDaemon, StopDuringTheDrainAfterTheFrontEndEndsItAtOnce) {
    DaemonSession s(options(kWaitGo + "echo $$ > /run/korvind-test/front_end_pid\n" +
                            "sleep 10 &\necho $! > /run/korvind-test/holder_pid\nexit 0\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    const pid_t front_end = front_end_pid(s);
    ASSERT_GT(front_end, 0);
    ASSERT_TRUE(wait_for_end(front_end));
    usleep(200 * 1000);  // the daemon's loop takes the front end's end in
    const pid_t holder = std::atoi(s.file("holder_pid").c_str());
    ASSERT_TRUE(holder > 0 && process_state(holder) != 0) << "nothing holds the slave open";
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    EXPECT_TRUE(c.wait_closed(1000)) << "the connection stayed open";
    RunResult r = s.finish(500);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(session_records_closed(s, "pts/0", kUtmp, kWtmp));
    kill(holder, SIGKILL);
}

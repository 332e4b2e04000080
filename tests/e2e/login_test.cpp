// Sessions driven by a real TELNET client (inetutils telnet) through a pty, as a person
// would: a login through the shipped sessgate and the system's own /bin/login with an
// account that exists only inside the daemon's mount namespace, and a window-size change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

#include "login_account.h"
#include "process.h"
#include "pty_driver.h"
#include "sandbox.h"
#include "session.h"

using namespace korvind_test;

namespace {

std::string field(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

// The client's environment: nothing of the test's own leaks into what it offers.
std::vector<std::string> telnet_argv(int port) {
    return {"env",    "-i",        "TERM=xterm",        "PATH=/usr/bin:/bin",
            "telnet", "127.0.0.1", std::to_string(port)};
}

class RealClient : public ::testing::Test {
  protected:
    void SetUp() override {
        KORVIND_REQUIRE_ROOT();
        if (!have_program("/usr/bin/telnet"))
            GTEST_SKIP() << "needs /usr/bin/telnet (inetutils-telnet)";
    }
};

}  // namespace

TEST_F(RealClient, LoginThroughSessgateRunsACommandAndLogsOut) {
    if (!have_program("/usr/bin/openssl")) GTEST_SKIP() << "needs openssl to hash the password";
    if (!have_program("/bin/login")) GTEST_SKIP() << "needs /bin/login";
    const std::string wtmp_before = utmp_record(USER_PROCESS, 4141, "pts/9", "older", "before");

    SandboxOptions o;
    o.front_end = FrontEnd::sessgate;
    o.wtmp = wtmp_before;
    o.issue_net = "korvind login test\n";
    o.environment = {{"TZ", "UTC0"}};
    without_motd(o);
    DaemonSession s(o);
    ASSERT_TRUE(add_test_account_with_home(s));
    ASSERT_TRUE(s.start());

    PtyDriver t;
    ASSERT_TRUE(t.start(telnet_argv(s.port())));
    ASSERT_TRUE(s.serve());
    ASSERT_TRUE(t.expect("korvind login test\r\n", 5000));
    ASSERT_TRUE(t.expect("login: ", 5000));
    ASSERT_TRUE(t.type(std::string(kTestUser) + "\r"));
    ASSERT_TRUE(t.expect("Password: ", 5000));
    ASSERT_TRUE(t.type(std::string(kTestPassword) + "\r"));
    // Typed ahead, the command could be flushed by login; wait for the shell's prompt.
    ASSERT_TRUE(t.expect("$ ", 8000));
    // The shell runs as the account, on the session's pty, in the account's home.
    ASSERT_TRUE(t.type("echo \"KV-$((6*7))-$(id -un)-$(tty)-$PWD\"\r"));
    EXPECT_TRUE(t.expect("KV-42-kvtest-/dev/pts/0-" + test_home(s), 8000));
    ASSERT_TRUE(t.type("exit\r"));
    EXPECT_TRUE(t.expect("Connection closed by foreign host.", 5000));
    RunResult client = t.finish(3000);
    EXPECT_FALSE(client.timed_out) << "telnet did not end";

    RunResult r = s.finish(3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);

    // login wrote the live entry; the daemon marked it dead and appended its record.
    auto entries = parse_records(s.file("utmp"));
    bool dead = false, live = false;
    for (const auto &u : entries) {
        if (field(u.ut_line, sizeof u.ut_line) != "pts/0") continue;
        if (u.ut_type == DEAD_PROCESS && field(u.ut_user, sizeof u.ut_user) == kTestUser)
            dead = true;
        if (u.ut_type == USER_PROCESS) live = true;
    }
    EXPECT_TRUE(dead && !live) << "utmp:" << describe_records(entries);
    std::string wtmp = s.file("wtmp");
    ASSERT_GE(wtmp.size(), wtmp_before.size() + sizeof(utmp));
    EXPECT_EQ(wtmp.compare(0, wtmp_before.size(), wtmp_before), 0) << "wtmp lost its old record";
    auto added = parse_records(wtmp.substr(wtmp_before.size()));
    bool logged_in = false;
    for (const auto &u : added)
        if (u.ut_type == USER_PROCESS && field(u.ut_user, sizeof u.ut_user) == kTestUser)
            logged_in = true;
    const utmp &last = added.back();
    EXPECT_TRUE(logged_in && last.ut_type == DEAD_PROCESS &&
                field(last.ut_line, sizeof last.ut_line) == "pts/0" && last.ut_user[0] == 0 &&
                last.ut_pid == s.pid())
        << "wtmp records appended:" << describe_records(added);
}

TEST_F(RealClient, WindowSizeChangesReachTheSession) {
    SandboxOptions o;
    o.scenario = "while read line; do stty size; done\n";
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    PtyDriver t;
    ASSERT_TRUE(t.start(telnet_argv(s.port()), 80, 24));
    ASSERT_TRUE(s.serve());
    ASSERT_TRUE(t.expect("Escape character is", 5000));
    ASSERT_TRUE(s.wait_front_end());
    ASSERT_TRUE(t.type("\r"));
    EXPECT_TRUE(t.expect("24 80\r\n", 5000));
    // SIGWINCH makes the client send NAWS; the daemon sets the pty's size.
    ASSERT_TRUE(t.set_window_size(132, 43));
    usleep(200000);
    ASSERT_TRUE(t.type("\r"));
    EXPECT_TRUE(t.expect("43 132\r\n", 5000));
    ASSERT_TRUE(t.type("\x1d"));  // the escape character, then the client's own command
    ASSERT_TRUE(t.expect("telnet> ", 3000));
    ASSERT_TRUE(t.type("close\r"));
    t.finish(3000);
    RunResult r = s.finish(3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
}

// A client that goes away hangs up the session's terminal, and that must end everything
// running on it: the login program waiting at its prompt as much as a logged-in shell.
// Through the shipped sessgate and the system's own /bin/login.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "login_account.h"
#include "process.h"
#include "sandbox.h"
#include "session.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

struct ProcInfo {
    pid_t pid, ppid, sid;
    char state;
};

std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        ProcInfo p{static_cast<pid_t>(pid), 0, 0, '?'};
        int pgrp = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &p.state, &p.ppid, &pgrp,
                        &p.sid) == 4)
            out.push_back(p);
    }
    closedir(d);
    return out;
}

// The daemon's descendants and the sessions they lead: what the session runs. The
// daemon's own session (its network child is in it, and so is the test) is not one.
std::set<pid_t> session_ids_under(pid_t daemon) {
    auto procs = all_processes();
    std::set<pid_t> tree{daemon}, sids;
    pid_t daemon_sid = -1;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &p : procs)
            if (tree.count(p.ppid) && tree.insert(p.pid).second) grew = true;
    }
    for (const auto &p : procs)
        if (p.pid == daemon) daemon_sid = p.sid;
    for (const auto &p : procs)
        if (p.pid != daemon && p.sid != daemon_sid && tree.count(p.pid)) sids.insert(p.sid);
    return sids;
}

// Live (not zombie) processes of the given sessions, described; they are killed (by pid)
// so that a failure leaves nothing behind.
std::string end_leftovers(const std::set<pid_t> &sids) {
    std::string list;
    for (const auto &p : all_processes()) {
        if (!sids.count(p.sid) || p.state == 'Z') continue;
        std::string cmd = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
        kill(p.pid, SIGKILL);
        for (char &ch : cmd)
            if (ch == '\0') ch = ' ';
        list += " [" + std::to_string(p.pid) + " ppid " + std::to_string(p.ppid) + ": " + cmd + "]";
    }
    return list;
}

struct HangupCase {
    const char *name;
    bool log_in;  // leave at the login prompt, or once the user's shell runs
};
void PrintTo(const HangupCase &c, std::ostream *os) { *os << c.name; }

class LoginHangup : public ::testing::TestWithParam<HangupCase> {
  protected:
    void SetUp() override {
        KORVIND_REQUIRE_ROOT();
        if (!have_program("/usr/bin/openssl")) GTEST_SKIP() << "needs openssl to hash the password";
        if (!have_program("/bin/login")) GTEST_SKIP() << "needs /bin/login";
    }
};

}  // namespace

TEST_P(LoginHangup, ClientLeavingEndsEveryProcessOfTheSession) {
    SandboxOptions o;
    o.front_end = FrontEnd::sessgate;
    o.environment = {{"TZ", "UTC0"}};
    without_motd(o);
    DaemonSession s(o);
    ASSERT_TRUE(add_test_account_with_home(s));
    ASSERT_TRUE(s.start({"-h"}));

    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    c.accept_common();
    ASSERT_TRUE(c.complete_opening(5000));
    ASSERT_TRUE(c.expect_data("login: ", 8000));
    if (GetParam().log_in) {
        ASSERT_TRUE(c.send(std::string(kTestUser) + "\r\n"));
        ASSERT_TRUE(c.expect_data("Password: ", 5000));
        ASSERT_TRUE(c.send(std::string(kTestPassword) + "\r\n"));
        ASSERT_TRUE(c.expect_data("$ ", 8000));
    }
    const std::set<pid_t> sids = session_ids_under(s.pid());
    ASSERT_FALSE(sids.empty()) << "no process runs under the daemon";

    c.close_socket();
    RunResult r = s.finish(5000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    sleep(3);
    const std::string left = end_leftovers(sids);
    EXPECT_TRUE(left.empty()) << "3 s after the client left, still running:" << left;
}

INSTANTIATE_TEST_SUITE_P(Leaving, LoginHangup,
                         ::testing::Values(HangupCase{"AtThePrompt", false},
                                           HangupCase{"LoggedIn", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A launcher that leaks descriptors into the daemon: the session must work as if it had
// not, and the idle session must not spin.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "process.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

// A process's descriptors above 2 other than the pty master and the one socket of the
// channel between the monitor and the network child, as "fd -> target; ": whatever is
// left of those the daemon inherited (the sandbox put them all on /dev/null), or anything
// else it failed to close. The fault injector's log is the test's own.
std::string foreign_descriptors(pid_t pid) {
    std::string found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return "cannot read " + dir;
    bool channel_seen = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) <= 2) continue;
        char target[256] = {};
        const std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;  // closed meanwhile
        const std::string t = target;
        if (t == "/dev/ptmx" || t.find("/korvind-test/faults") != std::string::npos) continue;
        if (t.rfind("socket:", 0) == 0 && !channel_seen) {
            channel_seen = true;
            continue;
        }
        found += std::string(e->d_name) + " -> " + t + "; ";
    }
    closedir(d);
    return found;
}

struct Leak {
    int descriptors;
    // close_range fails with ENOSYS, as on kernels before 5.9: the daemon scans /proc.
    bool without_close_range;
};

void PrintTo(const Leak &leak, std::ostream *os) {
    *os << leak.descriptors << (leak.without_close_range ? " without close_range" : "");
}

class LeakedDescriptors : public ::testing::TestWithParam<Leak> {
  protected:
    void SetUp() override { KORVIND_REQUIRE_ROOT(); }
};

}  // namespace

TEST_P(LeakedDescriptors, SessionWorksAndIdlesWithoutCpu) {
    const Leak &leak = GetParam();
    const std::string scenario = kWaitGo + kRaw + ready() + "exec cat\n";
    SandboxOptions o = leak.without_close_range ? fault_options(scenario, "close_range@1=ENOSYSx*")
                                                : options(scenario);
    o.leaked_descriptors = leak.descriptors;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    ASSERT_TRUE(c.send("ping"));
    ASSERT_TRUE(c.expect_data("ping", 5000));

    EXPECT_EQ(foreign_descriptors(s.pid()), "") << "descriptors the monitor inherited and kept";
    const pid_t child = s.network_child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(foreign_descriptors(child), "") << "descriptors the network child inherited and kept";
    // Idle: nothing to read on either side. A loop that has lost a descriptor spins.
    usleep(200000);
    const double used = cpu_used_in(child, 1000);
    ASSERT_GE(used, 0);
    EXPECT_LT(used, 0.05) << "CPU seconds used in one idle second";

    ASSERT_TRUE(c.send("pong"));
    EXPECT_TRUE(c.expect_data("pong", 5000));
    EXPECT_TRUE(same_bytes(s.front_end_start().substr(s.front_end_start().find("fds=")), "fds=\n"));
    if (leak.without_close_range) {
        EXPECT_TRUE(logged(s, "close_range ENOSYS"));
    }
    c.close_socket();
    expect_session_ended(s, c);
}

// 13 leaked: the pty master lands on 16, just past a fixed select count of 16. 1030 leaked:
// past FD_SETSIZE, and more than the /proc scan collects in one round.
INSTANTIATE_TEST_SUITE_P(FromALauncher, LeakedDescriptors,
                         ::testing::Values(Leak{13, false}, Leak{1030, false}, Leak{13, true},
                                           Leak{1030, true}),
                         [](const auto &info) {
                             return std::to_string(info.param.descriptors) + "Leaked" +
                                    (info.param.without_close_range ? "WithoutCloseRange" : "");
                         });

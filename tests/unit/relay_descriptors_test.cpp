// select watches descriptors below FD_SETSIZE only: the relay loop refuses one at or past
// it with a fatal report instead of setting it in an fd_set (which would write past it).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "network/relay/relay.h"
#include "process.h"
#include "sandbox.h"

namespace {

constexpr int kHigh = FD_SETSIZE + 476;  // 1500 with the usual FD_SETSIZE

struct Row {
    const char *name;
    bool net_high, pty_high;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class RelayDescriptors : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(RelayDescriptors, DescriptorPastFdSetSizeIsRefusedWithAFatalReport) {
    const Row row = GetParam();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);  // a loop that went on would wait for the client for ever
        close(sv[0]);
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur <= static_cast<rlim_t>(kHigh)) {
            lim.rlim_cur = kHigh + 1;
            if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(90);
        }
        int net = sv[1];
        if (row.net_high) {
            if (dup2(sv[1], kHigh) != kHigh) _exit(91);
            close(sv[1]);
            net = kHigh;
        }
        // Any descriptor serves as the pty: the refusal comes before it is used.
        int pty = dup(0);
        if (row.pty_high) {
            if (dup2(pty, kHigh + (row.net_high ? -1 : 0)) < 0) _exit(92);
            close(pty);
            pty = kHigh + (row.net_high ? -1 : 0);
        }
        korvind::relay_loop(net, pty);
    }
    close(sv[1]);
    const std::string got = korvind_test::drain(sv[0], 4000);
    close(sv[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_TRUE(korvind_test::same_bytes(got, "korvind: Descriptor out of range for select.\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayDescriptors,
                         ::testing::Values(Row{"PtyHigh", false, true}, Row{"NetHigh", true, false},
                                           Row{"BothHigh", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The relay under failing system calls: the real daemon, with the calls of its relay
// made to fail one at a time by the preloaded injector (inject.cpp). Each row names the
// failure and whether the session must survive it with nothing lost, or end through
// cleanup with its login entry closed.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "../e2e/session_helpers.h"

using namespace korvind_test;

namespace {

constexpr const char *kArm = "FAULT-ARM.";

enum class Expect {
    goes_on,  // every byte still reaches its side; the session ends only when the client leaves
    ends,     // the session ends through cleanup: connection closed, login entry closed
};

struct Row {
    const char *name;
    const char *rule;      // KORVIND_FAULT
    const char *injected;  // the line the injector logs for it
    Expect expect;
};

// Echo rows: the front end is `cat` on a raw terminal. The client sends the arming text,
// waits for its echo, then sends a payload; the rule hits a call made after the arming.
const Row kEchoRows[] = {
    {"NetReadEagain", "net_read@1=EAGAINx3", "net_read EAGAIN", Expect::goes_on},
    // A read interrupted by a signal has lost nothing; ending the session for it would be
    // wrong. The daemon ends it today: this row is registered as a known fault (see
    // CMakeLists.txt) until that is mended.
    {"NetReadEintr", "net_read@1=EINTR", "net_read EINTR", Expect::goes_on},
    {"NetReadReset", "net_read@1=ECONNRESET", "net_read ECONNRESET", Expect::ends},
    {"NetReadEof", "net_read@1=0", "net_read 0", Expect::ends},
    {"PtyReadEioWhileFrontEndLives", "pty_read@1=EIOx3", "pty_read EIO", Expect::goes_on},
    {"NetSendEagain", "net_send@1=EAGAINx3", "net_send EAGAIN", Expect::goes_on},
    {"NetSendEintr", "net_send@1=EINTRx3", "net_send EINTR", Expect::goes_on},
    {"NetSendEpipe", "net_send@1=EPIPE", "net_send EPIPE", Expect::ends},
    {"NetSendReset", "net_send@1=ECONNRESET", "net_send ECONNRESET", Expect::ends},
    {"PtyWriteEagain", "pty_write@1=EAGAINx3", "pty_write EAGAIN", Expect::goes_on},
    {"PtyWriteEio", "pty_write@1=EIO", "pty_write EIO", Expect::ends},
};

// Printable bytes with no CR and no IAC, so the echo is the bytes themselves.
std::string payload(size_t n) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('!' + (i * 7 + i / 89) % 90);
    return p;
}

// Compares long byte strings and shows only where they part.
::testing::AssertionResult same_stream(const std::string &got, const std::string &expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, expected " << expected.size()
           << "; they differ from byte " << at << " on: expected \""
           << escape_bytes(expected.substr(at, 40)) << "\" got \""
           << escape_bytes(got.substr(at, 40)) << "\"";
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name << " (" << row.rule << ")"; }

class FaultInjection : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override { KORVIND_REQUIRE_ROOT(); }
};

}  // namespace

TEST_P(FaultInjection, Relay) {
    const Row &row = GetParam();
    DaemonSession s(fault_options(kWaitGo + kRaw + ready() + "exec cat\n", row.rule));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));

    const std::string bytes = payload(64 * 1024);
    ASSERT_TRUE(c.send(kArm));
    const bool echoed = c.expect_data(kArm, 5000);
    if (echoed) c.send(bytes);

    if (row.expect == Expect::goes_on) {
        ASSERT_TRUE(echoed) << "the arming text did not come back";
        EXPECT_TRUE(c.expect_data_bytes(bytes.size(), 10000));
        EXPECT_TRUE(same_stream(c.data.substr(c.data_cursor), bytes)) << "the echoed payload";
        // Still a working session: the client leaves and it ends as usual.
        c.close_socket();
    }
    expect_session_ended(s, c);
    EXPECT_TRUE(logged(s, row.injected));
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultInjection, ::testing::ValuesIn(kEchoRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// The pty reports EIO once the front end has gone, while a job it left behind still holds
// the terminal (so the kernel itself would not report it): the job prints a line a second
// later, and the read of it fails with EIO. What was read before reaches the client, and
// the session ends then instead of waiting out the drain limit (3 s).
TEST(FaultInjectionEnd, PtyReadEioAfterFrontEndEnded) {
    KORVIND_REQUIRE_ROOT();
    const std::string bytes = payload(256 * 1024);
    SandboxOptions o = fault_options(kWaitGo + kRaw + ready() +
                                         "(sleep 1; printf LATE; sleep 8) &\n"
                                         "cat /run/korvind-test/payload\n"
                                         "sleep 0.3\n"
                                         "printf " +
                                         std::string(kArm) + "\nexit 0\n",
                                     "pty_read@1=EIOx*");
    o.dir_files.push_back({"payload", bytes});
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const size_t start = c.data_cursor;

    EXPECT_TRUE(c.expect_data(kArm, 10000));
    const auto armed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait_closed(5000)) << "the connection stayed open";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - armed_at)
                        .count();
    EXPECT_TRUE(same_stream(c.data.substr(start), bytes + kArm));
    EXPECT_LT(ms, 2000) << "the session waited out the drain limit";
    expect_session_ended(s, c);
    EXPECT_TRUE(logged(s, "pty_read EIO"));
}

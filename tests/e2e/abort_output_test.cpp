// Abort output from the client drops everything queued for it except TELNET commands,
// trace text included, under every diagnostic mode: what the client receives is the same
// protocol either way, the traces of the aborted stretch never reach it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

struct TraceMode {
    const char *name;
    std::vector<std::string> options;
    bool traces_options;  // "kv: send IAC DMARK" follows the mark
    // The program writes, and the client sends its abort, while the daemon is stopped, so
    // that one pass of the daemon reads both: the output must not go out ahead of the
    // abort that drops it.
    bool output_in_the_same_pass = false;
};

void PrintTo(const TraceMode &m, std::ostream *os) { *os << m.name; }

class AbortOutput : public ::testing::TestWithParam<TraceMode> {
  protected:
    void SetUp() override { KORVIND_REQUIRE_ROOT(); }
};

}  // namespace

TEST_P(AbortOutput, NothingButCommandsPrecedesTheDataMark) {
    const TraceMode &mode = GetParam();
    const std::string output_first =
        "while [ ! -e /run/korvind-test/write ]; do sleep 0.01; done\n"
        "printf OUTPUT-BEFORE-AO\n: > /run/korvind-test/written\n";
    DaemonSession s(options(kWaitGo + kRaw + ready() +
                            (mode.output_in_the_same_pass ? output_first : "") +
                            "head -c 3 > /run/korvind-test/pty_input\nprintf DONE\n"
                            "exec cat >/dev/null\n"));
    std::vector<std::string> argv = mode.options;
    argv.push_back("-h");
    ASSERT_TRUE(s.start(argv));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const size_t before = c.read_until_quiet(300);  // past the traces of what came before
    c.raw_cursor = before;

    const std::string abort = std::string("ab") + tn::IAC + '\xf5';  // "ab" IAC AO, one read
    if (mode.output_in_the_same_pass) {
        ASSERT_TRUE(in_one_pass(s, c, "write", "written", abort));
    } else {
        ASSERT_TRUE(c.send(abort));
    }
    ASSERT_TRUE(c.expect_raw(std::string{tn::IAC, tn::DM}, 5000));
    const size_t mark = c.raw_cursor - 2;
    EXPECT_TRUE(same_bytes(c.raw.substr(before, mark - before), "")) << "before the data mark";
    EXPECT_NE(std::find(c.urgent_marks.begin(), c.urgent_marks.end(), mark), c.urgent_marks.end())
        << "the IAC of IAC DM is not the urgent byte";
    ASSERT_TRUE(c.expect_data("DONE", 5000));
    // "ab" reached the pty, then the pty's discard character.
    EXPECT_TRUE(same_bytes(s.file("pty_input"), "ab\x0f"));
    const std::string after = c.raw.substr(mark);
    EXPECT_EQ(after.find("kv: netread 4 chars"), std::string::npos) << escape_bytes(after);
    EXPECT_EQ(after.find("nd: 6162"), std::string::npos) << escape_bytes(after);
    if (mode.traces_options) {
        EXPECT_NE(after.find("kv: send IAC DMARK\r\n"), std::string::npos) << escape_bytes(after);
    }
    c.close_socket();
    expect_session_ended(s, c);
}

INSTANTIATE_TEST_SUITE_P(
    EveryTraceMode, AbortOutput,
    ::testing::Values(TraceMode{"none", {}, false}, TraceMode{"report", {"-D", "report"}, true},
                      TraceMode{"exercise", {"-D", "exercise"}, false},
                      TraceMode{"netdata", {"-D", "netdata"}, false},
                      TraceMode{"ptydata", {"-D", "ptydata"}, false},
                      TraceMode{"options", {"-D", "options"}, true},
                      TraceMode{"all", {"-D", "report", "-D", "netdata", "-D", "ptydata"}, true},
                      TraceMode{"noneWithProgramOutput", {}, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Two aborts read in consecutive passes: the IAC of the first mark has gone out alone as
// urgent data when the second purge comes, so only its DM may follow. Sending the IAC
// again would give the client a data byte 0xFF, a data byte 0xF2 and one mark.
using AbortOutputMarks = SandboxedDaemon;

TEST_F(AbortOutputMarks, SecondAbortWhileTheFirstMarkIsHalfSentSendsEachMarkOnce) {
    DaemonSession s(options(kWaitGo + kRaw + ready() + "exec cat >/dev/null\n"));
    ASSERT_TRUE(s.start({"-D", "options", "-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const size_t before = c.read_until_quiet(300);
    const size_t data_before = c.data.size();
    const size_t commands_before = c.commands.size();

    // The traced loop reads 1023 bytes at most: the first read ends after the first AO.
    const std::string ao{tn::IAC, '\xf5'};
    ASSERT_TRUE(c.send(std::string(1021, 'x') + ao + ao));
    c.read_until_quiet(500);
    const std::string got = c.raw.substr(before);
    EXPECT_EQ(got.find("\xff\xff\xf2"), std::string::npos) << escape_bytes(got);
    const std::string mark{tn::IAC, tn::DM};
    EXPECT_EQ(
        std::count(c.commands.begin() + static_cast<long>(commands_before), c.commands.end(), mark),
        2)
        << escape_bytes(got);
    const std::string data = c.data.substr(data_before);
    EXPECT_EQ(data.find_first_of("\xff\xf2"), std::string::npos) << escape_bytes(data);
    c.close_socket();
    expect_session_ended(s, c);
}

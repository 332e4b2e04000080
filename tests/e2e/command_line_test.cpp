// The command line and the connection acceptance of the real korvind binary: every
// refusal byte for byte on standard error with exit status 1, the options that are taken
// (shown by start-up going on to the peer check), and the ports that -debug listens on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"
#include "session.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

const std::string kUsage =
    "Usage: korvind [-debug] [-D (options|report|exercise|netdata|ptydata)]\n\t [-h] [-n] [port]\n";
const std::string kNotSocket = "korvind: getpeername: Socket operation on non-socket\n";
const std::string kTosNotice = "TOS option unavailable; -S flag not supported\n\n";

struct Row {
    std::vector<std::string> args;
    std::string expected_stderr;
};

RunResult run_korvind(const std::vector<std::string> &args, RunOptions opts = {}) {
    std::vector<std::string> argv{"korvind"};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.path = KORVIND_BINARY;
    if (opts.timeout_ms == 5000) opts.timeout_ms = 3000;
    return run_program(argv, opts);
}

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s.empty() ? "(no arguments)" : s;
}

void check_rows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        SCOPED_TRACE("korvind " + joined(row.args));
        RunResult r = run_korvind(row.args);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
        EXPECT_TRUE(same_bytes(r.err, row.expected_stderr)) << "on standard error";
        EXPECT_EQ(r.out, "") << "stdout: \"" << escape_bytes(r.out) << "\"";
    }
}

std::string unknown(char letter) {
    return std::string("korvind: ") + letter + ": unknown option\n" + kUsage;
}

}  // namespace

TEST(CommandLine, RefusedOptionsPrintTheirMessageAndTheUsageText) {
    check_rows({
        {{"-a", "x"}, unknown('a')},
        {{"-e", "x"}, unknown('e')},
        {{"-r", "x"}, unknown('r')},
        {{"-I", "x"}, unknown('I')},
        {{"-B", "x"}, unknown('B')},
        {{"-X", "x"}, unknown('X')},
        {{"-l"}, unknown('l')},
        {{"-s"}, unknown('s')},
        // A letter outside the option string: getopt's own complaint, then the usage text.
        {{"-x"}, "korvind: invalid option -- 'x'\n" + kUsage},
        // -S as the last word lacks its argument.
        {{"-S"}, "korvind: option requires an argument -- 'S'\n" + kUsage},
        {{"-debugx"}, kUsage},
        {{"-d", "ebu"}, kUsage},
        {{"-D", "reports"}, kUsage},
        {{"-D", "Report"}, kUsage},
        {{"-D"}, "korvind: option requires an argument -- 'D'\n" + kUsage},
        // Options are acted on in order and the first failure ends the program.
        {{"-l", "-x"}, unknown('l')},
        {{"-S", "x", "-l"}, kTosNotice + unknown('l')},
    });
}

TEST(CommandLine, RefusedOperandsPrintTheirMessageAndTheUsageText) {
    check_rows({
        {{"-debug", "0"}, "korvind: 0: bad port #\n" + kUsage},
        {{"-debug", "65536"}, "korvind: 65536: bad port #\n" + kUsage},
        {{"-debug", "no-such-service"}, "korvind: no-such-service: bad port #\n" + kUsage},
        // An operand without -debug, even a valid one.
        {{"2323"}, kUsage},
        {{"telnet"}, kUsage},
        {{"-h", "2323"}, kUsage},
        {{"-debug", "2323", "2324"}, kUsage},
    });
}

// Without -debug the connection is descriptor 0; options that are taken let start-up go on
// to the peer check, which fails on /dev/null.
TEST(CommandLine, TakenOptionsGoOnToThePeerCheck) {
    check_rows({
        {{}, kNotSocket},
        {{"-h"}, kNotSocket},
        {{"-n"}, kNotSocket},
        {{"-h", "-n"}, kNotSocket},
        {{"-D", "report"}, kNotSocket},
        {{"-D", "exercise"}, kNotSocket},
        {{"-D", "options"}, kNotSocket},
        {{"-D", "netdata", "-D", "ptydata"}, kNotSocket},
        {{"-S", "anything"}, kTosNotice + kNotSocket},
        {{"-S", "1", "-S", "2"}, kTosNotice + kTosNotice + kNotSocket},
    });
}

TEST(CommandLine, PeerCheckNamesTheInvocationName) {
    // From a pipe, under another name: the message starts with argv[0] as invoked.
    RunOptions opts;
    opts.path = KORVIND_BINARY;
    opts.stdin_kind = StdinKind::pipe;
    opts.timeout_ms = 3000;
    RunResult r = run_program({"/opt/some where/kvd"}, opts);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(
        same_bytes(r.err, "/opt/some where/kvd: getpeername: Socket operation on non-socket\n"));
}

TEST(CommandLine, UnknownTelnetServiceWithoutOperand) {
    KORVIND_REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(enter_private_network_namespace(why)) << why;
    std::string dir = make_temp_dir("services");
    std::string services = "ssh\t\t22/tcp\nsmtp\t\t25/tcp\tmail\nhttp\t\t80/tcp\n";
    ASSERT_TRUE(write_file(dir + "/services", services));
    RunOptions opts;
    opts.child_setup = [dir](std::string &reason) {
        if (!enter_private_mount_namespace()) return reason = "mount namespace", false;
        if (!bind_file(dir + "/services", "/etc/services")) return reason = "bind", false;
        return true;
    };
    RunResult r = run_korvind({"-debug"}, opts);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(same_bytes(r.err, "korvind: tcp/telnet: unknown service\n"));
}

namespace {

// Starts korvind with args in a sandbox of its own (this test is already in a network
// namespace of its own), connects to port and checks that the daemon serves it: the
// first bytes are its opening request IAC DO TERMINAL-TYPE. Then hangs up.
void expect_listens(const std::vector<std::string> &args, int port,
                    const std::string &expected_stderr = "") {
    SCOPED_TRACE("korvind " + joined(args) + " on port " + std::to_string(port));
    ASSERT_FALSE(listening_on(port)) << "port " << port << " is taken before the daemon starts";
    std::string dir = make_temp_dir("listen");
    std::vector<std::string> argv{"korvind"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.path = KORVIND_BINARY;
    SandboxOptions sandbox;
    opts.child_setup = [sandbox, dir](std::string &why) {
        return prepare_sandbox(sandbox, dir, why);
    };
    write_file(dir + "/scenario.sh", "exec cat\n");
    write_file(dir + "/utmp", "");
    write_file(dir + "/wtmp", "");
    write_file(dir + "/issue.net", "");
    Spawned s;
    std::string why;
    ASSERT_TRUE(spawn_program(argv, opts, s, why)) << why;
    {
        TelnetClient client(connect_loopback(port, 3000));
        EXPECT_TRUE(client.connected()) << "nothing listens on port " << port;
        if (client.connected()) {
            EXPECT_TRUE(client.expect_raw(tn::cmd(tn::DO, tn::TTYPE), 3000));
        }
    }
    // Hanging up during the opening negotiation ends the daemon with status 1.
    RunResult r = collect(s, 3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(same_bytes(r.err, expected_stderr)) << "on standard error";
}

class Listening : public ::testing::Test {
  protected:
    void SetUp() override {
        KORVIND_REQUIRE_ROOT();
        std::string why;
        ASSERT_TRUE(enter_private_network_namespace(why)) << why;
    }
};

}  // namespace

TEST_F(Listening, DebugListensOnTheGivenPort) {
    expect_listens({"-debug", "2323"}, 2323);
    expect_listens({"-d", "ebug", "2424"}, 2424);
}

TEST_F(Listening, DebugWithoutOperandOrWithTheServiceNameListensOnTelnet) {
    expect_listens({"-debug"}, 23);
    expect_listens({"-debug", "telnet"}, 23);
}

TEST_F(Listening, PortNumberKeepsItsLeadingDigitsAndLow16Bits) {
    expect_listens({"-debug", "12abc"}, 12);
    expect_listens({"-debug", "65537"}, 1);
}

TEST_F(Listening, TosNoticeThenStartUpGoesOn) {
    expect_listens({"-S", "lowdelay", "-debug", "2525"}, 2525, kTosNotice);
}

TEST_F(Listening, OptionsBeforeTheOperandAreTaken) {
    expect_listens({"-h", "-n", "-D", "exercise", "-debug", "2626"}, 2626);
}

TEST_F(Listening, ServesExactlyOneConnection) {
    std::string dir = make_temp_dir("one");
    write_file(dir + "/scenario.sh", "exec cat\n");
    write_file(dir + "/utmp", "");
    write_file(dir + "/wtmp", "");
    write_file(dir + "/issue.net", "");
    RunOptions opts;
    opts.path = KORVIND_BINARY;
    SandboxOptions sandbox;
    opts.child_setup = [sandbox, dir](std::string &why) {
        return prepare_sandbox(sandbox, dir, why);
    };
    Spawned s;
    std::string why;
    ASSERT_TRUE(spawn_program({"korvind", "-debug", "2727"}, opts, s, why)) << why;
    TelnetClient first(connect_loopback(2727, 3000));
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.expect_raw(tn::cmd(tn::DO, tn::TTYPE), 3000));
    // The listener is closed once the first connection is accepted.
    int second = connect_loopback(2727, 0);
    int err = errno;
    EXPECT_LT(second, 0) << "a second connection was accepted";
    if (second < 0) {
        EXPECT_EQ(err, ECONNREFUSED) << "errno " << err;
    } else {
        close(second);
    }
    first.close_socket();
    RunResult r = collect(s, 3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
}

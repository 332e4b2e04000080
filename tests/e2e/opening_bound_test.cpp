// The opening negotiation has a fixed bound of 60 seconds from the connection: a peer
// that never lets it finish is dropped (as one that went away would be) with a notice
// in syslog, and a slow peer that does answer within the bound gets its session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

constexpr const char *kNotice = "did not finish the opening within 60 seconds";

std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &l : lines) all += "\n    " + escape_bytes(l);
    return all.empty() ? " (none)" : all;
}

// The system call the process sleeps in, by number; -1 while it runs or once it is gone.
long sleeping_in(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    char *end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() ? -1 : number;
}

}  // namespace

// Takes the real 60 seconds, once.
TEST_F(SandboxedDaemon, SilentPeerIsDroppedWhenTheOpeningBoundPasses) {
    SandboxOptions o = options(kWaitGo + "exec cat\n");
    o.capture_syslog = true;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    const long long start = monotonic_ms();
    c.auto_answer = false;
    const bool closed = c.wait_closed(75000);
    const double waited = static_cast<double>(monotonic_ms() - start) / 1000.0;
    ASSERT_TRUE(closed) << "still connected after " << waited << " s";
    EXPECT_GE(waited, 59.0);
    EXPECT_LE(waited, 65.0);

    RunResult r = s.finish(3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(same_bytes(r.err, ""));
    // The client received the opening requests and nothing else.
    EXPECT_TRUE(same_bytes(c.raw, tn::cmd(tn::DO, tn::TTYPE) + tn::cmd(tn::DO, tn::TSPEED) +
                                      tn::cmd(tn::DO, tn::XDISPLOC) +
                                      tn::cmd(tn::DO, tn::ENVIRON)));
    // As for a client that went away during the opening: no front end, no records.
    EXPECT_EQ(s.front_end_start(), "");
    EXPECT_TRUE(same_bytes(s.file("wtmp"), kWtmp));
    EXPECT_TRUE(same_bytes(s.file("utmp"), kUtmp));
    // One notice (LOG_DAEMON | LOG_NOTICE is priority 29) from the daemon's pid.
    const auto lines = s.syslog(kNotice, 3000);
    int notices = 0;
    for (const auto &l : lines) {
        if (l.find(kNotice) == std::string::npos) continue;
        ++notices;
        EXPECT_EQ(l.rfind("<29>", 0), 0u) << escape_bytes(l);
        EXPECT_NE(l.find("korvind[" + std::to_string(s.pid()) + "]"), std::string::npos)
            << escape_bytes(l);
    }
    EXPECT_EQ(notices, 1) << "syslog:" << joined(lines);
}

// A peer that makes us answer and never reads the answers: once the socket's buffers are
// full our sends cannot go on, and they must not block the opening for ever. It ends as
// a client that stops reading ends any time (no room in net_out for long), well within
// the opening's bound.
TEST_F(SandboxedDaemon, PeerThatStopsReadingIsDroppedWithinTheOpeningBound) {
    SandboxOptions o = options(kWaitGo + "exec cat\n");
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    const int fd = s.connect();
    ASSERT_GE(fd, 0);
    const long long start = monotonic_ms();
    // Each are-you-there gets an answer of its own.
    std::string block;
    for (int i = 0; i < 2000; ++i) block += std::string{tn::IAC, tn::AYT};
    size_t sent = 0;
    int stalls = 0;
    while (monotonic_ms() - start < 5000 && stalls < 100) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            stalls = 0;
        } else {
            ++stalls;
            usleep(10000);
        }
    }
    ASSERT_GE(stalls, 100) << "the daemon kept reading: " << sent << " bytes sent";
    // Not a byte read, so the daemon's answers stay stuck.
    RunResult r = s.finish(75000);
    const double waited = static_cast<double>(monotonic_ms() - start) / 1000.0;
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r) << " after " << waited << " s";
    EXPECT_LE(waited, 65.0);
    EXPECT_EQ(s.front_end_start(), "");
    close(fd);
}

// A peer that stalls the opening's sends and then only reads: what the daemon still held
// when its send gave up goes out as the socket takes it, without waiting for more input
// from the peer, and the daemon does not spin meanwhile.
TEST_F(SandboxedDaemon, AnswersLeftByAStalledSendReachAPeerThatThenOnlyReads) {
    // A network of our own whose send buffers stay at 16 kB, where loopback's would grow
    // to megabytes.
    std::string why;
    ASSERT_TRUE(enter_private_network_namespace(why)) << why;
    ASSERT_TRUE(write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 16384"));
    SandboxOptions o = options(kWaitGo + "exec cat\n");
    o.hostname = "korvind-stalled-opening-" + std::string(39, 'h');  // 63: the longest answer
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(connect_small_window(s.port()));
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(s.serve());
    c.auto_answer = false;
    // The discovery requests: the daemon now waits for their answers.
    ASSERT_TRUE(c.expect_raw(tn::cmd(tn::DO, tn::ENVIRON), 5000));
    // One read of the daemon's, whose answers are far more than the small window and the
    // socket's buffers take: a send gives up with the rest still queued.
    std::string block;
    for (int i = 0; i < 512; ++i) block += std::string{tn::IAC, tn::AYT};
    ASSERT_TRUE(c.send(block));
    // The network child is the process that answers.
    const pid_t child = s.network_child();
    ASSERT_GT(child, 0);
    bool stalled = false, waiting = false;
    for (const long long end = monotonic_ms() + 20000; !waiting && monotonic_ms() < end;) {
        const long call = sleeping_in(child);
        stalled |= call == SYS_sendto;
        waiting = stalled && call == SYS_poll;
        if (!waiting) usleep(5000);
    }
    ASSERT_TRUE(stalled) << "the daemon's sends never blocked";
    ASSERT_TRUE(waiting) << "the daemon did not go back to waiting for input";

    c.read_until_quiet(1000);
    const std::string answer = "\r\n[" + o.hostname + " : yes]\r\n";
    std::string answers;
    while (answers.size() < std::max<size_t>(c.data.size(), 1)) answers += answer;
    EXPECT_TRUE(same_bytes(c.data, answers)) << "whole answers only";
    const double used = cpu_used_in(child, 1000);
    ASSERT_GE(used, 0);
    EXPECT_LT(used, 0.05) << "CPU seconds used in one second of waiting for the peer";
    c.close_socket();
    RunResult r = s.finish(5000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
}

TEST_F(SandboxedDaemon, SlowPeerThatAnswersWithinTheBoundGetsItsSession) {
    SandboxOptions o = options(kWaitGo + kRaw + ready() + "exec cat\n");
    o.capture_syslog = true;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    c.accept_common();
    // Each stage of the opening is answered only after a pause: the requests of terminal-
    // type discovery, the SEND requests, then the relay's offers.
    sleep(4);
    ASSERT_TRUE(
        c.expect_command(std::string{tn::IAC, tn::SB, tn::TTYPE, 1, tn::IAC, tn::SE}, 5000));
    sleep(4);
    c.read_until_quiet(200);
    sleep(4);
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    ASSERT_TRUE(c.send("still here"));
    EXPECT_TRUE(c.expect_data("still here", 5000));
    c.close_socket();
    expect_session_ended(s, c);
    const auto lines = s.syslog();
    for (const auto &l : lines) EXPECT_EQ(l.find(kNotice), std::string::npos) << escape_bytes(l);
}

// Bulk data through the real daemon: blocks far larger than one read each way, escapes
// throughout, a command cut between two reads, and a client that takes its output late,
// so that every path a byte can take through the relay loop is used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "process.h"
#include "sandbox.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

// Letters with IAC and CR sprinkled in; a CR is never followed by LF, so both directions
// encode it as CR NUL whatever the read boundaries.
std::string bulk_pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    for (std::size_t i = 10; i < n; i += 97) s[i] = '\xff';
    for (std::size_t i = 30; i < n; i += 89) s[i] = '\r';
    return s;
}

std::string telnet_encoded(const std::string &plain) {
    std::string out;
    out.reserve(plain.size() + plain.size() / 256);
    for (char ch : plain) {
        out += ch;
        if (ch == '\xff') out += '\xff';
        if (ch == '\r') out += '\0';
    }
    return out;
}

}  // namespace

TEST_F(SandboxedDaemon, LargeBlocksKeepTheirBytesBothWays) {
    const std::string plain = bulk_pattern(1 << 20);
    const std::string wire = telnet_encoded(plain);
    DaemonSession s(options(kWaitGo + kRaw + ready() + "head -c " + std::to_string(plain.size()) +
                            " > /run/korvind-test/pty_input\nprintf DONE\n" +
                            "cat /run/korvind-test/pty_input\nexec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(connect_small_window(s.port()));
    ASSERT_TRUE(s.serve());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));

    // Cut after the first CR and after the next IAC, so the daemon reads the rest of each
    // pair later with its decoder between the two bytes.
    const std::size_t cr = wire.find('\r') + 1;
    const std::size_t iac = wire.find('\xff', cr) + 1;
    const std::string_view w(wire);
    for (std::string_view piece : {w.substr(0, cr), w.substr(cr, iac - cr), w.substr(iac)}) {
        ASSERT_TRUE(c.send(piece));
        usleep(100000);
    }
    ASSERT_TRUE(c.expect_data("DONE", 20000));
    EXPECT_TRUE(same_bytes(s.file("pty_input"), plain));
    const std::size_t start = c.raw.find("DONE") + 4;
    for (int reads = 0; c.raw.size() < start + wire.size() && reads < 100000; ++reads)
        if (c.read_once(1000) <= 0) break;
    EXPECT_TRUE(same_bytes(c.raw.substr(start, wire.size()), wire));
    c.close_socket();
    expect_session_ended(s, c);
}

// The name lookups run while the first requests travel, but under the report trace, which
// counts every flush, the requests still leave with the ttloop line in one counted flush.
TEST_F(SandboxedDaemon, ReportTraceCountsTheOpeningInOneFlush) {
    DaemonSession s(options(kWaitGo + ready() + "exec cat\n"));
    ASSERT_TRUE(s.start({"-D", "report", "-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    const std::string first = tn::cmd(tn::DO, 24) + "kv: send do TERMINAL TYPE\r\n" +
                              tn::cmd(tn::DO, 32) + "kv: send do TSPEED\r\n" + tn::cmd(tn::DO, 35) +
                              "kv: send do XDISPLOC\r\n" + tn::cmd(tn::DO, 36) +
                              "kv: send do ENVIRON\r\n" +
                              "kv: ttloop\r\nkv: netflush 114 chars\r\n";
    ASSERT_TRUE(c.expect_raw(first, 5000));
    EXPECT_TRUE(same_bytes(c.raw.substr(0, first.size()), first));
    c.close_socket();
}

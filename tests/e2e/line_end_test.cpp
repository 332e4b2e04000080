// Line ends that the pty delivers across two reads: a CR at the end of one read whose LF
// is already waiting must reach the client as CR LF, never as CR NUL and a bare LF (a
// client shows CR NUL as a bare carriage return, so scripted clients would see lines
// ending in "\r" at random places).
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "session.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

namespace {

// Reads until `marker` has arrived in data (searching only the new tail) or the time is up.
bool read_until(TelnetClient &c, const std::string &marker, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    size_t from = c.data_cursor;
    while (monotonic_ms() < deadline) {
        if (c.data.find(marker, from) != std::string::npos) return true;
        from = c.data.size() > marker.size() ? c.data.size() - marker.size() : 0;
        if (c.read_once(100) < 0) return c.data.find(marker, from) != std::string::npos;
    }
    return false;
}

size_t count_of(const std::string &haystack, const std::string &needle, size_t from) {
    size_t n = 0;
    for (size_t at = haystack.find(needle, from); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST_F(SandboxedDaemon, CrEndingAFullPtyReadKeepsTheLineFeedBehindIt) {
    // The scenario waits for one byte, so that nothing else shares the reads of its block.
    DaemonSession s(options(kWaitGo + kRaw + ready() +
                            "head -c 1 >/dev/null\n/bin/sessgate --cr-at-read-end\n"
                            "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    c.raw_cursor = c.raw.size();
    ASSERT_TRUE(c.send("!"));
    EXPECT_TRUE(c.expect_raw(std::string(1022, 'x') + "\r\n", 5000));
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, CookedOutputOfManyLinesHasNoCrNulBeforeItsLineFeed) {
    // Empty lines: the tty turns each LF into CR LF, so half the bytes are CRs and many
    // pty reads end with one.
    constexpr long kLines = 1500000;
    DaemonSession s(options(kWaitGo + "stty -echo\n" + ready() + "head -c 1 >/dev/null\n" +
                            "yes '' | head -n " + std::to_string(kLines) +
                            "\nprintf DONE\nexec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const size_t from = c.raw.size();
    c.data_cursor = c.data.size();
    ASSERT_TRUE(c.send("!\r\n"));  // a whole line: the tty is in canonical mode
    ASSERT_TRUE(read_until(c, "DONE", 60000))
        << "got " << c.data.size() - c.data_cursor << " data bytes";
    // The lines, up to the marker (cat echoes what is left of the line that started them).
    const std::string lines = c.raw.substr(from, c.raw.find("DONE", from) - from);
    EXPECT_EQ(count_of(lines, std::string("\r\0\n", 3), 0), 0u);
    EXPECT_EQ(count_of(lines, "\r\n", 0), static_cast<size_t>(kLines));
    EXPECT_EQ(lines.size(), 2 * static_cast<size_t>(kLines));
    c.close_socket();
    expect_session_ended(s, c);
}

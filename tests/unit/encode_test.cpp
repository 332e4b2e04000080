// The encoding of the program's output for the client, driven directly: what each step
// takes, what it gives, and where a CR at the end of the input waits for its follower.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/channel.h"
#include "common/common.h"
#include "monitor/platform/platform.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

namespace {

using namespace korvind;

struct Case {
    const char *name;
    std::string in;
    bool binary;
    std::size_t room;
    std::string out;
    std::size_t taken;
    bool cr_needs_follower;
};

TEST(Encode, ProgramOutputStepByStep) {
    const std::string iac(1, '\xff');
    const Case cases[] = {
        {"plain", "abc", false, 16, "abc", 3, false},
        {"IAC doubled", "a" + iac + "b", false, 16, "a" + iac + iac + "b", 3, false},
        {"CR LF kept", "a\r\nb", false, 16, "a\r\nb", 4, false},
        {"CR alone gets NUL", "a\rb", false, 16, std::string("a\r\0b", 4), 3, false},
        {"CR at the end waits", "ab\r", false, 16, "ab\r", 3, true},
        {"binary leaves CR", "a\rb\r", true, 16, "a\rb\r", 4, false},
        {"binary still doubles IAC", iac, true, 16, iac + iac, 1, false},
        // Two bytes of room must remain for any byte taken.
        {"room for a run", "abcdef", false, 4, "abc", 3, false},
        {"no room for IAC", "ab" + iac, false, 3, "ab", 2, false},
        {"IAC in the last two", "a" + iac, false, 3, "a" + iac + iac, 2, false},
        {"no room for CR", "ab\rc", false, 3, "ab", 2, false},
        {"too little room", "abc", false, 1, "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out(c.room + 8, 0xee);
        const OutputEncoding e = encode_program_output(
            {reinterpret_cast<const std::uint8_t *>(c.in.data()), c.in.size()},
            {out.data(), c.room}, c.binary);
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(e.queued)), c.out);
        EXPECT_EQ(e.taken, c.taken);
        EXPECT_EQ(e.cr_needs_follower, c.cr_needs_follower);
        EXPECT_LE(e.queued + (e.cr_needs_follower ? 1 : 0), c.room) << "past the room";
    }
}

TEST(Encode, FollowerOfAWaitingCr) {
    std::uint8_t out = 0xee;
    const std::uint8_t lf[] = {'\n', 'x'};
    OutputEncoding e = follow_cr(lf, out);
    EXPECT_EQ(out, '\n');
    EXPECT_EQ(e.taken, 1u);
    EXPECT_EQ(e.queued, 1u);
    const std::uint8_t other[] = {'x'};
    e = follow_cr(other, out);
    EXPECT_EQ(out, '\0');
    EXPECT_EQ(e.taken, 0u);
    e = follow_cr({}, out);  // nothing came after it
    EXPECT_EQ(out, '\0');
    EXPECT_EQ(e.queued, 1u);
}

TEST(Encode, PacketModeControlByte) {
    struct Row {
        const char *name;
        std::uint8_t control;
        bool lflow;
        bool purge;
        std::string reply;
    };
    const std::string lflow_off{'\xff', '\xfa', 33, 0, '\xff', '\xf0'};
    const std::string lflow_on{'\xff', '\xfa', 33, 1, '\xff', '\xf0'};
    const Row rows[] = {
        {"flush of the program's output", PTY_PKT_FLUSHWRITE, false, true, ""},
        {"flow control off, told", PTY_PKT_STOP & ~PTY_PKT_DOSTOP, true, false, lflow_off},
        {"flow control on, told", PTY_PKT_DOSTOP, true, false, lflow_on},
        {"flow change, client without LFLOW", PTY_PKT_DOSTOP, false, false, ""},
        {"both", static_cast<std::uint8_t>(PTY_PKT_FLUSHWRITE | PTY_PKT_DOSTOP), true, true,
         lflow_on},
        {"plain data", 0, true, false, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const PtyControl act = decode_pty_control(r.control, r.lflow);
        EXPECT_EQ(act.purge_and_mark, r.purge);
        EXPECT_EQ(
            std::string(act.reply.begin(), act.reply.begin() + static_cast<long>(act.reply_length)),
            r.reply);
    }
}

}  // namespace

// Trace lines for negotiation events and data dumps, and the name tables behind them.
#include "network/trace/trace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "queue_view.h"

namespace {

using namespace korvind;

// Reads only what net_out still holds. Text already flushed to a socket is missing here, which the
// flush test relies on.
std::string queued() { return korvind_test::unsent_text(net_out); }

// net_out is shared by the tests, so text left from an earlier case would appear ahead of the line
// under test.
void reset_net_out() { net_out.clear(); }

// Codes outside a table must give a null pointer. The combined lookup therefore has a gap from 39
// to 235, where callers need a fallback.
TEST(Trace, NameTablesCoverTheirRanges) {
    for (unsigned code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(option_name(code) != nullptr, code <= 38);
        EXPECT_EQ(command_name(code) != nullptr, code >= 236);
        EXPECT_EQ(slc_name(code) != nullptr, code <= 18);
        EXPECT_EQ(option_or_command_name(code) != nullptr, code <= 38 || code >= 236);
    }
    struct Case {
        const char *(*table)(unsigned);
        unsigned code;
        const char *name;
    };
    const Case cases[] = {
        {option_name, 0, "BINARY"},
        {option_name, 3, "SUPPRESS GO AHEAD"},
        {option_name, 24, "TERMINAL TYPE"},
        {option_name, 29, "3270 REGIME"},
        {option_name, 30, "X.3 PAD"},
        {option_name, 38, "ENCRYPT"},
        {command_name, 236, "EOF"},
        {command_name, 242, "DMARK"},
        {command_name, 243, "BRK"},
        {command_name, 255, "IAC"},
        {slc_name, 0, "0"},
        {slc_name, 1, "SYNCH"},
        {slc_name, 14, "LNEXT"},
        {slc_name, 18, "FORW2"},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.table(c.code), c.name) << c.code;
}

// The codes 39 and 235 are the two ends of the gap between option and command names, so they print
// as numbers, while 250 finds no option name and takes the command name SB.
TEST(Trace, OptionLineShowsNameOrNumber) {
    struct Case {
        const char *message;
        unsigned code;
        const char *line;
    };
    const Case cases[] = {
        {"kv: recv do", 24, "kv: recv do TERMINAL TYPE\r\n"},
        {"kv: recv will", 39, "kv: recv will 39\r\n"},
        {"kv: recv will", 200, "kv: recv will 200\r\n"},
        {"kv: recv will", 235, "kv: recv will 235\r\n"},
        {"kv: recv will", 250, "kv: recv will SB\r\n"},
        {"kv: send wont", 0, "kv: send wont BINARY\r\n"},
        {"kv: send IAC", 242, "kv: send IAC DMARK\r\n"},
        {"kv: recv IAC", 255, "kv: recv IAC IAC\r\n"},
    };
    for (const Case &c : cases) {
        reset_net_out();
        trace_option(c.message, c.code);
        EXPECT_EQ(queued(), c.line);
    }
}

TEST(Trace, DataDumpFormat) {
    std::string bytes45;
    // The letters wrap after Z at index 26, so index 39 is N. The last five bytes are 0 to 4,
    // which puts unprintable bytes on the short third line.
    for (int i = 0; i < 45; ++i) bytes45 += static_cast<char>(i < 40 ? 'A' + i % 26 : i - 40);
    struct Case {
        const char *name;
        const char *label;
        std::string data;
        std::string dump;
    };
    // Bytes print as hex in groups of two, and unprintable ones become dots in the text. The NUL
    // case gives its length of 5 explicitly, because a plain literal would end at the first byte.
    const Case cases[] = {
        {"one byte 255", "nd", "\xff", "nd: ff .\r\n"},
        {"odd count: one blank before the text", "nd", "abc", "nd: 6162 63 abc\r\n"},
        {"even count: two blanks before the text", "pd", "ab", "pd: 6162  ab\r\n"},
        {"control bytes and NUL", "nd", std::string("\0\r\n~ ", 5), "nd: 000d 0a7e 20 ...~ \r\n"},
        {"nothing for a count of 0", "nd", "", ""},
        {"45 bytes: lines of 20, 20 and 5", "nd", bytes45,
         "nd: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50 5152 5354  ABCDEFGHIJKLMNOPQRST\r\n"
         "nd: 5556 5758 595a 4142 4344 4546 4748 494a 4b4c 4d4e  UVWXYZABCDEFGHIJKLMN\r\n"
         "nd: 0001 0203 04 .....\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_net_out();
        trace_data(c.label, {reinterpret_cast<const std::uint8_t *>(c.data.data()), c.data.size()});
        EXPECT_EQ(queued(), c.dump);
    }
    reset_net_out();
    trace_data("nd", {reinterpret_cast<const std::uint8_t *>(bytes45.data()), 20});
    // A full line is 4 characters of label, 50 for ten groups with their blanks, 1 more blank, 20
    // of text and 2 for the line end: 77, which fits in the 80 bytes the flush check asks for.
    EXPECT_EQ(queued().size(), 77u);
}

// The dump flushes first when fewer than 80 bytes remain before the 1024 mark: the
// queued bytes then reach the socket, and the dump line is all that stays queued.
TEST(Trace, DataDumpFlushesWhenLessThan80BytesRemain) {
    install_relay_room();
    // With a mark of 1024, these rooms mean 945 and 944 bytes queued, one on each side of the
    // limit.
    for (const std::size_t room : {79u, 80u}) {
        SCOPED_TRACE(room);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        net_fd = pair[0];
        korvind_test::refill(net_out, OUT_MARK - room, 'q');

        const std::uint8_t byte = 'z';
        trace_data("nd", {&byte, 1});

        char got[2048];
        // Without MSG_DONTWAIT the round with 80 bytes of room would block forever, since nothing
        // was sent.
        const ssize_t n = recv(pair[1], got, sizeof got, MSG_DONTWAIT);
        if (room == 79) {
            EXPECT_EQ(n, static_cast<ssize_t>(OUT_MARK - room));
            // A failed recv returns -1, which as a string length would become a huge size, so it
            // is replaced by 0.
            EXPECT_EQ(std::string(got, n > 0 ? n : 0), std::string(OUT_MARK - room, 'q'));
            EXPECT_EQ(queued(), "nd: 7a z\r\n");
        } else {
            EXPECT_EQ(n, -1) << "nothing is written with 80 bytes of room";
            EXPECT_EQ(queued(), std::string(OUT_MARK - room, 'q') + "nd: 7a z\r\n");
        }
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace

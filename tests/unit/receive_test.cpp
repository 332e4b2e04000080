// The receive state machine: client bytes in, bytes queued for the pty and the client
// out, over a real pty pair (raw slave) and real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/common.h"
#include "engine_session.h"
#include "monitor/terminal/terminal.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

using namespace korvind;

namespace {

using korvind_test::bytes;

std::string iac(int command) { return bytes({IAC, command}); }

class ReceiveEngine : public korvind_test::EngineSession {
  protected:
    static void queue_net(const std::string &s) { korvind_test::put_text(net_out, s); }

    static std::string read_all(int fd, int first_wait_ms) {
        std::string got;
        char buf[4096];
        int wait = first_wait_ms;
        for (;;) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (poll(&p, 1, wait) != 1) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            wait = 20;
        }
        return got;
    }

    // What the pty has received so far, and what is still queued for it.
    std::string pty_received() {
        ptyflush();
        EXPECT_TRUE(pty_out.empty());
        return read_all(slave, 100);
    }

    void set_slave_char(int slot, cc_t value) {
        struct termios t {};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        t.c_cc[slot] = value;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
};

// ---- Data decoding ------------------------------------------------------------------------

struct DataCase {
    const char *name;
    std::vector<std::string> reads;  // one entry per read of the socket
    bool binary;                     // the client's BINARY is on
    std::string pty;                 // bytes queued for the pty
    int final_state;
};

const DataCase data_cases[] = {
    {"cr_lf_becomes_cr", {"a\r\nb"}, false, "a\rb", RS_DATA},
    {"cr_nul_becomes_cr", {std::string("a\r\0b", 4)}, false, "a\rb", RS_DATA},
    {"binary_keeps_cr_lf", {"a\r\nb"}, true, "a\r\nb", RS_DATA},
    {"binary_keeps_cr_nul", {std::string("a\r\0b", 4)}, true, std::string("a\r\0b", 4), RS_DATA},
    {"lf_after_cr_in_next_read_dropped", {"a\r", "\nb"}, false, "a\rb", RS_DATA},
    {"cr_at_end_of_read_waits", {"a\r"}, false, "a\r", RS_CR},
    {"cr_cr_lf_becomes_cr_cr", {"\r\r\n"}, false, "\r\r", RS_DATA},
    {"iac_iac_is_one_data_byte", {"x" + iac(IAC) + "y"}, false, "x\xffy", RS_DATA},
    {"iac_iac_split_across_reads", {"x\xff", "\xffy"}, false, "x\xffy", RS_DATA},
    {"cr_then_iac_iac", {"\r" + iac(IAC)}, false, "\r\xff", RS_DATA},
    {"iac_200_ignored", {"a" + iac(200) + "b"}, false, "ab", RS_DATA},
    {"iac_0_ignored", {"a" + iac(0) + "b"}, false, "ab", RS_DATA},
    {"se_nop_ga_outside_suboption_ignored",
     {"a" + iac(SE) + iac(NOP) + iac(GA) + "b"},
     false,
     "ab",
     RS_DATA},
    {"iac_at_end_of_read_waits", {"a\xff"}, false, "a", RS_IAC},
    {"high_bytes_pass", {"\x80\xfe\x01"}, false, "\x80\xfe\x01", RS_DATA},
};

void PrintTo(const DataCase &c, std::ostream *os) { *os << c.name; }

class DataDecoding : public ReceiveEngine, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataDecoding, PtyGetsDecodedBytes) {
    const DataCase &c = GetParam();
    diag_flags = DIAG_OPTIONS;  // none of these may produce a trace line
    if (c.binary) option_state[TELOPT_BINARY] = REMOTE_ON | REMOTE_WANTED;
    for (const std::string &read : c.reads) client_sends(read);
    EXPECT_EQ(pty_queued(), c.pty);
    EXPECT_EQ(receive_state_for_tests(), c.final_state);
    EXPECT_EQ(queued(), "");
}

INSTANTIATE_TEST_SUITE_P(Receive, DataDecoding, ::testing::ValuesIn(data_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Commands split across reads ----------------------------------------------------------

struct SplitCase {
    const char *name;
    std::vector<std::string> reads;
};

const SplitCase split_cases[] = {
    {"after_iac", {"\xff", "\xfd\x01"}},
    {"after_verb", {"\xff\xfd", "\x01"}},
    {"byte_by_byte", {"\xff", "\xfd", "\x01"}},
    {"data_around", {"a\xff", "\xfd\x01z"}},
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class SplitCommand : public ReceiveEngine, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitCommand, DecodedAsOneDoEcho) {
    for (const std::string &read : GetParam().reads) client_sends(read);
    EXPECT_EQ(queued(), bytes({IAC, WILL, TELOPT_ECHO}));
    EXPECT_EQ(option_state[TELOPT_ECHO], LOCAL_ON | LOCAL_WANTED);
    EXPECT_EQ(receive_state_for_tests(), RS_DATA);
}

INSTANTIATE_TEST_SUITE_P(Receive, SplitCommand, ::testing::ValuesIn(split_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Suboption collection -------------------------------------------------------------------
// Code 99 is ignored by the handler, so the buffer shows exactly what was collected.

struct CollectCase {
    const char *name;
    std::string input;
    std::string handed;    // subopt_buf up to subopt_end
    std::string trailing;  // the bytes kept behind it, as far as they fit
};

std::string long_suboption(std::size_t data_bytes) {
    std::string s = iac(SB) + "\x63";
    for (std::size_t i = 1; i < data_bytes; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s + iac(SE);
}

std::string long_data(std::size_t data_bytes) {
    std::string s = "\x63";
    for (std::size_t i = 1; i < data_bytes; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

const CollectCase collect_cases[] = {
    {"ttype_is_vt100", iac(SB) + bytes({24, 0}) + "vt100" + iac(SE), bytes({24, 0}) + "vt100",
     iac(SE)},
    {"empty", iac(SB) + iac(SE), "", iac(SE)},
    {"doubled_iac_stored_once", iac(SB) + "\x63" + iac(IAC) + iac(SE), "\x63\xff", iac(SE)},
    {"509_bytes_whole", long_suboption(509), long_data(509), iac(SE)},
    {"510_bytes_whole", long_suboption(510), long_data(510), iac(SE)},
    {"511_bytes_cut_to_510", long_suboption(511), long_data(510),
     long_data(511).substr(510) + "\xff"},
    {"600_bytes_cut_to_510", long_suboption(600), long_data(510), long_data(512).substr(510)},
    {"ended_by_other_command", iac(SB) + "\x63xy" + iac(NOP), "\x63xy", iac(NOP)},
};

void PrintTo(const CollectCase &c, std::ostream *os) { *os << c.name; }

class SuboptionCollection : public ReceiveEngine,
                            public ::testing::WithParamInterface<CollectCase> {};

TEST_P(SuboptionCollection, HandedDataAndClosingBytes) {
    const CollectCase &c = GetParam();
    // 600 bytes of suboption span more than one read.
    for (std::size_t at = 0; at < c.input.size(); at += 300) client_sends(c.input.substr(at, 300));
    EXPECT_EQ(receive_state_for_tests(), RS_DATA);
    ASSERT_LE(subopt_end, SUBOPT_SIZE - 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(subopt_buf.data()), subopt_end), c.handed);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(subopt_buf.data()) + subopt_end,
                          c.trailing.size()),
              c.trailing);
    EXPECT_EQ(pty_queued(), "");
}

INSTANTIATE_TEST_SUITE_P(Receive, SuboptionCollection, ::testing::ValuesIn(collect_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiveEngine, CommandInsideSuboptionEndsItAndIsDecoded) {
    option_state[TELOPT_TTYPE] = REMOTE_ON | REMOTE_WANTED;
    client_sends(iac(SB) + bytes({24, 0}) + "x" + bytes({IAC, WILL, TELOPT_ECHO}) + "z");
    EXPECT_STREQ(term_type, "x");
    EXPECT_EQ(event_clock.ttype_done, 1);
    EXPECT_EQ(queued(), bytes({IAC, DONT, TELOPT_ECHO}));  // recv_will refused ECHO
    EXPECT_EQ(option_state[TELOPT_ECHO], REMOTE_ON);
    EXPECT_EQ(pty_queued(), "z");
}

TEST_F(ReceiveEngine, SuboptionInsideSuboptionStartsAFreshOne) {
    option_state[TELOPT_TTYPE] = REMOTE_ON | REMOTE_WANTED;
    client_sends(iac(SB) + bytes({24, 0}) + "abcdef" + iac(SB) + bytes({24, 0}) + "Q" + iac(SE));
    EXPECT_STREQ(term_type, "q");
    EXPECT_EQ(event_clock.ttype_done, 2);  // both were handled
    EXPECT_EQ(subopt_end, 3u);
}

TEST_F(ReceiveEngine, SuboptionSplitAcrossReads) {
    option_state[TELOPT_TTYPE] = REMOTE_ON | REMOTE_WANTED;
    for (const std::string &read :
         {iac(SB) + "\x18", std::string("\0VT2", 4), std::string("20\xff"),
          std::string("\xf0"
                      "a")})
        client_sends(read);
    EXPECT_STREQ(term_type, "vt220");
    EXPECT_EQ(pty_queued(), "a");
}

// ---- Room checks ----------------------------------------------------------------------------

TEST_F(ReceiveEngine, StopsWhenPtyOutHasFewerThanTwoBytes) {
    korvind_test::refill(pty_out, OUT_MARK - 1, 'z');
    load_input("ab");
    net_receive();
    EXPECT_EQ(net_in_count, 2);
    EXPECT_EQ(net_in_next, 0u);
    EXPECT_EQ(pty_out.held(), OUT_MARK - 1);

    korvind_test::refill(pty_out, OUT_MARK - 2, 'z');
    net_receive();
    EXPECT_EQ(net_in_count, 1);
    EXPECT_EQ(net_in_next, 1u);
    EXPECT_EQ(pty_queued(), std::string(OUT_MARK - 2, 'z') + "a");
    EXPECT_FALSE(net_receive_waits_for_net_out());
}

// A client that does not read: its socket buffer is full and net_out nearly so.
class StalledClient : public ReceiveEngine {
  protected:
    void SetUp() override {
        ReceiveEngine::SetUp();
        int small = 4096;
        setsockopt(net_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(net_fd, F_SETFL, fcntl(net_fd, F_GETFL) | O_NONBLOCK);
        std::string fill(4096, 'f');
        while (write(net_fd, fill.data(), fill.size()) > 0) {
        }
        for (std::size_t i = 0; i < OUT_CAPACITY - 150; ++i) sent_before.push_back('q');
        queue_net(sent_before);
    }
    std::string sent_before;
};

TEST_F(StalledClient, DecodingPausesBeforeCommandAndResumes) {
    load_input("ab" + bytes({IAC, DO, 40}) + "cd" + bytes({IAC, AYT}));
    net_receive();
    // Data is decoded; the command waits with its byte still in net_in.
    EXPECT_EQ(pty_queued(), "ab");
    EXPECT_EQ(receive_state_for_tests(), RS_IAC);
    EXPECT_EQ(net_in_count, 6);
    EXPECT_TRUE(net_receive_waits_for_net_out());
    EXPECT_LE(net_out.held(), OUT_CAPACITY);
    EXPECT_EQ(queued(), sent_before);

    // Still stalled: a second call makes no progress and loses nothing.
    net_receive();
    EXPECT_EQ(net_in_count, 6);
    EXPECT_TRUE(net_receive_waits_for_net_out());

    // The client reads again: decoding goes on from the waiting byte.
    std::string client = read_all(peer, 100);
    net_receive();
    EXPECT_EQ(net_in_count, 0u);
    EXPECT_FALSE(net_receive_waits_for_net_out());
    EXPECT_EQ(pty_queued(), "abcd");
    EXPECT_LE(net_out.held(), OUT_CAPACITY);

    for (int i = 0; i < 50 && !net_out.empty(); ++i) {
        netflush();
        client += read_all(peer, 10);
    }
    client += read_all(peer, 50);
    // Everything the client gets after the filler: the queued data, then the answers.
    const std::size_t filler = client.find_first_not_of('f');
    ASSERT_NE(filler, std::string::npos);
    EXPECT_EQ(client.substr(filler),
              sent_before + bytes({IAC, WONT, 40}) + "\r\n[korvhost : yes]\r\n");
}

// A command is decoded while at least 200 bytes of net_out are free, the most that one
// command can queue; with one byte less it waits for the client.
TEST_F(StalledClient, CommandNeedsTwoHundredBytesFree) {
    struct Case {
        std::size_t free;
        bool waits;
    };
    for (const Case &c : {Case{200, false}, Case{199, true}}) {
        SCOPED_TRACE(c.free);
        korvind_test::refill(net_out, OUT_CAPACITY - c.free, 'q');
        receive_state_for_tests() = RS_DATA;
        load_input(bytes({IAC, DO, 40}));
        net_receive();
        EXPECT_EQ(net_receive_waits_for_net_out(), c.waits);
        const std::string before(OUT_CAPACITY - c.free, 'q');
        if (c.waits) {
            EXPECT_EQ(net_in_count, 2);  // the IAC is taken, DO and its option wait
            EXPECT_EQ(queued(), before);
        } else {
            EXPECT_EQ(net_in_count, 0u);
            EXPECT_EQ(queued(), before + bytes({IAC, WONT, 40}));
        }
    }
}

// Once the pty is the one short of room, the callers must wait for the pty instead.
TEST_F(StalledClient, PtyShortageTakesOverFromNetOut) {
    load_input(bytes({IAC, NOP}) + "x");
    net_receive();
    EXPECT_TRUE(net_receive_waits_for_net_out());
    korvind_test::refill(pty_out, OUT_MARK - 1, 'z');
    net_receive();
    EXPECT_FALSE(net_receive_waits_for_net_out());
    EXPECT_EQ(net_in_count, 2);
}

TEST_F(StalledClient, PlainDataNeverWaitsForNetOut) {
    client_sends("plain \r\n data");
    EXPECT_EQ(pty_queued(), "plain \r data");
    EXPECT_FALSE(net_receive_waits_for_net_out());
    EXPECT_EQ(queued(), sent_before);
}

TEST_F(StalledClient, SuboptionEndWaitsToo) {
    option_state[TELOPT_TTYPE] = REMOTE_ON | REMOTE_WANTED;
    net_out.clear();
    client_sends(iac(SB) + bytes({24, 0}) + "ansi\xff");
    EXPECT_EQ(receive_state_for_tests(), RS_SB_IAC);
    queue_net(sent_before);

    load_input(bytes({SE}));
    net_receive();
    EXPECT_EQ(net_in_count, 1);
    EXPECT_TRUE(net_receive_waits_for_net_out());
    EXPECT_EQ(term_type, nullptr);

    read_all(peer, 100);
    net_receive();
    EXPECT_EQ(net_in_count, 0u);
    EXPECT_STREQ(term_type, "ansi");
    EXPECT_EQ(receive_state_for_tests(), RS_DATA);
}

// ---- Key commands -----------------------------------------------------------------------------

struct KeyCase {
    const char *name;
    int command;
    bool table_filled;  // load_slc_defaults has run
    int expected;       // byte queued for the pty, -1 for none
};

// Characters of the pty when the table is filled, and the ones it has by the time the
// command arrives: the commands that re-load the modes see the new ones.
constexpr cc_t FILLED_INTR = 0x03, NOW_INTR = 0x13;
constexpr cc_t FILLED_QUIT = 0x1c, NOW_QUIT = 0x11;
constexpr cc_t FILLED_SUSP = 0x1a, NOW_SUSP = 0x12;
constexpr cc_t FILLED_EOF = 0x04, NOW_EOF = 0x14;
constexpr cc_t FILLED_ERASE = 0x7f, NOW_ERASE = 0x08;
constexpr cc_t FILLED_KILL = 0x15, NOW_KILL = 0x0b;
constexpr cc_t FILLED_DISCARD = 0x0f, NOW_DISCARD = 0x0e;

const KeyCase key_cases[] = {
    {"ip_unfilled", IP, false, 127},
    {"brk_unfilled", BREAK, false, 28},
    {"abort_unfilled", ABORT, false, 28},
    {"susp_unfilled", SUSP, false, 26},
    {"eof_unfilled", xEOF, false, 4},
    {"ec_unfilled", EC, false, -1},
    {"el_unfilled", EL, false, -1},
    {"ip_current_char", IP, true, NOW_INTR},
    {"brk_current_char", BREAK, true, NOW_QUIT},
    {"abort_current_char", ABORT, true, NOW_QUIT},
    {"susp_char_as_last_loaded", SUSP, true, FILLED_SUSP},
    {"eof_current_char", xEOF, true, NOW_EOF},
    {"ec_current_char", EC, true, NOW_ERASE},
    {"el_current_char", EL, true, NOW_KILL},
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class KeyCommand : public ReceiveEngine, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyCommand, QueuesThePtysCharacter) {
    const KeyCase &c = GetParam();
    if (c.table_filled) {
        set_slave_char(VINTR, FILLED_INTR);
        set_slave_char(VQUIT, FILLED_QUIT);
        set_slave_char(VSUSP, FILLED_SUSP);
        set_slave_char(VEOF, FILLED_EOF);
        set_slave_char(VERASE, FILLED_ERASE);
        set_slave_char(VKILL, FILLED_KILL);
        set_slave_char(VDISCARD, FILLED_DISCARD);
        load_slc_defaults();
        set_slave_char(VINTR, NOW_INTR);
        set_slave_char(VQUIT, NOW_QUIT);
        set_slave_char(VSUSP, NOW_SUSP);
        set_slave_char(VEOF, NOW_EOF);
        set_slave_char(VERASE, NOW_ERASE);
        set_slave_char(VKILL, NOW_KILL);
        set_slave_char(VDISCARD, NOW_DISCARD);
    }
    client_sends(iac(c.command));
    EXPECT_EQ(pty_queued(), c.expected < 0 ? "" : std::string(1, static_cast<char>(c.expected)));
    EXPECT_EQ(queued(), "");
}

INSTANTIATE_TEST_SUITE_P(Receive, KeyCommand, ::testing::ValuesIn(key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiveEngine, DisabledCharactersQueueZeroOrNothing) {
    load_slc_defaults();
    set_slave_char(VINTR, 0);
    set_slave_char(VERASE, 0);
    set_slave_char(VKILL, 0);
    client_sends(iac(IP) + iac(EC) + iac(EL));
    EXPECT_EQ(pty_received(), std::string(1, '\0'));
}

TEST_F(ReceiveEngine, FlushingKeysWritePendingDataFirstEofQueuesBehind) {
    client_sends("ab" + iac(IP) + "cd" + iac(xEOF));
    // IP flushed "ab" to the pty; EOF queued behind "cd".
    EXPECT_EQ(pty_queued(),
              "\x7f"
              "cd\x04");
    EXPECT_EQ(pty_received(),
              "ab\x7f"
              "cd\x04");
}

TEST_F(ReceiveEngine, EndOfRecordActsAsEofOnlyWhileClientsEorOn) {
    client_sends(iac(EOR));
    EXPECT_EQ(pty_queued(), "");
    // WILL END OF RECORD is refused but recorded on until the client's WONT.
    client_sends(bytes({IAC, WILL, TELOPT_EOR}) + iac(EOR));
    EXPECT_EQ(queued(), bytes({IAC, DONT, TELOPT_EOR}));
    EXPECT_EQ(pty_queued(), "\x04");
    client_sends(bytes({IAC, WONT, TELOPT_EOR}) + iac(EOR));
    EXPECT_EQ(pty_queued(), "\x04");
}

// ---- Abort output, are you there, data mark ------------------------------------------------

TEST_F(ReceiveEngine, AbortOutputKeepsCommandsAndMarksTheDataMark) {
    queue_net("abc" + bytes({IAC, WILL, 3}));
    client_sends(iac(AO));
    EXPECT_EQ(queued(), bytes({IAC, WILL, 3, IAC, DM}));
    ASSERT_TRUE(net_out.marked());
    EXPECT_EQ(net_out.unsent_before_mark(), net_out.pending() - 1);
    EXPECT_EQ(pty_queued(), "");  // no discard character before the table is filled
}

TEST_F(ReceiveEngine, AbortOutputQueuesDiscardCharacterAndTrace) {
    set_slave_char(VDISCARD, 0x0f);
    load_slc_defaults();
    diag_flags = DIAG_OPTIONS;
    queue_net("abc" + bytes({IAC, WILL, 3}));
    client_sends("x" + iac(AO));
    // The "recv IAC AO" line was purged with the data; the DM is followed by its trace.
    EXPECT_EQ(queued(), bytes({IAC, WILL, 3, IAC, DM}) + "kv: send IAC DMARK\r\n");
    ASSERT_TRUE(net_out.marked());
    EXPECT_EQ(queued().substr(net_out.unsent_before_mark() - 1, 2), bytes({IAC, DM}));
    EXPECT_EQ(pty_queued(), "\x0f");
    EXPECT_EQ(pty_received(), "x\x0f");
}

TEST_F(ReceiveEngine, AreYouThereAnswersWithLocalHost) {
    client_sends(iac(AYT));
    EXPECT_EQ(queued(), "\r\n[korvhost : yes]\r\n");

    // The longest host name: 75 bytes of answer.
    net_out.clear();
    std::string host(HOST_NAME_SIZE - 1, 'h');
    std::strcpy(local_host.data(), host.c_str());
    client_sends(iac(AYT));
    EXPECT_EQ(queued(), "\r\n[" + host + " : yes]\r\n");
}

struct TraceCase {
    int command;
    const char *line;  // nullptr: not traced
};

// What the client gets: what left net_out and what is still queued. Bytes wait for the
// pty and their dump is traced; the dump is longer than net_out holds, so a key that
// writes the pty sends its line on the way, before AO's purge of what is still queued.
TEST_F(ReceiveEngine, TracedCommandsAreExactlyTheNamedSeven) {
    const TraceCase cases[] = {
        {DM, "kv: recv IAC DMARK\r\n"},
        {BREAK, "kv: recv IAC BRK\r\n"},
        {IP, "kv: recv IAC IP\r\n"},
        {AO, "kv: recv IAC AO\r\n"},
        {EC, "kv: recv IAC EC\r\n"},
        {EL, "kv: recv IAC EL\r\n"},
        {AYT, "kv: recv IAC AYT\r\n"},
        {xEOF, nullptr},
        {SUSP, nullptr},
        {ABORT, nullptr},
        {EOR, nullptr},
        {SE, nullptr},
        {NOP, nullptr},
        {GA, nullptr},
        {200, nullptr},
    };
    diag_flags = DIAG_OPTIONS | DIAG_PTYDATA;
    urgent_ok = 0;  // AO's IAC DM in a plain write: a socket pair need not carry urgent data
    const std::string for_pty(300, 'p');  // 15 dump lines of 77 bytes
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.command);
        net_out.clear();
        pty_out.clear();
        korvind_test::put_text(pty_out, for_pty);
        client_sends(iac(c.command));
        const std::string got = client_receives();
        if (c.line)
            EXPECT_EQ(got.substr(0, std::strlen(c.line)), c.line);
        else
            EXPECT_EQ(got.find("kv: recv IAC"), std::string::npos) << got;
        read_all(slave, 10);
    }
}

TEST_F(ReceiveEngine, BreakTraceComesBeforeQuitCharacter) {
    diag_flags = DIAG_OPTIONS;
    client_sends(std::string("a").append(iac(BREAK)));
    EXPECT_EQ(queued(), "kv: recv IAC BRK\r\n");
    EXPECT_EQ(pty_queued(), "\x1c");
}

// A TCP pair on loopback: the only kind that carries urgent data.
std::pair<int, int> tcp_pair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return {-1, -1};
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return {-1, -1};
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return {server, client};
}

TEST_F(ReceiveEngine, DataMarkNotesWhetherUrgentDataIsStillPending) {
    close(net_fd);
    close(peer);
    auto [server, client] = tcp_pair();
    ASSERT_GE(server, 0);
    net_fd = server;
    peer = client;

    synch_pending = 1;
    client_sends(iac(DM));
    EXPECT_EQ(synch_pending, 0);

    ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
    struct pollfd p {
        server, POLLPRI, 0
    };
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    client_sends(iac(DM));
    EXPECT_EQ(synch_pending, 1);
    EXPECT_EQ(pty_queued(), "");
}

// ---- A state that cannot arise ----------------------------------------------------------------

TEST_F(ReceiveEngine, UnknownStatePanics) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        receive_state_for_tests() = 42;
        load_input("x");
        net_receive();
        _exit(91);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_all(out[0], 1000), "korvind: panic state=42\n");
    close(out[0]);
}

}  // namespace

// Suboptions from the client, sent through the decoder as the client would send them,
// over a real pty pair and a real socket; and the STATUS report's exact bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/codes.h"
#include "common/common.h"
#include "engine_session.h"
#include "monitor/terminal/terminal.h"
#include "network/output/output.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

using namespace korvind;

namespace {

using korvind_test::bytes;

// IAC SB, the data with every 255 doubled, IAC SE.
std::string suboption(const std::string &data) {
    // The markers are added outside the loop, because their own 255 must stay single for the
    // decoder to take it as a command.
    std::string s = bytes({IAC, SB});
    for (char c : data) {
        s.push_back(c);
        // The cast matters where char is signed: byte 255 would then compare as -1 and not be
        // doubled, and the decoder would read it as the start of a command.
        if (static_cast<unsigned char>(c) == IAC) s.push_back(c);
    }
    return s + bytes({IAC, SE});
}

// What the front end would get for the variable: the record the launch hands to execve.
const char *env(const char *name) { return client_variable(name); }

// Adds one check to the shared session fixture: once the input is consumed, the decoder must be
// back in its plain data state. A suboption that was never closed would otherwise go unnoticed and
// swallow the next input of the same test.
class SuboptionEngine : public korvind_test::EngineSession {
  protected:
    // Every suboption of these tests ends inside the input.
    static void client_sends(const std::string &input) {
        // The qualified call is needed because this function hides the base's function of the same
        // name; without it the call would recurse.
        EngineSession::client_sends(input);
        EXPECT_EQ(receive_state_for_tests(), RS_DATA);
    }
};

// ---- The table: one suboption, what it leaves behind ------------------------------------------

struct SuboptionCase {
    // Also used as the name of the generated test, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    std::uint8_t option_on;  // option whose REMOTE_ON is set first (0: none)
    std::string data;        // between IAC SB and IAC SE, undoubled
    // A plain function pointer, so the lambdas in the table cannot capture anything and look only
    // at global state.
    void (*check)();
};

// Shares its value with option code 0, so a row cannot ask for that option to be turned on.
constexpr std::uint8_t NONE = 0;
// Six characters and 54 more make 60, which is 20 over what is kept. It must stay above the table,
// which copies it during static initialization in order of definition.
const std::string vt100_60 = "VT100-" + std::string(54, 'X');

// Each row starts its data with the option code, mostly followed by a qualifier: 0 is IS, 1 is
// SEND and, for the environment, 2 is INFO. In the environment rows the later bytes are markers
// too: 0 is VALUE, 1 is VAR and 2 is ESC.
const SuboptionCase cases[] = {
    {"empty_changes_nothing", NONE, "",
     [] {
         // The clock moves on when a suboption is stamped, so a count of 0 shows that none was.
         EXPECT_EQ(event_clock.now, 0);
         EXPECT_EQ(term_type, nullptr);
     }},
    {"ttype_is_lower_cased", TELOPT_TTYPE, bytes({24, 0}) + "VT100",
     [] {
         EXPECT_STREQ(term_type, "vt100");
         EXPECT_EQ(event_clock.ttype_done, 1);
     }},
    {"ttype_kept_to_40_characters", TELOPT_TTYPE, bytes({24, 0}) + vt100_60,
     [] { EXPECT_STREQ(term_type, ("vt100-" + std::string(34, 'x')).c_str()); }},
    {"ttype_only_letters_lowered", TELOPT_TTYPE, bytes({24, 0}) + "Ab-9_[Z]",
     [] { EXPECT_STREQ(term_type, "ab-9_[z]"); }},
    {"ttype_is_without_text_is_empty", TELOPT_TTYPE, bytes({24, 0}),
     [] {
         // A null type means that none arrived, while the empty string means that the client sent
         // one without text. The two must stay distinct.
         ASSERT_NE(term_type, nullptr);
         EXPECT_STREQ(term_type, "");
     }},
    {"ttype_send_only_stamps", TELOPT_TTYPE, bytes({24, 1}) + "XY",
     [] {
         // SEND is a request and carries no type, so the XY is not kept, yet the stamp is made.
         EXPECT_EQ(event_clock.ttype_done, 1);
         EXPECT_EQ(term_type, nullptr);
     }},
    {"ttype_without_qualifier_still_stamps", TELOPT_TTYPE, bytes({24}),
     [] { EXPECT_EQ(event_clock.ttype_done, 1); }},
    {"ttype_while_off_ignored", NONE, bytes({24, 0}) + "vt100",
     [] {
         // Without REMOTE_ON the suboption leaves no trace at all, not even the stamp.
         EXPECT_EQ(event_clock.ttype_done, 0);
         EXPECT_EQ(term_type, nullptr);
     }},
    {"tspeed_while_off_ignored", NONE, bytes({32, 0}) + "38400,9600",
     [] {
         EXPECT_EQ(event_clock.tspeed_done, 0);
         // -1 stands for a speed that has not been received, which keeps it apart from a received
         // 0.
         EXPECT_EQ(client_tspeed, -1);
     }},
    {"tspeed_sets_both", TELOPT_TSPEED, bytes({32, 0}) + "38400,9600",
     [] {
         EXPECT_EQ(event_clock.tspeed_done, 1);
         // The transmit speed comes first in the text and the receive speed after the comma.
         EXPECT_EQ(client_tspeed, 38400);
         EXPECT_EQ(client_rspeed, 9600);
     }},
    {"tspeed_without_comma_only_stamps", TELOPT_TSPEED, bytes({32, 0}) + "9600",
     [] {
         EXPECT_EQ(event_clock.tspeed_done, 1);
         // One number alone is not taken as the transmit speed: both values change together or
         // neither does.
         EXPECT_EQ(client_tspeed, -1);
         EXPECT_EQ(client_rspeed, -1);
     }},
    {"tspeed_nothing_after_comma", TELOPT_TSPEED, bytes({32, 0}) + "9600,",
     [] { EXPECT_EQ(client_tspeed, -1); }},
    {"tspeed_not_numbers_give_zero", TELOPT_TSPEED, bytes({32, 0}) + "abc,def",
     [] {
         // Text without digits reads as 0 and is not refused, so it replaces the -1.
         EXPECT_EQ(client_tspeed, 0);
         EXPECT_EQ(client_rspeed, 0);
     }},
    {"tspeed_white_space_and_signs", TELOPT_TSPEED, bytes({32, 0}) + " \t+4800x, -300",
     [] {
         // Leading blanks and a sign are accepted, and reading stops at the x. The second number
         // is still found, because it is looked for after the comma.
         EXPECT_EQ(client_tspeed, 4800);
         EXPECT_EQ(client_rspeed, -300);
     }},
    {"tspeed_clamped_to_int_limits", TELOPT_TSPEED,
     bytes({32, 0}) + "99999999999999999999,-99999999999999999999",
     [] {
         // Numbers beyond the range of int stop at its limits and do not wrap round.
         EXPECT_EQ(client_tspeed, INT_MAX);
         EXPECT_EQ(client_rspeed, INT_MIN);
     }},
    {"tspeed_send_only_stamps", TELOPT_TSPEED, bytes({32, 1}),
     [] {
         EXPECT_EQ(event_clock.tspeed_done, 1);
         EXPECT_EQ(client_tspeed, -1);
     }},
    {"naws_sets_window", TELOPT_NAWS, bytes({31, 0, 80, 0, 24}),
     [] {
         EXPECT_EQ(client_cols, 80);
         EXPECT_EQ(client_rows, 24);
         // A window size is stored without a stamp, so the clock stays at 0.
         EXPECT_EQ(event_clock.now, 0);
     }},
    {"naws_big_endian_with_doubled_iac", TELOPT_NAWS, bytes({31, 1, 255, 255, 1}),
     [] {
         // The high byte comes first: 1 * 256 + 255 is 511, and 255 * 256 + 1 is 65281. Both 255s
         // travel doubled and must count once each.
         EXPECT_EQ(client_cols, 511);
         EXPECT_EQ(client_rows, 65281);
     }},
    {"naws_three_bytes_change_nothing", TELOPT_NAWS, bytes({31, 0, 80, 0}),
     [] { EXPECT_EQ(client_cols, 0); }},
    {"naws_while_off_ignored", NONE, bytes({31, 0, 80, 0, 24}), [] { EXPECT_EQ(client_cols, 0); }},
    {"xdisploc_sets_display_even_when_never_agreed", NONE, bytes({35, 0}) + "host:0",
     [] {
         // Unlike the terminal type and the speeds, the display is taken even though its option
         // was not turned on.
         EXPECT_STREQ(env("DISPLAY"), "host:0");
         EXPECT_EQ(event_clock.xdisploc_done, 1);
     }},
    {"xdisploc_empty_display", NONE, bytes({35, 0}),
     [] {
         // A display sent without text is set to the empty string, which differs from one that is
         // not set.
         ASSERT_NE(env("DISPLAY"), nullptr);
         EXPECT_STREQ(env("DISPLAY"), "");
     }},
    {"xdisploc_ends_at_nul", NONE, bytes({35, 0}) + std::string("ab\0cd", 5),
     [] { EXPECT_STREQ(env("DISPLAY"), "ab"); }},
    {"xdisploc_cut_suboption_stays_inside_buffer", NONE, bytes({35, 0}) + std::string(598, 'd'),
     [] { EXPECT_EQ(std::string(env("DISPLAY")), std::string(508, 'd')); }},
    // A display with a byte outside printable ASCII, or a space, is not exported.
    {"xdisploc_with_line_end_not_exported", NONE, bytes({35, 0}) + "h:0\n$(id)",
     [] {
         EXPECT_EQ(env("DISPLAY"), nullptr);
         // The stamp tells that a reply came, not that its value was accepted.
         EXPECT_EQ(event_clock.xdisploc_done, 1);
     }},
    {"xdisploc_with_space_not_exported", NONE, bytes({35, 0}) + "h:0 x",
     [] { EXPECT_EQ(env("DISPLAY"), nullptr); }},
    {"xdisploc_with_high_byte_not_exported", NONE, bytes({35, 0}) + "h:0" + bytes({0xe9}),
     [] { EXPECT_EQ(env("DISPLAY"), nullptr); }},
    {"environ_display_with_escape_not_exported", NONE,
     bytes({36, 0, 1}) + "DISPLAY" + bytes({0}) + "h:0" + bytes({27}) + "]2;x" + bytes({1}) +
         "USER" + bytes({0}) + "bob",
     [] {
         // The escape byte rules out DISPLAY alone; decoding goes on and USER, sent after it, is
         // kept.
         EXPECT_EQ(env("DISPLAY"), nullptr);
         EXPECT_STREQ(env("USER"), "bob");
     }},
    {"xdisploc_send_ignored", NONE, bytes({35, 1}) + "host:0",
     [] {
         EXPECT_EQ(env("DISPLAY"), nullptr);
         EXPECT_EQ(event_clock.xdisploc_done, 0);
     }},
    {"environ_sets_and_removes", NONE,
     bytes({36, 0, 1}) + "USER" + bytes({0}) + "bob" + bytes({1}) + "LOGNAME",
     [] {
         EXPECT_STREQ(env("USER"), "bob");
         // A VAR without a VALUE leaves the name undefined, even though Effects has put LOGNAME
         // into the process's environment beforehand.
         EXPECT_EQ(env("LOGNAME"), nullptr);
         EXPECT_EQ(event_clock.environ_done, 1);
     }},
    {"environ_name_not_allowed_dropped", NONE, bytes({36, 0, 1}) + "HOME" + bytes({0}) + "/tmp",
     [] { EXPECT_EQ(env("HOME"), nullptr); }},
    {"environ_empty_value", NONE, bytes({36, 0, 1}) + "USER" + bytes({0}),
     [] {
         ASSERT_NE(env("USER"), nullptr);
         EXPECT_STREQ(env("USER"), "");
     }},
    {"environ_without_var_only_stamps", NONE, bytes({36, 0}) + "USER" + bytes({0}) + "x",
     [] {
         // No VAR marker comes before the name, so the text is skipped and no variable results,
         // but the reply is still stamped.
         EXPECT_EQ(env("USER"), nullptr);
         EXPECT_EQ(event_clock.environ_done, 1);
     }},
    {"environ_bytes_before_var_ignored", NONE,
     bytes({36, 0}) + "zz" + bytes({1}) + "USER" + bytes({0}) + "q",
     [] { EXPECT_STREQ(env("USER"), "q"); }},
    {"environ_info_sets_without_stamp", NONE, bytes({36, 2, 1}) + "USER" + bytes({0}) + "x",
     [] {
         EXPECT_STREQ(env("USER"), "x");
         // INFO is an update the client sends by itself, so it sets the variable but does not
         // count as the reply.
         EXPECT_EQ(event_clock.environ_done, 0);
     }},
    {"environ_send_ignored", NONE, bytes({36, 1, 1}) + "USER" + bytes({0}) + "x",
     [] {
         EXPECT_EQ(env("USER"), nullptr);
         EXPECT_EQ(event_clock.environ_done, 0);
     }},
    // The escaped VAR is a byte of the name "X\x01USER", which is not allowed; taken as a
    // marker it would start USER with the value x. The variable after it is decoded.
    {"environ_escaped_var_inside_name", NONE,
     bytes({36, 0, 1}) + "X" + bytes({2, 1}) + "USER" + bytes({0}) + "x" + bytes({1}) + "LOGNAME" +
         bytes({0}) + "y",
     [] {
         EXPECT_EQ(env("USER"), nullptr);
         EXPECT_STREQ(env("LOGNAME"), "y");
     }},
    {"environ_escape_keeps_byte_literally", NONE,
     bytes({36, 0, 1}) + "USER" + bytes({0}) + "a" + bytes({2, 2}) + "b" + bytes({2, 0}),
     [] {
         // The literal is in two parts because "\x02b" would be read as the single byte 0x2b. The
         // escaped 0 at the end of the input is a NUL in the value, so the C string ends after the
         // b.
         EXPECT_STREQ(env("USER"),
                      "a\x02"
                      "b");
     }},
    {"environ_second_value_replaces_first", NONE,
     bytes({36, 0, 1}) + "USER" + bytes({0}) + "first" + bytes({0}) + "second",
     [] { EXPECT_STREQ(env("USER"), "second"); }},
    {"environ_trailing_esc_dropped", NONE,
     bytes({36, 0, 1}) + "USER" + bytes({0}) + "bob" + bytes({2}),
     [] { EXPECT_STREQ(env("USER"), "bob"); }},
    {"environ_several_variables", NONE,
     bytes({36, 0, 1}) + "TERM" + bytes({0}) + "xterm" + bytes({1}) + "DISPLAY" + bytes({0}) +
         "d:1" + bytes({1}) + "SHELL" + bytes({0}) + "/bin/x" + bytes({1}) + "POSIXLY_CORRECT" +
         bytes({0}) + "1",
     [] {
         EXPECT_STREQ(env("TERM"), "xterm");
         EXPECT_STREQ(env("DISPLAY"), "d:1");
         EXPECT_STREQ(env("POSIXLY_CORRECT"), "1");
         // SHELL is not a name the client may set, so the record must not hold the value sent; a
         // null result passes as well.
         EXPECT_STRNE(env("SHELL"), "/bin/x");
     }},
    {"lflow_suboption_ignored", TELOPT_LFLOW, bytes({33, 1}),
     [] {
         EXPECT_EQ(flow_mode, 0);
         EXPECT_EQ(event_clock.now, 0);
     }},
};

// Lets a failing row be reported by its name and not as a dump of the structure's bytes.
void PrintTo(const SuboptionCase &c, std::ostream *os) { *os << c.name; }

// Uses WithParamInterface because the engine fixture already brings in the test base class;
// TestWithParam would bring in a second one.
class SuboptionTable : public SuboptionEngine,
                       public ::testing::WithParamInterface<SuboptionCase> {};

TEST_P(SuboptionTable, Effects) {
    const SuboptionCase &c = GetParam();
    setenv("LOGNAME", "before", 1);
    // The option is switched on directly in the table of states, without negotiation, so no answer
    // of that kind can end up in net_out and spoil the check that it is empty.
    if (c.option_on != NONE) option_state[c.option_on] = REMOTE_ON | REMOTE_WANTED;
    client_sends(suboption(c.data));
    c.check();
    EXPECT_TRUE(net_out.empty());  // nothing is answered
}

INSTANTIATE_TEST_SUITE_P(Suboption, SuboptionTable, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Effects on the pty ------------------------------------------------------------------------

TEST_F(SuboptionEngine, WindowSizeReachesThePtyAtOnce) {
    option_state[TELOPT_NAWS] = REMOTE_ON | REMOTE_WANTED;
    client_sends(suboption(bytes({31, 0, 132, 0, 50})));
    struct winsize ws {};
    // The size is asked for at the slave side, where a program on the terminal would see it.
    ASSERT_EQ(ioctl(slave, TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_EQ(ws.ws_row, 50);
    // The suboption carries only columns and rows, so the pixel sizes must be zero and not
    // leftover bytes.
    EXPECT_EQ(ws.ws_xpixel, 0);
    EXPECT_EQ(ws.ws_ypixel, 0);
}

TEST_F(SuboptionEngine, SpeedsReachThePtyAtOnce) {
    option_state[TELOPT_TSPEED] = REMOTE_ON | REMOTE_WANTED;
    client_sends(suboption(bytes({32, 0}) + "38400,9600"));
    struct termios t = slave_modes();
    // A client transmitting at 38400 is expected to leave the pty at B9600, whereas the 4800 sent
    // below arrives unchanged.
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

    // The platform's termios keeps one speed for both directions; the output speed is
    // set last, so the transmit speed is the one the pty ends up with.
    client_sends(suboption(bytes({32, 0}) + "4800,300"));
    // Both numbers are remembered as sent, even though the pty can hold only one of them.
    EXPECT_EQ(client_tspeed, 4800);
    EXPECT_EQ(client_rspeed, 300);
    t = slave_modes();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B4800));

    client_sends(suboption(bytes({32, 0}) + "abc,def"));
    t = slave_modes();
    // Unreadable numbers become 0 and still reach the pty, as B0, replacing the 4800 set before.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B0));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B0));
}

// The speed reader stops at the end of the suboption, whatever lies behind it.
TEST_F(SuboptionEngine, SpeedReadingStopsAtSuboptionEnd) {
    option_state[TELOPT_TSPEED] = REMOTE_ON | REMOTE_WANTED;
    const std::string data = bytes({32, 0}) + "96,48";
    // The buffer is filled by hand because the decoder would put the end right after the data, and
    // then nothing would lie behind it to be read by mistake.
    std::memcpy(subopt_buf.data(), data.data(), data.size());
    subopt_next = 0;
    // The data has seven bytes and the end is set at 6, so the reader may see "96,4" but not the
    // 8.
    subopt_end = data.size() - 1;  // the last digit lies past the end
    // A true result means that work is left over, so handling must be continued until it returns
    // false; the values are complete only then.
    for (bool more = handle_suboption(); more;) more = continue_suboption();
    EXPECT_EQ(client_tspeed, 96);
    EXPECT_EQ(client_rspeed, 4);
}

// ---- Names a client may set
// ----------------------------------------------------------------------

TEST(EnvNameAllowed, ExactlyTheFiveNames) {
    // The refused names are mostly near misses: other case, one letter more or less, a trailing
    // space, or an added "=x". Only a comparison of the whole name passes them all.
    const struct {
        const char *name;
        bool allowed;
    } names[] = {
        {"TERM", true},    {"DISPLAY", true},         {"USER", true},
        {"LOGNAME", true}, {"POSIXLY_CORRECT", true}, {"", false},
        {"term", false},   {"User", false},           {"USERS", false},
        {"USE", false},    {"TERM ", false},          {"LD_PRELOAD", false},
        {"PATH", false},   {"POSIXLY", false},        {"DISPLAY=x", false},
    };
    for (const auto &n : names) EXPECT_EQ(env_name_allowed(n.name), n.allowed) << n.name;
}

// ---- STATUS
// -----------------------------------------------------------------------------------------

TEST_F(SuboptionEngine, StatusSendWhileStatusOffSendsNothing) {
    // Wanting the option is not enough: the report goes out only once LOCAL_ON is set.
    option_state[TELOPT_STATUS] = LOCAL_WANTED;
    client_sends(suboption(bytes({5, 1})));
    EXPECT_EQ(client_receives(), "");
}

TEST_F(SuboptionEngine, StatusReportExactBytes) {
    // The report lists wanted states. STATUS has only LOCAL_ON here, which permits the report but
    // leaves option 5 itself out of it.
    option_state[TELOPT_STATUS] = LOCAL_ON;
    option_state[TELOPT_ECHO] = LOCAL_WANTED;
    option_state[TELOPT_SGA] = LOCAL_WANTED;
    option_state[TELOPT_TTYPE] = REMOTE_WANTED;
    client_sends(suboption(bytes({5, 1})));
    // After IAC SB STATUS IS come pairs of a verb and a code: 251 is WILL for a local option and
    // 253 is DO for a remote one. 255 240 closes the report.
    EXPECT_EQ(client_receives(), bytes({255, 250, 5, 0, 251, 1, 251, 3, 253, 24, 255, 240}));
}

TEST_F(SuboptionEngine, StatusReportCoversCodesUpTo38AndFlowState) {
    option_state[TELOPT_STATUS] = LOCAL_ON | LOCAL_WANTED;
    // An option wanted on both sides gives two pairs, WILL 0 and then DO 0.
    option_state[0] = LOCAL_WANTED | REMOTE_WANTED;
    option_state[TELOPT_LFLOW] = REMOTE_ON | REMOTE_WANTED;
    option_state[38] = LOCAL_WANTED;
    option_state[39] = LOCAL_WANTED | REMOTE_WANTED;  // beyond the report
    option_state[200] = LOCAL_WANTED;
    // With flow control on, the pairs are followed by 250 33 1 240, which holds this value. The
    // 240 inside has no 255 before it; only the one at the very end does.
    flow_mode = 1;
    client_sends(suboption(bytes({5, 1})));
    EXPECT_EQ(client_receives(), bytes({255, 250, 5,   0,  251, 0,  253, 0,   251, 5,
                                        253, 33,  251, 38, 250, 33, 1,   240, 255, 240}));
}

TEST_F(SuboptionEngine, StatusQualifierOtherThanSendIgnored) {
    option_state[TELOPT_STATUS] = LOCAL_ON | LOCAL_WANTED;
    client_sends(suboption(bytes({5, 0})));
    // Here the option code stands alone, so there is no qualifier byte to read.
    client_sends(suboption(bytes({5})));
    EXPECT_EQ(client_receives(), "");
}

// ---- Traces
// --------------------------------------------------------------------------------------

TEST_F(SuboptionEngine, EmptySuboptionIsTraced) {
    diag_flags = DIAG_OPTIONS;
    client_sends(suboption(""));
    EXPECT_EQ(client_receives(), "kv: recv suboption (Empty suboption?\?\?)");
    EXPECT_EQ(event_clock.now, 0);
}

TEST_F(SuboptionEngine, StatusReportFollowedByItsTrace) {
    diag_flags = DIAG_OPTIONS;
    option_state[TELOPT_STATUS] = LOCAL_ON | LOCAL_WANTED;
    client_sends(suboption(bytes({5, 1})));
    // Only LOCAL_WANTED is set, so the report holds the single pair 251 5.
    const std::string report = bytes({255, 250, 5, 0, 251, 5, 255, 240});
    const std::string got = client_receives();
    const std::string received_trace = "kv: recv suboption STATUS SEND\r\n";
    // Checked as an assertion because the offsets below build on this length, and substr throws
    // when its start lies past the end.
    ASSERT_EQ(got.substr(0, received_trace.size()), received_trace);
    EXPECT_EQ(got.substr(received_trace.size(), report.size()), report);
    EXPECT_EQ(got.substr(received_trace.size() + report.size()),
              "kv: send suboption STATUS IS\r\n WILL STATUS\r\n\r\n");
}

}  // namespace

// Under the report trace every write of net_out shows as "kv: netflush N chars", so the
// client sees where the option engine's answers and traces went out, in what order.
TEST_F(SuboptionEngine, AnswersAndTracesGoOutWhereTheyAlwaysHave) {
    using namespace std::string_literals;  // the reports hold a NUL
    // Each count covers what was queued at that write and not the report line itself. The 20 is
    // the host's answer of 16 characters with a line end on either side, and the 14 is the status
    // report from its first 0xff to its 0xf0.
    const struct {
        const char *name;
        int trace;
        std::string input;
        std::string expected;
    } steps[] = {
        // The answers to a setting go out before anything that follows it.
        {"window size", DIAG_REPORT, suboption(bytes({31, 0, 80, 0, 24})) + bytes({IAC, AYT}),
         "abkv: netflush 2 chars\r\n\r\n[korvhost : yes]\r\nkv: netflush 20 chars\r\n"s},
        {"speeds", DIAG_REPORT, suboption(bytes({32, 0}) + "9600,4800") + bytes({IAC, AYT}),
         "abkv: netflush 2 chars\r\n\r\n[korvhost : yes]\r\nkv: netflush 20 chars\r\n"s},
        {"status", DIAG_REPORT, suboption(bytes({5, 1})),
         "abkv: netflush 2 chars\r\n\xff\xfa\x05\x00\xfb\x05\xfd\x18\xfd\x1f\xfd \xff\xf0kv: "
         "netflush 14 chars\r\n"s},
        {"window size, options traced", DIAG_REPORT | DIAG_OPTIONS,
         suboption(bytes({31, 0, 132, 0, 50})),
         "abkv: netflush 2 chars\r\nkv: recv suboption NAWS 0 132 (132) 0 50 (50)\r\nkv: netflush "
         "47 chars\r\n"s},
        {"status, options traced", DIAG_REPORT | DIAG_OPTIONS, suboption(bytes({5, 1})),
         "abkv: netflush 2 chars\r\nkv: recv suboption STATUS SEND\r\nkv: netflush 32 "
         "chars\r\n\xff\xfa\x05\x00\xfb\x05\xfd\x18\xfd\x1f\xfd \xff\xf0kv: netflush 14 "
         "chars\r\nkv: send suboption STATUS IS\r\n WILL STATUS\r\n DO TERMINAL TYPE\r\n DO "
         "NAWS\r\n DO TSPEED\r\n\r\nkv: netflush 87 chars\r\n"s},
        {"type, options traced", DIAG_REPORT | DIAG_OPTIONS, suboption(bytes({24, 0}) + "VT100"),
         "abkv: netflush 2 chars\r\nkv: recv suboption TERMINAL-TYPE IS \"VT100\"\r\nkv: netflush "
         "45 chars\r\n"s},
        {"two in one read, options traced", DIAG_REPORT | DIAG_OPTIONS,
         suboption(bytes({31, 0, 90, 0, 30})) + "z" + suboption(bytes({5, 1})),
         "abkv: netflush 2 chars\r\nkv: recv suboption NAWS 0 90 (90) 0 30 (30)\r\nkv: netflush 45 "
         "chars\r\nkv: recv suboption STATUS SEND\r\nkv: netflush 32 "
         "chars\r\n\xff\xfa\x05\x00\xfb\x05\xfd\x18\xfd\x1f\xfd \xff\xf0kv: netflush 14 "
         "chars\r\nkv: send suboption STATUS IS\r\n WILL STATUS\r\n DO TERMINAL TYPE\r\n DO "
         "NAWS\r\n DO TSPEED\r\n\r\nkv: netflush 87 chars\r\n"s},
    };
    // Set once for all steps. These three options supply the DO entries 0x18, 0x1f and 0x20 of the
    // status reports, and STATUS on the next line supplies WILL 5.
    for (int option : {TELOPT_NAWS, TELOPT_TSPEED, TELOPT_TTYPE})
        option_state[option] |= REMOTE_ON | REMOTE_WANTED;
    option_state[TELOPT_STATUS] |= LOCAL_ON | LOCAL_WANTED;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // The trace flags are set before anything is queued, so the first flush of the step is
        // already reported in the form the step expects.
        diag_flags = step.trace;
        net_out_put("ab", 2);  // queued before the input, so the first flush has a count
        client_sends(step.input);
        // Reading the answer here also empties the socket; bytes left by one step would show up at
        // the front of the next one's result.
        EXPECT_EQ(client_receives(), step.expected);
    }
}

// Option negotiation: the four senders and receivers over a real pty pair and a real
// socket, observed through the bytes queued in net_out (or read by the client) and the
// option table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/codes.h"
#include "engine_session.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "sandbox.h"

using namespace korvind;

namespace {

using korvind_test::bytes;

// Builds the three bytes of one option command. The same helper makes the client's input and the
// expected replies, so cmd(DO, 40) as input pairs with cmd(WONT, 40) as the refusal.
std::string cmd(int verb, int option) { return bytes({IAC, verb, option}); }

// A connection of the daemon's own: the pty master as pty_fd (slave kept open, raw), one
// end of a socket pair as net_fd, and the process-wide records at their start values.
class NegotiationEngine : public korvind_test::EngineSession {
  protected:
    // Empties the queue and nothing else: the counters and option bits that a setup step left
    // behind stay, so a later queued() shows just the answers to the input that follows.
    static void forget_queued() { net_out.clear(); }

    // False on a timeout or a failed poll. True can also mean a hang-up without data, so the
    // caller still has to check what read returns.
    static bool poll_readable(int fd, int ms) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        return poll(&p, 1, ms) == 1;
    }
};

// ---- Decision tables: one row per client announcement and the state it meets ----------

struct NegotiationCase {
    const char *name;
    // A plain function pointer, so the lambdas in the rows cannot capture; they work on the
    // process-wide tables directly.
    void (*before)();     // the table as it stands when the input arrives
    std::string input;    // client bytes
    // Compared for exact equality, so an empty string asserts that the input is absorbed without
    // an answer.
    std::string replies;  // bytes queued in net_out in answer
    void (*check)();      // the table afterwards
};

// Returns the whole byte, local and remote bits together. Comparing it with REMOTE_ON |
// REMOTE_WANTED therefore also proves that both local bits are clear.
std::uint8_t st(int option) { return option_state[option]; }

const NegotiationCase negotiation_cases[] = {
    {"do_timing_mark_answered_each_time_and_never_on", [] {},
     cmd(DO, TELOPT_TM) + cmd(DO, TELOPT_TM), cmd(WILL, TELOPT_TM) + cmd(WILL, TELOPT_TM),
     [] {
         // Each DO gets its WILL, but no bit and no count is left behind. If LOCAL_ON and
         // LOCAL_WANTED stayed set, the second DO would look like a repeat for an agreed option,
         // which gets no reply.
         EXPECT_EQ(st(TELOPT_TM) & (LOCAL_ON | LOCAL_WANTED), 0);
         EXPECT_EQ(will_wont_outstanding[TELOPT_TM], 0);
     }},
    {"unsolicited_will_timing_mark_ignored", [] {}, cmd(WILL, TELOPT_TM), "",
     [] {
         EXPECT_EQ(st(TELOPT_TM), 0);
         EXPECT_EQ(do_dont_outstanding[TELOPT_TM], 0);
     }},
    {"do_unsupported_refused_and_recorded_on", [] {}, cmd(DO, 40), cmd(WONT, 40),
     [] {
         // The refusing WONT counts as a command awaiting its answer. LOCAL_ON without
         // LOCAL_WANTED records that the client has asked for the option while this side does not
         // want it.
         EXPECT_EQ(will_wont_outstanding[40], 1);
         EXPECT_EQ(st(40), LOCAL_ON);
     }},
    {"dont_acknowledging_refusal_absorbed", [] {}, cmd(DO, 40) + cmd(DONT, 40), cmd(WONT, 40),
     [] {
         // The DONT is the answer to the WONT: the count goes from 1 to 0, LOCAL_ON is cleared and
         // nothing is sent, which ends the exchange.
         EXPECT_EQ(will_wont_outstanding[40], 0);
         EXPECT_EQ(st(40), 0);
     }},
    {"will_echo_answering_do_echo_sends_nothing", [] { send_do(TELOPT_ECHO, Origin::request); },
     cmd(WILL, TELOPT_ECHO), "",
     [] {
         EXPECT_EQ(urgent_ok, 0);
         // The setup's send_do left REMOTE_WANTED and a count of 1. The WILL uses up that count
         // and adds REMOTE_ON, and since the option was already wanted no second DO goes out.
         EXPECT_EQ(st(TELOPT_ECHO), REMOTE_ON | REMOTE_WANTED);
         EXPECT_EQ(do_dont_outstanding[TELOPT_ECHO], 0);
     }},
    {"repeated_will_echo_answered_with_dont", [] { send_do(TELOPT_ECHO, Origin::request); },
     cmd(WILL, TELOPT_ECHO) + cmd(WILL, TELOPT_ECHO), cmd(DONT, TELOPT_ECHO),
     [] {
         // The first WILL answers the DO; the second meets a count of 0 and is taken as an offer
         // of the client's own. The DONT drops REMOTE_WANTED at once, while REMOTE_ON stays until
         // the client confirms, hence the count of 1.
         EXPECT_EQ(st(TELOPT_ECHO), REMOTE_ON);
         EXPECT_EQ(do_dont_outstanding[TELOPT_ECHO], 1);
     }},
    {"wont_echo_refusing_do_echo_allows_urgent",
     [] {
         send_do(TELOPT_ECHO, Origin::request);
         // Cleared after the request so that the 1 checked below can come from nothing but the
         // WONT.
         urgent_ok = 0;
     },
     cmd(WONT, TELOPT_ECHO), "",
     [] {
         EXPECT_EQ(urgent_ok, 1);
         EXPECT_EQ(st(TELOPT_ECHO), 0);
     }},
    {"unsolicited_will_echo_refused", [] {}, cmd(WILL, TELOPT_ECHO), cmd(DONT, TELOPT_ECHO),
     [] {
         EXPECT_EQ(urgent_ok, 0);
         EXPECT_EQ(st(TELOPT_ECHO), REMOTE_ON);
         EXPECT_EQ(do_dont_outstanding[TELOPT_ECHO], 1);
     }},
    {"wont_ttype_refusing_do_stamps_ttype_done", [] { send_do(TELOPT_TTYPE, Origin::request); },
     cmd(WONT, TELOPT_TTYPE), "",
     [] {
         // The refusal advances the event clock from 0 to 1 and stamps that value, so the wait for
         // the terminal type is over although no type will come.
         EXPECT_EQ(event_clock.ttype_done, 1);
         EXPECT_EQ(event_clock.now, 1);
         EXPECT_EQ(st(TELOPT_TTYPE), 0);
     }},
    {"wont_refusals_stamp_their_waits",
     [] {
         for (int o : {TELOPT_TSPEED, TELOPT_XDISPLOC, TELOPT_ENVIRON}) send_do(o, Origin::request);
     },
     cmd(WONT, TELOPT_TSPEED) + cmd(WONT, TELOPT_XDISPLOC) + cmd(WONT, TELOPT_ENVIRON), "",
     [] {
         // The clock ticks once per refusal, so the stamps 1, 2 and 3 follow the order of arrival.
         // ttype_done stays 0 because that option was not part of the input.
         EXPECT_EQ(event_clock.tspeed_done, 1);
         EXPECT_EQ(event_clock.xdisploc_done, 2);
         EXPECT_EQ(event_clock.environ_done, 3);
         EXPECT_EQ(event_clock.ttype_done, 0);
     }},
    {"dont_sga_while_agreed_acknowledged_and_offered_again",
     [] { option_state[TELOPT_SGA] = LOCAL_ON | LOCAL_WANTED; }, cmd(DONT, TELOPT_SGA),
     cmd(WONT, TELOPT_SGA) + cmd(WILL, TELOPT_SGA),
     [] {
         EXPECT_EQ(sga_retry, 1);
         // Two replies but one count: the WONT merely acknowledges the DONT, while the WILL is a
         // new offer awaiting an answer. The option is thus wanted again but not yet on.
         EXPECT_EQ(st(TELOPT_SGA), LOCAL_WANTED);
         EXPECT_EQ(will_wont_outstanding[TELOPT_SGA], 1);
     }},
    {"dont_refusing_renewed_sga_offer_ends_exchange",
     [] { option_state[TELOPT_SGA] = LOCAL_ON | LOCAL_WANTED; },
     cmd(DONT, TELOPT_SGA) + cmd(DONT, TELOPT_SGA), cmd(WONT, TELOPT_SGA) + cmd(WILL, TELOPT_SGA),
     [] {
         // The second DONT answers the renewed offer, taking the count from 1 to 0. With sga_retry
         // already at 1 no third offer follows, which keeps a client that insists on refusing from
         // causing an endless exchange.
         EXPECT_EQ(sga_retry, 0);
         EXPECT_EQ(st(TELOPT_SGA), 0);
         EXPECT_EQ(will_wont_outstanding[TELOPT_SGA], 0);
     }},
    {"do_sga_of_clients_own_accord_resets_retry", [] { sga_retry = 1; }, cmd(DO, TELOPT_SGA),
     cmd(WILL, TELOPT_SGA),
     [] {
         // No offer was outstanding, so this DO is a fresh request from the client and makes a
         // later renewed offer possible again. The next row has the same DO with an offer
         // outstanding, and there the mark stays.
         EXPECT_EQ(sga_retry, 0);
         EXPECT_EQ(st(TELOPT_SGA), LOCAL_ON | LOCAL_WANTED);
     }},
    {"do_answering_renewed_sga_offer_keeps_retry",
     [] {
         sga_retry = 1;
         send_will(TELOPT_SGA, Origin::request);
     },
     cmd(DO, TELOPT_SGA), "",
     [] {
         EXPECT_EQ(sga_retry, 1);
         EXPECT_EQ(st(TELOPT_SGA), LOCAL_ON | LOCAL_WANTED);
     }},
    {"single_will_uses_up_two_outstanding_answers",
     [] {
         option_state[TELOPT_NAWS] = REMOTE_ON;
         do_dont_outstanding[TELOPT_NAWS] = 2;
     },
     cmd(WILL, TELOPT_NAWS), cmd(DO, TELOPT_NAWS),
     [] {
         // The option was already on, so one WILL takes the count from 2 to 0 instead of 1. It
         // then counts as a new offer, and as REMOTE_WANTED was clear it is accepted with a DO.
         EXPECT_EQ(do_dont_outstanding[TELOPT_NAWS], 0);
         EXPECT_EQ(st(TELOPT_NAWS), REMOTE_ON | REMOTE_WANTED);
     }},
    {"answer_still_outstanding_only_recorded",
     [] {
         option_state[TELOPT_NAWS] = REMOTE_WANTED;
         do_dont_outstanding[TELOPT_NAWS] = 2;
     },
     cmd(WILL, TELOPT_NAWS), "",
     [] {
         // Unlike the row before, the option was not on at the start, so the WILL uses up one
         // answer, 2 to 1. While one is still due, the state is recorded and no reply is sent.
         EXPECT_EQ(do_dont_outstanding[TELOPT_NAWS], 1);
         EXPECT_EQ(st(TELOPT_NAWS), REMOTE_ON | REMOTE_WANTED);
     }},
    {"unsolicited_will_lflow_accepted_flow_chars_default",
     [] {
         slc_table[SLC_XON].default_flag = SLC_VARIABLE | SLC_FLUSHOUT;
         slc_table[SLC_XOFF].default_flag = SLC_CANTCHANGE | SLC_ACK;
     },
     cmd(WILL, TELOPT_LFLOW), cmd(DO, TELOPT_LFLOW),
     [] {
         // Just the support level is replaced: SLC_VARIABLE and SLC_CANTCHANGE both become
         // SLC_DEFAULT, while the flush and acknowledge bits beside it are kept. SLC_IP shows that
         // other functions are left alone.
         EXPECT_EQ(slc_table[SLC_XON].default_flag, SLC_DEFAULT | SLC_FLUSHOUT);
         EXPECT_EQ(slc_table[SLC_XOFF].default_flag, SLC_DEFAULT | SLC_ACK);
         EXPECT_EQ(slc_table[SLC_IP].default_flag, 0);
         EXPECT_EQ(st(TELOPT_LFLOW), REMOTE_ON | REMOTE_WANTED);
     }},
    {"wont_lflow_refusing_do_sends_nothing_flow_chars_cantchange",
     [] {
         send_do(TELOPT_LFLOW, Origin::request);
         slc_table[SLC_XON].default_flag = SLC_DEFAULT | SLC_FLUSHIN;
         slc_table[SLC_XOFF].default_flag = SLC_VARIABLE;
     },
     cmd(WONT, TELOPT_LFLOW), "",
     [] {
         // The reverse of the accepted case: without the client's flow control both levels drop to
         // SLC_CANTCHANGE, again with the modifier bits kept.
         EXPECT_EQ(slc_table[SLC_XON].default_flag, SLC_CANTCHANGE | SLC_FLUSHIN);
         EXPECT_EQ(slc_table[SLC_XOFF].default_flag, SLC_CANTCHANGE);
         EXPECT_EQ(st(TELOPT_LFLOW), 0);
     }},
    {"offers_the_server_accepts", [] {},
     cmd(WILL, TELOPT_SGA) + cmd(WILL, TELOPT_TTYPE) + cmd(WILL, TELOPT_NAWS) +
         cmd(WILL, TELOPT_TSPEED) + cmd(WILL, TELOPT_XDISPLOC) + cmd(WILL, TELOPT_ENVIRON) +
         cmd(DO, TELOPT_STATUS),
     cmd(DO, TELOPT_SGA) + cmd(DO, TELOPT_TTYPE) + cmd(DO, TELOPT_NAWS) + cmd(DO, TELOPT_TSPEED) +
         cmd(DO, TELOPT_XDISPLOC) + cmd(DO, TELOPT_ENVIRON) + cmd(WILL, TELOPT_STATUS),
     [] {
         for (int o : {TELOPT_SGA, TELOPT_TTYPE, TELOPT_NAWS, TELOPT_TSPEED, TELOPT_XDISPLOC,
                       TELOPT_ENVIRON})
             EXPECT_EQ(st(o), REMOTE_ON | REMOTE_WANTED) << o;
         EXPECT_EQ(st(TELOPT_STATUS), LOCAL_ON | LOCAL_WANTED);
         // Accepting an offer is a reply and starts nothing that awaits an answer, so the counts
         // must be 0 for the whole range of codes, not just those in the input.
         for (int o = 0; o < 256; ++o) {
             EXPECT_EQ(do_dont_outstanding[o], 0) << o;
             EXPECT_EQ(will_wont_outstanding[o], 0) << o;
         }
     }},
    {"requests_the_server_refuses", [] {},
     cmd(WILL, TELOPT_STATUS) + cmd(DO, TELOPT_TTYPE) + cmd(DO, TELOPT_LFLOW) +
         cmd(WILL, TELOPT_LOGOUT),
     cmd(DONT, TELOPT_STATUS) + cmd(WONT, TELOPT_TTYPE) + cmd(WONT, TELOPT_LFLOW) +
         cmd(DONT, TELOPT_LOGOUT),
     [] {
         // Refusals are counted, unlike acceptances, because the client is expected to acknowledge
         // each with WONT or DONT.
         EXPECT_EQ(do_dont_outstanding[TELOPT_STATUS], 1);
         EXPECT_EQ(will_wont_outstanding[TELOPT_TTYPE], 1);
         EXPECT_EQ(will_wont_outstanding[TELOPT_LFLOW], 1);
         EXPECT_EQ(do_dont_outstanding[TELOPT_LOGOUT], 1);
     }},
    {"withdrawal_of_agreed_option_acknowledged",
     [] {
         option_state[TELOPT_NAWS] = REMOTE_ON | REMOTE_WANTED;
         option_state[TELOPT_STATUS] = LOCAL_ON | LOCAL_WANTED;
     },
     cmd(WONT, TELOPT_NAWS) + cmd(DONT, TELOPT_STATUS),
     cmd(DONT, TELOPT_NAWS) + cmd(WONT, TELOPT_STATUS),
     [] {
         EXPECT_EQ(st(TELOPT_NAWS), 0);
         EXPECT_EQ(st(TELOPT_STATUS), 0);
     }},
    {"wont_and_dont_for_options_never_wanted_absorbed",
     [] { option_state[TELOPT_NAWS] = REMOTE_ON; },
     cmd(WONT, TELOPT_NAWS) + cmd(DONT, TELOPT_STATUS) + cmd(WONT, 200) + cmd(DONT, 0), "",
     [] {
         // REMOTE_ON without REMOTE_WANTED is what a refused offer leaves. The client's WONT
         // clears it silently; answering it would start another round.
         EXPECT_EQ(st(TELOPT_NAWS), 0);
         EXPECT_EQ(st(TELOPT_STATUS), 0);
     }},
    {"repeated_do_for_agreed_option_no_reply",
     [] { option_state[TELOPT_STATUS] = LOCAL_ON | LOCAL_WANTED; }, cmd(DO, TELOPT_STATUS), "",
     [] { EXPECT_EQ(st(TELOPT_STATUS), LOCAL_ON | LOCAL_WANTED); }},
};

// GoogleTest finds this by its name and the argument's type, and prints the row's name in its
// messages instead of a dump of the struct.
void PrintTo(const NegotiationCase &c, std::ostream *os) { *os << c.name; }

class DecisionTable : public NegotiationEngine,
                      public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(DecisionTable, RepliesAndTable) {
    const NegotiationCase &c = GetParam();
    c.before();
    // The setup may itself queue commands, such as the DO of send_do, which are not part of the
    // answer under test.
    forget_queued();
    client_sends(c.input);
    EXPECT_EQ(queued(), c.replies);
    c.check();
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Negotiation, DecisionTable, ::testing::ValuesIn(negotiation_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Senders ----------------------------------------------------------------------------

TEST_F(NegotiationEngine, RequestsAreSentOnceAndCounted) {
    send_will(TELOPT_STATUS, Origin::request);
    // The first call set LOCAL_WANTED, so the repeat neither queues bytes nor raises the count.
    send_will(TELOPT_STATUS, Origin::request);
    send_do(TELOPT_NAWS, Origin::request);
    send_do(TELOPT_NAWS, Origin::request);
    EXPECT_EQ(queued(), cmd(WILL, TELOPT_STATUS) + cmd(DO, TELOPT_NAWS));
    EXPECT_EQ(will_wont_outstanding[TELOPT_STATUS], 1);
    EXPECT_EQ(do_dont_outstanding[TELOPT_NAWS], 1);
    EXPECT_EQ(option_state[TELOPT_STATUS], LOCAL_WANTED);
    EXPECT_EQ(option_state[TELOPT_NAWS], REMOTE_WANTED);

    // Nothing to withdraw: neither wanted nor on.
    forget_queued();
    // Neither call may touch the queue: withdrawing an option that is off would ask the client to
    // confirm a change that did not happen.
    send_wont(TELOPT_ECHO, Origin::request);
    send_dont(TELOPT_ECHO, Origin::request);
    EXPECT_EQ(queued(), "");

    // Withdrawals of what is wanted are sent and counted.
    send_wont(TELOPT_STATUS, Origin::request);
    send_dont(TELOPT_NAWS, Origin::request);
    EXPECT_EQ(queued(), cmd(WONT, TELOPT_STATUS) + cmd(DONT, TELOPT_NAWS));
    // No answer has come in yet, so each withdrawal adds to the earlier request: 1 + 1 = 2. The
    // wanted bits are cleared at sending time, without waiting for the client.
    EXPECT_EQ(will_wont_outstanding[TELOPT_STATUS], 2);
    EXPECT_EQ(do_dont_outstanding[TELOPT_NAWS], 2);
    EXPECT_EQ(option_state[TELOPT_STATUS], 0);
    EXPECT_EQ(option_state[TELOPT_NAWS], 0);

    // A request for an option the client already has on, with no answer outstanding.
    option_state[TELOPT_TTYPE] = REMOTE_ON;
    forget_queued();
    send_do(TELOPT_TTYPE, Origin::request);
    EXPECT_EQ(queued(), "");
    EXPECT_EQ(do_dont_outstanding[TELOPT_TTYPE], 0);

    // Replies (init 0) only queue.
    send_do(TELOPT_TTYPE, Origin::reply);
    // The same option and state as the suppressed request above, yet the DO goes out. As a reply
    // it changes neither count nor state, so recording the new state is left to the caller.
    EXPECT_EQ(queued(), cmd(DO, TELOPT_TTYPE));
    EXPECT_EQ(do_dont_outstanding[TELOPT_TTYPE], 0);
    EXPECT_EQ(option_state[TELOPT_TTYPE], REMOTE_ON);
}

TEST_F(NegotiationEngine, TimingMarkRequestNeverWanted) {
    send_do(TELOPT_TM, Origin::request);
    EXPECT_EQ(queued(), cmd(DO, TELOPT_TM));
    // The request is tracked by its count alone. A timing mark is a single event, not a mode that
    // could be on, so the wanted bit stays clear.
    EXPECT_EQ(option_state[TELOPT_TM] & REMOTE_WANTED, 0);
    EXPECT_EQ(do_dont_outstanding[TELOPT_TM], 1);
}

// ---- Side effects on the pty's modes ------------------------------------------------------

TEST_F(NegotiationEngine, BinaryInputFollowsClientsBinary) {
    struct termios t = slave_modes();
    // Set beforehand so that its absence after the client's WILL proves a change rather than the
    // starting state.
    t.c_iflag |= ISTRIP;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);

    client_sends(cmd(WILL, TELOPT_BINARY));
    EXPECT_EQ(queued(), cmd(DO, TELOPT_BINARY));
    EXPECT_EQ(slave_modes().c_iflag & ISTRIP, 0u);

    forget_queued();
    client_sends(cmd(WONT, TELOPT_BINARY));
    EXPECT_EQ(queued(), cmd(DONT, TELOPT_BINARY));
    // Read through the slave, so this shows that the change went past the working copy and reached
    // the pty.
    EXPECT_NE(slave_modes().c_iflag & ISTRIP, 0u);
    EXPECT_EQ(option_state[TELOPT_BINARY], 0);
}

TEST_F(NegotiationEngine, BinaryOutputFollowsServersBinary) {
    client_sends(cmd(DO, TELOPT_BINARY));
    EXPECT_EQ(queued(), cmd(WILL, TELOPT_BINARY));
    struct termios t = slave_modes();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    // OPOST is the bit that tells here, as the driver keeps eight bits without parity in any case.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    forget_queued();
    client_sends(cmd(DONT, TELOPT_BINARY));
    EXPECT_EQ(queued(), cmd(WONT, TELOPT_BINARY));
    t = slave_modes();
    EXPECT_NE(t.c_oflag & OPOST, 0u);
    // The copy written to the pty asks for 7 bits with parity; the kernel's pty driver
    // always keeps CS8 without parity, so only the copy shows them.
    EXPECT_EQ(term_modes.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_NE(term_modes.c_cflag & PARENB, 0u);
    EXPECT_NE(term_modes.c_oflag & OPOST, 0u);
}

TEST_F(NegotiationEngine, EchoFollowsServersEcho) {
    client_sends(cmd(DO, TELOPT_ECHO));
    EXPECT_EQ(queued(), cmd(WILL, TELOPT_ECHO));
    // The pty starts raw, with echo off, so seeing ECHO set means that the client's DO switched it
    // on.
    EXPECT_NE(slave_modes().c_lflag & ECHO, 0u);

    forget_queued();
    client_sends(cmd(DONT, TELOPT_ECHO));
    EXPECT_EQ(queued(), cmd(WONT, TELOPT_ECHO));
    EXPECT_EQ(slave_modes().c_lflag & ECHO, 0u);
}

// ---- Traces -------------------------------------------------------------------------------

TEST_F(NegotiationEngine, OptionTraceSurroundsTheReply) {
    diag_flags = DIAG_OPTIONS;
    client_sends(cmd(DO, TELOPT_ECHO));
    // Trace text goes through the same queue as the protocol bytes, so its position matters: the
    // received command is traced before the answer is queued, the sent one after it.
    EXPECT_EQ(queued(), "kv: recv do ECHO\r\n" + cmd(WILL, TELOPT_ECHO) + "kv: send will ECHO\r\n");
}

TEST_F(NegotiationEngine, OptionTraceOfUnnamedCode) {
    diag_flags = DIAG_OPTIONS;
    client_sends(cmd(WILL, 77));
    // A code without a name is printed as its decimal number.
    EXPECT_EQ(queued(), "kv: recv will 77\r\n" + cmd(DONT, 77) + "kv: send dont 77\r\n");
}

// ---- Unsupported codes: refused once, no loop ----------------------------------------------

TEST_F(NegotiationEngine, EveryUnsupportedCodeRefusedOnceWithoutLoop) {
    std::string offers, requests, offer_acks, request_acks, refusals, wont_replies;
    // 37 to 255 makes 219 codes, or 657 bytes in each string. The last code, 255, has the value of
    // IAC itself and must still be read as an option when it follows a verb.
    for (int o = 37; o <= 255; ++o) {
        offers += cmd(WILL, o);
        requests += cmd(DO, o);
        // The acknowledgements are crossed: the client answers our DONT with WONT and our WONT
        // with DONT.
        offer_acks += cmd(WONT, o);
        request_acks += cmd(DONT, o);
        refusals += cmd(DONT, o);
        wont_replies += cmd(WONT, o);
    }

    // More replies than net_out holds: the decoder flushes as it goes.
    client_sends(offers);
    client_sends(requests);
    EXPECT_LE(net_out.held(), OUT_CAPACITY);
    // The order is fixed by the input: the answers to all the offers come before those to the
    // requests.
    EXPECT_EQ(client_receives(), refusals + wont_replies);
    for (int o = 37; o <= 255; ++o) {
        // Both sides are recorded as on but not wanted, the mark of a refusal the client has yet
        // to acknowledge.
        EXPECT_EQ(option_state[o], LOCAL_ON | REMOTE_ON) << o;
        EXPECT_EQ(do_dont_outstanding[o], 1) << o;
        EXPECT_EQ(will_wont_outstanding[o], 1) << o;
    }

    // The acknowledgements close the exchange; repeating them changes nothing.
    for (int round = 0; round < 2; ++round) {
        // Round 0 takes the counts from 1 to 0 and clears the bits. Round 1 meets counts of 0,
        // which must not go below zero or draw a reply.
        client_sends(offer_acks);
        client_sends(request_acks);
        EXPECT_EQ(client_receives(), "") << "round " << round;
        for (int o = 37; o <= 255; ++o) {
            EXPECT_EQ(option_state[o], 0) << o;
            EXPECT_EQ(do_dont_outstanding[o], 0) << o;
            EXPECT_EQ(will_wont_outstanding[o], 0) << o;
        }
    }
}

// ---- LOGOUT ends the session after the answer reached the client ---------------------------

TEST_F(NegotiationEngine, DoLogoutAnswersThenEndsSession) {
    // Ending the session exits the process, so it runs in a forked child while the parent stays to
    // look at the exit status, the channel and the socket.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // IAC DO LOGOUT is placed directly in the input buffer, with the read position at 0 and
        // three bytes pending, so net_receive has a complete command to decode.
        std::memcpy(net_in.data(), "\xff\xfd\x12", 3);
        net_in_next = 0;
        net_in_count = 3;
        // _exit rather than exit: were this line reached, the child must not run the exit handlers
        // and stream flushes inherited from the test process.
        net_receive();
        _exit(91);  // not reached: the session has ended
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child leaves the records to the monitor, and tells it the user logged out.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CHILD_EXIT_CLEANUP);
    ChannelMessage said{};
    ASSERT_TRUE(monitor.next(said, 1000));
    EXPECT_EQ(said.kind, kind_of(ChildRequest::session_end));
    EXPECT_EQ(said.session_end.how, static_cast<int>(ChildEnd::logout));
    std::string got;
    char buf[64];
    // Reads until the socket is quiet for 200 ms or read reports its end, since the answer may
    // arrive in several pieces.
    while (poll_readable(peer, 200)) {
        const ssize_t n = read(peer, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // Exact equality also shows that nothing followed the answer before the session ended.
    EXPECT_EQ(got, cmd(WILL, TELOPT_LOGOUT));
}

}  // namespace

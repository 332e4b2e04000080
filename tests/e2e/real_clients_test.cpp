// Whole sessions with the TELNET clients people use (inetutils telnet and PuTTY's plink),
// each run on a terminal of its own and typed at, against the real daemon whose fixture
// front end runs an interactive shell.
#include "real_clients.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "process.h"
#include "pty_driver.h"
#include "sandbox.h"
#include "session.h"

using namespace korvind_test;

namespace {

const std::string kUtmp = utmp_record(USER_PROCESS, 4242, "pts/7", "other", "elsewhere");
const std::string kWtmp = utmp_record(USER_PROCESS, 4141, "pts/9", "older", "before");
const std::string kPrompt = "kv-shell$ ";
const std::string kFrontEndFirst = "FRONT-END-START";
const std::string kBanner = "Banner of the real-client sessions on pts/0\r\n";

std::string fixture(const std::string &name) {
    return read_file(std::string(KORVIND_TEST_FIXTURES) + "/clients/" + name);
}

std::string local_user() {
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// What each client is known to do, found by recording its traffic (NegotiationAsSent).
struct ClientCase {
    const RealClient *client;
    // USER the client sends for a login name given with -l ("" means: none); USER sent
    // without -l. inetutils telnet offers environment variables only through the newer
    // option, which the daemon refuses, so it never sends USER; plink always does, with
    // the local account's name when no -l is given.
    bool sends_user_with_l;
    bool sends_local_user;
    // DISPLAY in the session when the client runs with DISPLAY=client.example:0: telnet
    // sends it; plink does not (it refuses XDISPLOC).
    std::string session_display;
    // korvind's commands in a whole session (opening to logout), in words.
    std::vector<std::string> server_commands;
};

const std::vector<ClientCase> &cases() {
    static const std::vector<ClientCase> all{
        // The data mark at the end follows ^C: the interrupted shell flushed its output.
        {&inetutils_telnet(),
         false,
         false,
         "client.example:0",
         {"DO TTYPE", "DO TSPEED", "DO XDISPLOC", "DO ENVIRON", "SB TSPEED SEND",
          "SB XDISPLOC SEND", "SB TTYPE SEND", "WILL SGA", "DO ECHO", "DO NAWS", "WILL STATUS",
          "DO LFLOW", "WILL ECHO", "DM"}},
        {&putty_plink(),
         true,
         true,
         "",
         {"DO TTYPE", "DO TSPEED", "DO XDISPLOC", "DO ENVIRON", "DO NAWS", "DONT NEW-ENVIRON",
          "WILL ECHO", "DO SGA", "WILL SGA", "SB TSPEED SEND", "SB ENVIRON SEND", "SB TTYPE SEND",
          "DO ECHO", "WILL STATUS", "DO LFLOW", "DM"}},
    };
    return all;
}

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.client->name; }

struct Start {
    // The client's terminal type: telnet sends its TERM; plink ignores TERM and sends the
    // TerminalType of its saved settings, so both are given.
    std::string term = "vt100";
    std::string user;  // logs in with -l user when not empty
    int cols = 80, rows = 24;
    bool relay = false;   // through a recording relay
    std::string display;  // the client's DISPLAY
};

// One session: the daemon in its sandbox, the relay when the test records the traffic,
// and the client on its terminal.
struct ClientRig {
    ClientRig() : daemon(sandbox()) {}
    static SandboxOptions sandbox() {
        SandboxOptions o;
        o.scenario = fixture("interactive.sh");
        o.issue_net = fixture("issue.net");
        o.utmp = kUtmp;
        o.wtmp = kWtmp;
        o.environment = {{"TZ", "UTC0"}, {"PATH", "/usr/bin:/bin"}};
        return o;
    }
    DaemonSession daemon;
    TcpRelay relay;
    PtyDriver term;
};

class RealClientSession : public ::testing::TestWithParam<ClientCase> {
  protected:
    void SetUp() override {
        KORVIND_REQUIRE_ROOT();
        if (access(client().binary, X_OK) != 0)
            GTEST_SKIP() << client().binary << " is not installed (Debian package "
                         << client().package << ")";
    }
    const RealClient &client() const { return *GetParam().client; }

    // Opens the session's listener, starts the client on a terminal of cols x rows with a
    // home of its own, starts the daemon on the connection the client made and waits for
    // the shell's first prompt. The listener is there before the client: neither client
    // retries a refused connection.
    ::testing::AssertionResult open(ClientRig &s, const Start &how = {}) {
        if (auto r = s.daemon.start(); !r) return r;
        int port = s.daemon.port();
        if (how.relay) {
            if (auto r = s.relay.start(port); !r) return r;
            port = s.relay.port();
        }
        const std::string home = make_temp_dir("client-home");
        mkdir((home + "/.putty").c_str(), 0700);
        mkdir((home + "/.putty/sessions").c_str(), 0700);
        if (!write_file(home + "/.putty/sessions/Default%20Settings",
                        "TerminalType=" + how.term + "\n"))
            return ::testing::AssertionFailure() << "cannot write the plink settings";
        const std::string display = how.display, term = how.term;
        if (auto r = s.term.start(client().command(port, how.user), how.cols, how.rows,
                                  [home, display, term](std::string &why) {
                                      return client_environment(term, home, display, why);
                                  });
            !r)
            return r;
        if (auto r = s.daemon.serve(5000); !r) return r << "\n  (" << client().name << ")";
        if (auto r = s.term.expect(kPrompt, 5000); !r)
            return r << "\n  (" << client().name << " waiting for the first prompt)";
        return ::testing::AssertionSuccess();
    }

    // Types a command line and returns what the session printed up to the next prompt.
    std::string run(ClientRig &s, const std::string &line) {
        EXPECT_TRUE(s.term.type(line + "\r"));
        size_t from = s.term.cursor;
        EXPECT_TRUE(s.term.expect(kPrompt, 5000)) << "after typing " << line;
        return s.term.output.substr(from, s.term.cursor - from);
    }

    // Logs out of the shell: the client sees the connection close and exits, the daemon
    // exits with status 1 and the session's login entry is closed.
    void logout(ClientRig &s) {
        ASSERT_TRUE(s.term.type("exit\r"));
        RunResult c = s.term.finish(5000);
        EXPECT_TRUE(c.exited && !c.timed_out)
            << client().name << " did not end after the logout: " << describe(c) << "; screen \""
            << escape_bytes(s.term.output.substr(s.term.cursor)) << "\"";
        RunResult d = s.daemon.finish(5000);
        EXPECT_TRUE(d.exited && d.exit_code == 1) << describe(d);
        EXPECT_TRUE(session_records_closed(s.daemon, "pts/0", kUtmp, kWtmp));
    }
};

size_t count(const std::string &text, const std::string &word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_P(RealClientSession, BannerComesFirstUnlessTheClientSentUser) {
    for (const std::string user : {"", "alice"}) {
        SCOPED_TRACE(user.empty() ? "without -l" : "with -l " + user);
        const bool sends =
            user.empty() ? GetParam().sends_local_user : GetParam().sends_user_with_l;
        const std::string sent_user = !sends ? "" : user.empty() ? local_user() : user;
        ClientRig s;
        Start how;
        how.user = user;
        ASSERT_TRUE(open(s, how));
        const std::string &screen = s.term.output;
        const size_t front = screen.find(kFrontEndFirst);
        ASSERT_NE(front, std::string::npos) << escape_bytes(screen);
        if (sent_user.empty()) {
            // The banner, then at once the front end's first line.
            const size_t banner = screen.find(kBanner);
            EXPECT_TRUE(banner != std::string::npos && banner + kBanner.size() == front)
                << "the banner is not what comes first from the session: \"" << escape_bytes(screen)
                << "\"";
        } else {
            EXPECT_EQ(screen.find("Banner of"), std::string::npos)
                << "a banner despite USER: \"" << escape_bytes(screen) << "\"";
        }
        // The USER the client sent is the session's, and the front end was asked to log it in.
        EXPECT_NE(run(s, "echo USER=$USER.").find("\r\nUSER=" + sent_user + ".\r\n"),
                  std::string::npos)
            << escape_bytes(s.term.output);
        std::vector<std::string> argv{"login", "-h", "localhost", "-p"};
        if (!sent_user.empty()) argv.push_back(sent_user);
        std::vector<std::string> got = s.daemon.front_end_argv();
        if (got.size() > 2) got[2] = "localhost";  // the peer's name is the resolver's choice
        EXPECT_EQ(got, argv);
        logout(s);
    }
}

TEST_P(RealClientSession, TerminalTypeBecomesTerm) {
    struct Row {
        std::string type;
        size_t requests;  // TTYPE SEND requests the daemon makes
    };
    // A type the terminal database lacks is asked for again; the client's repeat ends
    // the list, and its one type stays.
    for (const Row &row : std::vector<Row>{{"vt100", 1}, {"xterm-256color", 1}, {"kvunknown", 2}}) {
        SCOPED_TRACE(row.type);
        ClientRig s;
        Start how;
        how.term = row.type;
        how.relay = true;
        ASSERT_TRUE(open(s, how));
        const std::string out = run(s, "echo TERM=$TERM.");
        EXPECT_NE(out.find("\r\nTERM=" + row.type + ".\r\n"), std::string::npos)
            << escape_bytes(out);
        logout(s);
        const auto sent = telnet_commands(s.relay.from_server());
        EXPECT_EQ(
            static_cast<size_t>(std::count(sent.begin(), sent.end(),
                                           std::string{'\xff', '\xfa', 24, 1, '\xff', '\xf0'})),
            row.requests)
            << describe_stream(s.relay.from_client()) << "korvind sent:\n"
            << describe_stream(s.relay.from_server());
    }
}

TEST_P(RealClientSession, WindowSizeAndItsChangesReachTheSession) {
    ClientRig s;
    Start how;
    how.cols = 100;
    how.rows = 30;
    ASSERT_TRUE(open(s, how));
    std::string out = run(s, "stty size");
    EXPECT_NE(out.find("\r\n30 100\r\n"), std::string::npos) << escape_bytes(out);
    ASSERT_TRUE(s.term.set_window_size(132, 43));
    // The client reports the change when its SIGWINCH is handled; give it that moment.
    s.term.pump(300);
    out = run(s, "stty size");
    EXPECT_NE(out.find("\r\n43 132\r\n"), std::string::npos) << escape_bytes(out);
    logout(s);
}

TEST_P(RealClientSession, ControlCInterruptsTheRunningCommand) {
    ClientRig s;
    ASSERT_TRUE(open(s));
    ASSERT_TRUE(s.term.type("sleep 30\r"));
    ASSERT_TRUE(s.term.expect("sleep 30\r\n", 3000));
    s.term.pump(300);  // sleep is running now
    const long long typed = monotonic_ms();
    ASSERT_TRUE(s.term.type("\x03"));
    EXPECT_TRUE(s.term.expect(kPrompt, 3000)) << "^C did not bring the prompt back";
    EXPECT_LT(monotonic_ms() - typed, 3000);
    // The shell saw its command end by SIGINT.
    const std::string out = run(s, "echo status=$?.");
    EXPECT_NE(out.find("\r\nstatus=130.\r\n"), std::string::npos) << escape_bytes(out);
    logout(s);
}

TEST_P(RealClientSession, TypedTextIsEchoedOnce) {
    ClientRig s;
    ASSERT_TRUE(open(s));
    const size_t from = s.term.cursor;
    ASSERT_TRUE(s.term.type("echo ONCEONLY"));
    ASSERT_TRUE(s.term.expect("ONCEONLY", 3000));
    // A second echo (the client's own and the session's) would follow within moments.
    for (int i = 0; i < 10; ++i) s.term.pump(50);
    EXPECT_EQ(count(s.term.output.substr(from), "ONCEONLY"), 1u)
        << escape_bytes(s.term.output.substr(from));
    const std::string out = run(s, " | tr A-Z a-z");
    EXPECT_NE(out.find(" | tr A-Z a-z\r\nonceonly\r\n"), std::string::npos) << escape_bytes(out);
    EXPECT_EQ(count(s.term.output.substr(from), "ONCEONLY"), 1u)
        << escape_bytes(s.term.output.substr(from));
    logout(s);
}

TEST_P(RealClientSession, ExitInTheShellEndsTheConnection) {
    ClientRig s;
    ASSERT_TRUE(open(s));
    const size_t from = s.term.cursor;
    logout(s);
    if (std::string(client().name) == "telnet") {
        EXPECT_NE(s.term.output.find("Connection closed by foreign host.", from), std::string::npos)
            << escape_bytes(s.term.output.substr(from));
    }
}

// Records a whole session (opening, a resize, ^C, logout) between the client and the
// daemon, prints it in words, and checks the daemon's side of it.
TEST_P(RealClientSession, NegotiationAsSent) {
    ClientRig s;
    Start how;
    how.relay = true;
    how.display = "client.example:0";
    ASSERT_TRUE(open(s, how));
    const std::string display = run(s, "echo DISPLAY=$DISPLAY.");
    const size_t opening = s.relay.from_client().size();
    ASSERT_TRUE(s.term.set_window_size(90, 33));
    s.term.pump(300);
    ASSERT_TRUE(s.term.type("sleep 30\r"));
    ASSERT_TRUE(s.term.expect("sleep 30\r\n", 3000));
    s.term.pump(300);
    ASSERT_TRUE(s.term.type("\x03"));
    ASSERT_TRUE(s.term.expect(kPrompt, 3000));
    logout(s);
    for (int i = 0; i < 200 && !s.relay.finished(); ++i) usleep(10000);
    EXPECT_TRUE(s.relay.finished());
    const std::string up = s.relay.from_client(), down = s.relay.from_server();
    std::cout << client().name << " sent, up to the first prompt:\n"
              << describe_stream(up.substr(0, opening)) << client().name << " sent later:\n"
              << describe_stream(up.substr(opening)) << "korvind sent:\n"
              << describe_stream(down);

    std::vector<std::string> server;
    for (const auto &c : telnet_commands(down)) server.push_back(describe_command(c));
    EXPECT_EQ(server, GetParam().server_commands);
    for (const auto &f : negotiation_faults(up, down)) ADD_FAILURE() << f;

    // The resize went out as a window-size report; ^C as the interrupt character, which
    // the shell's terminal turned into SIGINT.
    const auto later = telnet_commands(up.substr(opening));
    EXPECT_NE(std::find(later.begin(), later.end(),
                        std::string{'\xff', '\xfa', 31, 0, 90, 0, 33, '\xff', '\xf0'}),
              later.end())
        << describe_stream(up.substr(opening));
    std::string typed;
    for (const auto &item : split_telnet(up.substr(opening)))
        if (!item.command) typed += item.bytes;
    EXPECT_NE(typed.find("\x03"), std::string::npos) << escape_bytes(typed);
    EXPECT_NE(display.find("\r\nDISPLAY=" + GetParam().session_display + ".\r\n"),
              std::string::npos)
        << escape_bytes(display);
}

INSTANTIATE_TEST_SUITE_P(Clients, RealClientSession, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ClientCase> &info) {
                             return std::string(info.param.client->name);
                         });

// inetutils telnet's own command prompt (^]) lets a person ask for line mode and send an
// are-you-there.
class TelnetCommandMode : public RealClientSession {
  protected:
    // Waits until the daemon has sent `bytes` at or after `from` in its stream.
    ::testing::AssertionResult server_sent(ClientRig &s, const std::string &bytes, size_t from) {
        for (long long end = monotonic_ms() + 3000; monotonic_ms() < end; s.term.pump(20))
            if (s.relay.from_server().find(bytes, from) != std::string::npos)
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "korvind did not send \"" << escape_bytes(bytes) << "\"; it sent:\n"
               << describe_stream(s.relay.from_server().substr(from));
    }
    bool at_telnet_prompt(ClientRig &s) {
        return s.term.type("\x1d") && s.term.expect("telnet> ", 3000);
    }
};

TEST_P(TelnetCommandMode, LineModeIsRefusedAndTheSessionGoesOn) {
    ClientRig s;
    Start how;
    how.relay = true;
    ASSERT_TRUE(open(s, how));
    const size_t up_from = s.relay.from_client().size(), down_from = s.relay.from_server().size();

    // "mode line": the client withdraws SUPPRESS GO AHEAD and the daemon's echo and offers
    // LINEMODE, which the daemon does not do. Typed text is then echoed by the client alone.
    // (The daemon offers SUPPRESS GO AHEAD once more; whether telnet takes it up at once,
    // going back to sending each key, varies from run to run.)
    ASSERT_TRUE(at_telnet_prompt(s));
    ASSERT_TRUE(s.term.type("mode line\r"));
    ASSERT_TRUE(server_sent(s, "\xff\xfe\x22", down_from));  // DONT LINEMODE
    std::string out = run(s, "echo LINE-MODE");
    EXPECT_EQ(count(out, "echo LINE-MODE"), 1u) << escape_bytes(out);
    EXPECT_NE(out.find("LINE-MODE\r\n"), std::string::npos) << escape_bytes(out);

    ASSERT_TRUE(at_telnet_prompt(s));
    ASSERT_TRUE(s.term.type("send ayt\r"));
    EXPECT_TRUE(s.term.expect(" : yes]\r\n", 3000));

    // "mode character": the daemon echoes again, once.
    ASSERT_TRUE(at_telnet_prompt(s));
    ASSERT_TRUE(s.term.type("mode character\r"));
    ASSERT_TRUE(server_sent(s, "\xff\xfb\x01", down_from));  // WILL ECHO
    out = run(s, "echo CHAR-MODE");
    EXPECT_EQ(count(out, "echo CHAR-MODE"), 1u) << escape_bytes(out);
    logout(s);

    const std::string up = s.relay.from_client().substr(up_from);
    const std::string down = s.relay.from_server().substr(down_from);
    std::cout << "telnet sent for its commands:\n"
              << describe_stream(up) << "korvind sent:\n"
              << describe_stream(down);
    std::vector<std::string> server;
    for (const auto &c : telnet_commands(down)) server.push_back(describe_command(c));
    // WONT SGA acknowledges the withdrawal, and SUPPRESS GO AHEAD is offered once more.
    EXPECT_EQ(server, (std::vector<std::string>{"WONT SGA", "WILL SGA", "DONT LINEMODE",
                                                "WONT ECHO", "WILL ECHO"}));
    for (const auto &f : negotiation_faults(up, down)) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Clients, TelnetCommandMode, ::testing::Values(cases()[0]),
                         [](const ::testing::TestParamInfo<ClientCase> &) {
                             return std::string("telnet");
                         });

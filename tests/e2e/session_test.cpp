// Whole sessions through the real daemon: a scripted TELNET client on a loopback socket,
// the fixture front end on the pty, and the login records the session leaves behind.
#include "session.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"
#include "session_helpers.h"
#include "telnet_client.h"

using namespace korvind_test;

TEST_F(SandboxedDaemon, FrontEndStartsWithLoginArgumentsOnItsOwnTerminal) {
    DaemonSession s(options(kWaitGo + "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    // The opening, in order: the four requests of terminal-type discovery in one burst.
    ASSERT_TRUE(c.expect_raw(tn::cmd(tn::DO, tn::TTYPE) + tn::cmd(tn::DO, tn::TSPEED) +
                                 tn::cmd(tn::DO, tn::XDISPLOC) + tn::cmd(tn::DO, tn::ENVIRON),
                             5000));
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(s.wait_front_end());
    EXPECT_EQ(s.front_end_argv(),
              (std::vector<std::string>{"login", "-h", "client.test.example", "-p"}));
    // Only TZ is inherited; a client that refuses TERMINAL TYPE gets TERM=network.
    EXPECT_EQ(sorted(s.front_end_environ()), (std::vector<std::string>{"TERM=network", "TZ=UTC0"}));
    EXPECT_TRUE(same_bytes(s.front_end_start(), "tty=/dev/pts/0\nctty=yes\nsighup=ign\nfds=\n"));
    c.close_socket();
    expect_session_ended(s, c);
    // The relay loop's offers, after discovery, in their order (the renewed WILL SGA that
    // answers our DONT SGA may come between them).
    std::vector<std::string> offers;
    for (const auto &cmd : c.commands)
        if (cmd.size() == 3 && (cmd[1] == tn::WILL || cmd[1] == tn::DO) &&
            std::find(offers.begin(), offers.end(), cmd) == offers.end())
            offers.push_back(cmd);
    std::vector<std::string> expected{tn::cmd(tn::DO, tn::TTYPE),    tn::cmd(tn::DO, tn::TSPEED),
                                      tn::cmd(tn::DO, tn::XDISPLOC), tn::cmd(tn::DO, tn::ENVIRON),
                                      tn::cmd(tn::WILL, tn::SGA),    tn::cmd(tn::DO, tn::ECHO),
                                      tn::cmd(tn::DO, tn::NAWS),     tn::cmd(tn::WILL, tn::STATUS),
                                      tn::cmd(tn::DO, tn::LFLOW),    tn::cmd(tn::WILL, tn::ECHO)};
    ASSERT_GE(offers.size(), expected.size()) << c.commands_text();
    EXPECT_EQ(std::vector<std::string>(offers.begin(), offers.begin() + expected.size()), expected)
        << c.commands_text();
}

// A confirmed name too long for the host text reaches login as the address, never as
// its first 63 characters (here a name of someone else's domain).
TEST_F(SandboxedDaemon, ConfirmedPeerNameTooLongToKeepWholeReachesLoginAsTheAddress) {
    const std::string name =
        std::string(43, 'x') + ".trusted.example.com" + ".attacker.example.net";
    SandboxOptions o = options(kWaitGo + "exec cat\n");
    o.dir_files = {{"hosts", "127.0.0.1\t" + name + "\n"}};
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(s.wait_front_end());
    EXPECT_EQ(s.front_end_argv(), (std::vector<std::string>{"login", "-h", "127.0.0.1", "-p"}));
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, NegotiatedValuesReachTheFrontEnd) {
    DaemonSession s(options(kWaitGo + "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.accept_common();
    // A type the terminal database does not know comes first: the daemon's own lookup
    // has to pass over it.
    c.ttypes = {"KORVIND-NO-SUCH-TERMINAL", "XTERM"};
    c.environ_vars = {{"USER", "alice"},
                      {"LOGNAME", "alice"},
                      {"HOME", "/nowhere"},
                      {"TERM", "bogus"},
                      {"LD_PRELOAD", "/tmp/x.so"}};
    ASSERT_TRUE(
        c.expect_command(std::string{tn::IAC, tn::SB, tn::TTYPE, 1, tn::IAC, tn::SE}, 5000));
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(s.wait_front_end());
    EXPECT_EQ(s.front_end_argv(),
              (std::vector<std::string>{"login", "-h", "client.test.example", "-p", "alice"}));
    EXPECT_EQ(sorted(s.front_end_environ()),
              (std::vector<std::string>{"DISPLAY=client.example:0", "LOGNAME=alice", "TERM=xterm",
                                        "TZ=UTC0", "USER=alice"}));
    c.close_socket();
    expect_session_ended(s, c);
}

// A host without the terminal library: the daemon, which loads it itself, takes the
// client's first type as it is, after a single request, as with no database.
TEST_F(SandboxedDaemon, WithoutTheTerminalLibraryTheFirstTypeIsTakenAfterOneRequest) {
    void *library = dlopen(KORVIND_TINFO_SONAME, RTLD_LAZY);
    link_map *map = nullptr;
    ASSERT_TRUE(library && dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map)
        << KORVIND_TINFO_SONAME << " not found here";
    SandboxOptions o = options(kWaitGo + "exec cat\n");
    o.hidden_paths = {map->l_name};
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.accept_common();
    c.ttypes = {"KORVIND-NO-SUCH-TERMINAL", "XTERM"};
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(s.wait_front_end());
    char file[PATH_MAX];
    ASSERT_TRUE(realpath(map->l_name, file));
    // The network child is the process that looks types up.
    const pid_t child = s.network_child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(read_file("/proc/" + std::to_string(child) + "/maps").find(file), std::string::npos)
        << "the daemon loaded " << file;
    const std::string request{tn::IAC, tn::SB, tn::TTYPE, 1, tn::IAC, tn::SE};
    EXPECT_EQ(std::count(c.commands.begin(), c.commands.end(), request), 1) << c.commands_text();
    const auto environ = s.front_end_environ();
    EXPECT_NE(std::find(environ.begin(), environ.end(), "TERM=korvind-no-such-terminal"),
              environ.end())
        << ::testing::PrintToString(environ);
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, ClientBytesReachThePtyDecoded) {
    // Sent: CR LF, CR NUL, IAC IAC, CR CR LF, and a CR at the end of one send whose LF
    // comes in the next.
    const std::string sent = std::string("a\r\nb\r") + '\0' + "c\xff\xff" + "d\r\r\ne\r";
    const std::string expected = std::string("a\rb\rc\xff") + "d\r\re\rf";
    DaemonSession s(options(kWaitGo + kRaw + ready() + "head -c " +
                            std::to_string(expected.size()) +
                            " > /run/korvind-test/pty_input\nprintf DONE\nexec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    ASSERT_TRUE(c.send(sent));
    usleep(100000);
    ASSERT_TRUE(c.send("\nf"));
    ASSERT_TRUE(c.expect_data("DONE", 5000));
    EXPECT_TRUE(same_bytes(s.file("pty_input"), expected));
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, PtyBytesReachTheClientEncoded) {
    DaemonSession s(
        options(kWaitGo + kRaw + "printf '" + kReady + "x\\r\\ny\\rz\\377w\\r'\nexec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    // CR LF stays, CR before another byte gets a NUL, 255 is doubled, and a CR that is the
    // last byte of a read gets a NUL too.
    const std::string wire = std::string(kReady) + "x\r\ny\r" + '\0' + "z\xff\xffw\r" + '\0';
    ASSERT_TRUE(c.expect_raw(wire, 5000));
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, BinaryLeavesCarriageReturnsAlone) {
    const std::string sent = "a\r\nb\rc\xff\xff";
    const std::string expected = "a\r\nb\rc\xff";
    DaemonSession s(options(kWaitGo + kRaw + "printf '" + kReady + "x\\ry\\r\\n'\nhead -c " +
                            std::to_string(expected.size()) +
                            " > /run/korvind-test/pty_input\nprintf DONE\nexec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    c.will_options = {tn::BINARY};
    c.do_options = {tn::BINARY};
    ASSERT_TRUE(c.send(tn::cmd(tn::WILL, tn::BINARY) + tn::cmd(tn::DO, tn::BINARY)));
    ASSERT_TRUE(c.expect_command(tn::cmd(tn::DO, tn::BINARY), 5000));
    ASSERT_TRUE(c.expect_command(tn::cmd(tn::WILL, tn::BINARY), 5000));
    ASSERT_TRUE(open_session(c, "go\n"));
    ASSERT_TRUE(c.expect_raw(std::string(kReady) + "x\ry\r\n", 5000));
    ASSERT_TRUE(c.send(sent));
    ASSERT_TRUE(c.expect_data("DONE", 5000));
    EXPECT_TRUE(same_bytes(s.file("pty_input"), expected));
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, InterruptStopsTheProgramInTheSession) {
    DaemonSession s(options(kWaitGo + "trap 'echo INTERRUPTED' INT\n" + ready() +
                            "sleep 10\necho AFTER\nexec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    usleep(200000);  // let sleep start
    ASSERT_TRUE(c.send(std::string{tn::IAC, tn::IP}));
    // The sleep ends at once and the shell's trap runs; a missed interrupt would keep the
    // shell in its sleep past the deadline.
    EXPECT_TRUE(c.expect_data("INTERRUPTED\r\nAFTER\r\n", 3000));
    // The interrupt flushed the pty's output queue; the client is told with IAC DM whose IAC
    // goes as the urgent byte (the urgent pointer then points at the DM).
    EXPECT_TRUE(c.expect_command(std::string{tn::IAC, tn::DM}, 1000));
    bool urgent_dm = false;
    for (size_t at : c.urgent_marks)
        urgent_dm |= at + 1 < c.raw.size() && c.raw[at] == tn::IAC && c.raw[at + 1] == tn::DM;
    EXPECT_TRUE(urgent_dm) << "urgent marks at " << ::testing::PrintToString(c.urgent_marks)
                           << " of \"" << escape_bytes(c.raw) << "\"";
    c.close_socket();
    expect_session_ended(s, c);
}

// The pty's flushes, as packet mode reports them. A flush of the program's output tells
// the client to drop what it still holds: queued output is purged (here the trace of the
// client input read in the same pass) and IAC DM follows, its IAC as urgent data. A flush
// of the program's pending input concerns the pty alone: nothing is purged or sent. To
// bring the flush and the client input into one pass, the daemon is stopped meanwhile.
TEST_F(SandboxedDaemon, OnlyAFlushOfTheProgramsOutputPurgesAndSendsTheDataMark) {
    struct Row {
        const char *queue;    // what the program flushes
        std::string between;  // what reaches the client from the flush to the next output
    };
    const std::string input_trace = "kv: netread 4 chars\r\nnd: 7069 6e67  ping\r\n";
    for (const Row &row : {Row{"input", input_trace}, Row{"output", {tn::IAC, tn::DM}}}) {
        SCOPED_TRACE(std::string("tcflush of the ") + row.queue);
        DaemonSession s(options(kWaitGo + kRaw + ready() +
                                "while [ ! -e /run/korvind-test/go-on ]; do sleep 0.02; done\n"
                                "/bin/sessgate --tcflush " +
                                row.queue +
                                "\n: > /run/korvind-test/flushed\nprintf AFTER\nexec cat\n"));
        ASSERT_TRUE(s.start({"-h", "-D", "netdata"}));
        TelnetClient c(s.connect());
        c.refuse_everything();
        ASSERT_TRUE(open_session(c));
        ASSERT_TRUE(c.expect_raw(kReady, 5000));
        const size_t from = c.read_until_quiet(200);  // past the traces of what came before
        ASSERT_TRUE(in_one_pass(s, c, "go-on", "flushed", "ping"));
        ASSERT_TRUE(c.expect_raw("AFTER", 5000));
        const size_t to = c.raw_cursor - 5;
        EXPECT_TRUE(same_bytes(c.raw.substr(from, to - from), row.between));
        if (row.between[0] == tn::IAC) {
            EXPECT_NE(std::find(c.urgent_marks.begin(), c.urgent_marks.end(), from),
                      c.urgent_marks.end())
                << "the IAC of IAC DM is not the urgent byte; marks at "
                << ::testing::PrintToString(c.urgent_marks);
        }
        c.close_socket();
        expect_session_ended(s, c);
    }
}

TEST_F(SandboxedDaemon, ClientHangupEndsTheSession) {
    DaemonSession s(options(kWaitGo + ready() + "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    ASSERT_TRUE(s.wait_front_end());
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, LogoutRequestEndsTheSession) {
    DaemonSession s(options(kWaitGo + ready() + "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    ASSERT_TRUE(c.send(tn::cmd(tn::DO, tn::LOGOUT)));
    EXPECT_TRUE(c.expect_command(tn::cmd(tn::WILL, tn::LOGOUT), 3000));
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, AllPtysBusyIsReportedBeforeAnyNegotiation) {
    SandboxOptions o = options("exit 0\n");
    o.devpts_options = "max=1";
    o.hold_one_pty = true;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_TRUE(same_bytes(c.raw, "korvind: All network ports in use.\r\n"));
    RunResult r = s.finish(5000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(same_bytes(s.file("utmp"), kUtmp)) << "utmp changed";
    EXPECT_TRUE(same_bytes(s.file("wtmp"), kWtmp)) << "wtmp changed";
}

TEST_F(SandboxedDaemon, TracesFollowTheDiagnosticWords) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
    };
    const std::vector<Row> rows{
        {{"-D", "options"},
         {"kv: send do TERMINAL TYPE\r\n", "kv: recv wont TERMINAL TYPE\r\n"},
         {"kv: ttloop\r\n", "kv: netread "}},
        // "report" switches on the option traces too. The client's line comes in one
        // block of 3000 bytes, read 1024 at a time.
        {{"-D", "report"},
         {"kv: ttloop\r\n", "kv: send do TERMINAL TYPE\r\n", "kv: Entering processing loop\r\n",
          "kv: netread 1024 chars\r\n"},
         {}},
        // Several words accumulate.
        {{"-D", "netdata", "-D", "ptydata"},
         {"kv: netread ", "nd: ", "kv: ptyflush ", "pd: "},
         {"kv: send do", "kv: ttloop"}},
        {{"-D", "exercise"}, {}, {"kv: "}},
    };
    for (const Row &row : rows) {
        std::string words;
        for (const auto &a : row.args) words += a + " ";
        SCOPED_TRACE("korvind " + words);
        DaemonSession s(options(kWaitGo + ready() + "exec cat\n"));
        std::vector<std::string> args = row.args;
        args.push_back("-h");
        ASSERT_TRUE(s.start(args));
        TelnetClient c(s.connect());
        c.refuse_everything();
        ASSERT_TRUE(open_session(c));
        ASSERT_TRUE(c.expect_data(kReady, 5000));
        ASSERT_TRUE(c.send("ping" + std::string(2994, 'x') + "\r\n"));
        EXPECT_TRUE(c.expect_data("ping", 3000));
        for (const auto &p : row.present)
            EXPECT_NE(c.data.find(p), std::string::npos)
                << "missing \"" << escape_bytes(p) << "\" in \"" << escape_bytes(c.data) << "\"";
        for (const auto &p : row.absent)
            EXPECT_EQ(c.data.find(p), std::string::npos)
                << "unexpected \"" << escape_bytes(p) << "\" in \"" << escape_bytes(c.data) << "\"";
        c.close_socket();
        expect_session_ended(s, c);
    }
}

TEST_F(SandboxedDaemon, BannerComesFirstAndMinusHSuppressesIt) {
    for (bool suppress : {false, true}) {
        SCOPED_TRACE(suppress ? "with -h" : "without -h");
        SandboxOptions o = options(kWaitGo + ready() + "exec cat\n");
        o.issue_net = "Welcome to %t\n# a comment line\nbye\n";
        DaemonSession s(o);
        ASSERT_TRUE(
            s.start(suppress ? std::vector<std::string>{"-h"} : std::vector<std::string>{}));
        TelnetClient c(s.connect());
        c.refuse_everything();
        ASSERT_TRUE(open_session(c));
        ASSERT_TRUE(c.expect_data(kReady, 5000));
        const std::string banner = suppress ? "" : "Welcome to pts/0\r\nbye\r\n";
        EXPECT_TRUE(same_bytes(c.data.substr(0, c.data.find(kReady)), banner));
        // On the wire too: the opening's last offers, then the banner, nothing between.
        const std::string opening_end = tn::cmd(tn::WILL, tn::SGA) + tn::cmd(tn::WILL, tn::ECHO);
        const std::string raw = c.raw.substr(0, c.raw.find(kReady));
        const size_t tail = std::min(raw.size(), opening_end.size() + banner.size());
        EXPECT_TRUE(same_bytes(raw.substr(raw.size() - tail), opening_end + banner));
        c.close_socket();
        expect_session_ended(s, c);
    }
}

// Every escape of the issue file, expanded by the network child under its filter (the
// date reads the time zone's file, the domain and the system's names come from uname).
TEST_F(SandboxedDaemon, EveryBannerEscapeIsExpandedInTheConfinedChild) {
    SandboxOptions o = options(kWaitGo + ready() + "exec cat\n");
    o.hostname = "kvhost";
    o.issue_net = "[%t|%h|%d|%D|%s|%r|%v|%m|%%]\n";
    DaemonSession s(o);
    ASSERT_TRUE(s.start());
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    const std::string line = c.data.substr(0, c.data.find("\r\n"));
    std::vector<std::string> fields;
    for (size_t at = 1; at < line.size();) {
        const size_t bar = line.find('|', at);
        const size_t end = bar == std::string::npos ? line.size() - 1 : bar;
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    ASSERT_EQ(fields.size(), 9u) << escape_bytes(line);
    EXPECT_EQ(fields[0], "pts/0");
    EXPECT_EQ(fields[1], "kvhost");
    EXPECT_NE(fields[2].find(" on "), std::string::npos) << "date: " << fields[2];
    // The daemon's UTS namespace starts as a copy of the test's, domain name included.
    char domain[128] = {};
    ASSERT_EQ(getdomainname(domain, sizeof domain - 1), 0);
    const bool no_domain = domain[0] == '\0' || std::string(domain) == "(none)";
    EXPECT_EQ(fields[3], no_domain ? std::string() : "." + std::string(domain));
    EXPECT_EQ(fields[4], u.sysname);
    EXPECT_EQ(fields[5], u.release);
    EXPECT_EQ(fields[6], u.version);
    EXPECT_EQ(fields[7], u.machine);
    EXPECT_EQ(fields[8], "%");
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, WithoutIssueNetTheBannerNamesSystemHostAndTerminal) {
    SandboxOptions o = options(kWaitGo + ready() + "exec cat\n");
    o.no_issue_net = true;
    // Longer than the 31 characters the banner shows, and unknown to the resolver, so
    // the local name stays as it is.
    o.hostname = "korvind-banner-host-0123456789abcdef";
    DaemonSession s(o);
    ASSERT_TRUE(s.start());
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.expect_data(kReady, 5000));
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    const std::string expected = std::string("\r\n") + u.sysname + " " + u.release + " (" +
                                 o.hostname.substr(0, 31) + ") (pts/0)\r\n\r\n";
    EXPECT_TRUE(same_bytes(c.data.substr(0, c.data.find(kReady)), expected));
    c.close_socket();
    expect_session_ended(s, c);
}

TEST_F(SandboxedDaemon, HangupDuringTheOpeningLeavesNoRecords) {
    DaemonSession s(options("exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    // Unanswered: refusals would end the opening, and the session could start before the
    // hangup is read.
    c.auto_answer = false;
    ASSERT_TRUE(c.expect_raw(tn::cmd(tn::DO, tn::TTYPE), 5000));
    c.close_socket();
    expect_ended_without_records(s);
}

TEST_F(SandboxedDaemon, UserNameThatLooksLikeAnOptionIsRefused) {
    DaemonSession s(options("exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.accept_common();
    c.environ_vars = {{"USER", "-froot"}};
    // Written to the slave, whose ONLCR makes the CR LF CR CR LF on the way.
    EXPECT_TRUE(c.expect_data("I don't hear you!\r", 5000));
    EXPECT_TRUE(c.wait_closed(5000)) << "the connection stayed open";
    RunResult r = s.finish(3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
    EXPECT_TRUE(s.front_end_argv().empty()) << "the front end was started";
    // Nobody logged in on the line, so nothing is closed in the records.
    EXPECT_TRUE(same_bytes(s.file("utmp"), kUtmp)) << "utmp changed";
    EXPECT_TRUE(same_bytes(s.file("wtmp"), kWtmp)) << "wtmp changed";
}

TEST_F(SandboxedDaemon, MissingFrontEndIsReportedToTheClient) {
    SandboxOptions o = options("");
    o.front_end = FrontEnd::missing;
    DaemonSession s(o);
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    // Written by the child on the slave, so it comes through the pty and the relay.
    EXPECT_TRUE(c.expect_data("korvind: /bin/sessgate: No such file or directory", 5000));
    EXPECT_TRUE(c.wait_closed(5000)) << "the connection stayed open";
    RunResult r = s.finish(3000);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << describe(r);
}

TEST_F(SandboxedDaemon, UnsupportedOptionsAreRefusedOnceAndNeverLoop) {
    DaemonSession s(options(kWaitGo + "exec cat\n"));
    ASSERT_TRUE(s.start({"-h"}));
    TelnetClient c(s.connect());
    c.refuse_everything();
    ASSERT_TRUE(open_session(c));
    c.auto_answer = false;
    const size_t before = c.commands.size();

    // Every code the server does not support, offered and requested in one burst.
    std::string offers, acknowledgements;
    for (int option = 37; option <= 255; ++option) {
        offers += tn::cmd(tn::WILL, option) + tn::cmd(tn::DO, option);
        acknowledgements += tn::cmd(tn::WONT, option) + tn::cmd(tn::DONT, option);
    }
    ASSERT_TRUE(c.send(offers));
    const size_t expected_replies = 2 * (255 - 37 + 1);
    for (int i = 0; i < 200 && c.commands.size() - before < expected_replies; ++i) c.read_once(50);
    std::vector<std::string> replies(c.commands.begin() + static_cast<long>(before),
                                     c.commands.end());
    std::vector<std::string> expected;
    for (int option = 37; option <= 255; ++option) {
        expected.push_back(tn::cmd(tn::DONT, option));
        expected.push_back(tn::cmd(tn::WONT, option));
    }
    EXPECT_EQ(replies, expected) << c.commands_text();

    // The client's acknowledgements are absorbed: not one further command comes back.
    const size_t settled = c.commands.size();
    ASSERT_TRUE(c.send(acknowledgements));
    ASSERT_TRUE(c.send("still here\r\n"));
    EXPECT_TRUE(c.expect_data("still here", 5000));
    for (int i = 0; i < 10; ++i) c.read_once(20);
    EXPECT_EQ(c.commands.size(), settled) << c.commands_text();
    c.close_socket();
    expect_session_ended(s, c);
}

// The kernel's own view of the daemon's socket: a keep-alive timer runs on it unless -n.
TEST_F(SandboxedDaemon, KeepAliveIsOnUnlessMinusN) {
    for (bool minus_n : {false, true}) {
        SCOPED_TRACE(minus_n ? "with -n" : "without -n");
        DaemonSession s(options(kWaitGo + "exec cat\n"));
        ASSERT_TRUE(s.start(minus_n ? std::vector<std::string>{"-h", "-n"}
                                    : std::vector<std::string>{"-h"}));
        TelnetClient c(s.connect());
        c.refuse_everything();
        ASSERT_TRUE(open_session(c));
        // The records are checked at the end: let the front end write its entry first.
        ASSERT_TRUE(s.wait_front_end());
        RunOptions ro;
        ro.path = "/usr/bin/ss";
        const RunResult r = run_program(
            {"ss", "-tnoH", "state", "established", "sport = :" + std::to_string(s.port())}, ro);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << describe(r);
        ASSERT_NE(r.out.find(":" + std::to_string(s.port())), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("keepalive") != std::string::npos, !minus_n) << r.out;
        c.close_socket();
        expect_session_ended(s, c);
    }
}

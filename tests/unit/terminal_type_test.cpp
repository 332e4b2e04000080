// Terminal-type discovery against a scripted client on the other end of a socket pair.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termcap.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/common.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"
#include "network/child/child.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"
#include "sandbox.h"

namespace {

using namespace korvind;

struct ClientScript {
    std::vector<int> accept;         // options answered with WILL; the rest WONT
    std::vector<std::string> types;  // terminal types, in the client's order
    bool wraps = true;               // after repeating its last type, start over
    bool ttype_without_is = false;   // answer TTYPE SEND with a qualifier other than IS
};

struct ClientLog {
    std::string requests;  // option codes of the SEND requests, in arrival order
    int ttype_sends = 0;
};

void put(int fd, std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v(bytes);
    (void)!write(fd, v.data(), v.size());
}

void put_is(int fd, int option, const std::string &text) {
    std::string s = {char(IAC), char(SB), char(option), char(TELQUAL_IS)};
    s += text;
    s += {char(IAC), char(SE)};
    (void)!write(fd, s.data(), s.size());
}

// The client side: answers DOs, then SEND requests, until the server side closes.
// Reports its log through the pipe.
[[noreturn]] void run_client(int fd, const ClientScript &script, int report) {
    ClientLog log;
    size_t next_type = 0;
    bool repeated = false;
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t i = 0;
        while (i < pending.size()) {
            auto b = [&](size_t k) { return static_cast<std::uint8_t>(pending[k]); };
            if (b(i) != IAC) {
                i++;
                continue;
            }
            if (i + 2 >= pending.size()) break;
            if (b(i + 1) == DO) {
                int opt = b(i + 2);
                bool yes = false;
                for (int a : script.accept) yes |= a == opt;
                put(fd, {IAC, static_cast<std::uint8_t>(yes ? WILL : WONT),
                         static_cast<std::uint8_t>(opt)});
                i += 3;
            } else if (b(i + 1) == SB) {
                if (i + 5 >= pending.size()) break;
                int opt = b(i + 2);
                log.requests += static_cast<char>(opt);
                i += 6;
                if (opt == TELOPT_TTYPE) {
                    log.ttype_sends++;
                    if (script.ttype_without_is) {
                        put(fd, {IAC, SB, TELOPT_TTYPE, 5, 'x', IAC, SE});
                        continue;
                    }
                    size_t last = script.types.size() - 1;
                    size_t k = next_type;
                    if (k > last) {
                        k = last;
                        if (repeated && script.wraps)
                            k = 0, next_type = 0, repeated = false;
                        else
                            repeated = true;
                    }
                    put_is(fd, TELOPT_TTYPE, script.types[k]);
                    if (k == next_type) next_type++;
                } else if (opt == TELOPT_TSPEED) {
                    put_is(fd, opt, "38400,19200");
                } else if (opt == TELOPT_XDISPLOC) {
                    put_is(fd, opt, "host:0");
                } else if (opt == TELOPT_ENVIRON) {
                    put(fd, {IAC, SB, TELOPT_ENVIRON, TELQUAL_IS, ENV_VAR, 'U', 'S', 'E', 'R',
                             ENV_VALUE, 'b', 'o', 'b', IAC, SE});
                }
            } else {
                i += 2;
            }
        }
        pending.erase(0, i);
    }
    std::string out = std::to_string(log.ttype_sends) + ":" + log.requests;
    (void)!write(report, out.data(), out.size());
    _exit(0);
}

struct Outcome {
    const char *term;  // nullptr when no type was received
    int ttype_sends;
    std::string requests;
};

Outcome discover(const ClientScript &script) {
    // Only the client may set these; the test's own environment must not pass for it.
    unsetenv("USER");
    unsetenv("DISPLAY");
    int sv[2], rp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(pipe(rp), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        close(rp[0]);
        alarm(10);
        run_client(sv[1], script, rp[1]);
    }
    close(sv[1]);
    close(rp[1]);
    net_fd = sv[0];
    pty_fd = posix_openpt(O_RDWR | O_NOCTTY);
    unlockpt(pty_fd);
    alarm(10);
    discover_terminal_type();
    alarm(0);
    close(sv[0]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = read(rp[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
    Outcome o{term_type, -1, ""};
    size_t colon = report.find(':');
    if (colon != std::string::npos) {
        o.ttype_sends = std::stoi(report.substr(0, colon));
        o.requests = report.substr(colon + 1);
    }
    return o;
}

std::vector<std::string> endless_types() {
    std::vector<std::string> types;
    for (int i = 0; i < 40; ++i) types.push_back("foo-" + std::to_string(i));
    return types;
}

struct TypeCycleCase {
    const char *name;
    std::vector<std::string> types;
    bool wraps;
    const char *expected_term;
    int expected_sends;
};

void PrintTo(const TypeCycleCase &c, std::ostream *os) { *os << c.name; }

class TypeCycle : public ::testing::TestWithParam<TypeCycleCase> {};

TEST_P(TypeCycle, SettlesOnAKnownTypeOrTheFirstOffered) {
    const TypeCycleCase &c = GetParam();
    Outcome o = discover({{TELOPT_TTYPE}, c.types, c.wraps, false});
    ASSERT_NE(o.term, nullptr);
    EXPECT_STREQ(o.term, c.expected_term);
    EXPECT_EQ(o.ttype_sends, c.expected_sends);
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, TypeCycle,
    ::testing::Values(
        TypeCycleCase{"KnownFirstTypeAskedOnce", {"XTERM"}, true, "xterm", 1},
        TypeCycleCase{"UnknownThenKnownAskedTwice", {"foo-term", "vt100"}, true, "vt100", 2},
        TypeCycleCase{"NoneKnownWrappingClient", {"foo-a", "foo-b", "foo-c"}, true, "foo-a", 5},
        TypeCycleCase{"NoneKnownRepeatingClient", {"foo-a", "foo-b", "foo-c"}, false, "foo-a", 5},
        TypeCycleCase{"SingleUnknownTypeStays", {"foo-only"}, true, "foo-only", 2},
        // A type with a byte no terminal name has is never looked up nor kept: the first
        // acceptable one takes its place, or none is left (TERM then becomes "network").
        TypeCycleCase{"UnacceptableNameOfAKnownTypeIsPassedOver",
                      {"vt100\x1b]2;x", "vt100"},
                      true,
                      "vt100",
                      2},
        TypeCycleCase{"UnacceptableFirstGivesWayToTheFirstAcceptable",
                      {"../tmp/x$(id)", "foo-b", "foo-c"},
                      true,
                      "foo-b",
                      5},
        TypeCycleCase{"NoAcceptableTypeLeavesTheFirst", {"a b", "c\nd"}, true, "a b", 4},
        // A client that never repeats itself is asked 16 times in the cycle, then brought
        // back to its first type once.
        TypeCycleCase{"EndlessListIsCutAfterEighteenRequests", endless_types(), false, "foo-0",
                      18}),
    [](const auto &info) { return std::string(info.param.name); });

// What discovery leaves behind for each set of options the client accepts: the requests
// it sent, the type, and the values the replies carried (nullptr / -1: nothing arrived).
struct AcceptCase {
    const char *name;
    std::vector<int> accept;
    std::vector<int> expected_requests;  // in arrival order
    const char *term;
    const char *user;
    const char *display;
    int tspeed, rspeed;
};

void PrintTo(const AcceptCase &c, std::ostream *os) { *os << c.name; }

class Accepted : public ::testing::TestWithParam<AcceptCase> {};

// Every reply is in place when discovery returns: the front end is started right after
// it, with the environment and the speeds as they are then.
TEST_P(Accepted, RequestsOnlyWhatTheClientAcceptedAndWaitsForEveryReply) {
    const AcceptCase &c = GetParam();
    Outcome o = discover({c.accept, {"vt100"}, true, false});
    std::string expected;
    for (int option : c.expected_requests) expected += static_cast<char>(option);
    EXPECT_EQ(o.requests, expected);
    if (c.term)
        EXPECT_STREQ(o.term, c.term);
    else
        EXPECT_EQ(o.term, nullptr);
    EXPECT_EQ(o.ttype_sends, c.term ? 1 : 0);
    const auto env = [](const char *name) {
        const char *v = client_variable(name);
        return std::string(v ? v : "(unset)");
    };
    EXPECT_EQ(env("USER"), c.user ? c.user : "(unset)");
    EXPECT_EQ(env("DISPLAY"), c.display ? c.display : "(unset)");
    EXPECT_EQ(client_tspeed, c.tspeed);
    EXPECT_EQ(client_rspeed, c.rspeed);
}

constexpr int TT = TELOPT_TTYPE, TS = TELOPT_TSPEED, XD = TELOPT_XDISPLOC, EV = TELOPT_ENVIRON;

INSTANTIATE_TEST_SUITE_P(
    Discovery, Accepted,
    ::testing::Values(
        // The requests leave in one burst, in this order.
        AcceptCase{
            "All", {TT, TS, XD, EV}, {TS, XD, EV, TT}, "vt100", "bob", "host:0", 38400, 19200},
        AcceptCase{"TypeAndEnvironment", {TT, EV}, {EV, TT}, "vt100", "bob", nullptr, -1, -1},
        AcceptCase{"Nothing", {}, {}, nullptr, nullptr, nullptr, -1, -1},
        // No type to look up, yet the other replies are still awaited.
        AcceptCase{
            "AllButTheType", {TS, XD, EV}, {TS, XD, EV}, nullptr, "bob", "host:0", 38400, 19200}),
    [](const auto &info) { return std::string(info.param.name); });

// A host without a terminfo database (tgetent returns -1) knows every type: the client's
// first one is taken as it is, without stepping through its list.
TEST(Discovery, WithoutADatabaseTheFirstTypeIsTakenAfterOneRequest) {
    KORVIND_REQUIRE_ROOT();
    if (!korvind_test::enter_private_mount_namespace())
        GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    // Every place the library looks for entries, hidden inside this process's namespace.
    std::set<std::string> hidden;
    for (const char *dir : {"/etc/terminfo", "/lib/terminfo", "/usr/lib/terminfo",
                            "/usr/share/terminfo", "/etc/termcap"}) {
        char real[PATH_MAX];
        if (!realpath(dir, real) || !hidden.insert(real).second) continue;
        if (!korvind_test::hide_path(real))
            GTEST_SKIP() << "cannot hide " << real << " (overlay mount): " << std::strerror(errno);
    }
    unsetenv("TERMINFO");
    unsetenv("TERMINFO_DIRS");
    unsetenv("TERMCAP");
    unsetenv("HOME");  // no ~/.terminfo
    char entry[2048];
    ASSERT_EQ(tgetent(entry, "vt100"), -1) << "a terminal database is still in reach";

    Outcome o = discover({{TELOPT_TTYPE}, {"foo-term", "vt100"}, true, false});
    ASSERT_NE(o.term, nullptr);
    EXPECT_STREQ(o.term, "foo-term");
    EXPECT_EQ(o.ttype_sends, 1);

    // Without a database to ask, a type that is no terminal name is still not accepted.
    o = discover({{TELOPT_TTYPE}, {"foo;term", "foo-term"}, true, false});
    ASSERT_NE(o.term, nullptr);
    EXPECT_STREQ(o.term, "foo-term");
    EXPECT_EQ(o.ttype_sends, 2);
}

TEST(Discovery, ReplyWithoutIsCountsAsKnownAndLeavesNoType) {
    Outcome o = discover({{TELOPT_TTYPE}, {"vt100"}, true, true});
    EXPECT_EQ(o.term, nullptr);
    EXPECT_EQ(o.ttype_sends, 1);
}

TEST(Discovery, ClientGoingAwayDuringTheWaitsEndsTheProcess) {
    EXPECT_EXIT(
        {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
            close(sv[1]);  // the client is gone before it answers anything
            net_fd = sv[0];
            signal(SIGPIPE, SIG_IGN);
            discover_terminal_type();
            _exit(0);
        },
        ::testing::ExitedWithCode(CHILD_EXIT_CLEANUP), "");
}

}  // namespace

// A terminal name is letters, digits and "-._+": every other byte, wherever it stands,
// makes a name that is never looked up nor exported.
TEST(Discovery, TerminalNamesAreLettersDigitsAndFourMarks) {
    for (int c = 1; c < 256; ++c) {
        const bool allowed = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '+';
        const std::string name = std::string("vt") + static_cast<char>(c) + "100";
        EXPECT_EQ(terminal_name_acceptable(name.c_str()), allowed) << "byte " << c;
        EXPECT_EQ(terminal_name_acceptable((static_cast<char>(c) + std::string("vt")).c_str()),
                  allowed)
            << "byte " << c << " first";
    }
    EXPECT_FALSE(terminal_name_acceptable("")) << "the empty name";
}

// Admission through the real daemon, started as a super-server starts it: the test
// accepts each connection itself and hands it to a fresh korvind on descriptor 0. All of
// them share one /run/korvind and one /etc/korvind/korvind.conf of the test's mount
// namespace, and in a network namespace of the test's own the loopback carries IPv6
// addresses of two /64 networks and an exempt one, so peers of one network can be told
// from peers of another. The audit lines are caught at a private /dev/log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"
#include "session.h"
#include "telnet_client.h"

namespace korvind_test {
namespace {

constexpr int kPort = 2323;
constexpr const char *kNetA = "fd00:a::";  // the network under test
constexpr const char *kNetB = "fd00:b::";  // another /64
constexpr const char *kNetE = "fd00:e::";  // exempt in the tests that say so
constexpr const char *kRefusedLimit = "korvind: Too many sessions from your network.\r\n";
constexpr const char *kRefusedPenalty =
    "korvind: Too many failed sessions from your network; try again later.\r\n";
// LOG_AUTH at INFO and NOTICE, as the datagrams carry them.
constexpr const char *kInfo = "<38>";
constexpr const char *kNotice = "<37>";

std::string addr(const char *net, int host) { return net + std::to_string(host); }

// One connection handed to korvind: the client's end and the monitor.
struct Peer {
    std::unique_ptr<TelnetClient> client;
    pid_t monitor = -1;
};

class Admission : public ::testing::Test {
  protected:
    void SetUp() override { KORVIND_REQUIRE_ROOT(); }

    void TearDown() override {
        for (Peer &p : peers) {
            if (p.monitor > 0) {
                kill(p.monitor, SIGKILL);
                waitpid(p.monitor, nullptr, 0);
            }
        }
        if (listener >= 0) close(listener);
        if (log_fd >= 0) close(log_fd);
    }

    // The namespaces, the addresses on lo, the settings file, the listener.
    ::testing::AssertionResult make_world(const std::string &settings,
                                          const std::string &scenario = "exec cat\n") {
        std::string why;
        if (!enter_private_network_namespace(why))
            return ::testing::AssertionFailure() << "network namespace: " << why;
        // Each korvind's syslog waits while the log socket's queue is full (10 datagrams
        // by default, a setting of the network namespace): room for all of the test's.
        if (!write_file("/proc/sys/net/unix/max_dgram_qlen", "1000"))
            return ::testing::AssertionFailure() << "max_dgram_qlen: " << std::strerror(errno);
        for (const char *net : {kNetA, kNetB, kNetE})
            for (int host = 1; host <= 10; ++host) {
                const RunResult r = run_program({"/usr/sbin/ip", "-6", "addr", "add",
                                                 addr(net, host) + "/64", "dev", "lo", "nodad"});
                if (!r.exited || r.exit_code != 0)
                    return ::testing::AssertionFailure() << "ip addr add: " << describe(r);
            }
        dir = make_temp_dir("admission");
        chmod(dir.c_str(), 0755);
        if (!write_file(dir + "/scenario.sh",
                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH\n" + scenario, 0755) ||
            !write_file(dir + "/utmp", "", 0664) || !write_file(dir + "/issue.net", "") ||
            !write_file(dir + "/wtmp", "", 0664) ||
            !write_file(dir + "/hosts", std::string(kNetA) + "2\tclient.test.example\n"))
            return ::testing::AssertionFailure() << "writing the test's files";
        log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        const std::string log_path = dir + "/log";
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s", log_path.c_str());
        if (log_fd < 0 || bind(log_fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0)
            return ::testing::AssertionFailure() << "log socket: " << std::strerror(errno);
        chmod(log_path.c_str(), 0666);

        // /etc/korvind does not exist on the machine: the settings go into an overlay.
        if (!enter_private_mount_namespace() || !overlay_dir("/etc") ||
            mkdir("/etc/korvind", 0755) != 0 || !write_file("/etc/korvind/korvind.conf", settings))
            return ::testing::AssertionFailure() << "settings file: " << std::strerror(errno);
        SandboxOptions o;
        o.capture_syslog = true;
        o.bind_files = {{"hosts", "/etc/hosts"}};
        o.environment = {{"TZ", "UTC0"}, {"PATH", "/usr/bin:/bin"}};
        if (!prepare_sandbox(o, dir, why)) return ::testing::AssertionFailure() << why;

        listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kPort);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            listen(listener, 64) != 0)
            return ::testing::AssertionFailure() << "listener: " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    }

    // Connects from source, accepts, and starts korvind with the connection on
    // descriptor 0 and its standard error appended to the test's file "stderr".
    Peer &connect_from(const std::string &source) {
        Peer &p = peers.emplace_back();
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
        inet_pton(AF_INET6, "::1", &to.sin6_addr);
        to.sin6_port = htons(kPort);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << source;
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << source;
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        const std::string err_path = dir + "/stderr";
        p.monitor = fork();
        if (p.monitor == 0) {
            dup2(accepted, 0);
            const int null_fd = open("/dev/null", O_WRONLY);
            const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(null_fd, 1);
            dup2(err_fd, 2);
            execl(KORVIND_BINARY, "korvind", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(accepted);
        p.client = std::make_unique<TelnetClient>(fd);
        // Held in the opening: an answered opening would start the fixture front end,
        // which logs in at once.
        p.client->auto_answer = false;
        return p;
    }

    // The first bytes: the opening's requests of a served session (IAC ...), or the
    // refusal line and the end.
    ::testing::AssertionResult served(Peer &p) {
        for (int i = 0; i < 50 && p.client->raw.empty(); ++i) {
            if (p.client->read_once(100) < 0) break;
            log("", 0);
        }
        if (!p.client->raw.empty() && p.client->raw[0] == tn::IAC)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "not served; got \"" << escape_bytes(p.client->raw) << "\"";
    }
    ::testing::AssertionResult refused(Peer &p, const char *line) {
        if (!p.client->wait_closed(5000))
            return ::testing::AssertionFailure() << "still open after 5 s";
        if (auto r = same_bytes(p.client->raw, line); !r) return r;
        int status = 0;
        if (waitpid(p.monitor, &status, 0) != p.monitor || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 1)
            return ::testing::AssertionFailure() << "the refused korvind did not exit 1";
        p.monitor = -1;
        return ::testing::AssertionSuccess();
    }
    // A session that ends in its opening: served, then the client goes away.
    ::testing::AssertionResult fail_once(const std::string &source) {
        Peer &p = connect_from(source);
        if (auto r = served(p); !r) return r;
        p.client->close_socket();
        int status = 0;
        if (waitpid(p.monitor, &status, 0) != p.monitor)
            return ::testing::AssertionFailure() << "no end of the monitor";
        p.monitor = -1;
        return ::testing::AssertionSuccess();
    }

    // The syslog lines so far, waiting up to wait_ms for one containing until.
    std::vector<std::string> &log(const std::string &until = "", int wait_ms = 3000) {
        const long long deadline = monotonic_ms() + wait_ms;
        for (;;) {
            char buf[2048];
            const ssize_t n = recv(log_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                lines.emplace_back(buf, static_cast<size_t>(n));
                continue;
            }
            bool seen = until.empty();
            for (const auto &l : lines) seen = seen || l.find(until) != std::string::npos;
            if (seen || monotonic_ms() >= deadline) return lines;
            usleep(10000);
        }
    }
    int count(const std::string &what) { return count("", what); }
    // The count once it has reached n, or after wait_ms: a monitor logs its connection
    // while its child starts, so the line may follow the client's first bytes.
    int count_when(const char *priority, const std::string &what, int n, int wait_ms = 3000) {
        const long long deadline = monotonic_ms() + wait_ms;
        int got = count(priority, what);
        while (got < n && monotonic_ms() < deadline) {
            usleep(10000);
            got = count(priority, what);
        }
        return got;
    }
    // Lines of this priority (the datagram's "<N>") that contain what.
    int count(const char *priority, const std::string &what) {
        int n = 0;
        for (const auto &l : log())
            n += l.rfind(priority, 0) == 0 && l.find(what) != std::string::npos;
        return n;
    }
    std::string all_lines() {
        std::string text;
        for (const auto &l : lines) text += l + "\n";
        return text;
    }

    std::string dir;
    int listener = -1, log_fd = -1;
    std::vector<Peer> peers;
    std::vector<std::string> lines;
};

TEST_F(Admission, EightOfOneSlash64AreServedTheNinthRefusedAndAKilledMonitorFreesItsSlot) {
    ASSERT_TRUE(make_world("# the defaults\n"));
    for (int host = 2; host <= 9; ++host)
        ASSERT_TRUE(served(connect_from(addr(kNetA, host)))) << "session " << host - 1 << "\n"
                                                             << (log(), all_lines());
    Peer &ninth = connect_from(addr(kNetA, 10));
    EXPECT_TRUE(refused(ninth, kRefusedLimit));
    EXPECT_TRUE(served(connect_from(addr(kNetB, 2))));

    log("reason=too-many");
    EXPECT_EQ(count(kNotice, "refused peer=fd00:a::10 port="), 1) << all_lines();
    EXPECT_EQ(count("network=fd00:a::/64 reason=too-many sessions=8"), 1) << all_lines();
    EXPECT_EQ(count_when(kInfo, "connection peer=fd00:a::", 8), 8) << all_lines();
    EXPECT_EQ(count_when("", "connection peer=fd00:b::2 port=", 1), 1) << all_lines();
    // A refusal is no session: no connection line, no pty, no records.
    EXPECT_EQ(count("connection peer=fd00:a::10 "), 0) << all_lines();
    EXPECT_EQ(read_file(dir + "/utmp"), "");  // no session got past its opening

    // Within the minute a further refusal gets no line of its own.
    EXPECT_TRUE(refused(connect_from(addr(kNetA, 10)), kRefusedLimit));
    usleep(200000);
    EXPECT_EQ(count("reason=too-many"), 1) << all_lines();

    // The eight monitors die without any cleanup and are not even reaped yet.
    for (size_t i = 0; i < 8; ++i) kill(peers[i].monitor, SIGKILL);
    for (size_t i = 0; i < 8; ++i) {
        for (int t = 0; t < 200; ++t) {
            const std::string stat =
                read_file("/proc/" + std::to_string(peers[i].monitor) + "/stat");
            if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
            usleep(5000);
        }
    }
    EXPECT_TRUE(served(connect_from(addr(kNetA, 10))));
    EXPECT_EQ(read_file(dir + "/stderr"), "");
}

TEST_F(Admission, SessionsWithoutALoginRefuseTheirNetworkUntilThePenaltyEnds) {
    ASSERT_TRUE(make_world("penalty_threshold 3\npenalty_start 2\npenalty_cap 4\n"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fail_once(addr(kNetA, 2 + i))) << "end " << i + 1;
    const long long penalised = monotonic_ms();
    EXPECT_TRUE(refused(connect_from(addr(kNetA, 7)), kRefusedPenalty));
    EXPECT_TRUE(served(connect_from(addr(kNetB, 3))));  // another network is not touched
    log("reason=penalty");
    EXPECT_EQ(count(kNotice, "penalty network=fd00:a::/64 seconds=2 peer=fd00:a::4"), 1)
        << all_lines();
    EXPECT_EQ(count("refused peer=fd00:a::7 port="), 1) << all_lines();
    EXPECT_EQ(count("network=fd00:a::/64 reason=penalty seconds_left="), 1) << all_lines();
    EXPECT_EQ(count("how=opening-failed"), 3) << all_lines();
    EXPECT_EQ(count("login=no"), 3) << all_lines();

    const long long left = penalised + 2300 - monotonic_ms();
    if (left > 0) usleep(static_cast<useconds_t>(left * 1000));
    EXPECT_TRUE(served(connect_from(addr(kNetA, 8))));
}

TEST_F(Admission, AnExemptNetworkIsNeverRefused) {
    ASSERT_TRUE(make_world("sessions_per_network 1\npenalty_threshold 1\nexempt fd00:e::/64\n"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fail_once(addr(kNetE, 2 + i)));
    for (int host = 2; host <= 5; ++host) EXPECT_TRUE(served(connect_from(addr(kNetE, host))));
    // The limit holds elsewhere all the same.
    EXPECT_TRUE(served(connect_from(addr(kNetA, 2))));
    EXPECT_TRUE(refused(connect_from(addr(kNetA, 3)), kRefusedLimit));
    EXPECT_EQ(count_when("", "exempt=yes", 7), 7) << all_lines();
    EXPECT_EQ(count("penalty network="), 0) << all_lines();
}

TEST_F(Admission, AServedSessionLogsItsConnectionLaunchAndEnd) {
    ASSERT_TRUE(make_world("", "printf 'FIXTURE-READY\\n'\nread line\necho bye\n"));
    Peer &p = connect_from(addr(kNetA, 2));
    p.client->auto_answer = true;
    p.client->accept_common();
    ASSERT_TRUE(p.client->complete_opening(5000));
    ASSERT_TRUE(p.client->expect_data("FIXTURE-READY", 5000));
    ASSERT_TRUE(p.client->send("done\r\n"));
    EXPECT_TRUE(p.client->wait_closed(5000));
    log("end peer=");
    EXPECT_EQ(count(kInfo, "connection peer=fd00:a::2 port="), 1) << all_lines();
    EXPECT_EQ(count(" local=::1 local_port=2323"), 1) << all_lines();
    EXPECT_EQ(count(kInfo, "launch peer=fd00:a::2 port="), 1) << all_lines();
    EXPECT_EQ(count(" line=pts/0 name=client.test.example"), 1) << all_lines();
    EXPECT_EQ(count(kInfo, "end peer=fd00:a::2 port="), 1) << all_lines();
    EXPECT_EQ(count(" line=pts/0 how=front-end-ended duration="), 1) << all_lines();
    EXPECT_EQ(count(" login=yes"), 1) << all_lines();
    // The same port in all three, and bytes counted each way.
    std::string port;
    for (const auto &l : lines)
        if (auto at = l.find("connection peer=fd00:a::2 port="); at != std::string::npos)
            port = l.substr(at + 31, l.find(' ', at + 31) - at - 31);
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(count("peer=fd00:a::2 port=" + port + " "), 3) << all_lines();
    for (const auto &l : lines)
        if (l.find("end peer=") != std::string::npos) {
            EXPECT_EQ(l.find("received=0 "), std::string::npos) << l;
            EXPECT_EQ(l.find("sent=0 "), std::string::npos) << l;
        }
}

// How a session ended, as the end line names it: the client closing the connection or
// asking to log out (which only the network child sees, and tells the monitor), and a
// stop signal to the monitor.
TEST_F(Admission, TheEndLineSaysHowTheSessionEnded) {
    ASSERT_TRUE(make_world("", "printf 'FIXTURE-READY\\n'\nsleep 20\n"));
    struct Row {
        const char *how;
        int host;
    };
    for (const Row &row : {Row{"client-closed", 2}, Row{"logout", 3}, Row{"stop-signal", 4}}) {
        SCOPED_TRACE(row.how);
        Peer &p = connect_from(addr(kNetA, row.host));
        p.client->auto_answer = true;
        p.client->accept_common();
        ASSERT_TRUE(p.client->complete_opening(5000));
        ASSERT_TRUE(p.client->expect_data("FIXTURE-READY", 5000));
        const std::string how = row.how;
        if (how == "client-closed") {
            shutdown(p.client->fd(), SHUT_RDWR);
        } else if (how == "logout") {
            ASSERT_TRUE(p.client->send(std::string("\xff\xfd\x12", 3)));  // IAC DO LOGOUT
        } else {
            ASSERT_EQ(kill(p.monitor, SIGTERM), 0);
        }
        const std::string end = "end peer=" + addr(kNetA, row.host) + " ";
        log(end, 5000);
        EXPECT_EQ(count(kInfo, end), 1) << all_lines();
        for (const auto &l : lines) {
            if (l.find(end) != std::string::npos) {
                EXPECT_NE(l.find(" how=" + how + " "), std::string::npos) << l;
            }
        }
    }
}

TEST_F(Admission, ABadSettingsLineRefusesToStartWithTheFileAndTheLine) {
    ASSERT_TRUE(make_world("# limits\nsessions_per_network eight\n"));
    Peer &p = connect_from(addr(kNetA, 2));
    EXPECT_TRUE(p.client->wait_closed(5000));
    EXPECT_TRUE(same_bytes(p.client->raw, ""));  // the client is told nothing of the file
    int status = 0;
    ASSERT_EQ(waitpid(p.monitor, &status, 0), p.monitor);
    p.monitor = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string error =
        "/etc/korvind/korvind.conf:2: sessions_per_network: \"eight\" is not a whole number "
        "from 0 to 1024";
    EXPECT_TRUE(same_bytes(read_file(dir + "/stderr"), "korvind: " + error + "\n"));
    EXPECT_EQ(count("settings: " + error), 1) << all_lines();
    EXPECT_EQ(read_file(dir + "/utmp"), "");
}

}  // namespace
}  // namespace korvind_test

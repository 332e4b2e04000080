// Output buffers and their flushing against real sockets and ptys: urgent data on a
// loopback connection, partial and refused writes, the output purge, and the bounded
// appends when the client reads nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/codes.h"
#include "common/common.h"
#include "monitor/exits/exits.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/trace/trace.h"
#include "queue_view.h"
#include "sandbox.h"

using namespace korvind;
using namespace korvind_test;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

void queue_net(const Bytes &bytes) { net_out.put(bytes.data(), bytes.size()); }

Bytes queued_net() { return Bytes(net_out.unsent(), net_out.unsent() + net_out.pending()); }

std::string queued_text() {
    const Bytes bytes = queued_net();
    return std::string(bytes.begin(), bytes.end());
}

// The session may end in these tests (that is what some of them prove); a private mount
// namespace with empty /run and /var/log keeps the machine's login records out of reach.
void isolate_login_records() {
    if (geteuid() != 0) return;  // cleanup cannot write the records without root anyway
    ASSERT_TRUE(enter_private_mount_namespace()) << strerror(errno);
    ASSERT_TRUE(mount_tmpfs("/run")) << strerror(errno);
    ASSERT_TRUE(mount_tmpfs("/var/log")) << strerror(errno);
}

struct TcpPair {
    int server = -1;  // the daemon's end
    int client = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
    }
    ~TcpPair() {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
};

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Sends junk until the socket refuses even one byte: the client is "not reading".
void fill_until_full(int fd) {
    set_nonblocking(fd, true);
    static char junk[65536];
    while (send(fd, junk, sizeof junk, MSG_NOSIGNAL) > 0) {
    }
    while (send(fd, junk, 1, MSG_NOSIGNAL) > 0) {
    }
}

// One recv after waiting at most timeout_ms for data; "" when nothing came.
std::string recv_some(int fd, int timeout_ms, int flags = 0) {
    pollfd pfd{fd, static_cast<short>(flags & MSG_OOB ? POLLPRI : POLLIN), 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return "";
    char buf[4096];
    const ssize_t r = recv(fd, buf, sizeof buf, flags | MSG_DONTWAIT);
    return r > 0 ? std::string(buf, static_cast<std::size_t>(r)) : "";
}

// Runs body in a forked child; returns the wait status. The child ends with status 0
// when body returns; a child still running after timeout_s is killed.
int run_child(const std::function<void()> &body, int timeout_s = 30) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(timeout_s));
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

// ---- Flushing ---------------------------------------------------------------------------

TEST(Flush, NothingQueuedMakesNoSystemCallAndTracesNothing) {
    isolate_login_records();
    // Any write to these descriptors would fail and end the process through cleanup.
    net_fd = -1;
    pty_fd = -1;
    diag_flags = DIAG_REPORT | DIAG_PTYDATA;
    net_out.clear();
    pty_out.clear();
    netflush();
    ptyflush();
    EXPECT_EQ(net_out.held(), 0u);
    EXPECT_EQ(pty_out.held(), 0u);
}

// A queue whose last byte has been sent starts over at the start of its storage, with
// its whole capacity as room again, and forgets a mark it held.
TEST(Flush, DrainedQueueStartsOverWithItsWholeRoom) {
    isolate_login_records();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    net_fd = sv[0];
    urgent_ok = 0;
    queue_net({'a', IAC, DM});
    net_out.mark_last();
    net_out.sent(1);  // as if a write had taken the 'a'
    EXPECT_EQ(net_out.room(), OUT_CAPACITY - 3);
    EXPECT_TRUE(net_out.marked());
    netflush();
    EXPECT_EQ(recv_some(sv[1], 2000), "\xff\xf2");
    EXPECT_EQ(net_out.room(), OUT_CAPACITY);
    EXPECT_FALSE(net_out.marked());
    close(sv[0]);
    close(sv[1]);
}

TEST(Flush, UrgentMarkLeavesAsOutOfBandDataAtTheIac) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    net_fd = tcp.server;
    urgent_ok = 1;
    queue_net({'a', 'b', 'c', IAC, DM});
    net_out.mark_last();

    netflush();  // the bytes before the IAC, in band
    EXPECT_EQ(queued_net(), Bytes({IAC, DM}));
    ASSERT_TRUE(net_out.marked());
    EXPECT_EQ(net_out.unsent_before_mark(), 1u);
    EXPECT_EQ(recv_some(tcp.client, 2000), "abc");

    netflush();  // the IAC alone, as the urgent byte
    EXPECT_EQ(queued_net(), Bytes({DM}));
    EXPECT_FALSE(net_out.marked());
    EXPECT_EQ(recv_some(tcp.client, 2000, MSG_OOB), "\xff");

    netflush();  // the DM with the next plain write
    EXPECT_EQ(net_out.held(), 0u);
    EXPECT_EQ(recv_some(tcp.client, 2000), "\xf2");
}

TEST(Flush, UrgentMarkWithoutUrgentOkGoesInOnePlainWrite) {
    isolate_login_records();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    net_fd = sv[0];
    urgent_ok = 0;
    queue_net({'a', 'b', 'c', IAC, DM});
    net_out.mark_last();
    netflush();
    // A seqpacket socket keeps each write as one record.
    EXPECT_EQ(recv_some(sv[1], 2000), "abc\xff\xf2");
    EXPECT_EQ(recv_some(sv[1], 100), "");
    EXPECT_FALSE(net_out.marked());
    EXPECT_EQ(net_out.held(), 0u);
}

TEST(Flush, ReportLineTravelsInTheSameWrite) {
    isolate_login_records();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    net_fd = sv[0];
    diag_flags = DIAG_REPORT;
    queue_net(to_bytes("0123456789"));
    netflush();
    EXPECT_EQ(recv_some(sv[1], 2000), "0123456789kv: netflush 10 chars\r\n");
    EXPECT_EQ(recv_some(sv[1], 100), "");
    EXPECT_EQ(net_out.held(), 0u);
}

TEST(Flush, PartialAndRefusedWritesKeepTheRestQueuedInOrder) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    set_nonblocking(tcp.server, true);
    net_fd = tcp.server;

    // Full buffers of a running byte pattern until the socket takes only part of one.
    std::uint8_t next = 0;
    std::size_t sent_total = 0;
    bool partial = false;
    for (int i = 0; i < 100000 && !partial; ++i) {
        Bytes block(OUT_CAPACITY);
        for (std::uint8_t &b : block) b = next++;
        net_out.clear();
        queue_net(block);
        netflush();
        if (!net_out.empty()) {
            ASSERT_EQ(net_out.held(), OUT_CAPACITY);
            ASSERT_GT(sent_held(net_out), 0u) << "refused before any partial write";
            partial = true;
        }
        sent_total += OUT_CAPACITY;
    }
    ASSERT_TRUE(partial);
    const std::size_t taken = sent_held(net_out);

    // The socket is full now: EAGAIN leaves everything where it was.
    netflush();
    EXPECT_EQ(sent_held(net_out), taken);
    EXPECT_EQ(net_out.held(), OUT_CAPACITY);

    // The client reads everything; the stream has no gap and no repeat.
    std::size_t received = 0;
    std::uint8_t expect = 0;
    bool in_order = true;
    for (int i = 0; i < 1000000 && received < sent_total; ++i) {
        if (!net_out.empty()) netflush();
        std::uint8_t buf[65536];
        pollfd pfd{tcp.client, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) break;
        const ssize_t r = recv(tcp.client, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) break;
        for (ssize_t k = 0; k < r; ++k) in_order = in_order && buf[k] == expect++;
        received += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(received, sent_total);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(net_out.held(), 0u);
}

namespace {
void on_alarm(int) {}
}  // namespace

TEST(Flush, InterruptedWriteKeepsEverythingQueued) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    fill_until_full(tcp.server);
    set_nonblocking(tcp.server, false);  // the send now blocks until the signal
    net_fd = tcp.server;

    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the blocked send fails with EINTR
    sigaction(SIGALRM, &sa, nullptr);
    itimerval timer{};
    timer.it_value.tv_usec = 200 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);

    queue_net(to_bytes("0123456789"));
    netflush();
    EXPECT_EQ(net_out.held(), 10u);
    EXPECT_EQ(queued_net(), to_bytes("0123456789"));
}

TEST(Flush, AnyOtherWriteErrorEndsTheSession) {
    isolate_login_records();
    struct Case {
        const char *name;
        std::function<void()> flush;
    };
    const std::vector<Case> cases = {
        // SIGPIPE stays at its default: the peer's departure must reach cleanup, not kill.
        {"netflush, peer gone (EPIPE)",
         [] {
             int sv[2];
             socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
             close(sv[1]);
             net_fd = sv[0];
             queue_net(to_bytes("bye"));
             netflush();
         }},
        {"netflush, closed descriptor (EBADF)",
         [] {
             int sv[2];
             socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
             close(sv[0]);
             net_fd = sv[0];
             queue_net(to_bytes("bye"));
             netflush();
         }},
        {"urgent send, peer gone",
         [] {
             int sv[2];
             socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
             close(sv[1]);
             net_fd = sv[0];
             queue_net({'x', 'y', IAC, DM});
             net_out.mark_last();
             netflush();
         }},
        {"ptyflush, closed descriptor (EBADF)",
         [] {
             pty_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
             close(pty_fd);
             pty_out.put('x');
             ptyflush();
         }},
        {"ptyflush, descriptor open for reading only",
         [] {
             pty_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
             pty_out.put('x');
             ptyflush();
         }},
    };
    for (const Case &c : cases) {
        const int status = run_child(c.flush);
        EXPECT_TRUE(exited_with(status, CHILD_EXIT_CLEANUP)) << c.name << ": status " << status;
    }
}

TEST(Flush, PtyflushWritesToTheMasterAndTracesWhatItWrites) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    pty_fd = master;
    diag_flags = DIAG_PTYDATA;
    put_text(pty_out, "hello");
    ptyflush();
    EXPECT_EQ(pty_out.held(), 0u);
    pollfd pfd{slave, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    char buf[16];
    const ssize_t r = read(slave, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, r > 0 ? static_cast<std::size_t>(r) : 0), "hello");
    EXPECT_EQ(queued_text(), "kv: ptyflush 5 chars\r\npd: 6865 6c6c 6f hello\r\n");
    close(slave);
    close(master);
}

TEST(Urgent, PendingUrgentDataIsSeenAndThePollNeverWaits) {
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    long long start = now_ms();
    EXPECT_EQ(urgent_data_pending(tcp.server), 0);
    EXPECT_LT(now_ms() - start, 100);

    ASSERT_EQ(send(tcp.client, "x", 1, MSG_OOB), 1);
    pollfd pfd{tcp.server, POLLPRI, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    start = now_ms();
    EXPECT_EQ(urgent_data_pending(tcp.server), 1);
    EXPECT_LT(now_ms() - start, 100);
}

TEST(Urgent, FailedPollIsReportedToTheClientNotThePty) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    net_fd = sv[0];
    int pty[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pty), 0);
    pty_fd = pty[0];
    const int status = run_child([] {
        const int gone = dup(0);
        close(gone);
        urgent_data_pending(gone);  // select fails with EBADF
    });
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_EQ(recv_some(sv[1], 2000),
              std::string("korvind: select: ") + strerror(EBADF) + "\r\n.\r\n");
    // Nothing of it reached the login program's input.
    EXPECT_EQ(recv_some(pty[1], 200), "");
}

// ---- Output purge ---------------------------------------------------------------------

TEST(Purge, KeepsOnlyCommandsOfTheUnwrittenQueue) {
    struct Case {
        const char *name;
        Bytes queued;
        std::size_t back;
        Bytes left;  // unsent, afterwards
        std::size_t back_after = 0;
    };
    const std::vector<Case> cases = {
        {"data, options, EC, escaped IAC, suboption",
         {'a', IAC, WILL, 1, 'b', IAC, EC, IAC, IAC, 'c', IAC, SB, 24, 1, IAC, SE},
         0,
         {IAC, WILL, 1, IAC, IAC, IAC, SB, 24, 1, IAC, SE}},
        {"partly written command: only its unwritten rest",
         {'a', IAC, WILL, 1, 'b'},
         2,
         {WILL, 1},
         1},
        {"half-sent data mark: the DM alone", {IAC, DM, 'a', IAC, DO, 1}, 1, {DM, IAC, DO, 1}, 1},
        {"half-sent EC is finished too", {IAC, EC, 'a', IAC, NOP}, 1, {EC, IAC, NOP}, 1},
        {"half-sent suboption", {'x', IAC, SB, 24, 0, IAC, SE, 'y'}, 4, {0, IAC, SE}, 3},
        {"everything written", {'a', IAC, DO, 1}, 4, {}},
        {"item ending exactly at back counts as written",
         {IAC, DO, 1, IAC, NOP, 'x'},
         3,
         {IAC, NOP}},
        {"IAC IAC inside a suboption does not end it; EL dropped, DM kept",
         {IAC, SB, 24, IAC, IAC, IAC, SE, IAC, EL, IAC, DM},
         0,
         {IAC, SB, 24, IAC, IAC, IAC, SE, IAC, DM}},
        {"suboption cut short at front", {'x', IAC, SB, 24, 1}, 0, {IAC, SB, 24, 1}},
        {"written data before a command", {'a', 'b', 'c', IAC, DO, 3, 'd'}, 1, {IAC, DO, 3}},
    };
    for (const Case &c : cases) {
        net_out.clear();
        queue_net(c.queued);
        net_out.mark_last();  // a mark the purge must forget, unless sent already
        net_out.sent(c.back);
        purge_net_output();
        EXPECT_EQ(queued_net(), c.left) << c.name;
        EXPECT_EQ(sent_held(net_out), c.back_after) << c.name;
        // What stays sent is the written part of one item that starts the buffer.
        EXPECT_TRUE(c.back_after == 0 || net_out.item_end(0) > c.back_after) << c.name;
        EXPECT_FALSE(net_out.marked()) << c.name;
    }
}

// Purges after the IAC of a mark went out alone: the client gets each mark's bytes once,
// not the IAC again, and the DM is not taken for a data byte by the later purge.
TEST(Purge, HalfSentDataMarkIsFinishedNotSentAgain) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(tcp.client, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
    net_fd = tcp.server;
    urgent_ok = 1;
    net_out.clear();
    queue_net({'a'});
    queue_data_mark();
    netflush();  // "a"
    netflush();  // the IAC, urgent
    ASSERT_EQ(queued_net(), Bytes({DM}));
    ASSERT_EQ(sent_held(net_out), 2u);
    ASSERT_FALSE(net_out.marked());

    // Two more purges before anything else is written: the DM still belongs to its IAC.
    for (int purge = 0; purge < 2; ++purge) {
        queue_net({'b'});
        purge_net_output();
        queue_data_mark();
    }
    for (int i = 0; i < 8 && !net_out.empty(); ++i) netflush();
    EXPECT_TRUE(net_out.empty());

    std::string got;
    for (std::string part; got.size() < 7 && !(part = recv_some(tcp.client, 2000)).empty();)
        got += part;
    EXPECT_EQ(got, "a\xff\xf2\xff\xf2\xff\xf2");
}

TEST(Purge, SkipNetItemStepsOverOneItemAndNeverPassesFront) {
    struct Case {
        Bytes queued;
        std::size_t next;
    };
    const std::vector<Case> cases = {
        {{'a', 'b'}, 1},
        {{IAC, DO, 1, 'x'}, 3},
        {{IAC, NOP, 'x'}, 2},
        {{IAC, IAC, 'x'}, 2},
        {{IAC, SB, 1, IAC, IAC, 2, IAC, SE, 'x'}, 8},
        {{IAC, SB, 1, 2}, 4},
        {{IAC, SB, 1, IAC}, 4},
        {{IAC, WILL}, 2},
        {{IAC}, 1},
    };
    for (const Case &c : cases) {
        net_out.clear();
        queue_net(c.queued);
        EXPECT_EQ(net_out.item_end(0), c.next) << testing::PrintToString(c.queued);
    }
}

// ---- Appends ------------------------------------------------------------------------------

TEST(Append, FlushesFirstWhenTheBlockDoesNotFitBeforeTheMark) {
    install_relay_room();
    isolate_login_records();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    net_fd = sv[0];
    const Bytes block(30, 'b');
    struct Case {
        int length;
        bool flushed_first;
    };
    // The front at 1000 leaves 24 bytes before the mark: a block of 24 reaches it exactly.
    const Case cases[] = {{20, false}, {24, false}, {25, true}, {30, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        refill(net_out, 1000, 'x');
        net_out_append(block.data(), c.length);
        const std::string appended(static_cast<std::size_t>(c.length), 'b');
        if (c.flushed_first) {
            EXPECT_EQ(recv_some(sv[1], 2000), std::string(1000, 'x'));
            EXPECT_EQ(queued_text(), appended);
        } else {
            EXPECT_EQ(recv_some(sv[1], 100), "");
            EXPECT_EQ(queued_text(), std::string(1000, 'x') + appended);
        }
    }
}

// A client that has read nothing yet: the daemon's end of the connection is full, so a
// flush makes no room.
class AppendToAStalledClient : public ::testing::Test {
  protected:
    void SetUp() override {
        install_relay_room();
        isolate_login_records();
        ASSERT_GE(tcp.server, 0);
        fill_until_full(tcp.server);
        net_fd = tcp.server;
    }
    TcpPair tcp;
};

// The fit rule of trace text at its edge, with a client that reads nothing, so that a
// flush makes no room: a line exactly as long as the room left is queued whole, one byte
// longer is dropped whole and leaves the queued bytes as they were. Formatted lines and
// copied text follow the same rule.
TEST_F(AppendToAStalledClient, TraceLineThatExactlyFitsIsQueuedOneByteMoreIsDropped) {
    const std::string line = "kv: ttloop read 5 chars\r\n";
    struct Case {
        const char *name;
        bool formatted;
        std::size_t room;
        bool queued;
    };
    const Case cases[] = {
        {"formatted, exactly the room", true, line.size(), true},
        {"formatted, one byte more than the room", true, line.size() - 1, false},
        {"formatted, one byte to spare", true, line.size() + 1, true},
        {"text, exactly the room", false, line.size(), true},
        {"text, one byte more than the room", false, line.size() - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        refill(net_out, OUT_CAPACITY - c.room, 'q');
        if (c.formatted)
            net_out_printf("kv: ttloop read %d chars\r\n", 5);
        else
            net_out_trace_text(line.data(), line.size());
        std::string expected(OUT_CAPACITY - c.room, 'q');
        if (c.queued) expected += line;
        EXPECT_EQ(queued_text(), expected);
        EXPECT_LE(net_out.held(), OUT_CAPACITY);
    }
}

TEST_F(AppendToAStalledClient, TraceLinesAreDroppedWholeWhenTheClientReadsNothing) {
    refill(net_out, OUT_CAPACITY - 8, 'q');
    const Bytes before = queued_net();

    net_out_printf("kv: ttloop read %d chars\r\n", 5);  // 25 bytes
    EXPECT_EQ(net_out.held(), OUT_CAPACITY - 8);
    net_out_trace_text("pd: 0000 0000 ....\r\n", 20);
    EXPECT_EQ(net_out.held(), OUT_CAPACITY - 8);
    // Nothing was split: the queued bytes are as they were.
    EXPECT_EQ(queued_net(), before);

    net_out_trace_text("12345678", 8);  // fits exactly
    EXPECT_EQ(net_out.held(), OUT_CAPACITY);
    net_out_printf("x");
    EXPECT_EQ(net_out.held(), OUT_CAPACITY);
}

TEST(Append, TraceLineFitsAfterOneFlushToAReadingClient) {
    install_relay_room();
    isolate_login_records();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    net_fd = sv[0];
    refill(net_out, OUT_CAPACITY - 8, 'q');
    net_out_printf("kv: ttloop read %d chars\r\n", 5);
    EXPECT_EQ(recv_some(sv[1], 2000).size(), OUT_CAPACITY - 8);
    EXPECT_EQ(queued_net(), to_bytes("kv: ttloop read 5 chars\r\n"));
}

TEST_F(AppendToAStalledClient, ProtocolBytesWaitForAClientThatReadsLate) {
    net_out.clear();
    for (std::size_t k = 0; k < OUT_CAPACITY - 3; ++k) net_out.put(static_cast<std::uint8_t>(k));

    std::string stream;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        usleep(500 * 1000);
        while (!done) {
            const std::string part = recv_some(tcp.client, 200);
            stream += part;
        }
        for (std::string part; !(part = recv_some(tcp.client, 500)).empty();) stream += part;
    });

    const long long start = now_ms();
    const std::uint8_t reply[5] = {IAC, WILL, 1, IAC, DM};
    net_out_put(reply, sizeof reply);
    const long long waited = now_ms() - start;
    EXPECT_GE(waited, 400);
    EXPECT_LE(net_out.held(), OUT_CAPACITY);
    while (!net_out.empty()) {
        pollfd pfd{net_fd, POLLOUT, 0};
        poll(&pfd, 1, 1000);
        netflush();
    }
    done = true;
    reader.join();

    // The queued bytes, then the reply: nothing dropped, nothing out of order.
    std::string expected;
    for (std::size_t k = 0; k < OUT_CAPACITY - 3; ++k) expected += static_cast<char>(k & 0xff);
    expected.append(reinterpret_cast<const char *>(reply), sizeof reply);
    ASSERT_GE(stream.size(), expected.size());
    EXPECT_EQ(stream.substr(stream.size() - expected.size()), expected);
}

TEST_F(AppendToAStalledClient, ProtocolBytesEndTheSessionWhenTheClientNeverReads) {
    const long long start = now_ms();
    const int status = run_child([] {
        refill(net_out, OUT_CAPACITY - 2, 'q');
        const std::uint8_t reply[3] = {IAC, WONT, 1};
        net_out_put(reply, sizeof reply);
        _exit(0);  // only reached if the bytes were queued or dropped
    });
    const long long waited = now_ms() - start;
    EXPECT_TRUE(exited_with(status, CHILD_EXIT_CLEANUP)) << "status " << status;
    EXPECT_GE(waited, 9000);
    EXPECT_LE(waited, 15000);
}

// ---- ttloop ---------------------------------------------------------------------------------

TEST(Ttloop, ReadsAndDecodesOneBlockAndReports) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    net_fd = tcp.server;
    diag_flags = DIAG_REPORT;
    ASSERT_EQ(send(tcp.client, "hello", 5, 0), 5);
    ttloop();
    EXPECT_EQ(net_in_count, 0u);
    EXPECT_EQ(unsent_text(pty_out), "hello");
    // The flush of the first line reports itself in the same write.
    EXPECT_EQ(recv_some(tcp.client, 2000), "kv: ttloop\r\nkv: netflush 12 chars\r\n");
    EXPECT_EQ(queued_net(), to_bytes("kv: ttloop read 5 chars\r\n"));
}

TEST(Ttloop, BlockThatFillsPtyOutDropsWhatWasQueuedForThePty) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    net_fd = tcp.server;
    refill(pty_out, OUT_MARK - 1, 'z');  // less than 2 bytes of room before the mark
    ASSERT_EQ(send(tcp.client, "hello", 5, 0), 5);
    ttloop();
    EXPECT_EQ(net_in_count, 0u);
    EXPECT_EQ(pty_out.held(), 5u);
    EXPECT_EQ(unsent_text(pty_out), "hello");
}

TEST(Ttloop, RepliesLargerThanTheBufferAllReachTheClient) {
    isolate_login_records();
    TcpPair tcp;
    ASSERT_GE(tcp.server, 0);
    net_fd = tcp.server;
    std::string input;
    for (int i = 0; i < 200; ++i) input += "\xff\xf6";  // IAC AYT
    ASSERT_EQ(send(tcp.client, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
    ttloop();
    EXPECT_EQ(net_in_count, 0u);
    EXPECT_LE(net_out.held(), OUT_CAPACITY);
    netflush();
    std::string stream;
    for (std::string part; !(part = recv_some(tcp.client, 500)).empty();) stream += part;
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = stream.find("yes]", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 200u);
}

TEST(Ttloop, ClientGoneEndsTheProcessWithoutLoginRecords) {
    KORVIND_REQUIRE_ROOT();
    isolate_login_records();
    // A live entry for the line: cleanup would mark it and append to wtmp.
    struct utmp live {};
    live.ut_type = USER_PROCESS;
    std::strcpy(live.ut_line, "pts/7");
    std::strcpy(live.ut_user, "alice");
    const std::string utmp_bytes(reinterpret_cast<char *>(&live), sizeof live);
    ASSERT_TRUE(write_file("/run/utmp", utmp_bytes));
    ASSERT_TRUE(write_file("/var/log/wtmp", ""));
    std::strcpy(line_name.data(), "/dev/pts/7");

    for (const bool reset : {false, true}) {
        TcpPair tcp;
        ASSERT_GE(tcp.server, 0);
        if (reset) {
            linger abortive{1, 0};  // the client resets the connection: the read fails
            setsockopt(tcp.client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        close(tcp.client);
        tcp.client = -1;
        net_fd = tcp.server;
        const int status = run_child([] {
            ttloop();
            _exit(0);
        });
        EXPECT_TRUE(exited_with(status, 1)) << (reset ? "reset" : "closed") << " " << status;
    }
    EXPECT_EQ(read_file("/run/utmp"), utmp_bytes);
    EXPECT_EQ(read_file("/var/log/wtmp"), "");
}

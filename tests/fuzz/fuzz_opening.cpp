// Fuzz target of the opening's ends: ttloop reads and decodes the client's input while
// start-up waits for it, against a client that sends, stops answering, closes, resets the
// connection, or a stop signal (SIGTERM, SIGINT, SIGQUIT) that comes in the meantime.
// Each input is compared with a reference reading of the rules:
//
// - the whole opening may take 60 seconds from the start of its clock: a client silent
//   past that is dropped then, and not a moment earlier, with the notice in the log;
// - a client that closes (or shuts its side) is a peer that died, one that resets the
//   connection a failed read, each logged, at the time it happened;
// - a stop signal ends the child's part of the session (leave_session: status
//   CHILD_EXIT_CLEANUP, the records are the monitor's) and logs nothing;
// - every other end exits with status 1; each exits exactly once, and nothing ends
//   before its time.
//
// The daemon's clock and its waits are the target's: monotonic_ms and poll are wrapped at
// link time, and a wait with nothing to read runs the client's script, a silence
// advancing the clock. _exit is wrapped too and jumps back to the input's start. The
// target holds the monitor's end of the channel, where the child's log lines arrive.
//
// The client's bytes carry no command that the daemon answers (negotiation, SB, AYT, AO,
// DM become NOP after an IAC), so nothing is ever queued for the client and no write can
// meet a closed connection first: the ends are the reads' and the clock's.
//
// Input: steps of an opcode byte, low two bits the kind, the high six an argument:
// SEND arg + 1 bytes of the input; WAIT 1 + arg * arg * 16 ms of silence; CLOSE (arg % 4:
// close, reset, shut the sending side, nothing); SIGNAL (arg % 3: SIGTERM, SIGINT,
// SIGQUIT). After the last step the client is silent for good.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "../support/engine_records.h"
#include "common/channel.h"
#include "common/codes.h"
#include "common/signals.h"
#include "connection.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

enum Kind { SEND, WAIT, CLOSE, SIGNAL };
constexpr long LIMIT_MS = OPENING_LIMIT_SECONDS * 1000L;
constexpr int STOP[] = {SIGTERM, SIGINT, SIGQUIT};

enum class End { none, timeout, peer_died, read_failed, cleanup };

const char *end_name(End e) {
    switch (e) {
        case End::none:
            return "none";
        case End::timeout:
            return "the time-out";
        case End::peer_died:
            return "a dead peer";
        case End::read_failed:
            return "a failed read";
        case End::cleanup:
            return "the cleanup";
    }
    return "?";
}

struct Harness {
    bool active = false;
    std::string_view script;
    std::size_t next = 0;
    int client = -1;
    bool client_open = true;
    long now = 0;  // the daemon's clock, in ms
    bool filter_after_iac = false;

    // What the daemon did.
    sigjmp_buf out;
    int exits = 0;
    int status = -1;
    long ended_at = -1;
    int log_priority = -1;
    std::string log_line;
    bool shut_down = false;

    std::string filtered(std::string_view bytes) {
        std::string out_bytes;
        for (char ch : bytes) {
            auto c = static_cast<std::uint8_t>(ch);
            if (filter_after_iac) {
                filter_after_iac = false;
                if (c == SB || c == WILL || c == WONT || c == DO || c == DONT || c == AYT ||
                    c == AO || c == DM)
                    c = NOP;
            } else if (c == IAC) {
                filter_after_iac = true;
            }
            out_bytes += static_cast<char>(c);
        }
        return out_bytes;
    }

    // Runs steps until one gives the daemon something to read (true) or the wait's time
    // is up (false); the clock advances by the silences.
    bool run_until_ready(long wait_end) {
        while (next < script.size()) {
            const auto op = static_cast<std::uint8_t>(script[next++]);
            const unsigned arg = op >> 2;
            switch (static_cast<Kind>(op & 3)) {
                case SEND: {
                    const std::string bytes = filtered(script.substr(next, arg + 1));
                    next += std::min<std::size_t>(arg + 1, script.size() - next);
                    if (!client_open || bytes.empty()) break;
                    ssize_t n;
                    do {
                        n = send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    } while (n < 0 && errno == EINTR);
                    if (n != static_cast<ssize_t>(bytes.size())) fail("client send: %m");
                    return true;
                }
                case WAIT: {
                    const long ms = 1 + static_cast<long>(arg * arg) * 16;
                    if (wait_end >= 0 && now + ms >= wait_end) {
                        now = wait_end;
                        return false;
                    }
                    now += ms;
                    break;
                }
                case CLOSE:
                    if (!client_open || arg % 4 == 3) break;
                    if (arg % 4 == 2) {
                        (void)::shutdown(client, SHUT_WR);
                    } else {
                        if (arg % 4 == 1) {
                            const linger reset{1, 0};
                            (void)setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        }
                        close(client);
                        client = -1;
                    }
                    client_open = false;
                    return true;
                case SIGNAL:
                    raise(STOP[arg % 3]);
                    break;
            }
        }
        if (wait_end < 0) fail("the daemon waits without a limit for a client that is silent");
        now = wait_end;
        return false;
    }
};

Harness harness;

// What the rules say of the same script: how the opening ends, and when.
struct Expected {
    End end = End::timeout;
    long at = LIMIT_MS;
};

Expected reference(std::string_view script) {
    long t = 0;
    bool open = true;
    for (std::size_t i = 0; i < script.size();) {
        const auto op = static_cast<std::uint8_t>(script[i++]);
        const unsigned arg = op >> 2;
        switch (static_cast<Kind>(op & 3)) {
            case SEND:
                i += std::min<std::size_t>(arg + 1, script.size() - i);
                break;
            case WAIT:
                t += 1 + static_cast<long>(arg * arg) * 16;
                if (t >= LIMIT_MS) return {End::timeout, LIMIT_MS};
                break;
            case CLOSE:
                if (!open || arg % 4 == 3) break;
                open = false;
                return {arg % 4 == 1 ? End::read_failed : End::peer_died, t};
            case SIGNAL:
                return {End::cleanup, t};
        }
    }
    return {End::timeout, LIMIT_MS};
}

End observed_end() {
    if (harness.exits != 1) fail("the opening ended %d times", harness.exits);
    const std::string &l = harness.log_line;
    if (harness.shut_down) fail("the child shut the connection down: the monitor's cleanup does");
    if (harness.status == CHILD_EXIT_CLEANUP && l.empty()) return End::cleanup;
    if (harness.status == CHILD_EXIT_CLEANUP) fail("the stop logged \"%s\"", l.c_str());
    if (harness.status != 1) fail("the opening ended with status %d", harness.status);
    if (harness.log_priority == LOG_NOTICE &&
        l == "ttloop:  peer did not finish the opening within " +
                 std::to_string(OPENING_LIMIT_SECONDS) + " seconds\n")
        return End::timeout;
    if (harness.log_priority == LOG_INFO && l.rfind("ttloop:  peer died: ", 0) == 0)
        return End::peer_died;
    if (harness.log_priority == LOG_INFO && l == "ttloop:  read: Connection reset by peer\n")
        return End::read_failed;
    fail("the opening ended with the log line \"%s\" (priority %d)", l.c_str(),
         harness.log_priority);
}

extern "C" int __real_poll(pollfd *fds, nfds_t n, int timeout);

// A loopback TCP connection, so that the client can reset it. Both ends are closed with
// a reset at the end of the input, which leaves no TIME-WAIT behind.
int listener = -1;
sockaddr_in listen_addr{};

void connect_pair(int &daemon_end, int &client_end) {
    if (listener < 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listen_addr.sin_family = AF_INET;
        listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof listen_addr;
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&listen_addr), &len) != 0)
            fail("loopback listener: %m");
    }
    client_end = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_end < 0) fail("socket: %m");
    // The fuzzer's own timer signal may cut the connect short; it goes on regardless.
    if (connect(client_end, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0) {
        pollfd p{client_end, POLLOUT, 0};
        int error = errno;
        socklen_t len = sizeof error;
        if (error != EINTR || __real_poll(&p, 1, 2000) != 1 ||
            getsockopt(client_end, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            fail("loopback connect: %s", std::strerror(error));
    }
    do {
        daemon_end = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (daemon_end < 0 && errno == EINTR);
    if (daemon_end < 0) fail("loopback accept: %m");
}

void close_with_reset(int fd) {
    if (fd < 0) return;
    const linger reset{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

}  // namespace

extern "C" {
[[noreturn]] void __real__exit(int status);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
long __real__ZN7korvind12monotonic_msEv();
int __real_shutdown(int fd, int how);

[[noreturn]] void __wrap__exit(int status) {
    if (!harness.active) __real__exit(status);
    ++harness.exits;
    harness.status = status;
    harness.ended_at = harness.now;
    siglongjmp(harness.out, 1);
}

long __wrap__ZN7korvind12monotonic_msEv() {
    return harness.active ? harness.now : __real__ZN7korvind12monotonic_msEv();
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (!harness.active) return __real_poll(fds, n, timeout);
    const long wait_end = timeout < 0 ? -1 : harness.now + timeout;
    for (;;) {
        const int ready = __real_poll(fds, n, 0);
        if (ready != 0) return ready;
        if (!harness.run_until_ready(wait_end)) return 0;
        // What the client did is on its way through loopback.
        int arrived;
        do {
            arrived = __real_poll(fds, n, 2000);
        } while (arrived < 0 && errno == EINTR);
        if (arrived != 0) return arrived;
        fail("the client's step did not reach the daemon");
    }
}

int __wrap_shutdown(int fd, int how) {
    if (harness.active && fd == net_fd) harness.shut_down = true;
    return __real_shutdown(fd, how);
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    korvind_test::reset_engine_records();
    static int monitor_end = -1;
    if (monitor_end < 0) {
        int channel[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
            fail("socketpair: %m");
        monitor_end = channel[0];
        set_monitor_channel(channel[1]);
    }
    // Key commands flush pty_out: nowhere, here.
    pty_fd = null_fd;

    int daemon_end = -1;
    harness = Harness{};
    connect_pair(daemon_end, harness.client);
    net_fd = daemon_end;
    harness.script = std::string_view(reinterpret_cast<const char *>(data), size);

    struct sigaction saved[3];
    for (int i = 0; i < 3; ++i) sigaction(STOP[i], nullptr, &saved[i]);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);

    harness.active = true;
    if (sigsetjmp(harness.out, 1) == 0) {
        long ttloop_calls = 0;
        for (int sig : STOP) (void)install_signal(sig, leave_session_on_signal);
        start_opening_clock();
        for (;;) {
            if (++ttloop_calls > static_cast<long>(size) + 2)
                fail("ttloop returned %ld times for %zu bytes of script", ttloop_calls, size);
            ttloop();
        }
    }
    harness.active = false;
    for (int i = 0; i < 3; ++i) sigaction(STOP[i], &saved[i], nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close_with_reset(daemon_end);
    close_with_reset(harness.client);
    net_fd = -1;

    // The child's log, as the monitor receives it.
    ChannelMessage said{};
    while (channel_receive(monitor_end, said, false) == 1) {
        if (said.kind != kind_of(ChildRequest::log)) fail("the child asked for kind %u", said.kind);
        const std::string line(said.log.line.bytes, said.log.line.length);
        if (harness.log_priority >= 0) fail("a second log line: %s", line.c_str());
        harness.log_priority = said.log.priority;
        harness.log_line = line;
    }
    const End got = observed_end();
    const Expected want = reference(harness.script);
    if (got != want.end || harness.ended_at != want.at)
        fail("the opening ended by %s at %ld ms; the reference ends it by %s at %ld ms",
             end_name(got), harness.ended_at, end_name(want.end), want.at);
    return 0;
}

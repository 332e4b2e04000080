#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "../support/engine_records.h"
#include "common/channel.h"
#include "common/common.h"
#include "monitor/terminal/terminal.h"
#include "network/output/output.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"

namespace korvind_fuzz {

namespace {

int slave_fd = -1;
int client_fd = -1;
int monitor_fd = -1;  // the monitor's end of the channel
// Filled once by open_pty; reset_session applies it again for each input.
struct termios raw_modes {};

// How long drain_output waits for a side that takes nothing: 500 waits of 10 ms.
constexpr int DRAIN_WAITS = 500;
constexpr int DRAIN_WAIT_MS = 10;

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl: %m");
}

// The order matters: grantpt and unlockpt must succeed before the slave can be opened. O_NOCTTY
// keeps either side from becoming the controlling terminal of the process.
void open_pty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt: %m");
    std::array<char, 64> name{};
    if (ptsname_r(master, name.data(), name.size()) != 0) fail("ptsname_r: %m");
    slave_fd = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_fd < 0) fail("open %s: %m", name.data());
    if (tcgetattr(slave_fd, &raw_modes) != 0) fail("tcgetattr: %m");
    // cfmakeraw only edits the structure; tcsetattr applies it. Without raw modes the line
    // discipline would echo, translate and hold back bytes until a line is complete.
    cfmakeraw(&raw_modes);
    if (tcsetattr(slave_fd, TCSANOW, &raw_modes) != 0) fail("tcsetattr: %m");
    set_nonblocking(master);
    korvind::pty_fd = master;
}

// AO queues IAC DM and the IAC goes out as urgent data. Stream sockets of the local
// domain carry it on current kernels; where they do not, a loopback TCP pair does.
bool urgent_data_works(int net, int client) {
    // The client's end has SO_OOBINLINE set, so a plain recv can return the urgent byte. That end
    // is non-blocking, so a lost byte gives false instead of a hang, and a successful probe takes
    // its own byte out again.
    if (send(net, "!", 1, MSG_OOB | MSG_NOSIGNAL) != 1) return false;
    char c;
    return recv(client, &c, 1, 0) == 1;
}

// Sets net and client only on success; a pair that fails the probe is closed here, and the caller
// falls back to TCP.
bool open_local_pair(int &net, int &client) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        fail("socketpair: %m");
    const int on = 1;
    (void)setsockopt(sv[1], SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    if (urgent_data_works(sv[0], sv[1])) {
        net = sv[0];
        client = sv[1];
        return true;
    }
    close(sv[0]);
    close(sv[1]);
    return false;
}

void open_loopback_pair(int &net, int &client) {
    // Port 0 lets the kernel choose a free port, which getsockname then writes back into addr for
    // the connect. One thread can connect before it accepts because the kernel completes the
    // handshake in the listen queue. Both ends turn non-blocking only afterwards, so connect
    // finishes before it returns.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        fail("loopback listener: %m");
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("loopback connect: %m");
    net = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (net < 0) fail("loopback accept: %m");
    close(listener);
    const int on = 1;
    (void)setsockopt(client, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    set_nonblocking(net);
    set_nonblocking(client);
}

// Reads and discards what the far ends receive, for the life of the process. The
// descriptors are the caller's: read from the globals once the thread runs, pty_fd could
// already be a target's own master (the login target's launch), whose output the thread
// would then take.
void discard_forever(int slave, int master, int client) {
    std::array<pollfd, 3> fds{{{slave, POLLIN, 0}, {master, POLLIN, 0}, {client, POLLIN, 0}}};
    std::array<char, 8192> buf;
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (pollfd &p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            ssize_t n;
            while ((n = read(p.fd, buf.data(), buf.size())) > 0) {
            }
            // A side that reports an error or its end has nothing more to give.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) p.fd = -1;
        }
    }
}

}  // namespace

void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

void open_connection(ClientEnd client) {
    if (slave_fd >= 0) return;
    open_pty();
    int net = -1;
    if (!open_local_pair(net, client_fd)) open_loopback_pair(net, client_fd);
    // The relay loop takes urgent data from the client in line as well.
    const int on = 1;
    (void)setsockopt(net, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    korvind::net_fd = net;
    // The monitor's end of the channel is the target's: the loop asks it whether the
    // front end still runs, and tells it how the session ended.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) fail("socketpair: %m");
    monitor_fd = channel[0];
    korvind::set_monitor_channel(channel[1]);
    // The relay loop waits on descriptors below 16 only.
    if (client == ClientEnd::harness && (net >= 16 || korvind::pty_fd >= 16))
        fail("descriptors %d and %d are not below 16", net, korvind::pty_fd);
    if (client != ClientEnd::harness)
        std::thread(discard_forever, slave_fd, korvind::pty_fd,
                    client == ClientEnd::drained ? client_fd : -1)
            .detach();
}

int client_socket() { return client_fd; }
int slave_descriptor() { return slave_fd; }
const struct termios &slave_raw_modes() { return raw_modes; }

void reset_session() {
    using namespace korvind;
    korvind_test::reset_engine_records();
    std::snprintf(local_host.data(), local_host.size(), "%s", "korvhost");
    reset_environment();
    // What the child said to the monitor in a previous input.
    korvind::ChannelMessage said{};
    while (monitor_fd >= 0 && korvind::channel_receive(monitor_fd, said, false) == 1) {
    }

    // A previous input may have switched echo, parity, speeds and the window size.
    if (tcsetattr(slave_fd, TCSANOW, &raw_modes) != 0) fail("tcsetattr: %m");
    (void)tcflush(slave_fd, TCIOFLUSH);
    const winsize none{};
    (void)ioctl(pty_fd, TIOCSWINSZ, &none);
    std::memset(&term_modes, 0, sizeof term_modes);
    std::memset(&term_modes_saved, 0, sizeof term_modes_saved);
    load_term_modes();
}

std::string client_received() {
    std::string got;
    std::array<char, 8192> buf;
    ssize_t n;
    // An empty queue, a closed connection and an error all end the loop alike, so an empty result
    // does not tell them apart.
    while ((n = recv(client_fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
        got.append(buf.data(), static_cast<std::size_t>(n));
    return got;
}

// Call it with at least one byte: with length 0 the loop is skipped, but the wait below still
// expects something readable at net_fd.
void client_send(const std::uint8_t *bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = send(client_fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail("send to the daemon: %m");
        if (n < 0) {
            wait_writable(client_fd, 10);
            continue;
        }
        // send may take only part: if 6 of 10 bytes go, the next round starts 6 further on with
        // length 4.
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    pollfd p{korvind::net_fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) fail("the client's bytes did not arrive");
}

void wait_writable(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    (void)poll(&p, 1, ms);
}

void drain_output() {
    using namespace korvind;
    for (int waits = 0; !net_out.empty() || !pty_out.empty();) {
        if (!net_out.empty()) netflush();
        if (!pty_out.empty()) ptyflush();
        if (net_out.empty() && pty_out.empty()) break;
        if (++waits > DRAIN_WAITS)
            fail("output not drained: net_out %zu pending, pty_out %zu pending", net_out.pending(),
                 pty_out.pending());
        wait_writable(!net_out.empty() ? net_fd : pty_fd, DRAIN_WAIT_MS);
    }
}

}  // namespace korvind_fuzz

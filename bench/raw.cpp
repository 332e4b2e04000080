// The physical limit of each figure: the same front end on a fresh pty whose master is
// copied to and from a loopback socket with nothing in between. A process of its own does
// the copying, as the daemon would: 1024-byte reads, packet mode on, one read and one
// write per chunk, and a blocking thread per direction so that no wait costs more than
// the read itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench.h"

namespace bench {
namespace {

constexpr std::size_t CHUNK = 1024;

bool write_all(int fd, const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Serves one accepted connection: a fresh pty, the front end on its slave, and the copy.
[[noreturn]] void run_relay(int sock) {
    signal(SIGCHLD, SIG_DFL);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave_name[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave_name, sizeof slave_name) != 0)
        _exit(2);
    const int on = 1;
    if (ioctl(master, TIOCPKT, &on) != 0) _exit(2);
    const int slave = open(slave_name, O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(2);

    const pid_t front_end = fork();
    if (front_end < 0) _exit(2);
    if (front_end == 0) {
        setsid();
        (void)ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        (void)close_range(3, ~0U, 0);
        execl(FRONT_END_PATH, "sessgate", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(slave);

    // Client to pty. When the client goes, the front end is hung up, as a session would be.
    std::thread input([sock, master, front_end] {
        std::uint8_t buf[CHUNK];
        for (;;) {
            const ssize_t n = read(sock, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(master, buf, static_cast<std::size_t>(n))) break;
        }
        kill(-front_end, SIGHUP);
    });
    input.detach();

    // Pty to client: byte 0 of each read is the packet-mode control byte.
    std::uint8_t buf[CHUNK];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the front end has gone and the slave is closed
        if (n > 1 && !write_all(sock, buf + 1, static_cast<std::size_t>(n - 1))) break;
    }
    shutdown(sock, SHUT_WR);
    int status = 0;
    waitpid(front_end, &status, 0);
    _exit(0);
}

}  // namespace

void raw_serve(int port) {
    signal(SIGCHLD, SIG_IGN);  // the per-connection processes need no reaping
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(listener, 16) != 0) {
        std::perror("raw copy: listen");
        _exit(2);
    }
    for (;;) {
        const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("raw copy: accept");
            _exit(2);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            run_relay(sock);
        }
        close(sock);
    }
}

std::vector<std::uint8_t> make_pattern(std::size_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> out(length);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
    for (std::size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // 254 values: every byte but CR (13) and IAC (255).
        std::uint8_t v = static_cast<std::uint8_t>((x >> 24) % 254);
        if (v >= 13) ++v;
        out[i] = v;
    }
    return out;
}

}  // namespace bench

// Fuzz target of the peer's host name and of the login front end's arguments. The
// resolver is wrapped at link time (see CMakeLists.txt): its reverse answer for the
// peer's address and its forward answers for that name come from the input, with
// failures, names of every length and addresses that do not match. resolve_peer_host
// must keep a name only when the forward answers give the peer's address back, and the
// numeric address otherwise; the result always fits with its terminator.
//
// With FLAG_LAUNCH the front end is started on a fresh pty with USER as the client set
// it: the input's USER goes through the daemon's own handling of an ENVIRON IS suboption
// (VAR USER VALUE and the bytes escaped, or VAR USER alone, which unsets it). execve is wrapped: in
// the child it records its arguments, its terminal and its signal state in shared memory and ends.
// The arguments must be login -h HOST -p [USER]; a USER that reads as an option is
// refused on the terminal instead, and nothing is executed.
//
// A confirmed name too long for peer_host is only required to give a terminated text
// that is either the numeric address or the name's start; which of the two is settled
// in the session code, not here.
//
// Input: byte 0 the FLAG_ bits and the peer's family, 16 bytes of address (IPv4 uses the
// first four), the reverse name up to a NUL, then USER.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "common/paths.h"
#include "connection.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"
#include "network/child/child.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

// The low two bits: the peer's family.
enum Family { IPV4, IPV6, MAPPED, LOCAL };
constexpr std::uint8_t FLAG_NO_REVERSE = 0x04;  // gethostbyaddr finds nothing
constexpr std::uint8_t FLAG_NO_NAME = 0x08;     // an entry without h_name
constexpr std::uint8_t FLAG_NO_FORWARD = 0x10;  // getaddrinfo fails
constexpr std::uint8_t FLAG_MISMATCH = 0x20;    // the forward answers miss the address
constexpr std::uint8_t FLAG_LAUNCH = 0x40;
constexpr std::uint8_t FLAG_NO_USER = 0x80;

struct FakeResolver {
    bool active = false;
    int family = AF_INET;  // of the address looked up (mapped: IPv4)
    unsigned char address[16] = {};
    socklen_t length = 4;
    std::uint8_t flags = 0;
    std::string name;
    hostent entry{};
    int reverse_calls = 0, forward_calls = 0, frees = 0;
};
FakeResolver resolver;

// What the wrapped execve saw in the child, in memory the child shares with us after a
// plain fork too.
struct Exec {
    int calls;
    char path[256];
    int argc;
    char args[8][256];
    bool truncated;
    bool terminal_is_slave;  // 0, 1 and 2 are the slave, which controls the new session
    bool signals_clean;      // nothing blocked, SIGHUP ignored
};
Exec *exec_record = nullptr;
pid_t parent_pid = 0;

void copy_text(char (&to)[256], const char *from, bool &truncated) {
    const std::size_t n = std::strlen(from);
    if (n >= sizeof to) truncated = true;
    std::memcpy(to, from, std::min(n, sizeof to - 1));
    to[std::min(n, sizeof to - 1)] = '\0';
}

bool same_file(int fd, const char *path) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_rdev == b.st_rdev &&
           S_ISCHR(a.st_mode);
}

}  // namespace

extern "C" {
struct hostent *__real_gethostbyaddr(const void *addr, socklen_t len, int type);
int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
void __real_freeaddrinfo(struct addrinfo *res);
int __real_execve(const char *path, char *const argv[], char *const envp[]);

struct hostent *__wrap_gethostbyaddr(const void *addr, socklen_t len, int type) {
    if (!resolver.active) return __real_gethostbyaddr(addr, len, type);
    ++resolver.reverse_calls;
    if (type != resolver.family || len != resolver.length ||
        std::memcmp(addr, resolver.address, len) != 0)
        fail("reverse lookup of family %d, %u bytes: not the peer's address", type, len);
    if (resolver.flags & FLAG_NO_REVERSE) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    resolver.entry = hostent{};
    resolver.entry.h_name = (resolver.flags & FLAG_NO_NAME) ? nullptr : resolver.name.data();
    resolver.entry.h_addrtype = type;
    return &resolver.entry;
}

int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res) {
    if (!resolver.active) return __real_getaddrinfo(node, service, hints, res);
    ++resolver.forward_calls;
    if (node == nullptr || resolver.name != node) fail("forward lookup of another name");
    if (hints == nullptr || hints->ai_family != resolver.family)
        fail("forward lookup not limited to the peer's family");
    if (resolver.flags & FLAG_NO_FORWARD) return EAI_NONAME;
    // A decoy of the other family first, then the answer.
    auto *list = new addrinfo[2]();
    auto *v4 = new sockaddr_in();
    auto *v6 = new sockaddr_in6();
    v4->sin_family = AF_INET;
    v6->sin6_family = AF_INET6;
    unsigned char answer[16];
    std::memcpy(answer, resolver.address, 16);
    if (resolver.flags & FLAG_MISMATCH) answer[resolver.length - 1] ^= 1;
    const bool four = resolver.family == AF_INET;
    std::memcpy(four ? static_cast<void *>(&v4->sin_addr) : &v6->sin6_addr, answer,
                resolver.length);
    if (!four)
        std::memcpy(&v4->sin_addr, resolver.address, 4);  // the same leading bytes
    else
        std::memcpy(&v6->sin6_addr, resolver.address, 4);
    addrinfo &decoy = list[0], &real = list[1];
    decoy.ai_family = four ? AF_INET6 : AF_INET;
    decoy.ai_addr = four ? reinterpret_cast<sockaddr *>(v6) : reinterpret_cast<sockaddr *>(v4);
    decoy.ai_addrlen = four ? sizeof *v6 : sizeof *v4;
    decoy.ai_next = &real;
    real.ai_family = resolver.family;
    real.ai_addr = four ? reinterpret_cast<sockaddr *>(v4) : reinterpret_cast<sockaddr *>(v6);
    real.ai_addrlen = four ? sizeof *v4 : sizeof *v6;
    *res = list;
    return 0;
}

void __wrap_freeaddrinfo(struct addrinfo *res) {
    if (!resolver.active) return __real_freeaddrinfo(res);
    ++resolver.frees;
    const bool four = resolver.family == AF_INET;
    delete reinterpret_cast<sockaddr_in *>(four ? res[1].ai_addr : res[0].ai_addr);
    delete reinterpret_cast<sockaddr_in6 *>(four ? res[0].ai_addr : res[1].ai_addr);
    delete[] res;
}

// Present only in the coverage build (tests/fuzz/run --coverage).
int __llvm_profile_write_file(void) __attribute__((weak));
[[noreturn]] void __real__exit(int status);

// The refusal ends the plain fork's child with _exit, which skips the profile's writing
// at exit: the child writes its own first, so its lines count as run.
[[noreturn]] void __wrap__exit(int status) {
    if (__llvm_profile_write_file != nullptr && getpid() != parent_pid) __llvm_profile_write_file();
    __real__exit(status);
}

// Runs in the child, possibly in the daemon's memory (the fast launch): no allocation.
int __wrap_execve(const char *path, char *const argv[], char *const envp[]) {
    if (exec_record == nullptr) return __real_execve(path, argv, envp);
    Exec &e = *exec_record;
    ++e.calls;
    copy_text(e.path, path, e.truncated);
    e.argc = 0;
    for (; argv[e.argc] != nullptr; ++e.argc) {
        if (e.argc == 8) {
            e.truncated = true;
            break;
        }
        copy_text(e.args[e.argc], argv[e.argc], e.truncated);
    }
    e.terminal_is_slave = same_file(0, line_name.data()) && same_file(1, line_name.data()) &&
                          same_file(2, line_name.data()) && getsid(0) == getpid() &&
                          tcgetpgrp(0) == getpid();
    sigset_t mask;
    struct sigaction hup {};
    e.signals_clean = sigprocmask(SIG_SETMASK, nullptr, &mask) == 0 && sigisemptyset(&mask) &&
                      sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
    __real__exit(0);  // maybe in the daemon's memory: no profile writing here
}
}

namespace {

std::string numeric(const FakeResolver &r) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(r.family, r.address, text, sizeof text);
    return text;
}

std::string peer_host_text() {
    if (peer_host[peer_host.size() - 1] != '\0') fail("peer_host is not terminated");
    return peer_host.data();
}

void check_host(const std::string &got, Family family) {
    if (family == LOCAL) {
        if (got != "unknown") fail("peer host \"%s\" for a local peer", got.c_str());
        if (resolver.reverse_calls != 0) fail("a local peer looked up");
        return;
    }
    if (resolver.reverse_calls != 1) fail("%d reverse lookups", resolver.reverse_calls);
    const bool has_name = !(resolver.flags & (FLAG_NO_REVERSE | FLAG_NO_NAME));
    // A name that cannot be kept whole is never confirmed, so never looked up.
    const bool fits = resolver.name.size() < HOST_NAME_SIZE;
    if (resolver.forward_calls != (has_name && fits ? 1 : 0))
        fail("%d forward lookups", resolver.forward_calls);
    const bool answered = has_name && fits && !(resolver.flags & FLAG_NO_FORWARD);
    if (resolver.frees != (answered ? 1 : 0)) fail("%d answers freed", resolver.frees);
    const bool confirmed = answered && !(resolver.flags & FLAG_MISMATCH);
    const std::string number = numeric(resolver);
    if (!confirmed) {
        if (got != number)
            fail("peer host \"%s\", expected the address %s", got.c_str(), number.c_str());
        return;
    }
    if (got != resolver.name) fail("peer host \"%s\", expected the confirmed name", got.c_str());
}

// What the front end left on its terminal: everything up to the hang-up of the slave.
std::string read_master(int master) {
    std::string got;
    char buf[512];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) fail("the front end's terminal stays open");
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The client's IAC SB ENVIRON IS VAR "USER" [VALUE user] IAC SE, as the receiver hands
// it over (without the IAC pairs), handled by the daemon.
void client_sets_user(const std::string *user) {
    std::string sb = {static_cast<char>(TELOPT_ENVIRON),
                      static_cast<char>(TELQUAL_IS),
                      static_cast<char>(ENV_VAR),
                      'U',
                      'S',
                      'E',
                      'R'};
    if (user != nullptr) {
        sb += static_cast<char>(ENV_VALUE);
        for (char c : *user) {
            if (c == ENV_VALUE || c == ENV_VAR || c == ENV_ESC) sb += static_cast<char>(ENV_ESC);
            sb += c;
        }
    }
    if (sb.size() > SUBOPT_SIZE - 2) fail("suboption of %zu bytes", sb.size());
    std::memcpy(subopt_buf.data(), sb.data(), sb.size());
    subopt_next = 0;
    subopt_end = sb.size();
    for (bool more = handle_suboption(); more;) more = continue_suboption();
}

void check_launch(const char *user) {
    *exec_record = Exec{};
    const int master = allocate_pty();
    if (master < 0) fail("allocate_pty: %m");
    if (std::strncmp(line_name.data(), "/dev/pts/", 9) != 0) fail("line name %s", line_name.data());
    pty_fd = master;
    start_front_end(peer_host.data());
    int status = 0;
    pid_t pid;
    do {
        pid = waitpid(-1, &status, 0);
    } while (pid < 0 && errno == EINTR);
    if (pid < 0) fail("no front end was started");
    const std::string shown = read_master(master);
    close(master);
    pty_fd = -1;

    const Exec &e = *exec_record;
    if (user != nullptr && user[0] == '-') {
        // The terminal maps the text's LF to CR LF.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1 || e.calls != 0 ||
            shown != "I don't hear you!\r\r\n")
            fail("USER %s: status 0x%x, %d execs, %zu bytes shown", user, status, e.calls,
                 shown.size());
        return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || e.calls != 1)
        fail("front end: status 0x%x, %d execs, %zu bytes on its terminal", status, e.calls,
             shown.size());
    std::vector<std::string> want = {"login", "-h", peer_host.data(), "-p"};
    if (user != nullptr) want.emplace_back(user);
    bool same = !e.truncated && e.argc == static_cast<int>(want.size()) &&
                std::string_view(e.path) == PATH_SESSGATE;
    for (int i = 0; same && i < e.argc; ++i) same = want[static_cast<std::size_t>(i)] == e.args[i];
    if (!same) fail("the front end's path or arguments differ (%d arguments)", e.argc);
    if (!e.terminal_is_slave) fail("the front end's terminal is not the slave");
    if (!e.signals_clean) fail("the front end starts with signals blocked or SIGHUP handled");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 17) return 0;
    if (exec_record == nullptr) {
        void *shared =
            mmap(nullptr, sizeof(Exec), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) fail("mmap: %m");
        exec_record = static_cast<Exec *>(shared);
        parent_pid = getpid();
    }
    const std::uint8_t flags = data[0];
    const auto family = static_cast<Family>(flags & 3);
    const std::string_view rest(reinterpret_cast<const char *>(data + 17), size - 17);
    const std::size_t nul = rest.find('\0');
    resolver = FakeResolver{};
    resolver.flags = flags;
    resolver.name = std::string(rest.substr(0, nul));
    // Escaped, every byte may take two in the suboption's buffer.
    const std::string user(nul == std::string_view::npos ? "" : rest.substr(nul + 1, 200));

    sockaddr_storage peer{};
    if (family == IPV4 || family == MAPPED) {
        resolver.family = AF_INET;
        resolver.length = 4;
        std::memcpy(resolver.address, data + 1, 4);
    } else if (family == IPV6) {
        resolver.family = AF_INET6;
        resolver.length = 16;
        std::memcpy(resolver.address, data + 1, 16);
        // A mapped address is the other case.
        if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(resolver.address)))
            resolver.address[10] = 0;
    }
    if (family == IPV4) {
        auto &sin = reinterpret_cast<sockaddr_in &>(peer);
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, resolver.address, 4);
    } else if (family == IPV6 || family == MAPPED) {
        auto &sin6 = reinterpret_cast<sockaddr_in6 &>(peer);
        sin6.sin6_family = AF_INET6;
        if (family == MAPPED) {
            sin6.sin6_addr.s6_addr[10] = sin6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(sin6.sin6_addr.s6_addr + 12, resolver.address, 4);
        } else {
            std::memcpy(&sin6.sin6_addr, resolver.address, 16);
        }
    } else {
        peer.ss_family = AF_UNIX;
    }

    peer_host.fill('x');  // whatever was there before
    resolver.active = true;
    resolve_peer_host(peer);
    resolver.active = false;
    check_host(peer_host_text(), family);

    if (flags & FLAG_LAUNCH) {
        // The front end's environment as the daemon keeps it: fixed slots, from a reset.
        reset_environment();
        set_client_variable("USER", "before");
        const bool unset = flags & FLAG_NO_USER;
        client_sets_user(unset ? nullptr : &user);
        // A C string: the value ends at its first NUL.
        const char *set = client_variable("USER");
        if (unset ? set != nullptr : set == nullptr || set != std::string(user.c_str()))
            fail("USER is \"%s\" after the client's suboption", set == nullptr ? "(unset)" : set);
        korvind_fuzz::open_connection(korvind_fuzz::ClientEnd::drained);
        check_launch(set);
        unset_client_variable("USER");
    }
    return 0;
}

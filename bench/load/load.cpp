// Load run: N concurrent korvind sessions through systemd-socket-activate --inetd --accept,
// each moving a known byte stream to its front end and back (every byte checked), and the
// login records checked once all have ended. Not a test: run it with bench/load/run.
//
// Phases, all bounded by one deadline:
//   1. open all N connections at once; each answers the daemon's opening (refusing every
//      option), sends "go", and waits for its front end's "READY <daemon> <front end> <line>";
//   2. once all N are ready (so all N sessions live at the same time), sample the private
//      memory of every daemon; then every session sends its stream and checks the echo,
//      with a second memory sample half way;
//   3. each session half-closes once its whole stream is back, and is done when the daemon
//      closes the connection;
//   4. the records: every front end's utmp entry is dead, and wtmp holds one DEAD_PROCESS
//      record for each daemon, on its line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kWork = "/run/korvind-load";
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t ECHO_OPTION = 1;

std::int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

bool write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok && chmod(path.c_str(), mode) == 0;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A mount namespace of our own: /bin/sessgate is the load front end, /run (and with it
// /var/run/utmp) is scratch, /var/log holds only an empty wtmp, ptys come from a devpts
// instance of our own. Nothing outside the namespace changes.
void enter_world(const std::string &front_end) {
    const std::string image = read_file(front_end);
    if (image.empty()) die("reading " + front_end);
    if (unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private");
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) die("tmpfs on /run");
    const std::string work = kWork;
    for (const std::string &d : {work, work + "/upper", work + "/work"})
        if (mkdir(d.c_str(), 0755) != 0) die("mkdir " + d);
    const std::string overlay =
        "lowerdir=/usr/bin,upperdir=" + work + "/upper,workdir=" + work + "/work";
    if (mount("overlay", "/usr/bin", "overlay", 0, overlay.c_str()) != 0)
        die("overlay on /usr/bin");
    if (!write_file("/usr/bin/sessgate", image, 0755)) die("writing /bin/sessgate");
    // Every session comes from 127.0.0.1: the limit per network is raised so that all are
    // served, and they still go through the host's session table as any other would.
    for (const std::string &d : {work + "/etc-upper", work + "/etc-work"})
        if (mkdir(d.c_str(), 0755) != 0) die("mkdir " + d);
    const std::string etc =
        "lowerdir=/etc,upperdir=" + work + "/etc-upper,workdir=" + work + "/etc-work";
    if (mount("overlay", "/etc", "overlay", 0, etc.c_str()) != 0) die("overlay on /etc");
    if ((mkdir("/etc/korvind", 0755) != 0 && errno != EEXIST) ||
        !write_file("/etc/korvind/korvind.conf",
                    "sessions_per_network 1000\npenalty_threshold 0\n"))
        die("writing /etc/korvind/korvind.conf");
    if (!write_file("/run/utmp", "")) die("creating /run/utmp");
    if (mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0) die("tmpfs on /var/log");
    if (!write_file("/var/log/wtmp", "")) die("creating /var/log/wtmp");
    if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        die("devpts instance on /dev/pts");
    if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        die("binding /dev/pts/ptmx on /dev/ptmx");
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        die("finding a free port");
    close(fd);
    return ntohs(sin.sin_port);
}

// Starts the launcher with the daemon; its output goes to a log in the work directory.
pid_t start_launcher(const std::string &launcher, const std::string &daemon, int port) {
    const std::string listen = "--listen=127.0.0.1:" + std::to_string(port);
    const std::string log = std::string(kWork) + "/launcher.log";
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        closefrom(3);
        execl(launcher.c_str(), launcher.c_str(), "--inetd", "--accept", listen.c_str(),
              daemon.c_str(), "-h", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

bool connect_once(int port, int &fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 || errno == EINPROGRESS)
        return true;
    close(fd);
    fd = -1;
    return false;
}

// A probe connection would start a session, so the listening socket is looked for in
// /proc/net/tcp instead (local address 127.0.0.1:port, state 0A).
bool wait_listening(int port, std::int64_t deadline) {
    char entry[48];
    std::snprintf(entry, sizeof entry, "0100007F:%04X 00000000:0000 0A", port);
    while (now_ms() < deadline) {
        if (read_file("/proc/net/tcp").find(entry) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// The stream a session sends: bytes 1..254 without CR, so that neither TELNET nor the
// raw terminal changes a byte; different for each session.
std::uint8_t stream_byte(std::uint32_t session, std::uint64_t i) {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (session + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    std::uint8_t b = static_cast<std::uint8_t>(1 + x % 252);  // 1..252
    if (b == 13) b = 253;
    return b;  // never 0, 13 or 255
}

enum class State { opening, waiting_ready, ready, moving, draining, done, failed };

struct Session {
    std::uint32_t index = 0;
    int fd = -1;
    State state = State::opening;
    // TELNET input: 0 data, 1 after IAC, 2 after a verb, 3 in SB, 4 in SB after IAC.
    int tstate = 0;
    std::uint8_t verb = 0;
    std::string line;  // data before READY
    std::string out;   // queued for the socket
    std::uint64_t sent = 0, echoed = 0;
    pid_t daemon = -1, front_end = -1;
    std::string tty;
    std::int64_t t_ready = 0;
    std::int64_t t_progress = 0;  // the last byte of the stream that came back
    std::string why;
};

struct Run {
    std::uint32_t n = 500;
    std::uint64_t bytes = 64 * 1024;
    int timeout_s = 180;
    // Stream bytes in flight per session; 0: no limit, so the client pushes as fast as the
    // socket takes it and every buffer on the way (socket, net_out, pty) fills up.
    std::uint64_t window = 0;
    long pace_us = 0;
    int stall_s = 15;  // a moving session with no byte back for this long is stuck  // the front
                       // end's pause after each read of at most 512 bytes
    std::vector<Session> s;
    int epfd = -1;
    std::uint32_t ready = 0, finished = 0;
    bool moving = false;
};

void fail(Session &x, const std::string &why) {
    if (x.state == State::done || x.state == State::failed) return;
    x.state = State::failed;
    x.why = why;
}

void on_command(Session &x, std::uint8_t verb, std::uint8_t option) {
    // Every option is refused; the server's WILL ECHO is the last offer of its opening.
    if (verb == DO) x.out += std::string{char(IAC), char(WONT), char(option)};
    if (verb == WILL) x.out += std::string{char(IAC), char(DONT), char(option)};
    if (verb == WILL && option == ECHO_OPTION && x.state == State::opening) {
        x.out += "go\r\n";
        x.state = State::waiting_ready;
    }
}

void on_data(Run &run, Session &x, std::uint8_t c) {
    if (x.state == State::opening || x.state == State::waiting_ready) {
        if (c != '\n') {
            if (x.line.size() < 200) x.line += char(c);
            return;
        }
        const auto at = x.line.find("READY ");
        if (at != std::string::npos) {
            char tty[64] = {0};
            int d = 0, f = 0;
            if (std::sscanf(x.line.c_str() + at, "READY %d %d %63s", &d, &f, tty) == 3) {
                x.daemon = d;
                x.front_end = f;
                x.tty = tty;
                x.state = State::ready;
                x.t_ready = now_ms();
                ++run.ready;
            }
        }
        x.line.clear();
        return;
    }
    if (x.state != State::moving && x.state != State::draining) {
        fail(x, "data before the stream started");
        return;
    }
    if (x.echoed >= x.sent || c != stream_byte(x.index, x.echoed)) {
        fail(x, "stream byte " + std::to_string(x.echoed) + " differs (got " + std::to_string(c) +
                    ")");
        return;
    }
    ++x.echoed;
    x.t_progress = now_ms();
}

void on_input(Run &run, Session &x, const std::uint8_t *p, ssize_t n) {
    for (ssize_t i = 0; i < n && x.state != State::failed; ++i) {
        const std::uint8_t c = p[i];
        switch (x.tstate) {
            case 0:
                if (c == IAC)
                    x.tstate = 1;
                else
                    on_data(run, x, c);
                break;
            case 1:
                if (c == IAC) {
                    on_data(run, x, c);
                    x.tstate = 0;
                } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                    x.verb = c;
                    x.tstate = 2;
                } else {
                    x.tstate = c == SB ? 3 : 0;
                }
                break;
            case 2:
                on_command(x, x.verb, c);
                x.tstate = 0;
                break;
            case 3:
                if (c == IAC) x.tstate = 4;
                break;
            case 4:
                x.tstate = c == SE ? 0 : 3;
                break;
        }
    }
}

// Queues the next piece of the stream, within the window.
void feed(Run &run, Session &x) {
    if (x.state != State::moving) return;
    while (x.sent < run.bytes && (run.window == 0 || x.sent - x.echoed < run.window) &&
           x.out.size() < 8192) {
        x.out += char(stream_byte(x.index, x.sent));
        ++x.sent;
    }
}

void flush(Session &x) {
    while (!x.out.empty()) {
        const ssize_t w = send(x.fd, x.out.data(), x.out.size(), MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (w <= 0) {
            fail(x, std::string("send: ") + std::strerror(errno));
            return;
        }
        x.out.erase(0, static_cast<size_t>(w));
    }
}

void watch(Run &run, Session &x) {
    epoll_event ev{};
    ev.events = EPOLLIN | (x.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
    ev.data.u32 = x.index;
    (void)epoll_ctl(run.epfd, EPOLL_CTL_MOD, x.fd, &ev);
}

void step(Run &run, Session &x, bool readable) {
    if (readable) {
        std::uint8_t buf[16384];
        for (;;) {
            const ssize_t r = recv(x.fd, buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (r <= 0) {
                if (x.state == State::draining && x.echoed == run.bytes) {
                    x.state = State::done;
                } else {
                    fail(x, r == 0 ? "the daemon closed the connection early"
                                   : std::string("recv: ") + std::strerror(errno));
                }
                break;
            }
            on_input(run, x, buf, r);
            if (x.state == State::failed) break;
        }
    }
    if (x.state == State::moving && x.echoed == run.bytes) {
        // The whole stream is back: leave, and wait for the daemon to end the session.
        flush(x);
        if (x.out.empty() && shutdown(x.fd, SHUT_WR) == 0) x.state = State::draining;
    }
    feed(run, x);
    flush(x);
    if (x.state == State::done || x.state == State::failed) {
        epoll_ctl(run.epfd, EPOLL_CTL_DEL, x.fd, nullptr);
        close(x.fd);
        x.fd = -1;
        ++run.finished;
        return;
    }
    watch(run, x);
}

// Private memory of a process, Private_Clean + Private_Dirty in KiB; -1 when gone.
long private_kib(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (text.empty()) return -1;
    long total = 0;
    for (const char *field : {"Private_Clean:", "Private_Dirty:"}) {
        const auto at = text.find(field);
        if (at == std::string::npos) return -1;
        total += std::strtol(text.c_str() + at + std::strlen(field), nullptr, 10);
    }
    return total;
}

void report_memory(const Run &run, const char *when) {
    std::vector<long> kib;
    for (const Session &x : run.s)
        if (x.daemon > 0)
            if (const long k = private_kib(x.daemon); k >= 0) kib.push_back(k);
    if (kib.empty()) {
        std::printf("memory (%s): no daemon to sample\n", when);
        return;
    }
    std::sort(kib.begin(), kib.end());
    long sum = 0;
    for (long k : kib) sum += k;
    std::printf(
        "private memory per daemon (%s, %zu sampled): mean %.1f KiB, median %ld KiB, "
        "max %ld KiB, all %.1f MiB\n",
        when, kib.size(), static_cast<double>(sum) / static_cast<double>(kib.size()),
        kib[kib.size() / 2], kib.back(), static_cast<double>(sum) / 1024.0);
}

std::vector<utmp> records(const char *path) {
    const std::string bytes = read_file(path);
    std::vector<utmp> v(bytes.size() / sizeof(utmp));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(utmp));
    return v;
}

// The login records of the finished sessions. Returns the number of faults found.
int check_records(const Run &run) {
    int faults = 0;
    std::map<pid_t, const utmp *> by_front_end;
    const std::vector<utmp> u = records("/var/run/utmp");
    int live = 0;
    for (const utmp &r : u) {
        by_front_end[r.ut_pid] = &r;
        if (r.ut_type == USER_PROCESS) ++live;
    }
    std::map<pid_t, std::vector<const utmp *>> by_daemon;
    const std::vector<utmp> w = records("/var/log/wtmp");
    for (const utmp &r : w) by_daemon[r.ut_pid].push_back(&r);

    int entries_dead = 0, wtmp_ok = 0;
    for (const Session &x : run.s) {
        if (x.state != State::done) continue;
        const auto e = by_front_end.find(x.front_end);
        if (e != by_front_end.end() && e->second->ut_type == DEAD_PROCESS)
            ++entries_dead;
        else
            ++faults;
        const auto d = by_daemon.find(x.daemon);
        if (d != by_daemon.end() && d->second.size() == 1 &&
            d->second[0]->ut_type == DEAD_PROCESS &&
            std::strncmp(d->second[0]->ut_line, x.tty.c_str(), sizeof d->second[0]->ut_line) == 0 &&
            d->second[0]->ut_user[0] == 0)
            ++wtmp_ok;
        else
            ++faults;
    }
    std::printf(
        "records: utmp %zu entries, %d still live; %d of the completed sessions' entries "
        "dead; wtmp %zu records, %d sessions with exactly one DEAD_PROCESS record of "
        "their daemon on their line\n",
        u.size(), live, entries_dead, w.size(), wtmp_ok);
    return faults + live;
}

void usage() {
    std::fprintf(stderr,
                 "usage: korvind_load --daemon PATH --front-end PATH [--launcher PATH]\n"
                 "       [--sessions N] [--bytes B] [--window B] [--pace-us US] [--stall SECONDS]\n"
                 "       [--timeout SECONDS]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    std::string daemon, front_end, launcher = "/usr/bin/systemd-socket-activate";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--daemon")
            daemon = v;
        else if (a == "--front-end")
            front_end = v;
        else if (a == "--launcher")
            launcher = v;
        else if (a == "--sessions")
            run.n = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        else if (a == "--bytes")
            run.bytes = std::strtoull(v, nullptr, 10);
        else if (a == "--timeout")
            run.timeout_s = std::atoi(v);
        else if (a == "--window")
            run.window = std::strtoull(v, nullptr, 10);
        else if (a == "--pace-us")
            run.pace_us = std::atol(v);
        else if (a == "--stall")
            run.stall_s = std::atoi(v);
        else
            usage();
    }
    if (daemon.empty() || front_end.empty() || run.n == 0 || run.timeout_s <= 0) usage();
    if (geteuid() != 0) {
        std::fprintf(stderr, "load: needs root (mount namespace, devpts instance, records)\n");
        return 2;
    }

    // Every session holds a socket here and the launcher passes one on per connection.
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    const rlim_t want = run.n + 256;
    if (nofile.rlim_cur < want) {
        nofile.rlim_cur = std::max<rlim_t>(want, nofile.rlim_cur);
        if (nofile.rlim_max < nofile.rlim_cur) nofile.rlim_max = nofile.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &nofile) != 0)
            die("raising RLIMIT_NOFILE to " + std::to_string(nofile.rlim_cur));
    }
    signal(SIGPIPE, SIG_IGN);
    enter_world(front_end);
    if (run.pace_us > 0 &&
        !write_file(std::string(kWork) + "/pace", "512 " + std::to_string(run.pace_us) + "\n"))
        die("writing the pace");

    const std::int64_t t0 = now_ms();
    const std::int64_t deadline = t0 + run.timeout_s * 1000LL;
    const int port = free_port();
    const pid_t launcher_pid = start_launcher(launcher, daemon, port);
    if (!wait_listening(port, now_ms() + 5000)) {
        std::fprintf(stderr, "load: the launcher does not listen; its log:\n%s\n",
                     read_file(std::string(kWork) + "/launcher.log").c_str());
        kill(launcher_pid, SIGTERM);
        return 2;
    }

    run.epfd = epoll_create1(EPOLL_CLOEXEC);
    run.s.resize(run.n);
    const std::int64_t t_connect = now_ms();
    for (std::uint32_t i = 0; i < run.n; ++i) {
        Session &x = run.s[i];
        x.index = i;
        if (!connect_once(port, x.fd)) die("connect");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = i;
        if (epoll_ctl(run.epfd, EPOLL_CTL_ADD, x.fd, &ev) != 0) die("epoll_ctl");
    }
    const std::int64_t t_connected = now_ms();

    std::int64_t t_all_ready = 0, t_moving = 0;
    bool sampled_half = false;
    std::int64_t last_stall_check = 0;
    std::vector<epoll_event> events(1024);
    while (run.finished < run.n && now_ms() < deadline) {
        const int k = epoll_wait(run.epfd, events.data(), static_cast<int>(events.size()), 200);
        for (int e = 0; e < k; ++e) {
            const epoll_event &event = events[static_cast<std::size_t>(e)];
            Session &x = run.s[event.data.u32];
            if (x.fd < 0) continue;
            step(run, x, (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0);
        }
        if (!run.moving && run.ready + run.finished >= run.n) {
            // All sessions are up at once: measure them, then start every stream.
            t_all_ready = now_ms();
            std::printf("%u sessions ready (all live at once) %.2f s after the first connect\n",
                        run.ready, seconds(t_all_ready - t_connect));
            report_memory(run, "all sessions ready, idle");
            run.moving = true;
            t_moving = now_ms();
            for (Session &x : run.s)
                if (x.state == State::ready) {
                    x.state = State::moving;
                    x.t_progress = t_moving;
                    step(run, x, false);
                }
        }
        if (run.moving && now_ms() - last_stall_check >= 1000) {
            last_stall_check = now_ms();
            for (Session &x : run.s)
                if ((x.state == State::moving || x.state == State::draining) &&
                    last_stall_check - x.t_progress > run.stall_s * 1000LL) {
                    fail(x, x.state == State::draining
                                ? "connection still open " + std::to_string(run.stall_s) +
                                      " s after the client left"
                                : "no byte back for " + std::to_string(run.stall_s) + " s, " +
                                      std::to_string(x.sent - x.echoed) + " bytes outstanding");
                    step(run, x, false);
                }
        }
        if (run.moving && !sampled_half) {
            std::uint64_t echoed = 0;
            for (const Session &x : run.s) echoed += x.echoed;
            if (echoed * 2 >= run.bytes * run.n) {
                report_memory(run, "half of the streams through");
                sampled_half = true;
            }
        }
    }
    const std::int64_t t_end = now_ms();

    // Sessions the deadline stopped, and what every failed one saw.
    std::uint32_t done = 0, failed = 0, stuck = 0;
    std::uint64_t lost = 0, moved = 0;
    std::map<std::string, int> reasons;
    for (Session &x : run.s) {
        if (x.state != State::done && x.state != State::failed) {
            const char *names[] = {"opening", "waiting for READY", "ready", "moving", "draining"};
            fail(x, std::string("stuck at the deadline, ") + names[static_cast<int>(x.state)]);
            ++stuck;
        }
        if (x.state == State::done) ++done;
        if (x.state == State::failed) {
            ++failed;
            ++reasons[x.why.substr(0, x.why.find_first_of("(,"))];
        }
        moved += x.echoed;
        if (x.sent > x.echoed) lost += x.sent - x.echoed;
        if (x.fd >= 0) close(x.fd);
    }

    std::printf("sessions: %u requested, %u completed, %u failed (%u stuck at the deadline)\n",
                run.n, done, failed, stuck);
    for (const auto &[why, count] : reasons) std::printf("  %d x %s\n", count, why.c_str());
    int shown = 0;
    for (const Session &x : run.s)
        if (x.state == State::failed && shown++ < 5)
            std::printf("  session %u (daemon %d, front end %d, %s): sent %llu, back %llu: %s\n",
                        x.index, static_cast<int>(x.daemon), static_cast<int>(x.front_end),
                        x.tty.empty() ? "no tty yet" : x.tty.c_str(),
                        static_cast<unsigned long long>(x.sent),
                        static_cast<unsigned long long>(x.echoed), x.why.c_str());
    std::printf("connect calls for all %u: %.3f s\n", run.n, seconds(t_connected - t_connect));
    if (t_all_ready)
        std::printf("sessions started per second (connect to READY, all %u): %.1f\n", run.ready,
                    run.ready * 1000.0 /
                        static_cast<double>(std::max<std::int64_t>(1, t_all_ready - t_connect)));
    std::printf(
        "stream: %llu bytes per session each way; %llu bytes echoed and checked in all, "
        "%llu sent but not echoed (lost)\n",
        static_cast<unsigned long long>(run.bytes), static_cast<unsigned long long>(moved),
        static_cast<unsigned long long>(lost));
    if (t_moving)
        std::printf("streams: %.2f s from start to the last session's end (%.1f MB/s each way)\n",
                    seconds(t_end - t_moving),
                    static_cast<double>(moved) / 1e6 / std::max(0.001, seconds(t_end - t_moving)));

    // Once the client has seen the connection close, cleanup has written the records;
    // give the daemons a moment to exit, then look at what is left.
    std::int64_t settle = now_ms() + 5000;
    int alive = 0;
    do {
        alive = 0;
        for (const Session &x : run.s) {
            if (x.daemon > 0 && kill(x.daemon, 0) == 0) ++alive;
            if (x.front_end > 0 && kill(x.front_end, 0) == 0) ++alive;
        }
        if (alive) usleep(50000);
    } while (alive && now_ms() < settle);
    // Reap the launcher's children as they exit is the launcher's job; count what lingers.
    std::printf("processes of the run still alive 5 s after the end: %d\n", alive);
    const int record_faults = check_records(run);

    kill(launcher_pid, SIGTERM);
    waitpid(launcher_pid, nullptr, 0);
    for (const Session &x : run.s) {
        if (x.front_end > 0) kill(x.front_end, SIGKILL);
        if (x.daemon > 0) kill(x.daemon, SIGKILL);
    }
    const bool ok = done == run.n && lost == 0 && record_faults == 0 && alive == 0;
    std::printf("%s\n", ok ? "OK" : "FAULTS FOUND");
    return ok ? 0 : 1;
}

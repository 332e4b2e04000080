// Session benchmark: korvind sessions beside socat and a raw pty copy doing the same work,
// interleaved in the same run on the same machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// ---- world.cpp: the private world a session runs in ----

// Fixed places inside the private /run of the benchmark.
inline constexpr const char *WORK_DIR = "/run/korvind-bench";
inline constexpr const char *SCENARIO_PATH = "/run/korvind-bench/scenario";
inline constexpr const char *OUTPUT_DATA_PATH = "/run/korvind-bench/output.bin";
inline constexpr const char *SERVER_LOG_PATH = "/run/korvind-bench/servers.log";
inline constexpr const char *FRONT_END_PATH = "/bin/sessgate";

// Enters a mount namespace of our own where /bin/sessgate is the benchmark's front end,
// /run is scratch, and ptys come from a devpts instance of our own. Returns "" or why not.
std::string enter_bench_world();

// Writes the shell text that the next front end (session or raw copy) runs.
bool set_scenario(const std::string &shell_text);

bool write_whole_file(const char *path, const void *data, std::size_t length);

// Milliseconds / nanoseconds on the monotonic clock.
std::int64_t now_ns();
inline double ns_to_s(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// Listens on 127.0.0.1 on an ephemeral port; returns the socket and sets port.
int listen_loopback(int &port);
// Connects to 127.0.0.1:port, retrying while refused, until deadline_ns. -1 on failure.
int connect_loopback(int port, std::int64_t deadline_ns);

// The three ways of putting the front end on a pty behind a listening socket, each a
// long-lived listener that serves every connection in a process of its own:
// korvind under systemd-socket-activate --accept --inetd (with a wrap command such as
// strace in front of korvind for analysis runs), socat with fork and EXEC ...,pty, and the
// benchmark's own raw copy (raw.cpp); the baseline is a second korvind binary, started as
// the first is.
enum class ServerKind { KORVIND, SOCAT, RAW, BASELINE };
const char *server_name(ServerKind kind);
struct Server {
    ServerKind kind = ServerKind::RAW;
    pid_t pid = -1;  // the listener
    int port = 0;
};
bool start_server(ServerKind kind, const std::string &daemon, const std::vector<std::string> &wrap,
                  Server &s, std::string &why);
void stop_server(Server &s);
// True once something listens on 127.0.0.1:port (from /proc/net/tcp).
bool wait_listening(int port, int timeout_ms);
// The living children of a process (from /proc/*/stat).
std::vector<pid_t> children_of(pid_t parent);
// The process serving the current connection: the listener's only child, or -1.
pid_t serving_process(const Server &s);
// Waits until the listener has no child left, so one session's end does not overlap the
// next one's measurement.
bool wait_idle(const Server &s, int timeout_ms);

// Waits until the process has ended (SIGKILL after timeout_ms); returns its wait status.
int reap(pid_t pid, int timeout_ms);
// Children that must not outlive the benchmark; killed by pid on a fatal stop.
void track_child(pid_t pid);
void untrack_child(pid_t pid);
void kill_tracked_children();

// Private_Dirty (smaps_rollup) and VmRSS of a process and of its children that run the
// same program (a server that serves a session as two processes), in kB; -1 when unknown.
struct Memory {
    long private_dirty_kb = -1;
    long rss_kb = -1;
};
Memory read_memory(pid_t pid);

// ---- telnet.cpp: the client side of the TELNET stream ----

// Decodes what the server sends (IAC IAC, CR NUL, commands and suboptions taken out),
// answers its negotiation (DO -> WONT; WILL ECHO / WILL SGA -> DO, other WILL -> DONT),
// and hands the data to a sink. Also used on raw copies, where it sees no commands.
class TelnetStream {
  public:
    explicit TelnetStream(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Decodes n received bytes; data goes to sink(data, length). Returns false when an
    // answer could not be sent.
    template <typename Sink>
    bool feed(const std::uint8_t *p, std::size_t n, Sink &&sink);
    std::uint64_t commands_seen() const { return commands_; }

  private:
    bool answer(std::uint8_t verb, std::uint8_t option);
    bool on_command(std::uint8_t verb, std::uint8_t option);

    enum State { DATA, GOT_IAC, GOT_VERB, GOT_CR, IN_SB, IN_SB_IAC };
    int fd_;
    State state_ = DATA;
    std::uint8_t verb_ = 0;
    std::uint64_t commands_ = 0;
    bool remote_on_[256] = {};
};

// One poll + read of the stream; data goes through the decoder into sink. Returns bytes
// read, 0 on time-out, -1 at end of file or error.
template <typename Sink>
long read_some(TelnetStream &s, int wait_ms, Sink &&sink);

// ---- measure.cpp: what the client measures, on a session or on a raw copy ----

// Finds the serving process when a memory sample is due; null for no sample.
using ProcessFinder = pid_t (*)(const void *context);
struct Sampler {
    ProcessFinder find = nullptr;
    const void *context = nullptr;
    Memory sample() const { return find ? read_memory(find(context)) : Memory{}; }
};

struct OutputResult {
    bool ok = false;
    std::string error;
    std::uint64_t bytes = 0;
    double seconds = 0;  // from the first data byte to the last
    Memory memory_mid;   // sampled half-way
};
// Reads until end of file, checking every data byte against expected.
OutputResult measure_output(TelnetStream &s, const std::vector<std::uint8_t> &expected,
                            const Sampler &sampler);

struct InputResult {
    bool ok = false;
    std::string error;
    double seconds = 0;
};
// Waits for "<ready>", sends data, and times until "<done>" arrives.
InputResult measure_input(TelnetStream &s, const std::vector<std::uint8_t> &data);

struct EchoResult {
    bool ok = false;
    std::string error;
    double median_us = 0;
    double p99_us = 0;
    Memory memory_idle;  // sampled before the first key
};
// Waits for "<ready>", then sends one byte at a time and times its echo.
EchoResult measure_echo(TelnetStream &s, int round_trips, const Sampler &sampler);

// Waits for "<ready>" (answering the negotiation on the way); false with error on a
// time-out or end of file.
bool wait_ready(TelnetStream &s, int timeout_ms, std::string &error);

// Reads until end of file (the data is thrown away) or timeout_ms.
bool drain_to_eof(TelnetStream &s, int timeout_ms);

// ---- raw.cpp: the physical limits ----

// The raw copy's listener, run as "korvind_bench --raw-serve PORT": each connection gets a
// process of its own with a fresh pty whose master it copies to and from the socket with
// nothing in between: 1024-byte reads with packet mode on, one read and one write per
// chunk, a blocking thread per direction. Does not return.
[[noreturn]] void raw_serve(int port);

// The data both directions carry: no 255 and no CR, so TELNET leaves it unchanged.
std::vector<std::uint8_t> make_pattern(std::size_t length, std::uint32_t seed);

}  // namespace bench

#include "telnet_inline.h"

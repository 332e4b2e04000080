// korvind_bench: korvind sessions beside socat and a raw pty copy doing the same work with
// the same front end and the same measuring client, interleaved in every run, and the
// median of the per-run ratios as a table.
//
//   korvind_bench [--daemon PATH] [--baseline PATH] [--mb N] [--round-trips N]
//                 [--connects N] [--runs N] [--only abcd] [--wrap "CMD ARGS"]
//
// --baseline adds a second korvind binary (an earlier build, say) as a fourth server in the
// same interleaved runs, so a before and after table comes from one run on one machine.
//
// Needs root: every session runs in a private mount namespace (see world.cpp). Needs socat
// and systemd-socket-activate on PATH (bench/run installs them).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"

#ifndef KORVIND_BENCH_DAEMON
// A build can define the path itself. This fallback is a bare name, which the access() check in
// main resolves against the current directory, not PATH.
#define KORVIND_BENCH_DAEMON "korvind"
#endif

namespace bench {
namespace {

// Handed to alarm() in main. When the 3000 s (50 minutes) run out, SIGALRM reaches on_stop, which
// kills the servers and exits with 2.
constexpr int OVERALL_LIMIT_S = 3000;
constexpr double MB = 1e6;
constexpr int MAX_KINDS = 4;
// The position in this array is the index used for servers, Run::of and the turn order, so K, S, R
// and B must follow the same sequence. The baseline stands last so that kinds = 3 leaves it out of
// the loops.
constexpr ServerKind KIND_ORDER[MAX_KINDS] = {ServerKind::KORVIND, ServerKind::SOCAT,
                                              ServerKind::RAW, ServerKind::BASELINE};
constexpr int K = 0, S = 1, R = 2, B = 3;  // indices into Run::of
// Loop bound over the servers, set in main before the first one starts. Entries at or past it stay
// unstarted and unmeasured.
int kinds = 3;                             // 4 with a baseline

struct Options {
    std::string daemon = KORVIND_BENCH_DAEMON;
    std::string baseline;
    std::size_t megabytes = 50;
    int round_trips = 2000;
    int connects = 20;
    int runs = 5;
    // Main searches this for each letter, so order and repeats don't matter: "ca" still measures a
    // before c. Other letters have no effect.
    std::string only = "abcd";
    std::vector<std::string> wrap;
};

// One server's figures in one run; NAN when not measured.
struct Figures {
    // NAN marks a gap all the way to the table: a measurement that fails leaves its field alone, a
    // ratio with NAN on either side is NAN, and median() drops it.
    double out_mbs = NAN;
    double in_mbs = NAN;
    double echo_med = NAN, echo_p99 = NAN;
    double connect_ms = NAN;
    double dirty_idle = NAN, dirty_bulk = NAN;
};
struct Run {
    Figures of[MAX_KINDS];
};

// Filled by note_error while the run goes on. Anything in here makes main list the problems after
// the table and exit with 1.
std::vector<std::string> errors;
// Static storage matters here: sampler_for keeps a plain pointer to one of these entries, which
// must stay valid for as long as the sampler is used.
Server servers[MAX_KINDS];

void note_error(const std::string &what) {
    std::fprintf(stderr, "korvind_bench: %s\n", what.c_str());
    errors.push_back(what);
}

void say(const Server &srv, const char *phase, double value, const char *unit) {
    std::fprintf(stderr, "korvind_bench: %-8s %-22s %10.2f %s\n", server_name(srv.kind), phase,
                 value, unit);
}

// Runs as a signal handler, so it reports with write() and leaves with _exit(): stdio and exit
// handlers could deadlock or see half-changed state if the signal landed inside them. Buffered
// stdout text is lost this way, which is why main and print_run flush.
extern "C" void on_stop(int) {
    kill_tracked_children();
    static const char msg[] = "korvind_bench: stopped; its servers are killed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(2);
}

// Gives serving_process the function-pointer shape that Sampler holds; context is the Server
// pointer stored by sampler_for.
pid_t find_serving(const void *context) {
    return serving_process(*static_cast<const Server *>(context));
}

// Memory is sampled on the process serving the connection; not under a wrap command,
// which would be the process found (the baseline never runs under it).
Sampler sampler_for(const Options &o, const Server &srv) {
    // An empty sampler has a null find, which the measuring code takes as "don't sample", so the
    // memory figures stay NAN and print as n/a.
    if (srv.kind == ServerKind::KORVIND && !o.wrap.empty()) return {};
    return {find_serving, &srv};
}

// Text for error messages: the last 400 bytes of the server log as it stands at the time of the
// call, or an empty string when the log can't be opened.
std::string log_tail() {
    FILE *f = std::fopen(SERVER_LOG_PATH, "re");
    if (!f) return "";
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    if (text.size() > 400) text = text.substr(text.size() - 400);
    return text;
}

// Connects once the previous session of this server has ended; -1 (noted) on failure.
int open_session(const Server &srv, const char *what, std::int64_t &connect_ns) {
    if (!wait_idle(srv, 10000)) {
        note_error(std::string(what) + ": " + server_name(srv.kind) +
                   " still serves an earlier session; killed");
        // Only the server's children are killed, so the server itself goes on accepting. The
        // second wait's result is ignored and the connection is tried regardless.
        for (pid_t p : children_of(srv.pid)) kill(p, SIGKILL);
        wait_idle(srv, 2000);
    }
    // The clock starts after the wait for idle, so the end of the previous session isn't charged
    // to this connection. The deadline is 5 s later, in nanoseconds.
    connect_ns = now_ns();
    const int fd = connect_loopback(srv.port, connect_ns + 5000000000LL);
    if (fd < 0) note_error(std::string(what) + ": connecting to " + server_name(srv.kind));
    return fd;
}

// The client's end of a session: our side closes, the server's side follows.
void end_session(int fd, const Server &srv, const char *what) {
    TelnetStream stream(fd);
    // Closing only the sending half lets the server see end of file while its last output can
    // still be read. A time-out is noted, but figures already taken are kept.
    shutdown(fd, SHUT_WR);
    if (!drain_to_eof(stream, 10000))
        note_error(std::string(what) + ": " + server_name(srv.kind) + " did not end the session");
    close(fd);
}

std::string output_scenario() {
    // Raw mode turns off output processing, which would otherwise turn each LF into CR LF and
    // break the byte-for-byte comparison. With exec, the front end ends when cat does, and that
    // gives measure_output its end of file.
    return std::string("stty raw -echo\nexec cat ") + OUTPUT_DATA_PATH + "\n";
}
std::string input_scenario(std::size_t n) {
    // The first mark comes after stty, so no data is sent while control bytes such as 3 would
    // still raise signals. head takes exactly n bytes, so the second mark means that all of them
    // have crossed the pty.
    return "stty raw -echo\nprintf '<ready>'\nhead -c " + std::to_string(n) +
           " >/dev/null\nprintf '<done>'\n";
}
// The terminal itself does the echoing here; cat only empties the input queue so that it can't
// fill up.
std::string echo_scenario() { return "stty raw echo\nprintf '<ready>'\nexec cat >/dev/null\n"; }
// The least a front end can do before its first output.
std::string connect_scenario() { return "printf '<ready>'\nexec cat >/dev/null\n"; }

void bulk_output(const Options &o, const Server &srv, const std::vector<std::uint8_t> &data,
                 Figures &f) {
    std::int64_t t0;
    const int fd = open_session(srv, "output", t0);
    if (fd < 0) return;
    TelnetStream stream(fd);
    // A successful measurement has already read to end of file, so a plain close is enough here
    // and end_session isn't needed. After a failure, the wait in the next open_session deals with
    // a session that lingers.
    const OutputResult res = measure_output(stream, data, sampler_for(o, srv));
    close(fd);
    if (!res.ok)
        return note_error(std::string("output: ") + server_name(srv.kind) + ": " + res.error +
                          "; log: " + log_tail());
    // The assignment inside the call both stores and prints the figure. 50,000,000 bytes in 0.25 s
    // give 50 / 0.25 = 200 MB/s.
    say(srv, "(a) output", f.out_mbs = static_cast<double>(res.bytes) / MB / res.seconds, "MB/s");
    // A negative value means that no sample was taken, so the field is left at NAN rather than
    // counted as a tiny session.
    if (res.memory_mid.private_dirty_kb >= 0)
        f.dirty_bulk = static_cast<double>(res.memory_mid.private_dirty_kb);
}

void bulk_input(const Server &srv, const std::vector<std::uint8_t> &data, Figures &f) {
    std::int64_t t0;
    const int fd = open_session(srv, "input", t0);
    if (fd < 0) return;
    TelnetStream stream(fd);
    const InputResult res = measure_input(stream, data);
    // The session is ended before the result is looked at, so the socket is closed on the failure
    // path too.
    end_session(fd, srv, "input");
    if (!res.ok)
        return note_error(std::string("input: ") + server_name(srv.kind) + ": " + res.error +
                          "; log: " + log_tail());
    say(srv, "(b) input", f.in_mbs = static_cast<double>(data.size()) / MB / res.seconds, "MB/s");
}

void echo_round_trips(const Options &o, const Server &srv, Figures &f) {
    std::int64_t t0;
    const int fd = open_session(srv, "echo", t0);
    if (fd < 0) return;
    TelnetStream stream(fd);
    const EchoResult res = measure_echo(stream, o.round_trips, sampler_for(o, srv));
    end_session(fd, srv, "echo");
    if (!res.ok)
        return note_error(std::string("echo: ") + server_name(srv.kind) + ": " + res.error +
                          "; log: " + log_tail());
    say(srv, "(c) echo median", f.echo_med = res.median_us, "us");
    f.echo_p99 = res.p99_us;
    if (res.memory_idle.private_dirty_kb >= 0)
        f.dirty_idle = static_cast<double>(res.memory_idle.private_dirty_kb);
}

// Takes its own copy because it sorts. NANs must go first, since they have no order and std::sort
// would misbehave with them. An even count averages the middle pair: 1, 2, 4, 8 gives 3; nothing
// left gives NAN.
double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Connect to the first data byte, a few times over, the servers taking turns.
void connects(const Options &o, const int order[MAX_KINDS], Run &r) {
    std::vector<double> ms[MAX_KINDS];
    for (int i = 0; i < o.connects; ++i) {
        for (int k = 0; k < kinds; ++k) {
            const Server &srv = servers[order[k]];
            std::int64_t t0;
            const int fd = open_session(srv, "connect", t0);
            // A failure here or below gives up the figure for every server in this run: the
            // medians are stored only after all rounds are done, so each connect_ms stays NAN.
            if (fd < 0) return;
            TelnetStream stream(fd);
            std::string why;
            const bool ok = wait_ready(stream, 10000, why);
            // Stamped before end_session, so that closing the session isn't part of the connect
            // time.
            const std::int64_t t1 = now_ns();
            end_session(fd, srv, "connect");
            if (!ok) {
                note_error(std::string("connect: ") + server_name(srv.kind) + ": " + why +
                           "; log: " + log_tail());
                return;
            }
            // Filed under the server's index, not its turn, so the rotation doesn't mix servers.
            // Nanoseconds become milliseconds: 2,500,000 gives 2.5.
            ms[order[k]].push_back(static_cast<double>(t1 - t0) / 1e6);
        }
    }
    for (int k = 0; k < kinds; ++k) {
        r.of[k].connect_ms = median(ms[k]);
        say(servers[k], "(d) connect, median", r.of[k].connect_ms, "ms");
    }
}

// fmt(12.34, "ms") gives "12.3 ms", and NAN gives "n/a" without a unit.
std::string fmt(double v, const char *unit, int decimals = 1) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
    return buf;
}

std::string ratio_text(double ratio) {
    if (std::isnan(ratio)) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ratio);
    return buf;
}

// Each run's korvind figure against the other server's in the same run, so that load
// drifting on the machine between runs cancels out; the median of those ratios.
double paired_ratio(const std::vector<Run> &runs, double Figures::*field, int other) {
    std::vector<double> v;
    // The member pointer picks the figure, so one function serves every table row. If the machine
    // halves its speed between runs, 200/100 and 100/50 both still give 2.0.
    for (const Run &r : runs) v.push_back(r.of[K].*field / r.of[other].*field);
    return median(v);
}

// Median of one server's own figures. The table's ratios need not equal the quotient of these:
// korvind 100, 200, 300 against socat 100, 100, 400 has medians 200 and 100, yet the paired ratios
// 1, 2 and 0.75 have median 1.
double median_of(const std::vector<Run> &runs, double Figures::*field, int kind) {
    std::vector<double> v;
    for (const Run &r : runs) v.push_back(r.of[kind].*field);
    return median(v);
}

struct Row {
    const char *name;
    double Figures::*field;
    const char *unit;
    int decimals;
    // Sets the direction of the goal, both in the printed text (">=" or "<=") and in the verdict.
    bool higher_is_better;
    // Goal as a ratio to socat, or as an absolute figure when absolute is set.
    double goal;
    // Picks what is judged: korvind's own median when true, the paired ratio to socat when false.
    // So 256 prints as "<= 256 kB" and 1.05 as ">= 1.05 x socat".
    bool absolute;
};

void print_table(const std::vector<Run> &runs, const char *title) {
    // The initialisers are positional and must follow the order of Row's fields.
    const Row rows[] = {
        {"(a) bulk output pty->client", &Figures::out_mbs, "MB/s", 1, true, 1.05, false},
        {"(b) bulk input client->pty", &Figures::in_mbs, "MB/s", 1, true, 1.05, false},
        {"(c) echo round trip, median", &Figures::echo_med, "us", 1, false, 1.00, false},
        {"(c) echo round trip, p99", &Figures::echo_p99, "us", 1, false, 1.00, false},
        {"(d) connect to first data", &Figures::connect_ms, "ms", 2, false, 1.25, false},
        {"(e) private dirty, idle session", &Figures::dirty_idle, "kB", 0, false, 256, true},
        {"(e) private dirty, bulk output", &Figures::dirty_bulk, "kB", 0, false, 256, true},
    };
    const bool with_baseline = kinds > B;
    std::printf("\n%s (x socat, x raw%s: median over runs of the ratio within each run)\n", title,
                with_baseline ? ", x base" : "");
    // The column widths here must match those in the row printf below, or the headings drift off
    // their columns.
    std::printf("%-32s %11s %11s %11s %8s %8s  %-16s %-12s", "figure", "korvind", "socat",
                "raw pty", "x socat", "x raw", "goal", "");
    if (with_baseline) std::printf(" %11s %8s", "baseline", "x base");
    std::printf("\n");
    for (const Row &row : rows) {
        const double vs_socat = paired_ratio(runs, row.field, S);
        const double vs_raw = paired_ratio(runs, row.field, R);
        const double k = median_of(runs, row.field, K);
        char goal[32];
        if (row.absolute)
            std::snprintf(goal, sizeof goal, "<= %.0f %s", row.goal, row.unit);
        else
            std::snprintf(goal, sizeof goal, "%s %.2f x socat",
                          row.higher_is_better ? ">=" : "<=", row.goal);
        const double judged = row.absolute ? k : vs_socat;
        // NAN has to be tested first: any comparison with it is false, so an unmeasured row would
        // otherwise read as MISSED. An output ratio of 1.02 misses the goal of 1.05, while an echo
        // ratio of 0.97 meets 1.00.
        const char *verdict = std::isnan(judged) ? "not measured"
                              : (row.higher_is_better ? judged >= row.goal : judged <= row.goal)
                                  ? "met"
                                  : "MISSED";
        std::printf("%-32s %11s %11s %11s %8s %8s  %-16s %-12s", row.name,
                    fmt(k, row.unit, row.decimals).c_str(),
                    fmt(median_of(runs, row.field, S), row.unit, row.decimals).c_str(),
                    fmt(median_of(runs, row.field, R), row.unit, row.decimals).c_str(),
                    ratio_text(vs_socat).c_str(), ratio_text(vs_raw).c_str(), goal, verdict);
        if (with_baseline)
            std::printf(" %11s %8s",
                        fmt(median_of(runs, row.field, B), row.unit, row.decimals).c_str(),
                        ratio_text(paired_ratio(runs, row.field, B)).c_str());
        std::printf("\n");
    }
    std::printf(
        "(raw pty: the benchmark's own copy, 1024-byte reads, a blocking thread per "
        "direction; socat: TCP-LISTEN fork, EXEC pty,setsid,ctty,stderr; korvind: "
        "systemd-socket-activate --accept --inetd, -h)\n");
}

void print_run(int i, const Run &r) {
    for (int k = 0; k < kinds; ++k) {
        const Figures &f = r.of[k];
        std::printf(
            "run %d %-8s output %s, input %s, echo median %s p99 %s, connect %s, "
            "private dirty %s idle / %s bulk\n",
            i + 1, server_name(KIND_ORDER[k]), fmt(f.out_mbs, "MB/s").c_str(),
            fmt(f.in_mbs, "MB/s").c_str(), fmt(f.echo_med, "us").c_str(),
            fmt(f.echo_p99, "us").c_str(), fmt(f.connect_ms, "ms", 2).c_str(),
            fmt(f.dirty_idle, "kB", 0).c_str(), fmt(f.dirty_bulk, "kB", 0).c_str());
    }
    // Shows each run as it finishes even when stdout is a pipe or file, and keeps its lines if
    // on_stop later leaves through _exit.
    std::fflush(stdout);
}

// An unknown option and a known one without its value both end in the last branch and return
// false, which makes main print the usage. A repeated option overrides the earlier one, except
// --wrap, which appends.
bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--daemon" && has_value) {
            o.daemon = argv[++i];
        } else if (a == "--baseline" && has_value) {
            o.baseline = argv[++i];
        } else if (a == "--mb" && has_value) {
            o.megabytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--round-trips" && has_value) {
            o.round_trips = std::atoi(argv[++i]);
        } else if (a == "--connects" && has_value) {
            o.connects = std::atoi(argv[++i]);
        } else if (a == "--runs" && has_value) {
            o.runs = std::atoi(argv[++i]);
        } else if (a == "--only" && has_value) {
            o.only = argv[++i];
        } else if (a == "--wrap" && has_value) {
            std::istringstream words(argv[++i]);
            // Words split at white space only; quotes inside the value are not interpreted, so an
            // argument can't contain a space.
            for (std::string w; words >> w;) o.wrap.push_back(w);
        } else {
            return false;
        }
    }
    // Also catches values that aren't numbers, since strtoul and atoi return 0 for them: "--mb x"
    // ends in the usage text.
    return o.megabytes > 0 && o.round_trips > 0 && o.connects > 0 && o.runs > 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
    using namespace bench;
    // Lets this same binary act as the raw copy server on the given port. It must come before
    // parse, which would refuse the option; raw_serve doesn't return.
    if (argc == 3 && std::strcmp(argv[1], "--raw-serve") == 0) raw_serve(std::atoi(argv[2]));
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: korvind_bench [--daemon PATH] [--baseline PATH] [--mb N] "
                     "[--round-trips N]\n"
                     "                     [--connects N] [--runs N] [--only abcd] "
                     "[--wrap \"CMD ARGS\"]\n");
        return 2;
    }
    // Both paths are checked before the namespace is entered and before any server starts, so a
    // wrong path leaves nothing to undo. An empty baseline is skipped.
    for (const std::string *daemon : {&o.daemon, &o.baseline}) {
        if (daemon->empty()) continue;
        if (access(daemon->c_str(), X_OK) != 0) {
            std::fprintf(stderr, "korvind_bench: no daemon at %s\n", daemon->c_str());
            return 2;
        }
        // A freshly linked binary's pages are dirty in the page cache until written back,
        // and smaps counts them as the session's private dirty memory.
        if (const int fd = open(daemon->c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            (void)fsync(fd);
            close(fd);
        }
    }
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    // Installed before alarm() and before the first server, so a stop at any later point goes
    // through on_stop.
    for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) signal(sig, on_stop);
    alarm(OVERALL_LIMIT_S);
    const std::string why = enter_bench_world();
    if (!why.empty()) {
        std::fprintf(stderr, "korvind_bench: %s\n", why.c_str());
        return 2;
    }
    kinds = o.baseline.empty() ? 3 : 4;
    for (int k = 0; k < kinds; ++k) {
        std::string failure;
        const bool base = KIND_ORDER[k] == ServerKind::BASELINE;
        // The baseline gets its own binary and an empty wrap, so a tool given with --wrap doesn't
        // slow it down.
        if (!start_server(KIND_ORDER[k], base ? o.baseline : o.daemon,
                          base ? std::vector<std::string>{} : o.wrap, servers[k], failure)) {
            std::fprintf(stderr, "korvind_bench: %s\n", failure.c_str());
            // Servers started in earlier rounds of this loop are running by now and would outlive
            // the program.
            kill_tracked_children();
            return 2;
        }
    }

    const std::size_t size = o.megabytes * 1000000;
    // make_pattern leaves out CR and IAC, which telnet treats specially, so the byte count on the
    // wire isn't raised by escaping. Different seeds give the two directions different data.
    const std::vector<std::uint8_t> out_data = make_pattern(size, 1);
    const std::vector<std::uint8_t> in_data = make_pattern(size, 2);
    if (!write_whole_file(OUTPUT_DATA_PATH, out_data.data(), out_data.size())) {
        std::fprintf(stderr, "korvind_bench: cannot write %s\n", OUTPUT_DATA_PATH);
        kill_tracked_children();
        return 2;
    }
    std::printf("korvind session benchmark: %s beside socat and a raw pty copy%s%s\n",
                o.daemon.c_str(), o.baseline.empty() ? "" : ", and the baseline ",
                o.baseline.c_str());
    std::printf(
        "data %zu MB each way (MB = 10^6 bytes), %d echo round trips, %d connects, "
        "%d interleaved runs%s\n",
        o.megabytes, o.round_trips, o.connects, o.runs,
        o.wrap.empty() ? "" : " (korvind under a tool: its memory not measured)");
    std::fflush(stdout);

    const bool want_a = o.only.find('a') != std::string::npos;
    const bool want_b = o.only.find('b') != std::string::npos;
    const bool want_c = o.only.find('c') != std::string::npos;
    const bool want_d = o.only.find('d') != std::string::npos;
    std::vector<Run> runs;
    for (int i = 0; i < o.runs; ++i) {
        // A fresh Run starts with every figure at NAN, so figures left out by --only print as n/a.
        Run r;
        // Who goes first changes from run to run, so no server always follows another's
        // page-cache or scheduler state.
        int order[MAX_KINDS];
        // With three servers the orders are 0 1 2, then 1 2 0, then 2 0 1. The values are indices
        // into both servers and r.of.
        for (int k = 0; k < kinds; ++k) order[k] = (i + k) % kinds;
        // One scenario serves all servers, so it is set before the first of them connects. If that
        // fails, the figure is skipped for this run.
        if (want_a && set_scenario(output_scenario()))
            for (int j = 0; j < kinds; ++j)
                bulk_output(o, servers[order[j]], out_data, r.of[order[j]]);
        if (want_b && set_scenario(input_scenario(in_data.size())))
            for (int j = 0; j < kinds; ++j) bulk_input(servers[order[j]], in_data, r.of[order[j]]);
        if (want_c && set_scenario(echo_scenario()))
            for (int j = 0; j < kinds; ++j) echo_round_trips(o, servers[order[j]], r.of[order[j]]);
        if (want_d && set_scenario(connect_scenario())) connects(o, order, r);
        print_run(i, r);
        runs.push_back(r);
    }
    for (int k = 0; k < kinds; ++k) stop_server(servers[k]);
    char title[64];
    std::snprintf(title, sizeof title, "median of %d run%s", o.runs, o.runs == 1 ? "" : "s");
    print_table(runs, title);
    if (!errors.empty()) {
        std::printf("\n%zu problem%s (each figure it concerns is n/a in its run):\n", errors.size(),
                    errors.size() == 1 ? "" : "s");
        for (const auto &e : errors) std::printf("  - %s\n", e.c_str());
        return 1;
    }
    return 0;
}

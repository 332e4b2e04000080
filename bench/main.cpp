// korvind_bench: real korvind sessions, each figure beside its physical limit measured in
// the same run on the same machine, and the median of several runs as a table.
//
//   korvind_bench [--daemon PATH] [--mb N] [--round-trips N] [--runs N] [--only abc]
//                 [--wrap "CMD ARGS"]
//
// Needs root: every session runs in a private mount namespace (see world.cpp).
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
#define KORVIND_BENCH_DAEMON "korvind"
#endif

namespace bench {
namespace {

constexpr int OVERALL_LIMIT_S = 1200;
constexpr double MB = 1e6;
constexpr long PRIVATE_GOAL_KB = 512;

struct Options {
    std::string daemon = KORVIND_BENCH_DAEMON;
    std::size_t megabytes = 200;
    int round_trips = 2000;
    int runs = 3;
    std::string only = "abcd";
    std::vector<std::string> wrap;
};

// One figure of one run; NAN when it could not be measured.
struct Run {
    double out_mbs = NAN, out_limit = NAN;
    double in_mbs = NAN, in_limit = NAN;
    double echo_med = NAN, echo_med_limit = NAN;
    double echo_p99 = NAN, echo_p99_limit = NAN;
    double priv_idle = NAN, priv_bulk = NAN, rss_idle = NAN, rss_bulk = NAN;
};

std::vector<std::string> errors;

// Progress on stderr, so a slow or stuck phase shows where it is.
void say(const char *phase, double value, const char *unit) {
    std::fprintf(stderr, "korvind_bench: %-24s %10.2f %s\n", phase, value, unit);
}

void note_error(const std::string &what) {
    std::fprintf(stderr, "korvind_bench: %s\n", what.c_str());
    errors.push_back(what);
}

extern "C" void on_stop(int) {
    kill_tracked_children();
    static const char msg[] = "korvind_bench: stopped; its daemons and copies are killed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(2);
}

// The daemon listens once it has parsed its command line; connecting only then keeps its
// start-up out of the figure.
bool wait_listening(int port, int timeout_ms) {
    char needle[32];
    std::snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    while (now_ns() < deadline) {
        if (FILE *f = std::fopen("/proc/net/tcp", "re")) {
            char line[256];
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) found = std::strstr(line, needle);
            std::fclose(f);
            if (found) return true;
        }
        usleep(1000);
    }
    return false;
}

struct Session {
    Daemon daemon;
    int fd = -1;
    std::int64_t connect_ns = 0;
};

bool open_session(const Options &o, Session &s) {
    std::string why;
    Daemon &d = s.daemon;
    if (!start_daemon(o.daemon, o.wrap, d, why)) {
        note_error("starting the daemon: " + why);
        return false;
    }
    if (!wait_listening(d.port, o.wrap.empty() ? 5000 : 30000)) {
        note_error("the daemon did not listen on port " + std::to_string(d.port) + " (see " +
                   DAEMON_LOG_PATH + ")");
        reap(d.pid, 0);
        return false;
    }
    s.connect_ns = now_ns();
    s.fd = connect_loopback(d.port, s.connect_ns + 5000000000LL);
    if (s.fd < 0) {
        note_error("connecting to the daemon failed");
        reap(d.pid, 0);
        return false;
    }
    return true;
}

void close_session(Session &s, const char *what) {
    TelnetStream stream(s.fd);
    shutdown(s.fd, SHUT_WR);
    if (!drain_to_eof(stream, 5000)) note_error(std::string(what) + ": the session did not end");
    close(s.fd);
    const int status = reap(s.daemon.pid, 5000);
    if (status == -1) note_error(std::string(what) + ": the daemon had to be killed");
}

std::string daemon_log_tail() {
    FILE *f = std::fopen(DAEMON_LOG_PATH, "re");
    if (!f) return "";
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    if (text.size() > 400) text = text.substr(text.size() - 400);
    return text;
}

std::string output_scenario() {
    return std::string("stty raw -echo\nexec cat ") + OUTPUT_DATA_PATH + "\n";
}
std::string input_scenario(std::size_t n) {
    return "stty raw -echo\nprintf '<ready>'\nhead -c " + std::to_string(n) +
           " >/dev/null\nprintf '<done>'\n";
}
std::string echo_scenario() { return "stty raw echo\nprintf '<ready>'\nexec cat >/dev/null\n"; }

void bulk_output(const Options &o, const std::vector<std::uint8_t> &data, Run &r) {
    if (!set_scenario(output_scenario())) return note_error("writing the scenario");
    {  // limit
        pid_t relay = -1;
        std::string why;
        const std::int64_t start = now_ns();
        const int fd = start_raw_copy(relay, why);
        if (fd < 0) return note_error("raw output copy: " + why);
        TelnetStream stream(fd);
        const OutputResult res = measure_output(stream, data, start, 0);
        close(fd);
        reap(relay, 5000);
        if (res.ok)
            say("(a) limit", r.out_limit = static_cast<double>(res.bytes) / MB / res.seconds,
                "MB/s");
        else
            note_error("raw output copy: " + res.error);
    }
    Session s;
    if (!open_session(o, s)) return;
    TelnetStream stream(s.fd);
    const OutputResult res = measure_output(stream, data, s.connect_ns, s.daemon.pid);
    close(s.fd);
    const int status = reap(s.daemon.pid, 5000);
    if (res.ok) {
        say("(a) session", r.out_mbs = static_cast<double>(res.bytes) / MB / res.seconds, "MB/s");
    } else {
        note_error("session output: " + res.error + "; daemon log: " + daemon_log_tail());
    }
    if (status == -1) note_error("session output: the daemon had to be killed");
    if (o.wrap.empty() && res.memory_mid.private_kb >= 0) {
        r.priv_bulk = static_cast<double>(res.memory_mid.private_kb);
        r.rss_bulk = static_cast<double>(res.memory_mid.rss_kb);
    }
}

void bulk_input(const Options &o, const std::vector<std::uint8_t> &data, Run &r) {
    if (!set_scenario(input_scenario(data.size()))) return note_error("writing the scenario");
    {  // limit
        pid_t relay = -1;
        std::string why;
        const int fd = start_raw_copy(relay, why);
        if (fd < 0) return note_error("raw input copy: " + why);
        TelnetStream stream(fd);
        const InputResult res = measure_input(stream, data);
        shutdown(fd, SHUT_WR);
        drain_to_eof(stream, 5000);
        close(fd);
        reap(relay, 5000);
        if (res.ok)
            say("(b) limit", r.in_limit = static_cast<double>(data.size()) / MB / res.seconds,
                "MB/s");
        else
            note_error("raw input copy: " + res.error);
    }
    Session s;
    if (!open_session(o, s)) return;
    TelnetStream stream(s.fd);
    const InputResult res = measure_input(stream, data);
    close_session(s, "session input");
    if (res.ok)
        say("(b) session", r.in_mbs = static_cast<double>(data.size()) / MB / res.seconds, "MB/s");
    else
        note_error("session input: " + res.error + "; daemon log: " + daemon_log_tail());
}

void echo_round_trips(const Options &o, Run &r) {
    if (!set_scenario(echo_scenario())) return note_error("writing the scenario");
    {  // limit
        pid_t relay = -1;
        std::string why;
        const int fd = start_raw_copy(relay, why);
        if (fd < 0) return note_error("raw echo copy: " + why);
        TelnetStream stream(fd);
        const EchoResult res = measure_echo(stream, o.round_trips, 0);
        shutdown(fd, SHUT_WR);
        drain_to_eof(stream, 5000);
        close(fd);
        reap(relay, 5000);
        if (res.ok) {
            say("(c) limit, median", r.echo_med_limit = res.median_us, "us");
            r.echo_p99_limit = res.p99_us;
        } else {
            note_error("raw echo copy: " + res.error);
        }
    }
    Session s;
    if (!open_session(o, s)) return;
    TelnetStream stream(s.fd);
    const EchoResult res = measure_echo(stream, o.round_trips, s.daemon.pid);
    close_session(s, "session echo");
    if (res.ok) {
        say("(c) session, median", r.echo_med = res.median_us, "us");
        r.echo_p99 = res.p99_us;
    } else {
        note_error("session echo: " + res.error + "; daemon log: " + daemon_log_tail());
    }
    if (o.wrap.empty() && res.memory_idle.private_kb >= 0) {
        r.priv_idle = static_cast<double>(res.memory_idle.private_kb);
        r.rss_idle = static_cast<double>(res.memory_idle.rss_kb);
    }
}

double median_of(const std::vector<Run> &runs, double Run::*field) {
    std::vector<double> v;
    for (const Run &r : runs)
        if (!std::isnan(r.*field)) v.push_back(r.*field);
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string fmt(double v, const char *unit, int decimals = 1) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
    return buf;
}

void row(const char *name, const std::string &value, const std::string &limit,
         const std::string &ratio, const std::string &goal, const char *verdict) {
    std::printf("%-34s %14s %14s %7s  %-16s %s\n", name, value.c_str(), limit.c_str(),
                ratio.c_str(), goal.c_str(), verdict);
}

// Each run's figure against the limit measured just before it, so that load drifting on
// the machine between runs cancels out; the table shows the median of these ratios.
double paired_ratio(const std::vector<Run> &runs, double Run::*value, double Run::*limit) {
    std::vector<double> v;
    for (const Run &r : runs)
        if (!std::isnan(r.*value) && !std::isnan(r.*limit)) v.push_back(r.*value / r.*limit);
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char *verdict(double ratio, bool higher_is_better, double goal) {
    if (std::isnan(ratio)) return "not measured";
    return (higher_is_better ? ratio >= goal : ratio <= goal) ? "met" : "MISSED";
}

std::string ratio_text(double ratio) {
    if (std::isnan(ratio)) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ratio);
    return buf;
}

void print_table(const std::vector<Run> &runs, const Options &o, const char *title) {
    auto m = [&](double Run::*f) { return median_of(runs, f); };
    std::printf("\n%s (ratio: median over runs of figure / limit of the same run)\n", title);
    row("figure", "korvind", "limit", "ratio", "goal", "");
    row("(a) bulk output pty->client", fmt(m(&Run::out_mbs), "MB/s"),
        fmt(m(&Run::out_limit), "MB/s"),
        ratio_text(paired_ratio(runs, &Run::out_mbs, &Run::out_limit)), ">= 0.90 x limit",
        verdict(paired_ratio(runs, &Run::out_mbs, &Run::out_limit), true, 0.9));
    row("(b) bulk input client->pty", fmt(m(&Run::in_mbs), "MB/s"), fmt(m(&Run::in_limit), "MB/s"),
        ratio_text(paired_ratio(runs, &Run::in_mbs, &Run::in_limit)), ">= 0.90 x limit",
        verdict(paired_ratio(runs, &Run::in_mbs, &Run::in_limit), true, 0.9));
    row("(c) echo round trip, median", fmt(m(&Run::echo_med), "us"),
        fmt(m(&Run::echo_med_limit), "us"),
        ratio_text(paired_ratio(runs, &Run::echo_med, &Run::echo_med_limit)), "<= 1.50 x limit",
        verdict(paired_ratio(runs, &Run::echo_med, &Run::echo_med_limit), false, 1.5));
    row("(c) echo round trip, p99", fmt(m(&Run::echo_p99), "us"),
        fmt(m(&Run::echo_p99_limit), "us"),
        ratio_text(paired_ratio(runs, &Run::echo_p99, &Run::echo_p99_limit)), "<= 1.50 x limit",
        verdict(paired_ratio(runs, &Run::echo_p99, &Run::echo_p99_limit), false, 1.5));
    const double goal = PRIVATE_GOAL_KB;
    row("(d) private memory, idle session", fmt(m(&Run::priv_idle), "KB", 0), fmt(goal, "KB", 0),
        ratio_text(m(&Run::priv_idle) / goal), "< 512 KB",
        std::isnan(m(&Run::priv_idle)) ? "not measured"
        : m(&Run::priv_idle) < goal    ? "met"
                                       : "MISSED");
    row("(d) private memory, bulk output", fmt(m(&Run::priv_bulk), "KB", 0), fmt(goal, "KB", 0),
        ratio_text(m(&Run::priv_bulk) / goal), "< 512 KB",
        std::isnan(m(&Run::priv_bulk)) ? "not measured"
        : m(&Run::priv_bulk) < goal    ? "met"
                                       : "MISSED");
    row("(d) VmRSS, idle session", fmt(m(&Run::rss_idle), "KB", 0), "-", "-",
        "(shared pages incl.)", "");
    row("(d) VmRSS, bulk output", fmt(m(&Run::rss_bulk), "KB", 0), "-", "-", "(shared pages incl.)",
        "");
    (void)o;
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--daemon" && has_value) {
            o.daemon = argv[++i];
        } else if (a == "--mb" && has_value) {
            o.megabytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--round-trips" && has_value) {
            o.round_trips = std::atoi(argv[++i]);
        } else if (a == "--runs" && has_value) {
            o.runs = std::atoi(argv[++i]);
        } else if (a == "--only" && has_value) {
            o.only = argv[++i];
        } else if (a == "--wrap" && has_value) {
            std::istringstream words(argv[++i]);
            for (std::string w; words >> w;) o.wrap.push_back(w);
        } else {
            return false;
        }
    }
    return o.megabytes > 0 && o.round_trips > 0 && o.runs > 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
    using namespace bench;
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: korvind_bench [--daemon PATH] [--mb N] [--round-trips N] [--runs N]\n"
                     "                     [--only abcd] [--wrap \"CMD ARGS\"]\n");
        return 2;
    }
    if (access(o.daemon.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "korvind_bench: no daemon at %s\n", o.daemon.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) signal(sig, on_stop);
    alarm(OVERALL_LIMIT_S);
    const std::string why = enter_bench_world();
    if (!why.empty()) {
        std::fprintf(stderr, "korvind_bench: %s\n", why.c_str());
        return 2;
    }

    const std::size_t size = o.megabytes * 1000000;
    const std::vector<std::uint8_t> out_data = make_pattern(size, 1);
    const std::vector<std::uint8_t> in_data = make_pattern(size, 2);
    if (!write_whole_file(OUTPUT_DATA_PATH, out_data.data(), out_data.size())) {
        std::fprintf(stderr, "korvind_bench: cannot write %s\n", OUTPUT_DATA_PATH);
        return 2;
    }
    std::printf("korvind session benchmark: %s\n", o.daemon.c_str());
    std::printf("data %zu MB each way (MB = 10^6 bytes), %d echo round trips, %d runs%s\n",
                o.megabytes, o.round_trips, o.runs,
                o.wrap.empty() ? "" : " (daemon under a tool: memory not measured)");
    std::fflush(stdout);

    const bool want_a = o.only.find('a') != std::string::npos;
    const bool want_b = o.only.find('b') != std::string::npos;
    const bool want_c = o.only.find_first_of("cd") != std::string::npos;
    std::vector<Run> runs;
    for (int i = 0; i < o.runs; ++i) {
        Run r;
        if (want_a) bulk_output(o, out_data, r);
        if (want_b) bulk_input(o, in_data, r);
        if (want_c) echo_round_trips(o, r);
        std::printf(
            "run %d: output %s (limit %s), input %s (limit %s), echo median %s p99 %s "
            "(limit %s / %s), private %s idle / %s bulk\n",
            i + 1, fmt(r.out_mbs, "MB/s").c_str(), fmt(r.out_limit, "MB/s").c_str(),
            fmt(r.in_mbs, "MB/s").c_str(), fmt(r.in_limit, "MB/s").c_str(),
            fmt(r.echo_med, "us").c_str(), fmt(r.echo_p99, "us").c_str(),
            fmt(r.echo_med_limit, "us").c_str(), fmt(r.echo_p99_limit, "us").c_str(),
            fmt(r.priv_idle, "KB", 0).c_str(), fmt(r.priv_bulk, "KB", 0).c_str());
        std::fflush(stdout);
        runs.push_back(r);
    }
    char title[64];
    std::snprintf(title, sizeof title, "median of %d run%s", o.runs, o.runs == 1 ? "" : "s");
    print_table(runs, o, title);
    if (!errors.empty()) {
        std::printf("\n%zu problem%s (each figure it concerns is n/a in its run):\n", errors.size(),
                    errors.size() == 1 ? "" : "s");
        for (const auto &e : errors) std::printf("  - %s\n", e.c_str());
        return 1;
    }
    return 0;
}

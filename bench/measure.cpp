// What the client measures. The same code runs against a korvind session and against the
// raw pty copy, so the two figures differ only by what sits between socket and pty.
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench.h"

namespace bench {
namespace {

// Limits a whole transfer, not a single read.
constexpr int BULK_TIMEOUT_MS = 120000;
constexpr int MARK_TIMEOUT_MS = 10000;
constexpr int CLOSE_TIMEOUT_MS = 10000;
constexpr int ECHO_TIMEOUT_MS = 2000;
// These first keys are sent and checked like the rest, but their times are not kept.
constexpr int ECHO_WARMUP = 50;

// The cast comes before the multiplication because 120000 ms is 120,000,000,000 ns, far beyond a
// 32-bit int.
std::int64_t deadline_after(int ms) { return now_ns() + static_cast<std::int64_t>(ms) * 1000000; }

// Clamped to 0..1000: 2500 ms left gives 1000, so callers wake at least once a second and check
// their deadline again. A passed deadline gives 0, because poll() takes a negative time-out as
// "wait for ever".
int ms_left(std::int64_t deadline) {
    const std::int64_t left = (deadline - now_ns()) / 1000000;
    return left < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1000));
}

// Collects decoded text (only short marks are expected) and finds marks in it.
struct TextSink {
    std::string text;
    void operator()(const std::uint8_t *p, std::size_t n) {
        // The limit is tested before appending, so the text can overshoot it by one chunk and then
        // stops growing; a mark arriving later isn't found.
        if (text.size() < 65536) text.append(reinterpret_cast<const char *>(p), n);
    }
};

std::string shown(const std::string &text) {
    std::string out;
    for (const char ch : text.substr(0, 200)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Reads until mark appears in the decoded text; false on end of file or time-out.
bool wait_for_mark(TelnetStream &s, TextSink &sink, const char *mark, int timeout_ms,
                   std::string &error) {
    const std::int64_t deadline = deadline_after(timeout_ms);
    // The whole text is searched each time, so a mark split over two reads is still found. One
    // already in the sink returns at once without reading.
    while (sink.text.find(mark) == std::string::npos) {
        if (now_ns() > deadline) {
            error = std::string("no \"") + mark + "\" within " + std::to_string(timeout_ms) +
                    " ms; got \"" + shown(sink.text) + "\"";
            return false;
        }
        if (read_some(s, ms_left(deadline), sink) < 0) {
            error = std::string("connection ended before \"") + mark + "\"; got \"" +
                    shown(sink.text) + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

OutputResult measure_output(TelnetStream &s, const std::vector<std::uint8_t> &expected,
                            const Sampler &sampler) {
    OutputResult r;
    std::int64_t start_ns = 0;  // the first data byte; start-up is the connect figure's
    std::uint64_t got = 0;
    std::uint64_t mismatch_at = UINT64_MAX;
    std::uint64_t extra = 0;
    auto sink = [&](const std::uint8_t *p, std::size_t n) {
        if (start_ns == 0) start_ns = now_ns();
        // How much of this chunk the pattern still covers: with 100 expected, 90 received and 20
        // arriving, fits is 10 and the other 10 count as extra. The inner min keeps the unsigned
        // subtraction from wrapping once too much has arrived.
        const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(
            n, expected.size() - std::min<std::uint64_t>(got, expected.size())));
        if (mismatch_at == UINT64_MAX && fits > 0 &&
            std::memcmp(p, expected.data() + got, fits) != 0) {
            std::size_t k = 0;
            while (p[k] == expected[got + k]) ++k;
            // Only the first difference is kept. got must still be the count before this chunk
            // here, which is why it is raised last.
            mismatch_at = got + k;
        }
        extra += n - fits;
        got += n;
    };
    const std::uint64_t sample_at = expected.size() / 2;
    // Without a finder, sampling counts as already done.
    bool sampled = sampler.find == nullptr;
    std::int64_t deadline = deadline_after(BULK_TIMEOUT_MS);
    std::int64_t complete_ns = 0;
    for (;;) {
        // The time is taken at the last expected byte, so closing isn't part of the rate. From
        // here the server has 10 s to close, or less if the overall limit comes first.
        if (complete_ns == 0 && got >= expected.size()) {
            complete_ns = now_ns();
            deadline = std::min(deadline, deadline_after(CLOSE_TIMEOUT_MS));
        }
        if (now_ns() > deadline) {
            r.error = "time-out after " + std::to_string(got) + " bytes";
            if (complete_ns != 0) {
                char rate[128];
                std::snprintf(rate, sizeof rate,
                              "every byte arrived (%.1f MB/s to the last one) but the connection "
                              "was still open %d s later",
                              static_cast<double>(got) / 1e6 / ns_to_s(complete_ns - start_ns),
                              CLOSE_TIMEOUT_MS / 1000);
                r.error = rate;
            }
            return r;
        }
        // End of file is the way to the verdict below, so surplus bytes after the last expected
        // one are still noticed.
        if (read_some(s, ms_left(deadline), sink) < 0) break;
        if (!sampled && got >= sample_at) {
            r.memory_mid = sampler.sample();
            sampled = true;
        }
    }
    r.seconds = complete_ns ? ns_to_s(complete_ns - start_ns) : 0;
    r.bytes = got;
    // Tested before the count, since bytes lost in the middle shift the rest and show up as a
    // difference; the offset then says where.
    if (mismatch_at != UINT64_MAX) {
        r.error = "data differs from the pattern at byte " + std::to_string(mismatch_at);
    } else if (got != expected.size()) {
        r.error = "received " + std::to_string(got) + " data bytes of " +
                  std::to_string(expected.size()) + (extra ? " (too many)" : " (lost data)");
    } else {
        r.ok = true;
    }
    return r;
}

InputResult measure_input(TelnetStream &s, const std::vector<std::uint8_t> &data) {
    InputResult r;
    TextSink sink;
    if (!wait_for_mark(s, sink, "<ready>", MARK_TIMEOUT_MS, r.error)) return r;
    // Drops the start-up text so that the search for the second mark begins with an empty sink.
    sink.text.clear();
    const int fd = s.fd();
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    const std::int64_t start = now_ns();
    const std::int64_t deadline = deadline_after(BULK_TIMEOUT_MS);
    std::size_t sent = 0;
    while (sink.text.find("<done>") == std::string::npos) {
        if (now_ns() > deadline) {
            r.error = "time-out with " + std::to_string(sent) + " bytes sent";
            return r;
        }
        // POLLOUT is asked for only while data remains; an idle socket is nearly always writable,
        // and poll would return at once over and over.
        struct pollfd pfd = {fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)),
                             0};
        if (poll(&pfd, 1, ms_left(deadline)) < 0 && errno != EINTR) {
            r.error = std::string("poll: ") + std::strerror(errno);
            return r;
        }
        if (pfd.revents & POLLOUT) {
            const std::size_t chunk = std::min<std::size_t>(data.size() - sent, 1 << 16);
            const ssize_t n = send(fd, data.data() + sent, chunk, MSG_NOSIGNAL);
            if (n > 0) {
                // A send may take only part of the chunk. When the buffer is full, EAGAIN leaves
                // sent unchanged and the next round tries again.
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                r.error = std::string("send: ") + std::strerror(errno);
                return r;
            }
        }
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            if (read_some(s, 0, sink) < 0) {
                r.error = "connection ended with " + std::to_string(sent) +
                          " bytes sent and no \"<done>\"; got \"" + shown(sink.text) + "\"";
                return r;
            }
        }
    }
    // Runs until the mark is back, so it covers data the front end has consumed, not just data
    // handed to the socket.
    r.seconds = ns_to_s(now_ns() - start);
    if (sent != data.size()) {
        r.error = "\"<done>\" came after only " + std::to_string(sent) + " bytes";
        return r;
    }
    r.ok = true;
    return r;
}

EchoResult measure_echo(TelnetStream &s, int round_trips, const Sampler &sampler) {
    EchoResult r;
    TextSink marks;
    if (!wait_for_mark(s, marks, "<ready>", MARK_TIMEOUT_MS, r.error)) return r;
    if (sampler.find) {
        // 200 ms for start-up work to die down, so that the sample shows an idle session.
        struct timespec settle = {0, 200000000};
        nanosleep(&settle, nullptr);
        r.memory_idle = sampler.sample();
    }

    std::uint64_t echoed = 0;
    std::uint8_t last = 0;
    auto sink = [&](const std::uint8_t *p, std::size_t n) {
        echoed += n;
        // Relies on being called with at least one byte.
        last = p[n - 1];
    };
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(round_trips));
    for (int i = 0; i < ECHO_WARMUP + round_trips; ++i) {
        // Neighbouring keys differ, so a stale echo of the previous key is caught by the
        // comparison with last.
        const std::uint8_t key = static_cast<std::uint8_t>('a' + i % 26);
        const std::uint64_t want = echoed + 1;
        const std::int64_t start = now_ns();
        if (send(s.fd(), &key, 1, MSG_NOSIGNAL) != 1) {
            r.error = std::string("send: ") + std::strerror(errno);
            return r;
        }
        const std::int64_t deadline = deadline_after(ECHO_TIMEOUT_MS);
        while (echoed < want) {
            if (now_ns() > deadline || read_some(s, ms_left(deadline), sink) < 0) {
                r.error = "no echo for key " + std::to_string(i);
                return r;
            }
        }
        const std::int64_t took = now_ns() - start;
        // Fails on a wrong byte and also when more than one byte came back for the key.
        if (echoed != want || last != key) {
            r.error = "key " + std::to_string(i) + " came back as something else";
            return r;
        }
        if (i >= ECHO_WARMUP) times.push_back(static_cast<double>(took) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    // For 2000 times this is index 1000, the upper of the middle pair, and p99 below is index
    // 1980. The caller must ask for at least one round trip, or times is empty.
    r.median_us = times[times.size() / 2];
    r.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    r.ok = true;
    return r;
}

bool wait_ready(TelnetStream &s, int timeout_ms, std::string &error) {
    TextSink sink;
    return wait_for_mark(s, sink, "<ready>", timeout_ms, error);
}

// True only when the connection ended. The deadline also bounds a peer that keeps sending, since
// arriving data doesn't extend it.
bool drain_to_eof(TelnetStream &s, int timeout_ms) {
    const std::int64_t deadline = deadline_after(timeout_ms);
    auto discard = [](const std::uint8_t *, std::size_t) {};
    while (now_ns() < deadline) {
        if (read_some(s, ms_left(deadline), discard) < 0) return true;
    }
    return false;
}

}  // namespace bench

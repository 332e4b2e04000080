// Fuzz target of the command line: argv is the input split on NUL bytes, given to the
// daemon's entry point, and what it did (its settings, where it stopped, every byte it
// wrote to standard error) is compared with a reference reading of the option rules.
//
// The entry point never returns: it exits with the usage text, or listens, or checks
// descriptor 0 and goes on into a session. A process per input would be slow and would
// hide the parser's coverage from the fuzzer, so the target stays in one process: exit,
// _exit, bind, getpeername and close_range are wrapped at link time (see CMakeLists.txt).
// The entry point's first step closes every descriptor from 3 up; here those are the
// fuzzer's own (the files of -fork and -merge), so the close is only counted. bind and
// getpeername fail as on a busy port and on a descriptor 0 that is not a socket, so the
// daemon takes its own error path; the wrapped exits then unwind back here with a C++
// exception. Nothing on the way holds a resource (the frames are the parser's own, with
// plain locals), and getopt's hidden state is reset through optind = 0 for every input.
// Standard error is a memory stream while the entry point runs; the sanitizers and the
// fuzzer write to the descriptor, so their reports are not captured.
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "monitor/startup/startup.h"
#include "network/child/child.h"
#include "network/session/state.h"

using korvind_fuzz::fail;

namespace {

enum class End { none, exit, fast_exit, bind, getpeername };

struct Run {
    bool active = false;
    End end = End::none;
    int status = -1;
    int bound_port = -1;  // host byte order
    bool asked_peer = false;
    int closes = 0;  // close_range(3, ~0U, 0) calls
};
Run run;

struct Ended {};

}  // namespace

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real__exit(int status);
int __real_bind(int fd, const struct sockaddr *addr, socklen_t len);
int __real_getpeername(int fd, struct sockaddr *addr, socklen_t *len);
int __real_close_range(unsigned first, unsigned last, int flags);

[[noreturn]] void __wrap_exit(int status) {
    if (!run.active) __real_exit(status);
    run.end = End::exit;
    run.status = status;
    throw Ended{};
}

[[noreturn]] void __wrap__exit(int status) {
    if (!run.active) __real__exit(status);
    run.end = End::fast_exit;
    run.status = status;
    throw Ended{};
}

int __wrap_bind(int fd, const struct sockaddr *addr, socklen_t len) {
    if (!run.active) return __real_bind(fd, addr, len);
    if (run.bound_port >= 0) fail("a second bind");
    if (addr->sa_family != AF_INET || len != sizeof(sockaddr_in))
        fail("bind of family %d", addr->sa_family);
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    if (in->sin_addr.s_addr != htonl(INADDR_ANY)) fail("bind to an address other than any");
    run.bound_port = ntohs(in->sin_port);
    close(fd);  // the daemon exits on the failure and would leave it open here
    errno = EADDRINUSE;
    return -1;
}

int __wrap_getpeername(int fd, struct sockaddr *addr, socklen_t *len) {
    if (!run.active) return __real_getpeername(fd, addr, len);
    if (fd != 0) fail("getpeername on descriptor %d", fd);
    run.asked_peer = true;
    errno = ENOTSOCK;
    return -1;
}

int __wrap_close_range(unsigned first, unsigned last, int flags) {
    if (!run.active) return __real_close_range(first, last, flags);
    if (first != 3 || last != ~0U || flags != 0)
        fail("close_range(%u, %u, %d)", first, last, flags);
    run.closes++;
    return 0;
}
}

namespace {

constexpr const char *program = "korvind";
constexpr std::string_view usage_text =
    "Usage: korvind [-debug] [-D (options|report|exercise|netdata|ptydata)]\n\t [-h] [-n] "
    "[port]\n";
constexpr std::string_view option_string = "d:a:e:lhnr:I:D:B:sS:a:X:";

// The reference's reading of the command line.
struct Expected {
    End end = End::exit;
    int status = 1;
    int port = -1;
    std::string stderr_text;
    int show_banner = 1, debug_listen = 0, keepalive = 1;
    unsigned diag_flags = 0;
};

int takes_argument(char c) {
    if (c == ':' || c == '\0') return -1;
    const std::size_t at = option_string.find(c);
    if (at == std::string_view::npos) return -1;
    return at + 1 < option_string.size() && option_string[at + 1] == ':' ? 1 : 0;
}

// Acts on one option as the daemon must; false when it ends the program.
bool act(Expected &e, char c, const std::string &arg) {
    switch (c) {
        case 'd':
            if (arg != "ebug") return false;
            e.debug_listen++;
            return true;
        case 'D': {
            static const std::pair<const char *, unsigned> words[] = {{"report", 0x11},
                                                                      {"exercise", 0x02},
                                                                      {"netdata", 0x04},
                                                                      {"ptydata", 0x08},
                                                                      {"options", 0x10}};
            for (const auto &[word, bits] : words)
                if (arg == word) {
                    e.diag_flags |= bits;
                    return true;
                }
            return false;
        }
        case 'h':
            e.show_banner = 0;
            return true;
        case 'n':
            e.keepalive = 0;
            return true;
        case 'S':
            e.stderr_text += "TOS option unavailable; -S flag not supported\n\n";
            return true;
        default:
            e.stderr_text += std::string("korvind: ") + c + ": unknown option\n";
            return false;
    }
}

// GNU getopt's order: options anywhere (operands keep their order and come last), "--"
// ends the options, an option's argument is the rest of its word or else the next word.
Expected expect(const std::vector<std::string> &words) {
    Expected e;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "--") {
            operands.insert(operands.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (w.size() < 2 || w[0] != '-') {
            operands.push_back(w);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            const int needs = takes_argument(c);
            if (needs < 0) {
                e.stderr_text += std::string(program) + ": invalid option -- '" + c + "'\n";
                e.stderr_text += usage_text;
                return e;
            }
            std::string arg;
            if (needs == 1) {
                if (k + 1 < w.size()) {
                    arg = w.substr(k + 1);
                } else if (i + 1 < words.size()) {
                    arg = words[++i];
                } else {
                    e.stderr_text +=
                        std::string(program) + ": option requires an argument -- '" + c + "'\n";
                    e.stderr_text += usage_text;
                    return e;
                }
                k = w.size();
            }
            if (!act(e, c, arg)) {
                e.stderr_text += usage_text;
                return e;
            }
        }
    }
    if (e.debug_listen == 0 && !operands.empty()) {
        e.stderr_text += usage_text;
        return e;
    }
    if (e.debug_listen != 0 && operands.size() > 1) {
        e.stderr_text += usage_text;
        return e;
    }
    if (e.debug_listen != 0) {
        const char *name = operands.empty() ? "telnet" : operands[0].c_str();
        if (const struct servent *sp = getservbyname(name, "tcp")) {
            e.port = ntohs(static_cast<std::uint16_t>(sp->s_port));
        } else if (operands.empty()) {
            e.stderr_text += "korvind: tcp/telnet: unknown service\n";
            return e;
        } else {
            e.port = static_cast<int>(std::strtol(name, nullptr, 10) & 0xffff);
            if (e.port == 0) {
                e.stderr_text += "korvind: " + operands[0] + ": bad port #\n";
                e.stderr_text += usage_text;
                return e;
            }
        }
        e.end = End::bind;
        e.stderr_text += std::string("bind: ") + std::strerror(EADDRINUSE) + "\n";
        return e;
    }
    e.end = End::getpeername;
    e.stderr_text += std::string(program) + ": getpeername: " + std::strerror(ENOTSOCK) + "\n";
    return e;
}

const char *end_name(End end) {
    switch (end) {
        case End::none:
            return "returned";
        case End::exit:
            return "exit";
        case End::fast_exit:
            return "_exit";
        case End::bind:
            return "bind";
        case End::getpeername:
            return "getpeername";
    }
    return "?";
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Standard error as a memory stream for the duration of one run.
class CapturedStderr {
  public:
    CapturedStderr() : saved_(stderr), stream_(open_memstream(&text_, &length_)) {
        if (stream_ == nullptr) fail("open_memstream: %m");
        stderr = stream_;
    }
    ~CapturedStderr() { finish(); }
    std::string finish() {
        if (stream_ != nullptr) {
            stderr = saved_;
            std::fclose(stream_);
            stream_ = nullptr;
            got_.assign(text_, length_);
            std::free(text_);
        }
        return got_;
    }

  private:
    FILE *saved_;
    char *text_ = nullptr;
    std::size_t length_ = 0;
    FILE *stream_;
    std::string got_;
};

constexpr std::size_t MAX_WORDS = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace korvind;
    // Each run starts from the settings' initial values and a fresh getopt.
    show_banner = 1;
    debug_listen = 0;
    keepalive = 1;
    diag_flags = 0;
    optind = 0;
    opterr = 1;
    unsetenv("POSIXLY_CORRECT");

    std::vector<std::string> words{program};
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (std::size_t start = 0; start <= input.size() && words.size() < MAX_WORDS;) {
        const std::size_t nul = input.find('\0', start);
        const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
        if (start < input.size()) words.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    const Expected want = expect(words);

    // getopt reorders argv, so the daemon gets copies.
    std::vector<std::string> copies = words;
    std::vector<char *> argv;
    for (std::string &w : copies) argv.push_back(w.data());
    argv.push_back(nullptr);

    run = Run{};
    std::string got;
    {
        CapturedStderr capture;
        run.active = true;
        try {
            (void)monitor_main(static_cast<int>(words.size()), argv.data());
        } catch (const Ended &) {
        }
        run.active = false;
        got = capture.finish();
    }

    if (run.closes != 1) fail("inherited descriptors closed %d times, expected once", run.closes);
    End end = run.end;
    // Every refusal to start ends by exit; where it came from tells the two apart.
    if (end == End::exit && run.asked_peer) end = End::getpeername;
    if (end == End::exit && run.bound_port >= 0) end = End::bind;
    if (end != want.end || run.status != want.status)
        fail("ended by %s with status %d, expected %s with %d", end_name(end), run.status,
             end_name(want.end), want.status);
    if (got != want.stderr_text)
        fail("standard error \"%s\", expected \"%s\"", printable(got).c_str(),
             printable(want.stderr_text).c_str());
    if (end == End::bind && run.bound_port != want.port)
        fail("listened on port %d, expected %d", run.bound_port, want.port);
    if (end == End::bind || end == End::getpeername) {
        if (show_banner != want.show_banner || keepalive != want.keepalive ||
            debug_listen != want.debug_listen || diag_flags != want.diag_flags)
            fail("settings banner %d keepalive %d debug %d diag 0x%02x, expected %d %d %d 0x%02x",
                 show_banner, keepalive, debug_listen, diag_flags, want.show_banner, want.keepalive,
                 want.debug_listen, want.diag_flags);
    }
    return 0;
}

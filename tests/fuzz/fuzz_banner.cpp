// Fuzz target of the banner expansion: any issue file content, expanded with the fixed
// template (or with a template from the input), compared byte for byte with a reference
// expansion written here from the rules of the escapes, the comments and the line ends.
// The target links its own build of the banner code with the issue file's path pointed
// at a file of its own (issue_path.h).
//
// Input: byte 0 sets up the session (the FLAG_ bits and the two choices below); the rest
// is the issue file, or, with FLAG_OWN_TEMPLATE, a template up to the first NUL byte and
// the issue file after it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "connection.h"
#include "network/banner/banner.h"
#include "network/session/state.h"

using korvind_fuzz::fail;

extern "C" char korvind_fuzz_issue_path[];
char korvind_fuzz_issue_path[256];

namespace {

constexpr std::uint8_t LINE_BITS = 0x03;      // which device path %t shows
constexpr std::uint8_t HOST_BITS = 0x0c;      // which local host name %h shows
constexpr std::uint8_t FLAG_NO_ISSUE = 0x10;  // the issue file does not exist
constexpr std::uint8_t FLAG_OWN_TEMPLATE = 0x20;

constexpr const char *line_names[4] = {"/dev/pts/3", "/dev/ttyp3", "ttyq9", "/dev/pts/123456789"};
const std::string host_names[4] = {"alpha", std::string(40, 'h') + ".example", std::string(63, 'x'),
                                   ""};

// What the banner code allows for nesting: a %i inside the issue file opens it again, up to
// this many open copies; a deeper %i gives nothing.
constexpr int ISSUE_DEPTH = 4;
constexpr std::size_t LIMIT = korvind::BANNER_SIZE - 1;

std::string issue_dir;

void remove_issue_dir() {
    unlink(korvind_fuzz_issue_path);
    rmdir(issue_dir.c_str());
}

void make_issue_dir() {
    if (!issue_dir.empty()) return;
    char dir[] = "/tmp/korvind-fuzz-banner.XXXXXX";
    if (mkdtemp(dir) == nullptr) fail("mkdtemp: %m");
    issue_dir = dir;
    std::snprintf(korvind_fuzz_issue_path, sizeof korvind_fuzz_issue_path, "%s/issue.net", dir);
    std::atexit(remove_issue_dir);
}

void write_issue(std::string_view content) {
    const int fd = open(korvind_fuzz_issue_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open %s: %m", korvind_fuzz_issue_path);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write %s: %m", korvind_fuzz_issue_path);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

// The reference: what the client must see, built from the rules, not from the code.
struct Reference {
    struct utsname system {};
    std::string host;      // the local host name as %h shows it
    std::string terminal;  // the device name as %t shows it
    std::string domain;    // what %D shows
    std::string date;      // what %d shows
    bool issue_exists = false;
    std::string_view issue;
    std::array<char, korvind::BANNER_SIZE> out{};
    std::size_t length = 0;

    bool full() const { return length >= LIMIT; }
    void put(char c) {
        if (!full()) out[length++] = c;
    }
    void put(std::string_view text) {
        for (char c : text) put(c);
    }

    // Returns after the template, or after the issue file when a %i opened it.
    void expand(const char *text, int depth) {
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p != '%') {
                put(*p);
                continue;
            }
            switch (*++p) {
                case '\0':
                    return;
                case 't':
                    put(terminal);
                    break;
                case 'h':
                    put(host);
                    break;
                case 'd':
                    put(date);
                    break;
                case 'D':
                    put(domain);
                    break;
                case 's':
                    put(system.sysname);
                    break;
                case 'r':
                    put(system.release);
                    break;
                case 'v':
                    put(system.version);
                    break;
                case 'm':
                    put(system.machine);
                    break;
                case '%':
                    put('%');
                    break;
                case 'i':
                    if (issue_exists && depth < ISSUE_DEPTH) {
                        expand_issue(depth + 1);
                        return;
                    }
                    break;
                default:
                    break;
            }
        }
    }

    void expand_issue(int depth) {
        char last = '\n';
        for (std::size_t i = 0; i < issue.size() && !full();) {
            const char c = issue[i++];
            if (c == '#' && last == '\n') {
                const std::size_t end = issue.find('\n', i);
                i = end == std::string_view::npos ? issue.size() : end + 1;
                continue;
            }
            if (c == '%') {
                if (i == issue.size()) break;
                const char pair[3] = {'%', issue[i++], '\0'};
                expand(pair, depth);
                continue;
            }
            if (c == '\n') put('\r');
            put(c);
            last = c;
        }
    }
};

std::string terminal_name(std::string_view line) {
    if (line.size() > 5 && line.substr(0, 5) == "/dev/") return std::string(line.substr(5));
    const std::size_t slash = line.rfind('/');
    return std::string(slash == std::string_view::npos ? line : line.substr(slash + 1));
}

std::string domain_text() {
    std::array<char, 128> name{};
    if (getdomainname(name.data(), name.size() - 1) != 0) return "";
    if (name[0] == '\0' || std::strcmp(name.data(), "(none)") == 0) return "";
    return std::string(".") + name.data();
}

std::string date_text() {
    std::array<char, 100> text{};
    const std::time_t t = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return "";
    if (std::strftime(text.data(), text.size(), "%H:%M on %A, %d %B %Y", &local) == 0) return "";
    return text.data();
}

}  // namespace

// The clock stands still for this target (time is wrapped at link time, see
// CMakeLists.txt): an expansion with many %d escapes may otherwise straddle a minute, and
// the reference's date would differ from some of the daemon's for no fault of either.
extern "C" std::time_t __wrap_time(std::time_t *t) {
    constexpr std::time_t fixed = 1234567890;
    if (t != nullptr) *t = fixed;
    return fixed;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace korvind;
    make_issue_dir();

    const std::uint8_t flags = size > 0 ? data[0] : 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0),
                          size > 0 ? size - 1 : 0);
    std::string own_template;
    const char *banner_template = BANNER_TEMPLATE;
    if (flags & FLAG_OWN_TEMPLATE) {
        const std::size_t nul = rest.find('\0');
        own_template = std::string(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        banner_template = own_template.c_str();
    }
    const bool issue_exists = !(flags & FLAG_NO_ISSUE);
    if (issue_exists)
        write_issue(rest);
    else
        unlink(korvind_fuzz_issue_path);

    const char *line = line_names[flags & LINE_BITS];
    const std::string &host = host_names[(flags & HOST_BITS) >> 2];
    std::snprintf(line_name.data(), line_name.size(), "%s", line);
    std::snprintf(local_host.data(), local_host.size(), "%s", host.c_str());
    banner_buf.fill(0);

    Reference ref;
    prepare_banner_host(nullptr, local_host.data());
    expand_banner(banner_template);

    uname(&ref.system);
    ref.host = host.substr(0, banner_host.size() - 1);
    ref.terminal = terminal_name(line_name.data());
    ref.domain = domain_text();
    ref.issue_exists = issue_exists;
    ref.issue = rest;
    ref.date = date_text();

    if (banner_host[banner_host.size() - 1] != '\0' || ref.host != banner_host.data())
        fail("banner_host \"%s\" for the host \"%s\"", banner_host.data(), host.c_str());
    if (banner_buf[LIMIT] != '\0') fail("banner_buf is not terminated in its last byte");

    ref.expand(banner_template, 0);
    if (ref.out != banner_buf) {
        std::size_t at = 0;
        while (at < LIMIT && ref.out[at] == banner_buf[at]) ++at;
        fail("banner differs from the reference at byte %zu (of %zu): got 0x%02x, expected 0x%02x",
             at, ref.length, static_cast<unsigned char>(banner_buf[at]),
             static_cast<unsigned char>(ref.out[at]));
    }
    return 0;
}

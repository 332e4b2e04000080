// The login banner: the host text, and the expansion of a %-escape template into
// banner_buf, pulling in the issue file for %i.
#include "network/banner/banner.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/paths.h"
#include "network/session/state.h"

namespace korvind {

std::array<char, 32> banner_host{};

namespace {

// The system's names for %s, %r, %v and %m, read with the host text.
struct utsname uname_info {};

constexpr std::size_t BANNER_LIMIT = BANNER_SIZE - 1;

// An issue file that names %i opens itself again; each level holds a descriptor, so
// the nesting stops here and a deeper %i expands to nothing.
constexpr int MAX_ISSUE_DEPTH = 4;

// Buffered reading of one open issue file, a character at a time.
struct IssueReader {
    int fd;
    std::array<char, 256> buf{};
    ssize_t count = 0;
    ssize_t next = 0;

    bool get(char &c) {
        if (next >= count) {
            do {
                count = read(fd, buf.data(), buf.size());
            } while (count < 0 && errno == EINTR);
            next = 0;
            if (count <= 0) return false;
        }
        c = buf[static_cast<std::size_t>(next++)];
        return true;
    }
};

// One expansion into banner_buf: where the next character goes and how deep the issue
// files nest. The last byte of banner_buf is never written, so the text always stays
// terminated.
class Expansion {
  public:
    void expand(const char *banner_template) {
        for (const char *p = banner_template; *p != '\0'; ++p) {
            if (*p != '%') {
                putc(*p);
                continue;
            }
            ++p;
            switch (*p) {
                case '\0':
                    return;  // a trailing '%' ends the expansion
                case 't':
                    put_terminal_name();
                    break;
                case 'h':
                    puts(banner_host.data());
                    break;
                case 'd':
                    put_date();
                    break;
                case 'D':
                    put_domain_name();
                    break;
                case 's':
                    puts(uname_info.sysname);
                    break;
                case 'r':
                    puts(uname_info.release);
                    break;
                case 'v':
                    puts(uname_info.version);
                    break;
                case 'm':
                    puts(uname_info.machine);
                    break;
                case 'i':
                    if (put_issue_file()) return;  // the file replaces the rest of the template
                    break;
                case '%':
                    putc('%');
                    break;
                default:
                    break;  // an unknown escape produces nothing
            }
        }
    }

  private:
    std::size_t cursor_ = 0;
    int issue_depth_ = 0;

    void puts(const char *text) {
        for (; *text != '\0'; ++text) putc(*text);
    }

    void putc(char c) {
        if (cursor_ >= BANNER_LIMIT) return;
        banner_buf[cursor_++] = c;
        banner_buf[cursor_] = '\0';
    }

    // The terminal name: the device path after "/dev/" (so "pts/3" for a multiplexed
    // slave, "ttyp3" for a static one); any other path gives its text after the last '/'.
    void put_terminal_name() {
        const std::size_t length = strnlen(line_name.data(), line_name.size());
        constexpr std::string_view dev_prefix = "/dev/";
        std::size_t start = 0;
        if (length > dev_prefix.size() &&
            std::string_view(line_name.data(), dev_prefix.size()) == dev_prefix) {
            start = dev_prefix.size();
        } else {
            for (std::size_t i = 0; i < length; ++i)
                if (line_name[i] == '/') start = i + 1;
        }
        for (std::size_t i = start; i < length; ++i) putc(line_name[i]);
    }

    void put_date() {
        std::array<char, 100> text{};
        const std::time_t t = std::time(nullptr);
        struct tm local {};
        if (localtime_r(&t, &local) == nullptr) return;
        if (std::strftime(text.data(), text.size(), "%H:%M on %A, %d %B %Y", &local) == 0) return;
        puts(text.data());
    }

    void put_domain_name() {
        std::array<char, 128> name{};
        if (getdomainname(name.data(), name.size() - 1) != 0) return;
        name.back() = '\0';
        if (name[0] == '\0' || std::strcmp(name.data(), "(none)") == 0) return;
        putc('.');
        puts(name.data());
    }

    // Expands the issue file at the cursor. Returns false when it could not be opened
    // (or the nesting is too deep), in which case %i produces nothing.
    bool put_issue_file() {
        if (issue_depth_ >= MAX_ISSUE_DEPTH) return false;
        const int fd = open(PATH_ISSUE_NET, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ++issue_depth_;

        IssueReader in{fd};
        char last = '\n';  // the last character stored literally from the file
        char c = 0;
        // Once banner_buf is full nothing more can show, so a huge file is not read to its end.
        while (cursor_ < BANNER_LIMIT && in.get(c)) {
            if (c == '#' && last == '\n') {
                while (in.get(c) && c != '\n') {
                }
                continue;
            }
            if (c == '%') {
                char escape = 0;
                if (!in.get(escape)) break;  // a '%' at the end of the file is dropped
                const char pair[3] = {'%', escape, '\0'};
                expand(pair);
                continue;
            }
            if (c == '\n') putc('\r');
            putc(c);
            last = c;
        }

        --issue_depth_;
        close(fd);
        return true;
    }
};

}  // namespace

void prepare_banner_host(const char *host_template, const char *host) {
    uname(&uname_info);
    constexpr std::size_t max_length = banner_host.size() - 1;
    const char *h = host != nullptr ? host : "";
    std::size_t out = 0;
    for (const char *t = host_template != nullptr ? host_template : ""; *t != '\0'; ++t) {
        if (*t == '#') {
            if (*h != '\0') ++h;
        } else if (*t == '@') {
            if (*h != '\0') banner_host[out++] = *h++;
        } else {
            banner_host[out++] = *t;
        }
        if (out == max_length) {
            banner_host[out] = '\0';
            return;
        }
    }
    while (*h != '\0' && out < max_length) banner_host[out++] = *h++;
    banner_host[out] = '\0';
}

void expand_banner(const char *banner_template) {
    banner_buf[0] = '\0';
    if (banner_template == nullptr) return;
    Expansion().expand(banner_template);
}

}  // namespace korvind

// The login banner: host text editing and template expansion, with the issue file put in
// place inside a private mount namespace of a forked child.
#include "network/banner/banner.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "common/paths.h"
#include "network/session/state.h"
#include "sandbox.h"

namespace {

using namespace korvind;

struct BannerWorld {
    std::optional<std::string> issue;  // contents of the issue file; absent when empty
    const char *banner_template = BANNER_TEMPLATE;
    std::string host = "alpha";
    const char *line = "/dev/ttyp3";
    const char *domain = nullptr;  // set in a UTS namespace of the child's own

    BannerWorld with_issue(std::string text) const {
        auto w = *this;
        w.issue = text;
        return w;
    }
    BannerWorld with_template(const char *t) const {
        auto w = *this;
        w.banner_template = t;
        return w;
    }
    BannerWorld with_host(std::string h) const {
        auto w = *this;
        w.host = h;
        return w;
    }
    BannerWorld with_line(const char *l) const {
        auto w = *this;
        w.line = l;
        return w;
    }
    BannerWorld with_domain(const char *d) const {
        auto w = *this;
        w.domain = d;
        return w;
    }
};
const BannerWorld world;

// Expands the template in a forked child whose own mount namespace has a fresh tmpfs in
// the issue file's directory, so the real file is never seen or touched. Returns the
// text of banner_buf; a failing child fails the test.
std::string expand_in_child(const BannerWorld &world) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        close(fds[0]);
        std::string dir = PATH_ISSUE_NET;
        dir.resize(dir.rfind('/'));
        if (!korvind_test::enter_private_mount_namespace() || !korvind_test::mount_tmpfs(dir))
            _exit(2);
        if (world.issue && !korvind_test::write_file(PATH_ISSUE_NET, *world.issue)) _exit(3);
        if (world.domain != nullptr &&
            (unshare(CLONE_NEWUTS) != 0 || setdomainname(world.domain, strlen(world.domain)) != 0))
            _exit(4);
        std::strncpy(line_name.data(), world.line, line_name.size() - 1);
        prepare_banner_host(nullptr, world.host.c_str());
        expand_banner(world.banner_template);
        if (banner_buf[BANNER_SIZE - 1] != '\0') _exit(5);
        const std::size_t length = strlen(banner_buf.data());
        if (write(fds[1], banner_buf.data(), length) != static_cast<ssize_t>(length)) _exit(6);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << " (2 namespace, 3 issue file, 4 domain, 5 unterminated)";
    return text;
}

struct utsname system_id() {
    struct utsname u {};
    uname(&u);
    return u;
}

TEST(Banner, ExpandsTemplatesAndIssueFile) {
    KORVIND_REQUIRE_ROOT();
    const struct utsname u = system_id();
    const std::string sys = u.sysname, rel = u.release;
    const std::string long_file = [] {
        std::string s;
        for (int i = 0; i < 1500; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    const std::string long_template(1500, 'z');

    struct Case {
        const char *name;
        BannerWorld world;
        std::string expected;
    };
    const Case cases[] = {
        {"no issue file: system line", world,
         "\r\n" + sys + " " + rel + " (alpha) (ttyp3)\r\n\r\n"},
        {"multiplexed slave shows pts/N", world.with_line("/dev/pts/7"),
         "\r\n" + sys + " " + rel + " (alpha) (pts/7)\r\n\r\n"},
        {"comment line, then Welcome to %h", world.with_issue("# a comment\nWelcome to %h\n"),
         "Welcome to alpha\r\n"},
        {"CR LF lines become CR CR LF", world.with_issue("one\r\ntwo\r\n"), "one\r\r\ntwo\r\r\n"},
        {"# inside a line is text, consecutive comment lines dropped",
         world.with_issue("a#b\n#c\n#d\nok\n"), "a#b\r\nok\r\n"},
        {"# right after an escape that follows a newline is a comment",
         world.with_issue("line\n%h# comment\nend\n"), "line\r\nalphaend\r\n"},
        {"escapes inside the file", world.with_issue("%s %r 100%%\n"),
         sys + " " + rel + " 100%\r\n"},
        {"% at end of file dropped", world.with_issue("abc%"), "abc"},
        {"empty issue file still ends the template", world.with_issue(""), ""},
        {"issue file longer than 1023 characters", world.with_issue(long_file),
         long_file.substr(0, 1023)},
        {"template longer than 1023 characters", world.with_template(long_template.c_str()),
         long_template.substr(0, 1023)},
        {"self-including issue file stops at a fixed depth", world.with_issue("loop %i\n"),
         "loop loop loop loop \r\n\r\n\r\n\r\n"},
        {"40-character host cut to 31", world.with_template("%h").with_host(std::string(40, 'h')),
         std::string(31, 'h')},
        {"lone %", world.with_template("%"), ""},
        {"unknown escape consumes both characters", world.with_template("a%xb%"), "ab"},
        {"%m and %v", world.with_template("%m|%v"), std::string(u.machine) + "|" + u.version},
        {"%t without a directory", world.with_template("[%t]").with_line("ttyq9"), "[ttyq9]"},
        {"%D with a domain name", world.with_template("x%D").with_domain("example.org"),
         "x.example.org"},
        {"%D with (none)", world.with_template("x%D").with_domain("(none)"), "x"},
        {"%D with an empty domain", world.with_template("x%Dy").with_domain(""), "xy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand_in_child(c.world), c.expected);
    }
}

TEST(Banner, DateEscapeUsesLocalTime) {
    KORVIND_REQUIRE_ROOT();
    auto now_text = [] {
        char text[100];
        const std::time_t t = std::time(nullptr);
        struct tm local {};
        localtime_r(&t, &local);
        std::strftime(text, sizeof text, "%H:%M on %A, %d %B %Y", &local);
        return std::string(text);
    };
    // The tmpfs over the issue file's directory may hide the zone file, so compare under UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string before = now_text();
    const std::string got = expand_in_child(world.with_template("<%d>"));
    const std::string after = now_text();
    EXPECT_TRUE(got == "<" + before + ">" || got == "<" + after + ">") << got;
}

TEST(Banner, HostTemplateSkipsAndCopiesHostCharacters) {
    struct Case {
        const char *host_template;
        const char *host;
        const char *expected;
    };
    const Case cases[] = {
        {nullptr, "alpha.example", "alpha.example"},
        {"", "alpha", "alpha"},
        {"x@@#@", "abcdef", "xabdef"},
        {"@@@@-", "ab", "ab-"},
        {"##", "a", ""},
        {"<@>", "", "<>"},
        {"0123456789012345678901234567890123", "host", "0123456789012345678901234567890"},
        {"@", "abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host_template ? c.host_template : "(none)");
        prepare_banner_host(c.host_template, c.host);
        EXPECT_STREQ(banner_host.data(), c.expected);
    }
}

}  // namespace

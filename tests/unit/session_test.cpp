// Session start-up: the environment reset and the peer's host name.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"
#include "network/child/child.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"
#include "sandbox.h"

extern char **environ;

// A name whose forward lookup finds no address, as a resolver answers for a reverse name
// without a forward record; a hosts file that maps an address to the name cannot say it.
// Every other lookup of this binary gets the C library's answer.
static constexpr const char *kNoForwardAnswer = "unconfirmed.example";

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    if (node && std::strcmp(node, kNoForwardAnswer) == 0) return EAI_NONAME;
    using Lookup = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}

namespace {

using namespace korvind;

// The front end's environment is a record of its own: the process environment is read
// for TZ and never replaced.
TEST(ResetEnvironment, KeepsTheInheritedTimeZoneEntryItselfAndNothingElse) {
    char home[] = "HOME=/root";
    char tz[] = "TZ=Europe/Paris";
    char path[] = "PATH=/usr/bin";
    char *inherited[] = {home, tz, path, nullptr};
    environ = inherited;

    reset_environment();

    EXPECT_EQ(environ, inherited) << "the process environment was replaced";
    EXPECT_EQ(session_environ[0], tz) << "the very entry, not a copy";
    EXPECT_EQ(session_environ[1], nullptr);
}

TEST(ResetEnvironment, WithoutTimeZoneLeavesAnEmptyEnvironment) {
    char home[] = "HOME=/root";
    char *inherited[] = {home, nullptr};
    environ = inherited;

    reset_environment();

    EXPECT_EQ(session_environ[0], nullptr);
    set_client_variable("TERM", "network");
    EXPECT_STREQ(client_variable("TERM"), "network");
    EXPECT_STREQ(session_environ[0], "TERM=network");
    EXPECT_EQ(session_environ[1], nullptr);
    EXPECT_EQ(getenv("TERM"), nullptr) << "the process environment got a client variable";
    EXPECT_EQ(client_variable("USER"), nullptr);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char **e = session_environ.data(); *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
}

// The entries keep the order setenv and unsetenv would give them: a name set again keeps
// its place, a new one goes last, a removed one closes up.
TEST(ClientVariables, KeepTheOrderSetenvWouldAndOnlyTheAllowedNames) {
    char tz[] = "TZ=UTC0";
    char *inherited[] = {tz, nullptr};
    environ = inherited;
    reset_environment();

    set_client_variable("USER", "alice");
    set_client_variable("DISPLAY", "d:0");
    set_client_variable("LOGNAME", "al");
    set_client_variable("USER", std::string(500, 'u').c_str());
    set_client_variable("HOME", "/tmp");
    unset_client_variable("DISPLAY");
    unset_client_variable("POSIXLY_CORRECT");
    set_client_variable("TERM", "vt100");
    EXPECT_EQ(environment_entries(),
              (std::vector<std::string>{"TZ=UTC0", "USER=" + std::string(500, 'u'), "LOGNAME=al",
                                        "TERM=vt100"}));

    // From the launch on nothing changes, whatever arrives.
    freeze_environment();
    set_client_variable("USER", "mallory");
    set_client_variable("DISPLAY", "x:1");
    unset_client_variable("LOGNAME");
    EXPECT_EQ(environment_entries(),
              (std::vector<std::string>{"TZ=UTC0", "USER=" + std::string(500, 'u'), "LOGNAME=al",
                                        "TERM=vt100"}));
}

struct sockaddr_storage ipv4(const char *dotted) {
    struct sockaddr_storage ss {};
    auto &sin = reinterpret_cast<struct sockaddr_in &>(ss);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    return ss;
}

struct sockaddr_storage ipv6(const char *text) {
    struct sockaddr_storage ss {};
    auto &sin6 = reinterpret_cast<struct sockaddr_in6 &>(ss);
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    return ss;
}

// Runs resolve_peer_host in a child whose /etc/hosts and /etc/host.conf are fixtures,
// and returns what peer_host became.
std::string peer_host_with_hosts_file(const struct sockaddr_storage &peer,
                                      const std::string &hosts) {
    std::string dir = korvind_test::make_temp_dir("hosts");
    korvind_test::write_file(dir + "/hosts", hosts);
    // One answer per forward lookup: the first line that names the host.
    korvind_test::write_file(dir + "/host.conf", "multi off\n");
    korvind_test::write_file(dir + "/nsswitch.conf", "hosts: files\n");
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        if (!korvind_test::enter_private_mount_namespace() ||
            !korvind_test::bind_file(dir + "/hosts", "/etc/hosts") ||
            !korvind_test::bind_file(dir + "/host.conf", "/etc/host.conf") ||
            !korvind_test::bind_file(dir + "/nsswitch.conf", "/etc/nsswitch.conf"))
            _exit(2);
        resolve_peer_host(peer);
        (void)!write(pipefd[1], peer_host.data(), strnlen(peer_host.data(), peer_host.size()));
        _exit(0);
    }
    close(pipefd[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return got;
}

TEST(PeerHost, UsesTheReverseNameOnlyWhenItResolvesBackToThePeer) {
    KORVIND_REQUIRE_ROOT();
    // Confirmed names around the 63 characters the host text holds. The first 63
    // characters of the longest are the shortest, a name that belongs to another host.
    const std::string fits = std::string(43, 'x') + ".trusted.example.com";
    const std::string one_over = std::string(44, 'x') + ".trusted.example.com";
    const std::string attacker = fits + "." + std::string(15, 'y') + ".attacker.example.net";
    ASSERT_EQ(fits.size(), 63u);
    ASSERT_EQ(one_over.size(), 64u);
    ASSERT_EQ(attacker.size(), 100u);
    std::string hosts =
        "127.0.0.2 good.example\n"
        "127.0.0.9 liar.example\n"  // liar.example's forward answer is 127.0.0.9 ...
        "127.0.0.5 liar.example\n"  // ... so 127.0.0.5 claiming it is not believed
        "fd00::2 six.example\n"
        "127.0.0.8 unconfirmed.example\n";  // no forward answer (kNoForwardAnswer)
    hosts += "127.0.0.63 " + fits + "\n";
    hosts += "127.0.0.64 " + one_over + "\n";
    hosts += "fd00::64 " + one_over + "\n";
    hosts += "127.0.0.100 " + attacker + "\n";
    struct Case {
        const char *address;
        bool v6;
        std::string expected;
    } cases[] = {
        {"127.0.0.2", false, "good.example"},
        {"127.0.0.5", false, "127.0.0.5"},
        {"127.0.0.7", false, "127.0.0.7"},  // no reverse name at all
        {"127.0.0.8", false, "127.0.0.8"},  // its reverse name has no forward answer
        {"127.0.0.63", false, fits},
        {"127.0.0.64", false, "127.0.0.64"},
        {"127.0.0.100", false, "127.0.0.100"},
        // A launcher on a dual-stack socket reports IPv4 peers as mapped addresses.
        {"::ffff:127.0.0.2", true, "good.example"},
        {"::ffff:127.0.0.5", true, "127.0.0.5"},
        {"::ffff:127.0.0.100", true, "127.0.0.100"},
        {"fd00::2", true, "six.example"},
        {"fd00::3", true, "fd00::3"},
        {"fd00::64", true, "fd00::64"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(peer_host_with_hosts_file(c.v6 ? ipv6(c.address) : ipv4(c.address), hosts),
                  c.expected)
            << c.address;
}

}  // namespace

// The launch of the login front end: fork, the slave as the child's terminal, and the
// exec with login-style arguments.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/global.h"
#include "base/paths.h"
#include "exits/exits.h"
#include "terminal/terminal.h"

namespace korvind {

namespace {

constexpr std::size_t ARGV_GROWTH = 10;

// The capacity word sits in the slot just ahead of the first entry.
static_assert(sizeof(std::size_t) == sizeof(char *), "the capacity fills one entry slot");

std::size_t capacity_of(char **block) {
    std::size_t capacity = 0;
    std::memcpy(&capacity, block, sizeof capacity);
    return capacity;
}

void set_capacity(char **block, std::size_t capacity) {
    std::memcpy(block, &capacity, sizeof capacity);
}

// The vector is the only allocation of the launch; without it nothing can be executed.
char **append_or_die(char **vector, const char *text) {
    char **grown = argv_append(vector, text);
    if (grown == nullptr) fatal_error(net_fd, "Out of memory");
    return grown;
}

// The daemon blocks SIGCHLD around the fork and may have handlers of its own; the front
// end starts from a clean slate, with only SIGHUP ignored.
void reset_signals_for_front_end() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGHUP) (void)sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The front end gets 0, 1 and 2 only. Marking the rest close-on-exec (rather than closing
// them) keeps syslog usable should the exec fail.
void keep_only_standard_descriptors() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) (void)close_range(3, ~0U, 0);
}

}  // namespace

char **argv_append(char **vector, const char *text) {
    if (vector == nullptr) {
        auto **block = static_cast<char **>(std::malloc((1 + ARGV_GROWTH + 1) * sizeof(char *)));
        if (block == nullptr) return nullptr;
        set_capacity(block, ARGV_GROWTH);
        block[1] = nullptr;
        vector = block + 1;
    }
    std::size_t count = 0;
    while (vector[count] != nullptr) ++count;
    std::size_t capacity = capacity_of(vector - 1);
    if (count == capacity) {
        capacity += ARGV_GROWTH;
        auto **block =
            static_cast<char **>(std::realloc(vector - 1, (1 + capacity + 1) * sizeof(char *)));
        if (block == nullptr) return nullptr;
        set_capacity(block, capacity);
        vector = block + 1;
    }
    vector[count] = const_cast<char *>(text);
    vector[count + 1] = nullptr;
    return vector;
}

namespace {

[[noreturn]] void exec_login_front_end(const char *host) {
    char **vector = nullptr;
    vector = append_or_die(vector, "login");
    vector = append_or_die(vector, "-h");
    vector = append_or_die(vector, host);
    vector = append_or_die(vector, "-p");

    if (const char *user = std::getenv("USER"); user != nullptr) {
        // A user name that reads as an option would reach the login program as one.
        if (user[0] == '-') {
            static constexpr char refusal[] = "I don't hear you!\r\n";
            (void)!write(1, refusal, sizeof refusal - 1);
            syslog(LOG_ERR, "Attempt to login with an option!");
            _exit(1);
        }
        vector = append_or_die(vector, user);
    }

    closelog();
    reset_signals_for_front_end();
    keep_only_standard_descriptors();
    execv(PATH_SESSGATE, vector);

    const int exec_errno = errno;
    syslog(LOG_ERR, "%s: %m\n", PATH_SESSGATE);
    errno = exec_errno;
    fatal_syserror(net_fd, PATH_SESSGATE);
}

}  // namespace

void start_session_program(const char *host) {
    const pid_t pid = fork();
    if (pid < 0) fatal_syserror(net_fd, "fork");
    // Both sides ignore the hangup the slave's session changes will cause; the child does
    // so before it touches any terminal.
    (void)signal(SIGHUP, SIG_IGN);
    if (pid > 0) return;
    prepare_pty_slave();
    exec_login_front_end(host);
}

}  // namespace korvind

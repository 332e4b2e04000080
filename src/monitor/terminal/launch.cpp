// The launch of the login front end: a child process, the slave as its terminal, and the
// exec with login-style arguments.
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define KORVIND_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVIND_ASAN 1
#endif
#endif
#ifdef KORVIND_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "common/common.h"
#include "common/global.h"
#include "common/paths.h"
#include "common/signals.h"
#include "monitor/exits/exits.h"
#include "monitor/terminal/terminal.h"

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

// The daemon blocks SIGCHLD around the fork and may have handlers of its own; the front
// end starts from a clean slate, with only SIGHUP ignored.
void reset_signals_for_front_end() { restore_default_signals(SIGHUP); }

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

void argv_free(char **vector) {
    if (vector != nullptr) std::free(vector - 1);
}

namespace {

// A user name that reads as an option would reach the login program as one.
bool reads_as_option(const char *user) { return user != nullptr && user[0] == '-'; }

// "login", "-h", host, "-p" and, when USER is set, its value; nullptr without memory.
char **login_arguments(const char *host, const char *user) {
    char **vector = nullptr;
    for (const char *text : {"login", "-h", host, "-p", user}) {
        if (text == nullptr) break;  // only USER may be missing, and it comes last
        char **grown = argv_append(vector, text);
        if (grown == nullptr) {
            argv_free(vector);
            return nullptr;
        }
        vector = grown;
    }
    return vector;
}

// What the child of the launch leaves in the memory it shares with the daemon.
struct SharedLaunch {
    char *const *vector;  // nullptr: the client's USER is refused
    int exec_errno;       // the exec's failure, 0 when it did not fail
};

// Enough for the slave set-up, the exec and a report, which use only small frames.
constexpr std::size_t CHILD_STACK_SIZE = std::size_t{32} * 1024;

// The child of the launch. It runs in the daemon's memory, on a stack of its own, while
// the daemon waits for its exec or its end, so it calls nothing that allocates or keeps
// state in memory: no syslog (the daemon logs for it), and no closelog either, which
// would reset the daemon's own syslog state (the syslog socket is close-on-exec, like
// every descriptor above 2 by then). It never returns. Every failure is reported by the
// child itself, as the front end's end: to the connection before the slave is set up,
// to the slave after.
int become_front_end(void *arg) {
    auto &launch = *static_cast<SharedLaunch *>(arg);
    const char *failed = set_up_pty_slave();
    if (failed != nullptr) fatal_syserror(net_fd, failed);
    if (launch.vector == nullptr) {
        static constexpr char refusal[] = "I don't hear you!\r\n";
        (void)!write(1, refusal, sizeof refusal - 1);
        _exit(1);
    }
    reset_signals_for_front_end();
    keep_only_standard_descriptors();
    execve(PATH_SESSGATE, launch.vector, session_environ.data());
    launch.exec_errno = errno;
    fatal_syserror(net_fd, PATH_SESSGATE);  // net_fd is the slave now
}

}  // namespace

pid_t start_front_end(const char *host) {
    // A stop signal must not reach the child before its exec: the child would run the
    // daemon's cleanup, which marks it done in the daemon's own memory and so leaves the
    // session without records. The child gets the signals at their defaults, with the
    // mask it restores; the daemon once the child has gone its way.
    const sigset_t stop = stop_signals();
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &stop, &before);

    // A user name that reads as an option would reach the login program as one.
    const char *user = client_variable("USER");
    const bool refused = reads_as_option(user);
    if (refused) syslog(LOG_ERR, "Attempt to login with an option!");
    // The vector is the only allocation of the launch; without it nothing can be executed.
    char **vector = refused ? nullptr : login_arguments(host, user);
    if (!refused && vector == nullptr) fatal_error(net_fd, "Out of memory");

    // The child shares the daemon's memory until its exec (clone with CLONE_VM |
    // CLONE_VFORK, as posix_spawn does): no page tables are copied and neither process
    // takes copy-on-write faults, which a plain fork costs on every start (0.4 ms).
    SharedLaunch launch{vector, 0};
    // Its stack: nothing else uses this frame until the child has exec'd or ended, and it
    // lies within the daemon's stack, where the sanitizer builds expect every stack to be.
    alignas(16) unsigned char stack[CHILD_STACK_SIZE];
    // Ignored before the child exists: the child never runs with the hangup that its new
    // session causes unhandled, and the front end inherits it ignored.
    (void)install_signal(SIGHUP, SIG_IGN);
    const pid_t pid =
        clone(become_front_end, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
#ifdef KORVIND_ASAN
    // The child's instrumented frames left their redzones in this stack, which is the
    // daemon's again: stale, they would be reported against its next calls.
    __asan_unpoison_memory_region(stack, sizeof stack);
#endif
    const int clone_errno = errno;
    argv_free(vector);  // the exec has copied it, or there was none
    if (pid < 0) {
        errno = clone_errno;
        fatal_syserror(net_fd, "fork");
    }
    // The child has told the client; the log is the daemon's to write.
    if (launch.exec_errno != 0) {
        errno = launch.exec_errno;
        syslog(LOG_ERR, "%s: %m\n", PATH_SESSGATE);
    }
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

}  // namespace korvind

// The launch of the login front end: a child process, the slave as its terminal, and the
// exec with login-style arguments.
#include <sched.h>
#include <sys/wait.h>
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

#include "base/global.h"
#include "base/paths.h"
#include "exits/exits.h"
#include "platform/signals.h"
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

[[noreturn]] void exec_login_front_end(const char *host) {
    const char *user = client_variable("USER");
    if (reads_as_option(user)) {
        static constexpr char refusal[] = "I don't hear you!\r\n";
        (void)!write(1, refusal, sizeof refusal - 1);
        syslog(LOG_ERR, "Attempt to login with an option!");
        _exit(1);
    }
    // The vector is the only allocation of the launch; without it nothing can be executed.
    char **vector = login_arguments(host, user);
    if (vector == nullptr) fatal_error(net_fd, "Out of memory");

    closelog();
    reset_signals_for_front_end();
    keep_only_standard_descriptors();
    execve(PATH_SESSGATE, vector, session_environ.data());

    const int exec_errno = errno;
    syslog(LOG_ERR, "%s: %m\n", PATH_SESSGATE);
    errno = exec_errno;
    fatal_syserror(net_fd, PATH_SESSGATE);
}

// What the child of the fast launch leaves in the memory it shares with the daemon.
struct SharedLaunch {
    char *const *vector;
    bool failed;  // the child ended without becoming the front end
};

// Enough for the slave set-up and the exec, which use only small frames of their own.
constexpr std::size_t CHILD_STACK_SIZE = std::size_t{32} * 1024;

// The child of the fast launch. It runs in the daemon's memory, on a stack of its own,
// while the daemon waits for its exec, so it calls nothing that allocates or keeps state
// in memory: no syslog, and no closelog either, which would reset the daemon's own syslog
// state (the syslog socket is close-on-exec, like every descriptor above 2 by then). It
// never returns; a failure is only noted, for the daemon.
int become_front_end(void *arg) {
    auto &launch = *static_cast<SharedLaunch *>(arg);
    // The set-up loads and stores the working copy of the attributes, which is the
    // daemon's: it reloads it before every use anyway, but finds it as it left it.
    const struct termios modes = term_modes;
    const struct termios modes_saved = term_modes_saved;
    const bool set_up = set_up_pty_slave() == nullptr;
    term_modes = modes;
    term_modes_saved = modes_saved;
    if (set_up) {
        reset_signals_for_front_end();
        keep_only_standard_descriptors();
        execve(PATH_SESSGATE, launch.vector, session_environ.data());
    }
    launch.failed = true;
    _exit(1);
}

// The end of a child that never became the front end is no end of the session: its
// SIGCHLD (blocked since before the launch) must not reach the relay loop.
void forget_child(pid_t pid) {
    (void)waitpid(pid, nullptr, 0);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const timespec no_wait{0, 0};
    (void)sigtimedwait(&chld, nullptr, &no_wait);
}

// Starts the front end from a child that shares the daemon's memory until its exec
// (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does): no page tables are copied and
// neither process takes copy-on-write faults, which a plain fork costs on every start.
// The child sets up the slave and the process as the plain fork's child does, in the same
// order; only SIGHUP it inherits ignored, and it leaves syslog alone. The front end's
// pid once it is running. 0 when the child got no further than a failure; it has been
// reaped, and the plain fork path then runs the whole launch again, so a refusal or a
// failure is reported by exactly the code and the process that always reported it.
pid_t launch_sharing_memory(const char *host) {
    const char *user = client_variable("USER");
    if (reads_as_option(user)) return 0;  // the refusal is the child's to make
    char **vector = login_arguments(host, user);
    if (vector == nullptr) return 0;

    SharedLaunch launch{vector, false};
    // The child's stack: nothing else uses this frame until the child has exec'd or
    // ended, and it lies within the daemon's stack, where the sanitizer builds expect
    // every stack to be.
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
    argv_free(vector);  // the exec has copied it, or there was none
    if (pid > 0 && !launch.failed) return pid;
    if (pid > 0) forget_child(pid);
    return 0;
}

}  // namespace

pid_t start_front_end(const char *host) {
    // A stop signal must not reach the child before its exec: the child would run the
    // daemon's cleanup, which for the fast launch marks it done in the daemon's own memory
    // and so leaves the session without records. The child gets the signals at their
    // defaults, with the mask it restores; the daemon once the child has gone its way.
    const sigset_t stop = stop_signals();
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &stop, &before);
    if (const pid_t pid = launch_sharing_memory(host); pid > 0) {
        (void)sigprocmask(SIG_SETMASK, &before, nullptr);
        return pid;
    }

    const pid_t pid = fork();
    if (pid < 0) fatal_syserror(net_fd, "fork");
    // Both sides ignore the hangup the slave's session changes will cause; the child does
    // so before it touches any terminal.
    (void)install_signal(SIGHUP, SIG_IGN);
    if (pid > 0) {
        (void)sigprocmask(SIG_SETMASK, &before, nullptr);
        return pid;
    }
    prepare_pty_slave_or_exit();
    exec_login_front_end(host);
}

}  // namespace korvind

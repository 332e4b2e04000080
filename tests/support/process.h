// Running programs under a deadline, loopback listeners and network namespaces, and the
// escaped form of bytes that every failing expectation prints.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvind_test {

// Bytes as C-style text: printable ASCII as is, \r \n \t \\ \" and \xNN for the rest.
std::string escape_bytes(std::string_view bytes);

// Compares bytes; on a mismatch shows both, escaped, and where they first differ.
::testing::AssertionResult same_bytes(std::string_view got, std::string_view expected);

// How a child ended, with what it wrote.
struct RunResult {
    bool exited = false;     // ended through exit; exit_code is valid
    int exit_code = -1;      //
    int term_signal = 0;     // ended by this signal (SIGKILL after a time-out)
    bool timed_out = false;  // the deadline passed and the child was killed
    std::string out;         // its standard output
    std::string err;         // its standard error
};

// One line describing a RunResult, for failure messages.
std::string describe(const RunResult &r);

enum class StdinKind {
    dev_null,    // /dev/null
    pipe,        // a pipe whose write end the parent closes at once
    inherit,     // the test's own descriptor 0
    descriptor,  // RunOptions::stdin_fd (a connection, as a super-server hands it over)
};

struct RunOptions {
    std::string path;  // program to execute; "" means argv[0]
    StdinKind stdin_kind = StdinKind::dev_null;
    int stdin_fd = -1;  // with StdinKind::descriptor; the parent keeps (and closes) its own
    int timeout_ms = 5000;
    // Runs in the child before execv (private namespaces, fixture files ...). A false
    // result ends the child with status 127 and the message written to stderr.
    std::function<bool(std::string &why)> child_setup;
};

// A started child whose output is collected through pipes.
struct Spawned {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    RunResult result;  // output read so far; filled in by collect
};

// Starts argv (argv[0] is the name the program sees) with stdout and stderr captured.
// Returns false with why set when the fork or the pipes fail.
bool spawn_program(const std::vector<std::string> &argv, const RunOptions &opts, Spawned &s,
                   std::string &why);

// Reads the child's output until it exits or timeout_ms passes; on time-out the child is
// killed (SIGKILL, by its pid) and reaped. Returns the result.
RunResult collect(Spawned &s, int timeout_ms);

// Reads whatever stdout/stderr the child has written so far, waiting at most wait_ms.
void drain_output(Spawned &s, int wait_ms);

// spawn_program then collect.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &opts = {});

// A listening TCP socket (close-on-exec) on 127.0.0.1 at a port the kernel chose, which
// is set in `port`. Whoever holds the socket holds the port: nothing else can bind it
// meanwhile. -1 (and errno) on failure.
int listen_loopback(int &port);

// Waits up to timeout_ms for a connection on a listening socket and accepts it
// (close-on-exec). -1 on time-out (errno ETIMEDOUT) or failure.
int accept_within(int listener, int timeout_ms);

// Tries to connect to 127.0.0.1:port until it succeeds or timeout_ms passes. Refused
// attempts reach no accept, so they cost the listener nothing. Returns the socket or -1.
int connect_loopback(int port, int timeout_ms);

// Whether a socket of this network namespace listens on TCP port `port` now (read from
// /proc/net/tcp, so no connection is spent on finding out).
bool listening_on(int port);

// Moves this process into a network namespace of its own with the loopback interface up,
// so that fixed ports (23, 12, 1) are free and no other test can race for them. Also the
// set-up of a child that is to listen on a fixed port itself (see InNetworkOf).
bool enter_private_network_namespace(std::string &why);

// Whether process pid is in the calling thread's network namespace (false also when it
// is gone).
bool in_same_network_namespace(pid_t pid);

// While it lives, the calling thread is in the network namespace of process pid, so that
// the sockets it makes belong there (a socket keeps the namespace it was made in, also
// once the thread is back); the destructor moves the thread back to where it was.
class InNetworkOf {
  public:
    explicit InNetworkOf(pid_t pid);
    ~InNetworkOf();
    InNetworkOf(const InNetworkOf &) = delete;
    InNetworkOf &operator=(const InNetworkOf &) = delete;
    // False (with why() set) when the thread could not move; it is then where it was.
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

  private:
    int home_ = -1;  // the thread's own namespace
    bool ok_ = false;
    std::string why_;
};

// Milliseconds on the monotonic clock.
long long monotonic_ms();

}  // namespace korvind_test

// Drives an interactive program (a real TELNET client) through a pty, as a person at a
// terminal would: type keys, expect output with deadlines, change the window size.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace korvind_test {

class PtyDriver {
  public:
    PtyDriver() = default;
    ~PtyDriver();  // kills the program (by pid) if it still runs
    PtyDriver(const PtyDriver &) = delete;
    PtyDriver &operator=(const PtyDriver &) = delete;

    // forkpty()s argv (argv[0] is executed, searched in PATH) with the given window size.
    // child_setup runs in the child before exec (false ends it with status 127).
    ::testing::AssertionResult start(const std::vector<std::string> &argv, int cols = 80,
                                     int rows = 24,
                                     std::function<bool(std::string &)> child_setup = {});

    bool type(std::string_view keys);
    // Waits until `pattern` appears in the output after the cursor; moves the cursor past it.
    ::testing::AssertionResult expect(std::string_view pattern, int timeout_ms);
    // Sets the window size on the master; the kernel sends SIGWINCH to the program.
    bool set_window_size(int cols, int rows);
    // Reads output for up to wait_ms; returns false at end of file.
    bool pump(int wait_ms);
    // Waits for the program to exit (killing it after timeout_ms).
    RunResult finish(int timeout_ms);

    pid_t pid() const { return pid_; }
    std::string output;  // everything the program wrote
    size_t cursor = 0;

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool eof_ = false;
};

}  // namespace korvind_test
